// Bin sets and their builders: the store forms the builders choose at the thresholds, walks that
// cross block boundaries, and the set operations and builders against std::set on random rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "oskel/columns/read/mask/bin_set.h"
#include "oskel/columns/read/mask/bin_set_builder.h"
#include "oskel/runtime/alloc.h"
#include "oskel/std/panic.h"

namespace oskel::columns {
namespace {

using Form = BinSetStore::Form;
using Rows = std::set<std::uint64_t>;

// Only Panic is caught here. An exception of another type passes through to gtest, which reports
// it as a failure of the running test.
template <class F>
std::string panic_message(F&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  return "";
}

// Collecting into a std::set hides the order of the visits and a row visited twice, so this
// compares membership alone. expect_well_formed covers order and counts.
Rows members(const BinSet& b) {
  Rows out;
  b.for_each_member([&](std::uint64_t r) { out.insert(r); });
  return out;
}

// Stores in increasing block order, counts exact, lists strictly increasing.
void expect_well_formed(const BinSet& b) {
  std::uint64_t last_high = 0;
  bool first = true;
  for (const BinSetStore& s : b.stores()) {
    EXPECT_EQ(s.high & kBinLowMask, 0u);
    // The first store may be block 0, whose high equals the initial last_high, so the strict
    // comparison has to start with the second store.
    if (!first) {
      EXPECT_GT(s.high, last_high);
    }
    first = false;
    last_high = s.high;
    if (s.is_bitmap()) {
      // A failed ASSERT returns from this helper only; the calling test goes on.
      ASSERT_EQ(s.words.size(), kBitmapWords);
      std::uint64_t n = 0;
      for (std::uint64_t w : s.words) n += std::popcount(w);
      EXPECT_EQ(n, s.count);
    } else {
      EXPECT_EQ(s.list.size(), s.count);
      // The predicate matches a neighbour that is equal or smaller, so finding none proves the
      // list is strictly increasing: {1, 3, 3} would stop at the first 3.
      EXPECT_TRUE(std::adjacent_find(s.list.begin(), s.list.end(),
                                     [](auto a, auto b) { return a >= b; }) == s.list.end());
    }
  }
}

// push_row_index panics when a row is pushed twice in a row. The std::set supplies the rows unique
// and ascending, so callers may list them in any order.
BinSet built(const Rows& rows) {
  BinSetBuilder b;
  for (std::uint64_t r : rows) b.push_row_index(r);
  return std::move(b).finish();
}

// Walks [start, end) with a single cursor, restarting at the end of the last run. The walk stops
// at the first step that is not a Run, whether Beyond or Exhausted. Adjacent runs are kept apart,
// which lets tests see where a run was split.
std::vector<RowRange> runs_of(const BinSet& b, std::uint64_t start, std::uint64_t end) {
  std::vector<RowRange> out;
  BinSetCursor c;
  for (std::uint64_t at = start;;) {
    const BinSetStep s = b.next_run(c, at, end);
    if (s.kind != BinSetStep::Kind::Run) break;
    out.push_back({s.start, s.end});
    at = s.end;
  }
  return out;
}

TEST(BinSetBuilder, FormsChosenAtTheThresholds) {
  {
    BinSet none = BinSetBuilder().finish();
    EXPECT_TRUE(none.stores().empty());
  }
  {
    BinSetBuilder b;
    // The end is exclusive and the range straddles a block boundary: rows 65530 to 65535 give 6
    // members in block 0, rows 65536 to 65539 give 4 in the next.
    b.push_range(65530, 65540);
    BinSet s = std::move(b).finish();
    ASSERT_EQ(s.stores().size(), 2u);
    EXPECT_EQ(s.stores()[0].form, Form::List);
    EXPECT_EQ(s.stores()[0].count, 6u);
    EXPECT_EQ(s.stores()[1].high, 65536u);
    EXPECT_EQ(s.stores()[1].count, 4u);
  }
  // A list takes up to 2,048 members of a pushed range; one more turns the block into a bitmap.
  for (auto [end, form] : {std::pair{2049u, Form::Bitmap}, std::pair{2048u, Form::List}}) {
    BinSetBuilder b;
    b.push_range(0, end);
    BinSet s = std::move(b).finish();
    ASSERT_EQ(s.stores().size(), 1u);
    EXPECT_EQ(s.stores()[0].form, form);
    EXPECT_EQ(s.stores()[0].count, end);
    expect_well_formed(s);
  }
  {
    // 257 bytes cover 2,056 rows: the block becomes a bitmap though it holds 257 members.
    BinSetBuilder b;
    // 0x01 sets the lowest bit of its byte, so the members are rows 0, 8, 16 and so on up to 2048.
    std::vector<std::uint8_t> bytes(257, 0x01);
    b.push_bit_bytes(0, bytes);
    BinSet s = std::move(b).finish();
    ASSERT_EQ(s.stores().size(), 1u);
    EXPECT_EQ(s.stores()[0].form, Form::Bitmap);
    EXPECT_EQ(s.stores()[0].count, 257u);
  }
  {
    BinSetBuilder b;
    // A repeated zero byte opens no block, unlike the literal zero bytes in the next case.
    b.push_repeated_bit_byte(0, 0, 1000);
    EXPECT_TRUE(std::move(b).finish().stores().empty());
  }
  {
    // Bytes without a set bit still open their block: one list of count 0.
    BinSetBuilder b;
    std::vector<std::uint8_t> zeros(8, 0);
    b.push_bit_bytes(0, zeros);
    BinSet s = std::move(b).finish();
    ASSERT_EQ(s.stores().size(), 1u);
    EXPECT_EQ(s.stores()[0].form, Form::List);
    EXPECT_EQ(s.stores()[0].count, 0u);
  }
  {
    BinSetBuilder b;
    b.push_row_index(7);
    EXPECT_EQ(panic_message([&] { b.push_row_index(7); }), "last: 7, ix: 7");
  }
}

TEST(BinSetStore, ReserveAndRemoveRange) {
  // reserve looks at the count plus the room asked for: 2,047 + 1 still fits a list, 2,048 + 1
  // does not. Converting leaves the count alone, since nothing has been added yet.
  for (auto [n, form] : {std::pair{2048u, Form::Bitmap}, std::pair{2047u, Form::List}}) {
    std::vector<std::uint16_t> list(n);
    for (std::uint16_t i = 0; i < n; ++i) list[i] = i;
    BinSetStore s = BinSetStore::make_list(0, list);
    s.reserve(1);
    EXPECT_EQ(s.form, form);
    EXPECT_EQ(s.count, n);
  }
  BinSetStore s = BinSetStore::make_list(65536, {1, 65530, 65535});
  // The range runs past this block, so it is clipped there: lows 65530 and 65535 go, low 1 stays.
  // The result, 131072, is the start of the following block, where a removal spanning several
  // blocks would carry on.
  EXPECT_EQ(s.remove_range(65536 + 65000, 200000), 131072u);
  EXPECT_EQ(s.list, (std::vector<std::uint16_t>{1}));
  // Rows 0 to 9 belong to block 0 while this store covers 65536 to 131071. A range that misses the
  // store is a caller error and panics.
  EXPECT_EQ(panic_message([&] { s.remove_range(0, 10); }), "range does not overlap this store");
}

TEST(BinSet, SeeksAndRunsAcrossBlocks) {
  Rows rows;
  for (std::uint64_t r = 65530; r <= 65540; ++r) rows.insert(r);
  {
    // Block 0 as a bitmap: the run continues into block 65,536.
    BinSetStore block0 = BinSetStore::make_bitmap(0);
    // The upper bits of the row pick the word and the low six the bit: 65530 is bit 58 of word
    // 1023, the last word of the block.
    for (std::uint64_t r = 65530; r < 65536; ++r) block0.words[r >> 6] |= 1ull << (r & 63);
    // The words were written directly, so the count has to be set by hand to match.
    block0.count = 6;
    BinSet set({block0, BinSetStore::make_list(65536, {0, 1, 2, 3, 4})});
    EXPECT_EQ(runs_of(set, 0, 200000), (std::vector<RowRange>{{65530, 65541}}));
    // The same members with block 0 as a list: two runs.
    BinSet lists = built(rows);
    EXPECT_EQ(lists.stores()[0].form, Form::List);
    // A list run ends at the block boundary even when the next row is a member, so the end of a
    // run does not prove that a gap follows.
    EXPECT_EQ(runs_of(lists, 0, 200000), (std::vector<RowRange>{{65530, 65536}, {65536, 65541}}));
    // An end inside a run cuts it; the next call from there continues it.
    EXPECT_EQ(runs_of(set, 0, 65533), (std::vector<RowRange>{{65530, 65533}}));
    BinSetCursor c;
    EXPECT_EQ(set.next_run(c, 0, 65533).end, 65533u);
    BinSetStep rest = set.next_run(c, 65533, 70000);
    EXPECT_EQ(rest.start, 65533u);
    EXPECT_EQ(rest.end, 65541u);
  }
  {
    // Row 200000 lies in the block starting at 196608, so the two blocks between it and block 0
    // have no store.
    BinSet s = built(Rows{5, 200000, 200003});
    BinSetCursor c;
    // A row inside a block without a store lands on the first member of the next stored block.
    EXPECT_EQ(s.seek(c, 70000), 200000u);
    EXPECT_EQ(s.seek(c, 200000), 200000u);  // the same member again
    EXPECT_EQ(s.seek(c, 200001), 200003u);
    EXPECT_EQ(s.seek(c, 200004), std::nullopt);
    BinSetCursor d;
    // Nothing lies in [6, 100), but a member exists further on. Beyond reports it in start, so a
    // caller can skip straight to 200000; Exhausted, below, means no member is left at all.
    BinSetStep beyond = s.next_run(d, 6, 100);
    EXPECT_EQ(beyond.kind, BinSetStep::Kind::Beyond);
    EXPECT_EQ(beyond.start, 200000u);
    BinSetCursor e;
    EXPECT_EQ(s.next_run(e, 200004, 300000).kind, BinSetStep::Kind::Exhausted);
  }
  {
    // This is the last block of the 64-bit row space. Stepping to the block after it would wrap
    // round to row 0, so the walk panics instead.
    BinSetStore last = BinSetStore::make_list(UINT64_MAX - kBinLowMask, {0, 1});
    BinSet s({last});
    BinSetCursor c;
    EXPECT_EQ(panic_message([&] { s.next_run(c, 0, UINT64_MAX); }),
              "overflow incrementing high-order bits");
  }
}

TEST(BinSet, SetOperationsOnStores) {
  auto bitmap = [](std::uint64_t high, std::initializer_list<std::uint16_t> lows, int filler) {
    BinSetStore s = BinSetStore::make_bitmap(high);
    for (auto l : lows) s.words[l >> 6] |= 1ull << (l & 63);
    for (int i = 0; i < filler; ++i) s.words[500 + i] = ~0ull;
    std::uint64_t n = 0;
    for (auto w : s.words) n += std::popcount(w);
    // The count is recomputed from the finished words, so a low listed twice would still be
    // counted once.
    s.count = n;
    return s;
  };
  {
    BinSet a({bitmap(0, {1, 2, 3, 9}, 0)});
    BinSet b({bitmap(0, {1, 2, 3, 10}, 0)});
    BinSet both = BinSet::intersection(a, b);
    ASSERT_EQ(both.stores().size(), 1u);
    // Intersecting two bitmaps keeps the bitmap form even for 3 members; the result is not turned
    // back into a list.
    EXPECT_EQ(both.stores()[0].form, Form::Bitmap);
    EXPECT_EQ(both.size(), 3u);
  }
  {
    BinSet both = BinSet::intersection(built({1, 2}), built({3, 4}));
    // Both inputs have a store for block 0, yet an intersection without members leaves no store
    // behind.
    EXPECT_TRUE(both.stores().empty());
  }
  {
    Rows evens, odds;
    for (std::uint64_t i = 0; i < 2000; ++i) {
      evens.insert(2 * i);
      odds.insert(2 * i + 1);
    }
    BinSet u = BinSet::union_of(built(evens), built(odds));
    ASSERT_EQ(u.stores().size(), 1u);
    // Each input holds 2,000 rows and is a list. Their union stays a list at 4,000, so the 2,048
    // limit of the builder is no upper bound on the length of a list.
    EXPECT_EQ(u.stores()[0].form, Form::List);
    EXPECT_EQ(u.size(), 4000u);
  }
  {
    BinSet a = built({1, 2, 3, 70000});
    a.subtract(built({1, 2, 3}));
    // Subtracting leaves the emptied store in place with count 0, whereas intersection drops it.
    // Code that walks the stores must accept empty ones.
    ASSERT_EQ(a.stores().size(), 2u);
    EXPECT_EQ(a.stores()[0].count, 0u);
    EXPECT_EQ(a.size(), 1u);
  }
}

TEST(BinSetIntersectionBuilder, KeepsConfirmedMembers) {
  // A bitmap of 5,000 members: confirming 1,000 of them makes a list, 1,024 keeps a bitmap.
  for (auto [confirmed, form] : {std::pair{1000u, Form::List}, std::pair{1024u, Form::Bitmap}}) {
    BinSetBuilder b;
    b.push_range(0, 5000);
    BinSetIntersectionBuilder ib(std::move(b).finish());
    // Both counts are multiples of 8, so the 125 or 128 full bytes confirm exactly that many rows.
    // Rows from there up to 4999 are never fed, and finish drops them.
    std::vector<std::uint8_t> bytes(confirmed / 8, 0xFF);
    EXPECT_EQ(ib.and_bit_bytes(0, bytes), BinSetFeed::Continue);
    BinSet s = std::move(ib).finish();
    ASSERT_EQ(s.stores().size(), 1u);
    EXPECT_EQ(s.stores()[0].form, form);
    EXPECT_EQ(s.size(), confirmed);
    Rows want;
    for (std::uint64_t r = 0; r < confirmed; ++r) want.insert(r);
    EXPECT_EQ(members(s), want);
  }
  {
    BinSetIntersectionBuilder ib(built({3, 65536 + 4}));
    std::vector<std::uint8_t> bytes(4, 0xFF);
    // Row 131072 is past the last member, 65540, so no later input can confirm anything and the
    // caller may stop feeding.
    EXPECT_EQ(ib.and_bit_bytes(131072, bytes), BinSetFeed::SourceExhausted);
  }
  {
    BinSetIntersectionBuilder ib(built({3, 4, 9}));
    // Ten zero bytes clear rows 0 to 79, which takes out all three members. The answer is still
    // Continue, and finish then leaves out the empty store.
    EXPECT_EQ(ib.and_repeated_bit_byte(0, 0, 10), BinSetFeed::Continue);
    EXPECT_TRUE(std::move(ib).finish().stores().empty());
  }
}

TEST(BinSetUnionBuilder, AddsRowsAndKeepsUntouchedStores) {
  {
    BinSetUnionBuilder ub(built({1, 131072 + 5}));
    // Bits count from the lowest up: 0x01 is row 0 of the block and 0x80 in the second byte is row
    // 8 + 7 = 15. The block is new and has to land between the two existing stores.
    std::vector<std::uint8_t> bytes{0x01, 0x80};
    ub.or_bit_bytes(65536, bytes);
    BinSet s = std::move(ub).finish();
    ASSERT_EQ(s.stores().size(), 3u);
    EXPECT_EQ(s.stores()[0].list, (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(s.stores()[1].list, (std::vector<std::uint16_t>{0, 15}));
    EXPECT_EQ(s.stores()[2].list, (std::vector<std::uint16_t>{5}));
  }
  {
    Rows rows;
    for (std::uint64_t i = 0; i < 2000; ++i) rows.insert(1000 + 3 * i);
    BinSetUnionBuilder ub(built(rows));
    // The bytes add rows 0 to 799, all below the first member at 1000. 2,000 + 800 is over the
    // list limit, so the list becomes a bitmap and must carry its old members along.
    std::vector<std::uint8_t> bytes(100, 0xFF);
    ub.or_bit_bytes(0, bytes);
    BinSet s = std::move(ub).finish();
    ASSERT_EQ(s.stores().size(), 1u);
    EXPECT_EQ(s.stores()[0].form, Form::Bitmap);
    for (std::uint64_t r = 0; r < 800; ++r) rows.insert(r);
    EXPECT_EQ(members(s), rows);
  }
}

// Random rows in a few blocks, dense or sparse, so that every form and transition is met.
Rows random_rows(std::mt19937_64& rng) {
  Rows rows;
  std::uniform_int_distribution<int> blocks(1, 4);
  const int n = blocks(rng);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t block = std::uniform_int_distribution<std::uint64_t>(0, 5)(rng) * 65536;
    const int kind = std::uniform_int_distribution<int>(0, 3)(rng);
    // An upper bound, not an exact size: rows are drawn with repeats, and the same block may be
    // picked again in a later pass.
    const std::uint64_t members = kind == 0 ? 10 : kind == 1 ? 1500 : kind == 2 ? 2100 : 30000;
    const std::uint64_t lo = std::uniform_int_distribution<std::uint64_t>(0, 60000)(rng);
    // A width close to the number of draws packs the rows into long runs, a large one scatters
    // them.
    const std::uint64_t width = std::uniform_int_distribution<std::uint64_t>(members, 65536)(rng);
    for (std::uint64_t k = 0; k < members; ++k) {
      // The mask wraps the row back into its own block: lo 60000 plus 10000 becomes 4464 rather
      // than spilling into the next block.
      const std::uint64_t low =
          (lo + std::uniform_int_distribution<std::uint64_t>(0, width - 1)(rng)) & kBinLowMask;
      rows.insert(block + low);
    }
  }
  return rows;
}

// The bytes of a bit stream for `rows` over [0, end).
std::vector<std::uint8_t> bit_bytes(const Rows& rows, std::uint64_t end) {
  // Rounds up, so an end of 9 needs two bytes; bits past the end stay clear.
  std::vector<std::uint8_t> bytes((end + 7) / 8, 0);
  for (std::uint64_t r : rows)
    if (r < end) bytes[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
  return bytes;
}

TEST(BinSet, OperationsAndBuildersAgreeWithStdSet) {
  // The fixed seed repeats the same rows on each run with a given standard library, so the round
  // number in a failure is enough to find it again.
  std::mt19937_64 rng(50);
  for (int round = 0; round < 25; ++round) {
    const Rows a = random_rows(rng);
    const Rows b = random_rows(rng);
    const BinSet sa = built(a);
    const BinSet sb = built(b);
    expect_well_formed(sa);
    ASSERT_EQ(members(sa), a);
    ASSERT_EQ(sa.size(), a.size());

    Rows both, either, minus;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(both, both.end()));
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::inserter(either, either.end()));
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(minus, minus.end()));

    const BinSet i = BinSet::intersection(sa, sb);
    expect_well_formed(i);
    EXPECT_EQ(members(i), both);
    // In place: the same members, stores and forms as the new set, from either side.
    BinSet narrowed = sa;
    narrowed.intersect_with(sb);
    EXPECT_EQ(narrowed, i);
    BinSet narrowed_other = sb;
    narrowed_other.intersect_with(sa);
    // From this side just the members are compared, not the stores and their forms.
    EXPECT_EQ(members(narrowed_other), both);
    BinSet self = sa;
    // Source and target are the same object here, so the stores must not be overwritten before
    // they are read.
    self.intersect_with(self);
    EXPECT_EQ(self, sa);
    const BinSet u = BinSet::union_of(sa, sb);
    expect_well_formed(u);
    EXPECT_EQ(members(u), either);
    BinSet in_place = sa;
    in_place.unite(sb);
    expect_well_formed(in_place);
    EXPECT_EQ(members(in_place), either);
    BinSet d = sa;
    d.subtract(sb);
    expect_well_formed(d);
    EXPECT_EQ(members(d), minus);
    EXPECT_EQ(d.size(), minus.size());

    // The byte builders over b's bits, fed in pieces of random length, some of them repeated.
    const std::uint64_t end = 6 * 65536;
    const std::vector<std::uint8_t> bytes = bit_bytes(b, end);
    BinSetBuilder pushed;
    // Two builders start from a and are fed the bits of b, so they must end as the intersection
    // and the union; the plain builder must reproduce b.
    BinSetIntersectionBuilder anded(sa);
    BinSetUnionBuilder ored(sa);
    bool exhausted = false;
    for (std::size_t at = 0; at < bytes.size();) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, 3000)(rng);
      n = std::min(n, bytes.size() - at);
      const std::uint64_t row = 8 * at;
      // A stretch of one byte value goes as a repeat.
      std::size_t same = 1;
      while (at + same < bytes.size() && bytes[at + same] == bytes[at]) ++same;
      // Shorter repeats go as literal bytes. Just the start of a piece is tested, so a literal
      // piece may also contain long repeats further in.
      if (same >= 3) {
        pushed.push_repeated_bit_byte(row, bytes[at], same);
        if (!exhausted)
          exhausted =
              anded.and_repeated_bit_byte(row, bytes[at], same) == BinSetFeed::SourceExhausted;
        ored.or_repeated_bit_byte(row, bytes[at], same);
        at += same;
        continue;
      }
      const std::span<const std::uint8_t> piece(bytes.data() + at, n);
      pushed.push_bit_bytes(row, piece);
      // Once the intersection builder reports exhaustion it is fed no more, while the other two
      // still need the remaining rows of b.
      if (!exhausted) exhausted = anded.and_bit_bytes(row, piece) == BinSetFeed::SourceExhausted;
      ored.or_bit_bytes(row, piece);
      at += n;
    }
    const BinSet p = std::move(pushed).finish();
    expect_well_formed(p);
    EXPECT_EQ(members(p), b);
    const BinSet ai = std::move(anded).finish();
    expect_well_formed(ai);
    EXPECT_EQ(members(ai), both) << "round " << round;
    const BinSet ou = std::move(ored).finish();
    expect_well_formed(ou);
    EXPECT_EQ(members(ou), either) << "round " << round;

    // Ranges and run walks give back the members.
    Rows from_ranges;
    BinSet::Ranges ranges = u.ranges();
    while (auto r = ranges.next())
      for (std::uint64_t x = r->start; x < r->end; ++x) from_ranges.insert(x);
    EXPECT_EQ(from_ranges, either);
    Rows from_runs;
    for (const RowRange& r : runs_of(u, 0, end))
      for (std::uint64_t x = r.start; x < r.end; ++x) from_runs.insert(x);
    EXPECT_EQ(from_runs, either);
  }
}

}  // namespace
}  // namespace oskel::columns

namespace oskel::columns {
namespace {

// The vector and SSE paths of combining bitmap stores give the same words and count as a plain
// loop (the vector path only where the processor has it).
// Bitmap storage of dropped sets is reused on the thread: a set made from reused storage holds
// exactly its own members (nothing of the set that had the storage before), and the thread's
// allocation account sees the storage as allocated while a set holds it and freed once it is
// dropped, however often it is reused. A thread that ends frees what it kept.
TEST(BinSet, ReusedBitmapStorageHoldsOnlyItsOwnSetAndIsCountedAsFreed) {
  std::mt19937_64 rng(5);
  auto dense = [&](std::uint64_t blocks) {
    Rows rows;
    // About three rows in four are kept, and about nine in sixteen survive an intersection, so the
    // blocks are far above the list limit and use bitmap storage.
    for (std::uint64_t r = 0; r < blocks * kBinBlockRows; ++r)
      if ((rng() & 3) != 0) rows.insert(r);
    return rows;
  };
  const Rows ra = dense(3), rb = dense(3), rc = dense(3);
  const BinSet a = built(ra), b = built(rb), c = built(rc);
  Rows ab, ac;
  std::set_intersection(ra.begin(), ra.end(), rb.begin(), rb.end(), std::inserter(ab, ab.end()));
  std::set_intersection(ra.begin(), ra.end(), rc.begin(), rc.end(), std::inserter(ac, ac.end()));
  // Taken after the inputs are built, so the final comparison sees just what the rounds leave
  // behind.
  const std::uint64_t start = runtime::current_account_bytes();
  for (int round = 0; round < 6; ++round) {
    // Alternating the second operand means that reused storage last held a different result; a
    // word not overwritten would show up as a wrong member.
    const bool with_b = round % 2 == 0;
    BinSet r = BinSet::intersection(a, with_b ? b : c);
    ASSERT_EQ(r.stores().size(), 3u);
    for (const BinSetStore& s : r.stores()) EXPECT_TRUE(s.is_bitmap());
    EXPECT_GE(runtime::current_account_bytes(), start + 3 * kBitmapBytes) << round;
    expect_well_formed(r);
    EXPECT_EQ(members(r), with_b ? ab : ac) << round;
    // Copies take storage the same way.
    BinSet copy = r;
    EXPECT_EQ(members(copy), members(r));
  }
  EXPECT_EQ(runtime::current_account_bytes(), start);
  // The baseline is read inside the new thread, so the comparison stays on that thread. The join
  // keeps a, b and ab alive while it uses them by reference.
  std::thread([&] {
    const std::uint64_t there = runtime::current_account_bytes();
    for (int round = 0; round < 3; ++round) {
      BinSet r = BinSet::intersection(a, b);
      EXPECT_EQ(members(r), ab);
    }
    EXPECT_EQ(runtime::current_account_bytes(), there);
  }).join();
}

TEST(BinSet, BitmapCombiningPathsAgree) {
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> a(kBitmapWords), b(kBitmapWords);
  for (int round = 0; round < 20; ++round) {
    for (std::size_t i = 0; i < kBitmapWords; ++i) {
      // The fixed patterns force the extremes: in round 0 one side is all ones and the other all
      // zeros, so AND counts 0 and OR counts 65,536, one more than 16 bits can hold.
      a[i] = round % 3 == 0 ? ~0ull : rng();
      b[i] = round % 5 == 0 ? 0 : rng() & rng();
    }
    for (bool is_or : {false, true}) {
      std::vector<std::uint64_t> want(kBitmapWords);
      std::uint64_t count = 0;
      for (std::size_t i = 0; i < kBitmapWords; ++i) {
        want[i] = is_or ? a[i] | b[i] : a[i] & b[i];
        count += std::popcount(want[i]);
      }
      for (bool vector : {false, true}) {
        // Running the vector path on a processor without AVX2 would execute instructions it does
        // not have.
        if (vector && !__builtin_cpu_supports("avx2")) continue;
        // A fresh buffer for each path keeps the result of one from hiding words that the other
        // fails to write.
        std::vector<std::uint64_t> out(kBitmapWords);
        EXPECT_EQ(detail::combine_bitmaps(a.data(), b.data(), out.data(), is_or, vector), count);
        EXPECT_EQ(out, want);
      }
    }
  }
}

}  // namespace
}  // namespace oskel::columns
