#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "oskel/bytes/store/kernel/model/persistent_map.h"

namespace oskel::bytes {
namespace {

using Map = PersistentMap<int, int>;
using Pair = std::pair<int, int>;

std::vector<std::pair<int, int>> items(const Map& m) { return {m.begin(), m.end()}; }
std::vector<std::pair<int, int>> items(const std::map<int, int>& m) { return {m.begin(), m.end()}; }

// Every look-up of `m` agrees with the reference map.
void expect_same(const Map& m, const std::map<int, int>& ref, int key_space) {
  ASSERT_EQ(m.size(), ref.size());
  ASSERT_EQ(m.empty(), ref.empty());
  ASSERT_EQ(items(m), items(ref));
  if (!ref.empty()) {
    EXPECT_EQ(*m.first(), Pair(*ref.begin()));
    EXPECT_EQ(*m.last(), Pair(*ref.rbegin()));
  } else {
    EXPECT_EQ(m.first(), nullptr);
    EXPECT_EQ(m.last(), nullptr);
  }
  for (int k = -1; k <= key_space; ++k) {
    const int* v = m.find(k);
    auto it = ref.find(k);
    ASSERT_EQ(v != nullptr, it != ref.end()) << k;
    if (v != nullptr) {
      EXPECT_EQ(*v, it->second);
    }
    auto up = ref.lower_bound(k);  // smallest >= k
    const auto* c = m.ceil(k);
    ASSERT_EQ(c != nullptr, up != ref.end()) << k;
    if (c != nullptr) {
      EXPECT_EQ(*c, Pair(*up));
    }
    auto down = ref.upper_bound(k);  // largest <= k is the one before
    const auto* f = m.floor(k);
    ASSERT_EQ(f != nullptr, down != ref.begin()) << k;
    if (f != nullptr) {
      EXPECT_EQ(*f, Pair(*std::prev(down)));
    }
  }
}

// Random inserts, replacements and erasures against std::map, keeping every tenth version with a
// copy of what it held then: no later change may show through an older version.
TEST(PersistentMap, AgreesWithStdMapAndOlderVersionsNeverChange) {
  constexpr int kKeys = 300;
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    Map m;
    std::map<int, int> ref;
    std::vector<std::pair<Map, std::map<int, int>>> versions;
    for (int step = 0; step < 4000; ++step) {
      const int k = static_cast<int>(rng() % kKeys);
      const int v = static_cast<int>(rng());
      switch (rng() % 4) {
        case 0: {
          const bool added = m.insert(k, v);
          EXPECT_EQ(added, ref.emplace(k, v).second);
          break;
        }
        case 1:
          m.insert_or_assign(k, v);
          ref[k] = v;
          break;
        default: {
          auto removed = m.erase(k);
          auto it = ref.find(k);
          ASSERT_EQ(removed.has_value(), it != ref.end());
          if (removed) {
            EXPECT_EQ(*removed, it->second);
            ref.erase(it);
          }
        }
      }
      if (step % 10 == 0) versions.emplace_back(m, ref);
      if (step % 500 == 0) expect_same(m, ref, kKeys);
    }
    expect_same(m, ref, kKeys);
    for (const auto& [old, held] : versions) ASSERT_EQ(items(old), items(held));
  }
}

TEST(PersistentMap, ACopySharesUntilChangedAndFailedChangesKeepTheRoot) {
  Map a;
  for (int i = 0; i < 100; ++i) a.insert(i, i);
  Map b = a;
  EXPECT_EQ(a.root(), b.root());
  // Neither a present key nor an absent erase builds anything.
  EXPECT_FALSE(b.insert(5, 99));
  EXPECT_FALSE(b.erase(1000).has_value());
  EXPECT_EQ(a.root(), b.root());
  b.insert_or_assign(5, 99);
  EXPECT_NE(a.root(), b.root());
  EXPECT_EQ(*a.find(5), 5);
  EXPECT_EQ(*b.find(5), 99);
}

// A change copies only one path: the tree stays shallow even when keys arrive in order.
TEST(PersistentMap, StaysBalancedUnderOrderedInserts) {
  Map m;
  constexpr int kCount = 100000;
  for (int i = 0; i < kCount; ++i) m.insert(i, i);
  std::size_t deepest = 0;
  std::vector<std::pair<const Map::Node*, std::size_t>> todo{{m.root(), 1}};
  while (!todo.empty()) {
    auto [n, d] = todo.back();
    todo.pop_back();
    if (n == nullptr) continue;
    deepest = std::max(deepest, d);
    todo.emplace_back(n->left.get(), d + 1);
    todo.emplace_back(n->right.get(), d + 1);
  }
  EXPECT_LT(deepest, 60u);  // about 2.5 log2(n) expected for a treap
  EXPECT_EQ(m.size(), static_cast<std::size_t>(kCount));
}

// A subtree summary is rebuilt with every node: here the largest value below each node.
struct MaxValue {
  using type = int;
  static int make(const int&, const int& v, const int* l, const int* r) {
    int m = v;
    if (l != nullptr && *l > m) m = *l;
    if (r != nullptr && *r > m) m = *r;
    return m;
  }
};

TEST(PersistentMap, SummariesFollowEveryChange) {
  PersistentMap<int, int, std::less<int>, MaxValue> m;
  std::map<int, int> ref;
  std::mt19937 rng(7);
  for (int step = 0; step < 2000; ++step) {
    const int k = static_cast<int>(rng() % 200);
    if (rng() % 3 == 0) {
      m.erase(k);
      ref.erase(k);
    } else {
      const int v = static_cast<int>(rng() % 100000);
      m.insert_or_assign(k, v);
      ref[k] = v;
    }
    if (ref.empty()) continue;
    int want = ref.begin()->second;
    for (const auto& [key, v] : ref) want = std::max(want, v);
    ASSERT_EQ(m.root()->summary, want);
  }
}

}  // namespace
}  // namespace oskel::bytes
