#include "oskel/runtime/namespace_errors.h"

#include <string>

namespace oskel::runtime {

Error namespace_error_no_close_capability() {
  std::string message = "the object does not provide the ";
  message += kCloseCapabilityTypeName;
  message += " capability";
  return Error(kNamespaceDomain, static_cast<int>(NamespaceErrc::kNoCloseCapability),
               std::move(message));
}

Error namespace_error_not_registered(std::string_view name) {
  std::string message(name);
  message += " is not registered";
  return Error(kNamespaceDomain, static_cast<int>(NamespaceErrc::kNotRegistered),
               std::move(message));
}

}  // namespace oskel::runtime
