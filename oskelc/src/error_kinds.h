#pragma once

// Which engine error types the C boundary recognises as the innermost cause of an error chain.

#include <string>

#include "oskel/std/error.h"
#include "result.h"

namespace oskel::c {

ResultKind kind_for_root(const Error& root);

// Emits the error-level "panic intercepted at the ABI boundary" event with its `err` property.
void emit_panic_event(const std::string& err);

}  // namespace oskel::c
