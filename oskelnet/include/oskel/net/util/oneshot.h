#pragma once

// A one-shot channel: one sender delivers at most one value to one receiver. A sender that is
// dropped without sending tells the receiver so ("sender gone"), which is how an unanswered
// acknowledgement or the end of a task is seen.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "oskel/net/util/waker.h"

namespace oskel::net {

namespace oneshot_detail {
template <class T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  WeakWakerRef waiter;
};
}  // namespace oneshot_detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<oneshot_detail::State<T>> state)
      : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish(nullptr);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { finish(nullptr); }

  void send(T value) { finish(&value); }
  bool is_empty() const { return state_ == nullptr; }

 private:
  // Delivers `*value`, or tells the receiver that the sender is gone when it is null.
  void finish(T* value) {
    if (!state_) return;
    WeakWakerRef waiter;
    {
      std::lock_guard lock(state_->mu);
      if (value != nullptr) {
        state_->value.emplace(std::move(*value));
      } else {
        state_->sender_gone = true;
      }
      waiter = std::move(state_->waiter);
    }
    state_->cv.notify_all();
    wake(waiter);
    state_.reset();
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<oneshot_detail::State<T>> state)
      : state_(std::move(state)) {}

  // The value, or none when the sender was dropped without sending.
  Task<std::optional<T>> receive() {
    if (auto ready = try_take()) co_return std::move(*ready);
    std::shared_ptr<ChannelWaker> waker = co_await make_channel_waker();
    for (;;) {
      {
        std::lock_guard lock(state_->mu);
        if (state_->value || state_->sender_gone) break;
        state_->waiter = waker;
      }
      co_await waker->wait();
    }
    co_return take_locked();
  }

  // The value (none when the sender was dropped without sending) once there is one; until then
  // nothing, and `waker` is woken when there is.
  std::optional<std::optional<T>> poll(const WakerRef& waker) {
    std::lock_guard lock(state_->mu);
    if (!state_->value && !state_->sender_gone) {
      state_->waiter = waker;
      return std::nullopt;
    }
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }

  // Waits on the calling thread (not a network thread) for at most `timeout`; false when the
  // sender neither sent nor went away in that time.
  bool wait_blocking(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout,
                               [&] { return state_->value.has_value() || state_->sender_gone; });
  }

  // True once a value was sent or the sender went away.
  bool is_finished() const {
    std::lock_guard lock(state_->mu);
    return state_->value.has_value() || state_->sender_gone;
  }

 private:
  std::optional<std::optional<T>> try_take() {
    std::lock_guard lock(state_->mu);
    if (!state_->value && !state_->sender_gone) return std::nullopt;
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }
  std::optional<T> take_locked() {
    std::lock_guard lock(state_->mu);
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<oneshot_detail::State<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace oskel::net
