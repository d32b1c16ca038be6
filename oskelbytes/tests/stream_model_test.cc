/*
 * Exercises the in-memory model that tracks a stream's tick buffers and stable spans, each filed
 * twice: by id and by range. The tests change a model through its add, remove, shrink and index
 * set calls, then read both maps to see that they still agree. A change that breaks an invariant
 * stops the program with a fixed message, which panic_message captures, while from_metadata
 * returns the same messages as error values. The snapping tests cover how key bounds move to tick
 * and span edges. The last test compares the span searches with a plain walk over random models.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/stream/stream_model.h"

namespace oskel::bytes {
namespace {

using kerneltest::panic_message;

// Small numbers keep the expected messages readable: id_of(9) appears in them as `9`.
FileId id_of(unsigned n) { return FileId::from_u128(n); }

// Makes a buffer record only; no file is written. The tick range holds a start and a length, not
// an end, so {20, 10} covers 20 up to 30. Passing an interval of 0 with start 0 gives the zero
// range that the model refuses.
IngestBufModel tick_buf(unsigned id, u128 start, std::uint64_t order = 0, u128 interval = 10) {
  IngestBufModel b;
  b.file_id = id_of(id);
  b.path = "b" + std::to_string(id) + ".tick";
  b.tick_range = {start, interval};
  b.order_within_tick = order;
  return b;
}

// Makes a valid span record, again without a file. Logical and physical range start out equal, so
// a test can tell afterwards which of them a change moved. The size is non-zero because adding a
// span of size 0 stops the program.
StableSpanModel stable(unsigned id, u128 start, u128 end) {
  StableSpanModel s;
  s.file_id = id_of(id);
  s.path = "s" + std::to_string(id) + ".span";
  s.logical_range = {start, end};
  s.physical_range = {start, end};
  s.file_size = 100;
  return s;
}

// Ids of a tick's buffers in list order. The tick is looked up by start and interval together, and
// one without a list gives an empty result.
std::vector<unsigned> ids_at(const StreamModel& m, TickRange tick) {
  std::vector<unsigned> out;
  if (const auto* list = m.ticks().by_range().find(tick)) {
    for (const auto& b : *list) out.push_back(static_cast<unsigned>(b.file_id.to_u128()));
  }
  return out;
}

// Buffers added with orders 5, 3 and 3 must come out as 2, 3, 1: sorted by order, with equal
// orders left in the order of adding.
TEST(StreamModel, BuffersOfOneTickKeepOneListInOrder) {
  StreamModel m(TickInterval(10));
  m.add_ingest_buf(tick_buf(1, 20, 5));
  m.add_ingest_buf(tick_buf(2, 20, 3));
  m.add_ingest_buf(tick_buf(3, 20, 3));  // equal order: after the earlier one
  EXPECT_EQ(ids_at(m, {20, 10}), (std::vector<unsigned>{2, 3, 1}));
  m.remove_ingest_buf(id_of(2));
  m.remove_ingest_buf(id_of(3));
  EXPECT_EQ(ids_at(m, {20, 10}), (std::vector<unsigned>{1}));
  ASSERT_TRUE(m.ingest_buf_by_id(id_of(1)));
  EXPECT_EQ(m.ingest_buf(id_of(1)).order_within_tick, 5u);
  // Removing the last buffer must drop the tick's entry along with the id. A leftover empty list
  // would keep by_range from being empty.
  m.remove_ingest_buf(id_of(1));
  EXPECT_TRUE(m.ticks().by_range().empty());
  EXPECT_TRUE(m.ticks().by_id().empty());
  EXPECT_FALSE(m.ingest_buf_by_id(id_of(1)));
}

// Each case makes one forbidden change to a fresh model and compares the full message. Where
// several rules could be broken at once, the message also fixes which check comes first.
TEST(StreamModel, BrokenInvariantsStopWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(StreamModel&)> run;
    std::string message;
  };
  // Every case starts from spans 10..20 and 20..30 (ids 1, 2) and a buffer at tick 40 (id 3).
  const Case cases[] = {
      {"buffer id present, other tick", [](StreamModel& m) { m.add_ingest_buf(tick_buf(3, 70)); },
       "assertion failed: ticks.by_id.insert(buf.file_id(), buf.tick_range()).is_none()"},
      {"zero tick range", [](StreamModel& m) { m.add_ingest_buf(tick_buf(9, 0, 0, 0)); },
       "assertion failed: !buf.tick_range().is_zero()"},
      {"overlapping span", [](StreamModel& m) { m.add_stable_span(stable(9, 15, 25)); },
       "new stable span (StableSpanLogicalRange { start: 15, end: 25 }) overlaps existing span "
       "(10..20)"},
      {"identical span", [](StreamModel& m) { m.add_stable_span(stable(9, 20, 30)); },
       "new stable span (StableSpanLogicalRange { start: 20, end: 30 }) overlaps existing span "
       "(20..30)"},
      {"empty span on a boundary", [](StreamModel& m) { m.add_stable_span(stable(9, 30, 30)); },
       "new stable span (StableSpanLogicalRange { start: 30, end: 30 }) overlaps existing span "
       "(20..30)"},
      {"span over both names the first",
       [](StreamModel& m) { m.add_stable_span(stable(9, 0, 100)); },
       "new stable span (StableSpanLogicalRange { start: 0, end: 100 }) overlaps existing span "
       "(10..20)"},
      {"zero logical range before the overlap check",
       [](StreamModel& m) {
         // The span 0..5 gives the range 0..0 a neighbour on its boundary, a position that counts
         // as an overlap in the 30..30 case above. The zero check must still be the one that
         // answers.
         m.add_stable_span(stable(8, 0, 5));
         m.add_stable_span(stable(9, 0, 0));
       },
       "assertion failed: !span.logical_range().is_zero()"},
      {"zero physical range",
       [](StreamModel& m) {
         // The logical range 50..60 is free and the id is new, so the physical range is the only
         // thing left to refuse.
         StableSpanModel s = stable(9, 50, 60);
         s.physical_range = {0, 0};
         m.add_stable_span(s);
       },
       "assertion failed: !span.physical_range().is_zero()"},
      {"file size 0",
       [](StreamModel& m) {
         StableSpanModel s = stable(9, 50, 60);
         s.file_size = 0;
         m.add_stable_span(s);
       },
       "assertion `left != right` failed\n  left: 0\n right: 0"},
      {"span id present", [](StreamModel& m) { m.add_stable_span(stable(1, 50, 60)); },
       "assertion failed: spans.by_id.insert(span.file_id(), span.logical_range()).is_none()"},
      {"remove a span twice",
       [](StreamModel& m) {
         // The first removal is valid and takes the id out; the message comes from the second.
         m.remove_stable_span(id_of(1));
         m.remove_stable_span(id_of(1));
       },
       "no stable span with id `1` exists"},
      {"remove an absent buffer", [](StreamModel& m) { m.remove_ingest_buf(id_of(9)); },
       "no ingest buf with id `9` exists"},
      {"index set of an absent span",
       [](StreamModel& m) { m.set_stable_span_index_set(id_of(9), std::nullopt); },
       "no stable span with id `9` exists"},
      {"shrink to itself",
       [](StreamModel& m) {
         // A shrink must share keys with the current range and leave some of it out. The same
         // range again leaves nothing out.
         m.shrink_stable_span(id_of(1), {10, 20});
       },
       "attempt to shrink stable span to larger size"},
      {"shrink to a cover",
       [](StreamModel& m) {
         // 5..25 covers all of 10..20, so no key would be given up.
         m.shrink_stable_span(id_of(1), {5, 25});
       },
       "attempt to shrink stable span to larger size"},
      {"shrink apart",
       [](StreamModel& m) {
         // 30..40 has no key in common with 10..20.
         m.shrink_stable_span(id_of(1), {30, 40});
       },
       "attempt to shrink stable span to larger size"},
      {"shrink to an adjacent range",
       [](StreamModel& m) {
         // Ranges are half open, so 20..25 only touches 10..20 and shares no key with it.
         m.shrink_stable_span(id_of(1), {20, 25});
       },
       "attempt to shrink stable span to larger size"},
      {"required buffer", [](StreamModel& m) { (void)m.ingest_buf(id_of(1)); },
       "missing ingest buf"},
      {"required span", [](StreamModel& m) { (void)m.stable_span(id_of(3)); },
       "missing stable span"},
  };
  for (const Case& c : cases) {
    StreamModel m(TickInterval(10));
    m.add_stable_span(stable(1, 10, 20));
    m.add_stable_span(stable(2, 20, 30));
    m.add_ingest_buf(tick_buf(3, 40));
    // The copy is made before the failing change, to show that a copied model does not follow what
    // is done to the original.
    const StreamModel before = m;
    EXPECT_EQ(panic_message([&] { c.run(m); }), c.message) << c.name;
    // The value copied before the failing change still reads as it did.
    EXPECT_EQ(before.spans().size(), 2u) << c.name;
    EXPECT_TRUE(before.stable_span_by_id(id_of(1))) << c.name;
  }
}

// The accepted shrinks from 10..20: cut at the front, cut at the back, cut at the front while
// growing past the old end (12..25), and reduced to the empty range 15..15.
TEST(StreamModel, ShrinkRefilesTheSpanUnderItsNewRange) {
  struct Case {
    StableSpanLogicalRange to;
  };
  for (StableSpanLogicalRange to :
       {StableSpanLogicalRange{12, 20}, StableSpanLogicalRange{10, 18},
        StableSpanLogicalRange{12, 25}, StableSpanLogicalRange{15, 15}}) {
    StreamModel m(TickInterval(10));
    m.add_stable_span(stable(1, 10, 20));
    m.shrink_stable_span(id_of(1), to);
    const StableSpanModel s = m.stable_span(id_of(1));
    EXPECT_EQ(s.logical_range, to);
    // Only the logical range moves. The physical range goes on describing what the file holds.
    EXPECT_EQ(s.physical_range, (StableSpanPhysicalRange{10, 20}));
    // by_id stores the logical range, which is also the key in by_range, so a shrink has to update
    // both. The size check that follows shows that the entry under the old range is gone.
    EXPECT_EQ(*m.spans().by_id().find(id_of(1)), to);
    ASSERT_EQ(m.spans().by_range().size(), 1u);
    EXPECT_EQ(m.spans().by_range().begin()->first, to);
  }
}

TEST(StreamModel, IndexSetChanges) {
  StreamModel m(TickInterval(10));
  m.add_stable_span(stable(1, 10, 20));
  const IndexSetModel first{id_of(50), "a.index", Schema::Stream};
  const IndexSetModel other{id_of(51), "b.index", Schema::Stream};
  m.set_stable_span_index_set(id_of(1), first);
  EXPECT_EQ(m.stable_span(id_of(1)).index_set, first);
  // Clearing names the set it expects to find and acts only on a match, so a late request about
  // one set cannot remove another that has taken its place.
  m.clear_stable_span_index_set(id_of(1), other);  // another set: left in place
  EXPECT_EQ(m.stable_span(id_of(1)).index_set, first);
  m.clear_stable_span_index_set(id_of(1), first);
  EXPECT_FALSE(m.stable_span(id_of(1)).index_set);
  m.set_stable_span_index_set(id_of(1), other);
  // Setting nullopt removes whatever set is there, without the comparison that clearing makes.
  m.set_stable_span_index_set(id_of(1), std::nullopt);
  EXPECT_FALSE(m.stable_span(id_of(1)).index_set);
}

SnapBound at(bool upward, KeyBound b) { return {upward, b}; }

TEST(StreamModel, SnapBound) {
  struct Case {
    const char* name;
    std::vector<std::pair<u128, u128>> spans;
    bool start_mode;
    KeyBound bound;
    // Expected results of snapping the same bound downward and upward; nullopt where there is no
    // cut point to give.
    std::optional<u128> down, up;
  };
  const u128 kMax = ~u128{0};
  // Cut points are tick starts and span edges, but never a point inside a span. With the span
  // 15..35, a start at 22 finds 20 and 30 inside it and moves to 15 or 35. A start at 15 goes down
  // to the free tick 10, while going up it passes 20 and lands on 35. An end at 35 goes down past
  // 30 to 15, or up to 40. A bound already on a free tick stays there both ways.
  const Case cases[] = {
      {"start inside a tick", {}, true, KeyBound::included(25), 20, 30},
      {"start on a tick", {}, true, KeyBound::included(20), 20, 20},
      {"start excluded before a tick", {}, true, KeyBound::excluded(19), 30, 40},
      {"start excluded inside", {}, true, KeyBound::excluded(25), 30, 40},
      {"start after the largest key",
       {},
       true,
       KeyBound::excluded(kMax),
       std::nullopt,
       std::nullopt},
      {"end excluded on a tick", {}, false, KeyBound::excluded(30), 30, 30},
      {"end excluded inside", {}, false, KeyBound::excluded(25), 20, 30},
      {"end excluded at 0", {}, false, KeyBound::excluded(0), std::nullopt, std::nullopt},
      {"end included", {}, false, KeyBound::included(25), 30, 40},
      {"end included before a tick", {}, false, KeyBound::included(29), 30, 40},
      {"start inside a span", {{15, 35}}, true, KeyBound::included(22), 15, 35},
      {"end inside a span", {{15, 35}}, false, KeyBound::excluded(30), 15, 35},
      {"start at a span's start", {{15, 35}}, true, KeyBound::included(15), 10, 35},
      {"end at a span's end", {{15, 35}}, false, KeyBound::excluded(35), 15, 40},
      {"spans elsewhere play no part", {{0, 10}, {40, 50}}, true, KeyBound::included(25), 20, 30},
      // The last tick of the key space starts at kMax - 5 (interval 10) and has no next tick:
      // steps past it stop at the largest key instead of wrapping to the bottom.
      {"start inside the last tick", {}, true, KeyBound::included(kMax - 2), kMax - 5, kMax},
      {"start excluded in the last tick", {}, true, KeyBound::excluded(kMax - 3), kMax, kMax},
      {"end included in the last tick", {}, false, KeyBound::included(kMax - 2), kMax, kMax},
      {"end excluded in the last tick", {}, false, KeyBound::excluded(kMax - 1), kMax - 5, kMax},
      {"end excluded at the largest key", {}, false, KeyBound::excluded(kMax), kMax, kMax},
  };
  for (const Case& c : cases) {
    StreamModel m(TickInterval(10));
    unsigned n = 1;
    // Spans are numbered from 1 within each case, because the model refuses an id it already has.
    for (auto [s, e] : c.spans) m.add_stable_span(stable(n++, s, e));
    EXPECT_EQ(m.snap_bound(c.start_mode, at(false, c.bound)), c.down) << c.name;
    EXPECT_EQ(m.snap_bound(c.start_mode, at(true, c.bound)), c.up) << c.name;
  }
}

// Open bounds take the extent of the files in the stream; given bounds are snapped each in its own
// direction. In the last check 50 stays at 50 and 55 goes down to 50, which leaves no range.
TEST(StreamModel, SnapRange) {
  const SnapBound open = at(false, KeyBound::unbounded());
  StreamModel empty(TickInterval(10));
  EXPECT_EQ(empty.snap_range(open, open), std::nullopt);

  StreamModel one(TickInterval(10));
  one.add_ingest_buf(tick_buf(1, 20));
  // The buffer holds the tick 20 with interval 10, so the range ends at 30.
  EXPECT_EQ(one.snap_range(open, open), (KeyRangeResult{20, 30}));

  StreamModel both(TickInterval(10));
  both.add_ingest_buf(tick_buf(1, 100));
  both.add_stable_span(stable(2, 15, 35));
  // The start comes from the span at 15 and the end from the buffer's tick, 100 + 10.
  EXPECT_EQ(both.snap_range(open, open), (KeyRangeResult{15, 110}));
  // 22 lies inside the span and goes up to its end at 35, while 60 is a tick start and stays.
  EXPECT_EQ(both.snap_range(at(true, KeyBound::included(22)), at(false, KeyBound::excluded(60))),
            (KeyRangeResult{35, 60}));
  // A buffer of the last tick of the key space: its range ends at the largest key.
  const u128 kMax = ~u128{0};
  // kMax - 5 plus the interval of 10 would pass the largest key and wrap, so the end has to stop
  // at kMax.
  StreamModel top(TickInterval(10));
  top.add_ingest_buf(tick_buf(1, kMax - 5));
  EXPECT_EQ(top.snap_range(open, open), (KeyRangeResult{kMax - 5, kMax}));
  // Snapped to an empty or one-key range: none.
  EXPECT_EQ(both.snap_range(at(false, KeyBound::included(50)), at(false, KeyBound::excluded(55))),
            std::nullopt);
}

// Stored metadata is outside input: records that disagree give the model's message as an error
// value instead of stopping the program.
TEST(StreamModel, FromMetadataReportsDisagreementsAsErrors) {
  struct Case {
    const char* name;
    std::vector<IngestBufModel> bufs;
    std::vector<StableSpanModel> spans;
    std::string message;
  };
  // Ids have to be unique among buffers and among spans, but not across the two. In the last case
  // buffer 1 and the first span 1 are accepted together, and the error comes from the second span
  // with id 1.
  const Case cases[] = {
      {"overlapping spans",
       {},
       {stable(1, 10, 20), stable(2, 15, 25)},
       "new stable span (StableSpanLogicalRange { start: 15, end: 25 }) overlaps existing span "
       "(10..20)"},
      {"duplicate buffer",
       {tick_buf(1, 10), tick_buf(1, 20)},
       {},
       "assertion failed: ticks.by_id.insert(buf.file_id(), buf.tick_range()).is_none()"},
      {"zero tick range",
       {tick_buf(1, 0, 0, 0)},
       {},
       "assertion failed: !buf.tick_range().is_zero()"},
      {"buffer and span share an id",
       {tick_buf(1, 10)},
       {stable(1, 10, 20), stable(1, 30, 40)},
       "assertion failed: spans.by_id.insert(span.file_id(), span.logical_range()).is_none()"},
  };
  for (const Case& c : cases) {
    auto m = StreamModel::from_metadata(TickInterval(10), c.bufs, c.spans);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.message) << c.name;
    // The message tells the cases apart; the kind is the same for each of them.
    EXPECT_EQ(m.error().kind(), KernelModelError::Kind::Inconsistent);
  }
  // Buffer 1 is listed first but has order 2, so the tick's list must read 2, 1: the stored order
  // decides, not the order of the records. The spans meet at 20 without overlapping.
  auto ok = StreamModel::from_metadata(TickInterval(10), {tick_buf(1, 40, 2), tick_buf(2, 40, 1)},
                                       {stable(3, 10, 20), stable(4, 20, 30)});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tick_interval(), 10u);
  EXPECT_EQ(ids_at(*ok, {40, 10}), (std::vector<unsigned>{2, 1}));
  EXPECT_EQ(ok->spans().size(), 2u);
}

// The pruned searches answer exactly what a walk of every span in order answers, also when
// shrinking has left spans overlapping and empty ranges sit on boundaries.
TEST(StreamModel, SpanSearchesAgreeWithAWalk) {
  // A fixed seed makes the same models and probes on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    StreamModel m(TickInterval(10));
    unsigned next_id = 1;
    for (int i = 0; i < 60; ++i) {
      const u128 s = rng() % 400;
      const u128 e = s + rng() % 12;
      // A start of 0 with length 0 would be the zero range, which the model refuses, so it becomes
      // 0..1. Empty ranges elsewhere, such as 50..50, are kept on purpose.
      StableSpanModel span = stable(next_id, s, e == 0 ? 1 : e);
      const auto& range = span.logical_range;
      bool clash = false;
      // Adding an overlapping span would stop the program, so the clash is looked for first, with
      // the same plain walk that the searches are later measured against.
      for (const auto& [k, v] : m.spans().by_range()) clash = clash || k.overlaps(range);
      // next_id grows only when a span is added, so the ids in use are 1 to next_id - 1 without a
      // gap. The random choice below relies on that.
      if (!clash) m.add_stable_span(span), ++next_id;
    }
    // Shrinks that move ranges over their neighbours.
    for (int i = 0; i < 20 && next_id > 1; ++i) {
      // The loop's next_id > 1 condition keeps this divisor from being zero.
      const FileId id = id_of(1 + rng() % (next_id - 1));
      const auto cur = m.stable_span(id).logical_range;
      // A shrink drops the first key and must still share one with the old range. 5..7 can become
      // 6..7, but 5..6 would have nothing left in common.
      if (cur.end - cur.start < 2) continue;
      // Moving the start up by one makes this a valid shrink, while the end may grow by up to 7
      // and run over the spans that follow. This is how overlapping spans arise, which adding
      // alone does not allow.
      m.shrink_stable_span(id, {cur.start + 1, cur.end + rng() % 8});
    }
    const auto& spans = m.spans();
    for (int q = 0; q < 300; ++q) {
      const u128 a = rng() % 420;
      // The length runs from 0 to 5, so empty probes are tried too.
      const StableSpanLogicalRange probe{a, a + rng() % 6};
      const StableSpanModel* want = nullptr;
      const StableSpanModel* first_in = nullptr;
      const StableSpanModel* last_in = nullptr;
      for (const auto& [k, v] : spans.by_range()) {
        if (want == nullptr && k.overlaps(probe)) want = &v;
        // The end is exclusive, so an empty span contains no key and can never be the first or
        // last match here.
        if (k.start <= a && a < k.end) {
          if (first_in == nullptr) first_in = &v;
          last_in = &v;
        }
      }
      // Addresses are compared, not values: the search must return the very element the walk
      // found, or null when the walk found none.
      ASSERT_EQ(spans.first_overlapping(probe), want) << probe.text();
      ASSERT_EQ(spans.first_containing(a), first_in);
      ASSERT_EQ(spans.last_containing(a), last_in);
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
