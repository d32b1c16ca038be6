// The beginning of an ingest buffer file (identifier and meta section) read from hand-written
// bytes, and damaged files on which the engine's open and the maintenance check's full read find
// the same defect.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ingest_buf_test_support.h"
#include "oskel/bytes/persistent/compression/compression_choice.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_header.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_reader.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_scan.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_verify.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/store/stream/read/lazy_ingest_buf.h"
#include "oskel/bytes/store/tick/tick_writer.h"

namespace oskel::bytes {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using CK = IngestBufCorruption::Kind;

fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "oskel-header-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

TEST(IngestBufHeader, HandWrittenBeginnings) {
  // Identifier, meta section of 3 bytes, one committed record.
  Bytes with_meta;
  put_ident(with_meta, kKind2);
  with_meta.insert(with_meta.end(), {0x33, 3, 0, 0, 0, 'a', 'b', 'c'});
  put_record(with_meta, 5, "x");
  with_meta.push_back(0xCC);
  Bytes plain;
  put_ident(plain, kKind1);
  put_record(plain, 5, "x");
  Bytes kind2_no_meta;
  put_ident(kind2_no_meta, kKind2);
  put_record(kind2_no_meta, 5, "x");
  Bytes span_ident;
  put_ident(span_ident, FileIdentifier::value(FileIdentifierKind::StableSpanWithMeta));
  // A kind-1 file whose byte 8 is the meta marker has no meta section either.
  Bytes kind1_meta_byte = plain;
  kind1_meta_byte[8] = 0x33;

  struct Case {
    const char* name;
    Bytes bytes;
    // What is found: the kind, meta records and body start, or the defect.
    std::optional<FileIdentifierKind> kind;
    std::uint64_t meta_start, meta_end, body_start;
    std::optional<IngestBufCorruption> defect;
  };
  const auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); };
  const Case cases[] = {
      {"kind 2 with a meta section", with_meta, FileIdentifierKind::IngestBufWithMeta, 13, 16, 16, std::nullopt},
      {"kind 2 whose meta records are all missing", cut(with_meta, 13), std::nullopt, 0, 0, 0,
       IngestBufCorruption::truncated_payload(9, 3, 0)},
      {"kind 1", plain, FileIdentifierKind::IngestBuf, 8, 8, 8, std::nullopt},
      {"kind 1 with the meta marker at 8", kind1_meta_byte, FileIdentifierKind::IngestBuf, 8, 8, 8, std::nullopt},
      {"kind 2 without a meta section", kind2_no_meta, FileIdentifierKind::IngestBufWithMeta, 8, 8,
       8, std::nullopt},
      {"kind 2 alone", cut(with_meta, 8), FileIdentifierKind::IngestBufWithMeta, 8, 8, 8,
       std::nullopt},
      {"empty", {}, std::nullopt, 0, 0, 0, IngestBufCorruption::invalid_file_header(std::nullopt)},
      {"identifier cut", cut(with_meta, 7), std::nullopt, 0, 0, 0,
       IngestBufCorruption::invalid_file_header(std::nullopt)},
      {"another file's identifier", span_ident, std::nullopt, 0, 0, 0,
       IngestBufCorruption::invalid_file_header(
           FileIdentifier::value(FileIdentifierKind::StableSpanWithMeta))},
      {"meta length cut", cut(with_meta, 12), std::nullopt, 0, 0, 0,
       IngestBufCorruption::truncated_payload_length(9)},
      {"meta records cut", cut(with_meta, 15), std::nullopt, 0, 0, 0,
       IngestBufCorruption::truncated_payload(9, 3, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = IngestBufHeader::parse(c.bytes);
    if (c.defect) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().debug(), c.defect->debug());
      // The whole-file scan reports the same defect, with nothing of the file sound.
      const IngestBufScan scan = scan_ingest_buffer_bytes(c.bytes);
      ASSERT_TRUE(scan.corruption);
      EXPECT_EQ(scan.corruption->corruption().debug(), c.defect->debug());
      EXPECT_EQ(scan.corruption->recover(), 0u);
      continue;
    }
    ASSERT_TRUE(h) << h.error().debug();
    EXPECT_EQ(h->kind, *c.kind);
    EXPECT_EQ(h->meta_start, c.meta_start);
    EXPECT_EQ(h->meta_end, c.meta_end);
    EXPECT_EQ(h->body_start, c.body_start);
    auto ident = IngestBufHeader::check_ident(c.bytes);
    ASSERT_TRUE(ident);
    EXPECT_EQ(*ident, *c.kind);
  }
}

// A buffer the writer made: the header read from its bytes holds the meta records the writer was
// given, and the meta the tick writer reads from the file is the same.
TEST(IngestBufHeader, ReadsTheMetaSectionTheWriterWrote) {
  const fs::path dir = temp_dir();
  FileMetaValues meta;
  ASSERT_TRUE(CompressionChoice::uncompressed().write_meta(meta));
  {
    auto buf = IngestBuf::create(dir / "b.tick", meta);
    ASSERT_TRUE(buf);
    write_block(*buf, {{7, "seven"}});
  }
  const Bytes file = file_bytes(dir / "b.tick");
  auto h = IngestBufHeader::parse(file);
  ASSERT_TRUE(h);
  Bytes records;
  meta.write_to(records);
  const auto found = h->meta(file);
  EXPECT_EQ(Bytes(found.begin(), found.end()), records);
  EXPECT_EQ(file[h->body_start], 0xEE);
  auto read = read_ingest_buf_meta(dir / "b.tick");
  ASSERT_TRUE(read) << read.error().full_message();
  EXPECT_EQ(*read, records);
  fs::remove_all(dir);
}

struct Base {
  Bytes bytes;
  std::uint64_t body = 0;                // where the blocks begin
  std::vector<std::uint64_t> records;    // the record headers, in file order
  std::vector<std::uint64_t> block_ends; // just past each block's end marker
};

// Two committed blocks of two records each, in a buffer with a meta section.
Base two_blocks(const fs::path& dir) {
  FileMetaValues meta;
  EXPECT_TRUE(CompressionChoice::uncompressed().write_meta(meta));
  {
    auto buf = IngestBuf::create(dir / "base.tick", meta);
    EXPECT_TRUE(buf);
    if (!buf) return {};
    write_block(*buf, {{10, "ten"}, {11, "eleven"}});
    write_block(*buf, {{12, "twelve"}, {13, "thirteen"}});
  }
  Base b;
  b.bytes = file_bytes(dir / "base.tick");
  // The layout read back by hand: identifier, meta section, then the records.
  b.body = 13 + load_u32_le(b.bytes.data() + 9);
  std::uint64_t pos = b.body;
  for (int block = 0; block < 2; ++block) {
    for (int i = 0; i < 2; ++i) {
      b.records.push_back(pos);
      pos += 21 + load_u32_le(b.bytes.data() + pos + 17);
    }
    EXPECT_EQ(b.bytes[pos], 0xCC);
    b.block_ends.push_back(++pos);
  }
  EXPECT_EQ(pos, b.bytes.size());
  return b;
}

// The timestamps a read of the buffer returns.
std::vector<u128> read_all(const IngestBuf& buf) {
  std::vector<u128> out;
  auto reader = IngestBufReader::open(buf.shared, nullptr, false);
  if (!reader) return out;
  while (auto rec = reader->next()) out.push_back(rec->timestamp);
  return out;
}

// Damaged files: the engine's opens (for writing and for reading) refuse a file exactly when the
// check's full read reports the damage as one a read meets in the framing; both name the same
// defect at the same offset, and where the engine opens the file it reads the records the check
// finds in the whole blocks.
TEST(IngestBufHeader, EngineOpenAndCheckAgreeOnDamagedFiles) {
  const fs::path dir = temp_dir();
  const Base base = two_blocks(dir);
  ASSERT_EQ(base.records.size(), 4u);
  struct Case {
    const char* name;
    void (*change)(Bytes&, const Base&);
    std::optional<CK> defect;  // what the scan finds
    bool refused;              // whether the engine refuses to open the file
  };
  const Case cases[] = {
      {"sound", [](Bytes&, const Base&) {}, std::nullopt, false},
      {"empty", [](Bytes& b, const Base&) { b.clear(); }, CK::InvalidFileHeader, true},
      {"identifier cut", [](Bytes& b, const Base&) { b.resize(5); }, CK::InvalidFileHeader, true},
      {"identifier changed", [](Bytes& b, const Base&) { b[3] ^= 1; }, CK::InvalidFileHeader,
       true},
      {"meta length cut", [](Bytes& b, const Base&) { b.resize(11); },
       CK::TruncatedPayloadLength, true},
      {"meta records cut", [](Bytes& b, const Base& w) { b.resize(w.body - 1); },
       CK::TruncatedPayload, true},
      {"meta length too long", [](Bytes& b, const Base&) { b[12] = 0x7F; }, CK::TruncatedPayload,
       true},
      {"no blocks", [](Bytes& b, const Base& w) { b.resize(w.body); }, std::nullopt, false},
      {"last record's timestamp cut",
       [](Bytes& b, const Base& w) { b.resize(w.records[3] + 9); }, CK::TruncatedTimestamp,
       false},
      {"last record's length cut", [](Bytes& b, const Base& w) { b.resize(w.records[3] + 19); },
       CK::TruncatedPayloadLength, false},
      {"last payload cut", [](Bytes& b, const Base& w) { b.resize(w.records[3] + 23); },
       CK::TruncatedPayload, false},
      {"last end marker gone", [](Bytes& b, const Base&) { b.pop_back(); },
       CK::UncommittedBlock, false},
      {"an empty block at the end", [](Bytes& b, const Base&) { b.push_back(0xCC); },
       CK::ZeroLengthBlock, false},
      {"the last record's timestamp zeroed",
       [](Bytes& b, const Base& w) {
         std::fill(b.begin() + w.records[3] + 1, b.begin() + w.records[3] + 17, 0);
       },
       CK::ZeroTimestamp, false},
      {"the first block's end marker damaged",
       [](Bytes& b, const Base& w) { b[w.block_ends[0] - 1] = 0x42; }, CK::InvalidBlockIdent,
       true},
      {"the first record's timestamp zeroed",
       [](Bytes& b, const Base& w) {
         std::fill(b.begin() + w.records[0] + 1, b.begin() + w.records[0] + 17, 0);
       },
       CK::ZeroTimestamp, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = base.bytes;
    c.change(b, base);
    const fs::path path = dir / "damaged.tick";
    write_file(path, b);
    auto scan = scan_ingest_buffer_file(path);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->corruption ? std::optional(scan->corruption->corruption().kind())
                               : std::nullopt,
              c.defect);
    {
      auto written = IngestBuf::open_writable_unsynced(path);
      EXPECT_EQ(!written, c.refused);
    }
    write_file(path, b);  // the writable open cuts off an unfinished tail
    auto read = open_ingest_buf_for_read(path);
    EXPECT_EQ(!read, c.refused);

    auto check = verify_ingest_buffer_file(path, {});
    ASSERT_TRUE(check);
    const auto& found = check->framing ? check->framing : check->tail;
    ASSERT_EQ(found.has_value(), c.defect.has_value());
    if (found) {
      EXPECT_EQ(found->debug(), scan->corruption->debug());
    }
    if (c.refused) {
      EXPECT_TRUE(check->framing);
      if (!read) {
        EXPECT_EQ(read.error().kind(), IngestBufError::Kind::Read);
      }
      continue;
    }
    ASSERT_TRUE(read);
    if (check->kept_past_damage) continue;
    std::vector<u128> whole;
    for (const IngestBufBlockPlace& block : check->blocks)
      for (const IngestBufRecordPlace& r : block.records) whole.push_back(r.key);
    EXPECT_EQ(read_all(*read), whole);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace oskel::bytes
