// Adversarial input for the readers of stored bytes and handed-over builder state: every input
// either decodes to what was written or is an error value; nothing reads outside its input.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

// (span first: the shared test helpers use it)
#include "codecs_test_support.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/compression/jz.h"
#include "oskel/bytes/persistent/compression/jz_trainer.h"
#include "oskel/bytes/persistent/compression/snappy_frame.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/persistent/crc_block.h"
#include "oskel/bytes/persistent/hit_map.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;
using testing::to_bytes;
using testing::to_string;

// A bit vector handed over as serialised state may claim any bit count; a count that its words
// cannot hold is refused, also when rounding it up to whole words would overflow.
TEST(CodecsReviewBitVector, BitCountBeyondItsWordsIsRefused) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::size_t words;
    std::uint64_t nbits;
    bool ok;
  } cases[] = {
      {0, 0, true},          {1, 32, true},         {2, 33, true},
      {1, 33, false},        {0, 1, false},         {0, kMax, false},
      {0, kMax - 30, false}, {1, kMax - 31, false}, {3, kMax, false},
  };
  for (const auto& c : cases) {
    SerialSeq words(c.words, SerialValue(std::uint64_t{0xFFFFFFFF}));
    SerialValue v(SerialRecord{"BitVec",
                               {{"storage", SerialValue(std::move(words))},
                                {"nbits", SerialValue(std::uint64_t{c.nbits})}}});
    auto r = BitVector::deserialize(v);
    EXPECT_EQ(r.has_value(), c.ok) << c.words << " words, " << c.nbits << " bits";
    if (r) {
      // Every bit it claims is readable.
      EXPECT_EQ(r->count_ones(), c.nbits);
      if (c.nbits > 0) {
        EXPECT_TRUE(r->get(c.nbits - 1));
      }
    }
    // The same state inside a hit map builder.
    SerialValue wrapped(SerialRecord{"HitMapBuilder", {{"hits", v}}});
    EXPECT_EQ(HitMapBuilder::deserialize(wrapped).has_value(), c.ok);
  }
}

Bytes uncompressed_chunk(std::string_view data) {
  return ByteWriter()
      .u8(1)
      .u24(static_cast<std::uint32_t>(data.size() + 4))
      .u32(snappy_mask_crc(crc32c(data.data(), data.size())))
      .str(data)
      .take();
}

// The payload split into pieces of a larger buffer, as a record across page frames arrives.
ChunkedPayload split(const Bytes& payload, std::size_t piece, Bytes& buffer) {
  buffer.clear();
  std::vector<ChunkRange> chunks;
  for (std::size_t p = 0; p < payload.size(); p += piece) {
    buffer.insert(buffer.end(), 2, 0xEE);
    const std::size_t start = buffer.size();
    const std::size_t n = std::min(piece, payload.size() - p);
    buffer.insert(buffer.end(), payload.begin() + p, payload.begin() + p + n);
    chunks.push_back({start, start + n});
  }
  while (chunks.size() < 2) chunks.push_back({buffer.size(), buffer.size()});
  return ChunkedPayload::from_chunks(buffer, std::move(chunks));
}

// One to three bytes after the last whole chunk are the start of a head that never ends: the
// payload is corrupt however its bytes lie in the file. Decoding it as one piece and as several
// pieces must agree.
TEST(CodecsReviewSnappy, PartialChunkHeadIsAnErrorInBothSourceModes) {
  const Bytes chunk = uncompressed_chunk("hello world");
  struct Case {
    Bytes stray;
  } cases[] = {{{0x01}}, {{0x01, 0x0F}}, {{0x00, 0x0F, 0x00}}, {{0x80, 0x00, 0x00}}};
  for (const auto& c : cases) {
    Bytes framed = chunk;
    framed.insert(framed.end(), c.stray.begin(), c.stray.end());
    Bytes out;
    auto single = snappy_frame_decode(ChunkedPayload::whole(framed), out);
    EXPECT_FALSE(single.has_value()) << c.stray.size();
    for (std::size_t piece : {1ul, 3ul, 5ul, 8ul, 100ul}) {
      Bytes buffer;
      out.clear();
      auto multi = snappy_frame_decode(split(framed, piece, buffer), out);
      ASSERT_FALSE(multi.has_value()) << c.stray.size() << " stray, pieces of " << piece;
      EXPECT_EQ(io_error_kind(multi.error()), IoErrorKind::UnexpectedEof);
      const SnappyError* e = multi.error().detail<SnappyError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind, SnappyError::Kind::Io);
      EXPECT_EQ(e->op, "reading unbuffered chunk type");
      EXPECT_TRUE(out.empty());
    }
  }
  // Whole chunks only: both modes decode it.
  for (std::size_t piece : {1ul, 4ul, 7ul}) {
    Bytes buffer, out;
    Bytes two = chunk;
    two.insert(two.end(), chunk.begin(), chunk.end());
    ASSERT_TRUE(snappy_frame_decode(split(two, piece, buffer), out).has_value());
    EXPECT_EQ(to_string(out), "hello worldhello world");
  }
}

std::vector<std::string> documents(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> docs;
  for (std::size_t i = 0; i < count; ++i) {
    std::string d = "{\"@t\":\"2024-05-0" + std::to_string(1 + rng() % 9) + "T08:00:0" +
                    std::to_string(rng() % 10) + "Z\",\"@mt\":\"Order {Id} shipped, \\\"fast\\\"\"";
    d += ",\"Application\":\"Shop.Api\",\"Region\":\"eu-west\"";
    d += ",\"Id\":" + std::to_string(rng() % 100000) + ",\"Lines\":[1,2,3]}";
    docs.push_back(std::move(d));
  }
  return docs;
}

// A dictionary comes from a file's meta bytes. Truncated or with any byte changed, it either fails
// to load or loads into one that still encodes and decodes every text exactly (a lookup compares
// fragment bytes, so a damaged hit map can only lose matches), and decoding stored values against
// it never reads outside its bytes.
TEST(CodecsReviewJz, DamagedDictionariesNeverCrashOrMisencode) {
  const auto docs = documents(200, 3);
  DictionaryTrainer t;
  for (const auto& d : docs) t.observe_text(to_bytes(d));
  Bytes blob;
  ASSERT_TRUE(write_dictionary(t, 4096, 0, blob).has_value());
  const JzDictionary good = *load_dictionary(blob);
  std::vector<Bytes> stored;
  for (int i = 0; i < 8; ++i) {
    Bytes out;
    ASSERT_TRUE(jz_encode(good, to_bytes(docs[i]), out).has_value());
    stored.push_back(std::move(out));
  }
  ASSERT_LT(stored[0].size(), docs[0].size());  // the dictionary is used

  auto exercise = [&](const Bytes& damaged) {
    // Through the file's meta value as a reader meets it.
    Bytes value = ByteWriter().u8(kSchemeJz).raw(damaged).take();
    FileMetaValues meta;
    ASSERT_TRUE(meta.set(kCompressionMetaTag, value).has_value());
    const Bytes meta_bytes = meta.encode();
    auto codec = Compression::from_file_meta(meta_bytes);
    auto loaded = load_dictionary(damaged);
    ASSERT_EQ(codec.has_value(), loaded.has_value());
    if (!loaded) return;
    for (int i = 0; i < 8; ++i) {
      Bytes back;
      auto r = jz_decode(stored[i], *loaded, back);
      if (r) {
        EXPECT_EQ(to_string(back), docs[i]);  // the CRC guards the text
      }
      Bytes again, text;
      ASSERT_TRUE(jz_encode(*loaded, to_bytes(docs[i]), again).has_value());
      ASSERT_TRUE(jz_decode(again, *loaded, text).has_value());
      EXPECT_EQ(to_string(text), docs[i]);
      Bytes viacodec;
      ASSERT_TRUE(encode_record_payload(*codec, to_bytes(docs[i]), viacodec).has_value());
      text.clear();
      ASSERT_TRUE(codec->decode(ChunkedPayload::whole(viacodec), text).has_value());
      EXPECT_EQ(to_string(text), docs[i]);
    }
  };

  for (std::size_t cut = 0; cut < blob.size(); cut += (cut < 64 || blob.size() - cut < 64) ? 1 : 37)
    exercise(Bytes(blob.begin(), blob.begin() + cut));
  std::mt19937 rng(17);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < 1500 && std::chrono::steady_clock::now() < deadline; ++i) {
    Bytes c = blob;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) {
      // Bias towards the hit map and its length, where the structure lies.
      const std::size_t at =
          rng() % 2 ? c.size() - 1 - rng() % std::min<std::size_t>(c.size(), 64) : rng() % c.size();
      c[at] = static_cast<std::uint8_t>(rng());
    }
    exercise(c);
  }
}

// Stored values decoded against every truncation of their own bytes and against random changes,
// including chunk bytes and var integers that claim lengths far past the input.
TEST(CodecsReviewJz, ForgedLengthsAndOffsetsAreErrors) {
  const auto docs = documents(50, 8);
  DictionaryTrainer t;
  for (const auto& d : docs) t.observe_text(to_bytes(d));
  Bytes blob;
  ASSERT_TRUE(write_dictionary(t, 4096, 0, blob).has_value());
  const JzDictionary dict = *load_dictionary(blob);
  const std::uint64_t kHuge = 0x00FFFFFFFFFFFFFFull;  // the largest 7-byte var integer
  struct Case {
    const char* name;
    Bytes stored;
  } cases[] = {
      {"huge declared length, no chunks", ByteWriter().u8(0x8F).le(kHuge, 7).u32(0).take()},
      {"huge inline run",
       ByteWriter().u8(0x81).u8(5).u8(0x77).le(kHuge, 7).str("abcde").u32(0).take()},
      {"huge reference", ByteWriter().u8(0x81).u8(5).u8(0xC7).le(kHuge, 7).u32(0).take()},
      {"reference just past the region",
       ByteWriter()
           .u8(0x81)
           .u8(5)
           .u8(0xC4)
           .u32(static_cast<std::uint32_t>(dict.fragments.size() - 1))
           .u32(0)
           .take()},
      {"var integer into the CRC", ByteWriter().u8(0x81).u8(5).u8(0x77).u8(1).u8(2).u8(3).take()},
      {"declared length above room",
       ByteWriter().u8(0x84).u32(0xFFFFFFFF).u8(0x71).u8(1).u8('x').u32(0).take()},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_FALSE(jz_decode(c.stored, dict, out).has_value()) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    (void)jz_scan_length(dict, c.stored);
  }
}

std::uint32_t le32_at(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// Regions with random data, block sizes and trailers of every length: the reader is built or
// refused from the lengths alone, and a read succeeds only when the words it relies on match the
// data it hands out (a fresh reader for every read, so nothing was verified before).
TEST(CodecsReviewCrcBlock, RandomRegionsAreCheckedAgainstTheRightWords) {
  std::mt19937 rng(23);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int iter = 0; iter < 4000 && std::chrono::steady_clock::now() < deadline; ++iter) {
    const std::uint64_t block = 1 + rng() % 64;
    const std::uint64_t d = rng() % 300;
    Bytes region(d + rng() % 48);
    for (auto& x : region) x = static_cast<std::uint8_t>(rng() % 4);  // small alphabet: collisions
    if (region.size() <= d && !(d == 0 && region.empty())) continue;  // the format guarantees L > D
    if (rng() % 2 && d > 0) {
      // A well-formed trailer, sometimes with one byte changed afterwards.
      Bytes data(region.begin(), region.begin() + d);
      CrcBlockWriter w(block);
      w.write(data);
      region = data;
      w.finish(region);
      if (rng() % 2) region[rng() % region.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    const std::uint64_t len = region.size();
    auto fresh = [&] { return CrcBlockReader::create(block, d, region); };
    auto r = fresh();
    const std::uint64_t t = len - d;
    const std::uint64_t n = d == 0 ? 0 : (d + block - 1) / block;
    const bool shape_ok =
        (d == 0 && len == 0) || (t >= 4 && t % 4 == 0 && (t == 4 ? 1 : t / 4 - 1) == n);
    ASSERT_EQ(r.has_value(), shape_ok) << "block " << block << " D " << d << " L " << len;
    if (!r) continue;
    for (int k = 0; k < 6; ++k) {
      const std::uint64_t a = d == 0 ? 0 : rng() % (d + 1);
      const std::uint64_t e = a + (d - a == 0 ? 0 : rng() % (d - a + 1));
      auto reader = fresh();
      auto got = reader->read(a, e);
      if (!got) continue;
      ASSERT_EQ(got->size(), e - a);
      EXPECT_EQ(Bytes(got->begin(), got->end()), Bytes(region.begin() + a, region.begin() + e));
      const auto data = std::span<const std::uint8_t>(region).first(d);
      if (e - a == d && d > 0) {
        EXPECT_EQ(crc32c(data), le32_at(region, len - 4));
      } else {
        for (std::uint64_t i = a / block; e > a && i <= (e - 1) / block; ++i) {
          const std::uint64_t bs = i * block, be = std::min(d, bs + block);
          EXPECT_EQ(crc32c(data.subspan(bs, be - bs)), le32_at(region, d + 4 * i));
        }
      }
    }
    // Deferred reads over valid ranges, then one completion.
    auto reader = fresh();
    DeferredCRCBlockReader deferred(*reader);
    const std::uint64_t a = d == 0 ? 0 : rng() % d;
    const std::uint64_t e = d == 0 ? 0 : a + 1 + rng() % (d - a);
    EXPECT_EQ(deferred.range(a, e).size(), e - a);
    (void)deferred.complete();
  }
}

}  // namespace
}  // namespace oskel::bytes
