/*
 * Names two common namespace errors, so that callers report the same condition in the same way.
 */
#include "oskel/runtime/namespace_errors.h"

namespace oskel::runtime {

Error namespace_error_no_close_capability() {
  return NamespaceError::no_capability(kCloseCapabilityTypeName).to_error();
}

Error namespace_error_not_registered(std::string_view name) {
  return NamespaceError::not_registered(name).to_error();
}

}  // namespace oskel::runtime
