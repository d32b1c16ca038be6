#pragma once

// Testing stored values against a restriction's constant: predicates fixed to one comparison
// operator and holding a copy of the constant (a decimal for numeric columns, a document value for
// dictionary entries, direct texts and split parts), the comparison of two values under an
// operator and a case, and the substring test of a text value.
//
// Only the six comparison operators occur. `Equal` and `NotEqual` compare case-sensitively or
// ignoring case (simple case folding of strings); the four ordering operators compare only
// case-sensitively, by the value order.

#include <cstdint>
#include <optional>
#include <string_view>

#include "oskel/value/expr/tree.h"
#include "oskel/value/value/decimal.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

enum class CaseSensitivity : std::uint8_t { Sensitive, Insensitive };

// True for `Equal` .. `GreaterOrEqual`.
bool is_comparison_operator(expr::Operator op);

// row OP constant, by decimal value (1.0 equals 1.00).
class NumericComparisonPredicate {
 public:
  bool operator()(const value::Decimal& row) const {
    const auto c = row.compare(constant_);
    switch (op_) {
      case expr::Operator::Equal: return c == 0;
      case expr::Operator::NotEqual: return c != 0;
      case expr::Operator::LessThan: return c < 0;
      case expr::Operator::LessOrEqual: return c <= 0;
      case expr::Operator::GreaterThan: return c > 0;
      default: return c >= 0;
    }
  }
  expr::Operator op() const { return op_; }
  const value::Decimal& constant() const { return constant_; }

 private:
  friend std::optional<NumericComparisonPredicate> numeric_comparison_predicate(
      expr::Operator, const value::Decimal&);
  NumericComparisonPredicate(expr::Operator op, const value::Decimal& v) : op_(op), constant_(v) {}
  expr::Operator op_;
  value::Decimal constant_;
};

// None for an operator that is not a comparison.
std::optional<NumericComparisonPredicate> numeric_comparison_predicate(expr::Operator op,
                                                                       const value::Decimal& v);

// compare_values(row, OP, constant, case) over one owned copy of the constant.
class ValueComparisonPredicate {
 public:
  bool operator()(const value::Value& row) const;
  ValueComparisonPredicate(ValueComparisonPredicate&&) noexcept = default;
  ValueComparisonPredicate& operator=(ValueComparisonPredicate&&) noexcept = default;

 private:
  friend std::optional<ValueComparisonPredicate> value_comparison_predicate(expr::Operator,
                                                                            const value::Value&,
                                                                            CaseSensitivity);
  ValueComparisonPredicate(expr::Operator op, value::Value v, CaseSensitivity c)
      : op_(op), constant_(std::move(v)), case_(c) {}
  expr::Operator op_;
  value::Value constant_;
  CaseSensitivity case_;
};

// None for an operator that is not a comparison, and for an ordering operator ignoring case.
std::optional<ValueComparisonPredicate> value_comparison_predicate(expr::Operator op,
                                                                   const value::Value& v,
                                                                   CaseSensitivity c);

// a OP b. An operator outside the supported combinations stops the program (callers check).
bool compare_values(const value::Value& a, expr::Operator op, const value::Value& b,
                    CaseSensitivity c);

// Whether a text value (any of the three string forms) contains `text`: bytes for
// `Sensitive` (the empty text is in every text value), simple case folding for `Insensitive`.
// Any other value contains nothing, not even the empty text.
bool text_contains(const value::Value& v, std::string_view text, CaseSensitivity c);

}  // namespace oskel::columns
