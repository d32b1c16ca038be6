// Combining lookup answers over a predicate tree: "or" unites, "and" intersects, page sets
// word by word.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "index_set_test_support.h"
#include "oskel/bytes/persistent/index_set/index_set.h"

namespace oskel::bytes {
namespace {

using testing::set_pages;
using K = HitSelection::Kind;

// Runs or_selections and and_selections over hand-picked and random page sets, then runs the word
// loop combine_page_words directly, comparing everything with answers worked out in the test. A
// HitSelection is no hits, all pages, or a bitmap of 32-bit words with a page count. The helper
// here builds the bitmap form, and set_pages turns a result back into page numbers. The random
// tests use fixed seeds, so a failure repeats.
HitSelection pages(std::uint64_t n, std::initializer_list<std::uint64_t> set) {
  BitVector b(n);
  for (auto i : set) b.set(i);
  return HitSelection::pages(std::move(b));
}

TEST(HitSelectionCombine, Table) {
  const HitSelection none = HitSelection::no_hits(), all = HitSelection::all_pages();
  const HitSelection a = pages(40, {1, 5, 33}), b = pages(40, {5, 7, 39}), c = pages(40, {2});
  // One page longer than a and sharing page 5 with it. Bitmaps of unequal length are not matched
  // up: both operations answer all pages, which cannot lose a hit.
  const HitSelection other_len = pages(41, {5});
  // The page lists stay empty for NoHits and AllPages alike, so only the kind tells these two
  // apart.
  struct Case {
    std::string name;
    HitSelection x, y;
    K or_kind;
    std::vector<std::uint64_t> or_pages;
    K and_kind;
    std::vector<std::uint64_t> and_pages;
  } cases[] = {
      {"none, none", none, none, K::NoHits, {}, K::NoHits, {}},
      {"none, all", none, all, K::AllPages, {}, K::NoHits, {}},
      {"all, pages", all, a, K::AllPages, {}, K::Pages, {1, 5, 33}},
      {"none, pages", none, a, K::Pages, {1, 5, 33}, K::NoHits, {}},
      {"pages, pages", a, b, K::Pages, {1, 5, 7, 33, 39}, K::Pages, {5}},
      {"disjoint pages", a, c, K::Pages, {1, 2, 5, 33}, K::NoHits, {}},
      {"lengths differ", a, other_len, K::AllPages, {}, K::AllPages, {}},
  };
  for (const auto& cs : cases) {
    // Both orders must give the same answer.
    for (bool swap : {false, true}) {
      const HitSelection& x = swap ? cs.y : cs.x;
      const HitSelection& y = swap ? cs.x : cs.y;
      const HitSelection o = or_selections(x, y), n = and_selections(x, y);
      EXPECT_EQ(o.kind(), cs.or_kind) << cs.name;
      EXPECT_EQ(set_pages(o), cs.or_pages) << cs.name;
      EXPECT_EQ(n.kind(), cs.and_kind) << cs.name;
      EXPECT_EQ(set_pages(n), cs.and_pages) << cs.name;
    }
  }
}

TEST(HitSelectionCombine, StrayBitsBeyondTheCountDoNotSurvive) {
  // Words with bits set beyond a 33-bit count: the result holds only bits below 33.
  const HitSelection x = HitSelection::pages(BitVector({0, 0xFFFFFFFE}, 33));
  // With 33 bits only bit 0 of the second word counts. 0xFFFFFFFE sets bits 1 to 31, positions 33
  // to 63, so neither side holds a page.
  const HitSelection y = HitSelection::pages(BitVector({0, 0xFFFFFFFE}, 33));
  EXPECT_TRUE(and_selections(x, y).is_no_hits());
  EXPECT_EQ(or_selections(x, y).map()->storage()[1], 0u);
}

TEST(HitSelectionCombine, MatchesBitByBitOnRandomSets) {
  std::mt19937_64 rng(17);
  for (std::uint64_t n : {1u, 31u, 32u, 33u, 1000u}) {
    BitVector x(n), y(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (rng() % 3 == 0) x.set(i);
      if (rng() % 3 == 0) y.set(i);
    }
    const HitSelection o = or_selections(HitSelection::pages(x), HitSelection::pages(y));
    const HitSelection a = and_selections(HitSelection::pages(x), HitSelection::pages(y));
    for (std::uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(o.map()->get(i), x.get(i) || y.get(i));
      // An intersection without pages loses its bitmap, so map() may be read only for the Pages
      // kind.
      if (a.is_pages()) {
        EXPECT_EQ(a.map()->get(i), x.get(i) && y.get(i));
      } else {
        EXPECT_FALSE(x.get(i) && y.get(i));
      }
    }
  }
}

// The baseline and AVX2 loops give the same words and the same "any bit left" answer, whatever
// the length (both tails) and wherever the only set bit lies.
TEST(HitSelectionCombine, BothWordPathsAgree) {
  std::mt19937_64 rng(19);
  std::vector<bool> paths{false};
  if (page_words_avx2_available()) paths.push_back(true);
  // Eight 32-bit words fill one 256-bit register, so 7, 8, 15, 16 and 17 sit around whole steps,
  // and 1031 leaves a tail of 7.
  for (std::size_t n : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 33u, 100u, 1031u}) {
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<std::uint32_t> a(n), b(n);
      for (std::size_t i = 0; i < n; ++i) {
        a[i] = static_cast<std::uint32_t>(rng());
        // Trial 3 has an all-zero b: "and" must report nothing left, "or" must return a.
        b[i] = trial == 3 ? 0 : static_cast<std::uint32_t>(rng());
      }
      if (trial == 2 && n > 0) {  // a single common bit, somewhere
        std::fill(a.begin(), a.end(), 0);
        a[rng() % n] = 0x100;
        std::fill(b.begin(), b.end(), 0x100);
      }
      for (bool and_op : {true, false}) {
        std::vector<std::uint32_t> want(n);
        bool want_any = false;
        for (std::size_t i = 0; i < n; ++i) {
          want[i] = and_op ? a[i] & b[i] : a[i] | b[i];
          want_any |= want[i] != 0;
        }
        for (bool avx2 : paths) {
          // The filler exposes any word the loop fails to write.
          std::vector<std::uint32_t> out(n, 0xDEADBEEF);
          const bool any = combine_page_words(and_op, avx2, a, b, out);
          EXPECT_EQ(out, want) << n << " " << and_op << " " << avx2;
          // The returned flag is compared for "and" only.
          if (and_op) {
            EXPECT_EQ(any, want_any) << n << " " << avx2;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
