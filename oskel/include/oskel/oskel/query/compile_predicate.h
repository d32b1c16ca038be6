#pragma once

// Compiling a filter predicate for the store: the text is parsed as an expression, lowered to the
// expression tree and prepared as a stand-alone predicate (optimized, linked with `id`, `this`
// and `now` in slots 0, 1 and 2, compiled, with the summary of how it reads the document). The
// store is not consulted: a text gives the same predicate on every store.

#include <string_view>

#include "oskel/oskel/query/store_span.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/optimizer/optimize.h"

namespace oskel::query {

// Errors: the parser's (syntax messages), the lowering's, and the link or compile stage's
// ("error linking an expression", "error compiling an expression", with the cause).
Result<expr::PreparedPredicate> compile_predicate_expression(std::string_view filter);

// Enters `span`, compiles; on failure records the error text as the property `error`, on
// success completes the span; exits it.
Result<expr::PreparedPredicate> compile_predicate_in_span(StoreSpan& span, std::string_view filter);

// In a new span "predicate {filter}" (property `filter`: the text). The store handle is not used.
Result<expr::PreparedPredicate> compile_predicate(const runtime::NamespaceHandle& store,
                                                  std::string_view filter);

}  // namespace oskel::query
