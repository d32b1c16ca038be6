#pragma once

// The sequential receiver: one primitive receiver per partition, read partition after
// partition. Items therefore arrive in partition order: every item of partition 0 (until its
// sender completes), then every item of partition 1, and so on.

#include <deque>
#include <optional>
#include <utility>

#include "oskel/runtime/channel/primitive.h"

namespace oskel::runtime {

template <class T>
class SequentialReceiver {
 public:
  using Item = ChannelItem<T>;

  SequentialReceiver() = default;  // no members: the stream ends at once
  explicit SequentialReceiver(std::deque<PrimitiveReceiver<T>> members)
      : members_(std::move(members)) {}

  std::size_t member_count() const noexcept { return members_.size(); }

  Result<std::optional<Item>> receive_item() {
    while (!members_.empty()) {
      auto r = members_.front().receive_item();
      if (!r || *r) return r;
      members_.pop_front();
    }
    return std::optional<Item>();
  }

  Result<Poll<std::optional<Item>>> try_receive_item() {
    while (!members_.empty()) {
      auto r = members_.front().try_receive_item();
      if (!r || r->is_pending() || r->value()) return r;
      members_.pop_front();
    }
    return Poll<std::optional<Item>>(std::optional<Item>());
  }

  Poll<Result<std::optional<Item>>> poll_item(const Waker& waker) {
    while (!members_.empty()) {
      auto p = members_.front().poll_item(waker);
      if (p.is_pending() || !p.value() || *p.value()) return p;
      members_.pop_front();
    }
    return Result<std::optional<Item>>(std::optional<Item>());
  }

  // The members, front first (for dynamic partitioning).
  std::deque<PrimitiveReceiver<T>> take_members() && { return std::move(members_); }

 private:
  std::deque<PrimitiveReceiver<T>> members_;
};

}  // namespace oskel::runtime
