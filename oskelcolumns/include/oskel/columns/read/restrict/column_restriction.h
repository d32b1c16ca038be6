#pragma once

// One restriction the planner attached to a column, tested on the column's encoded streams.
// Exact tests (`Presence`, `Type`, `Comparison`) keep exactly the selected rows that satisfy
// them; pruning tests (`Existence`, `Produces`, `Range`, and `Substring` on dictionaries and
// split columns) keep the mask or empty it, and the query tests the surviving rows again. No
// restriction ever adds rows.

#include <cstdint>
#include <string>

#include "oskel/columns/encodings/comparison_predicates.h"
#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

struct ColumnRestriction {
  enum class Tag : std::uint8_t {
    Existence = 0,
    Produces = 1,
    Range = 2,
    Substring = 3,
    Presence = 4,
    Type = 5,
    Comparison = 6,
  };

  Tag tag = Tag::Existence;
  JsonValueTypes types;                                           // Produces, Type
  expr::Operator op = expr::Operator::Equal;                      // Range, Comparison
  value::Value value;                                             // Range, Comparison
  std::string text;                                               // Substring
  CaseSensitivity case_sensitivity = CaseSensitivity::Sensitive;  // Range, Substring, Comparison

  static ColumnRestriction existence() { return {}; }
  static ColumnRestriction presence() {
    ColumnRestriction r;
    r.tag = Tag::Presence;
    return r;
  }
  static ColumnRestriction produces(JsonValueTypes types) { return typed(Tag::Produces, types); }
  static ColumnRestriction type(JsonValueTypes types) { return typed(Tag::Type, types); }
  static ColumnRestriction range(expr::Operator op, value::Value v,
                                 CaseSensitivity c = CaseSensitivity::Sensitive) {
    return compared(Tag::Range, op, std::move(v), c);
  }
  static ColumnRestriction comparison(expr::Operator op, value::Value v,
                                      CaseSensitivity c = CaseSensitivity::Sensitive) {
    return compared(Tag::Comparison, op, std::move(v), c);
  }
  static ColumnRestriction substring(std::string text,
                                     CaseSensitivity c = CaseSensitivity::Sensitive) {
    ColumnRestriction r;
    r.tag = Tag::Substring;
    r.text = std::move(text);
    r.case_sensitivity = c;
    return r;
  }

  ColumnRestriction clone() const {
    ColumnRestriction r;
    r.tag = tag;
    r.types = types;
    r.op = op;
    r.value = value.clone();
    r.text = text;
    r.case_sensitivity = case_sensitivity;
    return r;
  }

  // Existence, Presence, or the variant name with its fields, e.g.
  // Range(LessThan, Dec(5), Sensitive), Produces(number | string), Substring("ab", Insensitive).
  std::string debug_text() const;

 private:
  static ColumnRestriction typed(Tag tag, JsonValueTypes types) {
    ColumnRestriction r;
    r.tag = tag;
    r.types = types;
    return r;
  }
  static ColumnRestriction compared(Tag tag, expr::Operator op, value::Value v, CaseSensitivity c) {
    ColumnRestriction r;
    r.tag = tag;
    r.op = op;
    r.value = std::move(v);
    r.case_sensitivity = c;
    return r;
  }
};

// True for the four ordering operators.
inline bool is_ordering_operator(expr::Operator op) {
  return op == expr::Operator::LessThan || op == expr::Operator::LessOrEqual ||
         op == expr::Operator::GreaterThan || op == expr::Operator::GreaterOrEqual;
}

// Equal / NotEqual in either case, or an ordering operator with `Sensitive` case.
inline bool is_supported_value_comparison(expr::Operator op, CaseSensitivity c) {
  return op == expr::Operator::Equal || op == expr::Operator::NotEqual ||
         (is_ordering_operator(op) && c == CaseSensitivity::Sensitive);
}

}  // namespace oskel::columns
