#pragma once

// The front door of planning: one parsed statement and the store's namespace in, an optimised
// plan with its execution mode and fixed clock out. The pipeline is fixed: explain handling,
// conversion to the intermediate form, validation, the directives that act on the whole query,
// initial planning per statement kind, and the optimizer.

#include <cstdint>

#include "oskel/queries/plan/intermediate_plan.h"
#include "oskel/queries/plan/query_plan.h"
#include "oskel/queries/uql/statement.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"

namespace oskel::queries {

// Plans `statement`; the namespace handle is released before it returns, on every path.
// Failures are the conversion's and validation's user-facing errors, unchanged.
Result<PlannedQuery> plan(Statement statement, runtime::NamespaceHandle ns);

// As `plan`, with the explaining flag: when set, the optimizer records the passes that changed
// the plan. A plain `explain` plans its statement with the flag set and answers with the text.
Result<PlannedQuery> plan_statement(Statement statement, runtime::NamespaceHandle ns,
                                    bool explaining);

// The initial plan of a validated statement, by kind; an `explain analyze` plans its statement
// and sets `analyze`.
QueryPlan plan_initial(IntermediateStatement statement, runtime::Namespace& ns);

// An input that runs the procedure, with its output column count from the procedure's metadata.
// Validation has checked the procedure; a lookup failure stops the program.
QueryPlan plan_exec(IntermediateExecStatement statement, runtime::Namespace& ns);

// The optimizer: runs the pass list over the initial plan and verifies it (optimizer_passes.h).
// The plan keeps the flags, with `immediate` also set when the namespace cannot report a
// parallelism of at least 2; with `explaining`, the passes that changed the plan are recorded.
QueryPlan optimize_plan(QueryPlan plan, runtime::Namespace& ns, QueryOptions options,
                        bool explaining);

// A plan answering with one row holding the explain text of `plan`: no source and one
// `Transform` whose only column is that text as a string constant.
QueryPlan explain_result_plan(QueryPlan plan);

// The longest explain answer a chain of plain explains may build; a longer one is refused with
// "maximum expression complexity reached".
inline constexpr size_t kMaxExplainText = size_t{16} << 20;

}  // namespace oskel::queries
