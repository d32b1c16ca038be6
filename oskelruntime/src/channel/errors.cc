/*
 * Builds the errors of the channel layer, each carrying its `ChannelErrc` as the integer code in
 * `kChannelDomain`. Fixed texts come from `channel_error`; codes whose text contains a number have
 * functions of their own.
 */
#include "oskel/runtime/channel/errors.h"

#include "oskel/std/panic.h"

namespace oskel::runtime {

namespace {
Error make(ChannelErrc code, std::string message) {
  return Error(kChannelDomain, static_cast<int>(code), std::move(message));
}
}  // namespace

Error channel_error(ChannelErrc code) {
  switch (code) {
    case ChannelErrc::kCompleted: return make(code, "the channel has been completed");
    case ChannelErrc::kAbandoned: return make(code, "a channel was abandoned");
    case ChannelErrc::kEnqueuePoisoned: return make(code, "the enqueue future is poisoned");
    case ChannelErrc::kDequeuePoisoned: return make(code, "the dequeue future is poisoned");
    case ChannelErrc::kAlreadyExists:
      return make(code, "a channel with the provided id already exists");
    case ChannelErrc::kNotRegistered: return make(code, "the channel is not registered");
    case ChannelErrc::kSendersTaken:
      return make(code, "all channel senders have already been taken");
    case ChannelErrc::kReceiverTaken: return make(code, "the receiver has already been taken");
    case ChannelErrc::kInvalidPartition: return make(code, "invalid partition");
    case ChannelErrc::kAlreadyPartitioned:
      return make(code, "cannot dynamically partition and already partitioned channel");
    // These two texts need a number, so asking for them here ends in the panic below, as does a
    // value outside the enum; use `sender_taken_error` and `invalid_sender_error` instead. With no
    // `default`, a compiler can warn about a new code left out of the switch.
    case ChannelErrc::kSenderTaken:
    case ChannelErrc::kInvalidSender: break;
  }
  panic("channel error without its value");
}

Error channel_completed_error() { return channel_error(ChannelErrc::kCompleted); }

// Both forms carry the same code, so callers can test for abandonment without looking at the text.
Error channel_abandoned_error(const std::optional<std::string>& backtrace) {
  if (!backtrace) return channel_error(ChannelErrc::kAbandoned);
  return make(ChannelErrc::kAbandoned, "a channel was abandoned at:\n" + *backtrace);
}

Error sender_taken_error(std::uint32_t number) {
  return make(ChannelErrc::kSenderTaken,
              "the sender for " + std::to_string(number) + " has already been taken");
}

Error invalid_sender_error(std::uint32_t number) {
  return make(ChannelErrc::kInvalidSender,
              std::to_string(number) + " is not a valid partition for this channel");
}

}  // namespace oskel::runtime
