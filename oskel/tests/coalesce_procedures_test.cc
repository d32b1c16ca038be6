// Coalescing driven from a query: the alternating order of the stream and series steps, how their
// outcomes combine, the series high watermark, and both procedures over a store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/bytes/store/stream/coalesce/stream_coalesce.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "oskel/oskel/procedures/coalesce_procedures.h"
#include "procedure_test_support.h"

namespace oskel::procedures {
namespace {

using testing::call;
using testing::TestStore;

// A time late enough that 900 seconds before it is still a valid time.
constexpr std::uint64_t kNow = 638'000'000'000'000'000ULL;

TEST(CoalesceProcedures, TheFirstCallOfAProcessRunsTheStreamStepFirst) {
  // The counter a call finds decides: even (the first call finds 0) is stream first.
  EXPECT_FALSE(series_step_runs_first(0));
  EXPECT_TRUE(series_step_runs_first(1));
  EXPECT_FALSE(series_step_runs_first(2));

  for (std::uint64_t previous : {0u, 1u}) {
    std::vector<std::string> order;
    auto step = [&order](std::string name) {
      return [&order, name]() -> Result<bool> {
        order.push_back(name);
        return false;
      };
    };
    ASSERT_TRUE(
        run_coalesce_steps(series_step_runs_first(previous), step("stream"), step("series")));
    EXPECT_EQ(order, previous == 0 ? (std::vector<std::string>{"stream", "series"})
                                   : (std::vector<std::string>{"series", "stream"}));
  }
}

// Both steps always run; the first step's error or "more" wins, else the second decides.
TEST(CoalesceProcedures, StepOutcomesCombine) {
  struct Case {
    const char* what;
    Result<bool> first;
    Result<bool> second;
    Result<bool> expected;
  };
  auto err = [](const char* text) -> Result<bool> { return fail(Error::generic(text)); };
  const std::vector<Case> cases = {
      {"first fails", err("first broke"), true, err("first broke")},
      {"both fail", err("first broke"), err("second broke"), err("first broke")},
      {"first has more, second fails", true, err("second broke"), true},
      {"first has more", true, false, true},
      {"first done, second fails", false, err("second broke"), err("second broke")},
      {"first done, second has more", false, true, true},
      {"both done", false, false, false},
  };
  for (const Case& c : cases) {
    for (bool series_first : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (series_first ? ", series first" : ", stream first"));
      int runs = 0;
      auto first = [&]() -> Result<bool> {
        ++runs;
        return c.first;
      };
      auto second = [&]() -> Result<bool> {
        ++runs;
        return c.second;
      };
      Result<bool> got = series_first ? run_coalesce_steps(true, second, first)
                                      : run_coalesce_steps(false, first, second);
      EXPECT_EQ(runs, 2);
      ASSERT_EQ(got.has_value(), c.expected.has_value());
      if (got)
        EXPECT_EQ(*got, *c.expected);
      else
        EXPECT_EQ(got.error().message(), c.expected.error().message());
    }
  }
}

TEST(CoalesceProcedures, SeriesHighWatermark) {
  struct Case {
    std::optional<std::uint64_t> now;
    CoalesceDuration duration;
    std::optional<std::uint64_t> ticks;  // the watermark's high half; none: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {kNow, {900, 0}, kNow - 9'000'000'000ULL, ""},
      // Whole milliseconds: the nanoseconds below a millisecond are dropped.
      {kNow, {1, 1'999'999}, kNow - 10'010'000ULL, ""},
      {kNow, {0, 0}, kNow, ""},
      {9'000'000'000ULL, {900, 0}, 0, ""},
      {std::nullopt, {900, 0}, std::nullopt, "missing value for `now()`"},
      // A delay reaching back before year 1.
      {8'999'999'999ULL, {900, 0}, std::nullopt, "failed to construct an id from `now()`"},
      // Milliseconds beyond a signed 64-bit count, and ticks beyond 64 bits.
      {kNow,
       {~std::uint64_t{0}, 0},
       std::nullopt,
       "the coalescing delay does not fit a signed 64-bit count of milliseconds"},
      {kNow,
       {9'300'000'000'000'000ULL, 0},
       std::nullopt,
       "the coalescing delay does not fit a signed 64-bit count of milliseconds"},
      {kNow, {9'000'000'000'000ULL, 0}, std::nullopt, "overflow evaluating the high watermark"},
  };
  for (const Case& c : cases) {
    auto got = series_high_watermark(c.now, c.duration);
    if (c.ticks) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, make_u128(*c.ticks, 0));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(CoalesceProcedures, CoalesceNextOverAStore) {
  TestStore store;
  auto procedure = make_sp_coalesce_next(store.handle());
  std::string display;
  ASSERT_TRUE(procedure->display(display));
  EXPECT_EQ(display, "sp_coalesce_next() -> [[maybe_next]]");

  const std::uint64_t turns = coalesce_turns();
  const std::uint64_t stream_steps = bytes::stream_coalesce_next_calls();
  auto stream = testing::exec_stream(*procedure, {}, kNow);
  testing::CollectingSink sink;
  ASSERT_TRUE(stream->run_to_completion(sink));
  // A second run of the same call yields nothing.
  ASSERT_TRUE(stream->run_to_completion(sink));
  ASSERT_EQ(sink.rows.size(), 1u);
  ASSERT_EQ(sink.rows[0].size(), 1u);
  ASSERT_TRUE(sink.rows[0][0].is_bool());
  EXPECT_FALSE(sink.rows[0][0].as_bool());
  EXPECT_EQ(coalesce_turns() - turns, 1u);
  EXPECT_EQ(bytes::stream_coalesce_next_calls() - stream_steps, 1u);

  // Without the query's time the series step fails; the stream step still runs.
  auto no_time = call(*procedure, {});
  EXPECT_EQ(no_time.error(), "missing value for `now()`");
  EXPECT_EQ(bytes::stream_coalesce_next_calls() - stream_steps, 2u);
  EXPECT_EQ(coalesce_turns() - turns, 2u);

  // A running maintenance fails the stream step, whichever order the call takes.
  for (int i = 0; i < 2; ++i) {
    bytes::BeginMaintenance maintenance = store.kernel().begin_maintenance();
    ASSERT_TRUE(maintenance.running());
    EXPECT_EQ(call(*procedure, {}, kNow).error(), "maintenance is already running");
  }
}

// Two transactions of events in one tick: forced, they become one stable span.
TEST(CoalesceProcedures, ForceCoalesceAllLeavesNoBuffer) {
  TestStore store;
  auto procedure = make_sp_force_coalesce_all(store.handle());
  auto empty = call(*procedure, {});
  EXPECT_EQ(empty.error(), "");
  ASSERT_EQ(empty.rows.size(), 1u);
  EXPECT_TRUE(empty.rows[0].empty());

  for (std::uint64_t t : {kNow, kNow + 1}) {
    auto writer = bytes::TickWriter::create(store->kernel_handle());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(
        (*writer)->write_record(bytes::StoreFeature::Stream, R"({"a":1})", make_u128(t, 0)));
    ASSERT_TRUE((*writer)->commit());
  }
  auto model = [&] {
    auto read = store.kernel().read();
    EXPECT_TRUE(read);
    bytes::KernelModel m = read->model();
    read->complete();
    return m;
  };
  EXPECT_FALSE(model().stream.ticks().empty());
  EXPECT_EQ(model().stream.spans().size(), 0u);

  {
    bytes::BeginMaintenance maintenance = store.kernel().begin_maintenance();
    ASSERT_TRUE(maintenance.running());
    EXPECT_EQ(call(*procedure, {}).error(), "maintenance is already running");
  }
  auto forced = call(*procedure, {});
  EXPECT_EQ(forced.error(), "");
  EXPECT_EQ(forced.rows.size(), 1u);
  EXPECT_TRUE(model().stream.ticks().empty());
  EXPECT_EQ(model().stream.spans().size(), 1u);
}

}  // namespace
}  // namespace oskel::procedures
