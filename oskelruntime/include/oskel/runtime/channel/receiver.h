#pragma once

// The two handle types that operators see. A `ChannelSender` is one primitive sender (for a
// sequential channel, the sender of one partition, with the partition's number). A `ChannelReceiver` is one of three kinds
// (a primitive receiver, a sequential receiver, or one partition of a dynamically partitioned
// channel) and its operations dispatch to the kind behind it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/runtime/channel/partitioned.h"
#include "oskel/runtime/channel/primitive.h"
#include "oskel/runtime/channel/sequential.h"

namespace oskel::runtime {

// The sending end handed out by the channel registry: a primitive channel's sender, or the
// sender of one partition's own channel together with that partition's number (its items still
// carry sender number 0, the only sender of the partition's channel).
template <class T>
class ChannelSender : public PrimitiveSender<T> {
 public:
  ChannelSender() = default;
  ChannelSender(PrimitiveSender<T> sender) : PrimitiveSender<T>(std::move(sender)) {}  // NOLINT
  ChannelSender(PrimitiveSender<T> sender, std::uint32_t partition)
      : PrimitiveSender<T>(std::move(sender)), partition_(partition) {}

  // The partition of a partitioned channel this sender feeds; none for a primitive channel.
  std::optional<std::uint32_t> partition() const noexcept { return partition_; }

 private:
  std::optional<std::uint32_t> partition_;
};

template <class T>
class ChannelReceiver {
 public:
  using Item = ChannelItem<T>;

  ChannelReceiver(PrimitiveReceiver<T> r) : kind_(std::move(r)) {}   // NOLINT
  ChannelReceiver(SequentialReceiver<T> r) : kind_(std::move(r)) {}  // NOLINT
  ChannelReceiver(PartitionReceiver<T> r) : kind_(std::move(r)) {}   // NOLINT

  // A receiver with nothing behind it: the stream ends at the first poll (used where a vertex
  // has no input channel).
  static ChannelReceiver empty() { return ChannelReceiver(SequentialReceiver<T>()); }

  bool is_primitive() const { return std::holds_alternative<PrimitiveReceiver<T>>(kind_); }
  bool is_sequential() const { return std::holds_alternative<SequentialReceiver<T>>(kind_); }
  bool is_partition() const { return std::holds_alternative<PartitionReceiver<T>>(kind_); }

  // Blocking: the next item, none at the end of the stream, or an error.
  Result<std::optional<T>> poll_next() {
    auto r = poll_next_item();
    if (!r) return fail(std::move(r).error());
    if (!*r) return std::optional<T>();
    return std::optional<T>(std::move((*r)->value));
  }

  // Non-blocking: as `poll_next`, or pending.
  Result<Poll<std::optional<T>>> try_poll_next() {
    auto r = std::visit([](auto& k) { return k.try_receive_item(); }, kind_);
    if (!r) return fail(std::move(r).error());
    if (r->is_pending()) return Poll<std::optional<T>>::pending();
    auto& v = r->value();
    if (!v) return Poll<std::optional<T>>(std::optional<T>());
    return Poll<std::optional<T>>(std::optional<T>(std::move(v->value)));
  }

  // Asynchronous: pending (with `waker` queued) while nothing is there.
  Poll<Result<std::optional<T>>> poll_next_async(const Waker& waker) {
    auto p = std::visit([&](auto& k) { return k.poll_item(waker); }, kind_);
    if (p.is_pending()) return Poll<Result<std::optional<T>>>::pending();
    auto& r = p.value();
    if (!r) return Result<std::optional<T>>(fail(std::move(r).error()));
    if (!*r) return Result<std::optional<T>>(std::optional<T>());
    return Result<std::optional<T>>(std::optional<T>(std::move((*r)->value)));
  }

  // The blocking form with the item's size and sender number.
  Result<std::optional<Item>> poll_next_item() {
    return std::visit([](auto& k) { return k.receive_item(); }, kind_);
  }

  // As `PrimitiveReceiver::take_held` for a primitive receiver; false for the other kinds.
  bool take_held(T& out) {
    if (auto* p = std::get_if<PrimitiveReceiver<T>>(&kind_)) return p->take_held(out);
    return false;
  }

  // As `PrimitiveReceiver::peek_held` for a primitive receiver; null for the other kinds.
  const T* peek_held(std::size_t ahead) const noexcept {
    if (const auto* p = std::get_if<PrimitiveReceiver<T>>(&kind_)) return p->peek_held(ahead);
    return nullptr;
  }

  // Turns this receiver into one receiver per partition: per sender of a primitive channel, per
  // member of a sequential receiver. A partition cannot be partitioned again: "cannot
  // dynamically partition and already partitioned channel".
  Result<std::vector<ChannelReceiver>> into_partitions() && {
    std::vector<PartitionReceiver<T>> parts;
    if (auto* p = std::get_if<PrimitiveReceiver<T>>(&kind_)) {
      parts = PartitionReceiver<T>::from_primitive(std::move(*p));
    } else if (auto* s = std::get_if<SequentialReceiver<T>>(&kind_)) {
      parts = PartitionReceiver<T>::from_sequential(std::move(*s));
    } else {
      return fail(channel_error(ChannelErrc::kAlreadyPartitioned));
    }
    std::vector<ChannelReceiver> out;
    out.reserve(parts.size());
    for (auto& part : parts) out.emplace_back(std::move(part));
    return out;
  }

 private:
  std::variant<PrimitiveReceiver<T>, SequentialReceiver<T>, PartitionReceiver<T>> kind_;
};

}  // namespace oskel::runtime
