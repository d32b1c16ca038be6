#pragma once

// The two errors the object namespace returns: an object asked for its close capability does not
// provide it, and a name that resolves to no registered object (or only to a reservation).

#include <string>
#include <string_view>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::runtime {

inline constexpr ErrorDomain kNamespaceDomain{"namespace", ErrorCategory::kInvalidInput};

// The type name the close capability is reported under.
inline constexpr std::string_view kCloseCapabilityTypeName =
    "oskelruntime::capabilities::close::CloseCapability";

class NamespaceError : public TableError<NamespaceError> {
 public:
  enum class Kind : int { NoCapability, NotRegistered };
  static constexpr const ErrorDomain& kDomain = kNamespaceDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"NoCapability", "the object does not provide the {capability} capability", {"capability"}},
      {"NotRegistered", "{name} is not registered", {"name"}},
  };
  static NamespaceError no_capability(std::string_view capability) {
    return {Kind::NoCapability, {std::string(capability)}};
  }
  static NamespaceError not_registered(std::string_view name) {
    return {Kind::NotRegistered, {std::string(name)}};
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// "the object does not provide the oskelruntime::capabilities::close::CloseCapability capability"
Error namespace_error_no_close_capability();
// "<name> is not registered"
Error namespace_error_not_registered(std::string_view name);

}  // namespace oskel::runtime
