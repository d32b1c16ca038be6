// Planning a deletion of the event stream: bounds checked where they enter (refusals are error
// values and begin no deletion), snapping to cut points, the result key storage reclamation
// reports, and the queue of planned regions: a buffer per tick, rewritten spans merged over their
// whole logical ranges, spans without index hits skipped.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs_test_support.h"
#include "ingest_buf_test_support.h"
#include "kernel_test_support.h"
#include "oskel/bytes/store/stream/delete/planned_region.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using kerneltest::KernelDir;
using kerneltest::KernelFixture;
using K = PlannedRegionKind;

// The largest key. No key follows it, so an exclusive start at kMax or an inclusive end at kMax
// cannot be turned into a start or end one key higher.
constexpr u128 kMax = ~u128{0};

// Fills the whole id with one byte, so index_id(1) and index_id(2) equal the runs of sixteen 1s
// and sixteen 2s that write_index_set puts in its file. Change both together, or the conditions
// below name indexes the file does not hold.
IndexId index_id(std::uint8_t n) {
  IndexId id{};
  id.fill(n);
  return id;
}

// Index 1 answers no hit for every term, index 2 every event.
IndexCondition no_hits() { return IndexCondition::lookup(index_id(1), {1}); }
IndexCondition all_hits() { return IndexCondition::lookup(index_id(2), {1}); }

// An index set in its older form, where each index answers the same for every term.
IndexSetModel write_index_set(const fs::path& dir, u128 id) {
  // After the two leading words, each entry is sixteen id bytes and a u32. The entry ending in 0
  // is the one no_hits() asks for, and the entry ending in 1 is the one all_hits() asks for.
  testing::ByteWriter w;
  w.u64(0x19DE419DE419DE41ull).u64(2);
  w.raw(std::vector<std::uint8_t>(16, 1)).u32(0);
  w.raw(std::vector<std::uint8_t>(16, 2)).u32(1);
  // The id is part of the name because one case may index several spans in the same directory, and
  // each needs a file of its own.
  const fs::path path = dir / ("set" + format_u128(id) + ".index");
  testing::write_file(path, w.take());
  return IndexSetModel{FileId::from_u128(id), path, Schema::Stream};
}

// How a span of a case is indexed.
enum class Ix { None, Readable, Missing };

// A span of a case over [start, end). Left at None it gets no index set, and a plan that has to
// consult one counts it under no_index.
struct S {
  u128 start, end;
  Ix index = Ix::None;
};
// A tick that holds `bufs` buffers. Its end is not given here: model_of adds the case's interval
// to the start.
struct T {
  u128 start;
  int bufs = 1;
};

// A snapshot of the planner's counters. They belong to the whole process and keep growing from
// case to case, so the tests compare differences and not totals.
struct Counts {
  std::uint64_t no_index = 0, corrupted = 0, skip = 0, begin = 0;
  static Counts now() {
    StoreMetrics& m = StoreMetrics::get();
    return {m.stream_deleter_stable_span_no_index_set.get(),
            m.stream_deleter_stable_span_corrupted_index_set.get(),
            m.stream_deleter_stable_span_skip.get(), m.stream_deleter_begin.get()};
  }
  // `o` must be the earlier snapshot: the fields are unsigned and would wrap around the other way.
  Counts minus(const Counts& o) const {
    return {no_index - o.no_index, corrupted - o.corrupted, skip - o.skip, begin - o.begin};
  }
};

// Builds the stream model of a case. File ids run on from the spans into the buffers, so two spans
// and a tick with two buffers get 1, 2 and then 3, 4. Index sets take 1000 plus the span's id,
// which keeps them apart from both. The spans must not overlap, since adding one that does stops
// the program.
KernelModel model_of(const KernelDir& dir, u128 interval, const std::vector<S>& spans,
                     const std::vector<T>& ticks) {
  KernelModel m;
  m.stream = StreamModel(TickInterval(interval));
  u128 id = 1;
  for (const S& s : spans) {
    StableSpanModel sp = kerneltest::span(id, s.start, s.end);
    // This writes a real file under `dir`, so the directory has to outlive the planning that opens
    // it.
    if (s.index == Ix::Readable) sp.index_set = write_index_set(dir.path, 1000 + id);
    // Nothing writes absent.index, so the span names an index set that fails to open. The planner
    // then counts it as corrupted and rewrites the span.
    if (s.index == Ix::Missing) {
      sp.index_set =
          IndexSetModel{FileId::from_u128(1000 + id), dir.path / "absent.index", Schema::Stream};
    }
    m.stream.add_stable_span(sp);
    ++id;
  }
  for (const T& t : ticks) {
    for (int i = 0; i < t.bufs; ++i) {
      IngestBufModel b = kerneltest::buf(id++, Schema::Stream, t.start, t.start + interval);
      // Buffers of one tick get the orders 0, 1, 2 and so on, which fixes their place in the
      // tick's list.
      b.order_within_tick = static_cast<std::uint64_t>(i);
      m.stream.add_ingest_buf(b);
    }
  }
  return m;
}

// Begins the maintenance transaction that planning works under. take() consumes `b` and is called
// only once running() has confirmed that there is a transaction to take. The caller ends it with
// complete_locked().
KernelMaintenanceTransaction maintenance(KernelFixture& f) {
  BeginMaintenance b = f.kernel->begin_maintenance();
  if (!b.running()) std::abort();
  return std::move(b).take();
}

// Writes the queue in its own order, such as "StableSpan[0,100) Skip[100,200)", so one string
// comparison checks kinds, ranges and order together. An empty queue gives an empty string.
std::string show(const PlannedRegions& q) {
  std::string out;
  for (const PlannedRegion& r : q) {
    if (!out.empty()) out += " ";
    out += std::string(planned_region_kind_name(r.kind)) + "[" + format_u128(r.start) + "," +
           format_u128(r.end) + ")";
  }
  return out;
}

TEST(StreamDeletionPlanning, RegionTable) {
  struct Case {
    const char* name;
    u128 interval;
    std::vector<S> spans;
    std::vector<T> ticks;
    std::optional<IndexCondition> condition;
    std::string plan;
    // Expected growth of the counters. They count spans, not regions: two merged spans give one
    // region and a no_index of 2. A span with a tick inside it is rewritten without a look at its
    // index set and adds to none of them.
    std::uint64_t no_index, corrupted, skip;
  };
  // In the skip case the spans at 0, 200 and 300 have no index set, which makes no_index 3. The
  // one at 100 has a set that answers no hit, so it becomes Skip and splits the rest into [0,100)
  // and [200,400). In the last case the tick at 2000 lies inside [1000,3000), so only [3000,4000)
  // is counted, yet both spans end up in one region.
  const std::vector<Case> cases = {
      {"only buffers: one entry per tick, never merged",
       100,
       {},
       {{0, 1}, {100, 2}, {300, 1}},
       std::nullopt,
       "IngestBuf[0,100) IngestBuf[100,200) IngestBuf[300,400)",
       0,
       0,
       0},
      {"a late tick inside a span: one entry over the span, no index set consulted",
       100,
       {{100, 400, Ix::Readable}},
       {{200}},
       no_hits(),
       "StableSpan[100,400)",
       0,
       0,
       0},
      {"two adjacent spans without index sets merge",
       100,
       {{0, 100}, {100, 200}},
       {},
       no_hits(),
       "StableSpan[0,200)",
       2,
       0,
       0},
      {"spans merge across a gap",
       100,
       {{0, 100}, {300, 400}},
       {},
       std::nullopt,
       "StableSpan[0,400)",
       2,
       0,
       0},
      {"a span without hits is skipped and ends the merge",
       100,
       {{0, 100}, {100, 200, Ix::Readable}, {200, 300}, {300, 400}},
       {},
       no_hits(),
       "StableSpan[0,100) Skip[100,200) StableSpan[200,400)",
       3,
       0,
       1},
      {"an index set that cannot be opened rewrites the span",
       100,
       {{0, 100, Ix::Missing}},
       {},
       no_hits(),
       "StableSpan[0,100)",
       0,
       1,
       0},
      {"without a condition a readable index set still rewrites",
       100,
       {{0, 100, Ix::Readable}},
       {},
       std::nullopt,
       "StableSpan[0,100)",
       0,
       0,
       0},
      {"an index answering every event rewrites",
       100,
       {{0, 100, Ix::Readable}},
       {},
       all_hits(),
       "StableSpan[0,100)",
       0,
       0,
       0},
      {"and of a hit and a miss skips",
       100,
       {{0, 100, Ix::Readable}},
       {},
       IndexCondition::both(all_hits(), no_hits()),
       "Skip[0,100)",
       0,
       0,
       1},
      {"a tick before a span stays a buffer entry",
       100,
       {{100, 200}},
       {{0}},
       std::nullopt,
       "IngestBuf[0,100) StableSpan[100,200)",
       1,
       0,
       0},
      {"tick 1000: a skipped span, then the pieces of a split span as one entry",
       1000,
       {{1000, 2000, Ix::Readable}, {2000, 4000, Ix::Readable}},
       {{3000}},
       no_hits(),
       "Skip[1000,2000) StableSpan[2000,4000)",
       0,
       0,
       1},
      {"tick 1000: a span cut by a tick and its neighbour merge into [1000,4000)",
       1000,
       {{1000, 3000}, {3000, 4000}},
       {{2000}},
       no_hits(),
       "StableSpan[1000,4000)",
       1,
       0,
       0},
  };
  for (const Case& c : cases) {
    KernelDir dir;
    KernelFixture f(model_of(dir, c.interval, c.spans, c.ticks));
    KernelMaintenanceTransaction txn = maintenance(f);
    // Taken after the setup and right before planning, so the difference below belongs to this one
    // plan.
    const Counts before = Counts::now();
    auto plan =
        plan_stream_deletion(txn, true, KeyBound::unbounded(), KeyBound::unbounded(), c.condition);
    // An assertion and not an expectation, because the next lines read the plan's regions.
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(show(plan->regions), c.plan) << c.name;
    const Counts d = Counts::now().minus(before);
    EXPECT_EQ(d.no_index, c.no_index) << c.name;
    EXPECT_EQ(d.corrupted, c.corrupted) << c.name;
    EXPECT_EQ(d.skip, c.skip) << c.name;
    // A plan counts as one begun deletion however many regions it holds.
    EXPECT_EQ(d.begin, 1u) << c.name;
    // Ends the transaction while the kernel it came from still exists; the fixture goes away at
    // the end of this round.
    txn.complete_locked();
  }
}

// Bounds come from queries and procedures: outside their limits they are error values that
// begin no deletion, never a stop of the program.
TEST(StreamDeletionPlanning, BoundsOutsideTheirLimitsAreRefused) {
  KernelDir dir;
  KernelFixture f(model_of(dir, 100, {{0, 100}}, {}));
  // All cases share this one transaction, so a refused plan has to leave it fit for planning the
  // next case.
  KernelMaintenanceTransaction txn = maintenance(f);
  struct Case {
    KeyBound start, end;
    const char* refusal;  // null: accepted
  };
  // An empty range is not an error in itself: Included(10)..Excluded(10) is accepted, while
  // Excluded(10)..Excluded(10) is refused. In the same way kMax is refused only where a key after
  // it would be needed, so it passes as an inclusive start.
  const std::vector<Case> cases = {
      {KeyBound::excluded(kMax), KeyBound::unbounded(),
       "invalid exclusive start bound at the end of the numeric range"},
      {KeyBound::unbounded(), KeyBound::included(kMax),
       "invalid inclusive end bound at the end of the numeric range"},
      {KeyBound::included(30), KeyBound::excluded(20),
       "range bounds Included(30)..Excluded(20) are invalid"},
      {KeyBound::excluded(10), KeyBound::excluded(10),
       "range bounds Excluded(10)..Excluded(10) are invalid"},
      {KeyBound::included(10), KeyBound::excluded(10), nullptr},
      {KeyBound::unbounded(), KeyBound::excluded(0), nullptr},
      {KeyBound::included(kMax), KeyBound::unbounded(), nullptr},
  };
  for (const Case& c : cases) {
    // Read anew for each case, since the accepted ones raise the counter by one.
    const std::uint64_t before = StoreMetrics::get().stream_deleter_begin.get();
    auto plan = plan_stream_deletion(txn, false, c.start, c.end, std::nullopt);
    const std::uint64_t begun = StoreMetrics::get().stream_deleter_begin.get() - before;
    if (c.refusal == nullptr) {
      // The streamed message is evaluated only if the expectation fails, so error() is not called
      // on an accepted plan.
      EXPECT_TRUE(plan) << plan.error().message();
      EXPECT_EQ(begun, 1u);
      continue;
    }
    ASSERT_FALSE(plan) << c.refusal;
    EXPECT_EQ(plan.error().message(), c.refusal);
    // Converting to the general error type must keep the text unchanged.
    EXPECT_EQ(plan.error().to_error().message(), c.refusal);
    EXPECT_EQ(begun, 0u) << c.refusal;
  }
  txn.complete_locked();
}

// What storage reclamation reports once the deletion has finished, and where the end snaps.
TEST(StreamDeletionPlanning, SnappingAndResultKeyTable) {
  struct Case {
    const char* name;
    std::vector<S> spans;
    bool end_upward;
    KeyBound start, end;
    std::string plan;
    // The expected key, or nullopt when the plan reports none. With regions planned, reclaiming
    // reports the snapped end and a delete statement reports nothing. With no regions, both report
    // the inclusive start if there is one.
    std::optional<u128> result_key;
  };
  const std::vector<S> two = {{0, 100}, {100, 200}};
  // With cuts at 0, 100 and 200, an end at 150 goes down to 100 for reclaiming and up to 200 for a
  // delete statement. Excluded(499) has 500 as its first key, and that is the inclusive start
  // reported when no file lies in the range.
  const std::vector<Case> cases = {
      {"reclaiming over files: the snapped end", two, false, KeyBound::included(0),
       KeyBound::excluded(200), "StableSpan[0,200)", 200},
      {"an end inside a span snaps down when reclaiming", two, false, KeyBound::unbounded(),
       KeyBound::excluded(150), "StableSpan[0,100)", 100},
      {"and up for a delete statement, with no result key", two, true, KeyBound::unbounded(),
       KeyBound::excluded(150), "StableSpan[0,200)", std::nullopt},
      {"reclaiming over a range without files: the inclusive start", two, false,
       KeyBound::excluded(499), KeyBound::excluded(800), "", 500},
      {"bounds that snap to no range: the inclusive start", two, false, KeyBound::included(10),
       KeyBound::excluded(10), "", 10},
      {"an unbounded start over an empty stream: none",
       {},
       false,
       KeyBound::unbounded(),
       KeyBound::excluded(800),
       "",
       std::nullopt},
      {"a delete statement whose bounds snap to no range: the inclusive start",
       {},
       true,
       KeyBound::included(10),
       KeyBound::unbounded(),
       "",
       10},
  };
  for (const Case& c : cases) {
    KernelDir dir;
    KernelFixture f(model_of(dir, 100, c.spans, {}));
    KernelMaintenanceTransaction txn = maintenance(f);
    auto plan = plan_stream_deletion(txn, c.end_upward, c.start, c.end, std::nullopt);
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(show(plan->regions), c.plan) << c.name;
    EXPECT_EQ(plan->result_key, c.result_key) << c.name;
    // The plan keeps the bounds as they were asked for, not as they snapped: with the end at 150
    // the regions stop at 100, but plan->end is still Excluded(150).
    EXPECT_EQ(plan->start, c.start) << c.name;
    EXPECT_EQ(plan->end, c.end) << c.name;
    txn.complete_locked();
  }
}

TEST(StreamDeletionPlanning, PlannedRegionDebugForm) {
  // The inner parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((PlannedRegion{10, 20, K::StableSpan}.debug()),
            "PlannedRegion { start: 10, end: 20, kind: StableSpan }");
  // The std::string on the right makes this a comparison of characters and not of pointers.
  EXPECT_EQ(planned_region_kind_name(K::IngestBuf), std::string("IngestBuf"));
  EXPECT_EQ(planned_region_kind_name(K::Skip), std::string("Skip"));
}

}  // namespace
}  // namespace oskel::bytes
