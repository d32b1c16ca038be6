#pragma once

// Running a body until it finishes or its cancellation token is found set. The token is a plain
// flag with no wake-up of its own, so the runner samples it on a periodic timer: every 11.037 ms,
// the first tick due at once, later ticks at whole multiples of the period after the start (a
// tick that fell behind is delivered at once, none is skipped).
//
// The body and the token watch run side by side on the caller's strand; whichever ends first
// wins and the other is cancelled through its cancellation slot. The watch is no coroutine but
// one operation whose shared state every handler that can resume it holds, so a body that ends
// as its watch is cancelled (or the other way round) leaves no handler to touch freed memory.
// A body that loses is abandoned
// at the await point where it stands (its pending operation is aborted and its frames unwind)
// and released before the runner returns. When the token is already set at the start, the first
// look goes to the tick or to the body at random: tick first drops the body without running it;
// body first lets it run until it first waits, and a body that finished by then counts as
// finished.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "oskel/net/runtime.h"
#include "oskel/runtime/cancellation_token.h"

namespace oskel::net {

using runtime::CancellationToken;

// 11.037 ms: the period at which running activities sample their tokens.
inline constexpr std::chrono::nanoseconds kCancelSamplingPeriod{11'037'000};

// The token as diagnostics show it: "CancellationToken(0x…)" with the address of its shared
// flag, which identifies the token rather than its state.
std::string token_display(const CancellationToken& token);

// A fair coin for the runner's first look.
bool runner_coin() noexcept;

template <class T>
struct RunOutcome {
  bool canceled = false;
  std::optional<T> value;  // the body's output when it finished
  static RunOutcome finished(T v) { return {false, std::optional<T>(std::move(v))}; }
  static RunOutcome cancel() { return {true, std::nullopt}; }
};
template <>
struct RunOutcome<void> {
  bool canceled = false;
  static RunOutcome finished() { return {false}; }
  static RunOutcome cancel() { return {true}; }
};

// The token watch as one asynchronous operation rather than a coroutine: its state (the timer,
// the token, the next tick and the waiting handler) is one shared object that every handler
// able to run for it holds, the timer's own and the cancellation slot's, so whichever of them
// runs last still finds it. It completes once: with success when a tick finds the token set,
// with "operation aborted" when it is cancelled.
namespace watch_detail {

template <class Handler>
class WatchOperation : public std::enable_shared_from_this<WatchOperation<Handler>> {
 public:
  WatchOperation(const Executor& ex, Handler handler, CancellationToken token,
                 std::chrono::steady_clock::time_point first_tick)
      : timer_(ex), handler_(std::move(handler)), token_(std::move(token)), next_(first_tick) {}

  void start() {
    slot_ = asio::get_associated_cancellation_slot(*handler_);
    if (slot_.is_connected()) {
      // Emitted on the strand of the runner; the operation may be gone by then.
      slot_.assign([weak = this->weak_from_this()](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto self = weak.lock()) {
          asio::dispatch(self->timer_.get_executor(), [self] {
            self->cancelled_ = true;
            self->timer_.cancel();
          });
        }
      });
    }
    arm();
  }

 private:
  void arm() {
    timer_.expires_at(next_);
    timer_.async_wait(
        [self = this->shared_from_this()](boost::system::error_code ec) { self->on_tick(ec); });
  }

  void on_tick(boost::system::error_code ec) {
    if (!handler_) return;
    if (cancelled_ || ec) return finish(asio::error::operation_aborted);
    if (token_.is_cancelled()) return finish({});
    next_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCancelSamplingPeriod);
    arm();
  }

  void finish(boost::system::error_code ec) {
    if (slot_.is_connected()) slot_.clear();
    Handler handler = std::move(*handler_);
    handler_.reset();
    const auto ex = asio::get_associated_executor(handler, timer_.get_executor());
    asio::dispatch(ex, asio::append(std::move(handler), ec));
  }

  asio::steady_timer timer_;
  std::optional<Handler> handler_;
  asio::cancellation_slot slot_;
  CancellationToken token_;
  std::chrono::steady_clock::time_point next_;
  bool cancelled_ = false;
};

}  // namespace watch_detail

// Watches `token` on `ex` (the runner's strand) from `first_tick` on: completes once a tick
// finds the token set, or with "operation aborted" when cancelled through its slot.
template <class CompletionToken>
auto async_watch_token(const Executor& ex, CancellationToken token,
                       std::chrono::steady_clock::time_point first_tick, CompletionToken&& done) {
  return asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [ex](auto handler, CancellationToken token, std::chrono::steady_clock::time_point first) {
        using Op = watch_detail::WatchOperation<std::decay_t<decltype(handler)>>;
        std::make_shared<Op>(ex, std::move(handler), std::move(token), first)->start();
      },
      done, std::move(token), first_tick);
}

template <class T>
Task<RunOutcome<T>> run_until_canceled(CancellationToken token, Task<T> body) {
  namespace ex = asio::experimental;
  const bool tick_first = runner_coin();
  if (tick_first && token.is_cancelled()) co_return RunOutcome<T>::cancel();
  const Executor exec = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  if constexpr (std::is_void_v<T>) {
    if (tick_first) {
      auto [order, watch_error, body_error] =
          co_await ex::make_parallel_group(async_watch_token(exec, token, start, asio::deferred),
                                           asio::co_spawn(exec, std::move(body), asio::deferred))
              .async_wait(ex::wait_for_one(), asio::use_awaitable);
      (void)watch_error;
      if (order[0] == 0) co_return RunOutcome<T>::cancel();
      if (body_error) std::rethrow_exception(body_error);
      co_return RunOutcome<T>::finished();
    }
    auto [order, body_error, watch_error] =
        co_await ex::make_parallel_group(asio::co_spawn(exec, std::move(body), asio::deferred),
                                         async_watch_token(exec, token, start, asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)watch_error;
    if (order[0] == 1) co_return RunOutcome<T>::cancel();
    if (body_error) std::rethrow_exception(body_error);
    co_return RunOutcome<T>::finished();
  } else {
    if (tick_first) {
      auto [order, watch_error, body_error, body_value] =
          co_await ex::make_parallel_group(async_watch_token(exec, token, start, asio::deferred),
                                           asio::co_spawn(exec, std::move(body), asio::deferred))
              .async_wait(ex::wait_for_one(), asio::use_awaitable);
      (void)watch_error;
      if (order[0] == 0) co_return RunOutcome<T>::cancel();
      if (body_error) std::rethrow_exception(body_error);
      co_return RunOutcome<T>::finished(std::move(body_value));
    }
    auto [order, body_error, body_value, watch_error] =
        co_await ex::make_parallel_group(asio::co_spawn(exec, std::move(body), asio::deferred),
                                         async_watch_token(exec, token, start, asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)watch_error;
    if (order[0] == 1) co_return RunOutcome<T>::cancel();
    if (body_error) std::rethrow_exception(body_error);
    co_return RunOutcome<T>::finished(std::move(body_value));
  }
}

}  // namespace oskel::net
