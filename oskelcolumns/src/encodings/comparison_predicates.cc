/*
 * Tests row values against a constant, with or without regard to case, and tests strings for a
 * contained text. The two factory functions answer an empty optional for an operator they cannot
 * serve, so a value predicate built by them does not reach the panics in `compare_values`; code
 * that calls `compare_values` directly has to keep to the same operators itself.
 */
#include "oskel/columns/encodings/comparison_predicates.h"

#include "oskel/icu/text_matching.h"
#include "oskel/std/panic.h"
#include "oskel/value/functions/text_functions.h"

namespace oskel::columns {

using expr::Operator;
using value::Value;

bool is_comparison_operator(Operator op) {
  // Depends on the enum's order: the comparison operators must stand together, from `Equal` to
  // `GreaterOrEqual`. An operator added between them would pass as a comparison.
  return op >= Operator::Equal && op <= Operator::GreaterOrEqual;
}

std::optional<NumericComparisonPredicate> numeric_comparison_predicate(Operator op,
                                                                       const value::Decimal& v) {
  if (!is_comparison_operator(op)) return std::nullopt;
  return NumericComparisonPredicate(op, v);
}

bool ValueComparisonPredicate::operator()(const Value& row) const {
  return compare_values(row, op_, constant_, case_);
}

std::optional<ValueComparisonPredicate> value_comparison_predicate(Operator op, const Value& v,
                                                                   CaseSensitivity c) {
  if (!is_comparison_operator(op)) return std::nullopt;
  // Ignoring case has no ordering here, so `LessThan` and the like are refused now rather than
  // panicking at the first row.
  if (c == CaseSensitivity::Insensitive && op != Operator::Equal && op != Operator::NotEqual)
    return std::nullopt;
  return ValueComparisonPredicate(op, v.clone(), c);
}

bool compare_values(const Value& a, Operator op, const Value& b, CaseSensitivity c) {
  if (c == CaseSensitivity::Insensitive) {
    if (op == Operator::Equal) {
      const Value r = value::fn_eq_ci(a.view(), b.view());
      // A result that is no boolean counts as no match. The `NotEqual` branch does the same, so
      // one pair of values can fail both tests.
      return r.is_bool() && r.as_bool();
    }
    if (op == Operator::NotEqual) {
      const Value r = value::fn_ne_ci(a.view(), b.view());
      return r.is_bool() && r.as_bool();
    }
    panic("a value comparison ignoring case takes only `Equal` and `NotEqual`");
  }
  switch (op) {
    case Operator::Equal: return Value::eq(a, b);
    // Unlike the branch that ignores case, this is the exact opposite of `Equal`: each pair passes
    // one of the two.
    case Operator::NotEqual: return !Value::eq(a, b);
    case Operator::LessThan: return Value::compare(a, b) < 0;
    case Operator::LessOrEqual: return Value::compare(a, b) <= 0;
    case Operator::GreaterThan: return Value::compare(a, b) > 0;
    case Operator::GreaterOrEqual: return Value::compare(a, b) >= 0;
    default: break;
  }
  panic("a value comparison takes only comparison operators");
}

bool text_contains(const Value& v, std::string_view text, CaseSensitivity c) {
  if (!v.is_string()) return false;
  const std::string_view s = v.as_str();
  if (c == CaseSensitivity::Insensitive) return icu::text_contains_ci(s, text);
  // An empty `text` is found at position 0, so it matches each string, the empty one included.
  return s.find(text) != std::string_view::npos;
}

}  // namespace oskel::columns
