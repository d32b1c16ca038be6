// `export`: metadata file records, single data files chosen by their identifier, and the event
// stream of a whole store, as newline-delimited JSON.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data_test_store.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/std/endian.h"
#include "oskel/std/platform/file.h"
#include "oskel/tl/data/data_files.h"
#include "oskel/tl/data/export_command.h"
#include "oskel/tl/operation/ingest_buf_records.h"
#include "hand_written_files.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;
using testing::run_utility;
using testing::TempDir;

constexpr std::string_view kPrefix = "The command could not be executed: ";

bytes::StoreKey record_key(std::string_view prefix, u128 id, std::size_t extra = 0) {
  std::string key(prefix);
  for (int i = 0; i < 16; ++i)
    key.push_back(static_cast<char>(static_cast<std::uint8_t>(id >> (8 * i))));
  key.append(extra, 'x');
  return bytes::StoreKey::from_bytes(std::string_view(key));
}

// A metadata file written by hand with the given (key, value) pairs.
void write_metadata(const fs::path& path,
                    std::vector<std::pair<bytes::StoreKey, bytes::Bytes>> pairs) {
  auto md = bytes::Metadata::create(path, std::nullopt);
  ASSERT_TRUE(md) << md.error().full_message();
  auto batch = md->begin_batch();
  ASSERT_TRUE(batch);
  for (auto& [k, v] : pairs) batch->put(std::move(k), std::move(v));
  auto committed = std::move(*batch).commit();
  ASSERT_TRUE(committed) << committed.error().full_message();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(DataExportCommand, OneDocumentCollectionIsOneLine) {
  TempDir t;
  const fs::path path = t.path() / "s.0.metadata";
  write_metadata(path, {{record_key(bytes::metadata_prefix::kCollection, 5),
                         bytes::DocumentCollectionMetadata{"s.5.docc", "c"}.encode()},
                        {bytes::MetadataKey::record("indxset-", bytes::FileId{}),
                         bytes::encode_metadata_string("s.1.index")}});
  const auto run = run_utility({"export", path.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"kind\":\"doc_collection\",\"id\":5,\"meta\":{\"file_name\":\"s.5.docc\","
            "\"collection_name\":\"c\"}}\n");
}

TEST(DataExportCommand, MetadataIsReadWithoutChangingTheFile) {
  TempDir t;
  const fs::path path = t.path() / "s.0.metadata";
  write_metadata(path, {{record_key(bytes::metadata_prefix::kCollection, 5),
                         bytes::DocumentCollectionMetadata{"s.5.docc", "c"}.encode()}});
  // Bytes after the last commit, as a store in the middle of a commit leaves them: the export
  // reads what is committed and leaves the file as it is.
  {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f.write("\x01\x02\x03\x04\x05\x06\x07", 7);
  }
  std::string before;
  {
    std::ifstream in(path, std::ios::binary);
    before.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto run = run_utility({"export", path.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lines_of(run.out).size(), 1u);
  std::string after;
  {
    std::ifstream in(path, std::ios::binary);
    after.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(after, before);
}

TEST(DataExportCommand, BufferRecordsAndACorruptValue) {
  TempDir t;
  const fs::path path = t.path() / "s.0.metadata";
  const u128 max = ~u128{0};
  bytes::StreamBufMetadata timed;
  timed.tick_start = max;
  timed.file_name = "s.a.tick";
  timed.last_modified_since_epoch = bytes::MetadataDuration{1, 500'000'000};
  timed.order_within_tick = 2;
  timed.write_head = 64;
  bytes::StreamBufMetadata untimed;
  untimed.file_name = "s.b.tick";
  write_metadata(path, {{record_key(bytes::metadata_prefix::kStreamBuf, max), timed.encode()},
                        {record_key(bytes::metadata_prefix::kStreamBuf, 1), untimed.encode()},
                        // Decodes, but its key is not prefix and id: skipped.
                        {record_key(bytes::metadata_prefix::kStreamBuf, 2, 1), untimed.encode()}});
  const auto run = run_utility({"export", path.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.out,
      "{\"kind\":\"stream_buf\",\"id\":1,\"meta\":{\"tick_start\":0,\"file_name\":\"s.b.tick\","
      "\"last_modified_since_epoch\":null,\"order_within_tick\":0,\"write_head\":null,"
      "\"sequence_recover_min\":null}}\n"
      "{\"kind\":\"stream_buf\",\"id\":340282366920938463463374607431768211455,\"meta\":{"
      "\"tick_start\":340282366920938463463374607431768211455,\"file_name\":\"s.a.tick\","
      "\"last_modified_since_epoch\":{\"secs\":1,\"nanos\":500000000},"
      "\"order_within_tick\":2,\"write_head\":64,\"sequence_recover_min\":null}}\n");

  // A value that does not decode stops the listing after the lines before it, whatever its key.
  const fs::path bad = t.path() / "b.0.metadata";
  write_metadata(bad, {{record_key(bytes::metadata_prefix::kStreamBuf, 1), untimed.encode()},
                       {record_key(bytes::metadata_prefix::kStreamBuf, 3, 4), bytes::Bytes{1, 2}}});
  const auto broken = run_utility({"export", bad.string()});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(lines_of(broken.out).size(), 1u);
  EXPECT_NE(broken.err.find("corrupted metadata value"), std::string::npos) << broken.err;

  // A copy under another extension is not metadata: it is taken as a store path and refused.
  const fs::path copy = t.path() / "s.0.metadata.bak";
  fs::copy_file(path, copy);
  const auto backup = run_utility({"export", copy.string()});
  EXPECT_EQ(backup.status, 1);
  EXPECT_EQ(backup.out, "");
  EXPECT_EQ(backup.err, std::string(kPrefix) + "the file " + copy.string() +
                            " does not have the `.oskel` extension\n");
}

TEST(DataExportCommand, StorePathsAreResolved) {
  TempDir t;
  ASSERT_EQ(run_utility({"init", "a.oskel"}, {}, t.path()).status, 0);
  ASSERT_EQ(run_utility({"init", "b.oskel"}, {}, t.path()).status, 0);
  const auto two = run_utility({"export"}, {}, t.path());
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, std::string(kPrefix) + "the directory ./ contains multiple `.oskel` files\n");
  // A `.oskel` file is a store, whatever its identifier says; an empty store exports nothing.
  const auto one = run_utility({"export", "a.oskel"}, {}, t.path());
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "");
}

// The ingest buffer a store written through the engine left in its directory.
fs::path tick_file(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tick") return e.path();
  }
  return {};
}

TEST(DataExportCommand, StoreAndIngestBufferEvents) {
  TempDir t;
  const fs::path lock = t.path() / "s.oskel";
  testing::write_events(lock, {{20'000'000, R"({"@st":10000000})"},
                               {10'000'000, R"({"@t":"2020-01-01T00:00:00+00:00","x":1})"},
                               {1, R"({"a":[1,{"z":1,"b":2}]})"}});
  const std::vector<std::string> expected = {
      R"({"@t":"0001-01-01T00:00:00.000000100+00:00","a":[1,{"b":2,"z":1}]})",
      R"({"@t":"2020-01-01T00:00:00+00:00","x":1})",
  };
  const auto run = run_utility({"export", t.path().string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0], expected[0]);
  EXPECT_EQ(lines[1], expected[1]);
  // One member besides "@t" per event: the order of the others is not defined.
  EXPECT_EQ(lines[2], R"({"@t":"0001-01-01T00:00:02+00:00","@st":"0001-01-01T00:00:01+00:00"})");

  // The same events from the buffer file alone, and from a copy set aside as junk.
  const fs::path tick = tick_file(t.path());
  ASSERT_FALSE(tick.empty());
  const fs::path junk = t.path() / "s.x.junk";
  fs::copy_file(tick, junk);
  for (const fs::path& p : {tick, junk}) {
    const auto file = run_utility({"export", p.string()});
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.out, run.out) << p;
  }
}

TEST(DataExportCommand, StableSpanFilesAndTheirJunkCopies) {
  TempDir t;
  {
    std::ofstream in(t.path() / "in.clef");
    in << "{\"@t\":\"2020-01-01T00:00:00Z\",\"a\":1}\n{\"@t\":\"2020-01-01T00:00:01Z\",\"a\":2}\n";
  }
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  ASSERT_EQ(run_utility({"ingest", "-i", "in.clef", "s.oskel"}, {}, t.path()).status, 0);
  const auto coalesced =
      run_utility({"exec", "s.oskel", "-q", "exec sp_force_coalesce_all()"}, {}, t.path());
  ASSERT_EQ(coalesced.status, 0) << coalesced.err;
  fs::path span;
  for (const auto& e : fs::directory_iterator(t.path())) {
    if (e.path().extension() == ".span") span = e.path();
  }
  ASSERT_FALSE(span.empty());
  const std::string expected =
      "{\"@t\":\"2020-01-01T00:00:00+00:00\",\"a\":1}\n{\"@t\":\"2020-01-01T00:00:01+00:00\",\"a\":"
      "2}\n";
  EXPECT_EQ(run_utility({"export", "s.oskel"}, {}, t.path()).out, expected);
  const fs::path junk = t.path() / "s.y.junk";
  fs::copy_file(span, junk);
  for (const fs::path& p : {span, junk}) {
    const auto run = run_utility({"export", p.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected) << p;
  }
}

TEST(DataExportCommand, DamagedRecordStopsWithDecompressingEvent) {
  TempDir t;
  const fs::path lock = t.path() / "s.oskel";
  testing::write_events(lock, {{1, R"({"a":1})"}, {2, R"({"a":2})"}, {3, R"({"a":3})"}});
  const fs::path tick = tick_file(t.path());
  ASSERT_FALSE(tick.empty());
  // Where the stored bytes of the second record lie in the file.
  std::uint64_t offset = 0;
  {
    auto shared = open_ingest_buf_file(tick);
    ASSERT_TRUE(shared) << shared.error().full_message();
    auto reader = bytes::IngestBufReader::open(*shared, nullptr, false);
    ASSERT_TRUE(reader);
    IngestBufRecords records = IngestBufRecords::from_reader(*reader, false);
    auto first = records.next();
    auto second = records.next();
    ASSERT_TRUE(first && *first && second && *second);
    const auto* base = reinterpret_cast<const std::uint8_t*>(reader->state().view()->data());
    offset = static_cast<std::uint64_t>((*second)->payload.data() - base);
  }
  // Rewrite the file with one byte of that record flipped (never shrink a mapped file).
  std::string bytes;
  {
    std::ifstream in(tick, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5a);
  {
    std::ofstream out(tick, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const auto run = run_utility({"export", tick.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "{\"@t\":\"0001-01-01T00:00:00.000000100+00:00\",\"a\":1}\n");
  const std::string decompressing =
      std::string(kPrefix) + "the command failed while decompressing event";
  EXPECT_EQ(run.err.substr(0, decompressing.size()), decompressing) << run.err;
}

// ---- data files written by hand from their layouts ----------------------------------------------

using namespace testing::hand_written;

TEST(DataExportCommand, HandWrittenFilesOfEachSchemeAndTheirDamage) {
  TempDir t;
  const std::string texts[] = {R"({"a":1})", R"({"a":2})", R"({"a":3})"};
  const std::string lines[] = {
      R"({"@t":"0001-01-01T00:00:00.000000100+00:00","a":1})",
      R"({"@t":"0001-01-01T00:00:00.000000200+00:00","a":2})",
      R"({"@t":"0001-01-01T00:00:00.000000300+00:00","a":3})",
  };
  struct Case {
    const char* name;
    Scheme scheme;
    Damage damage;  // of the second record
  } cases[] = {
      {"uncompressed", Scheme::Uncompressed, Damage::None},
      {"uncompressed, CRC mismatch", Scheme::Uncompressed, Damage::Crc},
      {"snappy", Scheme::Snappy, Damage::None},
      {"snappy, CRC mismatch", Scheme::Snappy, Damage::Crc},
      {"snappy, unknown chunk type", Scheme::Snappy, Damage::SnappyChunkType},
      {"snappy, chunk longer than the payload", Scheme::Snappy, Damage::SnappyChunkLength},
      {"jz1", Scheme::Jz, Damage::None},
      {"jz1, CRC mismatch", Scheme::Jz, Damage::Crc},
      {"jz1, header zeroed", Scheme::Jz, Damage::JzHeaderZeroed},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::vector<HandRecord> records;
    for (int i = 0; i < 3; ++i) {
      records.push_back({static_cast<std::uint64_t>(i + 1),
                         stored_payload(c.scheme, texts[i], i == 1 ? c.damage : Damage::None)});
    }
    const std::string stem = "h" + std::to_string(n++);
    const fs::path tick = t.path() / (stem + ".tick");
    const fs::path span = t.path() / (stem + ".span");
    write_bytes(tick, ingest_buf_file(c.scheme, records));
    write_bytes(span, stable_span_file(c.scheme, records));
    for (const fs::path& p : {tick, span}) {
      SCOPED_TRACE(std::string(c.name) + ", " + p.extension().string());
      // Run in this process (the utility's own runs are covered above): eighteen exports stay
      // quick, and the failure is checked by its kind and action rather than its text.
      char* text = nullptr;
      std::size_t size = 0;
      std::FILE* out = open_memstream(&text, &size);
      ASSERT_NE(out, nullptr);
      const auto result = export_command(p.string(), out);
      std::fclose(out);
      const std::string written(text, size);
      std::free(text);
      if (c.damage == Damage::None) {
        EXPECT_TRUE(result) << result.error().message();
        EXPECT_EQ(written, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
        continue;
      }
      // The line before the damaged record is written; the damaged one stops the export.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), UtilityError::Kind::CommandFailed);
      EXPECT_EQ(result.error().action(), "decompressing event") << result.error().message();
      EXPECT_EQ(written, lines[0] + "\n");
    }
  }
}

}  // namespace
}  // namespace oskel::tl
