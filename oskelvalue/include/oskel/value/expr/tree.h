#pragma once

// Expression trees in their two stages, which share one shape of ten node kinds:
// - the parsed tree (`ParsedExpression`): calls name their targets, lambda parameters and `let`
//   bindings carry names, a bare identifier x is the member x of the call `this()`;
// - the expression tree (`Expression`, the intermediate form): targets and variables are
//   resolved and parameters numbered.
//
// Trees are plain values: a node owns its children, copies are deep, equality is structural, and
// rewrites take a tree by value and move the children they keep. Releasing a tree never recurses
// (however deep the tree), so dropping any tree is safe.

#include <array>
#include <type_traits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/value/expr/constant.h"
#include "oskel/value/expr/ordered_map.h"

namespace oskel::expr {

enum class Operator : uint8_t {
  Add = 0,
  Subtract = 1,
  Multiply = 2,
  Divide = 3,
  Modulo = 4,
  Power = 5,
  Equal = 6,
  NotEqual = 7,
  LessThan = 8,
  LessOrEqual = 9,
  GreaterThan = 10,
  GreaterOrEqual = 11,
  And = 12,
  Or = 13,
  Negate = 14,
  Not = 15,
};
inline constexpr int kOperatorCount = 16;
// "Add", "NotEqual", ...
std::string_view operator_name(Operator op);
// "+", "<>", "and", "-" (Negate), "not", ...
std::string_view operator_symbol(Operator op);
// True for Negate and Not.
inline bool is_unary_operator(Operator op) { return op == Operator::Negate || op == Operator::Not; }

enum class Aggregation : uint8_t {
  Count = 0,
  CountDistinct = 1,
  KivCountDistinct = 2,
  Sum = 3,
  Min = 4,
  Max = 5,
  Mean = 6,
  Percentile = 7,
  Last = 8,
  First = 9,
  All = 10,
  Any = 11,
  Top = 12,
  TopDesc = 13,
  Bottom = 14,
};
inline constexpr int kAggregationCount = 15;
// The variant name: "Count", "KivCountDistinct", "TopDesc", ...
std::string_view aggregation_name(Aggregation a);
// The function name in expression text: "count", "kiv_count_distinct", "bottom" (for TopDesc
// and Bottom), ...
std::string_view aggregation_function_name(Aggregation a);

enum class SetFunction : uint8_t { Unnest = 0 };

// The target of a call in the expression tree.
class CallTarget {
 public:
  enum class Form : uint8_t { Symbolic = 0, ByName = 1, Aggregate = 2, Set = 3 };

  static CallTarget symbolic(Operator op) {
    return CallTarget(Form::Symbolic, static_cast<uint8_t>(op), {});
  }
  static CallTarget by_name(std::string name) {
    return CallTarget(Form::ByName, 0, std::move(name));
  }
  static CallTarget aggregate(Aggregation a) {
    return CallTarget(Form::Aggregate, static_cast<uint8_t>(a), {});
  }
  static CallTarget set(SetFunction f) {
    return CallTarget(Form::Set, static_cast<uint8_t>(f), {});
  }

  Form form() const { return form_; }
  bool is_symbolic(Operator op) const {
    return form_ == Form::Symbolic && code_ == static_cast<uint8_t>(op);
  }
  // Each accessor requires the matching form.
  Operator op() const { return static_cast<Operator>(code_); }
  const std::string& name() const { return name_; }
  std::string& name() { return name_; }
  Aggregation aggregation() const { return static_cast<Aggregation>(code_); }
  SetFunction set_function() const { return static_cast<SetFunction>(code_); }

  friend bool operator==(const CallTarget&, const CallTarget&) = default;

 private:
  CallTarget(Form f, uint8_t code, std::string name)
      : form_(f), code_(code), name_(std::move(name)) {}
  Form form_;
  uint8_t code_;      // the operator, aggregation or set function
  std::string name_;  // the function name of ByName
};

// The target of a call in the parsed tree: an operator or a function name.
class ParsedCallTarget {
 public:
  enum class Form : uint8_t { Operator = 0, Function = 1 };

  static ParsedCallTarget op(expr::Operator o) { return ParsedCallTarget(Form::Operator, o, {}); }
  static ParsedCallTarget function(std::string name) {
    return ParsedCallTarget(Form::Function, expr::Operator::Add, std::move(name));
  }
  Form form() const { return form_; }
  bool is_symbolic(expr::Operator o) const { return form_ == Form::Operator && op_ == o; }
  bool is_function(std::string_view n) const { return form_ == Form::Function && name_ == n; }
  expr::Operator op() const { return op_; }
  const std::string& name() const { return name_; }
  std::string& name() { return name_; }

  friend bool operator==(const ParsedCallTarget&, const ParsedCallTarget&) = default;

 private:
  ParsedCallTarget(Form f, expr::Operator o, std::string name)
      : form_(f), op_(o), name_(std::move(name)) {}
  Form form_;
  expr::Operator op_;
  std::string name_;
};

// A variable of the expression tree.
class Variable {
 public:
  enum class Form : uint8_t { Parameter = 0, Column = 1, This = 2, Id = 3, Now = 4 };

  static Variable parameter(uint64_t n) { return Variable(Form::Parameter, n); }
  static Variable column(uint64_t i) { return Variable(Form::Column, i); }
  static Variable this_() { return Variable(Form::This, 0); }
  static Variable id() { return Variable(Form::Id, 0); }
  static Variable now() { return Variable(Form::Now, 0); }

  Form form() const { return form_; }
  bool is_parameter() const { return form_ == Form::Parameter; }
  bool is_column() const { return form_ == Form::Column; }
  // The parameter number or column index.
  uint64_t number() const { return number_; }
  void set_number(uint64_t n) { number_ = n; }

  friend bool operator==(const Variable&, const Variable&) = default;

 private:
  Variable(Form f, uint64_t n) : form_(f), number_(n) {}
  Form form_;
  uint64_t number_;
};

// A lambda parameter or `let` binding of the parsed tree: its number (0 until parameter
// numbering gives it one) and its name.
struct Parameter {
  uint64_t id = 0;
  std::string name;
  friend bool operator==(const Parameter&, const Parameter&) = default;
};

// A variable of the parsed tree: a parameter, or the star of count(*).
class ParsedVariable {
 public:
  enum class Form : uint8_t { Parameter = 0, Star = 1 };

  static ParsedVariable parameter(std::string name, uint64_t id = 0) {
    return ParsedVariable(Form::Parameter, Parameter{id, std::move(name)});
  }
  static ParsedVariable star() { return ParsedVariable(Form::Star, Parameter{}); }

  Form form() const { return form_; }
  bool is_parameter() const { return form_ == Form::Parameter; }
  const Parameter& param() const { return param_; }
  Parameter& param() { return param_; }

  friend bool operator==(const ParsedVariable&, const ParsedVariable&) = default;

 private:
  ParsedVariable(Form f, Parameter p) : form_(f), param_(std::move(p)) {}
  Form form_;
  Parameter param_;
};

// The arguments of a call. The first four are held in places of their own and any further ones
// in a vector, so a list of a given length always has one form (`form()`: 0, 1, 2, 3, or 4 for
// four or more) and equal lists are equal form by form. Iteration order is the argument order.
template <class N>
class Arguments {
 public:
  Arguments() = default;
  explicit Arguments(std::vector<N> args) {
    size_t i = 0;
    for (; i < args.size() && i < 4; ++i) head_[i] = std::move(args[i]);
    head_count_ = static_cast<uint8_t>(i);
    if (args.size() > 4) {
      tail_.reserve(args.size() - 4);
      for (; i < args.size(); ++i) tail_.push_back(std::move(args[i]));
    }
  }
  static Arguments of(N a) {
    Arguments r;
    r.head_[0] = std::move(a);
    r.head_count_ = 1;
    return r;
  }
  static Arguments of(N a, N b) {
    Arguments r;
    r.head_[0] = std::move(a);
    r.head_[1] = std::move(b);
    r.head_count_ = 2;
    return r;
  }

  size_t size() const { return head_count_ + tail_.size(); }
  bool empty() const { return head_count_ == 0; }
  int form() const { return head_count_; }
  // The vector of the fifth and later arguments (empty with four or fewer).
  const std::vector<N>& tail() const { return tail_; }

  N& operator[](size_t i) { return i < 4 ? head_[i] : tail_[i - 4]; }
  const N& operator[](size_t i) const { return i < 4 ? head_[i] : tail_[i - 4]; }

  template <class F>
  void for_each(F&& f) {
    for (size_t i = 0; i < head_count_; ++i) f(head_[i]);
    for (N& n : tail_) f(n);
  }
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < head_count_; ++i) f(head_[i]);
    for (const N& n : tail_) f(n);
  }

  // The arguments in order, moved out; the list is left empty.
  std::vector<N> into_vector() && {
    std::vector<N> out;
    out.reserve(size());
    for (size_t i = 0; i < head_count_; ++i) out.push_back(std::move(head_[i]));
    for (N& n : tail_) out.push_back(std::move(n));
    head_count_ = 0;
    tail_.clear();
    return out;
  }

  friend bool operator==(const Arguments& a, const Arguments& b) {
    if (a.head_count_ != b.head_count_) return false;
    for (size_t i = 0; i < a.head_count_; ++i) {
      if (!(a.head_[i] == b.head_[i])) return false;
    }
    return a.tail_ == b.tail_;
  }

 private:
  template <class S>
  friend class Node;
  std::array<N, 4> head_;
  uint8_t head_count_ = 0;
  std::vector<N> tail_;
};

enum class NodeKind : uint8_t {
  Constant = 0,
  Accessor = 1,
  Indexer = 2,
  Call = 3,
  Array = 4,
  Object = 5,
  Variable = 6,
  Lambda = 7,
  Block = 8,
  IfThenElse = 9,
};
// "Constant", "Accessor", ...
std::string_view node_kind_name(NodeKind k);

struct ParsedStage {
  using Target = ParsedCallTarget;
  using Var = ParsedVariable;
};
struct IntermediateStage {
  using Target = CallTarget;
  using Var = Variable;
};

// A node: one pointer to its kind and fields, so that moving a node (which every rewrite does)
// moves one word. An empty node (default-constructed or moved-from) reads as the null constant.
template <class S>
class Node {
 public:
  using Target = typename S::Target;
  using Var = typename S::Var;

  struct Accessor;
  struct Indexer;
  struct Call;
  struct Array;
  struct Object;
  struct Lambda;
  struct Block;
  struct IfThenElse;
  using Binding = std::pair<Var, Node>;
  using Variant = std::variant<Constant, Accessor, Indexer, Call, Array, Object, Var, Lambda, Block,
                               IfThenElse>;

  Node() = default;  // the null constant
  Node(const Node& o);
  Node(Node&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Node& operator=(const Node& o) {
    if (this != &o) *this = Node(o);
    return *this;
  }
  Node& operator=(Node&& o) noexcept {
    if (this != &o) {
      Node old(std::move(*this));  // released without recursion, after `o` is taken
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Node() {
    if (p_) release();
  }

  // --- builders -------------------------------------------------------------------------
  static Node constant(Constant c);
  static Node accessor(Node target, std::string name);
  static Node indexer(Node target, Node index);
  static Node call(Target target, Arguments<Node> args);
  static Node call(Target target, std::vector<Node> args) {
    return call(std::move(target), Arguments<Node>(std::move(args)));
  }
  static Node array(std::vector<Node> elements);
  static Node object(OrderedMap<Node> members);
  static Node variable(Var v);
  static Node lambda(std::vector<Var> params, Node body);
  static Node block(std::vector<Binding> bindings, Node body);
  static Node if_then_else(Node c, Node t, Node e);

  // --- inspection -----------------------------------------------------------------------
  NodeKind kind() const { return p_ ? static_cast<NodeKind>(p_->index()) : NodeKind::Constant; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(variant());
  }
  template <class T>
  T& as() {
    return std::get<T>(mutable_variant());
  }
  template <class T>
  const T& as() const {
    return std::get<T>(variant());
  }
  template <class T>
  T* get_if() {
    if (!p_ && !std::is_same_v<T, Constant>) return nullptr;
    return std::get_if<T>(&mutable_variant());
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&variant());
  }
  const Variant& variant() const { return p_ ? *p_ : null_variant(); }
  Variant& mutable_variant() {
    if (!p_) p_ = new Variant(std::in_place_index<0>);
    return *p_;
  }

  // True for a call whose target is the operator `op`.
  bool is_operator_call(Operator op) const {
    const Call* c = get_if<Call>();
    return c && c->target.is_symbolic(op);
  }

  friend bool operator==(const Node& a, const Node& b) {
    if (a.p_ == b.p_) return true;
    return a.variant() == b.variant();
  }

 private:
  explicit Node(Variant* v) : p_(v) {}
  static const Variant& null_variant();

  // Moves every child node of this node onto `out`, leaving this node without children.
  void take_children(std::vector<Node>& out);
  bool has_grandchildren() const;
  void release();

  Variant* p_ = nullptr;
};

template <class S>
struct Node<S>::Accessor {
  Node target;
  std::string name;
  friend bool operator==(const Accessor&, const Accessor&) = default;
};
template <class S>
struct Node<S>::Indexer {
  Node target;
  Node index;
  friend bool operator==(const Indexer&, const Indexer&) = default;
};
template <class S>
struct Node<S>::Call {
  Target target;
  Arguments<Node> args;
  friend bool operator==(const Call&, const Call&) = default;
};
template <class S>
struct Node<S>::Array {
  std::vector<Node> elements;
  friend bool operator==(const Array&, const Array&) = default;
};
template <class S>
struct Node<S>::Object {
  OrderedMap<Node> members;
  friend bool operator==(const Object&, const Object&) = default;
};
template <class S>
struct Node<S>::Lambda {
  std::vector<Var> params;
  Node body;
  friend bool operator==(const Lambda&, const Lambda&) = default;
};
template <class S>
struct Node<S>::Block {
  std::vector<Binding> bindings;
  Node body;
  friend bool operator==(const Block&, const Block&) = default;
};
template <class S>
struct Node<S>::IfThenElse {
  Node condition;
  Node then_branch;
  Node else_branch;
  friend bool operator==(const IfThenElse&, const IfThenElse&) = default;
};

template <class S>
Node<S>::Node(const Node& o) : p_(o.p_ ? new Variant(*o.p_) : nullptr) {}

template <class S>
Node<S> Node<S>::constant(Constant c) {
  return Node(new Variant(std::in_place_index<0>, std::move(c)));
}
template <class S>
Node<S> Node<S>::accessor(Node target, std::string name) {
  return Node(new Variant(std::in_place_index<1>, Accessor{std::move(target), std::move(name)}));
}
template <class S>
Node<S> Node<S>::indexer(Node target, Node index) {
  return Node(new Variant(std::in_place_index<2>, Indexer{std::move(target), std::move(index)}));
}
template <class S>
Node<S> Node<S>::call(Target target, Arguments<Node> args) {
  return Node(new Variant(std::in_place_index<3>, Call{std::move(target), std::move(args)}));
}
template <class S>
Node<S> Node<S>::array(std::vector<Node> elements) {
  return Node(new Variant(std::in_place_index<4>, Array{std::move(elements)}));
}
template <class S>
Node<S> Node<S>::object(OrderedMap<Node> members) {
  return Node(new Variant(std::in_place_index<5>, Object{std::move(members)}));
}
template <class S>
Node<S> Node<S>::variable(Var v) {
  return Node(new Variant(std::in_place_index<6>, std::move(v)));
}
template <class S>
Node<S> Node<S>::lambda(std::vector<Var> params, Node body) {
  return Node(new Variant(std::in_place_index<7>, Lambda{std::move(params), std::move(body)}));
}
template <class S>
Node<S> Node<S>::block(std::vector<Binding> bindings, Node body) {
  return Node(new Variant(std::in_place_index<8>, Block{std::move(bindings), std::move(body)}));
}
template <class S>
Node<S> Node<S>::if_then_else(Node c, Node t, Node e) {
  return Node(
      new Variant(std::in_place_index<9>, IfThenElse{std::move(c), std::move(t), std::move(e)}));
}

using ParsedExpression = Node<ParsedStage>;
using Expression = Node<IntermediateStage>;

extern template class Node<ParsedStage>;
extern template class Node<IntermediateStage>;

}  // namespace oskel::expr
