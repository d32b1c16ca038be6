#include "oskel/bytes/persistent/diskmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codecs_test_support.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;

Bytes words(std::initializer_list<std::uint32_t> ws) {
  ByteWriter w;
  for (auto v : ws) w.u32(v);
  return w.take();
}

TEST(DiskMap4, HandWrittenLayouts) {
  EXPECT_EQ(DiskMap4Builder(0).into_bytes(), words({4, 12, 0}));

  auto b = DiskMap4Builder::with_limit(100);
  b.insert(7, 100);
  b.insert(2, 200);
  EXPECT_EQ(b.encoded_len(), 28u);
  EXPECT_EQ(std::move(b).into_bytes(), words({4, 20, 24, 2, 7, 200, 100}));

  // Sixteen keys: two buckets; keys 3 and 5 both land in bucket 1, key 3 first. One value each.
  auto c = DiskMap4Builder::with_limit(100);
  for (std::uint32_t k = 0; k < 16; ++k) c.insert(k, 1000 + k);
  Bytes map = std::move(c).into_bytes();
  DiskMap4View view(map);
  EXPECT_EQ(view.bucket_count(), 2u);
  // Bucket 0 starts right after the 2-word table; its 8 entries take 64 bytes and 8 values 32.
  Bytes table = words({8, 8 + 64 + 32});
  EXPECT_TRUE(std::equal(table.begin(), table.end(), map.begin()));
  const std::size_t b1 = 8 + 64 + 32;
  // Bucket 1's keys follow its 8 value offsets: 1, 3, 5, ...
  Bytes keys = words({1, 3, 5, 7, 9, 11, 13, 15});
  EXPECT_TRUE(std::equal(keys.begin(), keys.end(), map.begin() + b1 + 32));
  for (std::uint32_t k = 0; k < 16; ++k)
    EXPECT_EQ(view.values(k), std::vector<std::uint32_t>{1000 + k});
  EXPECT_FALSE(view.values(16).has_value());
}

// The bucket walk on its own: where an entry's values lie, unchecked against the map's end, so
// that each reader (the view's `find`, the jz dictionary) applies its own rule to an entry that
// runs past it.
TEST(DiskMap4, LocateGivesTheEntryAsItsBucketRecordsIt) {
  // Two buckets. Bucket 0 at 8: key 4, values 100 and 101 at 16..24. Bucket 1 at 24: key 1,
  // value 200 at 32..36 (the end of the map).
  const Bytes map = words({8, 24, 16, 4, 100, 101, 32, 1, 200});
  DiskMap4View view(map);
  auto e4 = view.locate(4);
  ASSERT_TRUE(e4);
  EXPECT_EQ(e4->from, 16u);
  EXPECT_EQ(e4->to, 24u);
  auto e1 = view.locate(1);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->from, 32u);
  EXPECT_EQ(e1->to, 36u);
  EXPECT_FALSE(view.locate(3));
  EXPECT_EQ(view.values(4), (std::vector<std::uint32_t>{100, 101}));
  // With the bucket count given, the walk uses it rather than the table's first word.
  auto one_bucket = view.locate(4, 1);
  ASSERT_TRUE(one_bucket);
  EXPECT_EQ(one_bucket->from, 16u);
  EXPECT_EQ(one_bucket->to, 36u);

  // Bucket 1 moved past the end: bucket 0's entry now runs past it. `locate` reports it as
  // recorded; `find` refuses it.
  const Bytes past = words({8, 40, 16, 4, 100, 101, 32, 1, 200});
  DiskMap4View damaged(past);
  auto run = damaged.locate(4);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->from, 16u);
  EXPECT_EQ(run->to, 40u);
  EXPECT_FALSE(damaged.find(4));
  EXPECT_FALSE(damaged.locate(1));
}

// The walk's three answers, by hand: a found key and where its values lie, an absent key, and a
// bucket whose words (its start, its first value offset, its run of keys) do not all lie inside
// the map.
TEST(DiskMap4, ProbeTellsAbsentKeysFromDamagedBuckets) {
  using State = DiskMap4View::Probe::State;
  // One bucket at 4: a value offset (12), key 7, its value 500 at 12..16.
  const Bytes map = words({4, 12, 7, 500});
  for (std::size_t cut = 0; cut <= map.size(); ++cut) {
    const DiskMap4View view{std::span<const std::uint8_t>(map).first(cut)};
    // The key run ends at 12.
    const State present = cut < 12 ? State::Damaged : State::Found;
    const State absent = cut < 12 ? State::Damaged : State::Absent;
    const auto found = view.probe(7, 1);
    EXPECT_EQ(found.state, present) << cut;
    if (found.state == State::Found) {
      EXPECT_EQ(found.entry.from, 12u);
      EXPECT_EQ(found.entry.to, cut);
    }
    EXPECT_EQ(view.probe(8, 1).state, absent) << cut;
  }
  struct Case {
    Bytes map;
    State state;
  };
  const Case cases[] = {
      {words({4, 4, 7, 500}), State::Absent},             // an empty bucket
      {words({40, 12, 7, 500}), State::Damaged},          // the bucket starts past the end
      {words({4, 2, 7, 500}), State::Damaged},            // its values start before it
      {words({4, 20, 7, 500}), State::Damaged},           // two keys: the run ends at 20
      {words({4, 28, 7, 500, 0}), State::Damaged},        // three keys: the run ends at 28
      {words({4, 0xFFFFFFF4u, 7, 500}), State::Damaged},  // a run far past the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiskMap4View(c.map).probe(8, 1).state, c.state) << c.map.size() << " " << c.map[4];
  }
}

TEST(DiskMap4, SaturationLimits) {
  EXPECT_EQ(DiskMap4Builder(40959).max_values_per_hash(), 1u);
  EXPECT_EQ(DiskMap4Builder(40960).max_values_per_hash(), 1u);
  EXPECT_EQ(DiskMap4Builder(81920).max_values_per_hash(), 2u);
  EXPECT_EQ(DiskMap4Builder(81919).max_values_per_hash(), 2u);  // rounded up to 4096

  DiskMap4Builder one(100);
  one.insert(5, 1);
  one.insert(5, 2);
  Bytes m1 = std::move(one).into_bytes();
  EXPECT_EQ(m1, words({4, 12, 5, 0xFFFFFFFF}));

  DiskMap4Builder two(81920);
  for (std::uint32_t v = 0; v < 20; ++v) two.insert(9, v);
  EXPECT_FALSE(two.entries().at(9).saturated);
  EXPECT_EQ(two.entries().at(9).values.size(), 20u);
  two.insert(9, 20);
  EXPECT_TRUE(two.entries().at(9).saturated);
  two.insert(9, 21);
  EXPECT_EQ(DiskMap4View(std::move(two).into_bytes()).values(9),
            std::vector<std::uint32_t>{0xFFFFFFFF});
}

TEST(DiskMap4, MergeAppliesThisBuildersLimit) {
  auto a = DiskMap4Builder::with_limit(100);
  a.insert(1, 1);
  auto b = DiskMap4Builder::with_limit(100);
  b.insert(1, 2);
  b.insert(2, 3);
  a.merge(std::move(b));
  Bytes m = std::move(a).into_bytes();
  DiskMap4View v(m);
  auto vals = *v.values(1);
  std::sort(vals.begin(), vals.end());
  EXPECT_EQ(vals, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(v.values(2), std::vector<std::uint32_t>{3});

  auto small = DiskMap4Builder::with_limit(1);
  auto big = DiskMap4Builder::with_limit(100);
  big.insert(4, 1);
  big.insert(4, 2);
  small.merge(std::move(big));
  EXPECT_TRUE(small.entries().at(4).saturated);
}

// A saturated entry stands for every value: merged into an entry that still lists values, it
// saturates that entry rather than adding its marker as one more value.
TEST(DiskMap4, MergingASaturatedEntrySaturates) {
  auto a = DiskMap4Builder::with_limit(100);
  a.insert(5, 1);
  auto b = DiskMap4Builder::with_limit(1);
  b.insert(5, 2);
  b.insert(5, 3);
  ASSERT_TRUE(b.entries().at(5).saturated);
  a.merge(std::move(b));
  EXPECT_TRUE(a.entries().at(5).saturated);
  Bytes m = std::move(a).into_bytes();
  EXPECT_EQ(DiskMap4View(m).values(5), std::vector<std::uint32_t>{kDiskMapSaturated});
}

TEST(DiskMap4, RandomRoundTripAndPlaceholders) {
  std::mt19937 rng(3);
  auto b = DiskMap4Builder::with_limit(1000);
  std::map<std::uint32_t, std::vector<std::uint32_t>> want;
  for (int i = 0; i < 500; ++i) {
    std::uint32_t k = rng() % 300 * 7919, v = rng();
    if (std::find(want[k].begin(), want[k].end(), v) == want[k].end()) want[k].push_back(v);
    b.insert(k, v);
  }
  Bytes m = std::move(b).into_bytes();
  DiskMap4View view(m);
  for (auto& [k, vs] : want) {
    auto got = view.values(k);
    ASSERT_TRUE(got.has_value()) << k;
    std::sort(got->begin(), got->end());
    std::sort(vs.begin(), vs.end());
    EXPECT_EQ(*got, vs);
  }
  // Key 0 in a bucket holding only the placeholder finds an empty list.
  auto p = DiskMap4Builder::with_limit(10);
  for (std::uint32_t k = 0; k < 16; ++k) p.insert(k * 2 + 1, k);  // B = 2, every key odd
  Bytes pm = std::move(p).into_bytes();
  DiskMap4View pv(pm);
  ASSERT_GE(pv.bucket_count(), 2u);
  auto zero = pv.values(0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->empty());
  EXPECT_FALSE(pv.values(2).has_value());
}

TEST(DiskMap4, CorruptMapsNeverCrash) {
  auto b = DiskMap4Builder::with_limit(50);
  for (std::uint32_t k = 0; k < 40; ++k)
    for (std::uint32_t v = 0; v < k % 5; ++v) b.insert(k * 13, v);
  Bytes m = std::move(b).into_bytes();
  for (std::size_t cut = 0; cut <= m.size(); ++cut) {
    DiskMap4View v{std::span<const std::uint8_t>(m).first(cut)};
    for (std::uint32_t k = 0; k < 600; k += 13) (void)v.values(k);
  }
  std::mt19937 rng(9);
  for (int i = 0; i < 3000; ++i) {
    Bytes c = m;
    c[rng() % c.size()] = static_cast<std::uint8_t>(rng());
    DiskMap4View v(c);
    for (std::uint32_t k = 0; k < 600; k += 13) {
      auto got = v.find(k);
      if (got) {
        EXPECT_LE(got->data() + got->size(), c.data() + c.size());
      }
    }
  }
}

TEST(BitmapIndexOutput, Rules) {
  std::uint32_t all33[2] = {0xFFFFFFFF, 1};
  EXPECT_EQ(bitmap_index_output(all33, 33), Bytes{0xFF});
  std::uint32_t bit0[2] = {1, 0};
  // Page 8k+j is bit 7-j of byte k: the first page is the high-order bit of the first byte.
  EXPECT_EQ(bitmap_index_output(bit0, 33), (Bytes{0x80, 0, 0, 0, 0}));
  std::uint32_t none[2] = {0, 0};
  EXPECT_TRUE(bitmap_index_output(none, 33).empty());
  EXPECT_TRUE(bitmap_index_output({}, 0).empty());
  std::uint32_t mixed[1] = {0x00030201};
  EXPECT_EQ(bitmap_index_output(mixed, 20), (Bytes{0x80, 0x40, 0xC0}));  // pages 0, 9, 16, 17
}

}  // namespace
}  // namespace oskel::bytes
