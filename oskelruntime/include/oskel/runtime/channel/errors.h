#pragma once

// Errors of the channels between tasks. All are `oskel::Error` values in `kChannelDomain`,
// except cancellation, which is the runtime's "an operation was canceled" (so callers tell it
// apart from failure by the root of the chain).

#include <cstdint>
#include <optional>
#include <string>

#include "oskel/std/error.h"

namespace oskel::runtime {

inline constexpr ErrorDomain kChannelDomain{"channel", ErrorCategory::kInternal};

enum class ChannelErrc : int {
  kCompleted = 1,            // "the channel has been completed"
  kAbandoned = 2,            // "a channel was abandoned" [" at:\n" backtrace]
  kEnqueuePoisoned = 3,      // "the enqueue future is poisoned"
  kDequeuePoisoned = 4,      // "the dequeue future is poisoned"
  kAlreadyExists = 10,       // "a channel with the provided id already exists"
  kNotRegistered = 11,       // "the channel is not registered"
  kSendersTaken = 12,        // "all channel senders have already been taken"
  kReceiverTaken = 13,       // "the receiver has already been taken"
  kSenderTaken = 14,         // "the sender for {n} has already been taken"
  kInvalidSender = 15,       // "{n} is not a valid partition for this channel"
  kInvalidPartition = 16,    // "invalid partition"
  kAlreadyPartitioned = 17,  // "cannot dynamically partition and already partitioned channel"
};

Error channel_error(ChannelErrc code);
Error channel_completed_error();
Error channel_abandoned_error(const std::optional<std::string>& backtrace);
Error sender_taken_error(std::uint32_t number);
Error invalid_sender_error(std::uint32_t number);

inline bool is_channel_error(const Error& e, ChannelErrc code) {
  return e.is(kChannelDomain, static_cast<int>(code));
}

}  // namespace oskel::runtime
