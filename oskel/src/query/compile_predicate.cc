#include "oskel/oskel/query/compile_predicate.h"

#include <string>
#include <utility>

#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"

namespace oskel::query {

Result<expr::PreparedPredicate> compile_predicate_expression(std::string_view filter) {
  auto parsed = expr::parse_expression(filter);
  if (!parsed) return fail(parsed.error().to_error());
  expr::Expression tree = OSKEL_TRY(expr::into_intermediate(std::move(*parsed)));
  auto prepared = expr::prepare_predicate(std::move(tree));
  if (!prepared) return fail(prepared.error().to_error());
  return std::move(*prepared);
}

Result<expr::PreparedPredicate> compile_predicate_in_span(StoreSpan& span,
                                                          std::string_view filter) {
  span.enter();
  Result<expr::PreparedPredicate> compiled = compile_predicate_expression(filter);
  if (compiled) {
    span.complete();
  } else {
    span.record("error", compiled.error().full_message());
  }
  span.exit();
  return compiled;
}

Result<expr::PreparedPredicate> compile_predicate(const runtime::NamespaceHandle& store,
                                                  std::string_view filter) {
  (void)store;
  StoreSpan span("predicate {filter}", "filter", std::string(filter));
  return compile_predicate_in_span(span, filter);
}

}  // namespace oskel::query
