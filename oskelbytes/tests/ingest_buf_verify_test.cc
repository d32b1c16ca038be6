// The full read of an ingest buffer that the maintenance commands run: damage inside committed
// blocks (a payload that fails its checksum, a key outside the buffer's tick, a block cut short)
// is told from what an interrupted write leaves after the last commit, and no damage, cut or byte
// anywhere stops it.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ingest_buf_test_support.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/compression/compression_choice.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_verify.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"

namespace oskel::bytes {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using CK = IngestBufCorruption::Kind;

constexpr u128 kTickStart = make_u128(600, 0);
constexpr u128 kTickEnd = make_u128(700, 0);

struct Written {
  Bytes bytes;
  // The record headers of each block, and each block's start.
  std::vector<std::vector<std::uint64_t>> records;
  std::vector<std::uint64_t> starts;
};

// Three committed blocks of three records each in an uncompressed buffer, the second record of
// the middle block long enough that the file passes a page.
Written three_blocks() {
  std::string tmpl = (fs::temp_directory_path() / "oskel-verify-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  FileMetaValues meta;
  EXPECT_TRUE(CompressionChoice::uncompressed().write_meta(meta));
  Written w;
  {
    auto buf = IngestBuf::create(dir / "b.tick", meta);
    EXPECT_TRUE(buf);
    if (!buf) return w;
    for (int b = 0; b < 3; ++b) {
      std::vector<Rec> recs;
      for (int i = 0; i < 3; ++i) {
        const std::string text = (b == 1 && i == 1) ? std::string(5000, 'x')
                                                    : "{\"n\":" + std::to_string(b * 3 + i) + "}";
        std::vector<std::uint8_t> payload;
        EXPECT_TRUE(encode_record_payload(
            Compression::uncompressed(),
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), payload));
        recs.push_back({kTickStart + make_u128(b, i + 1), as_text(payload)});
      }
      write_block(*buf, recs);
    }
  }
  w.bytes = file_bytes(dir / "b.tick");
  fs::remove_all(dir);
  // The layout read back by hand: identifier, meta section, then the records.
  std::uint64_t pos = 13 + load_u32_le(w.bytes.data() + 9);
  for (int b = 0; b < 3; ++b) {
    w.starts.push_back(pos);
    w.records.emplace_back();
    for (int i = 0; i < 3; ++i) {
      w.records.back().push_back(pos);
      pos += 21 + load_u32_le(w.bytes.data() + pos + 17);
    }
    EXPECT_EQ(w.bytes[pos], 0xCC);
    ++pos;
  }
  EXPECT_EQ(pos, w.bytes.size());
  return w;
}

IngestBufExpectation in_tick(std::optional<std::uint64_t> head = std::nullopt) {
  return {std::pair<u128, u128>{kTickStart, kTickEnd}, head};
}

TEST(IngestBufVerify, DamageInCommittedBlocksAndWhatAnInterruptedWriteLeaves) {
  const Written w = three_blocks();
  ASSERT_EQ(w.records.size(), 3u);
  ASSERT_GT(w.bytes.size(), 4096u);
  {
    const IngestBufVerification v = verify_ingest_buffer_bytes(w.bytes, in_tick());
    EXPECT_FALSE(v.damaged());
    EXPECT_FALSE(v.tail);
    EXPECT_EQ(v.committed_end, w.bytes.size());
    ASSERT_EQ(v.blocks.size(), 3u);
    EXPECT_EQ(v.blocks[1].records.size(), 3u);
  }
  struct Case {
    const char* name;
    void (*change)(Bytes&, const Written&);
    IngestBufExpectation expected;
    // What the read meets: a framing defect, damaged records (by their header), a tail.
    std::optional<CK> framing;
    std::vector<std::uint64_t (*)(const Written&)> records;
    std::optional<CK> tail;
    std::size_t kept_blocks;  // blocks whose records a repair keeps, a cut one included
  };
  const Case cases[] = {
      {"a payload byte flipped",
       [](Bytes& b, const Written& w) { b[w.records[1][0] + 21 + 5] ^= 1; }, in_tick(),
       std::nullopt, {[](const Written& w) { return w.records[1][0]; }}, std::nullopt, 3},
      {"a key moved out of its tick",
       [](Bytes& b, const Written& w) { b[w.records[2][2] + 16] ^= 0x10; }, in_tick(),
       std::nullopt, {[](const Written& w) { return w.records[2][2]; }}, std::nullopt, 3},
      {"a key changed within its tick (no checksum covers it)",
       [](Bytes& b, const Written& w) { b[w.records[0][1] + 3] ^= 0x10; }, in_tick(),
       std::nullopt, {}, std::nullopt, 3},
      {"the last block cut 10 bytes short", [](Bytes& b, const Written&) { b.resize(b.size() - 10); },
       in_tick(), CK::TruncatedPayload, {}, std::nullopt, 3},
      {"a fourth block without its end marker",
       [](Bytes& b, const Written& w) {
         b.insert(b.end(), b.begin() + w.records[0][0], b.begin() + w.records[0][1]);
       },
       in_tick(), std::nullopt, {}, CK::UncommittedBlock, 3},
      {"the last block's end marker gone, past the write head",
       [](Bytes& b, const Written&) { b.pop_back(); }, in_tick(0), std::nullopt, {},
       CK::UncommittedBlock, 2},
      {"the file cut at a page boundary", [](Bytes& b, const Written&) { b.resize(4096); },
       in_tick(), std::nullopt, {}, CK::TruncatedPayload, 1},
      {"the pages after the first zeroed",
       [](Bytes& b, const Written&) { std::fill(b.begin() + 4096, b.end(), 0); },
       in_tick(), std::nullopt, {}, CK::InvalidBlockIdent, 1},
      {"a cut before the recorded write head",
       [](Bytes& b, const Written& w) { b.resize(w.starts[2] + 3); },
       in_tick(std::uint64_t{1} << 20), CK::TruncatedTimestamp, {}, std::nullopt, 2},
      {"a middle block's marker damaged: the block after it is read again",
       [](Bytes& b, const Written& w) { b[w.starts[2] - 1] = 7; }, in_tick(), CK::InvalidBlockIdent,
       {}, std::nullopt, 2},
      {"a record's key zeroed: the records after it are read again",
       [](Bytes& b, const Written& w) {
         std::fill(b.begin() + w.records[1][1] + 1, b.begin() + w.records[1][1] + 17, 0);
       },
       in_tick(), CK::ZeroTimestamp, {[](const Written& w) { return w.records[1][1]; }},
       std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = w.bytes;
    c.change(b, w);
    const IngestBufVerification v = verify_ingest_buffer_bytes(b, c.expected);
    EXPECT_EQ(v.framing ? std::optional(v.framing->corruption().kind()) : std::nullopt, c.framing)
        << (v.framing ? v.framing->debug() : "");
    std::vector<std::uint64_t> records, expected;
    for (const IngestBufCorruptionInfo& r : v.records) records.push_back(r.corruption().header_start());
    for (auto at : c.records) expected.push_back(at(w));
    EXPECT_EQ(records, expected);
    EXPECT_EQ(v.tail ? std::optional(v.tail->corruption().kind()) : std::nullopt, c.tail)
        << (v.tail ? v.tail->debug() : "");
    EXPECT_EQ(v.blocks.size(), c.kept_blocks);
  }
}

// Every cut and every flipped byte gives an answer, and a flipped byte of a payload is always
// found.
TEST(IngestBufVerify, EveryCutAndFlippedByteIsAnAnswer) {
  const Written w = three_blocks();
  for (std::size_t n = 0; n <= w.bytes.size(); n += 7) {
    Bytes b(w.bytes.begin(), w.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    (void)verify_ingest_buffer_bytes(b, in_tick());
  }
  for (std::size_t at = 0; at < w.bytes.size(); ++at) {
    Bytes b = w.bytes;
    b[at] ^= 0x5A;
    const IngestBufVerification v = verify_ingest_buffer_bytes(b, in_tick());
    for (const auto& block : w.records) {
      for (std::uint64_t r : block) {
        const std::uint64_t payload = r + 21;
        const std::uint64_t end = payload + load_u32_le(w.bytes.data() + r + 17);
        if (at >= payload && at < end) {
          EXPECT_TRUE(v.damaged()) << "a flip at " << at << " passed";
        }
      }
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
