// Damage that a read meets inside committed data, in each kind of data file: `check` finds it and
// names the file, and `repair` keeps every record, point and document that reads back sound,
// setting aside only what is damaged, so that the store checks clean and answers the rest. What an
// interrupted write leaves after the last commit is no damage: the check notes it and reads
// ignore it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "maintenance_test_store.h"
#include "oskel/bytes/persistent/key_value_store/frame.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/procedures/series_coalesce.h"
#include "oskel/oskel/query/store_writer.h"
#include "oskel/std/endian.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::string_view kNone = "No storage problems were found\n";
constexpr std::string_view kNoted = "The check noted what reads never meet:\n";
// One tick of ids in 100-nanosecond units (the default tick interval of a new store).
constexpr std::uint64_t kTick = 300'000'000;

// The stream: three transactions into one tick (three blocks of one buffer), four events each.
std::vector<std::vector<Event>> stream_batches() {
  std::vector<std::vector<Event>> out;
  for (int b = 0; b < 3; ++b) {
    std::vector<Event> batch;
    for (int i = 0; i < 4; ++i) {
      const int n = b * 4 + i;
      batch.push_back({2 * kTick + std::uint64_t(n) * 1000,
                       R"({"@mt":"event {N}","N":)" + std::to_string(n) + "}"});
    }
    out.push_back(std::move(batch));
  }
  return out;
}

// Series points numbered r: transactions 0 and 1 in ticks 1 and 2 (coalesced into a column span),
// transactions 2 and 3 in tick 4 (two blocks of one buffer), five points each.
void write_series(bytes::Store& store) {
  for (std::uint64_t n = 0; n < 4; ++n) {
    runtime::WriteTransaction txn;
    const std::uint64_t tick = n < 2 ? n + 1 : 4;
    for (std::uint64_t i = 0; i < 5; ++i) {
      const std::uint64_t r = n * 10 + i;
      const std::string text = R"({"r":)" + std::to_string(r) + R"(,"k":"t)" +
                               std::to_string(i % 2) + R"(","v":)" + std::to_string(r) + ".5}";
      const u128 id = make_u128(tick * kTick + (n * 10 + i) * 1000, 0);
      ASSERT_TRUE(bytes::write_store_record(txn, store.kernel_handle(), nullptr, id,
                                            bytes::StoreFeature::Series, text, id));
    }
    ASSERT_TRUE(txn.commit_enlistments());
    if (n == 1) {
      auto coalesced = procedures::coalesce_series_gen0(store, make_u128(3 * kTick, 0), true);
      ASSERT_TRUE(coalesced) << coalesced.error().to_error().full_message();
    }
  }
}

std::set<std::uint64_t> all_series() {
  std::set<std::uint64_t> out;
  for (std::uint64_t n = 0; n < 4; ++n) {
    for (std::uint64_t i = 0; i < 5; ++i) out.insert(n * 10 + i);
  }
  return out;
}

// Documents 1 to 12 of the collection "docs", four a transaction, each written once.
void write_documents(const fs::path& dir) {
  assembly::StoreNamespaceOptions options;
  options.store_path = dir / "s.oskel";
  auto store = assembly::StoreNamespace::open(options);
  ASSERT_TRUE(store) << store.error().full_message();
  {
    query::StoreWriter writer(*store);
    for (std::uint64_t t = 0; t < 3; ++t) {
      for (std::uint64_t id = t * 4 + 1; id <= t * 4 + 4; ++id) {
        auto target = writer.writer_for("docs");
        ASSERT_TRUE(target) << target.error().full_message();
        const std::string doc = R"({"k":)" + std::to_string(id) + R"(,"text":"document number )" +
                                std::to_string(id) + R"("})";
        ASSERT_TRUE(target->operations.write_validating(target->enlistments, doc, id));
      }
      ASSERT_TRUE(writer.commit_enlistments());
    }
  }
  assembly::StoreNamespace::close(*store);
  store->release();
}

// A store holding events in one ingest buffer of three blocks, series points in a column span and
// in an ingest buffer of two blocks, and documents in one collection.
void damage_store(const fs::path& dir) {
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, dir).status, 0);
  {
    auto store = bytes::Store::open(dir / "s.oskel", bytes::kOpenStandalone, {});
    ASSERT_TRUE(store) << store.error().to_error().full_message();
    ASSERT_TRUE((*store)->create_document_collection("docs"));
    ASSERT_NO_FATAL_FAILURE(write_series(**store));
    ASSERT_TRUE((*store)->kernel().close());
  }
  ASSERT_NO_FATAL_FAILURE(write_event_batches(dir / "s.oskel", stream_batches()));
  ASSERT_NO_FATAL_FAILURE(write_documents(dir));
}

std::set<std::uint64_t> numbers(const fs::path& dir, const std::string& statement) {
  const UtilityRun run = run_utility({"exec", "s.oskel", "--plain", "-q", statement}, {}, dir);
  EXPECT_EQ(run.status, 0) << statement << ": " << run.err;
  std::set<std::uint64_t> out;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) EXPECT_TRUE(out.insert(std::stoull(line)).second) << line;
  }
  return out;
}

// Everything the store answers: the events as exported, the series points, the documents.
struct Answers {
  std::vector<EventKey> events;
  std::set<std::uint64_t> series;
  std::set<std::uint64_t> docs;
};

Answers answers(const fs::path& dir) {
  Answers a;
  const UtilityRun exported = run_utility({"export", "s.oskel"}, {}, dir);
  EXPECT_EQ(exported.status, 0) << exported.err;
  a.events = events_of(exported.out);
  a.series = numbers(dir, "select r from series");
  a.docs = numbers(dir, "select k from docs");
  return a;
}

// The one file of the store whose name ends with `suffix` and that `pick` chooses.
fs::path one_file(const fs::path& dir, std::string_view suffix,
                  const std::function<bool(const std::string&)>& pick) {
  std::vector<fs::path> found;
  for (const std::string& name : names_ending(dir, suffix)) {
    if (pick(file_text(dir / name))) found.push_back(dir / name);
  }
  EXPECT_EQ(found.size(), 1u) << suffix;
  return found.empty() ? dir / "none" : found.front();
}

// The stream's buffer (three blocks) and the series' buffer (two blocks).
fs::path stream_tick(const fs::path& dir) {
  return one_file(dir, ".tick", [](const std::string& b) { return ingest_blocks(b).size() == 3; });
}
fs::path series_tick(const fs::path& dir) {
  return one_file(dir, ".tick", [](const std::string& b) { return ingest_blocks(b).size() == 2; });
}

// The value ranges of the put records of a key-value store file, in file order.
std::vector<bytes::ByteRange> put_values(const std::string& text) {
  const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(text.data()),
                                           text.size());
  std::vector<bytes::ByteRange> out;
  auto header = bytes::parse_key_value_file_header(file);
  EXPECT_TRUE(header);
  if (!header) return out;
  for (std::uint64_t pos = header->body_start; pos < file.size();) {
    auto op = bytes::KeyValueOperation::parse(file, pos);
    EXPECT_TRUE(op) << "at " << pos;
    if (!op) break;
    if (op->kind == bytes::KeyValueOperation::Kind::kPut) out.push_back(op->value);
    pos = op->next;
  }
  return out;
}

// What a damage takes: events by their number N, series points by r, documents by id.
struct Lost {
  std::set<int> events;
  std::set<std::uint64_t> series;
  std::set<std::uint64_t> docs;
};

// The collection's file: the one whose put records hold its documents.
fs::path collection_file(const fs::path& dir) {
  return one_file(dir, ".docc", [](const std::string& b) { return !put_values(b).empty(); });
}

struct DamageCase {
  const char* name;
  // Damages a file of the store and answers it, with what the store loses by it.
  fs::path (*damage)(const fs::path& dir, Lost& lost);
  std::string finding;  // how the check's line for the file begins, after its name
};

// A byte of the payload of the first record of the stream buffer's middle block.
fs::path flip_payload(const fs::path& dir, Lost& lost) {
  const fs::path tick = stream_tick(dir);
  std::string b = file_text(tick);
  const std::uint64_t record = ingest_blocks(b)[1].records[0];
  const std::uint32_t n = load_u32_le(reinterpret_cast<const std::uint8_t*>(b.data()) + record + 17);
  b[record + 21 + n / 2] ^= 0x20;
  write_text(tick, b);
  lost.events.insert(4);
  return tick;
}

// The highest byte of the timestamp of the second record of the stream buffer's middle block:
// the record leaves its buffer's tick.
fs::path flip_timestamp(const fs::path& dir, Lost& lost) {
  const fs::path tick = stream_tick(dir);
  std::string b = file_text(tick);
  const std::uint64_t record = ingest_blocks(b)[1].records[1];
  b[record + 16] ^= 0x40;
  write_text(tick, b);
  lost.events.insert(5);
  return tick;
}

// The first page of the column span zeroed: the points of ticks 1 and 2 are gone with it.
fs::path zero_first_page(const fs::path& dir, Lost& lost) {
  const fs::path cols = one_file(dir, ".cols", [](const std::string&) { return true; });
  std::string b = file_text(cols);
  std::fill(b.begin(), b.begin() + std::min<std::size_t>(4096, b.size()), '\0');
  write_text(cols, b);
  for (std::uint64_t r = 0; r < 20; ++r) {
    if (r % 10 < 5) lost.series.insert(r);
  }
  return cols;
}

// A byte of the second document of the collection's middle transaction.
fs::path flip_document(const fs::path& dir, Lost& lost) {
  const fs::path docc = collection_file(dir);
  std::string b = file_text(docc);
  const std::vector<bytes::ByteRange> values = put_values(b);
  EXPECT_EQ(values.size(), 12u);
  if (values.size() < 6) return docc;
  b[values[5].start + values[5].size() / 2] ^= 0x04;
  write_text(docc, b);
  lost.docs.insert(6);
  return docc;
}

// The series buffer cut 10 bytes short of the end of its second (committed) block: the last
// point of that block is cut, its other points are whole.
fs::path cut_series_buffer(const fs::path& dir, Lost& lost) {
  const fs::path tick = series_tick(dir);
  std::string b = file_text(tick);
  b.resize(b.size() - 10);
  write_text(tick, b);
  lost.series.insert(34);
  return tick;
}

// The same cut of the stream buffer: the last event of its third block.
fs::path cut_stream_buffer(const fs::path& dir, Lost& lost) {
  const fs::path tick = stream_tick(dir);
  std::string b = file_text(tick);
  b.resize(b.size() - 10);
  write_text(tick, b);
  lost.events.insert(11);
  return tick;
}

TEST(CheckRepairDamage, EveryDamageAReadMeetsIsFoundAndOnlyItIsSetAside) {
  const DamageCase cases[] = {
      {"a flipped byte in a record's payload", flip_payload,
       " is corrupted: IngestBufCorruptionInfo { kind: CorruptPayload { header_start: "},
      {"a flipped byte in a record's timestamp", flip_timestamp,
       " is corrupted: IngestBufCorruptionInfo { kind: OutOfBoundsTimestamp { header_start: "},
      {"the first page of a column span zeroed", zero_first_page, " is corrupted: "},
      {"a flipped byte in a document", flip_document, " is corrupted: "},
      {"a series buffer cut short of a committed block", cut_series_buffer,
       " is corrupted: IngestBufCorruptionInfo { kind: TruncatedPayload { header_start: "},
      {"a stream buffer cut short of a committed block", cut_stream_buffer,
       " is corrupted: IngestBufCorruptionInfo { kind: TruncatedPayload { header_start: "},
  };
  TempDir made;
  ASSERT_NO_FATAL_FAILURE(damage_store(made.path()));
  ASSERT_EQ(run_utility({"check", "s.oskel"}, {}, made.path()).out, kNone);
  const Answers whole = answers(made.path());
  ASSERT_EQ(whole.events.size(), 12u);
  ASSERT_EQ(whole.series, all_series());
  ASSERT_EQ(whole.docs.size(), 12u);

  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::copy(made.path(), t.path(), fs::copy_options::recursive);
    Lost lost;
    const fs::path damaged = c.damage(t.path(), lost);
    if (!fs::exists(damaged)) {
      ADD_FAILURE() << "no file to damage";
      continue;
    }
    const std::string shown = "./" + damaged.filename().string();
    const std::string kind = damaged.extension() == ".tick"   ? ".tick"
                             : damaged.extension() == ".cols" ? ".cols"
                                                              : ".docc";

    const auto before = directory_snapshot(t.path());
    UtilityRun run = run_utility({"check", "s.oskel"}, {}, t.path());
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    if (lines.size() != 2u) {
      ADD_FAILURE() << "the check's report: " << run.out;
      continue;
    }
    EXPECT_EQ(lines[0], "The check identified the following storage problems:");
    EXPECT_EQ(lines[1].rfind(" - The `" + kind + "` file " + shown + c.finding, 0), 0u) << lines[1];
    EXPECT_EQ(directory_snapshot(t.path()), before) << "the check changed the store";

    run = run_utility({"repair", "s.oskel"}, {}, t.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(run.out.starts_with("The following storage problems were repaired:\n")) << run.out;
    EXPECT_NE(run.out.find(shown), std::string::npos) << run.out;
    run = run_utility({"check", "s.oskel"}, {}, t.path());
    EXPECT_EQ(run.out, kNone) << run.err;

    // Everything but what the damage took reads back.
    Answers expected = whole;
    expected.events.clear();
    for (const EventKey& e : whole.events) {
      bool gone = false;
      for (int n : lost.events) gone = gone || e.second.find("N=" + std::to_string(n) + ";") != std::string::npos;
      if (!gone) expected.events.push_back(e);
    }
    ASSERT_EQ(expected.events.size() + lost.events.size(), whole.events.size());
    for (std::uint64_t r : lost.series) expected.series.erase(r);
    for (std::uint64_t d : lost.docs) expected.docs.erase(d);
    const Answers after = answers(t.path());
    EXPECT_EQ(after.events, expected.events);
    EXPECT_EQ(after.series, expected.series);
    EXPECT_EQ(after.docs, expected.docs);
    // The damaged original is kept aside, never deleted.
    bool kept_aside = false;
    for (const auto& [name, bytes] : directory_snapshot(t.path())) {
      kept_aside = kept_aside || (name.starts_with(damaged.filename().string()) &&
                                  name.ends_with(".junk") && bytes == before.at(damaged.filename().string()));
    }
    EXPECT_TRUE(kept_aside);
  }
}

// What an interrupted write leaves after the last commit, which every read ignores: the check
// calls the store sound and notes it, and the store answers every committed record.
TEST(CheckRepairDamage, AnInterruptedWriteAfterTheLastCommitIsANoteNotDamage) {
  TempDir made;
  ASSERT_NO_FATAL_FAILURE(damage_store(made.path()));
  const Answers whole = answers(made.path());
  struct Case {
    const char* name;
    void (*leave)(const fs::path& dir);
    std::string note;  // how the note begins, after the file's name
  } cases[] = {
      {"a block of the stream buffer without its end marker",
       [](const fs::path& dir) {
         // The fourth block as a kill before its end marker leaves it: one whole record more.
         const fs::path tick = stream_tick(dir);
         std::string b = file_text(tick);
         const auto blocks = ingest_blocks(b);
         const std::string record = b.substr(blocks[2].records[0], blocks[2].records[1] -
                                                                       blocks[2].records[0]);
         write_text(tick, b + record);
       },
       " ends in a block that an interrupted write left uncommitted, which every read ignores: "
       "IngestBufCorruptionInfo { kind: UncommittedBlock {"},
      {"a series block cut at a page boundary by a power cut",
       [](const fs::path& dir) {
         const fs::path tick = series_tick(dir);
         std::string b = file_text(tick);
         // Records of a new block past the next page boundary, the write stopped at that
         // boundary inside a record.
         const auto blocks = ingest_blocks(b);
         const std::string record = b.substr(blocks[1].records[0], blocks[1].records[1] -
                                                                       blocks[1].records[0]);
         const std::size_t page = (b.size() / 4096 + 1) * 4096;
         while (b.size() <= page) b += record;
         if (b.size() - page < 2) b += record;
         b.resize(page);
         write_text(tick, b);
       },
       " ends in a block that an interrupted write left uncommitted, which every read ignores: "
       "IngestBufCorruptionInfo { kind: "},
      {"an unfinished transaction of the collection",
       [](const fs::path& dir) {
         const fs::path docc = collection_file(dir);
         std::string b = file_text(docc);
         const bytes::ByteRange last = put_values(b).back();
         // A put record without its commit marker, cut inside its value.
         const std::uint64_t put = last.start - 8 - (16 + 8) - 1;
         write_text(docc, b + b.substr(put, last.end - put - 3));
       },
       " ends in a transaction that an interrupted commit left unfinished at offset "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::copy(made.path(), t.path(), fs::copy_options::recursive);
    c.leave(t.path());
    const UtilityRun run = run_utility({"check", "s.oskel"}, {}, t.path());
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.out.starts_with(std::string(kNone) + std::string(kNoted))) << run.out;
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[2].rfind(" - The `", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find(c.note), std::string::npos) << lines[2];
    const Answers after = answers(t.path());
    EXPECT_EQ(after.events, whole.events);
    EXPECT_EQ(after.series, whole.series);
    EXPECT_EQ(after.docs, whole.docs);
  }
}

}  // namespace
}  // namespace oskel::tl
