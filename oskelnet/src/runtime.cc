/*
 * Runs the network threads and the pools that take blocking work off them. NetRuntime drives one
 * io_context from several threads, and each pool is a service of that context with an inner
 * context and threads of its own. Work guards keep idle threads running until teardown, which
 * drops the guard, stops the context and joins the threads in that order.
 */
#include "oskel/net/runtime.h"

#include "oskel/std/platform/thread.h"

namespace oskel::net {

// Asio finds a service by its id, so the derived pool needs its own to be a second instance beside
// the base pool.
asio::execution_context::id BlockingPool::id;
asio::execution_context::id HandshakeCheckPool::id;

namespace {

// The thread count of a pool made on first use, for a context that did not set one.
constexpr std::size_t kDefaultBlockingThreads = 2;

void run_named(asio::io_context& context) {
  platform::set_current_thread_name(kIoWorkerThreadName);
  context.run();
}

void run_network(asio::io_context& context) {
  platform::set_current_thread_name(kIoWorkerThreadName);
  (void)platform::request_current_thread_slice(kNetworkThreadSlice);
  context.run();
}

}  // namespace

BlockingPool::BlockingPool(asio::execution_context& owner)
    : BlockingPool(owner, kDefaultBlockingThreads) {}

BlockingPool::BlockingPool(asio::execution_context& owner, std::size_t threads)
    : asio::execution_context::service(owner),
      context_(std::in_place),
      work_(context_->get_executor()) {
  start(threads == 0 ? 1 : threads);
}

BlockingPool::~BlockingPool() { shutdown(); }

HandshakeCheckPool::HandshakeCheckPool(asio::execution_context& owner)
    : BlockingPool(owner, kDefaultBlockingThreads) {}

HandshakeCheckPool::HandshakeCheckPool(asio::execution_context& owner, std::size_t threads)
    : BlockingPool(owner, threads) {}

void BlockingPool::start(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run_named(*context_); });
  }
}

// Runs when the owning context shuts its services down and again from the destructor, where the
// empty context_ ends it at once. Stopping before the join means that a running job is waited for
// but queued ones are not.
void BlockingPool::shutdown() {
  if (!context_) return;
  work_.reset();
  context_->stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // The jobs that never ran are dropped here, while the owner's services still exist.
  context_.reset();
}

NetRuntime::NetRuntime(Options options) : context_(), work_(context_.get_executor()) {
  // The pools are registered before any network thread starts. A lookup that came first would
  // create a pool of default size, and make_service throws when the service already exists.
  asio::make_service<BlockingPool>(context_, options.blocking_threads);
  asio::make_service<HandshakeCheckPool>(context_, options.handshake_check_threads);
  const std::size_t n = options.worker_threads == 0 ? 1 : options.worker_threads;
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] { run_network(context_); });
  }
}

// The network threads are joined here; the pools follow when context_ is destroyed as a member,
// after this body.
NetRuntime::~NetRuntime() {
  work_.reset();
  context_.stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

namespace {
asio::io_context& io_context_of(const Executor& ex) {
  // The cast holds only for executors that run on an io_context, strands over one included.
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}
}  // namespace

// Awaiting even an empty coroutine makes Asio check for cancellation and throw if the calling task
// has been cancelled.
Task<void> cancellation_point() { co_return; }

Executor new_strand(const Executor& ex) {
  // Built on the context's own executor, so a caller already on a strand gets an independent
  // strand and not one nested in its own.
  return asio::make_strand(io_context_of(ex).get_executor());
}

BlockingPool& blocking_pool_of(const Executor& ex) {
  return asio::use_service<BlockingPool>(io_context_of(ex));
}

template <>
BlockingPool& pool_of<BlockingPool>(const Executor& ex) {
  return blocking_pool_of(ex);
}

template <>
HandshakeCheckPool& pool_of<HandshakeCheckPool>(const Executor& ex) {
  return asio::use_service<HandshakeCheckPool>(io_context_of(ex));
}

}  // namespace oskel::net
