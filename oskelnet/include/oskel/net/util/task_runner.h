#pragma once

// Running a body until it finishes or its cancellation token is found set. The token is a plain
// flag with no wake-up of its own, so the runner samples it on a periodic timer: every 11.037 ms,
// the first tick due at once, later ticks at whole multiples of the period after the start (a
// tick that fell behind is delivered at once, none is skipped).
//
// The body and the token watch run side by side on the caller's strand; whichever ends first
// wins and the other is cancelled through its cancellation slot: a body that loses is abandoned
// at the await point where it stands (its pending operation is aborted and its frames unwind)
// and released before the runner returns. When the token is already set at the start, the first
// look goes to the tick or to the body at random: tick first drops the body without running it;
// body first lets it run until it first waits, and a body that finished by then counts as
// finished.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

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

// Ends once a tick finds the token set.
Task<void> watch_token(CancellationToken token, std::chrono::steady_clock::time_point first_tick);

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
          co_await ex::make_parallel_group(
              asio::co_spawn(exec, watch_token(token, start), asio::deferred),
              asio::co_spawn(exec, std::move(body), asio::deferred))
              .async_wait(ex::wait_for_one(), asio::use_awaitable);
      (void)watch_error;
      if (order[0] == 0) co_return RunOutcome<T>::cancel();
      if (body_error) std::rethrow_exception(body_error);
      co_return RunOutcome<T>::finished();
    }
    auto [order, body_error, watch_error] =
        co_await ex::make_parallel_group(
            asio::co_spawn(exec, std::move(body), asio::deferred),
            asio::co_spawn(exec, watch_token(token, start), asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)watch_error;
    if (order[0] == 1) co_return RunOutcome<T>::cancel();
    if (body_error) std::rethrow_exception(body_error);
    co_return RunOutcome<T>::finished();
  } else {
    if (tick_first) {
      auto [order, watch_error, body_error, body_value] =
          co_await ex::make_parallel_group(
              asio::co_spawn(exec, watch_token(token, start), asio::deferred),
              asio::co_spawn(exec, std::move(body), asio::deferred))
              .async_wait(ex::wait_for_one(), asio::use_awaitable);
      (void)watch_error;
      if (order[0] == 0) co_return RunOutcome<T>::cancel();
      if (body_error) std::rethrow_exception(body_error);
      co_return RunOutcome<T>::finished(std::move(body_value));
    }
    auto [order, body_error, body_value, watch_error] =
        co_await ex::make_parallel_group(
            asio::co_spawn(exec, std::move(body), asio::deferred),
            asio::co_spawn(exec, watch_token(token, start), asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)watch_error;
    if (order[0] == 1) co_return RunOutcome<T>::cancel();
    if (body_error) std::rethrow_exception(body_error);
    co_return RunOutcome<T>::finished(std::move(body_value));
  }
}

}  // namespace oskel::net
