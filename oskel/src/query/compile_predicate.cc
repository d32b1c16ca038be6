/*
 * Compiles filter text into a record predicate by parsing it, converting it to the intermediate
 * tree and building from that, inside a span that keeps any error. It also tests a compiled
 * predicate against document text from outside, normalizing that text only when the predicate
 * reads it.
 */
#include "oskel/oskel/query/compile_predicate.h"

#include <string>
#include <utility>

#include "oskel/json/validate.h"
#include "oskel/oskel/metric_series/series_search.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"

namespace oskel::query {

Result<std::unique_ptr<value::Predicate>> compile_predicate_expression(std::string_view filter) {
  auto parsed = expr::parse_expression(filter);
  if (!parsed) return fail(parsed.error().to_error());
  const expr::Expression tree = OSKEL_TRY(expr::into_intermediate(std::move(*parsed)));
  // The tree is a local, so this pointer is valid only during the call.
  return metric_series::build_record_predicate(&tree);
}

Result<std::unique_ptr<value::Predicate>> compile_predicate_in_span(StoreSpan& span,
                                                                    std::string_view filter) {
  span.enter();
  Result<std::unique_ptr<value::Predicate>> compiled = compile_predicate_expression(filter);
  // Only a successful compile completes the span; a failed one records its message instead. Both
  // exit it.
  if (compiled) {
    span.complete();
  } else {
    span.record("error", compiled.error().full_message());
  }
  span.exit();
  return compiled;
}

Result<std::unique_ptr<value::Predicate>> compile_predicate(const runtime::NamespaceHandle& store,
                                                            std::string_view filter) {
  (void)store;
  StoreSpan span("predicate {filter}", "filter", std::string(filter));
  return compile_predicate_in_span(span, filter);
}

bool test_outside_document(value::Predicate& predicate, std::optional<u128> id,
                           std::string_view text) {
  if (predicate.access() == value::PredicateDocumentAccess::NotNeeded) {
    return predicate.test(id, text);  // the text is never read
  }
  if (json::check_ingested_json_object(text).accepted()) return predicate.test(id, text);
  auto parsed = value::parse_json_bytes(text);
  // Text that cannot be parsed or is not an object is tested as an empty object rather than
  // rejected, so the id still takes part. If the check above turns down `[1]`, it parses here but
  // is no object, and the predicate sees `{}`.
  if (!parsed || !parsed->is_object()) return predicate.test(id, "{}");
  // Other objects that failed the check are rewritten from their parsed form.
  return predicate.test(id, value::write_json_string(*parsed));
}

}  // namespace oskel::query
