#include "error_kinds.h"

#include "diagnostics_pipeline.h"

namespace oskel::c {

ResultKind kind_for_root(const Error& root) {
  switch (root.category()) {
    case ErrorCategory::kIo: return ResultKind::IOError;
    // A damaged file is the host's storage failing it: an I/O error, as a missing one is.
    case ErrorCategory::kCorruption: return ResultKind::IOError;
    case ErrorCategory::kCancelled: return ResultKind::OperationCanceled;
    case ErrorCategory::kInvalidInput: return ResultKind::ValidationError;
    case ErrorCategory::kSyntax: return ResultKind::SyntaxError;
    case ErrorCategory::kCapacity: return ResultKind::CapacityError;
    case ErrorCategory::kExhausted: return ResultKind::ExhaustedError;
    case ErrorCategory::kInvalidOperation: return ResultKind::InvalidOperation;
    case ErrorCategory::kInternal: return ResultKind::InternalError;
  }
  return ResultKind::InternalError;
}

void emit_panic_event(const std::string& err) {
  // Exported when the host has set up diagnostics; counted only otherwise.
  emit_event(Severity::Error, "oskel::c_abi", "panic intercepted at the ABI boundary",
             {{"err", err}});
}

}  // namespace oskel::c
