#pragma once

// The two errors the object namespace returns: an object asked for its close capability does not
// provide it, and a name that resolves to no registered object (or only to a reservation).

#include <string_view>

#include "oskel/std/error.h"

namespace oskel::runtime {

inline constexpr ErrorDomain kNamespaceDomain{"namespace", ErrorCategory::kInvalidInput};

enum class NamespaceErrc : int {
  // "the object does not provide the {capability} capability"
  kNoCloseCapability = 1,
  // "{name} is not registered"
  kNotRegistered = 2,
};

// The type name the close capability is reported under.
inline constexpr std::string_view kCloseCapabilityTypeName =
    "oskelruntime::capabilities::close::CloseCapability";

// "the object does not provide the oskelruntime::capabilities::close::CloseCapability capability"
Error namespace_error_no_close_capability();
// "<name> is not registered"
Error namespace_error_not_registered(std::string_view name);

}  // namespace oskel::runtime
