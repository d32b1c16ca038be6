#pragma once

// A waker: what a task leaves behind when it must wait for another task (room in a queue, an
// entry, an answer), so that the other task can wake it. Wakers are compared by identity: two
// references to one waker are equal.
//
// `ChannelWaker` is the waker of one waiting coroutine: `wake` leaves one wake-up behind (a
// second one before the waiter has taken the first is merged into it) and `wait` takes it,
// suspending until there is one. A wake-up that comes before the wait is not lost. The waiter
// retries what it waited for after every wake-up, so a wake-up may be spurious.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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
  Task<void> wait() { return channel_.async_receive(asio::use_awaitable); }

 private:
  asio::io_context* context_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// A new waker for the calling coroutine.
Task<std::shared_ptr<ChannelWaker>> make_channel_waker();

// Waits on `waker` for at most `limit`, with `timer` (the caller's, reused from wait to wait with
// the same waker, for nothing else): its expiry is one more wake-up of the waker, so that the wait
// is a single suspension, with nothing to cancel and nothing thrown when either side comes first.
//
// A wait that ends early leaves the timer armed, and a later wait whose limit is no earlier than
// the armed expiry waits for that one instead of setting the timer again: a caller that waits
// again and again (often woken well within its limit) sets its timer about once per limit, not
// at every wait. Such a wait can end before its own limit, with a wake-up that may be spurious;
// it never lasts longer. The armed timer's expiry, when it comes between two waits, leaves a
// spurious wake-up for the next one, as does a timer that expired just as a wake-up came.
Task<void> wait_at_most(const std::shared_ptr<ChannelWaker>& waker, asio::steady_timer& timer,
                        std::chrono::steady_clock::duration limit);

using SteadyTime = std::chrono::steady_clock::time_point;

// The waker and the deadline timer that one kind of operation (a connection half's sends, or its
// receives) keeps from one operation to the next, so that an operation that completes at once
// needs neither and one that waits makes none. The timer is armed for the deadline of the
// operation that finds it idle and left armed when that operation ends in time: a later
// operation, whose deadline is no earlier, re-arms it only once it has fired. With a time-out of
// seconds and operations of microseconds, it fires about once per time-out instead of being set
// and cancelled once per operation.
//
// One operation uses it at a time (`try_acquire`); another that comes meanwhile makes its own.
class DeadlineWaiter {
 public:
  explicit DeadlineWaiter(const Executor& ex);
  DeadlineWaiter(const DeadlineWaiter&) = delete;
  DeadlineWaiter& operator=(const DeadlineWaiter&) = delete;

  const std::shared_ptr<ChannelWaker>& waker() const { return waker_; }

  // Suspends until a wake-up is left (which may be spurious) or `deadline` passes; false, at once,
  // when it has already passed. Without a deadline, a wait on the waker alone.
  Task<bool> wait(std::optional<SteadyTime> deadline);

  bool try_acquire() { return !busy_.exchange(true, std::memory_order_acquire); }
  void release() { busy_.store(false, std::memory_order_release); }

 private:
  struct Timer;
  std::shared_ptr<ChannelWaker> waker_;
  std::shared_ptr<Timer> timer_;
  std::atomic<bool> busy_{false};
};

// Holds a kept waiter for one operation, or a waiter of the operation's own (on the calling
// coroutine's executor) when the kept one is in use.
class DeadlineWaiterLease {
 public:
  static Task<DeadlineWaiterLease> take(const std::shared_ptr<DeadlineWaiter>& kept);
  DeadlineWaiterLease(DeadlineWaiterLease&& other) noexcept
      : waiter_(std::move(other.waiter_)), kept_(other.kept_) {
    other.kept_ = false;
  }
  DeadlineWaiterLease& operator=(DeadlineWaiterLease&&) = delete;
  ~DeadlineWaiterLease() {
    if (kept_) waiter_->release();
  }
  DeadlineWaiter& operator*() const { return *waiter_; }
  DeadlineWaiter* operator->() const { return waiter_.get(); }

 private:
  DeadlineWaiterLease(std::shared_ptr<DeadlineWaiter> w, bool kept)
      : waiter_(std::move(w)), kept_(kept) {}
  std::shared_ptr<DeadlineWaiter> waiter_;
  bool kept_ = false;
};

}  // namespace oskel::net
