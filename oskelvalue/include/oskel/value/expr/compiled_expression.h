#pragma once

// A linked and compiled expression with the register of `now`, ready to be evaluated once per
// row or document; and the link-and-compile steps that build one from an expression tree.

#include <cstdint>
#include <optional>
#include <span>

#include "oskel/std/error.h"
#include "oskel/value/expr/compiler.h"
#include "oskel/value/expr/linker.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/value/value.h"

namespace oskel::expr {

class CompiledExpression {
 public:
  CompiledExpression(std::optional<uint64_t> now_slot, CompiledNode root)
      : now_slot_(now_slot),
        root_(std::move(root)),
        comparison_(root_.column_comparison()),
        column_(root_.column_read()) {}
  CompiledExpression(CompiledExpression&&) noexcept = default;
  CompiledExpression& operator=(CompiledExpression&&) noexcept = default;

  // The expression's value for one input row. When the expression reads `now`, its register
  // holds the query time first (a decimal of the time; undefined without one). Never fails;
  // allocates nothing beyond what the expression's own nodes build. The result may be a view of
  // the program's constants or of the row.
  value::Value evaluate(std::optional<uint64_t> query_time,
                        std::span<const value::Value> row) const {
    // A bare column read (grouping keys, sort keys, reduction arguments) needs no context.
    if (column_) {
      if (*column_ >= row.size() || row[*column_].is_absent()) return value::Value::absent();
      return row[*column_].view();
    }
    return evaluate_tree(query_time, row);
  }
  // Whether the value for the row is exactly true. A comparison of a column with a constant is
  // tested on the row directly.
  bool holds(std::optional<uint64_t> query_time, std::span<const value::Value> row) const {
    if (comparison_ != nullptr) return comparison_->holds(row);
    const value::Value v = evaluate(query_time, row);
    return v.is_bool() && v.as_bool();
  }
  value::Value evaluate_without_row(std::optional<uint64_t> query_time) const {
    return evaluate(query_time, {});
  }
  // The same with registers the caller has filled (the optimizer's environment keeps `id` and
  // `this` in slots 0 and 1); the `now` register is written over them as above.
  value::Value evaluate_with_slots(value::ValueSlots slots, std::optional<uint64_t> query_time,
                                   std::span<const value::Value> row) const;

  std::optional<uint64_t> now_slot() const { return now_slot_; }
  const CompiledNode& root() const { return root_; }
  CompiledExpression clone() const { return CompiledExpression(now_slot_, root_.clone()); }

 private:
  std::optional<uint64_t> now_slot_;
  CompiledNode root_;
  // The root's comparison when it is one of a column with a constant; it lives in the root's
  // boxed node, so it stays where it is when the expression moves.
  const ColumnComparison* comparison_ = nullptr;
  // The column when the whole expression is `col(N)`.
  std::optional<uint64_t> column_;

  value::Value evaluate_tree(std::optional<uint64_t> query_time,
                             std::span<const value::Value> row) const;
};

// Links with a fresh environment of type E and compiles. A link error comes back as the general
// error of the link domain, a compile error as that of the compile domain.
template <LinkEnvironment E>
Result<CompiledExpression> link_and_compile_with(Expression expression, E env);

// An expression that reads no input row (`this`, `id` and columns stop the program).
Result<CompiledExpression> link_and_compile_expression(Expression expression);
// An expression of a plan block, which reads the columns of its input row.
Result<CompiledExpression> link_and_compile_block_expression(Expression expression);

// Links with the optimizer's environment (`id`, `this`, `now` in slots 0, 1 and 2, parameters
// from slot 3) and compiles (the now slot is 2 when the expression reads `now`, else none); the stage that failed is named by an ExpressionError (`Link` or
// `Compile`) whose cause is the stage's error. The optimizer runs its passes before this.
Result<CompiledExpression, ExpressionError> link_and_compile_optimized(Expression expression);

// (high, low) -> high × 2^64 + low: a decimal when high is below 2^32, else a 128-bit integer;
// undefined unless both are whole, non-negative decimals below 2^64. The built-in `make_id`.
value::Value make_id_value(value::Value high, value::Value low);

template <LinkEnvironment E>
Result<CompiledExpression> link_and_compile_with(Expression expression, E env) {
  auto linked = link_expression(std::move(expression), env);
  if (!linked) return std::unexpected(linked.error().to_error());
  auto compiled = compile_expression(std::move(*linked));
  if (!compiled) return std::unexpected(compiled.error().to_error());
  return CompiledExpression(env.now_slot, std::move(*compiled));
}

}  // namespace oskel::expr
