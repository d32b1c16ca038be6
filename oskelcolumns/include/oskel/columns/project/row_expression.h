#pragma once

// What the chunk row consumers evaluate over a row: anything with `Value evaluate(row) const`.
// A compiled expression takes part through `CompiledRowExpression`, which binds it to the query
// time of the task's evaluation environment.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>

#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

template <class E>
concept RowExpression = requires(const E& e, std::span<const value::Value> row) {
  { e.evaluate(row) } -> std::same_as<value::Value>;
};

class CompiledRowExpression {
 public:
  CompiledRowExpression(const expr::CompiledExpression& expression,
                        std::optional<std::uint64_t> query_time)
      : expression_(&expression), query_time_(query_time) {}

  // Absent (kind 255) when the expression has no value for the row; may borrow from the row.
  value::Value evaluate(std::span<const value::Value> row) const {
    return expression_->evaluate(query_time_, row);
  }

 private:
  const expr::CompiledExpression* expression_;
  std::optional<std::uint64_t> query_time_;
};

}  // namespace oskel::columns
