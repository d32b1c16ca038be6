#pragma once

// The compiler: a linked expression becomes a tree of evaluator nodes, one per linked node (a few
// shapes fuse two or three linked nodes into one). Everything that can be decided once is
// decided here: number constants are parsed, array and object constants built, patterns
// compiled. The only errors it reports are about patterns; any other unexpected input is a
// broken invariant of the linker and stops the program.
//
// Evaluation never fails: a missing or ill-typed value is the absent value (undefined), which
// propagates; only a boolean that is exactly true counts as true. A result may be a view of the
// program's constants or of the input row, never of the registers, whose values are copied out.

#include <cstdint>
#include <optional>
#include <expected>
#include <memory>
#include <span>
#include <utility>

#include "oskel/value/expr/link_error.h"
#include "oskel/value/expr/linked.h"
#include "oskel/value/value/value.h"
#include "oskel/value/value/value_slots.h"

namespace oskel::expr {

// What a node evaluates against: the registers (block and lambda parameters, `now`) and the
// input row, whose entry N a column variable reads. Nodes only read it: a block or an iteration
// writes its parameters into a nested context of its own.
struct EvalContext {
  value::ValueSlots slots;
  std::span<const value::Value> row;

  // The context of a block or an iteration: the same row, and each register a copy of the
  // enclosing one (a view stays a view of the same bytes). Writes to it never reach the
  // enclosing registers.
  EvalContext nested() const;
};

class CompiledNode;

// One input column compared with a constant (`col(N) = c`, `<>`, `<`, `<=`, `>`, `>=`, either
// side first): the condition a record read meets most often. Its caller may test it straight on
// the row, with no context and no intermediate values; the result is the general comparison's,
// by value (404, 404.0 and 4.04e2 are equal; strings by their unescaped text).
struct ColumnComparison {
  enum class Op : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

  uint64_t column = 0;
  value::Value constant;  // owned, never absent
  Op op = Op::Eq;
  // The constant is the left operand (`500 <= col(N)`): the order is taken as written.
  bool constant_first = false;

  // Absent when the column is absent (or past the end of the row), else the boolean.
  value::Value evaluate(std::span<const value::Value> row) const;
  // Whether evaluate() gives exactly true.
  bool holds(std::span<const value::Value> row) const {
    if (column >= row.size() || row[column].is_absent()) return false;
    return test(row[column]);
  }
  bool test(const value::Value& v) const;
  bool equals_constant(const value::Value& v) const;
};

// A node with state: children, prepared constants, names, compiled patterns.
class Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual value::Value evaluate(const EvalContext& ctx) const = 0;
  virtual CompiledNode clone_boxed() const = 0;
  // The node's comparison when it is one of a column with a constant.
  virtual const ColumnComparison* column_comparison() const { return nullptr; }
  // The input column the node reads when it is nothing but that read (`col(N)`).
  virtual std::optional<uint64_t> column_read() const { return std::nullopt; }
};

// One node of a compiled tree: a stateless function (the constants null, true and false, and
// undefined) or a boxed evaluator. A node owns its children.
class CompiledNode {
 public:
  using Plain = value::Value (*)(const EvalContext&);

  CompiledNode(Plain plain) : plain_(plain) {}  // NOLINT: a plain function is a node
  CompiledNode(std::unique_ptr<Evaluator> boxed) : boxed_(std::move(boxed)) {}  // NOLINT
  CompiledNode(CompiledNode&&) noexcept = default;
  CompiledNode& operator=(CompiledNode&&) noexcept = default;

  value::Value evaluate(const EvalContext& ctx) const {
    return plain_ != nullptr ? plain_(ctx) : boxed_->evaluate(ctx);
  }
  CompiledNode clone() const {
    return plain_ != nullptr ? CompiledNode(plain_) : boxed_->clone_boxed();
  }
  bool is_plain() const { return plain_ != nullptr; }
  const ColumnComparison* column_comparison() const {
    return plain_ != nullptr ? nullptr : boxed_->column_comparison();
  }
  std::optional<uint64_t> column_read() const {
    return plain_ != nullptr ? std::nullopt : boxed_->column_read();
  }

 private:
  Plain plain_ = nullptr;
  std::unique_ptr<Evaluator> boxed_;
};

// Compiles a linked expression (consumed). Errors: `RegexNotConstantStr` when a pattern argument
// is not a constant string, `RegexSyntax` when the pattern engine refuses a constant pattern
// (syntax, its size limits, or groups nested deeper than kMaxRegexNesting).
std::expected<CompiledNode, CompileError> compile_expression(LinkedExpression expression);

// The deepest group nesting a pattern may have; the engine itself has no such option, so
// patterns are checked before they are compiled.
inline constexpr uint32_t kMaxRegexNesting = 250;

// The deepest nesting of groups in a pattern (parentheses not escaped and outside classes).
uint32_t regex_group_nesting(std::string_view pattern);

}  // namespace oskel::expr
