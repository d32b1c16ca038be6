// Row masks over bin sets (combining, deselecting, walking) and the run-length bit streams that
// become or narrow them, read from streams written by hand into a real span file.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/mask/bin_set_builder.h"
#include "oskel/columns/read/rle/bit_stream.h"
#include "oskel/std/panic.h"
#include "support/column_spans.h"

namespace oskel::columns {
namespace {

using namespace testing;

// Runs f and returns the message of the Panic it throws, or an empty string when f returns
// normally. Exceptions of other types pass through to the caller.
template <class F>
std::string panic_message(F&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  return "";
}

// Drains the mask's row iterator into a set, so the comparisons below see which rows are selected
// but not the order or repetition in which they came out.
std::set<std::uint64_t> selected_rows(const RowMask& m) {
  std::set<std::uint64_t> out;
  RowMaskRows rows(m);
  while (auto r = rows.next()) out.insert(*r);
  return out;
}

RowMask mask_of(std::uint64_t len, std::initializer_list<std::uint64_t> rows) {
  BinSetBuilder b;
  for (auto r : rows) b.push_row_index(r);
  return RowMask::from_bin_set(std::move(b).finish(), len);
}

TEST(RowMask, FormsFromBinSets) {
  // With zero rows a mask is both full and empty; an empty bin set yields Empty even then.
  EXPECT_EQ(RowMask::from_bin_set(BinSet(), 0).kind(), RowMask::Kind::Empty);
  EXPECT_EQ(RowMask::from_bin_set(BinSet(), 9).kind(), RowMask::Kind::Empty);
  // Three members over three rows cover everything, so the set is turned into All; one row more
  // and it stays Partial.
  EXPECT_EQ(mask_of(3, {0, 1, 2}).kind(), RowMask::Kind::All);
  EXPECT_EQ(mask_of(4, {0, 1, 2}).kind(), RowMask::Kind::Partial);
  EXPECT_EQ(panic_message([] {
              mask_of(2, {0, 1, 2});
            }),
            "`BinSet` length 3 exceeds underlying rowset count 2");
  // Over zero rows both questions are vacuously true, whichever form the mask has.
  for (const RowMask& m : {RowMask::all(0), RowMask::empty(0)}) {
    EXPECT_TRUE(m.selects_all());
    EXPECT_TRUE(m.selects_none());
  }
  RowMask full = RowMask::all(5);
  EXPECT_FALSE(full.into_partial_bins());
  EXPECT_EQ(full.into_partial_bins().error().message(), "mask is not partial");
}

TEST(RowMask, CombiningAndDeselecting) {
  {
    // Subtracting everything leaves a Partial mask with no members, not Empty. Code that needs to
    // know whether rows remain must ask selects_none or count rather than look at kind.
    RowMask m = RowMask::all(1);
    m.subtract(RowMask::all(1));
    EXPECT_EQ(m.kind(), RowMask::Kind::Partial);
    EXPECT_TRUE(m.selects_none());
    EXPECT_EQ(m.count(), 0u);
  }
  {
    RowMask m = RowMask::all(10);
    // The range lies wholly past the ten rows, so nothing is removed, but the mask still changes
    // form: Partial, with all ten rows in its set.
    m.deselect_range(12, 20);
    EXPECT_EQ(m.kind(), RowMask::Kind::Partial);
    EXPECT_TRUE(m.selects_all());
    m.deselect_from(4);
    EXPECT_EQ(selected_rows(m), (std::set<std::uint64_t>{0, 1, 2, 3}));
  }
  {
    const RowMask p = mask_of(100, {1, 2, 70});
    const RowMask a = RowMask::all(100).and_(p);
    EXPECT_EQ(a.bins(), p.bins());  // the partial mask itself
    // Disjoint masks give a set of their own with no members, and the form again stays Partial.
    const RowMask none = p.and_(mask_of(100, {3}));
    EXPECT_NE(none.bins(), p.bins());
    EXPECT_EQ(none.kind(), RowMask::Kind::Partial);
    EXPECT_TRUE(none.selects_none());
  }
  {
    // Copy on write: changing a copy leaves the original as it was.
    const RowMask p = mask_of(200000, {1, 2, 70000});
    // Row 70000 sits far from rows 1 and 2, so the steps below also cover sets whose members do
    // not fit in 16 bits.
    RowMask q = p;
    q.deselect_range(0, 3);
    EXPECT_EQ(selected_rows(p), (std::set<std::uint64_t>{1, 2, 70000}));
    EXPECT_EQ(selected_rows(q), (std::set<std::uint64_t>{70000}));
    // Rows 1 and 2 were just removed from q, so they can only come back if p still holds them.
    q.or_assign(p);
    EXPECT_EQ(selected_rows(q), (std::set<std::uint64_t>{1, 2, 70000}));
    q.subtract(mask_of(200000, {2}));
    EXPECT_EQ(selected_rows(q), (std::set<std::uint64_t>{1, 70000}));
    q.and_assign(mask_of(200000, {1, 5}));
    EXPECT_EQ(selected_rows(q), (std::set<std::uint64_t>{1}));
    EXPECT_EQ(selected_rows(p), (std::set<std::uint64_t>{1, 2, 70000}));
    // A copy still sharing the original's set is narrowed without touching the original; its
    // own set, no longer shared, is then narrowed in place.
    RowMask shared = p;
    // Row 9 is not in p, so the intersection is rows 2 and 70000.
    shared.and_assign(mask_of(200000, {2, 70000, 9}));
    EXPECT_EQ(selected_rows(shared), (std::set<std::uint64_t>{2, 70000}));
    EXPECT_EQ(selected_rows(p), (std::set<std::uint64_t>{1, 2, 70000}));
    shared.and_assign(mask_of(200000, {70000}));
    EXPECT_EQ(selected_rows(shared), (std::set<std::uint64_t>{70000}));
    RowMask full = RowMask::all(200000);
    full.subtract(p);
    // 200000 rows less the three in p.
    EXPECT_EQ(full.count(), 199997u);
    EXPECT_FALSE(full.bins()->contains(70000));
  }
  // Masks over different row counts, here 3 and 4, must not be combined. Only the fact of the
  // panic is checked, not its wording.
  EXPECT_NE(panic_message([] {
              RowMask m = RowMask::all(3);
              m.and_assign(RowMask::all(4));
            }),
            "");
}

TEST(RowMask, TraversalWalksRunByRun) {
  const RowMask m = mask_of(40, {5, 6, 7, 8, 9, 20});
  // The traversal carries the position from one call to the next, so the ranges asked for below
  // move forward. Each call returns the next selected run clipped to the given range, or nullopt
  // if the range holds none.
  MaskTraversal t = m.traversal();
  EXPECT_EQ(m.traverse_checked(t, 3, 3), std::nullopt);
  // The run of rows 5 to 9 is cut at 8; the call for 8 to 15 below picks up the remainder, rows 8
  // and 9.
  EXPECT_EQ(m.traverse_checked(t, 0, 8), (RowRange{5, 8}));
  EXPECT_EQ(m.traverse_checked(t, 8, 8), std::nullopt);
  EXPECT_EQ(m.traverse_checked(t, 8, 15), (RowRange{8, 10}));
  EXPECT_EQ(m.traverse_checked(t, 10, 15), std::nullopt);  // next selected is 20
  EXPECT_EQ(m.traverse_checked(t, 15, 18), std::nullopt);
  EXPECT_EQ(m.traverse_checked(t, 18, 30), (RowRange{20, 21}));
  EXPECT_EQ(m.traverse_checked(t, 21, 30), std::nullopt);

  // Starts over with a new traversal, because t has already moved past both runs. Rows are asked
  // for in ascending order.
  MaskTraversal c = m.traversal();
  for (std::uint64_t row = 0; row < 40; ++row)
    EXPECT_EQ(m.contains_in_order(c, row), (row >= 5 && row <= 9) || row == 20) << row;

  // A traversal belongs to the form of mask that made it: one taken from an All mask panics on a
  // Partial mask, although both cover 40 rows.
  MaskTraversal full = RowMask::all(40).traversal();
  EXPECT_EQ(panic_message([&] { (void)m.traverse_checked(full, 0, 5); }),
            "mask traversal does not match mask");
  // Cut to 16 bits these rows would come out as 3 and 9, so this shows that the iterator restores
  // the full row number.
  EXPECT_EQ(selected_rows(mask_of(200000, {65539, 65545})),
            (std::set<std::uint64_t>{65539, 65545}));
}

// Bit streams written into one span; each test reads its streams by index.
struct BitStreams {
  // Declared before span because the span's file is created inside this directory; members are
  // destroyed in reverse, so the span goes first.
  TempDir dir;
  StreamSpan span;
  explicit BitStreams(const std::vector<Bytes>& streams)
      : span(write_streams(dir.file("bits.cols"), streams)) {}
  // Each call builds a new cursor, which lets a test read the same stream several times.
  StreamCursor cursor(std::size_t i) const { return cursor_at(*span.handle, span.ids[i]); }
};

TEST(BitStreams, RunsIndexesAndAdvancing) {
  const BitStreams s({
      {0x00, 0x00, 0x06},        // singles of one byte 0b0000_0110
      {0x90, 0xFF},              // short repeat of 3 x 0xFF
      {0x82, 0x00, 0x00, 0x01},  // 5 zero bytes, then the byte 0x01
      {0x00, 0x00, 0x0B},        // 0b1011
      {0x00, 0x00, 0x05},        // two set bits
      {0xA0, 0x00, 0x01},        // a repeat of width 2
      {0x00, 0x01, 0xFF, 0xF0},  // two singles: bits 0..7 and 12..15
  });
  {
    // Bits count from the lowest one up: 0x06 sets bits 1 and 2, which is the half-open range 1 to
    // 3. The end of the stream is an empty optional, not an error.
    BitRunReader r(s.cursor(0));
    EXPECT_EQ(*r.next(), (RowRange{1, 3}));
    EXPECT_EQ(*r.next(), std::nullopt);
  }
  {
    BitRunReader r(s.cursor(1));
    // The three repeated bytes come back as one run of 24 rows, not one run per byte.
    EXPECT_EQ(*r.next(), (RowRange{0, 24}));
    EXPECT_EQ(*r.next(), std::nullopt);
  }
  {
    BitIndexReader r(s.cursor(2));
    EXPECT_EQ(*r.next(), 40u);
    EXPECT_EQ(*r.next(), std::nullopt);
  }
  {
    BitIndexReader r(s.cursor(3));
    // advance counts set bits, not rows. The set bits are 0, 1 and 3, so skipping two leaves row 3
    // next while position reads 2.
    ASSERT_TRUE(r.advance(2));
    EXPECT_EQ(r.position(), 2u);
    EXPECT_EQ(*r.next(), 3u);
  }
  {
    BitIndexReader r(s.cursor(4));
    auto past = r.advance(3);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "advanced past end of stream");
  }
  {
    BitRunReader r(s.cursor(5));
    auto bad = r.next();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unsupported value width 2");
    RowMask m = RowMask::all(100);
    // The mask reports the same bad stream under its own message, and must not have changed by
    // then.
    auto anded = m.and_bits(s.cursor(5));
    ASSERT_FALSE(anded);
    EXPECT_EQ(anded.error().message(), "unexpected data format");
    EXPECT_EQ(m.kind(), RowMask::Kind::All);  // unchanged
  }
  {
    BitRunReader r(s.cursor(6));
    EXPECT_EQ(*r.next(), (RowRange{0, 8}));
    EXPECT_EQ(*r.next(), (RowRange{12, 16}));
    EXPECT_EQ(*r.next(), std::nullopt);
  }
}

TEST(BitStreams, NarrowAndWidenMasks) {
  const BitStreams s({
      {0x00, 0x00, 0x81},        // rows 0 and 7
      {0x00, 0x01, 0x00, 0x01},  // row 8 only (rows 0..15)
      {0x00, 0x01, 0x00, 0x04},  // row 10: past a row count of 10
      {0x01},                    // a header cut short
      {0x00, 0x05, 0x01},        // singles of 6 bytes, one present
  });
  {
    RowMask m = RowMask::empty(10);
    ASSERT_TRUE(m.and_bits(s.cursor(3)));  // not read: an empty mask stays empty
    EXPECT_EQ(m.kind(), RowMask::Kind::Empty);
    RowMask f = RowMask::all(10);
    ASSERT_TRUE(f.or_bits(s.cursor(3)));
    EXPECT_EQ(f.kind(), RowMask::Kind::All);
  }
  {
    RowMask m = RowMask::all(10);
    // The stream has only one byte, so it says nothing about rows 8 and 9; the intersection drops
    // them.
    ASSERT_TRUE(m.and_bits(s.cursor(0)));
    EXPECT_EQ(m.kind(), RowMask::Kind::Partial);
    EXPECT_EQ(selected_rows(m), (std::set<std::uint64_t>{0, 7}));
    ASSERT_TRUE(m.or_bits(s.cursor(1)));
    EXPECT_EQ(selected_rows(m), (std::set<std::uint64_t>{0, 7, 8}));
    ASSERT_TRUE(m.and_bits(s.cursor(1)));
    EXPECT_EQ(selected_rows(m), (std::set<std::uint64_t>{8}));
  }
  // Bits past the row count are corrupt data, never a stop.
  for (int form = 0; form < 3; ++form) {
    // Covers All and Partial narrowed, and Empty widened. The stray bit is bit 2 of the second
    // byte, row 8 + 2 = 10, one past the last valid row 9.
    RowMask m = form == 0 ? RowMask::all(10) : form == 1 ? RowMask::empty(10) : mask_of(10, {8});
    auto r = form == 1 ? m.or_bits(s.cursor(2)) : m.and_bits(s.cursor(2));
    if (form == 2) {
      // The intersection keeps only rows of the mask; the stray bit is still found.
      ASSERT_FALSE(r);
    } else {
      ASSERT_FALSE(r);
    }
    EXPECT_EQ(r.error().message(), "row index is out of range");
    // Widening a Partial mask is the remaining case. After the error even row 1, selected
    // beforehand, is gone, so a mask must not be used further once this fails.
    RowMask w = mask_of(10, {1});
    auto o = w.or_bits(s.cursor(2));
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), "row index is out of range");
    EXPECT_TRUE(w.selects_none());  // left empty after a failure while walking
  }
  EXPECT_EQ(read_bits_into_bin_set(s.cursor(2), 10).error().message(), "row index is out of range");
  // The stream contradicts the span's row count: the store takes the span for a corrupt file.
  EXPECT_TRUE(bytes::is_corruption_error(read_bits_into_bin_set(s.cursor(2), 10).error()));
  // With one row more the same stream is valid, as row 10 is now the last row.
  EXPECT_EQ(read_bits_into_bin_set(s.cursor(2), 11)->size(), 1u);
  EXPECT_EQ(read_bits_into_bin_set(s.cursor(3), 10).error().message(), "error decoding RLE");
  EXPECT_EQ(read_bits_into_bin_set(s.cursor(4), 10).error().message(),
            "row index is out of range");  // the payload is cut short
}

// Masks narrowed and widened by random bit streams agree with std::set.
TEST(BitStreams, MaskOperationsAgreeWithStdSetOnRandomStreams) {
  // The fixed seed gives the same streams on every run, so a failure can be repeated.
  std::mt19937_64 rng(19);
  const std::uint64_t rows = 3 * 65536 + 1000;
  std::vector<Bytes> streams;
  std::vector<std::set<std::uint64_t>> sets;
  for (int i = 0; i < 6; ++i) {
    std::set<std::uint64_t> set;
    std::vector<std::uint8_t> bytes((rows + 7) / 8, 0);
    // Streams 4 and 5 reuse densities 0 and 1 with fresh random bits, which also pairs different
    // sets of equal density.
    const int density = i % 4;
    for (std::uint64_t r = 0; r < rows; ++r) {
      // Rare rows, one in eight, alternating blocks of 5000 rows, and one in two. A block is
      // exactly 625 equal bytes, which exercises the long repeats.
      const bool on = density == 0   ? rng() % 1000 == 0
                      : density == 1 ? rng() % 8 == 0
                      : density == 2 ? (r / 5000) % 2 == 0
                                     : rng() % 2 == 0;
      if (on) {
        set.insert(r);
        bytes[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
      }
    }
    // Encode: repeats for stretches of one byte, singles otherwise.
    Bytes enc;
    for (std::size_t at = 0; at < bytes.size();) {
      std::size_t same = 1;
      while (at + same < bytes.size() && bytes[at + same] == bytes[at] && same < 2066) ++same;
      // The header stores the length less 19 in 11 bits, hence the limits of 19 and 2066. For 625
      // bytes of 0xFF, n is 606 and the output is 0x4A 0x5E 0xFF; zero bytes use code 0 and carry
      // no value byte.
      if (same >= 19) {
        const std::uint32_t n = same - 19;
        const std::uint8_t code = bytes[at] == 0 ? 0 : 1;
        enc.push_back(static_cast<std::uint8_t>(0x40 | (code << 3) | (n >> 8)));
        enc.push_back(static_cast<std::uint8_t>(n & 0xFF));
        if (code == 1) enc.push_back(bytes[at]);
        at += same;
        continue;
      }
      // Singles store their length less one in 11 bits, so one block holds at most 2048 bytes.
      std::size_t n = std::min<std::size_t>(2048, bytes.size() - at);
      std::size_t k = 1;
      // Grows the block over short runs and stops before a run of 19 or more, which the next pass
      // of the outer loop then writes as a repeat.
      while (k < n) {
        std::size_t run = 1;
        while (at + k + run < bytes.size() && bytes[at + k + run] == bytes[at + k] && run < 19)
          ++run;
        if (run >= 19) break;
        k += run;
      }
      // The last step can jump over a run of up to 18 bytes and pass the 2048 limit; the bytes cut
      // off here open the next block.
      k = std::min(k, n);
      enc.push_back(static_cast<std::uint8_t>((k - 1) >> 8));
      enc.push_back(static_cast<std::uint8_t>((k - 1) & 0xFF));
      enc.insert(enc.end(), bytes.begin() + at, bytes.begin() + at + k);
      at += k;
    }
    streams.push_back(enc);
    sets.push_back(set);
  }
  const BitStreams s(streams);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto read = read_bits_into_bin_set(s.cursor(i), rows);
    ASSERT_TRUE(read) << read.error().message();
    std::set<std::uint64_t> got;
    read->for_each_member([&](std::uint64_t r) { got.insert(r); });
    ASSERT_EQ(got, sets[i]) << i;
    std::set<std::uint64_t> runs;
    // Reads the stream a second way, without a row count, and expands the half-open runs to
    // compare them with the same set.
    BitRunReader rr(s.cursor(i));
    while (auto r = *rr.next())
      for (std::uint64_t x = r->start; x < r->end; ++x) runs.insert(x);
    ASSERT_EQ(runs, sets[i]);
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    for (std::size_t j = 0; j < streams.size(); ++j) {
      RowMask m = RowMask::from_bin_set(*read_bits_into_bin_set(s.cursor(i), rows), rows);
      // Copied before either operation, so both start from the rows of stream i; narrowing m must
      // not show up in n.
      RowMask n = m;
      ASSERT_TRUE(m.and_bits(s.cursor(j)));
      ASSERT_TRUE(n.or_bits(s.cursor(j)));
      std::set<std::uint64_t> both, either;
      std::set_intersection(sets[i].begin(), sets[i].end(), sets[j].begin(), sets[j].end(),
                            std::inserter(both, both.end()));
      std::set_union(sets[i].begin(), sets[i].end(), sets[j].begin(), sets[j].end(),
                     std::inserter(either, either.end()));
      EXPECT_EQ(selected_rows(m), both) << i << " " << j;
      EXPECT_EQ(selected_rows(n), either) << i << " " << j;
      // Index reader advancing agrees with the set too.
      if (sets[j].size() > 3) {
        BitIndexReader ir(s.cursor(j));
        ASSERT_TRUE(ir.advance(3));
        auto it = std::next(sets[j].begin(), 3);
        EXPECT_EQ(*ir.next(), *it);
      }
    }
  }
}

}  // namespace
}  // namespace oskel::columns
