#include "error_kinds.h"

namespace oskel::c {

ResultKind kind_for_root(const Error& root) {
  switch (root.category()) {
    case ErrorCategory::kIo: return ResultKind::IOError;
    case ErrorCategory::kCancelled: return ResultKind::OperationCanceled;
    case ErrorCategory::kInvalidInput: return ResultKind::ValidationError;
    case ErrorCategory::kSyntax: return ResultKind::SyntaxError;
    case ErrorCategory::kCapacity: return ResultKind::CapacityError;
    case ErrorCategory::kExhausted: return ResultKind::ExhaustedError;
    case ErrorCategory::kInternal: return ResultKind::InternalError;
  }
  return ResultKind::InternalError;
}

void emit_panic_event(const std::string& err) {
  // The structured-diagnostics export is configured by the diagnostics set-up; until a sink is
  // installed, events are counted only.
  (void)err;
}

}  // namespace oskel::c
