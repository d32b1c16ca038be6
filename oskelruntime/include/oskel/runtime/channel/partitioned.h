#pragma once

// Dynamic partitioning: one receiver per sender of a channel.
//
// A primitive receiver with N senders is turned into N partition receivers, one per sender
// number, each with its own receiver on the channel. Whichever partition receiver takes a
// batch, every item reaches the partition of the sender that sent it: items of other senders
// are moved, under the table's mutex, to the list of their partition, from which that partition
// takes them (most recently added first).
//
// A partition must not end while items that belong to it may still be passed on by a sibling:
//   - over one primitive channel, a partition ends once the channel has ended, no sibling is
//     between taking a batch and passing on its items, and its own list is empty;
//   - over the members of a sequential receiver (separate channels), once every sibling's
//     member has ended and its own list is empty.
// So partitions are meant to be consumed concurrently: a partition may wait for a sibling that
// holds a batch with items for it until that sibling's consumer polls again.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/runtime/channel/primitive.h"
#include "oskel/runtime/channel/sequential.h"

namespace oskel::runtime {

namespace detail {
template <class T>
struct PartitionTable {
  PartitionTable(std::uint32_t partitions, bool shared)
      : lists(partitions), shared_source(shared), unfinished(partitions) {}

  std::mutex mutex;
  std::vector<std::vector<ChannelItem<T>>> lists;  // one per partition
  const bool shared_source;                        // all partitions read one channel
  std::uint32_t unfinished;     // partitions whose source has not ended (and not dropped)
  std::uint32_t in_flight = 0;  // partitions polling their source or holding a taken batch
  std::uint64_t version = 0;    // bumped whenever a partition starts polling its source
  WakeList waiting;             // partitions waiting for their siblings
};
}  // namespace detail

template <class T>
class PartitionReceiver {
 public:
  using Item = ChannelItem<T>;

  PartitionReceiver(PartitionReceiver&& other) noexcept { *this = std::move(other); }
  PartitionReceiver& operator=(PartitionReceiver&& other) noexcept {
    if (this != &other) {
      release();
      partition_ = other.partition_;
      own_ = std::move(other.own_);
      source_ = std::move(other.source_);
      table_ = std::move(other.table_);
      source_done_ = other.source_done_;
      in_flight_ = std::exchange(other.in_flight_, false);
      other.own_.clear();
    }
    return *this;
  }
  ~PartitionReceiver() { release(); }

  std::uint32_t partition() const noexcept { return partition_; }

  Result<std::optional<Item>> receive_item() {
    auto p = next(Mode::kBlocking, nullptr);
    return std::move(p).value();
  }
  Result<Poll<std::optional<Item>>> try_receive_item() {
    auto p = next(Mode::kTry, nullptr);
    if (p.is_pending()) return Poll<std::optional<Item>>::pending();
    auto& r = p.value();
    if (!r) return fail(std::move(r).error());
    return Poll<std::optional<Item>>(std::move(*r));
  }
  Poll<Result<std::optional<Item>>> poll_item(const Waker& waker) {
    return next(Mode::kAsync, &waker);
  }

  // One partition receiver per sender of the channel behind a primitive receiver. The channel
  // must have exactly one receiver in total, else the program stops. With no senders the
  // receiver is dropped and the list is empty.
  static std::vector<PartitionReceiver> from_primitive(PrimitiveReceiver<T> receiver) {
    auto shared = receiver.shared_;
    std::uint32_t senders;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->total_receivers != 1) {
        panic(
            "a receiver cannot be converted into partitions if the channel already has multiple "
            "receivers");
      }
      senders = shared->total_senders;
      shared->total_receivers = senders;
      shared->active_receivers = senders == 0 ? 1 : senders;
    }
    std::vector<PartitionReceiver> out;
    if (senders == 0) return out;  // dropping `receiver` completes the channel
    auto table = std::make_shared<detail::PartitionTable<T>>(senders, true);
    out.reserve(senders);
    out.push_back(PartitionReceiver(0, std::move(receiver), table));
    for (std::uint32_t i = 1; i < senders; ++i) {
      out.push_back(PartitionReceiver(i, PrimitiveReceiver<T>(shared), table));
    }
    return out;
  }

  // One partition receiver per member of a sequential receiver, in member order.
  static std::vector<PartitionReceiver> from_sequential(SequentialReceiver<T> receiver) {
    std::deque<PrimitiveReceiver<T>> members = std::move(receiver).take_members();
    std::vector<PartitionReceiver> out;
    if (members.empty()) return out;
    auto table = std::make_shared<detail::PartitionTable<T>>(
        static_cast<std::uint32_t>(members.size()), false);
    out.reserve(members.size());
    std::uint32_t i = 0;
    for (auto& m : members) out.push_back(PartitionReceiver(i++, std::move(m), table));
    return out;
  }

 private:
  enum class Mode : std::uint8_t { kBlocking, kTry, kAsync };
  using Next = Poll<Result<std::optional<Item>>>;

  PartitionReceiver(std::uint32_t partition, PrimitiveReceiver<T> source,
                    std::shared_ptr<detail::PartitionTable<T>> table)
      : partition_(partition), source_(std::move(source)), table_(std::move(table)) {}

  // Steps a and b: refill the own buffer from this partition's list; take its newest item.
  std::optional<Item> take_own() {
    if (own_.empty()) {
      std::lock_guard lock(table_->mutex);
      own_.swap(table_->lists[partition_]);
    }
    if (own_.empty()) return std::nullopt;
    std::optional<Item> out(std::move(own_.back()));
    own_.pop_back();
    return out;
  }

  bool source_holds_items() const noexcept { return source_.head_ < source_.queue_.size(); }

  // Marks this partition as polling its source (before any batch can reach its queue).
  void enter_flight() {
    if (in_flight_ || !table_->shared_source) return;
    std::lock_guard lock(table_->mutex);
    ++table_->in_flight;
    ++table_->version;
    in_flight_ = true;
  }
  // Leaves the in-flight state once the taken batch has been passed on (table mutex held).
  void leave_flight_locked(WakeList& wake) {
    if (!in_flight_ || source_holds_items()) return;
    --table_->in_flight;
    in_flight_ = false;
    std::swap(wake, table_->waiting);
  }
  void leave_flight() {
    if (!in_flight_ || source_holds_items()) return;
    WakeList wake;
    {
      std::lock_guard lock(table_->mutex);
      leave_flight_locked(wake);
    }
    wake.wake_all();
  }

  void dispatch(Item item) {
    WakeList wake;
    {
      std::lock_guard lock(table_->mutex);
      const std::uint32_t to = item.sender < table_->lists.size() ? item.sender : 0;
      table_->lists[to].push_back(std::move(item));
      leave_flight_locked(wake);
      if (wake.empty() && !table_->waiting.empty()) std::swap(wake, table_->waiting);
    }
    wake.wake_all();
  }

  void finish_source() {
    if (source_done_) return;
    source_done_ = true;
    WakeList wake;
    {
      std::lock_guard lock(table_->mutex);
      --table_->unfinished;
      std::swap(wake, table_->waiting);
    }
    wake.wake_all();
  }

  Poll<Result<std::optional<Item>>> poll_source(Mode mode, const Waker* waker) {
    switch (mode) {
      case Mode::kBlocking: return source_.receive_item();
      case Mode::kAsync: return source_.poll_item(*waker);
      case Mode::kTry: break;
    }
    auto r = source_.try_receive_item();
    if (!r) return Result<std::optional<Item>>(fail(std::move(r).error()));
    if (r->is_pending()) return Next::pending();
    return Result<std::optional<Item>>(std::move(r->value()));
  }

  // Queues this partition to be woken by its siblings (table mutex held).
  void wait_for_siblings_locked(Mode mode, const Waker* waker) {
    if (mode == Mode::kBlocking) WakeList::add_once(table_->waiting.threads, current_parker());
    if (mode == Mode::kAsync) WakeList::add_once(table_->waiting.wakers, *waker);
  }

  enum class TailStep : std::uint8_t { kEnd, kAgain, kWait };

  // After the source has ended: whether this partition may end now.
  TailStep tail_step(Mode mode, const Waker* waker, std::optional<Next>& out) {
    if (!table_->shared_source) {
      std::lock_guard lock(table_->mutex);
      if (!table_->lists[partition_].empty()) return TailStep::kAgain;
      if (table_->unfinished == 0) return TailStep::kEnd;
      wait_for_siblings_locked(mode, waker);
      return TailStep::kWait;
    }
    // One shared channel: it has ended, so items for this partition can only be in its list
    // or in a batch a sibling has taken (or gave back when it was dropped). Poll the channel
    // once more while in flight, and end only when no sibling started polling meanwhile.
    std::uint64_t version;
    {
      std::lock_guard lock(table_->mutex);
      if (!table_->lists[partition_].empty()) return TailStep::kAgain;
      if (table_->in_flight > 0) {
        wait_for_siblings_locked(mode, waker);
        return TailStep::kWait;
      }
      ++table_->in_flight;
      ++table_->version;
      in_flight_ = true;
      version = table_->version;
    }
    auto r = source_.try_receive_item();
    if (!r) {
      leave_flight();
      out.emplace(Result<std::optional<Item>>(fail(std::move(r).error())));
      return TailStep::kEnd;
    }
    if (r->is_ready() && r->value()) {
      Item got = std::move(*r->value());
      if (got.sender == partition_) {
        leave_flight();
        out.emplace(Result<std::optional<Item>>(std::move(got)));
        return TailStep::kEnd;
      }
      dispatch(std::move(got));
      return TailStep::kAgain;
    }
    WakeList wake;
    TailStep step;
    {
      std::lock_guard lock(table_->mutex);
      leave_flight_locked(wake);
      if (!table_->lists[partition_].empty()) {
        step = TailStep::kAgain;
      } else if (table_->in_flight == 0 && table_->version == version) {
        step = TailStep::kEnd;
      } else {
        wait_for_siblings_locked(mode, waker);
        step = TailStep::kWait;
      }
    }
    wake.wake_all();
    return step;
  }

  Next next(Mode mode, const Waker* waker) {
    for (;;) {
      if (auto item = take_own()) return Result<std::optional<Item>>(std::move(item));
      if (!source_done_) {
        enter_flight();
        auto p = poll_source(mode, waker);
        if (p.is_pending()) {
          leave_flight();
          if (mode != Mode::kAsync) return p;
          // Siblings may dispatch items to this partition meanwhile: have them wake the task.
          std::lock_guard lock(table_->mutex);
          if (!table_->lists[partition_].empty()) continue;
          WakeList::add_once(table_->waiting.wakers, *waker);
          return p;
        }
        auto& r = p.value();
        if (!r || !*r) {
          leave_flight();
          if (r) {
            finish_source();
            continue;
          }
          return p;
        }
        if ((*r)->sender == partition_) {
          leave_flight();
          return p;
        }
        dispatch(std::move(**r));
        if (mode == Mode::kTry) return Next::pending();
        continue;
      }
      std::optional<Next> out;
      switch (tail_step(mode, waker, out)) {
        case TailStep::kAgain: continue;
        case TailStep::kEnd:
          if (out) return std::move(*out);
          return Result<std::optional<Item>>(take_own());
        case TailStep::kWait: break;
      }
      if (mode != Mode::kBlocking) return Next::pending();
      if (source_.shared_->token.is_cancelled()) {
        return Result<std::optional<Item>>(fail(canceled_error()));
      }
      current_parker()->park_timeout(kChannelParkTimeout);
    }
  }

  void release() noexcept {
    if (!table_) return;
    source_ = PrimitiveReceiver<T>();  // gives undelivered items back to the siblings first
    WakeList wake;
    {
      std::lock_guard lock(table_->mutex);
      if (in_flight_) --table_->in_flight;
      if (!source_done_) --table_->unfinished;
      in_flight_ = false;
      source_done_ = true;
      std::swap(wake, table_->waiting);
    }
    wake.wake_all();
    own_.clear();
    table_.reset();
  }

  std::uint32_t partition_ = 0;
  std::vector<Item> own_;
  PrimitiveReceiver<T> source_;
  std::shared_ptr<detail::PartitionTable<T>> table_;
  bool source_done_ = false;
  bool in_flight_ = false;
};

}  // namespace oskel::runtime
