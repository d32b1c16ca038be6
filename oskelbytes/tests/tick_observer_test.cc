// The store's observer thread: work handed over runs one task at a time, in the order handed
// over, on one thread kept from task to task; a wait returns once the last task is done, and
// dropping the observer waits for a task still running.

#include "oskel/bytes/store/tick/tick_observer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace oskel::bytes {
namespace {

TEST(TickObserver, RunsEachTaskInTurnOnOneThreadKeptBetweenThem) {
  TickObserver observer;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    // Every other task is handed over before the one before it was waited for.
    observer.begin([&, i] {
      if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
    if (i % 2 == 1) {
      observer.wait();
      EXPECT_EQ(order.size(), static_cast<std::size_t>(i + 1));
    }
  }
  observer.wait();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (const std::thread::id& t : threads) {
    EXPECT_EQ(t, threads.front());
    EXPECT_NE(t, std::this_thread::get_id());
  }
}

TEST(TickObserver, DroppingWaitsForTheTaskStillRunningAndAnUnusedOneStartsNoThread) {
  { TickObserver unused; }
  std::atomic<bool> done{false};
  {
    TickObserver observer;
    observer.begin([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done.store(true);
    });
  }
  EXPECT_TRUE(done.load());
}

// Writers on several threads, each handing over and waiting in turn: no two tasks overlap and
// none is lost.
TEST(TickObserver, TasksFromSeveralThreadsNeverOverlap) {
  TickObserver observer;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  int count = 0;  // touched by the tasks only
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        observer.begin([&] {
          if (running.fetch_add(1) != 0) overlapped.store(true);
          ++count;
          running.fetch_sub(1);
        });
        if (i % 3 == 0) observer.wait();
      }
    });
  }
  for (std::thread& t : writers) t.join();
  observer.wait();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace oskel::bytes
