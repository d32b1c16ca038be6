// Named tasks and services: failures and panics are counted once and reported with the
// description; services restart after 0, 2426, 3845, 4852 ms and so on, the count starting over
// after a clean run; cancelling a service during its delay ends it without another run.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "oskel/net/errors.h"
#include "oskel/net/util/named_task.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/thread.h"
#include "support/net_test_support.h"

namespace oskel::net {
namespace {

using namespace std::chrono_literals;
using testing::EventCapture;
using testing::MetricSnapshot;
using testing::run;

// Runs small coroutines as named tasks or as restarting services and checks the events, metric
// changes and delays they leave behind. end_with is the body in both cases and ends in the way its
// Ending says; ScriptedService turns it into a factory that starts one such body per run. Captures
// and snapshots, where a test uses them, are made before the spawn so that nothing is missed. The
// tests poll until enough has happened, and those with a service then stop it before they compare
// final numbers.
enum class Ending { kSuccess, kError, kPanic, kThrowInt };

Task<Result<void>> end_with(Ending ending, std::atomic<int>* done) {
  co_await testing::sleep_for(1ms);
  // The run is counted before it ends, so a failing or throwing run counts too. A test that sees
  // the new value knows the body got this far, not that its ending has been handled.
  done->fetch_add(1);
  switch (ending) {
    case Ending::kSuccess: co_return Result<void>{};
    case Ending::kError: co_return fail(Error::generic("the peer went away"));
    case Ending::kPanic: panic("broken invariant of the test");
    case Ending::kThrowInt: throw 42;
  }
  co_return Result<void>{};
}

TEST(NamedTaskTest, FailuresAreCountedOnceAndReportedWithTheDescription) {
  NetRuntime rt;
  struct Case {
    Ending ending;
    NetMetric metric;
    std::string_view message_template;
    EventLevel level;
    std::string_view err;
  };
  // An error result is a warning under kTaskErr, while anything thrown is an error-level event
  // under kTaskPanic. A thrown int carries no text, hence "unknown panic".
  const Case cases[] = {
      {Ending::kError, NetMetric::kTaskErr, "network task {description} failed", EventLevel::kWarn,
       "the peer went away"},
      {Ending::kPanic, NetMetric::kTaskPanic, "network task {description} panicked",
       EventLevel::kError, "broken invariant of the test"},
      {Ending::kThrowInt, NetMetric::kTaskPanic, "network task {description} panicked",
       EventLevel::kError, "unknown panic"},
  };
  for (const Case& c : cases) {
    EventCapture events;
    const MetricSnapshot before;
    // This counter dies with the iteration while the runtime lives on. Waiting for the report
    // below makes sure that the body has finished using it.
    std::atomic<int> done{0};
    spawn_named_task(rt.strand(), TaskDescription::owned("websocket 10.0.0.1:7000 driver"),
                     CancellationToken(), end_with(c.ending, &done));
    ASSERT_TRUE(
        testing::eventually([&] { return !events.with_template(c.message_template).empty(); }));
    const auto reported = events.with_template(c.message_template);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].level, c.level);
    EXPECT_EQ(reported[0].target, "oskelnet::util");
    EXPECT_EQ(*reported[0].property("description"), "websocket 10.0.0.1:7000 driver");
    EXPECT_EQ(*reported[0].property("err"), c.err);
    EXPECT_EQ(*reported[0].property("lvl"), event_level_name(c.level));
    // The counters are read as soon as the event shows up, with no further wait, so the count must
    // be made before the report.
    EXPECT_EQ(before.delta(c.metric), 1u);
    // The sum shows that the other counter stayed at zero: a panic gives 0 + 1, an error 1 + 0.
    EXPECT_EQ(before.delta(NetMetric::kTaskErr) + before.delta(NetMetric::kTaskPanic), 1u);
    EXPECT_EQ(
        before.delta(NetMetric::kServiceRestartErr) + before.delta(NetMetric::kServiceRestartPanic),
        0u);
  }
}

TEST(NamedTaskTest, ASuccessfulTaskIsSilent) {
  NetRuntime rt;
  EventCapture events;
  const MetricSnapshot before;
  std::atomic<int> done{0};
  spawn_named_task(rt.strand(), TaskDescription::fixed("quiet"), CancellationToken(),
                   end_with(Ending::kSuccess, &done));
  ASSERT_TRUE(testing::eventually([&] { return done.load() == 1; }));
  // The count goes up before the task has ended, so a wrong report could still be on its way; the
  // pause gives it time to arrive.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(events.events().empty());
  for (std::size_t i = 0; i < NetMetrics::kSize; ++i) {
    EXPECT_EQ(before.delta(static_cast<NetMetric>(i)), 0u) << i;
  }
}

TEST(NamedTaskTest, RestartDelaysGrowWithTheRunsSinceTheLastCleanOne) {
  // The values fit 3500 times the natural logarithm of n, cut to whole milliseconds: ln 2 is about
  // 0.6931, which gives 2426, and ln 1 is 0, so the first restart is immediate.
  const std::int64_t expected[] = {0, 2426, 3845, 4852, 5633, 6271, 6810, 7278, 7690, 8059};
  for (std::uint64_t n = 1; n <= 10; ++n) {
    EXPECT_EQ(service_restart_delay(n).count(), expected[n - 1]) << n;
  }
  EXPECT_EQ(service_restart_delay(100).count(), 16118);
  // Zero has no finite logarithm, so it needs an answer of its own.
  EXPECT_EQ(service_restart_delay(0).count(), 0);
  // These two neighbours mark where the curve meets the cap of one minute; from there up to the
  // largest count the delay stays at 60000.
  EXPECT_LT(service_restart_delay(27'864'307).count(), 60000);
  EXPECT_EQ(service_restart_delay(27'864'308).count(), 60000);
  EXPECT_EQ(service_restart_delay(~std::uint64_t{0}).count(), 60000);
}

// A service whose runs follow a script; the delays it waits are recorded instead of slept.
struct ScriptedService {
  // Runs past the end of the script fail, so an empty script means a service that always fails.
  std::vector<Ending> script;
  // end_with raises this during each run, so it doubles as the index of the next script entry.
  // That works because a service starts a run only after the previous one has ended.
  std::atomic<int> runs{0};
  // Guards the delays, which the runtime's threads append while the test's thread reads them.
  std::mutex mu;
  std::vector<std::int64_t> delays;

  // The factory and the options keep a pointer to this object, so it must outlive the service that
  // uses them.
  ServiceFactory factory() {
    return [this]() -> TaskFuture {
      const int i = runs.load();
      const Ending e = i < static_cast<int>(script.size()) ? script[static_cast<std::size_t>(i)]
                                                           : Ending::kError;
      return end_with(e, &runs);
    };
  }
  ServiceOptions options() {
    return ServiceOptions{[this](std::chrono::milliseconds d) -> Task<void> {
      {
        // The inner block releases the lock before the sleep task is created, so it is not held
        // while the service is suspended.
        std::lock_guard lock(mu);
        delays.push_back(d.count());
      }
      return testing::sleep_for(0ms);
    }};
  }
  std::vector<std::int64_t> recorded() {
    std::lock_guard lock(mu);
    return delays;
  }
};

TEST(NamedTaskTest, AFailingServiceWaitsLongerBeforeEachRestart) {
  NetRuntime rt;
  EventCapture events;
  const MetricSnapshot before;
  ScriptedService s;
  CancellationToken token;
  ServiceHandle handle = spawn_service(rt.strand(), TaskDescription::fixed("vertexes client"),
                                       token, s.factory(), s.options());
  ASSERT_TRUE(testing::eventually([&] { return s.recorded().size() >= 4; }));
  // The script object is declared after the runtime and is destroyed first, so the service has to
  // be stopped before the test returns. Stopping also freezes the run count compared below.
  run(rt, stop_service(std::move(handle)));
  const auto delays = s.recorded();
  ASSERT_GE(delays.size(), 4u);
  // With no real sleeping the service may record more delays before it stops, so only the first
  // four are fixed.
  EXPECT_EQ(std::vector<std::int64_t>(delays.begin(), delays.begin() + 4),
            (std::vector<std::int64_t>{0, 2426, 3845, 4852}));
  EXPECT_EQ(before.delta(NetMetric::kServiceRestartErr), static_cast<std::uint64_t>(s.runs.load()));
  EXPECT_EQ(before.delta(NetMetric::kTaskErr), 0u);
  const auto failed = events.with_template("network service {description} failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(*failed[0].property("description"), "vertexes client");
  EXPECT_EQ(events.with_template("network service {description} was canceled by {ct}").size(), 1u);
}

TEST(NamedTaskTest, ACleanRunRestartsAtOnceAndStartsTheCountOver) {
  NetRuntime rt;
  EventCapture events;
  const MetricSnapshot before;
  ScriptedService s;
  s.script = {Ending::kError, Ending::kError, Ending::kSuccess, Ending::kError, Ending::kPanic};
  CancellationToken token;
  ServiceHandle handle = spawn_service(rt.strand(), TaskDescription::fixed("edges client"), token,
                                       s.factory(), s.options());
  ASSERT_TRUE(testing::eventually([&] { return s.recorded().size() >= 5; }));
  run(rt, stop_service(std::move(handle)));
  const auto delays = s.recorded();
  // The count goes 1, 2 for the two errors, giving 0 and 2426. The clean run sets it back to 1,
  // giving 0, so the next error is already run 2 with 2426 and the panic run 3 with 3845.
  EXPECT_EQ(std::vector<std::int64_t>(delays.begin(), delays.begin() + 5),
            (std::vector<std::int64_t>{0, 2426, 0, 2426, 3845}));
  // The clean run reported nothing; the panicking run counts only as a service panic.
  EXPECT_GE(before.delta(NetMetric::kServiceRestartPanic), 1u);
  EXPECT_EQ(before.delta(NetMetric::kTaskPanic), 0u);
  const auto panicked = events.with_template("network service {description} panicked");
  ASSERT_FALSE(panicked.empty());
  EXPECT_EQ(*panicked[0].property("err"), "broken invariant of the test");
  EXPECT_EQ(panicked[0].level, EventLevel::kError);
}

TEST(NamedTaskTest, CancellingDuringTheRestartDelayEndsTheServiceWithoutAnotherRun) {
  NetRuntime rt;
  ScriptedService s;  // always fails: runs, 0 ms, runs, then waits 2426 ms on the real timer
  CancellationToken token;
  // No options are passed, so the service waits out its real delays.
  ServiceHandle handle =
      spawn_service(rt.strand(), TaskDescription::fixed("snapshots client"), token, s.factory());
  ASSERT_TRUE(testing::eventually([&] { return s.runs.load() == 2; }));
  // The second run is counted just before it fails; the pause lets the service get into its 2426
  // ms delay, so that the stop lands there.
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  run(rt, stop_service(std::move(handle)));
  // One second is well below the 2426 ms delay, so this holds only if cancelling cuts the wait
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.runs.load(), 2);
}

Task<std::pair<std::string, std::string>> thread_names() {
  // Taken before the co_await, on the thread that runs the coroutine; the lambda below reads the
  // name on the thread that does blocking work.
  std::string network = platform::current_thread_name();
  std::string blocking = co_await run_blocking([] { return platform::current_thread_name(); });
  co_return std::make_pair(std::move(network), std::move(blocking));
}

TEST(NamedTaskTest, TheRuntimesThreadsAreNamedOskelIoworker) {
  NetRuntime rt;
  const auto [network, blocking] = run(rt, thread_names());
  EXPECT_EQ(network, "oskel_ioworker");
  EXPECT_EQ(blocking, "oskel_ioworker");
}

}  // namespace
}  // namespace oskel::net
