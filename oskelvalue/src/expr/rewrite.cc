/*
 * Changes expression trees through small visitors given to the shared rewrite function, which
 * takes the tree by value and returns the result. Visitors that need a node's children finished
 * first use post_visit; those that may swap out a whole subtree use pre_visit, whose flag tells
 * whether to go on into the children.
 */
#include "oskel/value/expr/rewrite.h"

namespace oskel::expr {

namespace {

struct Renumbering {
  std::map<uint64_t, uint64_t> seen;
  uint64_t next = 0;

  void renumber(Variable& v) {
    if (!v.is_parameter()) return;
    // A number seen before keeps its new value and an unseen one takes the next. Parameters 7, 3,
    // 7, in visiting order, become 0, 1, 0.
    auto [it, inserted] = seen.try_emplace(v.number(), next);
    if (inserted) next += 1;
    v.set_number(it->second);
  }

  Expression post_visit(Expression node, const NoScope*) {
    switch (node.kind()) {
      case NodeKind::Variable: renumber(node.as<Variable>()); break;
      case NodeKind::Lambda:
        // Declarations go through the same table as uses, so the two stay matched, and a parameter
        // that is not used gets a number too.
        for (Variable& v : node.as<Expression::Lambda>().params) renumber(v);
        break;
      case NodeKind::Block:
        for (auto& b : node.as<Expression::Block>().bindings) renumber(b.first);
        break;
      default: break;
    }
    return node;
  }
};

struct ColumnMapping {
  const std::map<uint64_t, uint64_t>& mapping;

  std::pair<Expression, bool> pre_visit(Expression node) {
    if (auto* v = node.get_if<Variable>(); v && v->is_column()) {
      auto it = mapping.find(v->number());
      // The mapping must cover each column the tree mentions; a gap ends in a panic.
      if (it == mapping.end()) panic("column has no index mapping");
      v->set_number(it->second);
      return {std::move(node), false};
    }
    return {std::move(node), true};
  }
};

struct SubtreeReplacement {
  const Expression& target;
  const Expression& replacement;

  std::pair<Expression, bool> pre_visit(Expression node) {
    // Testing before the children means the outermost match is replaced, and the replacement is
    // not searched again even if it contains the target.
    if (node == target) return {replacement, false};
    return {std::move(node), true};
  }
};

}  // namespace

Expression IndexToAccessor::post_visit(Expression node, const NoScope*) {
  auto* x = node.get_if<Expression::Indexer>();
  if (!x) return node;
  const auto* c = x->index.get_if<Constant>();
  // An indexer with the constant string a becomes an accessor named a, while a numeric or computed
  // index is left alone.
  if (!c || !c->is_str()) return node;
  std::string name = std::move(x->index.as<Constant>().as_str());
  return Expression::accessor(std::move(x->target), std::move(name));
}

Expression renumber_parameters(Expression tree) {
  Renumbering v;
  return rewrite(std::move(tree), v);
}

Expression map_columns(Expression tree, const std::map<uint64_t, uint64_t>& mapping) {
  ColumnMapping v{mapping};
  return rewrite(std::move(tree), v);
}

Expression replace_equal_subtrees(Expression tree, const Expression& target,
                                  const Expression& replacement) {
  SubtreeReplacement v{target, replacement};
  return rewrite(std::move(tree), v);
}

Expression index_to_accessor(Expression tree) {
  IndexToAccessor v;
  return rewrite(std::move(tree), v);
}

}  // namespace oskel::expr
