#pragma once

// Primitive channels: the building block of every channel between the tasks of a unit of work.
//
// A primitive channel joins a fixed number of senders to a fixed number of receivers and moves
// items in batches. Each sender fills a private batch and hands the whole batch over when the
// channel's single slot is free; a receiver takes the whole slot into its private queue in one
// swap. The channel's mutex is therefore taken once per batch on each side, and a sender only
// blocks when its batch is full and the previous batch has not been taken yet.
//
// Every item carries its size in bytes, and the sizes travel between the thread allocation
// accounts with the batches: a batch's total leaves the sending thread's account when it is
// handed over and joins the receiving thread's account when a receiver takes it, so the
// working-set check of the receiving task sees the rows it holds.
//
// A sender whose batch is full while the slot is occupied leaves the batch in the channel's
// queue of waiting batches and sleeps (a thread) or returns pending (a task); the receiver that
// empties the slot moves the oldest waiting batch in and wakes its sender. A hand-over therefore
// never waits for a sleeping sender or a waiting task to be scheduled again: with many senders
// of small batches (one row per partition), the receiver takes batch after batch while the
// senders return to other work as soon as they wake. Each sender still has at most one batch
// outside the slot.
//
// Ends: the channel completes when its last sender completes or its last receiver goes, and is
// abandoned when a sender goes without completing or the owning context fails. Receivers drain
// what was handed over before they report the end (end of stream) or the abandonment.
// Waiting honours the context's cancellation token.
//
// Both ends exist in a blocking form (ordinary threads: bounded parking), a non-blocking form
// (`try_receive`, for polling receivers) and an asynchronous form (futures polled with a
// `Waker`, for the network runtime).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "oskel/runtime/alloc.h"
#include "oskel/runtime/cancellation_token.h"
#include "oskel/runtime/channel/errors.h"
#include "oskel/runtime/channel/parker.h"
#include "oskel/runtime/errors.h"
#include "oskel/std/error.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/wait.h"
#include "oskel/std/saturate.h"

namespace oskel::runtime {

enum class ChannelStatus : std::uint8_t { kOpen, kCompleted, kAbandoned };

// One queued item: the value, its size in bytes (the amount moved between accounts) and the
// number of the sender that sent it.
template <class T>
struct ChannelItem {
  T value;
  std::uint64_t bytes = 0;
  std::uint32_t sender = 0;
};

// How long a blocked thread sleeps before it re-checks the channel and its token.
inline constexpr std::chrono::milliseconds kChannelParkTimeout{1};
// A waiting receiver yields the processor this many times, and for at most this long, before it
// starts to park. The time bound matters on a busy machine: there each yield hands the processor
// to other runnable threads for a whole time slice, so a receiver that kept yielding would notice
// a hand-over late and hold a processor that the senders need, whereas a parked receiver is woken
// by the hand-over itself.
inline constexpr std::uint32_t kReceiverYieldAttempts = 100'000;
inline constexpr std::chrono::microseconds kReceiverYieldTime{50};

template <class T>
class PrimitiveSender;
template <class T>
class PrimitiveReceiver;
template <class T>
class PrimitiveChannel;
template <class T>
class PartitionReceiver;

namespace detail {

// The full batch of a sender that waits for the slot, with what wakes the sender (the parker of
// a waiting thread, or the waker of a waiting task) and its place in the queue (numbered from 1
// in queue order).
template <class T>
struct WaitingBatch {
  std::vector<ChannelItem<T>> items;
  std::uint64_t bytes = 0;
  std::shared_ptr<Parker> sender;
  std::uint64_t ticket = 0;
  std::optional<Waker> task;

  void wake_into(WakeList& out) {
    if (sender) WakeList::add_once(out.threads, sender);
    if (task) WakeList::add_once(out.wakers, *task);
  }
};

// The state shared by the handles of one channel; every field is guarded by `mutex`.
template <class T>
struct ChannelShared {
  explicit ChannelShared(CancellationToken t) : token(std::move(t)) {}

  std::mutex mutex;
  ChannelStatus status = ChannelStatus::kOpen;
  std::optional<std::string> backtrace;  // where it was abandoned, when captured
  std::vector<ChannelItem<T>> slot;
  std::uint64_t slot_bytes = 0;
  // Oldest first; tickets ascend. A batch has been moved into the slot when its ticket is at
  // most `moved_through`.
  std::deque<WaitingBatch<T>> waiting_batches;
  std::uint64_t tickets_issued = 0;
  std::uint64_t moved_through = 0;
  std::vector<std::shared_ptr<Parker>> parked_receivers;
  std::vector<Waker> waiters;
  // Receivers waiting for items, read by senders without the mutex: blocking receivers between
  // their first empty look and what they get; asynchronous ones while their waker is queued.
  std::atomic<std::uint32_t> waiting_receivers{0};
  std::atomic<bool> waiting_tasks{false};
  std::uint32_t active_senders = 0;
  std::uint32_t total_senders = 0;
  std::uint32_t active_receivers = 0;
  std::uint32_t total_receivers = 0;
  const CancellationToken token;

  Error status_error() const {
    return status == ChannelStatus::kCompleted ? channel_completed_error()
                                               : channel_abandoned_error(backtrace);
  }

  // Takes the parked receivers and the waiters out (to wake after unlocking).
  void take_receivers_and_waiters(WakeList& out) {
    for (auto& p : parked_receivers) out.threads.push_back(std::move(p));
    parked_receivers.clear();
    for (auto& w : waiters) out.wakers.push_back(std::move(w));
    waiters.clear();
    waiting_tasks.store(false, std::memory_order_relaxed);
  }
  // Takes all three waiting queues out. The waiting batches stay until their senders, woken,
  // take them back.
  void take_all_waiting(WakeList& out) {
    take_receivers_and_waiters(out);
    for (auto& b : waiting_batches) b.wake_into(out);
  }

  // Moves the oldest waiting batch into the empty slot of an open channel and takes its sender
  // out to be woken; true when it did.
  bool refill_slot(WakeList& out) {
    if (!slot.empty() || waiting_batches.empty() || status != ChannelStatus::kOpen) return false;
    WaitingBatch<T>& next = waiting_batches.front();
    slot.swap(next.items);
    slot_bytes = next.bytes;
    moved_through = next.ticket;
    next.wake_into(out);
    waiting_batches.pop_front();
    return true;
  }

  // Moves `items` (with their total) into the slot: swapped in when the slot is empty,
  // appended otherwise. `items` is left empty.
  void put_back(std::vector<ChannelItem<T>>& items, std::size_t from, std::uint64_t bytes) {
    if (from >= items.size()) {
      items.clear();
      return;
    }
    if (slot.empty() && from == 0) {
      slot.swap(items);
      slot_bytes = bytes;
    } else {
      for (std::size_t i = from; i < items.size(); ++i) slot.push_back(std::move(items[i]));
      slot_bytes = saturating_add<std::uint64_t>(slot_bytes, bytes);
    }
    items.clear();
  }

  // Abandons an open channel and wakes everybody.
  void abandon(std::optional<std::string> where) {
    WakeList wake;
    {
      std::lock_guard lock(mutex);
      if (status == ChannelStatus::kOpen) {
        status = ChannelStatus::kAbandoned;
        backtrace = std::move(where);
      }
      take_all_waiting(wake);
    }
    wake.wake_all();
  }
};

}  // namespace detail

// The sending end with number `number()` (0 … senders - 1). Owned and used by one thread or
// task at a time. Dropping a sender that was not completed abandons the channel.
template <class T>
class PrimitiveSender {
 public:
  PrimitiveSender() = default;
  PrimitiveSender(PrimitiveSender&& other) noexcept { *this = std::move(other); }
  PrimitiveSender& operator=(PrimitiveSender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
      batch_ = std::move(other.batch_);
      batch_bytes_ = std::exchange(other.batch_bytes_, 0);
      capacity_ = other.capacity_;
      number_ = other.number_;
      completed_ = other.completed_;
      reserved_ = other.reserved_;
      other.batch_.clear();
    }
    return *this;
  }
  ~PrimitiveSender() { release(); }

  std::uint32_t number() const noexcept { return number_; }
  bool valid() const noexcept { return shared_ != nullptr; }

  // Queues one item of `bytes` bytes. Blocks only when the private batch is full and the
  // previous batch has not been taken; then fails with "the channel has been completed" or
  // the abandonment when the channel has ended, or with the cancellation when the token is set
  // while waiting. Items accepted into the batch of an ended channel are dropped later.
  Result<void> send(T value, std::uint64_t bytes) {
    append(std::move(value), bytes);
    auto& ch = *shared_;
    std::unique_lock lock(ch.mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      if (!ch.slot.empty()) {
        if (batch_.size() < capacity_) return {};
        return wait_for_room(lock);
      }
      hand_over(lock);
      return {};
    }
    if (batch_.size() < capacity_) return {};
    lock.lock();
    if (ch.slot.empty()) {
      hand_over(lock);
      return {};
    }
    return wait_for_room(lock);
  }

  // Completes this sender: flushes its batch to the receivers and, for the last sender,
  // completes the channel. A second call fails with "the channel has been completed"; the last
  // sender of an abandoned channel gets the abandonment.
  Result<void> complete() {
    if (completed_) return fail(channel_completed_error());
    completed_ = true;
    auto& ch = *shared_;
    WakeList wake;
    {
      std::unique_lock lock(ch.mutex);
      if (ch.active_senders == 0) panic("completing sender but none are active");
      if (--ch.active_senders == 0) {
        if (ch.status == ChannelStatus::kOpen) {
          ch.status = ChannelStatus::kCompleted;
        } else if (ch.status == ChannelStatus::kAbandoned) {
          Error e = ch.status_error();
          lock.unlock();
          return fail(std::move(e));
        }
      }
      if (!ch.token.is_cancelled() && ch.active_receivers > 0 && !batch_.empty()) {
        account_credit(batch_bytes_);
        ch.put_back(batch_, 0, batch_bytes_);
        batch_bytes_ = 0;
      }
      ch.take_receivers_and_waiters(wake);
    }
    wake.wake_all();
    return {};
  }

  // Queues a last item and completes, never waiting for room: the item goes to the receivers
  // with the rest of the batch, as `complete` flushes it. For a sender whose last item is its
  // only one (a partial result), this frees its thread at once instead of holding it until the
  // receiver has taken the other senders' batches. Fails like `complete`.
  Result<void> complete_with(T value, std::uint64_t bytes) {
    if (completed_) return fail(channel_completed_error());
    append(std::move(value), bytes);
    return complete();
  }

  // Adds `value` to the private batch without touching the channel, while the batch has room for
  // it and one more: the item joins the channel with the next send that hands the batch over, or
  // with `complete`. A sender with a group of items adds all but the last this way and sends the
  // last, so that a waiting receiver is woken once per group instead of once per item. False,
  // leaving `value` as it was, when the batch has no such room.
  bool append_if_room(T& value, std::uint64_t bytes) {
    if (completed_ || batch_.size() + 1 >= capacity_) return false;
    append(std::move(value), bytes);
    return true;
  }

  // Hands the private batch over now, whatever its size, without waiting for room: into the
  // slot when it is empty, after what the slot holds otherwise. A sender that gathers items
  // with `append_if_room` calls it before it waits for anything else, so that no item waits for
  // a batch that cannot fill meanwhile. Fails, keeping the batch, like `send` when the channel
  // has ended; nothing to hand over (or a completed sender) succeeds.
  Result<void> flush() {
    if (completed_ || batch_.empty()) return {};
    auto& ch = *shared_;
    std::unique_lock lock(ch.mutex);
    if (ch.status != ChannelStatus::kOpen) {
      Error e = ch.status_error();
      lock.unlock();
      return fail(std::move(e));
    }
    account_credit(batch_bytes_);
    ch.put_back(batch_, 0, batch_bytes_);
    batch_bytes_ = 0;
    WakeList wake;
    ch.take_receivers_and_waiters(wake);
    lock.unlock();
    wake.wake_all();
    return {};
  }

  // Whether a receiver waits for items now (read without synchronisation: it may be a moment
  // late). A sender that gathers items hands them over at once while one does.
  bool receiver_waiting() const noexcept {
    const auto& ch = *shared_;
    return ch.waiting_receivers.load(std::memory_order_relaxed) != 0 ||
           ch.waiting_tasks.load(std::memory_order_relaxed);
  }

  class SendFuture;
  // The asynchronous send: poll the returned future with the task's waker until it is ready.
  SendFuture send_async(T value, std::uint64_t bytes) {
    return SendFuture(this, std::move(value), bytes);
  }

  template <class BytesOf>
  class SendAllFuture;
  // The asynchronous send of a group: moves `values` into the channel in order, as a
  // `send_async` of each in turn would. The values join the private batch quietly while it has
  // room for them and one more (as with `append_if_room`); the one that fills the batch, and the
  // last one, are sent. A group that fits a batch is thus handed over under one lock with one
  // wake-up of the receivers. `bytes_of(value)` gives each value's size. With `later`, the
  // receivers and waiters that the send of the last value would wake are added to it instead,
  // for the caller to wake once it has done what should not wait for them (the items are in the
  // channel by then); batches handed over before it wake their receivers at once, so that they
  // are taken while the group goes on, and whatever `later` holds is woken before the future
  // returns pending. The group ends with all of its values in the channel: a partial batch that
  // the last send leaves behind an occupied slot waits for the slot as a full one does. `values`
  // must outlive the future.
  template <class BytesOf>
  SendAllFuture<BytesOf> send_all_async(std::span<T> values, BytesOf bytes_of,
                                        WakeList* later = nullptr) {
    return SendAllFuture<BytesOf>(this, values, std::move(bytes_of), later);
  }

 private:
  friend class PrimitiveChannel<T>;
  PrimitiveSender(std::shared_ptr<detail::ChannelShared<T>> shared, std::size_t capacity,
                  std::uint32_t number)
      : shared_(std::move(shared)), capacity_(capacity), number_(number) {}

  void append(T value, std::uint64_t bytes) {
    if (!reserved_) {
      batch_.reserve(capacity_ == 0 ? 1 : capacity_);
      reserved_ = true;
    }
    batch_.push_back(ChannelItem<T>{std::move(value), bytes, number_});
    batch_bytes_ = saturating_add<std::uint64_t>(batch_bytes_, bytes);
  }

  // Swaps the private batch into the empty slot (mutex held), then releases the mutex and
  // wakes the receivers and waiters, or adds them to `later` when given.
  void hand_over(std::unique_lock<std::mutex>& lock, WakeList* later = nullptr) {
    auto& ch = *shared_;
    account_credit(batch_bytes_);
    ch.slot.swap(batch_);
    ch.slot_bytes = std::exchange(batch_bytes_, 0);
    batch_.clear();
    WakeList wake;
    ch.take_receivers_and_waiters(later != nullptr ? *later : wake);
    lock.unlock();
    wake.wake_all();
  }

  // The asynchronous send of the item just appended: hands the batch over when the slot is
  // free, leaves a batch with room as it is, and queues a full one with `waker` (pending).
  Poll<Result<void>> send_appended(const Waker& waker, std::uint64_t& ticket, WakeList* later) {
    auto& ch = *shared_;
    std::unique_lock lock(ch.mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      if (ch.slot.empty()) {
        hand_over(lock, later);
        return Result<void>();
      }
      if (batch_.size() < capacity_) return Result<void>();
      return poll_room(lock, waker, ticket, later);
    }
    if (batch_.size() < capacity_) return Result<void>();
    lock.lock();
    return poll_room(lock, waker, ticket, later);
  }

  // Waits until the full batch is in the slot (mutex held on entry, released on return): the
  // batch waits in the channel's queue, and a receiver that empties the slot moves it in.
  Result<void> wait_for_room(std::unique_lock<std::mutex>& lock) {
    auto& ch = *shared_;
    if (ch.status != ChannelStatus::kOpen) {
      Error e = ch.status_error();
      lock.unlock();
      return fail(std::move(e));
    }
    const auto& parker = current_parker();
    // Once the batch waits in the channel it has left this thread, as on a hand-over.
    account_credit(batch_bytes_);
    const std::uint64_t ticket = ++ch.tickets_issued;
    ch.waiting_batches.push_back(detail::WaitingBatch<T>{
        std::exchange(batch_, {}), std::exchange(batch_bytes_, 0), parker, ticket, std::nullopt});
    reserved_ = false;
    lock.unlock();
    for (;;) {
      if (ch.token.is_cancelled()) {
        lock.lock();
        take_back(ticket);
        lock.unlock();
        return fail(canceled_error());
      }
      parker->park_timeout(kChannelParkTimeout);
      lock.lock();
      WakeList wake;
      // The slot is refilled by the receiver that empties it; this only covers a slot that was
      // left empty, and then the receivers are told.
      if (ch.refill_slot(wake)) ch.take_receivers_and_waiters(wake);
      if (ticket <= ch.moved_through) {
        lock.unlock();
        wake.wake_all();
        return {};
      }
      if (ch.status != ChannelStatus::kOpen) {
        take_back(ticket);
        Error e = ch.status_error();
        lock.unlock();
        return fail(std::move(e));
      }
      lock.unlock();
      wake.wake_all();
    }
  }

  // Takes this sender's batch out of the waiting queue when it is still there, back into the
  // private batch and this thread's account (mutex held): it is dropped with the sender.
  void take_back(std::uint64_t ticket) {
    auto& queue = shared_->waiting_batches;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->ticket != ticket) continue;
      batch_ = std::move(it->items);
      batch_bytes_ = it->bytes;
      account_charge(batch_bytes_);
      queue.erase(it);
      return;
    }
  }

  // The asynchronous form of the wait: hands over when the slot is free, else leaves the full
  // batch in the channel's queue with the task's waker, as a waiting thread does, and answers
  // its ticket. Mutex held on entry, released on return.
  Poll<Result<void>> poll_room(std::unique_lock<std::mutex>& lock, const Waker& waker,
                               std::uint64_t& ticket, WakeList* later = nullptr) {
    auto& ch = *shared_;
    if (ch.slot.empty()) {
      hand_over(lock, later);
      return Result<void>();
    }
    if (ch.status != ChannelStatus::kOpen) {
      Error e = ch.status_error();
      lock.unlock();
      return Result<void>(fail(std::move(e)));
    }
    account_credit(batch_bytes_);
    ticket = ++ch.tickets_issued;
    ch.waiting_batches.push_back(detail::WaitingBatch<T>{
        std::exchange(batch_, {}), std::exchange(batch_bytes_, 0), nullptr, ticket, waker});
    reserved_ = false;
    lock.unlock();
    return Poll<Result<void>>::pending();
  }

  // A later poll of a queued batch (mutex held on entry, released on return): ready once a
  // receiver moved it into the slot; a cancelled or ended channel gives it back and fails.
  Poll<Result<void>> poll_queued(std::unique_lock<std::mutex>& lock, const Waker& waker,
                                 std::uint64_t ticket) {
    auto& ch = *shared_;
    WakeList wake;
    // Only a slot that was left empty is refilled here; then the receivers are told.
    if (ch.refill_slot(wake)) ch.take_receivers_and_waiters(wake);
    Poll<Result<void>> out = Poll<Result<void>>::pending();
    if (ticket <= ch.moved_through) {
      out = Result<void>();
    } else if (ch.token.is_cancelled()) {
      take_back(ticket);
      out = Result<void>(fail(canceled_error()));
    } else if (ch.status != ChannelStatus::kOpen) {
      take_back(ticket);
      out = Result<void>(fail(ch.status_error()));
    } else {
      for (auto& b : ch.waiting_batches) {
        if (b.ticket == ticket) b.task = waker;
      }
    }
    lock.unlock();
    wake.wake_all();
    return out;
  }

  void release() noexcept {
    if (!shared_) return;
    auto shared = std::move(shared_);
    if (!completed_) {
      WakeList wake;
      {
        std::lock_guard lock(shared->mutex);
        if (shared->active_senders == 0) panic("dropping incomplete sender but none are active");
        --shared->active_senders;
        if (shared->status == ChannelStatus::kOpen) shared->status = ChannelStatus::kAbandoned;
        shared->take_all_waiting(wake);
      }
      wake.wake_all();
    }
    batch_.clear();
    batch_bytes_ = 0;
  }

  std::shared_ptr<detail::ChannelShared<T>> shared_;
  std::vector<ChannelItem<T>> batch_;
  std::uint64_t batch_bytes_ = 0;
  std::size_t capacity_ = 0;
  std::uint32_t number_ = 0;
  bool completed_ = false;
  bool reserved_ = false;
};

// An asynchronous send in progress. The first poll queues the item; a poll after the future
// delivered its result, or failed, returns "the enqueue future is poisoned". A future dropped
// while its batch waits in the channel takes the batch back into the sender.
template <class T>
class PrimitiveSender<T>::SendFuture {
 public:
  SendFuture(SendFuture&& other) noexcept
      : sender_(other.sender_),
        value_(std::move(other.value_)),
        bytes_(other.bytes_),
        state_(std::exchange(other.state_, State::kDone)),
        ticket_(std::exchange(other.ticket_, 0)) {}
  SendFuture& operator=(SendFuture&&) = delete;
  ~SendFuture() {
    if (state_ != State::kWaiting || ticket_ == 0 || !sender_->shared_) return;
    std::lock_guard lock(sender_->shared_->mutex);
    if (ticket_ > sender_->shared_->moved_through) sender_->take_back(ticket_);
  }

  Poll<Result<void>> poll(const Waker& waker) {
    switch (state_) {
      case State::kDone: return Result<void>(fail(channel_error(ChannelErrc::kEnqueuePoisoned)));
      case State::kStart: {
        state_ = State::kWaiting;
        PrimitiveSender& s = *sender_;
        s.append(std::move(*value_), bytes_);
        value_.reset();
        return settle(s.send_appended(waker, ticket_, nullptr));
      }
      case State::kWaiting: {
        std::unique_lock lock(sender_->shared_->mutex);
        if (ticket_ == 0) return settle(sender_->poll_room(lock, waker, ticket_));
        return settle(sender_->poll_queued(lock, waker, ticket_));
      }
    }
    return Poll<Result<void>>::pending();
  }

 private:
  friend class PrimitiveSender<T>;
  enum class State : std::uint8_t { kStart, kWaiting, kDone };
  SendFuture(PrimitiveSender* sender, T value, std::uint64_t bytes)
      : sender_(sender), value_(std::move(value)), bytes_(bytes) {}

  Poll<Result<void>> finish(Result<void> r) {
    state_ = State::kDone;
    return r;
  }
  Poll<Result<void>> settle(Poll<Result<void>> p) {
    if (p.is_ready()) state_ = State::kDone;
    return p;
  }

  PrimitiveSender* sender_;
  std::optional<T> value_;
  std::uint64_t bytes_;
  State state_ = State::kStart;
  // The batch's place in the channel's queue while it waits there (0: not queued).
  std::uint64_t ticket_ = 0;
};

// A group's asynchronous send in progress. A poll after the future delivered its result, or
// failed, returns "the enqueue future is poisoned". A future dropped while a full batch of it
// waits in the channel takes the batch back into the sender, as a send future does.
template <class T>
template <class BytesOf>
class PrimitiveSender<T>::SendAllFuture {
 public:
  SendAllFuture(SendAllFuture&& other) noexcept
      : sender_(other.sender_),
        values_(other.values_),
        bytes_of_(std::move(other.bytes_of_)),
        later_(other.later_),
        sent_(other.sent_),
        done_(std::exchange(other.done_, true)),
        ticket_(std::exchange(other.ticket_, 0)) {}
  SendAllFuture& operator=(SendAllFuture&&) = delete;
  ~SendAllFuture() {
    if (ticket_ == 0 || !sender_->shared_) return;
    std::lock_guard lock(sender_->shared_->mutex);
    if (ticket_ > sender_->shared_->moved_through) sender_->take_back(ticket_);
  }

  // Ready once every value has been taken, or with the first failure.
  Poll<Result<void>> poll(const Waker& waker) {
    if (done_) return Result<void>(fail(channel_error(ChannelErrc::kEnqueuePoisoned)));
    PrimitiveSender& s = *sender_;
    if (ticket_ != 0) {
      std::unique_lock lock(s.shared_->mutex);
      Poll<Result<void>> queued = s.poll_queued(lock, waker, ticket_);
      if (queued.is_pending()) return queued;
      ticket_ = 0;
      if (!queued.value()) return finish(std::move(queued));
      if (sent_ == values_.size()) return finish(std::move(queued));  // the rest went in
      ++sent_;
    }
    while (sent_ < values_.size()) {
      T& value = values_[sent_];
      const std::uint64_t bytes = bytes_of_(value);
      if (sent_ + 1 < values_.size() && s.append_if_room(value, bytes)) {
        ++sent_;
        continue;
      }
      s.append(std::move(value), bytes);
      const bool last = sent_ + 1 == values_.size();
      Poll<Result<void>> p = s.send_appended(waker, ticket_, last ? later_ : nullptr);
      if (p.is_pending()) {
        // What was handed over before must reach the receivers while this waits.
        if (later_ != nullptr) later_->wake_all();
        return p;
      }
      if (!p.value()) return finish(std::move(p));
      ++sent_;
    }
    if (!s.batch_.empty()) {
      // The last send left its batch with room behind an occupied slot: it waits as a full one
      // would, so that the group ends with every value in the channel.
      std::unique_lock lock(s.shared_->mutex);
      Poll<Result<void>> rest = s.poll_room(lock, waker, ticket_, later_);
      if (rest.is_pending()) {
        if (later_ != nullptr) later_->wake_all();
        return rest;
      }
      return finish(std::move(rest));
    }
    return finish(Result<void>());
  }

  // How many of the values the channel (or the private batch) has taken so far.
  std::size_t sent() const noexcept { return sent_; }

 private:
  friend class PrimitiveSender<T>;
  SendAllFuture(PrimitiveSender* sender, std::span<T> values, BytesOf bytes_of, WakeList* later)
      : sender_(sender), values_(values), bytes_of_(std::move(bytes_of)), later_(later) {}

  Poll<Result<void>> finish(Poll<Result<void>> r) {
    done_ = true;
    return r;
  }

  PrimitiveSender* sender_;
  std::span<T> values_;
  BytesOf bytes_of_;
  WakeList* later_;
  std::size_t sent_ = 0;
  bool done_ = false;
  // The place in the channel's queue of the full batch that waits there (0: none).
  std::uint64_t ticket_ = 0;
};

// The receiving end. Owned and used by one thread or task at a time. Dropping the last
// receiver completes the channel; dropping one of several gives its undelivered items back.
template <class T>
class PrimitiveReceiver {
 public:
  using Item = ChannelItem<T>;

  PrimitiveReceiver() = default;
  PrimitiveReceiver(PrimitiveReceiver&& other) noexcept { *this = std::move(other); }
  PrimitiveReceiver& operator=(PrimitiveReceiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
      queue_ = std::move(other.queue_);
      head_ = std::exchange(other.head_, 0);
      queue_bytes_ = std::exchange(other.queue_bytes_, 0);
      other.queue_.clear();
    }
    return *this;
  }
  ~PrimitiveReceiver() { release(); }

  bool valid() const noexcept { return shared_ != nullptr; }

  // Blocking: the next item, none at the end of the stream, or the abandonment / cancellation.
  Result<std::optional<T>> receive() {
    auto item = receive_item();
    if (!item) return fail(std::move(item).error());
    if (!*item) return std::optional<T>();
    return std::optional<T>(std::move((*item)->value));
  }

  // Non-blocking: as `receive`, or pending when nothing is there yet.
  Result<Poll<std::optional<T>>> try_receive() {
    auto item = try_receive_item();
    if (!item) return fail(std::move(item).error());
    if (item->is_pending()) return Poll<std::optional<T>>::pending();
    auto& v = item->value();
    if (!v) return Poll<std::optional<T>>(std::optional<T>());
    return Poll<std::optional<T>>(std::optional<T>(std::move(v->value)));
  }

  // The same steps with the item's size and sender number.
  Result<std::optional<Item>> receive_item() {
    if (auto step = step_once(nullptr)) return std::move(*step);
    // Counted as waiting until it returns, so that gathering senders hand their items over.
    struct Waiting {
      std::atomic<std::uint32_t>& count;
      explicit Waiting(std::atomic<std::uint32_t>& c) : count(c) {
        count.fetch_add(1, std::memory_order_relaxed);
      }
      ~Waiting() { count.fetch_sub(1, std::memory_order_relaxed); }
    } waiting(shared_->waiting_receivers);
    std::uint32_t attempts = 0;
    std::chrono::steady_clock::time_point yield_until{};
    for (;;) {
      if (auto step = step_once(nullptr)) return std::move(*step);
      auto& ch = *shared_;
      std::unique_lock lock(ch.mutex, std::defer_lock);
      if (attempts == 0) yield_until = std::chrono::steady_clock::now() + kReceiverYieldTime;
      if (attempts < kReceiverYieldAttempts) ++attempts;
      if (attempts < kReceiverYieldAttempts && std::chrono::steady_clock::now() < yield_until) {
        if (ch.token.is_cancelled()) return fail(canceled_error());
        platform::yield_thread();
        continue;
      }
      const auto& parker = current_parker();
      lock.lock();
      const bool still_empty = ch.slot.empty() && ch.status == ChannelStatus::kOpen;
      if (still_empty) WakeList::add_once(ch.parked_receivers, parker);
      lock.unlock();
      if (ch.token.is_cancelled()) return fail(canceled_error());
      if (still_empty) parker->park_timeout(kChannelParkTimeout);
    }
  }

  Result<Poll<std::optional<Item>>> try_receive_item() {
    if (auto step = step_once(nullptr)) {
      if (!*step) return fail(std::move(*step).error());
      return Poll<std::optional<Item>>(std::move(**step));
    }
    return Poll<std::optional<Item>>::pending();
  }

  // Asynchronous step: like `try_receive_item`, but queues the waker when it returns pending.
  Poll<Result<std::optional<Item>>> poll_item(const Waker& waker) {
    if (auto step = step_once(&waker)) return std::move(*step);
    return Poll<Result<std::optional<Item>>>::pending();
  }

  class ReceiveFuture;
  // The asynchronous receive: poll the returned future with the task's waker.
  ReceiveFuture receive_async() { return ReceiveFuture(this); }

  // Takes the next item this receiver already holds into `out`, without a look at the channel;
  // false (`out` untouched) when it holds none. For a consumer that takes items one by one at a
  // high rate: the usual receive steps then run only once per batch.
  bool take_held(T& out) {
    if (head_ >= queue_.size()) return false;
    Item& item = queue_[head_++];
    queue_bytes_ = saturating_sub<std::uint64_t>(queue_bytes_, item.bytes);
    out = std::move(item.value);
    if (head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
    }
    return true;
  }

  // The item `ahead` places after the next one this receiver already holds, left where it is;
  // null when it holds fewer. A consumer reads it only to fetch what it will soon take.
  const T* peek_held(std::size_t ahead) const noexcept {
    const std::size_t i = head_ + ahead;
    return i < queue_.size() ? &queue_[i].value : nullptr;
  }

 private:
  friend class PrimitiveChannel<T>;
  friend class PartitionReceiver<T>;
  explicit PrimitiveReceiver(std::shared_ptr<detail::ChannelShared<T>> shared)
      : shared_(std::move(shared)) {}

  std::optional<Item> pop_local() {
    if (head_ >= queue_.size()) return std::nullopt;
    std::optional<Item> out(std::move(queue_[head_++]));
    queue_bytes_ = saturating_sub<std::uint64_t>(queue_bytes_, out->bytes);
    if (head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
    }
    return out;
  }

  // One pass of the receive steps that never waits: an item, the end, an error, or none when
  // the channel is open and empty (then `waker`, when given, has been queued).
  std::optional<Result<std::optional<Item>>> step_once(const Waker* waker) {
    if (auto item = pop_local()) return Result<std::optional<Item>>(std::move(item));
    auto& ch = *shared_;
    std::unique_lock lock(ch.mutex);
    if (!ch.slot.empty()) {
      account_charge(ch.slot_bytes);
      queue_.clear();
      head_ = 0;
      queue_.swap(ch.slot);
      queue_bytes_ = std::exchange(ch.slot_bytes, 0);
      WakeList wake;
      ch.refill_slot(wake);
      for (auto& w : ch.waiters) wake.wakers.push_back(std::move(w));
      ch.waiters.clear();
      ch.waiting_tasks.store(false, std::memory_order_relaxed);
      lock.unlock();
      wake.wake_all();
      auto item = pop_local();
      if (!item) panic("swapped in empty queue");
      return Result<std::optional<Item>>(std::move(item));
    }
    if (ch.status != ChannelStatus::kOpen) {
      WakeList wake;
      ch.take_all_waiting(wake);
      std::optional<Error> err;
      if (ch.status == ChannelStatus::kAbandoned) err = ch.status_error();
      lock.unlock();
      wake.wake_all();
      if (err) return Result<std::optional<Item>>(fail(std::move(*err)));
      return Result<std::optional<Item>>(std::optional<Item>());
    }
    if (waker) {
      WakeList::add_once(ch.waiters, *waker);
      ch.waiting_tasks.store(true, std::memory_order_relaxed);
    }
    return std::nullopt;
  }

  void release() noexcept {
    if (!shared_) return;
    auto shared = std::move(shared_);
    WakeList wake;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->active_receivers == 0) panic("dropping receiver but none are active");
      if (--shared->active_receivers == 0) {
        if (shared->status == ChannelStatus::kOpen) shared->status = ChannelStatus::kCompleted;
      } else if (!shared->token.is_cancelled() && head_ < queue_.size()) {
        account_credit(queue_bytes_);
        shared->put_back(queue_, head_, queue_bytes_);
      }
      shared->take_all_waiting(wake);
    }
    wake.wake_all();
    queue_.clear();
    head_ = 0;
    queue_bytes_ = 0;
  }

  std::shared_ptr<detail::ChannelShared<T>> shared_;
  std::vector<Item> queue_;
  std::size_t head_ = 0;
  std::uint64_t queue_bytes_ = 0;
};

// An asynchronous receive in progress. A poll after the future delivered its result, or
// failed, returns "the dequeue future is poisoned".
template <class T>
class PrimitiveReceiver<T>::ReceiveFuture {
 public:
  Poll<Result<std::optional<T>>> poll(const Waker& waker) {
    if (done_) return Result<std::optional<T>>(fail(channel_error(ChannelErrc::kDequeuePoisoned)));
    auto p = receiver_->poll_item(waker);
    if (p.is_pending()) return Poll<Result<std::optional<T>>>::pending();
    done_ = true;
    auto& r = p.value();
    if (!r) return Result<std::optional<T>>(fail(std::move(r).error()));
    if (!*r) return Result<std::optional<T>>(std::optional<T>());
    return Result<std::optional<T>>(std::optional<T>(std::move((*r)->value)));
  }

 private:
  friend class PrimitiveReceiver<T>;
  explicit ReceiveFuture(PrimitiveReceiver* receiver) : receiver_(receiver) {}
  PrimitiveReceiver* receiver_;
  bool done_ = false;
};

// A channel with its untaken handles: `senders` numbered senders and `receivers` receivers,
// handed out once each. A channel made with no sender or no receiver starts completed.
template <class T>
class PrimitiveChannel {
 public:
  PrimitiveChannel() = default;
  PrimitiveChannel(PrimitiveChannel&&) noexcept = default;
  PrimitiveChannel& operator=(PrimitiveChannel&&) noexcept = default;

  static PrimitiveChannel create(std::size_t batch_capacity, std::uint32_t senders,
                                 std::uint32_t receivers, CancellationToken token) {
    PrimitiveChannel ch;
    ch.shared_ = std::make_shared<detail::ChannelShared<T>>(std::move(token));
    auto& s = *ch.shared_;
    s.active_senders = s.total_senders = senders;
    s.active_receivers = s.total_receivers = receivers;
    if (senders == 0 || receivers == 0) s.status = ChannelStatus::kCompleted;
    ch.senders_.reserve(senders);
    for (std::uint32_t i = 0; i < senders; ++i) {
      ch.senders_.emplace_back(PrimitiveSender<T>(ch.shared_, batch_capacity, i));
    }
    for (std::uint32_t i = 0; i < receivers; ++i) {
      ch.receivers_.push_back(PrimitiveReceiver<T>(ch.shared_));
    }
    return ch;
  }

  std::uint32_t sender_count() const noexcept {
    return static_cast<std::uint32_t>(senders_.size());
  }

  // Hands out sender `number`: "{n} is not a valid partition for this channel" past the last
  // one, "the sender for {n} has already been taken" the second time.
  Result<PrimitiveSender<T>> take_sender(std::uint32_t number) {
    if (number >= senders_.size()) return fail(invalid_sender_error(number));
    auto& slot = senders_[number];
    if (!slot) return fail(sender_taken_error(number));
    PrimitiveSender<T> s = std::move(*slot);
    slot.reset();
    return s;
  }

  // Hands out the last untaken receiver, or none.
  std::optional<PrimitiveReceiver<T>> take_receiver() {
    if (receivers_.empty()) return std::nullopt;
    PrimitiveReceiver<T> r = std::move(receivers_.back());
    receivers_.pop_back();
    return r;
  }

  // Abandons an open channel (the owning context failed): every waiting sender and receiver
  // sees the abandonment. `where` is the captured place of abandonment, if any.
  void abandon(std::optional<std::string> where = std::nullopt) {
    if (shared_) shared_->abandon(std::move(where));
  }

  ChannelStatus status() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
  }

  const CancellationToken& token() const { return shared_->token; }

 private:
  std::shared_ptr<detail::ChannelShared<T>> shared_;
  std::vector<std::optional<PrimitiveSender<T>>> senders_;
  std::vector<PrimitiveReceiver<T>> receivers_;
};

}  // namespace oskel::runtime
