#include "oskel/value/expr/json_filter.h"

#include <span>

#include "oskel/value/json/predicate.h"

namespace oskel::expr {

bool evaluate_filter_on_json(const CompiledExpression& filter,
                             const value::JsonColumnAccessors& members, std::string_view text,
                             json::JsonScanner& scanner, std::vector<value::Member>& scratch,
                             std::optional<uint64_t> query_time) {
  bool answer;
  {
    const value::Value document = value::read_predicate_members(text, scanner, members, scratch);
    const value::Value result =
        filter.evaluate(query_time, std::span<const value::Value>(&document, 1));
    answer = result.is_bool() && result.as_bool();
  }
  // The members are views into the text; drop them before the caller's text goes away.
  scratch.clear();
  return answer;
}

}  // namespace oskel::expr
