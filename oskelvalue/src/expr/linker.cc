#include "oskel/value/expr/linker.h"

#include <string>
#include <utility>
#include <vector>

#include "oskel/std/panic.h"
#include "oskel/value/functions/arithmetic_ops.h"
#include "oskel/value/functions/call_arity.h"
#include "oskel/value/functions/compare_ops.h"

namespace oskel::expr {

namespace {

using Linked = std::expected<LinkedExpression, LinkError>;
using value::BinaryBuiltin;

constexpr std::string_view kIntrinsicNames[] = {
    "And",  "Or",    "Not",       "Coalesce",     "Match", "IndexOfMatch", "LastIndexOfMatch",
    "Some", "Every", "IsDefined", "ReplaceMatch",
};

// The callee of an operator: a fixed built-in or an intrinsic, never looked up.
std::optional<LinkedCallee> operator_callee(Operator op, int shape) {
  auto binary = [](BinaryBuiltin f, std::string_view name) { return LinkedCallee{f, name}; };
  if (shape == 2) {
    switch (op) {
      case Operator::Add: return binary(value::op_add, "add");
      case Operator::Subtract: return binary(value::op_sub, "sub");
      case Operator::Multiply: return binary(value::op_mul, "mul");
      case Operator::Divide: return binary(value::op_div, "div");
      case Operator::Modulo: return binary(value::op_modu, "modu");
      case Operator::Power: return binary(value::op_pow, "pow");
      case Operator::Equal: return binary(value::op_eq_body, "eq");
      case Operator::NotEqual: return binary(value::op_ne_body, "ne");
      case Operator::LessThan: return binary(value::op_lt_body, "lt");
      case Operator::LessOrEqual: return binary(value::op_le_body, "le");
      case Operator::GreaterThan: return binary(value::op_gt_body, "gt");
      case Operator::GreaterOrEqual: return binary(value::op_ge_body, "ge");
      case Operator::And: return LinkedCallee{Intrinsic::And, {}};
      case Operator::Or: return LinkedCallee{Intrinsic::Or, {}};
      default: return std::nullopt;
    }
  }
  if (shape == 1) {
    if (op == Operator::Negate) return LinkedCallee{value::UnaryBuiltin(value::op_neg), "neg"};
    if (op == Operator::Not) return LinkedCallee{Intrinsic::Not, {}};
  }
  return std::nullopt;
}

[[noreturn]] void invalid_operator_shape(Operator op, int shape) {
  static constexpr std::string_view kForms[] = {
      "invalid nullary builtin ", "invalid unary builtin ", "invalid binary built-in ",
      "invalid ternary built-in ", "invalid n-ary built-in "};
  panic(std::string(kForms[shape]) + std::string(operator_name(op)));
}

class Linker {
 public:
  explicit Linker(const VariableResolver& resolve) : resolve_(resolve) {}

  // One small frame per level of the tree: the dispatch holds no locals, and each kind's work
  // runs in a function of its own, so deep trees link on a small stack.
  Linked link(Expression e) {
    switch (e.kind()) {
      case NodeKind::Constant: return LinkedExpression::constant(std::move(e.as<Constant>()));
      case NodeKind::Accessor: return link_accessor(e.as<Expression::Accessor>());
      case NodeKind::Indexer: return link_indexer(e.as<Expression::Indexer>());
      case NodeKind::Call: return link_call(e.as<Expression::Call>());
      case NodeKind::Array: return link_array(e.as<Expression::Array>());
      case NodeKind::Object: return link_object(e.as<Expression::Object>());
      case NodeKind::Variable: return link_variable(e.as<Variable>());
      case NodeKind::Lambda: return link_lambda(e.as<Expression::Lambda>());
      case NodeKind::Block: return link_block(e.as<Expression::Block>());
      case NodeKind::IfThenElse: return link_if(e.as<Expression::IfThenElse>());
    }
    panic("internal error: entered unreachable code");
  }

 private:
  [[gnu::noinline]] Linked link_accessor(Expression::Accessor& a) {
    Linked target = link(std::move(a.target));
    if (!target) return target;
    return LinkedExpression::accessor(std::move(*target), std::move(a.name));
  }

  [[gnu::noinline]] Linked link_indexer(Expression::Indexer& x) {
    Linked target = link(std::move(x.target));
    if (!target) return target;
    Linked index = link(std::move(x.index));
    if (!index) return index;
    return LinkedExpression::indexer(std::move(*target), std::move(*index));
  }

  [[gnu::noinline]] Linked link_array(Expression::Array& a) {
    std::vector<LinkedExpression> out;
    out.reserve(a.elements.size());
    for (Expression& el : a.elements) {
      if (!push(out, std::move(el))) return std::unexpected(take_error());
    }
    return LinkedExpression::array(std::move(out));
  }

  // In the map's order (by name): of two failing members the smaller name's error wins.
  [[gnu::noinline]] Linked link_object(Expression::Object& o) {
    OrderedMap<LinkedExpression> out;
    auto& entries = o.members.entries();
    out.entries().reserve(entries.size());
    for (auto& [name, member] : entries) {
      Linked l = link(std::move(member));
      if (!l) return l;
      out.entries().emplace_back(std::move(name), std::move(*l));
    }
    return LinkedExpression::object(std::move(out));
  }

  [[gnu::noinline]] Linked link_variable(const Variable& v) {
    Resolved r = resolve_(v);
    if (!r) return std::unexpected(std::move(r).error());
    return LinkedExpression::variable(*r);
  }

  [[gnu::noinline]] Linked link_lambda(Expression::Lambda& l) {
    std::vector<LinkedVariable> params;
    params.reserve(l.params.size());
    for (const Variable& p : l.params) {
      Resolved r = resolve_(p);
      if (!r) return std::unexpected(std::move(r).error());
      params.push_back(*r);
    }
    Linked body = link(std::move(l.body));
    if (!body) return body;
    return LinkedExpression::lambda(std::move(params), std::move(*body));
  }

  [[gnu::noinline]] Linked link_block(Expression::Block& b) {
    std::vector<LinkedExpression::Binding> bindings;
    bindings.reserve(b.bindings.size());
    for (auto& [var, val] : b.bindings) {
      Resolved r = resolve_(var);
      if (!r) return std::unexpected(std::move(r).error());
      Linked v = link(std::move(val));
      if (!v) return v;
      bindings.emplace_back(*r, std::move(*v));
    }
    Linked body = link(std::move(b.body));
    if (!body) return body;
    return LinkedExpression::block(std::move(bindings), std::move(*body));
  }

  [[gnu::noinline]] Linked link_if(Expression::IfThenElse& i) {
    Linked c = link(std::move(i.condition));
    if (!c) return c;
    Linked t = link(std::move(i.then_branch));
    if (!t) return t;
    Linked f = link(std::move(i.else_branch));
    if (!f) return f;
    return LinkedExpression::if_then_else(std::move(*c), std::move(*t), std::move(*f));
  }

  // Links `e` onto `out`; on failure keeps the error for take_error() and answers false.
  [[gnu::noinline]] bool push(std::vector<LinkedExpression>& out, Expression e) {
    Linked l = link(std::move(e));
    if (!l) {
      error_.emplace(std::move(l).error());
      return false;
    }
    out.push_back(std::move(*l));
    return true;
  }
  LinkError take_error() {
    LinkError e = std::move(*error_);
    error_.reset();
    return e;
  }

  [[gnu::noinline]] Linked link_call(Expression::Call& call) {
    const CallTarget& target = call.target;
    const int shape = call.args.form();
    switch (target.form()) {
      case CallTarget::Form::Aggregate:
        return std::unexpected(LinkError::aggregate(target.aggregation()));
      case CallTarget::Form::Set:
        return std::unexpected(LinkError::set_function(target.set_function()));
      case CallTarget::Form::Symbolic: {
        std::optional<LinkedCallee> callee = operator_callee(target.op(), shape);
        if (!callee) invalid_operator_shape(target.op(), shape);
        return finish(*callee, call.args);
      }
      case CallTarget::Form::ByName: break;
    }
    if (shape < 4) {
      std::expected<LinkedCallee, LinkError> callee =
          lookup_callable(target.name(), static_cast<uint64_t>(shape));
      if (!callee) return std::unexpected(std::move(callee).error());
      if (shape == 2 && callee->is_intrinsic() &&
          (callee->intrinsic() == Intrinsic::Some || callee->intrinsic() == Intrinsic::Every)) {
        const auto* lambda = call.args[1].get_if<Expression::Lambda>();
        if (lambda != nullptr && lambda->params.size() != 1) {
          return std::unexpected(LinkError::arity(1));
        }
      }
      return finish(*callee, call.args);
    }
    // Many arguments: the rest first, then the name, then the four leading ones.
    std::vector<Expression> all = std::move(call.args).into_vector();
    std::vector<LinkedExpression> rest;
    rest.reserve(all.size() - 4);
    for (size_t i = 4; i < all.size(); ++i) {
      if (!push(rest, std::move(all[i]))) return std::unexpected(take_error());
    }
    std::expected<LinkedCallee, LinkError> callee = lookup_callable(target.name(), all.size());
    if (!callee) return std::unexpected(std::move(callee).error());
    std::vector<LinkedExpression> linked;
    linked.reserve(all.size());
    for (size_t i = 0; i < 4; ++i) {
      if (!push(linked, std::move(all[i]))) return std::unexpected(take_error());
    }
    for (LinkedExpression& r : rest) linked.push_back(std::move(r));
    return LinkedExpression::call(*callee, Arguments<LinkedExpression>(std::move(linked)));
  }

  Linked finish(const LinkedCallee& callee, Arguments<Expression>& args) {
    std::vector<LinkedExpression> out;
    out.reserve(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      if (!push(out, std::move(args[i]))) return std::unexpected(take_error());
    }
    return LinkedExpression::call(callee, Arguments<LinkedExpression>(std::move(out)));
  }

  const VariableResolver& resolve_;
  std::optional<LinkError> error_;
};

}  // namespace

std::string_view intrinsic_name(Intrinsic i) {
  return kIntrinsicNames[static_cast<size_t>(i) % std::size(kIntrinsicNames)];
}

LinkError LinkError::aggregate(Aggregation a) {
  return {Kind::AggregateInExpressionContext,
          {ErrorText{std::string(aggregation_function_name(a))}, static_cast<uint64_t>(a)}};
}

LinkError LinkError::set_function(SetFunction) {
  return {Kind::SetFunctionInExpressionContext, {ErrorText{"unnest"}}};
}

std::string LinkError::debug() const {
  // The aggregation is shown by its variant name here, while the sentence uses its function
  // name ("TopDesc" against "bottom").
  switch (kind()) {
    case Kind::AggregateInExpressionContext:
      return "AggregateInExpressionContext(" +
             std::string(aggregation_name(static_cast<Aggregation>(value_or<uint64_t>(1)))) + ")";
    case Kind::SetFunctionInExpressionContext: return "SetFunctionInExpressionContext(Unnest)";
    default: return TableError::debug();
  }
}

std::string display_call_target(const CallTarget& target) {
  switch (target.form()) {
    case CallTarget::Form::Symbolic: return std::string(operator_symbol(target.op()));
    case CallTarget::Form::ByName: return target.name();
    case CallTarget::Form::Aggregate:
      return std::string(aggregation_function_name(target.aggregation()));
    case CallTarget::Form::Set: return "unnest";
  }
  return {};
}

std::expected<LinkedExpression, LinkError> link_with(Expression expression,
                                                     const VariableResolver& resolve) {
  return Linker(resolve).link(std::move(expression));
}

std::expected<LinkedCallee, LinkError> lookup_callable(std::string_view name, uint64_t count) {
  const auto& intrinsics = value::intrinsic_functions_by_name();
  if (auto it = intrinsics.find(name); it != intrinsics.end()) {
    if (count != it->second.arity) return std::unexpected(LinkError::arity(it->second.arity));
    return LinkedCallee{static_cast<Intrinsic>(it->second.number), {}};
  }
  const auto& builtins = value::builtin_functions_by_name();
  if (auto it = builtins.find(name); it != builtins.end()) {
    if (count != it->second.arity) return std::unexpected(LinkError::arity(count));
    LinkedFunction f =
        std::visit([](auto fn) { return LinkedFunction(fn); }, it->second.implementation);
    return LinkedCallee{f, std::string_view(it->first)};
  }
  return std::unexpected(LinkError::undefined(std::string(name)));
}

Resolved OptimizerEnvironment::resolve_variable(const Variable& v) {
  switch (v.form()) {
    case Variable::Form::Parameter: return LinkedVariable::slot(v.number() + 3);
    case Variable::Form::Column: return LinkedVariable::column(v.number());
    case Variable::Form::This: return LinkedVariable::slot(this_slot);
    case Variable::Form::Id: return LinkedVariable::slot(id_slot);
    case Variable::Form::Now: return LinkedVariable::slot(now_slot);
  }
  panic("internal error: entered unreachable code");
}

Resolved FreeEnvironment::resolve_variable(const Variable& v) {
  switch (v.form()) {
    case Variable::Form::Parameter: return LinkedVariable::slot(v.number() + 1);
    case Variable::Form::Column:
    case Variable::Form::This: panic("found `this` variable in a free expression");
    case Variable::Form::Id: panic("found `id` variable in a free expression");
    case Variable::Form::Now: now_slot = 0; return LinkedVariable::slot(0);
  }
  panic("internal error: entered unreachable code");
}

Resolved BlockEnvironment::resolve_variable(const Variable& v) {
  switch (v.form()) {
    case Variable::Form::Parameter: return LinkedVariable::slot(v.number() + 1);
    case Variable::Form::Column: return LinkedVariable::column(v.number());
    case Variable::Form::This: panic("found `this` variable in a block expression");
    case Variable::Form::Id: panic("found `id` variable in a block expression");
    case Variable::Form::Now: now_slot = 0; return LinkedVariable::slot(0);
  }
  panic("internal error: entered unreachable code");
}

}  // namespace oskel::expr
