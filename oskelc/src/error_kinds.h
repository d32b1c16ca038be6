#pragma once

// The result kind the C boundary reports for an error chain: the category its innermost cause
// declares (see `ErrorCategory`).

#include <string>

#include "oskel/std/error.h"
#include "result.h"

namespace oskel::c {

ResultKind kind_for_root(const Error& root);

// Emits the error-level "panic intercepted at the ABI boundary" event with its `err` property.
void emit_panic_event(const std::string& err);

}  // namespace oskel::c
