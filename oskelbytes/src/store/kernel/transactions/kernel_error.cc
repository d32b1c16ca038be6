/*
 * Translates the kernel's states and error codes for callers outside the kernel: one lookup gives
 * a state's name, the other the broad category of an error. Neither keeps state, and both have a
 * fallback for values they do not list.
 */
#include "oskel/bytes/store/kernel/transactions/kernel_error.h"

namespace oskel::bytes {

std::string_view kernel_state_name(KernelState state) {
  switch (state) {
    case KernelState::Writable: return "Writable";
    case KernelState::Draining: return "Draining";
    case KernelState::Drained: return "Drained";
    case KernelState::Closed: return "Closed";
  }
  return "Unknown";
}

ErrorCategory kernel_error_category(int code) {
  using K = KernelError::Kind;
  // NotLeader gives kInvalidInput, while CommitTransaction is not listed and so gives kInternal,
  // as would a Kind added later.
  switch (static_cast<K>(code)) {
    case K::Cancelled: return ErrorCategory::kCancelled;
    case K::CloseTransaction:
    case K::NotLeader:
    case K::NoLeader:
    case K::LeaderChanged:
    case K::NotFollower:
    case K::InvalidState:
    case K::InvalidReplicationGroup:
    case K::InvalidSchema:
    case K::PreviousSnapshot: return ErrorCategory::kInvalidInput;
    default: return ErrorCategory::kInternal;
  }
}

}  // namespace oskel::bytes
