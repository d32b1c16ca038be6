// A runtime closed while its blocking pool still has jobs queued: the jobs that never ran are
// dropped with what they own (timers and strands of the network context among them) while the
// runtime's services still exist.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "oskel/net/runtime.h"

namespace oskel::net {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPoolShutdownTest, QueuedJobsReleaseTheirNetworkObjectsBeforeTheServicesGo) {
  std::weak_ptr<asio::steady_timer> left;
  {
    NetRuntime rt(NetRuntime::Options{.worker_threads = 1, .blocking_threads = 1});
    BlockingPool& pool = blocking_pool_of(rt.executor());
    std::promise<void> started;
    // The pool's one thread is busy while the runtime stops, so the job after it never runs.
    asio::post(pool.executor(), [&started] {
      started.set_value();
      std::this_thread::sleep_for(500ms);
    });
    auto timer = std::make_shared<asio::steady_timer>(rt.strand());
    left = timer;
    asio::post(pool.executor(), [timer = std::move(timer)] { (void)timer; });
    started.get_future().wait();
  }
  EXPECT_TRUE(left.expired());
}

}  // namespace
}  // namespace oskel::net
