#pragma once

// The linked form of an expression: the expression tree with every call resolved to a native
// built-in or an intrinsic the compiler implements itself, and every variable placed in a value
// slot (a register) or a column of the evaluation input row. It has the tree's ten node kinds;
// the linker produces it and the compiler consumes it.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "oskel/value/expr/tree.h"
#include "oskel/value/functions/builtin_catalogue.h"
#include "oskel/value/value/value.h"

namespace oskel::expr {

// Functions the compiler builds dedicated nodes for.
enum class Intrinsic : uint8_t {
  And = 0,
  Or = 1,
  Not = 2,
  Coalesce = 3,
  Match = 4,
  IndexOfMatch = 5,
  LastIndexOfMatch = 6,
  Some = 7,
  Every = 8,
  IsDefined = 9,
  ReplaceMatch = 10,
};
// "And", "Coalesce", "ReplaceMatch", ...
std::string_view intrinsic_name(Intrinsic i);

// A built-in of more than three arguments: the four leading values and the further ones, for
// reading only (the caller keeps and releases them).
using NaryBuiltin = value::Value (*)(std::span<const value::Value, 4> leading,
                                     std::span<const value::Value> rest);

// What a linked call invokes: an intrinsic, or a native built-in of one of five shapes.
using LinkedFunction = std::variant<Intrinsic, value::NullaryBuiltin, value::UnaryBuiltin,
                                    value::BinaryBuiltin, value::TernaryBuiltin, NaryBuiltin>;

// The callee of a linked call and the name it is shown by: the operator's built-in name ("add"),
// the catalogue name, or empty for an intrinsic.
struct LinkedCallee {
  LinkedFunction function;
  std::string_view name;  // static text

  bool is_intrinsic() const { return std::holds_alternative<Intrinsic>(function); }
  Intrinsic intrinsic() const { return std::get<Intrinsic>(function); }
  // Operators are gone once linked.
  bool is_symbolic(Operator) const { return false; }
  friend bool operator==(const LinkedCallee&, const LinkedCallee&) = default;
};

// Where a variable's value is found at evaluation time.
class LinkedVariable {
 public:
  enum class Form : uint8_t { Slot = 0, Column = 1 };
  static LinkedVariable slot(uint64_t i) { return LinkedVariable(Form::Slot, i); }
  static LinkedVariable column(uint64_t i) { return LinkedVariable(Form::Column, i); }

  Form form() const { return form_; }
  bool is_slot() const { return form_ == Form::Slot; }
  bool is_column() const { return form_ == Form::Column; }
  uint64_t index() const { return index_; }
  friend bool operator==(const LinkedVariable&, const LinkedVariable&) = default;

 private:
  LinkedVariable(Form f, uint64_t i) : form_(f), index_(i) {}
  Form form_;
  uint64_t index_;
};

struct LinkedStage {
  using Target = LinkedCallee;
  using Var = LinkedVariable;
};

using LinkedExpression = Node<LinkedStage>;
extern template class Node<LinkedStage>;

}  // namespace oskel::expr
