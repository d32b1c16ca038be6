#include "error_kinds.h"

#include <array>
#include <utility>

#include "oskel/std/platform/io_error.h"
#include "oskel/runtime/errors.h"
#include "oskel/std/platform/os_error.h"
#include "oskel/value/expr/parse_error.h"

namespace oskel::c {

ResultKind kind_for_root(const Error& root) {
  using runtime::kRuntimeDomain;
  using runtime::RuntimeErrc;
  if (root.is(kRuntimeDomain, static_cast<int>(RuntimeErrc::kCanceled))) {
    return ResultKind::OperationCanceled;
  }
  if (root.is(platform::kPlatformDomain) || root.is(kIoErrorDomain) ||
      root.is(kIoErrorPathDomain)) {
    return ResultKind::IOError;
  }
  if (root.is(expr::kParseErrorDomain)) return ResultKind::SyntaxError;
  if (root.is(kInvalidDomain)) return ResultKind::ValidationError;
  if (root.is(kRuntimeDomain, static_cast<int>(RuntimeErrc::kCapacity))) {
    return ResultKind::CapacityError;
  }
  if (root.is(kResourceExhaustedDomain)) return ResultKind::ExhaustedError;
  return ResultKind::InternalError;
}

void emit_panic_event(const std::string& err) {
  // The structured-diagnostics export is configured by the diagnostics set-up; until a sink is
  // installed, events are counted only.
  (void)err;
}

}  // namespace oskel::c
