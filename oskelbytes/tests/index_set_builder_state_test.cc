// The indexer's builder state: its serialised form, restoring it from received bytes, and
// merging partition states, including states that must be refused.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <span>

#include "codecs_test_support.h"
#include "index_set_test_support.h"
#include "oskel/bytes/persistent/index_set/btree4.h"
#include "oskel/bytes/persistent/index_set/index_set_builder.h"
#include "oskel/bytes/persistent/index_set/kind_builders.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ByteWriter;
using testing::kTrue;
using testing::make_id;

// Spans are given in bytes but hits in page numbers, so tests multiply by this: 100 pages make a
// span of 409600 bytes, the figure that appears in the merge messages below.
constexpr std::uint64_t kPage = 4096;

// One index of each kind, under ascending ids. mark() reports to exactly these three ids, and the
// misuse test relies on the first slot in id order being the bitmap under make_id(1), so
// renumbering or reordering the kinds breaks both.
const std::vector<DeclaredIndex> kThree = {{make_id(1), IndexKind::Bitmap},
                                           {make_id(2), IndexKind::Hashmap4},
                                           {make_id(3), IndexKind::BTree4}};

// Keeps the low 16 bits, low byte first, so values from 65536 up would collide with smaller ones.
// The callers stay below 101, which leaves the second byte zero.
Bytes term_of(std::uint32_t k) {
  return {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8)};
}

// Marks the hits of pages [from, to) as an indexer would: every page a bitmap hit when even,
// terms page % 17 and page % 101.
void mark(IndexSetBuilder& b, std::uint64_t from, std::uint64_t to) {
  // The ASSERT macros need a function returning void, and a failure leaves only mark(), not the
  // test that called it. The test then carries on with a partly marked builder.
  for (std::uint64_t p = from; p < to; ++p) {
    // Odd pages are reported too, with a zero byte as the term, so the bitmap builder sees every
    // page of the range and not just the hits.
    ASSERT_TRUE(b.mark_hit(make_id(1), p, p % 2 == 0 ? kTrue : Bytes{0}).has_value());
    ASSERT_TRUE(b.mark_hit(make_id(2), p, term_of(static_cast<std::uint32_t>(p % 17))).has_value());
    ASSERT_TRUE(
        b.mark_hit(make_id(3), p, term_of(static_cast<std::uint32_t>(p % 101))).has_value());
  }
}

// The bodies the state finishes to, in id order, at offset 0.
std::vector<Bytes> bodies(IndexSetBuilder b) {
  // Consumes the state: take() empties each slot, and a second take() from the same slot panics.
  // The builder is therefore passed by value, and callers move it in as their last use of it.
  std::vector<Bytes> out;
  // The btree4 layout depends on the file offset, so both sides of a comparison must finish at the
  // same one. Iterating kinds() gives id order, which makes the two vectors line up index by
  // index.
  for (auto& [id, slot] : b.kinds()) out.push_back(*slot.builder.take()->finish(0));
  return out;
}

TEST(IndexSetBuilderState, EmptyStateIs25Bytes) {
  IndexSetBuilder empty({}, 12345, 7);
  const Bytes s = empty.serialize();
  // Three 8-byte fields and one flag byte: the span size, the second constructor number and the
  // count of kinds, then the corrupted flag. 8 + 8 + 8 + 1 = 25.
  EXPECT_EQ(s, ByteWriter().u64(12345).u64(7).u64(0).u8(0).bytes());
  EXPECT_EQ(empty.serialized_len(), 25u);
  // 25 bytes travel as ceil(25 * 8 / 6) = 34 unpadded Base64 characters.
  EXPECT_EQ((s.size() * 8 + 5) / 6, 34u);
}

TEST(IndexSetBuilderState, HandWrittenVector) {
  // The ids are declared as 9 then 4, while the expected bytes list 4 first: the serialised order
  // follows the ids, not the declaration. Nine pages of span give the bitmap its 9 bits.
  IndexSetBuilder b({{make_id(9), IndexKind::Bitmap}, {make_id(4), IndexKind::BTree4}}, 9 * kPage,
                    0xABCD);
  // Page 8 is the last one a nine-page bitmap accepts, and it lands in bit 8 of the single 32-bit
  // word.
  ASSERT_TRUE(b.mark_hit(make_id(9), 8, kTrue).has_value());
  // A term shorter than four bytes is read low byte first and padded with zeros, so {5, 1} becomes
  // the key 0x0105.
  ASSERT_TRUE(b.mark_hit(make_id(4), 3, Bytes{5, 1}).has_value());
  const Bytes id4(16, 4), id9(16, 9);
  // Each kind is written as a 16-byte id, a 4-byte tag, an 8-byte state length and the state
  // itself. The btree4 length is 8 for the pair count plus 8 for one pair, 16 in all. The bitmap
  // length is 8 for the word count, 4 for the word and 8 for the bit count, 20 in all. With the
  // 24-byte header and the final flag the whole state is 117 bytes.
  const Bytes expect = ByteWriter()
                           .u64(9 * kPage)
                           .u64(0xABCD)
                           .u64(2)
                           // id 04…: btree4, one pair (0x0105, 3)
                           .raw(id4)
                           .u32(kBTree4KindTag)
                           .u64(16)
                           .u64(1)
                           .u32(0x0105)
                           .u32(3)
                           // id 09…: bitmap, one word with bit 8, 9 bits
                           .raw(id9)
                           .u32(kBitmapKindTag)
                           .u64(20)
                           .u64(1)
                           .u32(1u << 8)
                           .u64(9)
                           .u8(0)
                           .take();
  EXPECT_EQ(b.serialize(), expect);
  EXPECT_EQ(b.serialized_len(), expect.size());
  auto back = IndexSetBuilder::restore(expect);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->serialize(), expect);
}

TEST(IndexSetBuilderState, RoundTripKeepsEveryKind) {
  IndexSetBuilder b(kThree, 300 * kPage, 42);
  mark(b, 0, 300);
  // The flag is set after the hits are marked, so the round trip shows that a corrupted state
  // still carries its kinds and their contents.
  b.set_corrupted();
  const Bytes s = b.serialize();
  EXPECT_EQ(s.size(), b.serialized_len());
  auto back = IndexSetBuilder::restore(s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->span_size(), 300 * kPage);
  EXPECT_EQ(back->second(), 42u);
  EXPECT_TRUE(back->corrupted());
  EXPECT_EQ(back->serialize(), s);
  // This comparison has to come last, because it moves both builders away and empties their slots.
  EXPECT_EQ(bodies(std::move(*back)), bodies(std::move(b)));
}

TEST(IndexSetBuilderState, RestoreRefusesBadInput) {
  IndexSetBuilder b(kThree, 64 * kPage, 1);
  mark(b, 0, 64);
  const Bytes good = b.serialize();
  // The handmade inputs share one frame: span size 1, second number 0, the kind count, then per
  // kind an id, a tag, a state length and the state, with the corrupted flag at the end. Some
  // counts are chosen to wrap: 2^61 pairs of 8 bytes and 2^62 words of 4 bytes both come to 2^64,
  // which is 0 in 64 bits, so a plain product compared with the remaining length would let them
  // through.
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"kind tag 7", ByteWriter().u64(1).u64(0).u64(1).raw(Bytes(16, 1)).u32(7).u64(0).u8(0).take(),
       "unknown index kind: `7`"},
      {"corrupted byte 2", ByteWriter().u64(1).u64(0).u64(0).u8(2).take(),
       "invalid value: integer `2`, expected a boolean"},
      // Lengths that claim more than the input holds are refused before anything is allocated.
      {"kind count 2^60", ByteWriter().u64(1).u64(0).u64(std::uint64_t{1} << 60).take(),
       "unexpected end of file"},
      {"state length 2^63",
       ByteWriter()
           .u64(1)
           .u64(0)
           .u64(1)
           .raw(Bytes(16, 1))
           .u32(kBTree4KindTag)
           .u64(std::uint64_t{1} << 63)
           .take(),
       "unexpected end of file"},
      {"pair count 2^61",
       ByteWriter()
           .u64(1)
           .u64(0)
           .u64(1)
           .raw(Bytes(16, 1))
           .u32(kBTree4KindTag)
           .u64(8)
           .u64(std::uint64_t{1} << 61)
           .u8(0)
           .take(),
       "unexpected end of file"},
      {"bitmap words 2^62",
       ByteWriter()
           .u64(1)
           .u64(0)
           .u64(1)
           .raw(Bytes(16, 1))
           .u32(kBitmapKindTag)
           .u64(16)
           .u64(std::uint64_t{1} << 62)
           .u64(0)
           .u8(0)
           .take(),
       "unexpected end of file"},
      {"bitmap bits beyond its words",
       ByteWriter()
           .u64(1)
           .u64(0)
           .u64(1)
           .raw(Bytes(16, 1))
           .u32(kBitmapKindTag)
           .u64(20)
           .u64(1)
           .u32(0)
           .u64(33)
           .u8(0)
           .take(),
       "invalid value: 33 bits in 1 words, expected a valid bit vector"},
      {"hashmap4 limit 0",
       ByteWriter()
           .u64(1)
           .u64(0)
           .u64(1)
           .raw(Bytes(16, 1))
           .u32(kHashmap4KindTag)
           .u64(16)
           .u64(0)
           .u64(0)
           .u8(0)
           .take(),
       "invalid value: max_values_per_hash 0, expected at least 1"},
      {"state with trailing bytes",
       ByteWriter()
           .u64(1)
           .u64(0)
           .u64(1)
           .raw(Bytes(16, 1))
           .u32(kBTree4KindTag)
           .u64(9)
           .u64(0)
           .u8(0)
           .u8(0)
           .take(),
       "the builder state has 1 trailing bytes"},
      {"state trailing bytes",
       [&] {
         // Works on a copy, since the good bytes are needed unchanged for the cuts and flips
         // below. The extra byte follows the corrupted flag, so it trails the whole state rather
         // than the state of one kind.
         Bytes x = good;
         x.push_back(0);
         return x;
       }(),
       "the builder state has 1 trailing bytes"},
  };
  // A state comes from another partition: one that does not restore is damage of the bytes
  // received.
  for (const auto& c : cases) {
    auto r = IndexSetBuilder::restore(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(r.error().root().category(), ErrorCategory::kCorruption) << c.name;
  }
  // Every cut of a real state ends early.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    // The cuts run from the empty input to one byte short of the full state. The full length is
    // left out because it restores.
    auto r = IndexSetBuilder::restore(std::span(good).first(cut));
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(r.error().root().category(), ErrorCategory::kCorruption) << cut;
    EXPECT_TRUE(is_corruption_error(r.error())) << cut;
  }
  // Seeded flips: an error or a state, never a crash; a state serialises again.
  testing::for_each_damaged(good, 500, [](const Bytes& d) {
    auto r = IndexSetBuilder::restore(d);
    // A flip can still give a well-formed state, for instance when it only alters the second
    // header number, so success is allowed here and the bytes written are not compared.
    if (r) (void)r->serialize();
  });
}

// A received hashmap4 entry marked saturated answers every page even when it lists pages.
TEST(IndexSetBuilderState, SaturatedEntriesStandForEveryPage) {
  // The state length adds up as 8 for the entry count, 4 for the key, 8 for the page count, 4 for
  // page 3, 1 for the saturated flag and 8 for the limit, 33 bytes. The last byte is the corrupted
  // flag of the whole state and lies outside that length.
  const Bytes state = ByteWriter()
                          .u64(409600)
                          .u64(0)
                          .u64(1)
                          .raw(Bytes(16, 2))
                          .u32(kHashmap4KindTag)
                          .u64(8 + 4 + 8 + 4 + 1 + 8)
                          .u64(1)
                          .u32(7)
                          .u64(1)
                          .u32(3)
                          .u8(1)
                          .u64(10)
                          .u8(0)
                          .take();
  auto b = IndexSetBuilder::restore(state);
  ASSERT_TRUE(b.has_value());
  const Bytes body = *b->kinds().at(make_id(2)).builder.take()->finish(0);
  EXPECT_TRUE(hashmap4_lookup(409600, Bytes{7}, body, 0)->is_all_pages());
}

// Partitions built over parts of a span and merged give the same bodies as one serial scan.
TEST(IndexSetBuilderState, MergedPartitionsEqualOneScan) {
  const std::uint64_t span = 500 * kPage;
  IndexSetBuilder serial(kThree, span, 3);
  mark(serial, 0, 500);
  IndexSetBuilder merged(kThree, span, 3);
  // The cuts at 120 and 377 are not multiples of 32, so neighbouring partitions share a bitmap
  // word: pages 96 to 127 fall in one word that two partitions fill. Each partition also covers
  // more than 101 pages in a row, so every term occurs in all three and the merge has to join
  // their page lists.
  for (std::uint64_t from : {0u, 120u, 377u}) {
    const std::uint64_t to = from == 0 ? 120 : from == 120 ? 377 : 500;
    // A partition is declared with the whole span and marks pages by their number in that span.
    // Declaring it with only its own range would make merge refuse it for a differing span size.
    IndexSetBuilder part(kThree, span, 3);
    mark(part, from, to);
    auto received = IndexSetBuilder::restore(part.serialize());  // as it travels
    ASSERT_TRUE(received.has_value());
    ASSERT_TRUE(merged.merge(std::move(*received)).has_value());
  }
  EXPECT_EQ(bodies(std::move(merged)), bodies(std::move(serial)));
}

// A received state that does not fit this one is refused with an error, and nothing of it is
// merged: it neither stops the program nor leaves half a merge.
TEST(IndexSetBuilderState, MergeRefusesStatesThatDoNotFit) {
  const std::uint64_t span = 100 * kPage;
  auto forged_bitmap_bits = [&] {
    // The same span size, but the bitmap's bit count edited to 99.
    IndexSetBuilder b({{make_id(1), IndexKind::Bitmap}}, span, 0);
    Bytes s = b.serialize();
    // Skips the 24-byte header, the 28 bytes of id, tag and length, the 8-byte word count and the
    // four words that 100 bits need, which gives byte 76. Both 100 and 99 fit in the low byte, and
    // 99 bits also need four words, so the edited state still restores and the mismatch is left
    // for merge to find.
    const std::size_t nbits_at = 24 + 28 + 8 + 4 * 4;
    s[nbits_at] = 99;
    return *IndexSetBuilder::restore(s);
  };
  auto forged_limit = [&] {
    IndexSetBuilder b({{make_id(2), IndexKind::Hashmap4}}, span, 0);
    Bytes s = b.serialize();
    // With no hits marked, the hashmap4 state is just an entry count of zero followed by the
    // limit, so the limit's low byte sits at 24 + 28 + 8 = 60. Marking a hit first would move it.
    s[24 + 28 + 8] = 9;  // max_values_per_hash 10 -> 9
    return *IndexSetBuilder::restore(s);
  };
  struct Case {
    std::string name;
    // A factory rather than a stored builder, because merge takes the received state by move.
    std::function<IndexSetBuilder()> received;
    IndexSetError::Kind kind;
    // Left empty for the kinds whose text sits in the error itself and not in its cause; two such
    // texts are checked after the loop.
    std::string message;
  } cases[] = {
      {"another kind under the id",
       [&] {
         return IndexSetBuilder({{make_id(1), IndexKind::Hashmap4}}, span, 0);
       },
       IndexSetError::Kind::InvalidArgument,
       "index 01010101-0101-0101-0101-010101010101 has kind tag 5915652, expected 77521"},
      {"another span size",
       [&] {
         // One page more than this state's span: 409600 + 4096 = 413696.
         return IndexSetBuilder({{make_id(1), IndexKind::Bitmap}}, span + 4096, 0);
       },
       IndexSetError::Kind::InvalidArgument,
       "cannot merge an index set built for a span of 413696 bytes into one of 409600 bytes"},
      {"another bit count", forged_bitmap_bits, IndexSetError::Kind::InvalidArgument,
       "index 01010101-0101-0101-0101-010101010101: cannot merge a bitmap of 99 pages into one of "
       "100 pages"},
      {"another saturation limit", forged_limit, IndexSetError::Kind::InvalidArgument,
       "index 02020202-0202-0202-0202-020202020202: cannot merge a hashmap4 builder with "
       "max_values_per_hash 9 into one with 10"},
      {"an id this state lacks",
       [&] {
         return IndexSetBuilder({{make_id(7), IndexKind::Bitmap}}, span, 0);
       },
       IndexSetError::Kind::MissingIndex, ""},
      {"corrupted",
       [&] {
         IndexSetBuilder b({}, span, 0);
         b.set_corrupted();
         return b;
       },
       IndexSetError::Kind::Corruption, ""},
  };
  for (const auto& c : cases) {
    IndexSetBuilder mine(kThree, span, 0);
    mark(mine, 0, 10);
    // Taken before the merge attempt and compared byte for byte afterwards. Pages 0 to 9 are
    // marked first, so the comparison covers real contents of all three kinds.
    const Bytes before = mine.serialize();
    // The refused state also holds a valid id, so a partial merge would show.
    IndexSetBuilder received = c.received();
    auto r = mine.merge(std::move(received));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    if (!c.message.empty()) {
      // For an invalid argument the error's own message is generic; the ids and numbers that tell
      // the cases apart are in its cause.
      EXPECT_EQ(r.error().message(), "the argument passed to an index was invalid") << c.name;
      EXPECT_EQ(r.error().cause()->message(), c.message) << c.name;
    }
    EXPECT_EQ(mine.serialize(), before) << c.name;
  }
  // The same builder takes both refusals in turn, so the second also shows that a refused merge
  // leaves it able to answer further calls.
  IndexSetBuilder mine(kThree, span, 0);
  IndexSetBuilder corrupted({}, span, 0);
  corrupted.set_corrupted();
  EXPECT_EQ(mine.merge(std::move(corrupted)).error().message(),
            "the index could not be read: could not merge an index over corrupted data");
  EXPECT_EQ(
      mine.merge(IndexSetBuilder({{make_id(7), IndexKind::Bitmap}}, span, 0)).error().message(),
      "the index 07070707-0707-0707-0707-070707070707 was not found");
}

// The kind builders panic on a mismatched merge, whereas IndexSetBuilder::merge reports one as an
// error. catch_panic turns the panic into a result, so the message can be compared in-process.
TEST(IndexSetBuilderState, MisuseStopsTheProgram) {
  // Merging another concrete kind directly (not through a checked state) stops the program.
  struct Case {
    std::function<void()> run;
    std::string message;
  } cases[] = {
      {[] { BitmapIndexBuilder(3).merge(std::make_unique<BTree4IndexBuilder>()); },
       "cannot downcast to oskelbytes::persistent::index_set::kinds::bitmap::BitmapIndexBuilder"},
      {[] {
         Hash4IndexBuilder::for_data_size(1).merge(
             std::unique_ptr<IndexKindBuilder>(std::make_unique<BTree4IndexBuilder>()));
       },
       "cannot downcast to oskelbytes::persistent::index_set::kinds::hashmap::Hash4IndexBuilder"},
      {[] { BTree4IndexBuilder().merge(std::make_unique<BitmapIndexBuilder>(3)); },
       "cannot downcast to oskelbytes::persistent::index_set::kinds::btree::BTree4IndexBuilder"},
      {[] {
         // The first slot belongs to make_id(1), so mark_hit finds the id but reaches a slot that
         // take() has already emptied. Reading an empty slot and taking from one give different
         // messages, hence the separate case after this.
         IndexSetBuilder b(kThree, kPage, 0);
         (void)b.kinds().begin()->second.builder.take();
         (void)b.mark_hit(make_id(1), 0, kTrue);
       },
       "reading uninitialized cell"},
      {[] {
         IndexSetBuilder b(kThree, kPage, 0);
         (void)b.kinds().begin()->second.builder.take();
         (void)b.kinds().begin()->second.builder.take();
       },
       "attempt to take from uninitialized cell"},
  };
  for (const auto& c : cases) {
    auto r = catch_panic(c.run);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // By contrast, an id that was never declared is an ordinary error result, not a panic.
  IndexSetBuilder b(kThree, kPage, 0);
  EXPECT_EQ(b.mark_hit(make_id(5), 0, kTrue).error().message(),
            "the index 05050505-0505-0505-0505-050505050505 was not found");
}

// A page a builder cannot take is refused with the reason under the builder's variant, in the
// index set domain; the engine's own hits, so internal.
TEST(IndexSetBuilderState, PageRefusalsNameTheirReason) {
  // Both builders are used directly, without an IndexSetBuilder around them. They must be declared
  // before the table, since its initialisers already make the refused calls and store the results.
  BTree4IndexBuilder tree;
  BitmapIndexBuilder bitmap(40);
  struct Case {
    // Each refused page is the first one past the limit: 2^32 = 4294967296 is one more than 32
    // bits can hold, and a bitmap of 40 pages ends at page 39.
    const char* name;
    Result<void, IndexSetError> refused;
    IndexSetError::Kind kind;
    const char* reason;
  } cases[] = {
      {"tree page beyond 32 bits", tree.mark_hit(std::uint64_t{1} << 32, Bytes{1}),
       IndexSetError::Kind::PageOverflow, "page 4294967296 does not fit 32 bits"},
      {"bitmap page past its end", bitmap.mark_hit(40, kTrue), IndexSetError::Kind::InvalidArgument,
       "page 40 is outside a bitmap of 40 pages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.refused.has_value());
    EXPECT_EQ(c.refused.error().kind(), c.kind);
    const auto cause = c.refused.error().cause();
    // Guards the dereferences below; an error without a cause ends the test here.
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->message(), c.reason);
    EXPECT_TRUE(cause->is(kIndexSetDomain));
    // The category separates the two sources of failure: these refusals are internal, while bytes
    // that do not restore are corruption.
    EXPECT_EQ(c.refused.error().to_error().root().category(), ErrorCategory::kInternal);
  }
}

}  // namespace
}  // namespace oskel::bytes
