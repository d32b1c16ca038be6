#pragma once

// Time-outs of network operations. `with_timeout` runs an operation against a deadline on the
// runtime's steady clock: the operation is started first and, if it completes without waiting,
// its result is taken whatever the deadline (so a zero time-out still lets a ready operation
// complete); otherwise whichever ends first wins, and an operation that loses is cancelled and
// released before the time-out is reported. A deadline beyond the clock's range never fires.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "oskel/net/errors.h"
#include "oskel/net/runtime.h"

namespace oskel::net {

// A duration as whole seconds and nanoseconds.
struct Timeout {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr Timeout seconds(std::uint64_t s) { return {s, 0}; }
  static constexpr Timeout millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
  }
  friend bool operator==(const Timeout&, const Timeout&) = default;
};

// The time-out the cluster gives every connection it makes or accepts.
inline constexpr Timeout kOperationTimeout = Timeout::seconds(30);

// The deadline `timeout` after now, or none when it lies beyond the clock's range.
std::optional<std::chrono::steady_clock::time_point> deadline_after(Timeout timeout);

// Runs `op` against `timeout`: its result, or none when the time-out came first.
template <class T>
Task<std::optional<T>> run_with_deadline(Timeout timeout, Task<T> op) {
  const auto deadline = deadline_after(timeout);
  if (!deadline) co_return co_await std::move(op);
  const Executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, *deadline);
  auto [order, op_error, op_result, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::optional<T>(std::move(op_result));
  }
  // The timer ends early only when the caller itself is being cancelled: unwind with it.
  if (timer_error) throw boost::system::system_error(timer_error);
  co_return std::nullopt;
}

// Runs `op` against `timeout`; when the time-out comes first, the error is `TimedOut` for
// `operation`.
template <class T>
Task<Result<T>> with_timeout(std::string_view operation, Timeout timeout, Task<Result<T>> op) {
  std::optional<Result<T>> r = co_await run_with_deadline(timeout, std::move(op));
  if (!r) co_return fail(TimedOut(std::string(operation)).to_error());
  co_return std::move(*r);
}

}  // namespace oskel::net
