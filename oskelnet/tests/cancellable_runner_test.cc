// The cancellable runner: a body runs until it finishes or a sampling tick finds its token set;
// an abandoned body gets no further step and is released before the runner returns; a set token
// at the start is looked at first or second at random.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "oskel/net/util/named_task.h"
#include "oskel/net/util/task_runner.h"
#include "support/net_test_support.h"

namespace oskel::net {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::sleep_for;

struct Probe {
  std::atomic<bool> started{false};
  std::atomic<bool> resumed{false};
  std::atomic<bool> released{false};
};

struct ReleaseMark {
  Probe* probe;
  ~ReleaseMark() { probe->released = true; }
};

Task<int> waiting_body(Probe* probe, std::chrono::milliseconds wait) {
  ReleaseMark mark{probe};
  probe->started = true;
  co_await sleep_for(wait);
  probe->resumed = true;
  co_return 7;
}

Task<int> immediate_body(Probe* probe) {
  probe->started = true;
  co_return 5;
}

TEST(CancellableRunnerTest, AFinishedBodyYieldsItsOutput) {
  NetRuntime rt;
  Probe probe;
  CancellationToken token;
  const RunOutcome<int> out = run(rt, run_until_canceled(token, waiting_body(&probe, 20ms)));
  EXPECT_FALSE(out.canceled);
  EXPECT_EQ(out.value, 7);
}

TEST(CancellableRunnerTest, ATokenSetWhileTheBodyWaitsAbandonsItAtItsAwaitPoint) {
  NetRuntime rt;
  Probe probe;
  CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(30ms);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const RunOutcome<int> out = run(rt, run_until_canceled(token, waiting_body(&probe, 10s)));
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_TRUE(out.canceled);
  EXPECT_TRUE(probe.started);
  EXPECT_FALSE(probe.resumed);  // no further step
  EXPECT_TRUE(probe.released);  // released before the runner returned
  EXPECT_LT(took, 2s);
}

TEST(CancellableRunnerTest, ASetTokenAtTheStartIsLookedAtFirstOrSecondAtRandom) {
  NetRuntime rt;
  CancellationToken token;
  token.cancel();
  int finished = 0, canceled = 0;
  int canceled_unstarted = 0, canceled_started = 0;
  for (int i = 0; i < 64; ++i) {
    Probe ready;
    const RunOutcome<int> a = run(rt, run_until_canceled(token, immediate_body(&ready)));
    (a.canceled ? canceled : finished) += 1;
    Probe waiting;
    const RunOutcome<int> b = run(rt, run_until_canceled(token, waiting_body(&waiting, 10s)));
    EXPECT_TRUE(b.canceled);
    EXPECT_FALSE(waiting.resumed);
    (waiting.started ? canceled_started : canceled_unstarted) += 1;
  }
  // A body that is ready at once finishes when it is looked at first; a waiting body never
  // finishes, and it runs its first step only when it is looked at first.
  EXPECT_GT(finished, 0);
  EXPECT_GT(canceled, 0);
  EXPECT_GT(canceled_started, 0);
  EXPECT_GT(canceled_unstarted, 0);
}

TEST(CancellableRunnerTest, TheSamplingPeriodIsElevenPointZeroThreeSevenMilliseconds) {
  EXPECT_EQ(kCancelSamplingPeriod.count(), 11'037'000);
}

TEST(CancellableRunnerTest, ACanceledTaskReportsOnceWithTheTokensIdentity) {
  NetRuntime rt;
  testing::EventCapture events;
  CancellationToken token;
  const testing::MetricSnapshot before;
  auto [sender, done] = make_oneshot<bool>();
  spawn_named_task(rt.strand(), TaskDescription::owned("websocket 127.0.0.1:9 driver"), token,
                   [](OneshotSender<bool> s) -> TaskFuture {
                     co_await sleep_for(10s);
                     s.send(true);
                     co_return Result<void>{};
                   }(std::move(sender)));
  std::this_thread::sleep_for(20ms);
  token.cancel();
  ASSERT_TRUE(done.wait_blocking(2s));  // the body was dropped, and its sender with it
  ASSERT_TRUE(testing::eventually([&] {
    return !events.with_template("network task {description} was canceled by {ct}").empty();
  }));
  const auto canceled = events.with_template("network task {description} was canceled by {ct}");
  ASSERT_EQ(canceled.size(), 1u);
  const NetEvent& e = canceled[0];
  EXPECT_EQ(e.level, EventLevel::kDebug);
  EXPECT_EQ(e.target, "oskelnet::util");
  EXPECT_EQ(*e.property("description"), "websocket 127.0.0.1:9 driver");
  EXPECT_EQ(*e.property("ct"), token_display(token));
  EXPECT_TRUE(e.property("ct")->starts_with("CancellationToken(0x")) << *e.property("ct");
  EXPECT_EQ(e.message,
            "network task websocket 127.0.0.1:9 driver was canceled by " + token_display(token));
  // Cancellation is no failure.
  EXPECT_EQ(before.delta(NetMetric::kTaskErr), 0u);
  EXPECT_EQ(before.delta(NetMetric::kTaskPanic), 0u);
  // The display names the token, not its state: another handle of it shows the same text.
  CancellationToken copy = token;
  EXPECT_EQ(token_display(copy), token_display(token));
  EXPECT_NE(token_display(CancellationToken()), token_display(token));
}

TEST(CancellableRunnerTest, StopServiceCancelsAndWaitsForTheEnd) {
  NetRuntime rt;
  // Without a join handle: only the token is set.
  CancellationToken bare;
  run(rt, stop_service(ServiceHandle(bare, std::nullopt)));
  EXPECT_TRUE(bare.is_cancelled());

  // A running service ends, and stop_service returns after its task ended.
  std::atomic<int> runs{0};
  CancellationToken token;
  ServiceHandle handle = spawn_service(rt.strand(), TaskDescription::fixed("test service"), token,
                                       [&runs]() -> TaskFuture {
                                         return [](std::atomic<int>* n) -> TaskFuture {
                                           n->fetch_add(1);
                                           co_await sleep_for(10s);
                                           co_return Result<void>{};
                                         }(&runs);
                                       });
  ASSERT_TRUE(testing::eventually([&] { return runs.load() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  run(rt, stop_service(std::move(handle)));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace oskel::net
