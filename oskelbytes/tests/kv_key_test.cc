/*
 * Checks that StoreKey compares, copies and hashes like a plain byte string whether it is stored
 * inline or not, and that StoreKeyRange picks the right keys. Ranges are tested in two ways that
 * must agree: contains for a single key, and within for walking an ordered map.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>

#include "oskel/bytes/persistent/key_value_store/key.h"

namespace oskel::bytes {
namespace {

StoreKey k(std::string_view s) { return StoreKey::from_bytes(s); }

TEST(StoreKey, OrdersBytewiseUnsignedWithPrefixFirst) {
  struct Case {
    std::string a, b;
    std::strong_ordering want;
  };
  // The explicit length 2 keeps the zero byte in the string. Lengths 16 and 17 compare an inline
  // key with one that is not, and "\xff" against two small bytes shows that the first differing
  // byte outweighs the length.
  const Case cases[] = {
      {"", "a", std::strong_ordering::less},
      {"a", std::string("a\0", 2), std::strong_ordering::less},
      {"abc", "abd", std::strong_ordering::less},
      {"ab\x7f", "ab\x80", std::strong_ordering::less},  // unsigned bytes
      {"\xff", "\x01\x02", std::strong_ordering::greater},
      {std::string(16, 'x'), std::string(17, 'x'), std::strong_ordering::less},
      {std::string(20, 'q'), std::string(20, 'q'), std::strong_ordering::equal},
      {"", "", std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(StoreKey::cmp(k(c.a), k(c.b)), c.want);
    EXPECT_EQ(StoreKey::eq(k(c.a), k(c.b)), c.want == std::strong_ordering::equal);
  }
}

TEST(StoreKey, FormFollowsLengthAndCopiesAreIndependent) {
  StoreKey a = k(std::string(16, 'a'));
  StoreKey b = k(std::string(17, 'a'));
  EXPECT_TRUE(a.is_inline());
  EXPECT_FALSE(b.is_inline());
  EXPECT_LT(a, b);
  StoreKey c = b;
  // Reassigning the source must not reach the copy, even though a 17 byte key is not stored
  // inline.
  b = k("short");
  EXPECT_EQ(c.as_view(), std::string(17, 'a'));
  EXPECT_EQ(b.as_view(), "short");
  StoreKey d = std::move(c);
  EXPECT_EQ(d.as_view(), std::string(17, 'a'));
  EXPECT_EQ(d.size(), 17u);
}

TEST(StoreKey, PrefixRangeHoldsExactlyOneKind) {
  const StoreKeyRange r = StoreKey::prefix_range("stblsp3-");
  // The 8 byte prefix is filled up with 16 more bytes; all zeros and all 0xFF are both still
  // inside the range.
  EXPECT_EQ(r.start.key.size(), 24u);
  EXPECT_FALSE(r.start.key.is_inline());
  EXPECT_TRUE(r.contains(k("stblsp3-" + std::string(16, '\0'))));
  EXPECT_TRUE(r.contains(k("stblsp3-" + std::string(16, '\xff'))));
  EXPECT_TRUE(r.contains(k("stblsp3-" + std::string(15, '\x10') + "\x80")));
  EXPECT_FALSE(r.contains(k("stblsp3-")));  // shorter than the start
  EXPECT_FALSE(r.contains(k("stblsp4-" + std::string(16, '\0'))));
  EXPECT_FALSE(r.contains(k("stblsp2-" + std::string(16, '\xff'))));

  std::map<StoreKey, int> m;
  m[k("metaver-" + std::string(16, '\0'))] = 1;
  m[k("stblsp3-")] = 2;
  m[k("stblsp3-" + std::string(15, '\0') + "\x02")] = 3;
  m[k("stblsp3-" + std::string(15, '\0') + "\x01")] = 4;
  m[k("stblsp3-" + std::string(16, '\xff') + "x")] = 5;  // 25 bytes: past the end
  m[k("stblsp4-" + std::string(16, '\0'))] = 6;
  std::vector<int> seen;
  for (const auto& [key, v] : r.within(m)) seen.push_back(v);
  // Map order, not insertion order. Key 2 is shorter than the start, key 5 is one byte longer than
  // the last key in range, and 1 and 6 have other prefixes.
  EXPECT_EQ(seen, (std::vector<int>{4, 3}));
}

TEST(StoreKey, RangeBoundsWalkOrderedMaps) {
  std::map<StoreKey, int> m;
  // Keys "a" to "j" map to 0 to 9, so "c" is 2 and "f" is 5.
  for (int i = 0; i < 10; ++i) m[k(std::string(1, static_cast<char>('a' + i)))] = i;
  struct Case {
    StoreKeyRange range;
    std::vector<int> want;
  };
  // Backwards ranges must come out empty: on a std::map, walking from a start behind the end would
  // never meet it. "z" lies behind every key in the map.
  const Case cases[] = {
      {{StoreKeyBound::included(k("c")), StoreKeyBound::excluded(k("f"))}, {2, 3, 4}},
      {{StoreKeyBound::excluded(k("c")), StoreKeyBound::included(k("f"))}, {3, 4, 5}},
      {{StoreKeyBound::unbounded(), StoreKeyBound::excluded(k("b"))}, {0}},
      {{StoreKeyBound::included(k("i")), StoreKeyBound::unbounded()}, {8, 9}},
      {{StoreKeyBound::included(k("f")), StoreKeyBound::included(k("c"))}, {}},  // backwards
      {{StoreKeyBound::included(k("z")), StoreKeyBound::included(k("c"))}, {}},
      {{StoreKeyBound::included(k("c")), StoreKeyBound::excluded(k("c"))}, {}},
  };
  for (const auto& c : cases) {
    std::vector<int> seen;
    for (const auto& [key, v] : c.range.within(m)) {
      seen.push_back(v);
      EXPECT_TRUE(c.range.contains(key));
    }
    EXPECT_EQ(seen, c.want);
  }
}

TEST(StoreKey, HashSeparatesLengths) {
  StoreKeyHash h;
  EXPECT_EQ(h(k("abc")), h(k("abc")));
  std::unordered_set<StoreKey, StoreKeyHash> set;
  // The first three keys differ only in their number of zero bytes, so the length has to count for
  // equality.
  set.insert(k(""));
  set.insert(k(std::string(1, '\0')));
  set.insert(k(std::string(2, '\0')));
  set.insert(k(std::string(20, '\0')));
  EXPECT_EQ(set.size(), 4u);
  // A key built anew must hash like the stored one, also when it is not inline, or the lookup
  // would miss it.
  EXPECT_TRUE(set.contains(k(std::string(20, '\0'))));
}

}  // namespace
}  // namespace oskel::bytes
