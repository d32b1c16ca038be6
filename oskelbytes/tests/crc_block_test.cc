#include "oskel/bytes/persistent/crc_block.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "codecs_test_support.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;

Bytes random_bytes(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Data followed by its trailer, written through the writer in uneven pieces.
Bytes region_of(const Bytes& data) {
  CrcBlockWriter w;
  std::size_t pos = 0, step = 1;
  while (pos < data.size()) {
    std::size_t take = std::min(step, data.size() - pos);
    w.write(std::span(data).subspan(pos, take));
    pos += take;
    step = step * 3 + 7;
  }
  Bytes out = data;
  w.finish(out);
  return out;
}

TEST(CrcBlock, TrailerLayoutWrittenByHand) {
  // Two blocks: 16384 bytes and 1 byte. Trailer: CRC(block 0), CRC(block 1), CRC(all).
  Bytes data = random_bytes(16385, 1);
  Bytes want = data;
  testing::ByteWriter t;
  t.u32(crc32c(std::span(data).first(16384)))
      .u32(crc32c(std::span(data).subspan(16384)))
      .u32(crc32c(data));
  want.insert(want.end(), t.bytes().begin(), t.bytes().end());
  EXPECT_EQ(region_of(data), want);

  struct Case {
    std::size_t d;
    std::size_t trailer;
  } cases[] = {{0, 0}, {1, 4}, {16384, 4}, {16385, 12}, {40000, 16}};
  for (const auto& c : cases) {
    Bytes r = region_of(random_bytes(c.d, 2));
    EXPECT_EQ(r.size() - c.d, c.trailer) << c.d;
    EXPECT_EQ(crc_block_trailer_len(c.d), c.trailer);
  }
  // One block: the single word is the CRC of the data.
  Bytes one = region_of(testing::to_bytes("123456789"));
  EXPECT_EQ(Bytes(one.end() - 4, one.end()), testing::ByteWriter().u32(0xE3069283).bytes());
}

TEST(CrcBlock, ReaderConstructionErrors) {
  auto empty = CrcBlockReader::create(kCrcBlockSize, 0, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->read(0, 0).has_value());

  Bytes buf(40000 + 12, 0);
  auto truncated = CrcBlockReader::create(kCrcBlockSize, 100, std::span(buf).first(106));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error(), CrcBlockError::truncated_trailer(106));
  EXPECT_EQ(truncated.error().message(), "the input of 106 bytes cannot fit a CRC trailer");

  auto bad_count = CrcBlockReader::create(kCrcBlockSize, 40000, buf);
  ASSERT_FALSE(bad_count.has_value());
  EXPECT_EQ(bad_count.error(), CrcBlockError::invalid_length(2, 40012));
  EXPECT_EQ(bad_count.error().message(),
            "the read count of 2 CRC values is invalid for a length of 40012");

  // A single-block region with an 8-byte trailer is accepted; the whole check uses the last word.
  Bytes data = testing::to_bytes("abcdef");
  Bytes region = data;
  auto tail = testing::ByteWriter().u32(0).u32(crc32c(data)).take();
  region.insert(region.end(), tail.begin(), tail.end());
  auto eight = CrcBlockReader::create(kCrcBlockSize, data.size(), region);
  ASSERT_TRUE(eight.has_value());
  EXPECT_TRUE(eight->read(0, data.size()).has_value());

  auto stop = catch_panic(
      [&] { (void)CrcBlockReader::create(kCrcBlockSize, 10, std::span(buf).first(10)); });
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().message(),
            "attempt to build a CRC reader with 10 bytes from a slice with 10 bytes");
}

TEST(CrcBlock, EagerReadsCheckOnlyCoveredBlocksOnce) {
  Bytes data = random_bytes(4 * 16384 + 100, 3);  // 5 blocks
  Bytes region = region_of(data);
  // Flip a byte in block 3.
  region[3 * 16384 + 17] ^= 0x40;
  auto r = CrcBlockReader::create(kCrcBlockSize, data.size(), region);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->read(0, 100).has_value());
  EXPECT_TRUE(r->read(16384, 32768).has_value());
  for (int i = 0; i < 2; ++i) {  // every time, not just once
    auto bad = r->read(3 * 16384 + 5, 3 * 16384 + 6);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), CrcBlockError::Kind::CrcMismatch);
    EXPECT_EQ(bad.error().a(), crc32c(std::span(data).subspan(3 * 16384, 16384)));
    EXPECT_EQ(bad.error().b(), crc32c(std::span(region).subspan(3 * 16384, 16384)));
  }
  EXPECT_TRUE(r->read(4 * 16384, data.size()).has_value());
  EXPECT_FALSE(r->read(0, data.size()).has_value());  // whole read covers block 3

  auto oob = r->read(10, data.size() + 1);
  ASSERT_FALSE(oob.has_value());
  EXPECT_EQ(oob.error().message(), "the bounds 10..65637 are out of range for a length of 65636");
}

// `read_into` checks exactly what `read` checks, in the same order with the same errors, and
// hands over the same slice with its first bytes copied: a sequence of ranges (within a block,
// across blocks, over checked and unchecked blocks, the whole data, empty, past the end) over
// two readers of the same region, sound and with one block damaged.
TEST(CrcBlock, ReadIntoChecksAsReadDoesAndCopiesTheFirstBytes) {
  const Bytes data = random_bytes(5 * 16384 + 777, 9);  // 6 blocks
  struct Range {
    std::uint64_t start, end, n;
  };
  const std::vector<Range> ranges = {
      {5, 100, 95},           {16380, 16390, 3},        {20000, 50000, 30000}, {100, 40000, 0},
      {49152, 65536, 16384},  {65530, 82000, 16000},    {0, data.size(), 81000},
      {30000, 30000, 0},      {81000, data.size(), 10}, {10, data.size() + 1, 5},
      {82000, 81000, 0},      {70000, data.size(), data.size() - 70000}};
  for (int damaged_block : {-1, 0, 2, 5}) {
    Bytes region = region_of(data);
    if (damaged_block >= 0) region[static_cast<std::size_t>(damaged_block) * 16384 + 300] ^= 0x21;
    for (std::size_t skip = 0; skip < ranges.size(); ++skip) {
      // Readers start fresh at each point of the sequence, so every range meets blocks both
      // checked and not.
      auto plain = CrcBlockReader::create(kCrcBlockSize, data.size(), region);
      auto into = CrcBlockReader::create(kCrcBlockSize, data.size(), region);
      ASSERT_TRUE(plain && into);
      for (std::size_t i = skip; i < ranges.size(); ++i) {
        const Range& r = ranges[i];
        Bytes dst(r.n + 2, 0x5A);
        auto a = plain->read(r.start, r.end);
        auto b = into->read_into(r.start, r.end, dst.data() + 1, r.n);
        ASSERT_EQ(a.has_value(), b.has_value()) << damaged_block << " " << i;
        if (!a) {
          EXPECT_EQ(a.error().kind(), b.error().kind()) << i;
          EXPECT_EQ(a.error().message(), b.error().message()) << i;
          continue;
        }
        EXPECT_EQ(a->data(), b->data());
        EXPECT_EQ(a->size(), b->size());
        EXPECT_TRUE(std::equal(region.begin() + static_cast<std::ptrdiff_t>(r.start),
                               region.begin() + static_cast<std::ptrdiff_t>(r.start + r.n),
                               dst.begin() + 1))
            << damaged_block << " " << i;
        EXPECT_EQ(dst.front(), 0x5A);
        EXPECT_EQ(dst.back(), 0x5A);
      }
      EXPECT_EQ(plain->all_verified(), into->all_verified());
    }
  }
}

TEST(CrcBlock, WholeReadUsesWholeDataWordAndThenVerifiesAll) {
  Bytes data = random_bytes(2 * 16384, 4);
  Bytes region = region_of(data);
  // Corrupt only the whole-data word: sub-range reads still pass, the whole read fails.
  Bytes bad_whole = region;
  bad_whole[bad_whole.size() - 1] ^= 1;
  auto r = CrcBlockReader::create(kCrcBlockSize, data.size(), bad_whole);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->read(16384, 32768).has_value());  // block 1 only
  // Block 0 is still unverified: a whole read now checks block 0 alone and succeeds.
  EXPECT_TRUE(r->read(0, data.size()).has_value());
  EXPECT_TRUE(r->all_verified());

  auto fresh = CrcBlockReader::create(kCrcBlockSize, data.size(), bad_whole);
  EXPECT_FALSE(fresh->read(0, data.size()).has_value());

  // With a good region a whole read verifies everything; corrupting the data after that is not
  // noticed (each block is checked at most once per reader).
  Bytes good = region;
  auto ok = CrcBlockReader::create(kCrcBlockSize, data.size(), good);
  ASSERT_TRUE(ok->read(0, data.size()).has_value());
  good[5] ^= 1;
  EXPECT_TRUE(ok->read(0, 10).has_value());
}

TEST(CrcBlock, DeferredReaderChecksTouchedBlocksOnCompletion) {
  Bytes data = random_bytes(3 * 16384, 5);
  Bytes region = region_of(data);
  region[2 * 16384 + 1] ^= 2;  // block 2 bad
  auto r = CrcBlockReader::create(kCrcBlockSize, data.size(), region);
  ASSERT_TRUE(r.has_value());
  {
    DeferredCRCBlockReader d(*r);
    auto s = d.range(10, 20);
    EXPECT_EQ(s.size(), 10u);
    EXPECT_EQ(d.prefix(1000000).size(), data.size() - 0);  // clamped to D; touches all blocks
    auto c = d.complete();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), CrcBlockError::Kind::CrcMismatch);
    auto again = catch_panic([&] { (void)d.complete(); });
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "attempt to complete multiple times");
  }
  {
    DeferredCRCBlockReader d(*r);
    (void)d.range(0, 16385);  // blocks 0 and 1
    EXPECT_TRUE(d.complete().has_value());
  }
  {
    DeferredCRCBlockReader d(*r);
    auto stop = catch_panic([&] { (void)d.range(60000, 70000); });
    ASSERT_FALSE(stop.has_value());
    EXPECT_EQ(stop.error().message(),
              "attempt to compute an invalid range (Included(60000)..Excluded(70000)) in 0..49152");
    EXPECT_EQ(d.range(49152, 49152).size(), 0u);  // empty range at the end is valid
  }
}

TEST(CrcBlock, TruncatedOrCorruptRegionsNeverCrash) {
  Bytes data = random_bytes(40000, 6);
  Bytes region = region_of(data);
  for (std::size_t cut = data.size() + 1; cut < region.size(); ++cut) {
    auto r = CrcBlockReader::create(kCrcBlockSize, data.size(), std::span(region).first(cut));
    if (r) {
      EXPECT_FALSE(r->read(0, data.size()).has_value() && r->read(0, 1).has_value() &&
                   r->read(39999, 40000).has_value())
          << cut;
    }
  }
  for (std::size_t i = 0; i < region.size(); i += 997) {
    Bytes bad = region;
    bad[i] ^= 0x10;
    auto r = CrcBlockReader::create(kCrcBlockSize, data.size(), bad);
    ASSERT_TRUE(r.has_value());
    bool all_ok = true;
    for (std::uint64_t b = 0; b < 3; ++b)
      all_ok &=
          r->read(b * 16384, std::min<std::uint64_t>(data.size(), b * 16384 + 16384)).has_value();
    EXPECT_FALSE(all_ok && i < data.size() + 12) << i;
  }
}

}  // namespace
}  // namespace oskel::bytes

namespace oskel::bytes {
namespace {

// Range insertion and lookup agree with inserting and looking up one index at a time, and the
// set collapses to "all" once every block is in it.
TEST(CrcBlock, BlockSetRangesMatchSingleInsertions) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const std::uint64_t count = 1 + rng() % 40;
    CrcBlockSet ranged(count), single(count);
    for (int op = 0; op < 6; ++op) {
      const std::uint64_t a = rng() % count, b = rng() % count;
      const std::uint64_t first = std::min(a, b), last = std::max(a, b);
      ranged.insert_range(first, last);
      for (std::uint64_t i = first; i <= last; ++i) single.insert(i);
      ASSERT_EQ(ranged.all(), single.all());
      ASSERT_EQ(ranged.members(), single.members());
      const std::uint64_t c = rng() % count, d = rng() % count;
      bool every = true;
      for (std::uint64_t i = std::min(c, d); i <= std::max(c, d); ++i) every &= single.contains(i);
      ASSERT_EQ(ranged.contains_range(std::min(c, d), std::max(c, d)), every);
    }
  }
  CrcBlockSet set(4);
  set.insert(1);
  set.insert_range(0, 3);
  EXPECT_TRUE(set.all());
  EXPECT_TRUE(set.contains_range(0, 3));
}

// Lookups agree with a plain set whether the members are a run from 0 (a reader going forward),
// a run elsewhere, or scattered, and as inserts out of order break and restore the run.
TEST(CrcBlock, BlockSetLookupsMatchAPlainSet) {
  std::mt19937 rng(19);
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t count = 2 + rng() % 30;
    CrcBlockSet set(count);
    std::set<std::uint64_t> want;
    const bool forward = round % 3 == 0;
    for (std::uint64_t op = 0; op < count && !set.all(); ++op) {
      const std::uint64_t i = forward ? op : rng() % count;
      set.insert(i);
      want.insert(i);
      ASSERT_EQ(set.all(), want.size() == count);
      for (std::uint64_t k = 0; k < count; ++k) ASSERT_EQ(set.contains(k), want.count(k) == 1);
      const std::uint64_t a = rng() % count, b = rng() % count;
      bool every = true;
      for (std::uint64_t k = std::min(a, b); k <= std::max(a, b); ++k) every &= want.count(k) == 1;
      ASSERT_EQ(set.contains_range(std::min(a, b), std::max(a, b)), every) << a << " " << b;
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
