#pragma once

// The channels of a unit of work, registered by 128-bit id in its runtime execution context.
//
// The scheduler of a dataflow registers each channel under its id; the consuming task looks up
// the receiver and the producing tasks (local, or arriving from a cluster peer) look up their
// senders by number. Each handle is handed out once. A registered channel is either
//   - primitive: one primitive channel with `count` senders and one receiver, or
//   - sequential: `count` primitive channels (partitions), each with one sender and one
//     receiver; the receivers are kept together as one sequential receiver.
// Entries stay registered after lookups and leave the registry when the context fails (the
// context then drops the whole table: primitive channels are abandoned, so their waiting ends
// see it) or ends. Channels share the context's cancellation token.
//
// The registry is typed per element type: an id registered for one element type must be looked
// up with the same type.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/runtime/channel/errors.h"
#include "oskel/runtime/channel/primitive.h"
#include "oskel/runtime/channel/receiver.h"
#include "oskel/runtime/channel/sequential.h"
#include "oskel/runtime/context.h"
#include "oskel/std/panic.h"
#include "oskel/std/u128.h"

namespace oskel::runtime {

// The batch capacity callers register: the dataflow's capacity clamped to at most 1000, 1000
// when none is given.
inline constexpr std::size_t kMaxChannelCapacity = 1000;
constexpr std::size_t channel_capacity(std::optional<std::uint64_t> requested) {
  if (!requested || *requested > kMaxChannelCapacity) return kMaxChannelCapacity;
  return static_cast<std::size_t>(*requested);
}

namespace detail {

class RegisteredChannel {
 public:
  explicit RegisteredChannel(std::type_index type) : type_(type) {}
  virtual ~RegisteredChannel() = default;
  std::type_index element_type() const noexcept { return type_; }

 private:
  std::type_index type_;
};

template <class T>
class RegisteredPrimitive final : public RegisteredChannel {
 public:
  explicit RegisteredPrimitive(PrimitiveChannel<T> ch)
      : RegisteredChannel(typeid(T)), channel(std::move(ch)) {}
  // Dropping a primitive entry abandons its channel before releasing it.
  ~RegisteredPrimitive() override { channel.abandon(); }
  PrimitiveChannel<T> channel;
};

template <class T>
class RegisteredSequential final : public RegisteredChannel {
 public:
  RegisteredSequential() : RegisteredChannel(typeid(T)) {}
  std::vector<PrimitiveChannel<T>> partitions;
  std::optional<SequentialReceiver<T>> receiver;
};

// The table that the context owns.
class ChannelTable final : public ChannelRegistryState {
 public:
  boost::unordered_flat_map<u128, std::unique_ptr<RegisteredChannel>, U128Hash> entries;
};

// Runs `f(ChannelTable&)` under the context's registry mutex, creating the table when needed.
template <class F>
decltype(auto) with_table(const RuntimeExecutionContext& ctx, F&& f) {
  return ctx->with_channel_registry([&](std::unique_ptr<ChannelRegistryState>& state) {
    if (!state) state = std::make_unique<ChannelTable>();
    return f(static_cast<ChannelTable&>(*state));
  });
}

template <class T>
void check_element_type(const RegisteredChannel& entry) {
  if (entry.element_type() != std::type_index(typeid(T))) {
    panic("a channel was looked up with another element type than it was registered with");
  }
}

}  // namespace detail

class ChannelRegistry {
 public:
  // Registers a channel under `id`: primitive (`count` senders, one receiver) or sequential
  // (`count` partitions), each channel with batch capacity `capacity` and the context's token.
  // Fails with "a channel with the provided id already exists" (nothing changes).
  template <class T>
  static Result<void> register_channel(const RuntimeExecutionContext& ctx, u128 id, bool sequential,
                                       std::size_t capacity, std::uint32_t count) {
    const CancellationToken token = ctx.token();
    return detail::with_table(ctx, [&](detail::ChannelTable& table) -> Result<void> {
      if (table.entries.contains(id)) return fail(channel_error(ChannelErrc::kAlreadyExists));
      if (!sequential) {
        table.entries.emplace(id, std::make_unique<detail::RegisteredPrimitive<T>>(
                                      PrimitiveChannel<T>::create(capacity, count, 1, token)));
        return {};
      }
      auto entry = std::make_unique<detail::RegisteredSequential<T>>();
      std::deque<PrimitiveReceiver<T>> members;
      entry->partitions.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        entry->partitions.push_back(PrimitiveChannel<T>::create(capacity, 1, 1, token));
        members.push_back(*entry->partitions.back().take_receiver());
      }
      entry->receiver.emplace(std::move(members));
      table.entries.emplace(id, std::move(entry));
      return {};
    });
  }

  // Hands out the receiver of `id`: "the channel is not registered"; for a primitive channel
  // whose receiver was taken, "all channel senders have already been taken"; for a sequential
  // one, "the receiver has already been taken".
  template <class T>
  static Result<ChannelReceiver<T>> lookup_receiver(const RuntimeExecutionContext& ctx, u128 id) {
    return detail::with_table(ctx, [&](detail::ChannelTable& table) -> Result<ChannelReceiver<T>> {
      auto it = table.entries.find(id);
      if (it == table.entries.end()) return fail(channel_error(ChannelErrc::kNotRegistered));
      detail::check_element_type<T>(*it->second);
      if (auto* p = dynamic_cast<detail::RegisteredPrimitive<T>*>(it->second.get())) {
        auto r = p->channel.take_receiver();
        if (!r) return fail(channel_error(ChannelErrc::kSendersTaken));
        return ChannelReceiver<T>(std::move(*r));
      }
      auto& s = static_cast<detail::RegisteredSequential<T>&>(*it->second);
      if (!s.receiver) return fail(channel_error(ChannelErrc::kReceiverTaken));
      ChannelReceiver<T> out(std::move(*s.receiver));
      s.receiver.reset();
      return out;
    });
  }

  // Hands out sender `number` of `id`. Primitive: "{n} is not a valid partition for this
  // channel" past the last sender, "the sender for {n} has already been taken" the second
  // time. Sequential: the number is a partition ("invalid partition" past the last one) and
  // the partition's only sender is handed out once ("the sender for 0 has already been taken"),
  // carrying the partition's number.
  template <class T>
  static Result<ChannelSender<T>> lookup_sender(const RuntimeExecutionContext& ctx, u128 id,
                                                std::uint32_t number) {
    return detail::with_table(ctx, [&](detail::ChannelTable& table) -> Result<ChannelSender<T>> {
      auto it = table.entries.find(id);
      if (it == table.entries.end()) return fail(channel_error(ChannelErrc::kNotRegistered));
      detail::check_element_type<T>(*it->second);
      if (auto* p = dynamic_cast<detail::RegisteredPrimitive<T>*>(it->second.get())) {
        auto sender = p->channel.take_sender(number);
        if (!sender) return fail(std::move(sender).error());
        return ChannelSender<T>(std::move(*sender));
      }
      auto& s = static_cast<detail::RegisteredSequential<T>&>(*it->second);
      if (number >= s.partitions.size()) return fail(channel_error(ChannelErrc::kInvalidPartition));
      // The partition's own channel answers (its error names its index 0, not the partition).
      auto sender = s.partitions[number].take_sender(0);
      if (!sender) return fail(std::move(sender).error());
      return ChannelSender<T>(std::move(*sender), number);
    });
  }

  // Number of registered channels (0 after the context failed).
  static std::size_t size(const RuntimeExecutionContext& ctx) {
    return ctx->with_channel_registry([](std::unique_ptr<ChannelRegistryState>& state) {
      return state ? static_cast<detail::ChannelTable&>(*state).entries.size() : std::size_t{0};
    });
  }
};

}  // namespace oskel::runtime
