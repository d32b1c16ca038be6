// `check` and `repair` through the utility: the command lines, the lock file layer, a store held
// by another process, the metadata against the files on disk, the removal of 2026.1 records, and
// a check that leaves the store directory exactly as it found it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hand_written_files.h"
#include "maintenance_test_store.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/store/kernel/store_lock.h"
#include "oskel/std/platform/file.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;
using namespace testing;
namespace prefix = bytes::metadata_prefix;

constexpr std::string_view kNone = "No storage problems were found\n";
constexpr std::string_view kProblems = "The check identified the following storage problems:\n";
constexpr std::string_view kRepaired = "The following storage problems were repaired:\n";
constexpr std::string_view kFailed = "The command could not be executed: ";

std::string report(std::string_view header, const std::vector<std::string>& lines) {
  std::string out(header);
  for (const std::string& l : lines) out += " - " + l + "\n";
  return out;
}

// A store "s" in the test directory holding two ingest buffers (two tick ranges 30 s apart).
void events_store(const TempDir& t) {
  write_event_batches(
      t.path() / "s.oskel",
      {{{600'000'000, R"({"a":1})"}, {600'000'100, R"({"a":2})"}}, {{900'000'000, R"({"b":1})"}}});
  ASSERT_EQ(names_ending(t.path(), ".tick").size(), 2u);
}

// A span file "s.4.span" that holds its identifier alone, and its record (file id 4) with
// `file_size` and, when `ranged`, a key range.
void identifier_only_span(const TempDir& t, std::uint64_t file_size, bool ranged) {
  hand_written::Bytes span3;
  put_le64(span3, bytes::FileIdentifier::value(bytes::FileIdentifierKind::StableSpan));
  hand_written::write_bytes(t.path() / "s.4.span", span3);
  bytes::StreamSpanMetadata r;
  if (ranged) {
    r.logical_range_start = r.physical_range_start = 1;
    r.logical_range_end = r.physical_range_end = 2;
  }
  r.file_name = "s.4.span";
  r.file_size = file_size;
  change_metadata(t.path(), {{record_key(prefix::kStreamSpan, 4), r.encode()}});
}

std::string lock_identifier() {
  const auto b = bytes::FileIdentifier::bytes(bytes::FileIdentifierKind::StoreRoot);
  return std::string(b.begin(), b.end());
}

TEST(CheckRepairCommand, HelpAndRefusedCommandLines) {
  struct Case {
    const char* command;
    const char* about;
    std::vector<std::string> arguments;
  } cases[] = {
      {"check", "Check the integrity of a Oskel data store", {"PATH"}},
      {"repair",
       "Attempt to repair a corrupted Oskel data store; this may be a lossy operation",
       {"PATH", "--basename", "--metadata-only", "--remove-2026-1-metadata"}},
      {"inspect", "Inspect a `.tick` file", {"PATH"}},
      {"merge", "Merge one Oskel data store into another", {"PATH", "--source"}},
  };
  for (const Case& c : cases) {
    const auto run = run_utility({c.command, "-h"});
    EXPECT_EQ(run.status, 0) << c.command;
    EXPECT_NE(run.out.find(c.about), std::string::npos) << run.out;
    for (const std::string& a : c.arguments) EXPECT_NE(run.out.find(a), std::string::npos) << a;
  }
  EXPECT_EQ(run_utility({"inspect"}).status, 2);
  EXPECT_EQ(run_utility({"merge", "."}).status, 2);
}

TEST(CheckRepairCommand, PathsThatNameNoStore) {
  TempDir t;
  for (const char* command : {"check", "repair"}) {
    const auto nowhere = run_utility({command, "./nowhere"}, {}, t.path());
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.out, "");
    EXPECT_EQ(nowhere.err, std::string(kFailed) + "the directory ./nowhere does not exist\n");
    const auto empty = run_utility({command, "."}, {}, t.path());
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err,
              std::string(kFailed) + "the directory . does not contain a `.oskel` file\n");
  }
}

TEST(CheckRepairCommand, HealthyStores) {
  TempDir t;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  for (const char* command : {"check", "repair"}) {
    const auto run = run_utility({command, "."}, {}, t.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kNone);
  }
  events_store(t);
  for (const char* command : {"check", "repair"}) {
    const auto run = run_utility({command, "s.oskel"}, {}, t.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kNone);
  }
}

TEST(CheckRepairCommand, LockFileHeaders) {
  TempDir t;
  events_store(t);
  const fs::path lock = t.path() / "s.oskel";
  ASSERT_EQ(file_text(lock), lock_identifier());

  // Gone: named by its own path it is one problem; the directory no longer names a store.
  fs::remove(lock);
  auto run = run_utility({"check", "s.oskel"}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, report(kProblems, {"The lock file ./s.oskel does not exist"}));
  EXPECT_EQ(run_utility({"check", "."}, {}, t.path()).status, 1);
  EXPECT_EQ(run_utility({"repair", "."}, {}, t.path()).status, 1);
  run = run_utility({"repair", ".", "--basename", "s"}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, report(kRepaired, {"Created new lock file ./s.oskel"}));
  EXPECT_EQ(file_text(lock), lock_identifier());

  struct Case {
    std::string bytes;
    const char* shown;
  } cases[] = {
      {"abc", "None"},
      {std::string("\x01\0\0\0\0\0\0\0", 8), "Some(1)"},
  };
  for (const Case& c : cases) {
    write_text(lock, c.bytes);
    run = run_utility({"check", "."}, {}, t.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, report(kProblems, {std::string("The lock file ./s.oskel is corrupted: "
                                                      "InvalidFileHeader { actual: ") +
                                          c.shown + " }"}));
    run = run_utility({"repair", "."}, {}, t.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, report(kRepaired, {"Repaired the header of lock file ./s.oskel"}));
    EXPECT_EQ(file_text(lock), lock_identifier());
    EXPECT_EQ(run_utility({"check", "."}, {}, t.path()).out, kNone);
  }

  // A longer file under the lock file's name that is no lock file of ours is kept aside.
  const std::string foreign = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + "more data";
  write_text(lock, foreign);
  run = run_utility({"repair", "."}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, report(kRepaired, {"Repaired the header of lock file ./s.oskel"}));
  EXPECT_EQ(file_text(lock), lock_identifier());
  EXPECT_EQ(file_text(t.path() / "s.oskel.0.junk"), foreign);
}

TEST(CheckRepairCommand, AStoreHeldByAnotherProcess) {
  TempDir t;
  events_store(t);
  const fs::path lock = t.path() / "s.oskel";
  const auto before = directory_snapshot(t.path());
  {
    auto held = bytes::StoreLock::acquire(lock);
    ASSERT_TRUE(held);
    for (const char* command : {"check", "repair"}) {
      const auto run = run_utility({command, "."}, {}, t.path());
      EXPECT_EQ(run.status, 1) << command;
      EXPECT_EQ(run.out, "");
      const std::string expected =
          std::string(kFailed) + "the command failed while opening recovery store; ";
      EXPECT_EQ(run.err.substr(0, expected.size()), expected) << run.err;
    }
  }
  EXPECT_EQ(directory_snapshot(t.path()), before);

  // A damaged header under another holder's lock: the repair waits for nothing and touches
  // nothing.
  write_text(lock, "abc");
  auto file = platform::File::open(lock, platform::OpenMode::kReadWrite);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->try_lock_exclusive());
  const auto run = run_utility({"repair", "."}, {}, t.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const std::string expected =
      std::string(kFailed) + "the command failed while acquiring lock file";
  EXPECT_EQ(run.err.substr(0, expected.size()), expected) << run.err;
  EXPECT_EQ(file_text(lock), "abc");
}

TEST(CheckRepairCommand, MetadataMissingOrLeftOverGenerations) {
  TempDir t;
  events_store(t);
  const fs::path current = metadata_file(t.path());
  const std::string current_bytes = file_text(current);
  // A later generation left over from a checkpoint that did not finish.
  const fs::path later = t.path() / "s.999.metadata";
  write_text(later, current_bytes);
  const auto before = directory_snapshot(t.path());
  auto run = run_utility({"check", "."}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, report(kProblems, {"1 invalid metadata checkpoint(s) are present"}));
  // Nothing was read for writing: not the current generation, not the later one.
  EXPECT_EQ(directory_snapshot(t.path()), before);

  run = run_utility({"repair", "."}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kNone);
  EXPECT_FALSE(fs::exists(later));
  EXPECT_TRUE(fs::exists(current));
  EXPECT_EQ(run_utility({"check", "."}, {}, t.path()).out, kNone);

  fs::remove(metadata_file(t.path()));
  run = run_utility({"check", "."}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, report(kProblems, {"The metadata store is missing"}));
  run = run_utility({"repair", "."}, {}, t.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, std::string(kFailed) +
                         "the metadata store is missing, and this cannot currently be repaired\n");
}

TEST(CheckRepairCommand, RecordsOfMissingFiles) {
  TempDir t;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  // A span file that is present (a kind-3 identifier alone) and names a missing index set; a
  // span that is missing with its index set; one record of each other kind naming a missing
  // file, and a stream buffer record naming a file outside the store directory, which exists.
  hand_written::Bytes span3;
  put_le64(span3, bytes::FileIdentifier::value(bytes::FileIdentifierKind::StableSpan));
  hand_written::write_bytes(t.path() / "s.4.span", span3);
  write_text(t.path().parent_path() / (t.path().filename().string() + "-outside.tick"), "x");
  const std::string outside = "../" + t.path().filename().string() + "-outside.tick";

  auto buf = [](std::string name) {
    bytes::StreamBufMetadata r;
    r.tick_start = make_u128(600'000'000, 0);
    r.file_name = std::move(name);
    return r.encode();
  };
  auto span = [](std::string name, std::optional<u128> index) {
    bytes::StreamSpanMetadata r;
    r.logical_range_start = r.physical_range_start = 1;
    r.logical_range_end = r.physical_range_end = 2;
    r.file_name = std::move(name);
    if (index) r.index_set = bytes::FileId::from_u128(*index);
    r.file_size = 8;
    return r.encode();
  };
  bytes::SeriesSpanMetadata cols;
  cols.file_name = "s.7.cols";
  change_metadata(t.path(),
                  {{record_key(prefix::kStreamBuf, 1), buf("s.missing1.tick")},
                   {record_key(prefix::kStreamBuf, 9), buf(outside)},
                   {record_key(prefix::kSeriesBuf, 2), buf("s.missing2.tick")},
                   {record_key(prefix::kIndexSet, 3), bytes::encode_metadata_string("s.3.index")},
                   {record_key(prefix::kStreamSpan, 4), span("s.4.span", 3)},
                   {record_key(prefix::kStreamSpan, 5), span("s.5.span", 6)},
                   {record_key(prefix::kIndexSet, 6), bytes::encode_metadata_string("s.6.index")},
                   {record_key(prefix::kSeriesSpan, 7), cols.encode()},
                   {record_key(prefix::kCollection, 8),
                    bytes::DocumentCollectionMetadata{"s.8.docc", "c"}.encode()}});

  const auto before = directory_snapshot(t.path());
  auto run = run_utility({"check", "."}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string missing = " file(s) are present in the metadata store but missing from disk";
  EXPECT_EQ(run.out, report(kProblems,
                            {"2 `.tick`" + missing, "1 `.span`" + missing, "2 `.index`" + missing,
                             "1 `.tick`" + missing, "1 `.cols`" + missing, "1 `.docc`" + missing}));
  EXPECT_EQ(directory_snapshot(t.path()), before);

  run = run_utility({"repair", ".", "--metadata-only"}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, report(kRepaired, {"Removed reference to missing `.tick` file s.missing1.tick",
                                        "Removed reference to missing `.tick` file " + outside,
                                        "Removed reference to missing `.span` file s.5.span",
                                        "Removed reference to missing `.index` file s.3.index",
                                        "Removed reference to missing `.index` file s.6.index",
                                        "Unlinked missing index set from span s.4.span",
                                        "Removed reference to missing `.tick` file s.missing2.tick",
                                        "Removed reference to missing `.cols` file s.7.cols",
                                        "Removed reference to missing `.docc` file s.8.docc"}));
  // What is left of the records written above: the present span, without its index set, every
  // other field unchanged.
  const auto values = metadata_values(t.path());
  std::vector<std::string> kept;
  for (const auto& [key, value] : values) {
    const auto id = bytes::MetadataKey::file_id(key);
    if (id && id->to_u128() >= 1 && id->to_u128() <= 9) {
      kept.push_back(std::string(key.as_bytes().begin(), key.as_bytes().begin() + 8) + "/" +
                     std::to_string(static_cast<int>(id->to_u128())));
    }
  }
  EXPECT_EQ(kept, std::vector<std::string>{std::string(prefix::kStreamSpan) + "/4"});
  const auto* kept_span = &values.at(record_key(prefix::kStreamSpan, 4));
  auto decoded = bytes::StreamSpanMetadata::decode(*kept_span);
  ASSERT_TRUE(decoded);
  bytes::StreamSpanMetadata expected;
  expected.logical_range_start = expected.physical_range_start = 1;
  expected.logical_range_end = expected.physical_range_end = 2;
  expected.file_name = "s.4.span";
  expected.file_size = 8;
  EXPECT_EQ(*decoded, expected);
  // The file outside the store stays as it was.
  EXPECT_EQ(file_text(t.path().parent_path() / (t.path().filename().string() + "-outside.tick")),
            "x");
  fs::remove(t.path().parent_path() / (t.path().filename().string() + "-outside.tick"));
  run = run_utility({"check", "."}, {}, t.path());
  EXPECT_EQ(run.out.find("missing from disk"), std::string::npos) << run.out;
}

TEST(CheckRepairCommand, AFullOpenThatFailsAfterEveryLayerPassed) {
  TempDir t;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  // A span whose file is present and sound, but whose record has no key range: only the store's
  // own open refuses it.
  identifier_only_span(t, 8, false);
  const auto run = run_utility({"check", "."}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string expected =
      std::string(kProblems) + " - The store could not be opened: the store has an invalid stream";
  EXPECT_EQ(run.out.substr(0, expected.size()), expected) << run.out;
  EXPECT_EQ(lines_of(run.out).size(), 2u) << run.out;
}

// A buffer cut short of its committed length, or whose identifier is damaged or cut, is found
// by the check; the repair leaves it readable, so that a second check finds nothing and the
// store answers: the identifier is written anew over a damaged one (its blocks read again) and
// the committed length is brought down to what the file holds.
TEST(CheckRepairCommand, CutAndUnidentifiedBuffersReadAgainAfterTheRepair) {
  struct Case {
    const char* name;
    // Damages the bytes of the first buffer (two events; the other holds one).
    void (*damage)(std::string&);
    std::string finding;   // the check's finding
    std::string repaired;  // the repair's line, after the file's name
    std::uint64_t length;  // of the file after the repair
    int count;             // events the store answers after it
  };
  const Case cases[] = {
      {"cut to its identifier", [](std::string& b) { b.resize(8); },
       "IngestBufCorruptionInfo { kind: UncommittedBlock { start: 8 }, recover: 8 }",
       "Trimmed `.tick` file {} to 8 bytes to exclude corruption: ", 8, 1},
      {"identifier zeroed", [](std::string& b) { std::fill(b.begin(), b.begin() + 8, '\0'); },
       "IngestBufCorruptionInfo { kind: InvalidFileHeader { actual: Some(0) }, recover: 0 }",
       "Rewrote the header of `.tick` file {}: ", 0, 3},
      {"cut inside its identifier", [](std::string& b) { b.resize(4); },
       "IngestBufCorruptionInfo { kind: InvalidFileHeader { actual: None }, recover: 0 }",
       "Rewrote the header of `.tick` file {}: ", 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    events_store(t);
    const auto ticks = names_ending(t.path(), ".tick");
    const fs::path damaged = t.path() / ticks.front();
    std::string bytes = file_text(damaged);
    const std::uint64_t whole = bytes.size();
    // The buffer's record carries its committed length, as a writer leaves it.
    for (const auto& [key, value] : metadata_values(t.path())) {
      if (std::string(key.as_bytes().begin(), key.as_bytes().begin() + 8) != prefix::kStreamBuf)
        continue;
      auto buf = bytes::StreamBufMetadata::decode(value);
      ASSERT_TRUE(buf);
      if (buf->file_name != ticks.front()) continue;
      buf->write_head = whole;
      change_metadata(t.path(), {{key, buf->encode()}});
    }
    c.damage(bytes);
    write_text(damaged, bytes);
    const std::string shown = "./" + ticks.front();

    auto run = run_utility({"check", "."}, {}, t.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              report(kProblems, {"The `.tick` file " + shown + " is corrupted: " + c.finding}));
    run = run_utility({"repair", "."}, {}, t.path());
    EXPECT_EQ(run.status, 0) << run.err;
    std::string line = c.repaired;
    line.replace(line.find("{}"), 2, shown);
    EXPECT_EQ(run.out, report(kRepaired, {line + c.finding}));
    EXPECT_EQ(fs::file_size(damaged), c.length == 0 ? whole : c.length);
    run = run_utility({"check", "."}, {}, t.path());
    EXPECT_EQ(run.out, kNone) << run.err;
    run = run_utility({"exec", ".", "--plain", "-q", "select count(*) from stream"}, {}, t.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::to_string(c.count) + "\n");
  }
}

// A span file that holds whole frames but is shorter than the span that was written is found by
// the check, which the store would refuse to read; the repair refuses it as it does any damaged
// span.
TEST(CheckRepairCommand, ASpanShorterThanItsRecordIsDamaged) {
  TempDir t;
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  identifier_only_span(t, 4096, true);
  const std::string finding =
      "The `.span` file ./s.4.span is corrupted: StableSpanCorruptionInfo { kind: "
      "TruncatedPayload { header_start: 8, expected: 4096, actual: 8 }, recover: 8 }";
  auto run = run_utility({"check", "."}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, report(kProblems, {finding}));
  run = run_utility({"repair", "."}, {}, t.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, std::string(kFailed) +
                         "the `.span` file ./s.4.span is corrupted, and this cannot currently be "
                         "repaired\n");
}

TEST(CheckRepairCommand, RepairLogOrderAndThe2026_1Records) {
  TempDir t;
  events_store(t);
  const fs::path lock = t.path() / "s.oskel";
  // A corrupt stream buffer: the second of the two loses its commit marker's byte.
  const auto ticks = names_ending(t.path(), ".tick");
  const fs::path damaged = t.path() / ticks.back();
  std::string bytes = file_text(damaged);
  const auto blocks = ingest_blocks(bytes);
  ASSERT_EQ(blocks.size(), 1u);
  bytes[blocks[0].records[0] + 1] = 0;
  bytes[blocks[0].records[0] + 2] = 0;
  bytes[blocks[0].records[0] + 9] = 0;
  for (int i = 1; i < 17; ++i) bytes[blocks[0].records[0] + i] = 0;
  write_text(damaged, bytes);
  // An older-form span record naming index set 21, which stays; index set 22 goes.
  bytes::StreamSpanMetadata001 old;
  old.file_name = "s.old.span";
  old.index_set = bytes::FileId::from_u128(21);
  write_text(t.path() / "s.21.index", "i");
  write_text(t.path() / "s.22.index", "i");
  change_metadata(t.path(),
                  {{record_key(prefix::kStreamSpan001, 20), old.encode()},
                   {record_key(prefix::kIndexSet, 21), bytes::encode_metadata_string("s.21.index")},
                   {record_key(prefix::kIndexSet, 22), bytes::encode_metadata_string("s.22.index")},
                   {record_key(prefix::kStreamBuf, 23), [] {
                      bytes::StreamBufMetadata r;
                      r.file_name = "s.gone.tick";
                      return r.encode();
                    }()}});

  // The metadata layer comes first: the corrupt buffer is not looked at while a file is missing.
  auto run = run_utility({"check", "."}, {}, t.path());
  EXPECT_EQ(run.out,
            report(kProblems,
                   {"1 `.tick` file(s) are present in the metadata store but missing from disk"}));
  // --metadata-only leaves the buffer as it is.
  const std::string damaged_bytes = file_text(damaged);
  write_text(lock, "ab");
  run = run_utility({"repair", ".", "--metadata-only"}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, report(kRepaired, {"Repaired the header of lock file ./s.oskel",
                                        "Removed reference to missing `.tick` file s.gone.tick"}));
  EXPECT_EQ(file_text(damaged), damaged_bytes);
  run = run_utility({"check", "."}, {}, t.path());
  ASSERT_EQ(lines_of(run.out).size(), 2u) << run.out;
  EXPECT_EQ(
      lines_of(run.out)[1].rfind(" - The `.tick` file ./" + ticks.back() + " is corrupted: ", 0),
      0u)
      << run.out;

  // Everything at once, in the order lock file, metadata, trims, 2026.1 counts.
  write_text(lock, "");
  change_metadata(t.path(), {{record_key(prefix::kStreamBuf, 23), [] {
                                bytes::StreamBufMetadata r;
                                r.file_name = "s.gone.tick";
                                return r.encode();
                              }()}});
  run = run_utility({"repair", ".", "--remove-2026-1-metadata"}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_EQ(lines[0], kRepaired.substr(0, kRepaired.size() - 1));
  EXPECT_EQ(lines[1], " - Repaired the header of lock file ./s.oskel");
  EXPECT_EQ(lines[2], " - Removed reference to missing `.tick` file s.gone.tick");
  EXPECT_EQ(lines[3].rfind(" - Trimmed `.tick` file ./" + ticks.back() + " to " +
                               std::to_string(blocks[0].records[0]) +
                               " bytes to exclude corruption: IngestBufCorruptionInfo",
                           0),
            0u)
      << lines[3];
  EXPECT_EQ(lines[4], " - removed 2 2026.1 ingest bufs");
  EXPECT_EQ(lines[5], " - removed 1 2026.1 index sets");
  EXPECT_EQ(fs::file_size(damaged), blocks[0].records[0]);
  const auto values = metadata_values(t.path());
  for (const auto& [key, value] : values) {
    const std::string k(key.as_bytes().begin(), key.as_bytes().end());
    EXPECT_NE(k.substr(0, 8), prefix::kStreamBuf);
  }
  EXPECT_FALSE(values.contains(record_key(prefix::kIndexSet, 22)));
  EXPECT_TRUE(values.contains(record_key(prefix::kIndexSet, 21)));
  // The data files stay.
  EXPECT_EQ(names_ending(t.path(), ".tick"), ticks);

  // Nothing left to remove: no lines.
  run = run_utility({"repair", ".", "--remove-2026-1-metadata", "-m"}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kNone);
}

}  // namespace
}  // namespace oskel::tl
