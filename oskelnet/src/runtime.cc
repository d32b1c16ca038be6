#include "oskel/net/runtime.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "oskel/std/platform/thread.h"

namespace oskel::net {

asio::execution_context::id BlockingPool::id;

namespace {

// The thread count of a pool made on first use, for a context that did not set one.
constexpr std::size_t kDefaultBlockingThreads = 2;

void run_named(asio::io_context& context) {
  platform::set_current_thread_name(kIoWorkerThreadName);
  context.run();
}

// The kernel's `struct sched_attr` up to its first version (48 bytes), which every kernel that
// has the call accepts.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
};

void request_network_slice() {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
  // Only a thread of the normal class: a real-time or idle policy set by the host stays as it is.
  if (attr.policy != SCHED_OTHER) return;
  attr.size = sizeof attr;
  attr.flags = 0;
  attr.runtime = static_cast<std::uint64_t>(kNetworkThreadSlice.count());
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

void run_network(asio::io_context& context) {
  platform::set_current_thread_name(kIoWorkerThreadName);
  request_network_slice();
  context.run();
}

}  // namespace

BlockingPool::BlockingPool(asio::execution_context& owner)
    : BlockingPool(owner, kDefaultBlockingThreads) {}

BlockingPool::BlockingPool(asio::execution_context& owner, std::size_t threads)
    : asio::execution_context::service(owner), context_(), work_(context_.get_executor()) {
  start(threads == 0 ? 1 : threads);
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::start(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run_named(context_); });
  }
}

void BlockingPool::shutdown() {
  work_.reset();
  context_.stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

NetRuntime::NetRuntime(Options options) : context_(), work_(context_.get_executor()) {
  asio::make_service<BlockingPool>(context_, options.blocking_threads);
  const std::size_t n = options.worker_threads == 0 ? 1 : options.worker_threads;
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] { run_network(context_); });
  }
}

NetRuntime::~NetRuntime() {
  work_.reset();
  context_.stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

namespace {
asio::io_context& io_context_of(const Executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}
}  // namespace

Task<void> cancellation_point() { co_return; }

Executor new_strand(const Executor& ex) {
  return asio::make_strand(io_context_of(ex).get_executor());
}

BlockingPool& blocking_pool_of(const Executor& ex) {
  return asio::use_service<BlockingPool>(io_context_of(ex));
}

}  // namespace oskel::net
