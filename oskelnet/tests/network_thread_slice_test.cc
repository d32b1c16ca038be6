// The network threads ask the scheduler for a short slice, so that a woken I/O thread is run
// before the query workers that keep the processors busy; the blocking threads, which hash for
// hundreds of milliseconds, keep the default.

#include <gtest/gtest.h>
#include <cstdint>
#include <optional>

#include <boost/asio/post.hpp>

#include "oskel/net/runtime.h"
#include "oskel/std/platform/thread.h"
#include "support/net_test_support.h"

namespace oskel::net {
namespace {

// The calling thread's slice as the kernel reports it; none when the call is not there.
std::optional<std::uint64_t> own_slice() { return platform::current_thread_slice(); }

Task<std::optional<std::uint64_t>> slice_on_io_thread() { co_return own_slice(); }

Task<std::optional<std::uint64_t>> slice_on_blocking_thread() {
  co_return co_await run_blocking([] { return own_slice(); });
}

TEST(NetworkThreadSliceTest, IoThreadsRunWithTheShortSliceAndBlockingThreadsWithTheDefault) {
  const std::optional<std::uint64_t> test_thread = own_slice();
  if (!test_thread || *test_thread == 0) {
    GTEST_SKIP() << "this kernel has no custom scheduler slices";
  }
  NetRuntime rt(NetRuntime::Options{.worker_threads = 2, .blocking_threads = 1});
  // Several tasks, so that both I/O threads are likely to answer.
  for (int i = 0; i < 8; ++i) {
    const std::optional<std::uint64_t> io = testing::run(rt, slice_on_io_thread());
    ASSERT_TRUE(io.has_value());
    EXPECT_EQ(*io, static_cast<std::uint64_t>(kNetworkThreadSlice.count()));
  }
  const std::optional<std::uint64_t> blocking = testing::run(rt, slice_on_blocking_thread());
  ASSERT_TRUE(blocking.has_value());
  EXPECT_EQ(*blocking, *test_thread);
}

}  // namespace
}  // namespace oskel::net
