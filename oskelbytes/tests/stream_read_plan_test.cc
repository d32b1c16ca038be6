// Planning reads of the event stream: bounds checked where they enter, runs cut per region, as one
// run, or on a grid of ids.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/features/stream/reader/plan/stream_read_plan.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"

namespace oskel::bytes {
namespace {

using kerneltest::buf;
using kerneltest::KernelFixture;
using kerneltest::span;

constexpr u128 kMax = ~u128{0};

struct R {
  u128 s, e;
};

KernelModel spans_model(const std::vector<R>& spans) {
  KernelModel m;
  m.stream = StreamModel(100);
  u128 id = 1;
  for (const R& s : spans) m.stream.add_stable_span(span(id++, s.s, s.e));
  return m;
}

StreamReadPlan plan_of(KernelFixture& f, KeyBound start, KeyBound end,
                       ReadDirection dir = ReadDirection::Forwards) {
  auto txn = f.kernel->read();
  EXPECT_TRUE(txn);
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
  while (auto run = plan.plan()) {
    out.push_back(range_text(run->range) + " " + std::to_string(run->regions.size()));
    EXPECT_TRUE(run->txn.has_value());
  }
  return out;
}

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
      {KeyBound::included(5), KeyBound::excluded(3), "range bounds Included(5)..Excluded(3) are invalid"},
      {KeyBound::excluded(5), KeyBound::excluded(5), "range bounds Excluded(5)..Excluded(5) are invalid"},
  };
  for (const Case& c : cases) {
    auto txn = f.kernel->read();
    ASSERT_TRUE(txn);
    auto plan = StreamReadPlan::build(std::move(*txn), c.start, c.end, std::nullopt,
                                      ReadDirection::Forwards);
    ASSERT_FALSE(plan) << c.message;
    const Error e = plan.error().to_error();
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
  EXPECT_EQ(plan.mode(), StreamReadPlan::Mode::PerRegion);
}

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
      {"windowed: a short region joins the first run", {{0, 150}, {150, 170}}, open, F, M::Windowed, 0,
       {"[0,200) 2"}},
      {"windowed: the end bound clips the run", {{0, 150}, {150, 170}}, KeyBound::excluded(120), F,
       M::Windowed, 0, {"[0,120) 1"}},
      {"windowed: a crossing region opens the next run too", {{0, 90}, {90, 310}}, open, F,
       M::Windowed, 0, {"[0,100) 2", "[100,400) 1"}},
      {"windowed backwards", {{0, 90}, {90, 310}}, open, B, M::Windowed, 0,
       {"[0,400) 2"}},
      {"windowed backwards, cells below each other", {{0, 50}, {250, 310}}, open, B, M::Windowed, 0,
       {"[200,400) 1", "[0,200) 1"}},
      {"per region", {{0, 90}, {90, 310}}, KeyBound::excluded(100), F, M::PerRegion, 0,
       {"[0,90) 1", "[90,100) 1"}},
      {"per region backwards", {{0, 90}, {90, 310}}, open, B, M::PerRegion, 0,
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
      EXPECT_EQ(plan.mode(), c.spans.empty() ? M::PerRegion : M::Windowed);
    }
    if (c.mode == M::Single) plan.set_mode_single();
    EXPECT_EQ(runs(plan), c.want);
    EXPECT_FALSE(plan.plan().has_value());
  }
}

TEST(StreamReadPlan, FirstCursorSaturatesBelowZero) {
  KernelFixture f(spans_model({{30, 60}}));
  StreamReadPlan plan = plan_of(f, KeyBound::unbounded(), KeyBound::unbounded());
  ASSERT_TRUE(plan.window_runs(50, 100));
  EXPECT_EQ(plan.cursor(), std::optional<u128>(0));
}

TEST(StreamReadPlan, GridTable) {
  struct Case {
    u128 x, origin, interval, floor, ceil;
  };
  const std::vector<Case> cases = {
      {0, 0, 100, 0, 0},           {150, 0, 100, 100, 200},    {30, 50, 100, 0, 50},
      {50, 50, 100, 50, 50},       {149, 50, 100, 50, 150},    {kMax, 0, 100, kMax - kMax % 100, kMax},
      {kMax - 5, 7, 10, kMax - 5 - (kMax - 5 - 7) % 10, kMax},  {3, kMax, 10, 0, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grid_floor(c.x, c.origin, c.interval), c.floor) << format_u128(c.x);
    EXPECT_EQ(grid_ceil(c.x, c.origin, c.interval), c.ceil) << format_u128(c.x);
  }
}

TEST(StreamReadPlan, QuarantinedFilesAreLeftOutOfThePlan) {
  KernelModel m;
  m.stream = StreamModel(100);
  const StableSpanModel a = span(1, 0, 100);
  const StableSpanModel b = span(2, 100, 200);
  const IngestBufModel t = buf(3, Schema::Stream, 100, 200);
  m.stream.add_stable_span(a);
  m.stream.add_stable_span(b);
  m.stream.add_ingest_buf(t);
  KernelFixture f(std::move(m));
  for (int i = 0; i < 3; ++i) {
    Quarantine::add_stable_span(*f.live_set, a);
    Quarantine::add_stable_span(*f.live_set, b);
  }
  StreamReadPlan plan = plan_of(f, KeyBound::unbounded(), KeyBound::unbounded());
  ASSERT_EQ(plan.regions().size(), 1u);  // the Span region is dropped
  EXPECT_FALSE(plan.regions().front().span.has_value());  // the Overlap keeps its buffer
  EXPECT_EQ(plan.regions().front().bufs.size(), 1u);
}

}  // namespace
}  // namespace oskel::bytes
