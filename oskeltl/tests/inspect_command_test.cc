// `inspect`: hand-written ingest buffers and stable spans of each compression scheme, counted
// record by record, with their damage; every report line is checked exactly.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hand_written_files.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/tl/data/inspect_command.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;
using namespace testing::hand_written;
using testing::run_utility;
using testing::TempDir;

struct Inspected {
  bool ok = false;
  std::string out;
  std::string error;
};

Inspected inspect(const fs::path& path) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  auto result = inspect_command(path.string(), out);
  std::fclose(out);
  Inspected r{static_cast<bool>(result), std::string(text, size), ""};
  std::free(text);
  if (!result) r.error = error_chain_text(result.error());
  return r;
}

// Both file kinds hold the same records and give the same report.
std::vector<fs::path> both_kinds(const TempDir& t, const std::string& stem, const Bytes& meta,
                                 const std::vector<HandRecord>& records) {
  const fs::path tick = t.path() / (stem + ".tick");
  const fs::path span = t.path() / (stem + ".span");
  write_bytes(tick, ingest_buf_file_with_meta(meta, records));
  write_bytes(span, stable_span_file_with_meta(meta, records));
  return {tick, span};
}

// A jz1 value written from its chunks: header 0x89 and a one-byte length, the chunks, the CRC-32C
// of the text.
Bytes jz_value(const Bytes& chunks, std::string_view text) {
  Bytes out{0x89, static_cast<std::uint8_t>(text.size())};
  append(out, chunks);
  put_le32(out, crc_of(text));
  return out;
}

TEST(InspectCommand, UncompressedRecordsAndTheirCrcs) {
  TempDir t;
  // Stored payloads of 10 and 20 bytes: the 4-byte CRC and the text.
  for (const fs::path& p :
       both_kinds(t, "u", compression_meta(Scheme::Uncompressed),
                  {{1, stored_payload(Scheme::Uncompressed, "abcdef", Damage::None)},
                   {2, stored_payload(Scheme::Uncompressed, "0123456789abcdef", Damage::None)}})) {
    const Inspected r = inspect(p);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out,
              "scheme:         uncompressed\n"
              "total events:   2\n"
              "invalid events: 0\n"
              "event bytes:    30\n")
        << p;
  }
  // A record whose CRC does not match its text is damaged, not counted as sound.
  for (const fs::path& p :
       both_kinds(t, "c", compression_meta(Scheme::Uncompressed),
                  {{1, stored_payload(Scheme::Uncompressed, "abcdef", Damage::None)},
                   {2, stored_payload(Scheme::Uncompressed, "broken", Damage::Crc)},
                   {3, stored_payload(Scheme::Uncompressed, "0123456789abcdef", Damage::None)}})) {
    const Inspected r = inspect(p);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out,
              "scheme:         uncompressed\n"
              "total events:   3\n"
              "invalid events: 1\n"
              "event bytes:    30\n")
        << p;
  }
}

TEST(InspectCommand, BrokenSnappyFramesAreInvalidEvents) {
  TempDir t;
  const Bytes a = stored_payload(Scheme::Snappy, R"({"a":1})", Damage::None);
  const Bytes c = stored_payload(Scheme::Snappy, R"({"c":333})", Damage::None);
  for (Damage damage : {Damage::SnappyChunkType, Damage::Crc, Damage::SnappyChunkLength}) {
    for (const fs::path& p : both_kinds(
             t, "s" + std::to_string(static_cast<int>(damage)), compression_meta(Scheme::Snappy),
             {{1, a}, {2, stored_payload(Scheme::Snappy, R"({"b":22})", damage)}, {3, c}})) {
      const Inspected r = inspect(p);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.out,
                "scheme:                   snappy4k\n"
                "total events:             3\n"
                "invalid events:           1\n"
                "compressed event bytes:   " +
                    std::to_string(a.size() + c.size()) +
                    "\n"
                    "uncompressed event bytes: 16\n")
          << p;
    }
  }
}

TEST(InspectCommand, JzFragmentStatistics) {
  TempDir t;
  // Fragments "xy" at offset 0 and "z,\n" at offset 4; the second is never used.
  const Bytes meta = compression_meta_of(jz_value_with_fragments({"xy", "z,\n"}));
  // "xyxy": two references to offset 0; "xyQ": a third reference and an inline run of 1 byte.
  const Bytes first = jz_value({0xC1, 0x00, 0xC1, 0x00}, "xyxy");
  const Bytes second = jz_value({0xC1, 0x00, 0x71, 0x01, 'Q'}, "xyQ");
  for (const fs::path& p : both_kinds(t, "j", meta, {{1, first}, {2, second}})) {
    const Inspected r = inspect(p);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out,
              "scheme:                   jz1\n"
              "total events:             2\n"
              "invalid events:           0\n"
              "compressed event bytes:   " +
                  std::to_string(first.size() + second.size()) +
                  "\n"
                  "uncompressed event bytes: 7\n"
                  "dictionary fragments: 2\n"
                  "uncompressed chunks: 1\n"
                  "uncompressed chunk bytes: 1\n"
                  "dictionary chunks: 3\n"
                  "\n"
                  "fragment 0\n"
                  "size bytes:  2\n"
                  "occurrences: 3\n"
                  "contents:    xy\n")
        << p;
  }
  // No dictionary chunk: nine lines, the fragment count still that of the whole dictionary; a
  // zeroed header is one invalid event.
  for (const fs::path& p :
       both_kinds(t, "k", meta,
                  {{1, stored_payload(Scheme::Jz, "abc", Damage::None)},
                   {2, stored_payload(Scheme::Jz, "abc", Damage::JzHeaderZeroed)}})) {
    const Inspected r = inspect(p);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out,
              "scheme:                   jz1\n"
              "total events:             2\n"
              "invalid events:           1\n"
              "compressed event bytes:   11\n"
              "uncompressed event bytes: 3\n"
              "dictionary fragments: 2\n"
              "uncompressed chunks: 1\n"
              "uncompressed chunk bytes: 3\n"
              "dictionary chunks: 0\n")
        << p;
  }
  // A body that fails after a sound header ends the command and prints nothing.
  for (const fs::path& p : both_kinds(t, "f", meta,
                                      {{1, stored_payload(Scheme::Jz, "abc", Damage::None)},
                                       {2, stored_payload(Scheme::Jz, "abc", Damage::Crc)}})) {
    const Inspected r = inspect(p);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.error.rfind("the command failed while read compressed data; ", 0), 0u) << r.error;
  }
}

TEST(InspectCommand, FilesThatAreNoBufferOrSpan) {
  TempDir t;
  const fs::path cols = t.path() / "s.cols";
  Bytes b;
  put_le64(b, bytes::FileIdentifier::value(bytes::FileIdentifierKind::ColumnSpan));
  b.resize(64, 0);
  write_bytes(cols, b);
  const auto run = run_utility({"inspect", cols.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "The command could not be executed: the command failed while reading file to inspect; "
            "only ingest buffers can be inspected\n");

  const fs::path short_file = t.path() / "short.tick";
  write_bytes(short_file, {1, 2, 3});
  const Inspected shorter = inspect(short_file);
  EXPECT_FALSE(shorter.ok);
  EXPECT_EQ(shorter.error.rfind("the command failed while reading file to inspect", 0), 0u);
  const Inspected missing = inspect(t.path() / "missing.tick");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.rfind("the command failed while opening file to inspect", 0), 0u);

  // Through the utility, a sound file prints its report and ends with status 0.
  const fs::path tick = t.path() / "u.tick";
  write_bytes(tick,
              ingest_buf_file(Scheme::Uncompressed,
                              {{1, stored_payload(Scheme::Uncompressed, "abc", Damage::None)}}));
  const auto ran = run_utility({"inspect", tick.string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "scheme:         uncompressed\ntotal events:   1\ninvalid events: 0\n"
            "event bytes:    7\n");
}

}  // namespace
}  // namespace oskel::tl
