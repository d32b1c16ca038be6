#pragma once

// A waker: what a task leaves behind when it must wait for another task (room in a queue, an
// entry, an answer), so that the other task can wake it. Wakers are compared by identity: two
// references to one waker are equal.
//
// `ChannelWaker` is the waker of one waiting coroutine: `wake` leaves one wake-up behind (a
// second one before the waiter has taken the first is merged into it) and `wait` takes it,
// suspending until there is one. A wake-up that comes before the wait is not lost. The waiter
// retries what it waited for after every wake-up, so a wake-up may be spurious.

#include <chrono>
#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "oskel/net/runtime.h"

namespace oskel::net {

class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() noexcept = 0;
};

using WakerRef = std::shared_ptr<Waker>;
// How queues and answer slots keep the wakers of waiting tasks: a waker belongs to its waiting
// task alone, so a task that is torn down while it waits (with its runtime) takes its waker along
// instead of leaving it to whatever structure it waited on.
using WeakWakerRef = std::weak_ptr<Waker>;

inline void wake(const WeakWakerRef& waker) noexcept {
  if (WakerRef w = waker.lock()) w->wake();
}

// A waker that does nothing, for callers that never wait (they drop what they could not queue).
const WakerRef& noop_waker();

class ChannelWaker final : public Waker {
 public:
  explicit ChannelWaker(const Executor& ex);

  // Does nothing once the runtime has stopped: its tasks are then being torn down.
  void wake() noexcept override;

  // Suspends until a wake-up is left (returns at once when one is pending). Cancelling the
  // waiting coroutine ends the wait.
  Task<void> wait();

 private:
  asio::io_context* context_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// A new waker for the calling coroutine.
Task<std::shared_ptr<ChannelWaker>> make_channel_waker();

// Waits on `waker` for at most `limit`, with `timer` (the caller's, reused from wait to wait):
// the timer's expiry is one more wake-up of the waker, so that the wait is a single suspension,
// with nothing to cancel and nothing thrown when either side comes first. A timer that expired
// just as a wake-up came leaves a spurious wake-up behind.
Task<void> wait_at_most(const std::shared_ptr<ChannelWaker>& waker, asio::steady_timer& timer,
                        std::chrono::steady_clock::duration limit);

}  // namespace oskel::net
