#pragma once

// The close capability: how the namespace (and the store's close callback) asks an object to
// close. Its value is an operations handle over the provider's shared state, valid after the
// namespace has dropped the provider.

#include <chrono>
#include <memory>
#include <string_view>

#include "oskel/runtime/namespace/capability.h"
#include "oskel/runtime/namespace_errors.h"

namespace oskel::runtime {

class CloseOperations {
 public:
  virtual ~CloseOperations() = default;
  // Closes the provider; the flag tells whether it closed cleanly.
  virtual bool close() = 0;
  // Closes the provider, waiting at most `limit` for what it has started.
  virtual bool close_within(std::chrono::nanoseconds limit) = 0;
};

struct CloseCapability {
  static constexpr std::string_view kLabel = "close";
  static constexpr std::string_view kTypeName = kCloseCapabilityTypeName;
  using Input = NoInput;
  using Value = std::unique_ptr<CloseOperations>;
};

// Runs `close` of the object's close capability; true when the object offers none.
bool close_object(const Object& object);
// Runs `close_within(limit)` likewise.
bool close_object_within(const Object& object, std::chrono::nanoseconds limit);

}  // namespace oskel::runtime
