// The btree4 index kind: tree shapes, the body layout, lookups and their validity checks.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <span>

#include "codecs_test_support.h"
#include "index_set_test_support.h"
#include "oskel/bytes/persistent/index_set/btree4.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;
using testing::set_pages;

constexpr std::uint64_t kPage = 4096;

Bytes key_term(std::uint32_t k) {
  return {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8),
          static_cast<std::uint8_t>(k >> 16), static_cast<std::uint8_t>(k >> 24)};
}

Bytes build(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
            std::uint64_t offset) {
  BTree4IndexBuilder b;
  for (auto [k, p] : pairs) b.insert(k, p);
  auto body = b.finish(offset);
  EXPECT_TRUE(body.has_value());
  return body ? *body : Bytes{};
}

TEST(BTree4IndexKind, TreeShapes) {
  struct Case {
    std::uint64_t keys;
    std::uint32_t height;
    std::vector<std::int64_t> nodes;  // pre-order; > 0 leaf key count, < 0 internal child count
  } cases[] = {
      {1, 1, {1}},
      {1022, 1, {1022}},
      {1023, 2, {-2, 1, 1022}},
      {2000, 2, {-2, 978, 1022}},
  };
  for (const auto& c : cases) {
    const BTree4Shape s = btree4_shape(c.keys);
    EXPECT_EQ(s.height, c.height) << c.keys;
    EXPECT_EQ(s.nodes, c.nodes) << c.keys;
  }
  EXPECT_EQ(btree4_shape(0).nodes.size(), 0u);

  // 600,000 keys: one internal node over 78 leaves (86 keys, then 77 of 1022), followed by 510
  // full leaves directly under the root.
  const BTree4Shape big = btree4_shape(600000);
  EXPECT_EQ(big.height, 3u);
  ASSERT_EQ(big.nodes.size(), 1u + 1u + 78u + 510u);
  EXPECT_EQ(big.nodes[0], -511);
  EXPECT_EQ(big.nodes[1], -78);
  EXPECT_EQ(big.nodes[2], 86);
  for (std::size_t i = 3; i < big.nodes.size(); ++i) EXPECT_EQ(big.nodes[i], 1022) << i;
}

TEST(BTree4IndexKind, PreambleBounds) {
  struct Case {
    std::uint64_t offset, a, f;
  } cases[] = {{4093, 3, 3}, {8192, 0, 0}, {36, 4, 4060}, {8, 0, 4088}, {4097, 7, 4095}};
  for (const auto& c : cases) {
    EXPECT_EQ(btree4_preamble_start(c.offset), c.a) << c.offset;
    EXPECT_EQ(btree4_nodes_start(c.offset), c.f) << c.offset;
  }
}

// Two keys at file offset 4093: A = F = 3, no room before the nodes, so the one postings list
// follows the root leaf.
TEST(BTree4IndexKind, HandWrittenBodyAtOffset4093) {
  const Bytes body = build({{0x20, 5}, {0x10, 2}, {0x10, 1}, {0x10, 2}}, 4093);
  ByteWriter w;
  w.raw({0, 0, 0});                            // [0, 3) zero bytes
  w.u32(2).u32(3 + 4096).u32(0x10).u32(0x20);  // root leaf: 2 keys, postings after the page
  w.raw(Bytes(4096 - 16, 0));
  w.u32(3).u32(0x12345678).u32(0x10).u32(1).u32(0x10).u32(2).u32(0x20).u32(5);
  EXPECT_EQ(body, w.bytes());

  auto hit = btree4_lookup(8 * kPage, Bytes{0x10}, body, 4093);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(set_pages(*hit), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(hit->map()->len(), 8u);
  EXPECT_EQ(set_pages(*btree4_lookup(8 * kPage, Bytes{0x20, 0, 0, 0}, body, 4093)),
            (std::vector<std::uint64_t>{5}));
  EXPECT_TRUE(btree4_lookup(8 * kPage, Bytes{0x11}, body, 4093)->is_no_hits());
}

TEST(BTree4IndexKind, SmallListsGoBeforeTheNodes) {
  // At offset 36 the nodes start at 4060 and the list (8 + 8 bytes) fits at A = 4.
  const Bytes body = build({{9, 0}}, 36);
  ASSERT_EQ(body.size(), 4060u + 4096u);
  EXPECT_EQ(load_u32_le(body.data() + 4060 + 4), 4u);
  EXPECT_EQ(load_u32_le(body.data() + 4), 1u);
  EXPECT_EQ(load_u32_le(body.data() + 8), 0x12345678u);
  // At offset 8192 there is no preamble: the list follows the nodes.
  const Bytes aligned = build({{9, 0}}, 8192);
  ASSERT_EQ(aligned.size(), 4096u + 16u);
  EXPECT_EQ(load_u32_le(aligned.data() + 4), 4096u);
}

TEST(BTree4IndexKind, EmptyIndexAnswersNoHits) {
  const Bytes body = build({}, 100);
  EXPECT_TRUE(body.empty());
  for (std::uint32_t k : {0u, 1u, 0xFFFFFFFFu})
    EXPECT_TRUE(btree4_lookup(kPage, key_term(k), body, 100)->is_no_hits());
}

TEST(BTree4IndexKind, BuilderErrors) {
  BTree4IndexBuilder b;
  auto long_term = b.mark_hit(0, Bytes{1, 2, 3, 4, 5});
  ASSERT_FALSE(long_term.has_value());
  EXPECT_EQ(long_term.error().kind(), IndexSetError::Kind::InvalidArgument);
  EXPECT_EQ(long_term.error().cause()->message(), "arguments must be 4 bytes or less");
  auto big_page = b.mark_hit(std::uint64_t{1} << 32, Bytes{1});
  ASSERT_FALSE(big_page.has_value());
  EXPECT_EQ(big_page.error().kind(), IndexSetError::Kind::PageOverflow);
  EXPECT_EQ(big_page.error().message(), "the page value is too big for a 32bit value");
  ASSERT_TRUE(b.mark_hit(0xFFFFFFFFu, Bytes{1}).has_value());
  auto lookup_long = btree4_lookup(kPage, Bytes{1, 2, 3, 4, 5}, Bytes{}, 0);
  ASSERT_FALSE(lookup_long.has_value());
  EXPECT_EQ(lookup_long.error().kind(), IndexSetError::Kind::InvalidArgument);
}

// Every key of several tree heights is found with exactly its pages; keys between are absent.
// A key equal to a separator belongs to the child on its right.
TEST(BTree4IndexKind, LookupsMatchTheBuiltPairs) {
  std::mt19937_64 rng(3);
  for (std::uint64_t keys : {1u, 1022u, 1023u, 2000u, 3100u}) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::map<std::uint32_t, std::set<std::uint64_t>> expect;
    const std::uint32_t pages = 300;
    for (std::uint32_t i = 0; i < keys; ++i) {
      const std::uint32_t key = 2 * i;  // odd keys are absent
      for (int j = 0, n = 1 + static_cast<int>(rng() % 3); j < n; ++j) {
        const std::uint32_t page = static_cast<std::uint32_t>(rng() % pages);
        pairs.emplace_back(key, page);
        expect[key].insert(page);
      }
    }
    std::shuffle(pairs.begin(), pairs.end(), rng);
    const std::uint64_t offset = 36 + keys;
    const Bytes body = build(pairs, offset);
    for (const auto& [key, pset] : expect) {
      auto r = btree4_lookup(pages * kPage, key_term(key), body, offset);
      ASSERT_TRUE(r.has_value()) << key;
      ASSERT_EQ(set_pages(*r), std::vector<std::uint64_t>(pset.begin(), pset.end()))
          << keys << " " << key;
      ASSERT_TRUE(btree4_lookup(pages * kPage, key_term(key + 1), body, offset)->is_no_hits());
    }
  }
  // 1023 keys: the root's first separator is the second leaf's first key (2); looking it up
  // must descend to the right.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t i = 0; i < 1023; ++i) pairs.emplace_back(2 * i, i % 7);
  const Bytes body = build(pairs, 8192);
  EXPECT_EQ(load_u32_le(body.data() + 0), 0u);  // root internal
  EXPECT_EQ(load_u32_le(body.data() + 4), 2u);
  EXPECT_EQ(load_u32_le(body.data() + 8), 2u);  // separator of child 0
  EXPECT_EQ(load_u32_le(body.data() + 12), kBTree4NoUpperKey);
  EXPECT_EQ(load_u32_le(body.data() + 16), 4096u);
  EXPECT_EQ(load_u32_le(body.data() + 20), 8192u);
  EXPECT_EQ(set_pages(*btree4_lookup(7 * kPage, key_term(2), body, 8192)),
            (std::vector<std::uint64_t>{1}));
}

TEST(BTree4IndexKind, SixHundredThousandKeys) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(600000);
  for (std::uint32_t i = 0; i < 600000; ++i) pairs.emplace_back(i * 3, i % 1000);
  const Bytes body = build(pairs, 8);
  const std::uint64_t f = btree4_nodes_start(8);
  EXPECT_EQ(load_u32_le(body.data() + f + 4), 511u);  // root fan-out
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t k = static_cast<std::uint32_t>(rng() % 600000);
    auto r = btree4_lookup(1000 * kPage, key_term(k * 3), body, 8);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(set_pages(*r), std::vector<std::uint64_t>{k % 1000});
    ASSERT_TRUE(btree4_lookup(1000 * kPage, key_term(k * 3 + 1), body, 8)->is_no_hits());
  }
}

// Damaged bodies from the layout: each check gives its message, and a page or offset beyond the
// span or body is corruption rather than a bit outside the returned set.
TEST(BTree4IndexKind, ValidityChecks) {
  const std::uint64_t span = 4 * kPage;
  auto internal = [](std::uint32_t d, std::uint32_t child) {
    ByteWriter w;
    w.u32(0).u32(d);
    for (std::uint32_t i = 0; i < d; ++i) w.u32(kBTree4NoUpperKey);
    for (std::uint32_t i = 0; i < d; ++i) w.u32(child);
    Bytes b = w.take();
    b.resize(4096, 0);
    return b;
  };
  auto leaf = [](std::uint32_t c, std::uint32_t list, std::uint32_t key) {
    ByteWriter w;
    w.u32(c).u32(list);
    for (std::uint32_t i = 0; i < c; ++i) w.u32(key + i);
    Bytes b = w.take();
    b.resize(std::max<std::size_t>(b.size(), 4096), 0);
    return b;
  };
  auto with_list = [](Bytes page, std::uint32_t count,
                      std::vector<std::pair<std::uint32_t, std::uint32_t>> entries) {
    ByteWriter w;
    w.raw(page).u32(count).u32(kBTree4PostingsMarker);
    for (auto [k, p] : entries) w.u32(k).u32(p);
    return w.take();
  };
  struct Case {
    std::string name;
    Bytes body;
    std::string message;
  } cases[] = {
      {"self-pointing child", internal(1, 0), "b-tree index nodes are cyclic"},
      {"no children", internal(0, 4096), "child count is outside the valid range"},
      {"512 children",
       [] {
         ByteWriter w;
         w.u32(0).u32(512);
         Bytes b = w.take();
         b.resize(4096, 0);
         return b;
       }(),
       "child count is outside the valid range"},
      {"1023 keys", leaf(1023, 4096, 1), "key count is outside the valid range"},
      {"zero entries", with_list(leaf(1, 4096, 7), 0, {}), "entry count is zero"},
      {"page beyond the span", with_list(leaf(1, 4096, 7), 1, {{7, 4}}),
       "a b-tree posting names page 4 of a span of 4 pages"},
      {"list beyond the body", leaf(1, 9000, 7), "a b-tree node or list lies outside the body"},
      {"count beyond the body", with_list(leaf(1, 4096, 7), 2, {{7, 1}}),
       "a b-tree node or list lies outside the body"},
      {"child beyond the body", internal(1, 1 << 20),
       "a b-tree node or list lies outside the body"},
      {"internal node cut short", Bytes{0, 0, 0, 0, 3, 0, 0, 0, 0, 0},
       "a b-tree node or list lies outside the body"},
      {"leaf cut short", Bytes{5, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0},
       "a b-tree node or list lies outside the body"},
  };
  for (const auto& c : cases) {
    auto r = btree4_lookup(span, Bytes{7}, c.body, 8192);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), IndexSetError::Kind::Corruption) << c.name;
    EXPECT_EQ(r.error().message(), "the index could not be read: " + c.message) << c.name;
  }
}

TEST(BTree4IndexKind, DamagedBodiesNeverCrash) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t i = 0; i < 1100; ++i) pairs.emplace_back(i * 5, i % 40);
  const Bytes body = build(pairs, 4093);
  // Cutting every length of a two-level body is slow under the sanitizers; cut the first
  // 600 bytes, the page boundaries and the tail, then flip.
  std::vector<std::size_t> cuts;
  for (std::size_t c = 0; c < 600; ++c) cuts.push_back(c);
  for (std::size_t c = 4000; c < 4200; ++c) cuts.push_back(c);
  for (std::size_t c = body.size() - 600; c < body.size(); ++c) cuts.push_back(c);
  auto check = [&](const Bytes& d) {
    for (std::uint32_t k : {0u, 5u, 2555u, 5495u, 3u}) {
      auto r = btree4_lookup(40 * kPage, key_term(k), d, 4093);
      if (r && r->is_pages()) {
        EXPECT_EQ(r->map()->len(), 40u);
      }
    }
  };
  for (std::size_t c : cuts)
    check(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(c)));
  std::mt19937_64 rng(9);
  for (int i = 0; i < 300; ++i) {
    Bytes d = body;
    // Flips aimed at the structure: the node pages' headers and the postings.
    const std::size_t at = i % 2 ? 3 + rng() % 64 : 3 + 4096 * (1 + rng() % 3) + rng() % 64;
    d[std::min(at, d.size() - 1)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    check(d);
  }
}

TEST(BTree4IndexKind, MergeTakesOnlyItsOwnKind) {
  BTree4IndexBuilder a;
  auto other = std::make_unique<BTree4IndexBuilder>();
  other->insert(1, 1);
  a.insert(1, 2);
  a.merge(std::move(other));
  EXPECT_EQ(a.pairs(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {1, 2}}));
}

}  // namespace
}  // namespace oskel::bytes
