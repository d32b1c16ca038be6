// Planning reads of the event stream: bounds checked where they enter, runs cut per region, as one
// run, or on a grid of ids.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/stream/read/stream_read_plan.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"

namespace oskel::bytes {
namespace {

using kerneltest::buf;
using kerneltest::KernelFixture;
using kerneltest::span;
namespace fs = std::filesystem;

// The largest id, 2^128 - 1. One more does not fit, which is what the bound and grid edge cases
// below rest on.
constexpr u128 kMax = ~u128{0};

// A half-open range of ids: s belongs to it, e does not.
struct R {
  u128 s, e;
};

// Numbers the spans 1, 2, 3 in the order given and adds no ingest buffers, so the regions of a
// plan over this model come from spans alone.
KernelModel spans_model(const std::vector<R>& spans) {
  KernelModel m;
  m.stream = StreamModel(TickInterval(100));
  u128 id = 1;
  for (const R& s : spans) m.stream.add_stable_span(span(id++, s.s, s.e));
  return m;
}

StreamReadPlan plan_of(KernelFixture& f, KeyBound start, KeyBound end,
                       ReadDirection dir = ReadDirection::Forwards) {
  auto txn = f.kernel->read();
  EXPECT_TRUE(txn);
  // The transaction is moved into the plan, so each plan needs one of its own. The nullopt means
  // that no index condition is set.
  auto plan = StreamReadPlan::build(std::move(*txn), start, end, std::nullopt, dir);
  EXPECT_TRUE(plan) << plan.error().message();
  return std::move(*plan);
}

std::string range_text(const StreamRegionRange& r) {
  return "[" + format_u128(r.start) + "," + format_u128(r.end) + ")";
}

// "[0,200) 2" per run: its range and how many regions it holds.
std::vector<std::string> runs(StreamReadPlan& plan) {
  std::vector<std::string> out;
  // plan() hands out the next run and moves the plan on, so this loop uses the plan up.
  while (auto run = plan.plan()) {
    out.push_back(range_text(run->range) + " " + std::to_string(run->regions.size()));
    EXPECT_TRUE(run->txn.has_value());
  }
  return out;
}

// The bounds become a half-open range, so Excluded(kMax) as a start and Included(kMax) as an end
// would both need kMax + 1. Excluded(5)..Excluded(5) fails because it starts at 6 and ends at 5,
// while Included(5)..Excluded(5) at the end of the test is 5..5 and passes.
TEST(StreamReadPlan, CallerBoundsAreErrorValues) {
  KernelFixture f(spans_model({{0, 100}}));
  struct Case {
    KeyBound start, end;
    std::string message;
  };
  const std::vector<Case> cases = {
      {KeyBound::excluded(kMax), KeyBound::unbounded(),
       "invalid exclusive start bound at the end of the numeric range"},
      {KeyBound::unbounded(), KeyBound::included(kMax),
       "invalid inclusive end bound at the end of the numeric range"},
      {KeyBound::included(5), KeyBound::excluded(3),
       "range bounds Included(5)..Excluded(3) are invalid"},
      {KeyBound::excluded(5), KeyBound::excluded(5),
       "range bounds Excluded(5)..Excluded(5) are invalid"},
  };
  for (const Case& c : cases) {
    auto txn = f.kernel->read();
    ASSERT_TRUE(txn);
    auto plan = StreamReadPlan::build(std::move(*txn), c.start, c.end, std::nullopt,
                                      ReadDirection::Forwards);
    ASSERT_FALSE(plan) << c.message;
    const Error e = plan.error().to_error();
    // The two numeric range errors arrive wrapped, so their text sits at the root of the cause
    // chain. Inverted ranges are reported by the outer error itself.
    const std::string text = e.has_cause() ? e.root().message() : e.message();
    EXPECT_EQ(text, c.message);
  }
  // An empty range is a valid read of nothing.
  StreamReadPlan empty = plan_of(f, KeyBound::included(5), KeyBound::excluded(5));
  EXPECT_EQ(empty.regions().size(), 1u);
}

TEST(StreamReadPlan, ZeroWindowIntervalIsAnErrorValue) {
  KernelFixture f(spans_model({{0, 100}}));
  StreamReadPlan plan = plan_of(f, KeyBound::unbounded(), KeyBound::unbounded());
  auto r = plan.window_runs(0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the window interval of a partitioned read must not be zero");
  // A refused call leaves the plan in the mode it had.
  EXPECT_EQ(plan.mode(), StreamReadPlan::Mode::PerRegion);
}

// Going forwards in Windowed mode, the first region of a run decides where it ends, rounded up to
// the grid. With interval 100, [0,150) gives [0,200), and [150,170) joins it. [0,90) gives only
// [0,100), so [90,310) is held by that run and opens [100,400) as well. Backwards the start is
// rounded down, and [90,310) gives [0,400) at once. PerRegion and Single use no grid; the end
// bound clips the last run in all three modes.
TEST(StreamReadPlan, RunsByModeTable) {
  struct Case {
    const char* name;
    std::vector<R> spans;
    KeyBound end;
    ReadDirection dir;
    StreamReadPlan::Mode mode;
    u128 origin;
    std::vector<std::string> want;
  };
  using M = StreamReadPlan::Mode;
  const auto F = ReadDirection::Forwards;
  const auto B = ReadDirection::Backwards;
  const KeyBound open = KeyBound::unbounded();
  const std::vector<Case> cases = {
      {"windowed: a short region joins the first run",
       {{0, 150}, {150, 170}},
       open,
       F,
       M::Windowed,
       0,
       {"[0,200) 2"}},
      {"windowed: the end bound clips the run",
       {{0, 150}, {150, 170}},
       KeyBound::excluded(120),
       F,
       M::Windowed,
       0,
       {"[0,120) 1"}},
      {"windowed: a crossing region opens the next run too",
       {{0, 90}, {90, 310}},
       open,
       F,
       M::Windowed,
       0,
       {"[0,100) 2", "[100,400) 1"}},
      {"windowed backwards", {{0, 90}, {90, 310}}, open, B, M::Windowed, 0, {"[0,400) 2"}},
      {"windowed backwards, cells below each other",
       {{0, 50}, {250, 310}},
       open,
       B,
       M::Windowed,
       0,
       {"[200,400) 1", "[0,200) 1"}},
      {"per region",
       {{0, 90}, {90, 310}},
       KeyBound::excluded(100),
       F,
       M::PerRegion,
       0,
       {"[0,90) 1", "[90,100) 1"}},
      {"per region backwards",
       {{0, 90}, {90, 310}},
       open,
       B,
       M::PerRegion,
       0,
       {"[90,310) 1", "[0,90) 1"}},
      {"single", {{10, 90}, {90, 310}}, KeyBound::excluded(200), F, M::Single, 0, {"[10,200) 2"}},
      {"single backwards", {{10, 90}, {90, 310}}, open, B, M::Single, 0, {"[10,310) 2"}},
      {"an empty stream", {}, open, F, M::Windowed, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelFixture f(spans_model(c.spans));
    StreamReadPlan plan = plan_of(f, KeyBound::unbounded(), c.end, c.dir);
    if (c.mode == M::Windowed) {
      ASSERT_TRUE(plan.window_runs(c.origin, 100));
      // On an empty stream window_runs still succeeds, but the mode stays PerRegion.
      EXPECT_EQ(plan.mode(), c.spans.empty() ? M::PerRegion : M::Windowed);
    }
    if (c.mode == M::Single) plan.set_mode_single();
    EXPECT_EQ(runs(plan), c.want);
    // A plan that has run out keeps answering with nothing.
    EXPECT_FALSE(plan.plan().has_value());
  }
}

// With origin 50 and interval 100, id 30 lies in the cell from -50 to 50. Ids are unsigned, so the
// cursor stops at 0 instead of wrapping round to a huge id.
TEST(StreamReadPlan, FirstCursorSaturatesBelowZero) {
  KernelFixture f(spans_model({{30, 60}}));
  StreamReadPlan plan = plan_of(f, KeyBound::unbounded(), KeyBound::unbounded());
  ASSERT_TRUE(plan.window_runs(50, 100));
  EXPECT_EQ(plan.cursor(), std::optional<u128>(0));
}

// Grid points lie at whole intervals on both sides of the origin, which may be above x. For x = 3
// and origin kMax, whose last digit is 5, the nearest points are -5 and 5, so the floor saturates
// to 0 and the ceiling is 5. For kMax - 5 with origin 7, the next point would be kMax + 2, so the
// ceiling saturates to kMax. An x on a grid point is its own floor and ceiling.
TEST(StreamReadPlan, GridTable) {
  struct Case {
    u128 x, origin, interval, floor, ceil;
  };
  const std::vector<Case> cases = {
      {0, 0, 100, 0, 0},
      {150, 0, 100, 100, 200},
      {30, 50, 100, 0, 50},
      {50, 50, 100, 50, 50},
      {149, 50, 100, 50, 150},
      {kMax, 0, 100, kMax - kMax % 100, kMax},
      {kMax - 5, 7, 10, kMax - 5 - (kMax - 5 - 7) % 10, kMax},
      {3, kMax, 10, 0, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grid_floor(c.x, c.origin, c.interval), c.floor) << format_u128(c.x);
    EXPECT_EQ(grid_ceil(c.x, c.origin, c.interval), c.ceil) << format_u128(c.x);
  }
}

TEST(StreamReadPlan, QuarantinedFilesAreLeftOutOfThePlan) {
  KernelModel m;
  m.stream = StreamModel(TickInterval(100));
  const StableSpanModel a = span(1, 0, 100);
  const StableSpanModel b = span(2, 100, 200);
  const IngestBufModel t = buf(3, Schema::Stream, 100, 200);
  m.stream.add_stable_span(a);
  m.stream.add_stable_span(b);
  m.stream.add_ingest_buf(t);
  KernelFixture f(std::move(m));
  // Each round records one failure per span, and a span is refused after three. Fewer rounds would
  // leave both spans in the plan.
  for (int i = 0; i < 3; ++i) {
    Quarantine::add_stable_span(*f.live_set, a);
    Quarantine::add_stable_span(*f.live_set, b);
  }
  StreamReadPlan plan = plan_of(f, KeyBound::unbounded(), KeyBound::unbounded());
  ASSERT_EQ(plan.regions().size(), 1u);                   // the Span region is dropped
  EXPECT_FALSE(plan.regions().front().span.has_value());  // the Overlap keeps its buffer
  EXPECT_EQ(plan.regions().front().bufs.size(), 1u);
}

// One span over [100,200) and one buffer whose tick [120,130) lies inside it. The members s and b
// describe the same files as the model in f, so tests can take ids and ranges from them.
struct FileSetFixture {
  KernelFixture f;
  StableSpanModel s = span(1, 100, 200);
  IngestBufModel b;

  static KernelModel model(const StableSpanModel& s, const IngestBufModel& b) {
    KernelModel m;
    m.stream = StreamModel(TickInterval(100));
    m.stream.add_stable_span(s);
    m.stream.add_ingest_buf(b);
    return m;
  }
  static IngestBufModel sized_buf(const fs::path& dir) {
    IngestBufModel b = buf(2, Schema::Stream, 120, 130);
    b.path = dir / "b.tick";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before a
    // plan needs the length. Only the length matters: the content is filler, and the tests using
    // it plan reads without fetching events.
    std::ofstream(b.path, std::ios::binary) << std::string(100, 'x');  // 100 bytes on disk
    return b;
  }
  // Members are built in the order of their declaration, f first, so its initializer cannot use s
  // or b and spells out the span and buffer again. As a result sized_buf writes the same file
  // twice, with equal content.
  explicit FileSetFixture(const fs::path& dir)
      : f(model(span(1, 100, 200), sized_buf(dir))), b(sized_buf(dir)) {}

  // Returns the result unopened, unlike plan_of, because the callers also check for errors. Each
  // call takes a fresh transaction, since the plan consumes it.
  Result<StreamReadPlan, StreamReadError> build(FileSet files) {
    auto txn = f.kernel->read();
    EXPECT_TRUE(txn);
    return StreamReadPlan::build_with_files(std::move(*txn), KeyBound::unbounded(),
                                            KeyBound::unbounded(), std::nullopt,
                                            ReadDirection::Forwards, std::move(files));
  }
};

// A span can be limited by an id range and a buffer by a read head, not the other way round. The
// limit must also fit the file: [90,150) starts before the span's 100, and head 101 lies past the
// buffer's 100 bytes.
TEST(StreamReadPlan, FileSetsRestrictWhatIsRead) {
  kerneltest::KernelDir dir;
  FileSetFixture fx(dir.path);
  const FileId sid = fx.s.file_id;
  const FileId bid = fx.b.file_id;
  struct Case {
    const char* name;
    FileSet files;
    std::string error;  // empty: the build succeeds
  };
  const StableSpanLogicalRange narrow{110, 150};
  const std::vector<Case> cases = {
      {"a span with a read head",
       {{sid, {std::nullopt, IngestBufCommit(8), false}}},
       "stable spans cannot be filtered using read heads"},
      {"a span range beyond the span",
       {{sid, {StableSpanLogicalRange{90, 150}, std::nullopt, false}}},
       "stable span logical range is not compatible with the filter"},
      {"a buffer with a range",
       {{bid, {narrow, std::nullopt, false}}},
       "ingest buffers cannot be filtered using id ranges"},
      {"a buffer head above what the view sees",
       {{bid, {std::nullopt, IngestBufCommit(101), false}}},
       "ingest buffer read head is not compatible with the filter"},
      {"a file no region holds",
       {{sid, {}}, {FileId::from_u128(77), {}}},
       "the file set couldn't be fully applied to the planned read"},
      {"a narrower span and a buffer head",
       {{sid, {narrow, std::nullopt, false}}, {bid, {std::nullopt, IngestBufCommit(50), false}}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = fx.build(c.files);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      const Error e = plan.error().to_error();
      EXPECT_EQ(e.has_cause() ? e.root().message() : e.message(), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    // Span [110,120) before the tick, the Overlap over the tick, the span piece [130,150).
    std::vector<std::string> got;
    for (const ReadRegion& r : plan->regions()) {
      got.push_back(range_text(r.range) + (r.span ? " s" : "") + (r.bufs.empty() ? "" : " b"));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"[110,120) s", "[120,130) s b", "[130,150) s"}));
    ASSERT_TRUE(plan->regions()[1].bufs.front().head.has_value());
    // The region carries the head asked for in the file set, 50, and not the 100 bytes the file
    // holds.
    EXPECT_EQ(plan->regions()[1].bufs.front().head->length(), 50u);
  }
  // Only the span: the buffer is not read at all.
  auto span_only = fx.build({{sid, {}}});
  // A file missing from the set is dropped without an error, whereas an id in the set that no
  // region holds fails the build. An empty entry takes the file without further limits.
  ASSERT_TRUE(span_only);
  for (const ReadRegion& r : span_only->regions()) EXPECT_TRUE(r.bufs.empty());
}

TEST(StreamReadPlan, RunsCollectTheirFileSets) {
  kerneltest::KernelDir dir;
  FileSetFixture fx(dir.path);
  auto txn = fx.f.kernel->read();
  ASSERT_TRUE(txn);
  auto plan = StreamReadPlan::build(std::move(*txn), KeyBound::unbounded(), KeyBound::unbounded(),
                                    std::nullopt, ReadDirection::Forwards);
  ASSERT_TRUE(plan);
  // Single mode puts the three regions into one run, so the set collected from that run covers the
  // whole plan.
  plan->set_mode_single();
  auto run = plan->plan();
  ASSERT_TRUE(run);
  auto files = run->collect_file_set();
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u);  // the span once, though three regions hold it
  // The plan was built without a file set, yet the collected entries are filled in: the span with
  // its whole logical range, the buffer with its read head.
  EXPECT_EQ(files->at(fx.s.file_id).range,
            std::optional<StableSpanLogicalRange>(fx.s.logical_range));
  ASSERT_TRUE(files->at(fx.b.file_id).head.has_value());
  EXPECT_EQ(files->at(fx.b.file_id).head->length(),
            100u);  // the file's length: nothing committed since
  // A plan built from the collected set reads the same files.
  auto again = fx.build(std::move(*files));
  ASSERT_TRUE(again) << again.error().message();
  // Limits equal to the full range and the full length are accepted, so the tick cuts the span
  // into the same three regions: [100,120), [120,130) and [130,200).
  EXPECT_EQ(again->regions().size(), 3u);
}

}  // namespace
}  // namespace oskel::bytes
