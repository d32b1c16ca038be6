#pragma once

// The cluster network's asynchronous runtime: one I/O context served by worker threads named
// "oskel_ioworker" (with a short scheduler slice, below), on which every task of the transport
// runs as an Asio coroutine, and a small pool of blocking threads (also "oskel_ioworker", with the
// default slice) for work that must not hold up the network threads (the Argon2id hashes of the
// handshake). Each task runs on its own strand, so its coroutines never run at the same time as
// each other.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace oskel::net {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;

inline constexpr std::string_view kIoWorkerThreadName = "oskel_ioworker";

// The scheduler slice the I/O threads ask for (Linux `sched_setattr`; kernels without custom
// slices ignore it). A message between nodes waits for the receiving node's I/O thread to be
// woken, and on processors that the query workers keep busy, a woken thread of the default slice
// waits behind the workers' slices, which made the run queue, not the network, the longest part
// of a round trip. A thread with a shorter slice is run first when it wakes; the I/O threads'
// turns, a message each, mostly end well within it.
inline constexpr std::chrono::nanoseconds kNetworkThreadSlice{500'000};

// The pool of blocking threads of one I/O context (a service of the context).
class BlockingPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& owner);
  BlockingPool(asio::execution_context& owner, std::size_t threads);
  ~BlockingPool() override;

  asio::io_context::executor_type executor() { return context_->get_executor(); }
  std::size_t thread_count() const { return threads_.size(); }

 private:
  void shutdown() override;
  void start(std::size_t threads);

  // Reset at the owner's shutdown: the jobs still queued there hold objects of the owner's
  // context (timers, strands, coroutine frames), which must be gone before the owner destroys
  // the services behind them, and the owner destroys services newer than this one first.
  std::optional<asio::io_context> context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The blocking threads that check the handshakes of incoming connections, apart from the pool
// of everything else: whoever can reach the listener makes work for them (an Argon2id hash for
// every request, whatever key it was signed with), and that work must never queue ahead of the
// file work of replication or the handshakes this node makes itself.
class HandshakeCheckPool final : public BlockingPool {
 public:
  static asio::execution_context::id id;

  explicit HandshakeCheckPool(asio::execution_context& owner);
  HandshakeCheckPool(asio::execution_context& owner, std::size_t threads);
};

class NetRuntime {
 public:
  struct Options {
    std::size_t worker_threads = 2;
    std::size_t blocking_threads = 2;
    std::size_t handshake_check_threads = 2;
  };

  NetRuntime() : NetRuntime(Options{}) {}
  explicit NetRuntime(Options options);
  // Stops the context and joins every thread; tasks still running are dropped.
  ~NetRuntime();
  NetRuntime(const NetRuntime&) = delete;
  NetRuntime& operator=(const NetRuntime&) = delete;

  asio::io_context& context() { return context_; }
  Executor executor() { return context_.get_executor(); }
  // A fresh strand for one task.
  Executor strand() { return asio::make_strand(context_.get_executor()); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A point where a coroutine whose cancellation was requested unwinds: awaiting it throws then
// (the way an Asio coroutine is abandoned at its await point), and is a no-op otherwise. Placed
// after an operation that ended with "operation aborted", so that a cancellation is not taken
// for a failure of the connection and counted as one.
Task<void> cancellation_point();

// A fresh strand over the I/O context behind `ex` (never nested in the strand `ex` may be).
Executor new_strand(const Executor& ex);

// The blocking pool of the I/O context behind `ex`.
BlockingPool& blocking_pool_of(const Executor& ex);
// The pool of `Pool`'s kind (BlockingPool or HandshakeCheckPool) of the context behind `ex`.
template <class Pool>
Pool& pool_of(const Executor& ex);
template <>
BlockingPool& pool_of<BlockingPool>(const Executor& ex);
template <>
HandshakeCheckPool& pool_of<HandshakeCheckPool>(const Executor& ex);

// Runs `f` on a blocking thread (of `Pool`) of the context behind the awaiting coroutine's
// executor and resumes the coroutine with its result on its own executor. `f` runs to its end
// even when the caller is cancelled meanwhile. (Not a coroutine itself: `f` is taken by a plain
// function, so no temporary closure is handed to a coroutine.)
template <class Pool = BlockingPool, class F>
Task<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [](auto handler, F f) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        BlockingPool& pool = pool_of<Pool>(work.get_executor());
        asio::post(pool.executor(), [handler = std::move(handler), work = std::move(work),
                                     f = std::move(f)]() mutable {
          R result = f();
          auto target = work.get_executor();
          asio::dispatch(target, [handler = std::move(handler), result = std::move(result),
                                  work = std::move(work)]() mutable {
            work.reset();
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace oskel::net
