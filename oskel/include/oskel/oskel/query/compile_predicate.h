#pragma once

// Compiling a filter predicate for the store: the text is parsed as an expression, lowered to the
// expression tree and built into the record predicate the metric series searches use (optimized,
// linked with `id`, `this` and `now` in slots, compiled, reading of the document only what the
// expression needs; `now` is left undefined). The store is not consulted: a text gives the same
// predicate on every store.

#include <memory>
#include <optional>
#include <string_view>

#include "oskel/oskel/query/store_span.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/json/predicate.h"

namespace oskel::query {

// Errors: the parser's (syntax messages), the lowering's, and the link or compile stage's
// ("error linking an expression", "error compiling an expression", with the cause).
Result<std::unique_ptr<value::Predicate>> compile_predicate_expression(std::string_view filter);

// Enters `span`, compiles; on failure records the error text as the property `error`, on
// success completes the span; exits it.
Result<std::unique_ptr<value::Predicate>> compile_predicate_in_span(StoreSpan& span,
                                                                    std::string_view filter);

// In a new span "predicate {filter}" (property `filter`: the text). The store handle is not used.
Result<std::unique_ptr<value::Predicate>> compile_predicate(const runtime::NamespaceHandle& store,
                                                            std::string_view filter);

// Tests a document that comes from outside the engine (a host's text). The predicate's reading
// trusts the text to be in stored form (one compact object, no whitespace between tokens, no
// exponents), as stored payloads are; any other JSON object is read with the complete grammar
// and tested in its compact form, and text that is no JSON object tests as the empty object.
bool test_outside_document(value::Predicate& predicate, std::optional<u128> id,
                           std::string_view text);

}  // namespace oskel::query
