/*
 * Provides the display names of operators, aggregations and node kinds, and takes expression trees
 * apart when a node is released. Names come from tables indexed by enum value. Release first asks
 * has_grandchildren whether plain destruction could nest deeply; if so, take_children moves the
 * descendants onto a heap-allocated stack, so the depth of an expression does not turn into depth
 * of recursion. The Node templates are instantiated here for the three stages.
 */
#include "oskel/value/expr/tree.h"

#include "oskel/value/expr/linked.h"

namespace oskel::expr {

namespace {

constexpr std::string_view kOperatorNames[kOperatorCount] = {
    "Add",   "Subtract", "Multiply", "Divide",      "Modulo",      "Power",
    "Equal", "NotEqual", "LessThan", "LessOrEqual", "GreaterThan", "GreaterOrEqual",
    "And",   "Or",       "Negate",   "Not",
};
// Not reversible: "-" stands for both Subtract and Negate, so a symbol alone does not identify the
// operator.
constexpr std::string_view kOperatorSymbols[kOperatorCount] = {
    "+", "-", "*", "/", "%", "^", "=", "<>", "<", "<=", ">", ">=", "and", "or", "-", "not",
};
constexpr std::string_view kAggregationNames[kAggregationCount] = {
    "Count", "CountDistinct", "KivCountDistinct",
    "Sum",   "Min",           "Max",
    "Mean",  "Percentile",    "Last",
    "First", "All",           "Any",
    "Top",   "TopDesc",       "Bottom",
};
constexpr std::string_view kAggregationFunctionNames[kAggregationCount] = {
    "count",
    "count_distinct",
    "kiv_count_distinct",
    "sum",
    "min",
    "max",
    "mean",
    "percentile",
    "last",
    "first",
    "all",
    "any",
    "top",
    "bottom",
    "bottom",
};
constexpr std::string_view kNodeKindNames[] = {
    "Constant", "Accessor", "Indexer", "Call",  "Array",
    "Object",   "Variable", "Lambda",  "Block", "IfThenElse",
};

}  // namespace

// The modulo keeps the index inside the table. A value out of range wraps round to some other
// operator's name instead of reading past the end; the lookups below do the same.
std::string_view operator_name(Operator op) {
  return kOperatorNames[static_cast<size_t>(op) % kOperatorCount];
}
std::string_view operator_symbol(Operator op) {
  return kOperatorSymbols[static_cast<size_t>(op) % kOperatorCount];
}
std::string_view aggregation_name(Aggregation a) {
  return kAggregationNames[static_cast<size_t>(a) % kAggregationCount];
}
std::string_view aggregation_function_name(Aggregation a) {
  return kAggregationFunctionNames[static_cast<size_t>(a) % kAggregationCount];
}
// The 10 is the length of kNodeKindNames written out, so a new node kind needs both a name in the
// table and a larger number here.
std::string_view node_kind_name(NodeKind k) { return kNodeKindNames[static_cast<size_t>(k) % 10]; }

// One immutable variant per stage, holding a default first alternative and shared by all callers.
// It is built on the first call, which the language makes thread-safe for local statics.
template <class S>
const typename Node<S>::Variant& Node<S>::null_variant() {
  static const Variant null(std::in_place_index<0>);
  return null;
}

// Moves the direct children that are not null to the end of `out` and leaves the node itself in
// place. Containers are cleared afterwards so that no moved-from entries stay behind. A new node
// kind with children needs a case here and in has_grandchildren, or its subtrees would be released
// recursively.
template <class S>
void Node<S>::take_children(std::vector<Node>& out) {
  if (!p_) return;
  auto take = [&out](Node& n) {
    if (n.p_) out.push_back(std::move(n));
  };
  switch (kind()) {
    case NodeKind::Constant:
    case NodeKind::Variable: return;
    case NodeKind::Accessor: take(as<Accessor>().target); return;
    case NodeKind::Indexer:
      take(as<Indexer>().target);
      take(as<Indexer>().index);
      return;
    case NodeKind::Call: {
      Arguments<Node>& args = as<Call>().args;
      // Walks the whole inline array, not just the used part, and relies on the null check in
      // `take` to skip empty places. The count is then reset to match.
      for (auto& n : args.head_) take(n);
      args.head_count_ = 0;
      for (Node& n : args.tail_) take(n);
      args.tail_.clear();
      return;
    }
    case NodeKind::Array:
      for (Node& n : as<Array>().elements) take(n);
      as<Array>().elements.clear();
      return;
    case NodeKind::Object:
      for (auto& e : as<Object>().members.entries()) take(e.second);
      as<Object>().members.entries().clear();
      return;
    case NodeKind::Lambda: take(as<Lambda>().body); return;
    case NodeKind::Block:
      for (auto& b : as<Block>().bindings) take(b.second);
      as<Block>().bindings.clear();
      take(as<Block>().body);
      return;
    case NodeKind::IfThenElse:
      take(as<IfThenElse>().condition);
      take(as<IfThenElse>().then_branch);
      take(as<IfThenElse>().else_branch);
      return;
  }
}

namespace {

template <class N>
bool is_branch(const N& n) {
  NodeKind k = n.kind();
  return k != NodeKind::Constant && k != NodeKind::Variable;
}

}  // namespace

// Cheap test that decides whether releasing this node could recurse more than one level: only
// then are the children taken apart on an explicit stack.
template <class S>
bool Node<S>::has_grandchildren() const {
  // May answer true without need, never costing more than a detour through the stack. Any
  // non-empty array, object, binding list or argument tail counts without a look at its elements,
  // so `[1, 2]` gives true although both elements are leaves.
  switch (kind()) {
    case NodeKind::Constant:
    case NodeKind::Variable: return false;
    case NodeKind::Accessor: return is_branch(as<Accessor>().target);
    case NodeKind::Indexer:
      return is_branch(as<Indexer>().target) || is_branch(as<Indexer>().index);
    case NodeKind::Call: {
      const Arguments<Node>& args = as<Call>().args;
      for (size_t i = 0; i < args.head_count_; ++i) {
        if (is_branch(args.head_[i])) return true;
      }
      return !args.tail_.empty();
    }
    case NodeKind::Array: return !as<Array>().elements.empty();
    case NodeKind::Object: return !as<Object>().members.empty();
    case NodeKind::Lambda: return is_branch(as<Lambda>().body);
    case NodeKind::Block: return !as<Block>().bindings.empty() || is_branch(as<Block>().body);
    case NodeKind::IfThenElse:
      return is_branch(as<IfThenElse>().condition) || is_branch(as<IfThenElse>().then_branch) ||
             is_branch(as<IfThenElse>().else_branch);
  }
  return false;
}

template <class S>
void Node<S>::release() {
  if (has_grandchildren()) {
    std::vector<Node> pending;
    take_children(pending);
    while (!pending.empty()) {
      // The node is moved out and popped before its children are pushed. A reference to back()
      // would dangle once take_children made the vector reallocate.
      Node n = std::move(pending.back());
      pending.pop_back();
      n.take_children(pending);
      // `n` now has no children; its release is shallow.
    }
  }
  delete p_;
  p_ = nullptr;
}

// The member templates above are defined in this source file, so a further stage needs its own
// line here for other sources to link against them.
template class Node<ParsedStage>;
template class Node<IntermediateStage>;
template class Node<LinkedStage>;

}  // namespace oskel::expr
