#pragma once

// The bounded queue that joins a connection's users to the worker task that owns its socket.
// First in, first out; a push is refused while 100 or more entries are queued, which is the only
// back-pressure between users and socket. A closed queue refuses pushes but still gives out what
// was queued before it closed.
//
// `push` and `pop` never wait themselves: when they cannot go on they register the caller's
// waker (once: a waker already registered is not added again) and say so; a later pop wakes all
// waiting pushers, a later push all waiting poppers, and `close` everyone. Wake-ups happen after
// the mutex is released. `push_waiting` and `pop_waiting` are the waiting forms for coroutines.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/net/util/waker.h"

namespace oskel::net {

template <class T>
class MessageQueue {
 public:
  static constexpr std::size_t kCapacity = 100;

  enum class PushOutcome { kPushed, kFull, kClosed };
  struct PushResult {
    PushOutcome outcome;
    // The entry handed back when the queue was full.
    std::optional<T> entry;
  };
  enum class PopOutcome { kItem, kEmpty, kClosed };
  struct PopResult {
    PopOutcome outcome;
    std::optional<T> item;
  };

  // Appends `entry`; when full, hands it back and registers `waker`; when closed, drops it.
  PushResult push(T entry, const WakerRef& waker) {
    std::vector<WeakWakerRef> woken;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {PushOutcome::kClosed, std::nullopt};
      if (entries_.size() >= kCapacity) {
        register_waker(pushers_, waker);
        return {PushOutcome::kFull, std::optional<T>(std::move(entry))};
      }
      entries_.push_back(std::move(entry));
      woken.swap(poppers_);
    }
    for (const WeakWakerRef& w : woken) wake(w);
    return {PushOutcome::kPushed, std::nullopt};
  }

  // Removes the head entry; when empty, registers `waker` (or answers closed).
  PopResult pop(const WakerRef& waker) {
    std::vector<WeakWakerRef> woken;
    std::optional<T> item;
    {
      std::lock_guard lock(mu_);
      if (entries_.empty()) {
        if (closed_) return {PopOutcome::kClosed, std::nullopt};
        register_waker(poppers_, waker);
        return {PopOutcome::kEmpty, std::nullopt};
      }
      item.emplace(std::move(entries_.front()));
      entries_.pop_front();
      woken.swap(pushers_);
    }
    for (const WeakWakerRef& w : woken) wake(w);
    return {PopOutcome::kItem, std::move(item)};
  }

  void close() {
    std::vector<WeakWakerRef> woken;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      woken.swap(pushers_);
      woken.insert(woken.end(), poppers_.begin(), poppers_.end());
      poppers_.clear();
    }
    for (const WeakWakerRef& w : woken) wake(w);
  }

  std::size_t len() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The number of wakers waiting for room and for entries.
  std::pair<std::size_t, std::size_t> waiting() const {
    std::lock_guard lock(mu_);
    return {pushers_.size(), poppers_.size()};
  }

 private:
  static void register_waker(std::vector<WeakWakerRef>& list, const WakerRef& waker) {
    std::erase_if(list, [](const WeakWakerRef& w) { return w.expired(); });
    const auto same = [&](const WeakWakerRef& w) {
      return !w.owner_before(waker) && !waker.owner_before(w);
    };
    if (std::find_if(list.begin(), list.end(), same) == list.end()) list.push_back(waker);
  }

  mutable std::mutex mu_;
  std::deque<T> entries_;
  bool closed_ = false;
  std::vector<WeakWakerRef> pushers_;
  std::vector<WeakWakerRef> poppers_;
};

// Pushes `entry`, waiting while the queue is full. False when the queue is closed (the entry is
// dropped). A task that pushes in a loop passes `kept`, the waker made on its first wait, kept for
// its later waits.
template <class T>
Task<bool> push_waiting(MessageQueue<T>& queue, T entry,
                        std::shared_ptr<ChannelWaker>* kept = nullptr) {
  using Q = MessageQueue<T>;
  auto first = queue.push(std::move(entry), noop_waker());
  if (first.outcome != Q::PushOutcome::kFull) co_return first.outcome == Q::PushOutcome::kPushed;
  std::shared_ptr<ChannelWaker> own;
  std::shared_ptr<ChannelWaker>& waker = kept != nullptr ? *kept : own;
  if (waker == nullptr) waker = co_await make_channel_waker();
  const WakerRef ref = waker;
  std::optional<T> pending = std::move(first.entry);
  for (;;) {
    auto r = queue.push(std::move(*pending), ref);
    if (r.outcome != Q::PushOutcome::kFull) co_return r.outcome == Q::PushOutcome::kPushed;
    pending = std::move(r.entry);
    co_await waker->wait();
  }
}

template <class T>
Task<bool> push_waiting(MessageQueue<T>& queue, T entry, std::shared_ptr<ChannelWaker>& waker) {
  return push_waiting(queue, std::move(entry), &waker);
}

// Pops the head entry, waiting while the queue is empty. None when the queue is closed and
// drained. A task that pops in a loop passes `kept`, as for `push_waiting`.
template <class T>
Task<std::optional<T>> pop_waiting(MessageQueue<T>& queue,
                                   std::shared_ptr<ChannelWaker>* kept = nullptr) {
  using Q = MessageQueue<T>;
  auto first = queue.pop(noop_waker());
  if (first.outcome == Q::PopOutcome::kItem) co_return std::move(first.item);
  if (first.outcome == Q::PopOutcome::kClosed) co_return std::nullopt;
  std::shared_ptr<ChannelWaker> own;
  std::shared_ptr<ChannelWaker>& waker = kept != nullptr ? *kept : own;
  if (waker == nullptr) waker = co_await make_channel_waker();
  const WakerRef ref = waker;
  for (;;) {
    auto r = queue.pop(ref);
    if (r.outcome == Q::PopOutcome::kItem) co_return std::move(r.item);
    if (r.outcome == Q::PopOutcome::kClosed) co_return std::nullopt;
    co_await waker->wait();
  }
}

template <class T>
Task<std::optional<T>> pop_waiting(MessageQueue<T>& queue, std::shared_ptr<ChannelWaker>& waker) {
  return pop_waiting(queue, &waker);
}

}  // namespace oskel::net
