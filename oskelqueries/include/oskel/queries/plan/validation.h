#pragma once

// Validation of an intermediate statement: whether it is a query the engine can plan. It runs
// once per planned statement, after the intermediate conversion and before initial planning, and
// answers "valid" or exactly one user-facing message: the first check that fails, in a fixed
// order, decides it. The statement is never changed.

#include <optional>
#include <string>

#include "oskel/queries/plan/intermediate_plan.h"
#include "oskel/runtime/namespace/namespace.h"

namespace oskel::queries {

// None when `statement` is valid, else the message of the first failed check. An explain is
// validated as the statement it wraps. The namespace is read only for `exec` (the procedure's
// metadata); its own errors become "the procedure `{}` does not exist".
std::optional<std::string> validate_statement(const IntermediateStatement& statement,
                                              runtime::Namespace& ns);

// The name a message shows for a call: its own name, the aggregation's function name, `unnest`,
// or the operator's text form.
std::string call_display_name(const expr::CallTarget& target);

}  // namespace oskel::queries
