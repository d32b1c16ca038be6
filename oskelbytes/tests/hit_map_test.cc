/*
 * Tests how page hits are held, planned, built and stored, from single bits up to finished index
 * bodies. The `bits` helper makes bit vectors that feed the sparseness check and the prefetch
 * planner and serve as expected values for the builders. The planner tests set record counters and
 * frontier by hand and read back the planned ranges. The builder tests mark pages or insert terms,
 * serialise, restore and compare. Order matters there: finishing a bitmap builder takes its
 * content, so serialising comes first and a second finish panics.
 */
#include "oskel/bytes/persistent/hit_map.h"
#include "oskel/bytes/persistent/index_set/kind_builders.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "codecs_test_support.h"
#include "oskel/bytes/persistent/file_writer.h"
#include "oskel/bytes/persistent/hit_selection.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

BitVector bits(std::uint64_t n, std::initializer_list<std::uint64_t> set) {
  BitVector b(n);
  for (auto i : set) b.set(i);
  return b;
}

TEST(BitVector, ScansAndBounds) {
  // Positions 31, 32 and 64 lie at the edges of 32-bit words, so the scans have to carry on from
  // one word into the next. Both scans exclude their starting position.
  BitVector b = bits(100, {0, 31, 32, 64, 99});
  EXPECT_EQ(b.count_ones(), 5u);
  EXPECT_EQ(b.next_set_after(0), 31u);
  EXPECT_EQ(b.next_set_after(32), 64u);
  EXPECT_EQ(b.next_set_after(99), std::nullopt);
  EXPECT_EQ(b.prev_set_before(99), 64u);
  EXPECT_EQ(b.prev_set_before(32), 31u);
  EXPECT_EQ(b.prev_set_before(0), std::nullopt);
  // The backward scan accepts a start past the end and finds the last set bit, while `get` panics
  // on index 100 of 100.
  EXPECT_EQ(b.prev_set_before(1000), 99u);
  auto r = catch_panic([&] { (void)b.get(100); });
  EXPECT_FALSE(r.has_value());

  // The share of set bits decides: 2 of 10 is still sparse, 3 of 10 is not.
  EXPECT_TRUE(hit_map_sparse(bits(1, {})));
  EXPECT_FALSE(hit_map_sparse(bits(1, {0})));
  EXPECT_TRUE(hit_map_sparse(bits(10, {1, 2})));
  EXPECT_FALSE(hit_map_sparse(bits(10, {1, 2, 3})));
}

TEST(HitSelection, CoversAllPagesOnlyWhenEveryPageBitIsSetAndNoStrayBit) {
  EXPECT_TRUE(HitSelection::all_pages().covers_all_pages());
  EXPECT_FALSE(HitSelection::no_hits().covers_all_pages());
  EXPECT_TRUE(HitSelection::pages(BitVector(0)).covers_all_pages());
  struct Case {
    // Low pages come first, so page 0 is the lowest bit of word 0. 0x5 over three pages leaves
    // page 1 unset. With 33 pages just the lowest bit of the second word belongs to a page, so 0x3
    // there carries a stray bit.
    std::vector<std::uint32_t> words;
    std::uint64_t nbits;
    bool covers;
  } cases[] = {
      {{0x7}, 3, true},
      {{0x5}, 3, false},
      {{0xF}, 3, false},  // a bit beyond the page count
      {{0xFFFFFFFF}, 32, true},
      {{0xFFFFFFFF, 0x1}, 33, true},
      {{0xFFFFFFFE, 0x1}, 33, false},
      {{0xFFFFFFFF, 0x3}, 33, false},
  };
  for (const auto& c : cases) {
    auto sel = HitSelection::pages(BitVector(c.words, c.nbits));
    EXPECT_TRUE(sel.is_pages());
    EXPECT_EQ(sel.covers_all_pages(), c.covers) << c.nbits << " bits, word0 " << c.words[0];
  }
}

TEST(HitMapPrefetch, ForwardWindows) {
  const std::uint64_t view_len = 20 * 4096;  // pages 0..19, last = 19
  HitMapPrefetch p;
  BitVector hits = bits(20, {3, 7, 8, 19});
  // Ranges are half-open page pairs. The current page 3 gives 3..5 and the hit on 7 gives 7..9,
  // which already holds page 8; bridging the gap between them yields 3..9.
  auto r = p.plan_ranges(false, view_len, hits, 3);
  // No records seen: two-page windows; windows close together merge into one range.
  EXPECT_EQ(p.ranges, (Ranges{{3, 9}}));
  // The hit on the last page stops the scan before it; the frontier is the last window's hi.
  EXPECT_EQ(r, std::make_pair(true, std::uint64_t{9}));

  // From the frontier on, nothing before it is planned again.
  p.has_frontier = true;
  // The pair returned above is fed back as the planner's state. From page 7 the window 7..9 ends
  // at the frontier, so nothing is left to plan, and `ranges` is emptied rather than kept from the
  // earlier call.
  p.frontier = 9;
  auto r2 = p.plan_ranges(false, view_len, hits, 7);
  EXPECT_EQ(p.ranges, Ranges{});
  EXPECT_EQ(r2.second, 9u);

  // At the last page nothing is planned and the state is returned as it was.
  HitMapPrefetch q;
  EXPECT_EQ(q.plan_ranges(false, view_len, hits, 19), std::make_pair(false, std::uint64_t{0}));

  // Larger records widen the window: 9000 bytes per record gives 3 pages.
  HitMapPrefetch w;
  // 18000 / 2 = 9000 bytes, and 9000 / 4096 rounds up to 3. No hit bit is set, so the range 2..5
  // comes from the current page alone.
  w.records_seen = 2;
  w.bytes_seen = 18000;
  w.plan_ranges(false, view_len, bits(20, {}), 2);
  EXPECT_EQ(w.ranges, (Ranges{{2, 5}}));
  w.records_seen = 1;
  w.bytes_seen = 1 << 20;  // capped at 8 pages
  w.plan_ranges(false, view_len, bits(20, {}), 2);
  EXPECT_EQ(w.ranges, (Ranges{{2, 10}}));
}

TEST(HitMapPrefetch, BackwardWindows) {
  const std::uint64_t view_len = 20 * 4096;
  BitVector hits = bits(20, {2, 5, 10});
  HitMapPrefetch p;
  p.has_frontier = true;
  p.frontier = 15;
  // Backwards the frontier is the lowest planned page. The current page 12 gives the exclusive end
  // 13 and the lowest hit gives the start 2. Merging also takes in pages without a hit, such as 7.
  auto r = p.plan_ranges(true, view_len, hits, 12);
  EXPECT_EQ(r, std::make_pair(true, std::uint64_t{2}));  // no hit below page 2
  EXPECT_EQ(p.ranges, (Ranges{{2, 13}}));                // windows merged downwards

  HitMapPrefetch z;
  // Page 0 has nothing before it, yet the answer is true with frontier 0, unlike the forward scan
  // on the last page, which returns the untouched state.
  EXPECT_EQ(z.plan_ranges(true, view_len, hits, 0), std::make_pair(true, std::uint64_t{0}));
}

TEST(HitMapPrefetch, PlanPrefetchesThroughAMappedView) {
  testing::ScratchDir dir;
  auto path = dir / "span";
  {
    auto w = FileWriter::create_new(path);
    ASSERT_TRUE(w.has_value());
    // Five full pages and 100 bytes make 20580 bytes, hence six pages and the six bits passed to
    // `plan`. The inner block ends the writer's lifetime before the file is mapped.
    std::vector<std::uint8_t> data(5 * 4096 + 100, 7);
    ASSERT_TRUE(w->write_all(data).has_value());
  }
  auto view = platform::MappedRegion::map_file(path);
  ASSERT_TRUE(view.has_value());
  HitMapPrefetch p;
  auto r = p.plan(false, *view, bits(6, {1, 4}), 0);
  EXPECT_TRUE(r.first);
  EXPECT_FALSE(p.ranges.empty());
}

TEST(HitMapBuilders, SerialisationRoundTripsAndErrors) {
  BitmapIndexBuilder empty;
  auto e = empty.serialize();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "attempt to serialize an empty cell");

  BitmapIndexBuilder b(40);
  // A bitmap hit needs a value of exactly one byte equal to 1. The values {2}, {1, 0} and the
  // empty one leave pages 4, 5 and 6 unmarked.
  b.mark_hit(3, std::vector<std::uint8_t>{1});
  b.mark_hit(4, std::vector<std::uint8_t>{2});
  b.mark_hit(5, std::vector<std::uint8_t>{1, 0});
  b.mark_hit(6, {});
  auto s = b.serialize();
  ASSERT_TRUE(s.has_value());
  auto back = BitmapIndexBuilder::deserialize(*s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->hit_map().hits().get(), bits(40, {3}));
  // Both reader shapes: map keyed by name, and sequence.
  auto as_seq = HitMapBuilder::deserialize(b.hit_map().serialize()->as_seq());
  ASSERT_TRUE(as_seq.has_value());
  EXPECT_EQ(as_seq->hits().get(), bits(40, {3}));

  // Taking the body empties the builder, so this follows the last use of `serialize()` and
  // `hit_map()`. Forty pages need 40 / 8 = 5 bytes, and page 3 sets 0x80 >> 3 = 0x10.
  EXPECT_EQ(b.finish(),
            (std::vector<std::uint8_t>{0x10, 0, 0, 0, 0}));  // page 3: bit 7-3 of byte 0
  auto twice = catch_panic([&] { (void)b.finish(); });
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "attempt to take from uninitialized cell");

  struct Bad {
    SerialValue value;
    std::string message;
  } bad[] = {
      {SerialValue(SerialSeq{}), "invalid length 0, expected struct HitMapBuilder with 1 element"},
      {SerialValue(SerialMap{}), "missing field `hits`"},
      {SerialValue(SerialMap{{SerialValue(std::string("hits")), bits(1, {}).serialize()},
                             {SerialValue(std::string("hits")), bits(1, {}).serialize()}}),
       "duplicate field `hits`"},
      {SerialValue(true), "invalid type: boolean `true`, expected struct HitMapBuilder"},
  };
  for (const auto& c : bad) {
    auto r = HitMapBuilder::deserialize(c.value);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Each refusal of a serialised value keeps the code of its kind (from 1) and is damage of the
// bytes it was read from.
TEST(HitMapBuilders, SerialRefusalsKeepTheirCodes) {
  // Storage is fixed at one 32-bit word, so `nbits` alone decides validity: 1 fits, 33 would need
  // a second word.
  const auto bit_vector = [](std::uint64_t nbits) {
    return SerialValue(
        SerialRecord{"BitVec",
                     {{"storage", SerialValue(SerialSeq{SerialValue(std::uint64_t{0})})},
                      {"nbits", SerialValue(nbits)}}});
  };
  const SerialValue hits(std::string("hits"));
  const struct {
    Error error;
    int code;
    const char* message;
  } cases[] = {
      {HitMapBuilder::deserialize(SerialValue(SerialSeq{})).error(), 1,
       "invalid length 0, expected struct HitMapBuilder with 1 element"},
      {read_u64(SerialValue(true)).error(), 2, "invalid type: boolean `true`, expected u64"},
      {HitMapBuilder::deserialize(SerialValue(SerialMap{})).error(), 3, "missing field `hits`"},
      {HitMapBuilder::deserialize(
           SerialValue(SerialMap{{hits, bit_vector(1)}, {hits, bit_vector(1)}}))
           .error(),
       4, "duplicate field `hits`"},
      {read_u32(SerialValue(std::uint64_t{1} << 32)).error(), 5,
       "invalid value: integer `4294967296`, expected u32"},
      {BitVector::deserialize(bit_vector(33)).error(), 6,
       "invalid value: 33 bits in 1 words, expected a valid bit vector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_TRUE(c.error.is(kSerialDomain, c.code)) << c.error.code();
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.category(), ErrorCategory::kCorruption);
  }
}

TEST(HitMapBuilders, Hash4TermsArePaddedKeys) {
  auto h = Hash4IndexBuilder::for_data_size(1 << 20);
  // Short terms are padded with zero bytes at the end and read as little endian: {0x01, 0x02}
  // becomes 0x00000201, and the empty term becomes key 0.
  ASSERT_TRUE(h.add_term(std::vector<std::uint8_t>{0x01, 0x02}, 7).has_value());
  ASSERT_TRUE(h.add_term({}, 9).has_value());
  auto long_term = h.add_term(std::vector<std::uint8_t>{1, 2, 3, 4, 5}, 1);
  ASSERT_FALSE(long_term.has_value());
  EXPECT_EQ(long_term.error().message(), "arguments must be 4 bytes or less");
  EXPECT_EQ(long_term.error().category(), ErrorCategory::kInvalidInput);
  auto other = Hash4IndexBuilder::for_data_size(1 << 20);
  // Spelling out the padding gives the same key, so after the merge 7 and 8 both stand under
  // 0x0201.
  ASSERT_TRUE(other.add_term(std::vector<std::uint8_t>{0x01, 0x02, 0, 0}, 8).has_value());
  h.merge(std::move(other));
  auto bytes = std::move(h).finish();
  DiskMap4View v(bytes);
  auto vals = *v.values(0x0201);
  std::sort(vals.begin(), vals.end());
  EXPECT_EQ(vals, (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(v.values(0), std::vector<std::uint32_t>{9});
}

TEST(HitMapBuilders, DiskMapStateRoundTrips) {
  Hash4IndexBuilder h{DiskMap4Builder(81920)};
  h.map.insert(5, 1);
  h.map.insert(5, 2);
  h.map.insert(1, 9);
  // The saturated entry has to survive the round trip next to ordinary entries holding one and two
  // values.
  for (std::uint32_t v = 0; v < 30; ++v) h.map.insert(7, v);  // saturates
  auto back = Hash4IndexBuilder::deserialize(h.serialize());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->map, h.map);
  auto short_seq = deserialize_diskmap4(SerialValue(SerialSeq{SerialValue(SerialMap{})}));
  ASSERT_FALSE(short_seq.has_value());
  EXPECT_EQ(short_seq.error().message(),
            "invalid length 1, expected struct DiskMap4Builder with 2 elements");
  auto tuple = Hash4IndexBuilder::deserialize(SerialValue(SerialSeq{}));
  ASSERT_FALSE(tuple.has_value());
  EXPECT_EQ(tuple.error().message(),
            "invalid length 0, expected tuple struct Hash4IndexBuilder with 1 element");
  // The outer sequence has its two elements, so reading gets as far as the map. The refusal comes
  // from the entry under key 3, a sequence of one element where two are expected.
  SerialMap entries{
      {SerialValue(std::uint64_t{3}), SerialValue(SerialSeq{SerialValue(SerialSeq{})})}};
  auto entry = deserialize_diskmap4(
      SerialValue(SerialSeq{SerialValue(entries), SerialValue(std::uint64_t{1})}));
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error().message(),
            "invalid length 1, expected struct DiskMap4BuilderEntry with 2 elements");
}

}  // namespace
}  // namespace oskel::bytes
