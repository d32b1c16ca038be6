// The bitmap and hashmap4 index kinds: bodies written by their builders and read by their lookups.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <span>

#include "codecs_test_support.h"
#include "index_set_test_support.h"
#include "oskel/bytes/persistent/index_set/kind_builders.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;
using testing::kTrue;
using testing::set_pages;
using testing::term;

// Feeds hits to the bitmap and hashmap4 builders, compares the finished bodies with bytes written
// by hand, and reads bodies back through bitmap_lookup and hashmap4_lookup. Builders are made for
// a span size in bytes, which is turned into 4096-byte pages with a partial last page counted in
// full. They take mark_hit calls and then give their body from finish. Lookups take the span size
// again, since the body does not carry it, and return a HitSelection or an error. Hand-made and
// damaged bodies check that no answer reaches beyond the span.
constexpr std::uint64_t kPage = 4096;

Bytes words(std::initializer_list<std::uint32_t> ws) {
  ByteWriter w;
  for (auto x : ws) w.u32(x);
  return w.take();
}

TEST(BitmapIndexKind, BodiesFromTheLayout) {
  // hits are page numbers marked with the term 1. For pages 2, 3 and 9 the first byte is 0x20 |
  // 0x10 = 0x30 and the second 0x40.
  struct Case {
    std::uint64_t span_size;
    std::vector<std::uint64_t> hits;
    Bytes body;
  } cases[] = {
      {3 * kPage, {0, 1, 2}, {0xFF}},     // every page: the one byte 0xFF
      {9 * kPage, {0, 8}, {0x80, 0x80}},  // first page = high-order bit of each byte
      {9 * kPage, {}, {}},                // no page: empty
      {3 * kPage - 100, {1}, {0x40}},     // a partial last page still counts
      {33 * kPage, {}, {}},
      {10 * kPage, {2, 3, 9}, {0x30, 0x40}},
  };
  for (const auto& c : cases) {
    auto b = BitmapIndexBuilder::for_span_size(c.span_size);
    for (auto p : c.hits) ASSERT_TRUE(b->mark_hit(p, kTrue).has_value());
    // Terms other than the single byte 1 are ignored.
    ASSERT_TRUE(b->mark_hit(0, term({0})).has_value());
    // The term must be exactly one byte long. Were {1, 0} accepted, the rows without page 0 would
    // gain the bit 0x80.
    ASSERT_TRUE(b->mark_hit(0, term({1, 0})).has_value());
    auto body = b->finish(0);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, c.body) << c.span_size;
  }
  // 33 pages need more than one 32-bit word, and a full set still shrinks to the one byte 0xFF.
  auto all33 = BitmapIndexBuilder::for_span_size(33 * kPage);
  for (std::uint64_t p = 0; p < 33; ++p) ASSERT_TRUE(all33->mark_hit(p, kTrue).has_value());
  EXPECT_EQ(*all33->finish(0), Bytes{0xFF});
}

TEST(BitmapIndexKind, PageOutsideTheSpanIsRefused) {
  auto b = BitmapIndexBuilder::for_span_size(3 * kPage);
  // Three pages are numbered 0 to 2, so 3 is the first one outside.
  auto r = b->mark_hit(3, kTrue);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IndexSetError::Kind::InvalidArgument);
}

TEST(BitmapIndexKind, Lookups) {
  // nbits is the length of the returned bitmap and stays 0 where there is none. With 4 pages, 0x11
  // marks pages 3 and 7, and the cut to 4 bits leaves page 3.
  struct Case {
    std::uint64_t span_size;
    Bytes term;
    Bytes body;
    HitSelection::Kind kind;
    std::uint64_t nbits;
    std::vector<std::uint64_t> pages;
  } cases[] = {
      {9 * kPage, {0}, {0x80, 0x80}, HitSelection::Kind::AllPages, 0, {}},
      {9 * kPage, {1, 1}, {0x80, 0x80}, HitSelection::Kind::AllPages, 0, {}},
      {9 * kPage, {1}, {0xFF}, HitSelection::Kind::AllPages, 0, {}},
      {9 * kPage, {1}, {}, HitSelection::Kind::NoHits, 0, {}},
      {9 * kPage, {1}, {0x80, 0x80}, HitSelection::Kind::Pages, 9, {0, 8}},
      // More bits than pages: cut to P, the bits beyond cleared.
      {9 * kPage, {1}, {0x00, 0xFF}, HitSelection::Kind::Pages, 9, {8}},
      {4 * kPage, {1}, {0x11, 0xFF, 0xFF, 0xFF, 0xFF}, HitSelection::Kind::Pages, 4, {3}},
      // Fewer bits than pages: returned as it is (the span reader refuses it).
      {20 * kPage, {1}, {0x01}, HitSelection::Kind::Pages, 8, {7}},
  };
  for (const auto& c : cases) {
    auto r = bitmap_lookup(c.span_size, c.term, c.body, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind(), c.kind);
    if (r->is_pages()) {
      EXPECT_EQ(r->map()->len(), c.nbits);
      EXPECT_EQ(set_pages(*r), c.pages);
      // Counting ones over the whole bitmap would show a stray bit that listing the pages might
      // pass over.
      EXPECT_EQ(r->map()->count_ones(), c.pages.size());  // nothing set beyond the count
    }
  }
}

TEST(BitmapIndexKind, BuilderRoundTripsThroughLookup) {
  std::mt19937_64 rng(7);
  // The sizes lie on both sides of the byte and 32-bit word boundaries.
  for (std::uint64_t pages : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 100u}) {
    std::set<std::uint64_t> hits;
    auto b = BitmapIndexBuilder::for_span_size(pages * kPage);
    // Draws may repeat, so the set, not the number of draws, says how many pages are marked.
    // Marking a page twice must do no harm.
    for (std::uint64_t i = 0; i < pages / 3 + 1; ++i) {
      const std::uint64_t p = rng() % pages;
      hits.insert(p);
      ASSERT_TRUE(b->mark_hit(p, kTrue).has_value());
    }
    auto body = *b->finish(0);
    auto r = *bitmap_lookup(pages * kPage, kTrue, body, 0);
    // A full set is written as 0xFF and comes back as all pages without a bitmap. Here only the
    // one-page span can fill up.
    if (hits.size() == pages) {
      EXPECT_TRUE(r.is_all_pages());
    } else {
      EXPECT_EQ(set_pages(r), std::vector<std::uint64_t>(hits.begin(), hits.end())) << pages;
    }
  }
}

TEST(Hashmap4IndexKind, SaturationLimitFromSpanSize) {
  struct Case {
    // The limits fit a tenth of the page count, rounded down but at least 1: 81919 bytes are 20
    // pages and give 2, 409601 bytes are 101 pages and give 10.
    std::uint64_t span_size;
    std::uint64_t limit;
  } cases[] = {{0, 1}, {40959, 1}, {40960, 1}, {81919, 2}, {409600, 10}, {409601, 10}};
  for (const auto& c : cases)
    EXPECT_EQ(Hash4IndexBuilder::for_data_size(c.span_size).map.max_values_per_hash(), c.limit)
        << c.span_size;
}

TEST(Hashmap4IndexKind, HandWrittenBodies) {
  const std::uint64_t span = 10 * kPage;
  // One bucket: table [4], value offsets [12], keys [0x0201], values [3].
  const Bytes one = words({4, 12, 0x0201, 3});
  auto hit = hashmap4_lookup(span, term({1, 2}), one, 0);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(set_pages(*hit), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(hit->map()->len(), 10u);
  // Short terms are filled up with zero bytes, so {1, 2} and {1, 2, 0, 0} are the same key 0x0201.
  EXPECT_EQ(set_pages(*hashmap4_lookup(span, term({1, 2, 0, 0}), one, 0)),
            (std::vector<std::uint64_t>{3}));
  // The only bucket is searched for any term, so the stored key must be compared before its list
  // is used.
  EXPECT_TRUE(hashmap4_lookup(span, term({9}), one, 0)->is_no_hits());
  // The builder writes exactly this body (for a span large enough not to saturate at one page).
  auto b = Hash4IndexBuilder::for_span_size(409600);
  ASSERT_TRUE(b->mark_hit(3, term({1, 2})).has_value());
  EXPECT_EQ(*b->finish(0), one);

  // A saturated key stands for every page.
  EXPECT_TRUE(hashmap4_lookup(span, term({7}), words({4, 12, 7, 0xFFFFFFFF}), 0)->is_all_pages());

  // A key holds four bytes. A longer term is refused, not cut, as a cut term could match another
  // key.
  auto too_long = hashmap4_lookup(span, term({1, 2, 3, 4, 5}), one, 0);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), IndexSetError::Kind::InvalidArgument);
  EXPECT_EQ(too_long.error().cause()->message(), "arguments must be 4 bytes or less");
}

// A table that makes no sense, such as one whose first word is 0, 2 or 1000 in a body of 16 bytes,
// gives a successful every-page answer and no error.
TEST(Hashmap4IndexKind, MalformedTablesReadAsEveryPage) {
  for (const Bytes& body : {Bytes{}, Bytes{4, 0, 0, 0}, Bytes(10, 0), words({2, 12, 7, 3}),
                            words({0, 12, 7, 3}), words({1000, 12, 7, 3})}) {
    auto r = hashmap4_lookup(kPage, term({7}), body, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->is_all_pages()) << body.size();
  }
}

// A page at or beyond the span's page count, or a list outside the body, is corruption: the
// lookup must not set a bit outside the set it returns.
TEST(Hashmap4IndexKind, PagesAndListsOutsideAreCorruption) {
  // Ten pages are numbered 0 to 9, so page 10 is the nearest wrong one. 4294967280 is close to the
  // saturation mark but is still an ordinary, impossible page.
  const std::uint64_t span = 10 * kPage;
  struct Case {
    Bytes body;
    std::string message;
  } cases[] = {
      {words({4, 12, 7, 10}),
       "the index could not be read: a hashmap4 list names page 10 of a span of 10 pages"},
      {words({4, 12, 7, 3, 0xFFFFFFF0}),
       "the index could not be read: a hashmap4 list names page 4294967280 of a span of 10 pages"},
      {words({4, 400, 7, 3}),
       "the index could not be read: a hashmap4 bucket or list lies outside the body"},
      {words({8, 16, 16, 7, 3}),
       "the index could not be read: a hashmap4 bucket or list lies outside the body"},
  };
  for (const auto& c : cases) {
    auto r = hashmap4_lookup(span, term({7}), c.body, 0);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), IndexSetError::Kind::Corruption);
    // The text is compared in full, so the page and the page count it names are checked as well.
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Hashmap4IndexKind, BuilderRoundTripsThroughLookup) {
  std::mt19937_64 rng(11);
  // The spans have 10, 100 and 1024 pages, with limits of 1, 10 and 102.
  for (std::uint64_t span : {std::uint64_t{40959}, std::uint64_t{409600}, std::uint64_t{4 << 20}}) {
    const std::uint64_t pages = (span + kPage - 1) / kPage;
    auto b = Hash4IndexBuilder::for_span_size(span);
    const std::uint64_t limit = static_cast<Hash4IndexBuilder&>(*b).map.max_values_per_hash();
    std::map<std::uint32_t, std::set<std::uint64_t>> expect;
    for (int i = 0; i < 2000; ++i) {
      // 300 keys go past one byte, so the second term byte is used too.
      const std::uint32_t key = static_cast<std::uint32_t>(rng() % 300);
      const std::uint64_t page = rng() % pages;
      // The set drops repeated pages and keeps them in order, which is how the lookup's answer is
      // listed.
      expect[key].insert(page);
      // Low byte first, as the index reads its keys. For keys below 256 the second byte is 0 and
      // changes nothing.
      const Bytes t{static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8)};
      ASSERT_TRUE(b->mark_hit(page, t).has_value());
    }
    const Bytes body = *b->finish(0);
    for (const auto& [key, pset] : expect) {
      const Bytes t{static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(key >> 8)};
      auto r = hashmap4_lookup(span, t, body, 0);
      ASSERT_TRUE(r.has_value());
      if (r->is_all_pages()) {
        // Saturated: only an entry whose page count reached the limit.
        EXPECT_GE(std::max<std::uint64_t>(1, pset.size() / 10), limit) << key;
      } else {
        EXPECT_EQ(set_pages(*r), std::vector<std::uint64_t>(pset.begin(), pset.end())) << key;
      }
    }
    // These bytes form the key 0xCCBBAA, far above 299, so it was never marked and must give no
    // hits even when other keys are saturated.
    EXPECT_TRUE(hashmap4_lookup(span, term({0xAA, 0xBB, 0xCC}), body, 0)->is_no_hits());
  }
  // With a limit of 1 every key saturates at its first page: the index tells only which terms occur.
  auto one = Hash4IndexBuilder::for_span_size(4096);
  ASSERT_TRUE(one->mark_hit(0, term({5})).has_value());
  const Bytes body = *one->finish(0);
  EXPECT_TRUE(hashmap4_lookup(4096, term({5}), body, 0)->is_all_pages());
  // Saturation loses the pages of a key, not the knowledge of which keys exist.
  EXPECT_TRUE(hashmap4_lookup(4096, term({6}), body, 0)->is_no_hits());
}

TEST(Hashmap4IndexKind, DamagedBodiesNeverCrash) {
  auto b = Hash4IndexBuilder::for_span_size(64 * kPage);
  for (std::uint32_t k = 0; k < 40; ++k)
    ASSERT_TRUE(b->mark_hit(k % 64, Bytes{static_cast<std::uint8_t>(k)}).has_value());
  const Bytes body = *b->finish(0);
  testing::for_each_damaged(body, 400, [&](const Bytes& d) {
    for (std::uint8_t k = 0; k < 42; k += 3) {
      auto r = hashmap4_lookup(64 * kPage, Bytes{k}, d, 0);
      // An error or an every-page answer is acceptable for a damaged body. This test calls the
      // lookup directly, so no checksum stands in front of it.
      if (r && r->is_pages()) {
        // The bitmap's length comes from the span, 64 pages, and damaged bytes must not change it.
        EXPECT_EQ(r->map()->len(), 64u);
      }
    }
  });
}

}  // namespace
}  // namespace oskel::bytes
