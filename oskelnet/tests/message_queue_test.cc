// The bounded message queue: 100 entries at most, refusals when full or closed, entries queued
// before a close still given out, and waiters woken and registered once.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "oskel/net/util/message_queue.h"
#include "support/net_test_support.h"

namespace oskel::net {
namespace {

using testing::run;
using Queue = MessageQueue<int>;

class CountingWaker final : public Waker {
 public:
  void wake() noexcept override { wakes.fetch_add(1); }
  std::atomic<int> wakes{0};
};

TEST(MessageQueueTest, HoldsAHundredEntriesThenHandsTheNextBack) {
  Queue q;
  auto waker = std::make_shared<CountingWaker>();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(q.push(i, waker).outcome, Queue::PushOutcome::kPushed);
  auto full = q.push(100, waker);
  EXPECT_EQ(full.outcome, Queue::PushOutcome::kFull);
  ASSERT_TRUE(full.entry.has_value());
  EXPECT_EQ(*full.entry, 100);
  EXPECT_EQ(q.len(), 100u);
  // A pop makes room and wakes the waiting pusher; the retry goes in at the tail.
  auto head = q.pop(waker);
  ASSERT_EQ(head.outcome, Queue::PopOutcome::kItem);
  EXPECT_EQ(*head.item, 0);
  EXPECT_EQ(waker->wakes.load(), 1);
  EXPECT_EQ(q.push(100, waker).outcome, Queue::PushOutcome::kPushed);
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(*q.pop(waker).item, i);
  EXPECT_EQ(q.pop(waker).outcome, Queue::PopOutcome::kEmpty);
}

TEST(MessageQueueTest, ClosedRefusesPushesButGivesOutWhatWasQueued) {
  Queue q;
  const WakerRef& w = noop_waker();
  ASSERT_EQ(q.push(1, w).outcome, Queue::PushOutcome::kPushed);
  ASSERT_EQ(q.push(2, w).outcome, Queue::PushOutcome::kPushed);
  q.close();
  q.close();  // idempotent
  EXPECT_EQ(q.push(3, w).outcome, Queue::PushOutcome::kClosed);
  EXPECT_FALSE(q.push(3, w).entry.has_value());
  EXPECT_EQ(*q.pop(w).item, 1);
  EXPECT_EQ(*q.pop(w).item, 2);
  EXPECT_EQ(q.pop(w).outcome, Queue::PopOutcome::kClosed);
}

TEST(MessageQueueTest, AWakerIsRegisteredOnceAndCloseWakesEveryWaiter) {
  Queue q;
  auto popper = std::make_shared<CountingWaker>();
  EXPECT_EQ(q.pop(popper).outcome, Queue::PopOutcome::kEmpty);
  EXPECT_EQ(q.pop(popper).outcome, Queue::PopOutcome::kEmpty);
  EXPECT_EQ(q.waiting().second, 1u);
  auto pusher = std::make_shared<CountingWaker>();
  for (int i = 0; i < 100; ++i) (void)q.push(i, noop_waker());
  EXPECT_EQ(popper->wakes.load(), 1);  // the first push woke it; later pushes found no waiter
  (void)q.push(100, pusher);
  (void)q.push(100, pusher);
  EXPECT_EQ(q.waiting().first, 1u);
  q.close();
  EXPECT_EQ(pusher->wakes.load(), 1);
  EXPECT_EQ(q.waiting(), std::make_pair(std::size_t{0}, std::size_t{0}));
}

TEST(MessageQueueTest, CloseWakesACoroutineBlockedInPop) {
  NetRuntime rt;
  auto q = std::make_shared<Queue>();
  std::thread closer([q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q->close();
  });
  const std::optional<int> popped = run(rt, pop_waiting(*q));
  closer.join();
  EXPECT_FALSE(popped.has_value());
}

TEST(MessageQueueTest, WaitingPushersAndPoppersPassEveryEntryInOrder) {
  // Four producers push 500 entries each through the bound while one consumer pops them: no
  // entry is lost or repeated, and each producer's entries keep their order.
  NetRuntime rt(NetRuntime::Options{4, 1});
  auto q = std::make_shared<Queue>();
  constexpr int kPerProducer = 500;
  std::vector<std::future<bool>> producers;
  for (int p = 0; p < 4; ++p) {
    producers.push_back(asio::co_spawn(
        rt.strand(),
        [](std::shared_ptr<Queue> queue, int base) -> Task<bool> {
          for (int i = 0; i < kPerProducer; ++i) {
            if (!co_await push_waiting(*queue, base + i)) co_return false;
          }
          co_return true;
        }(q, p * 1'000'000),
        asio::use_future));
  }
  std::vector<int> last(4, -1);
  int received = 0;
  const bool ordered = run(
      rt, [](std::shared_ptr<Queue> queue, std::vector<int>* last, int* received) -> Task<bool> {
        for (int n = 0; n < 4 * kPerProducer; ++n) {
          std::optional<int> v = co_await pop_waiting(*queue);
          if (!v) co_return false;
          const int producer = *v / 1'000'000;
          if (*v % 1'000'000 != (*last)[producer] + 1) co_return false;
          (*last)[producer] = *v % 1'000'000;
          ++*received;
        }
        co_return true;
      }(q, &last, &received));
  for (auto& f : producers) EXPECT_TRUE(f.get());
  EXPECT_TRUE(ordered);
  EXPECT_EQ(received, 4 * kPerProducer);
  EXPECT_EQ(q->len(), 0u);
}

}  // namespace
}  // namespace oskel::net

namespace oskel::net {
namespace {

// Closes its queue when the task that holds it is destroyed.
struct CloseOnDrop {
  std::shared_ptr<Queue> queue;
  CloseOnDrop(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
  CloseOnDrop(CloseOnDrop&& other) noexcept = default;
  ~CloseOnDrop() {
    if (queue) queue->close();
  }
};

Task<void> wait_holding(std::shared_ptr<Queue> waited, CloseOnDrop held,
                        std::shared_ptr<std::atomic<int>> waiting) {
  waiting->fetch_add(1);
  (void)co_await pop_waiting(*waited);
  (void)held;
}

TEST(MessageQueueTest, DestroyingTheRuntimeUnderWaitingTasksIsSafe) {
  // Two tasks wait in `pop`; destroying the stopped runtime destroys the first, whose end closes
  // the queue the second waits on, after the runtime has already let go of the second's wait.
  auto first = std::make_shared<Queue>();
  auto second = std::make_shared<Queue>();
  auto waiting = std::make_shared<std::atomic<int>>(0);
  {
    NetRuntime rt;
    asio::co_spawn(rt.strand(), wait_holding(first, CloseOnDrop(second), waiting),
                   [](std::exception_ptr) {});
    asio::co_spawn(rt.strand(), wait_holding(second, CloseOnDrop(nullptr), waiting),
                   [](std::exception_ptr) {});
    ASSERT_TRUE(testing::eventually([&] { return waiting->load() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(first->len(), 0u);
  // The second queue was closed by the first task's end.
  EXPECT_EQ(second->push(1, noop_waker()).outcome, Queue::PushOutcome::kClosed);
}

}  // namespace
}  // namespace oskel::net
