/*
 * Turns an expression tree into a linked one, in which variables are slots or columns and callees
 * are functions or intrinsics. link_with() runs a Linker, which consumes the tree from the top
 * down and asks a resolver what each variable becomes. Called names go through lookup_callable(),
 * while operators map to fixed callees. The environments at the end each place variables in a
 * layout of their own. The first error stops the walk, so the order in which parts are linked
 * decides which error a caller sees.
 */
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

using value::BinaryBuiltin;

// Indexed by the number of the Intrinsic in intrinsic_name(), so the order must follow the
// enumeration.
constexpr std::string_view kIntrinsicNames[] = {
    "And",  "Or",    "Not",       "Coalesce",     "Match", "IndexOfMatch", "LastIndexOfMatch",
    "Some", "Every", "IsDefined", "ReplaceMatch",
};

// The callee of an operator: a fixed built-in or an intrinsic, never looked up.
std::optional<LinkedCallee> operator_callee(Operator op, int shape) {
  auto binary = [](BinaryBuiltin f, std::string_view name) { return LinkedCallee{f, name}; };
  // For one or two arguments the shape is the count itself. And and Or become intrinsics rather
  // than function pointers. A pairing with no entry, such as Not with two arguments, gives
  // nullopt, which callee_of() turns into a panic.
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
  // Indexed by shape, so shape must lie in 0 to 4, where 4 is the n-ary form. Not with shape 2
  // panics with "invalid binary built-in " followed by the operator's name.
  static constexpr std::string_view kForms[] = {
      "invalid nullary builtin ", "invalid unary builtin ", "invalid binary built-in ",
      "invalid ternary built-in ", "invalid n-ary built-in "};
  panic(std::string(kForms[shape]) + std::string(operator_name(op)));
}

class Linker {
 public:
  explicit Linker(const VariableResolver& resolve) : resolve_(resolve) {}

  // Links `e` into `out`; on failure keeps the error for take_error() and answers false. A level
  // of the tree costs two small frames, this dispatch and its kind's function: the result goes
  // straight into its place in the parent, never through a returned expected<> held across the
  // recursion, and the work that is not recursion (looking a callee up, building a node) runs in
  // functions of its own. So the deepest trees link on a small stack.
  bool link(Expression e, LinkedExpression& out) {
    // The tree is taken by value so that the functions below can move names, constants and
    // subtrees out of it instead of copying them.
    switch (e.kind()) {
      case NodeKind::Constant: return link_constant(e, out);
      case NodeKind::Accessor: return link_accessor(e.as<Expression::Accessor>(), out);
      case NodeKind::Indexer: return link_indexer(e.as<Expression::Indexer>(), out);
      case NodeKind::Call: return link_call(e.as<Expression::Call>(), out);
      case NodeKind::Array: return link_array(e.as<Expression::Array>(), out);
      case NodeKind::Object: return link_object(e.as<Expression::Object>(), out);
      case NodeKind::Variable: return link_variable(e.as<Variable>(), out);
      case NodeKind::Lambda: return link_lambda(e.as<Expression::Lambda>(), out);
      case NodeKind::Block: return link_block(e.as<Expression::Block>(), out);
      case NodeKind::IfThenElse: return link_if(e.as<Expression::IfThenElse>(), out);
    }
    panic("internal error: entered unreachable code");
  }

  LinkError take_error() {
    // Call this only after link() has answered false: the optional is empty before that, and
    // dereferencing it would be undefined. The error is moved out and cleared, so it can be taken
    // once.
    LinkError e = std::move(*error_);
    error_.reset();
    return e;
  }

 private:
  [[gnu::noinline]] static bool link_constant(Expression& e, LinkedExpression& out) {
    out = LinkedExpression::constant(std::move(e.as<Constant>()));
    return true;
  }

  [[gnu::noinline]] bool link_accessor(Expression::Accessor& a, LinkedExpression& out) {
    LinkedExpression target;
    if (!link(std::move(a.target), target)) return false;
    out = LinkedExpression::accessor(std::move(target), std::move(a.name));
    return true;
  }

  [[gnu::noinline]] bool link_indexer(Expression::Indexer& x, LinkedExpression& out) {
    LinkedExpression target;
    // Target before index: if both would fail, the target's error is reported and the index is
    // never linked.
    if (!link(std::move(x.target), target)) return false;
    LinkedExpression index;
    if (!link(std::move(x.index), index)) return false;
    out = LinkedExpression::indexer(std::move(target), std::move(index));
    return true;
  }

  [[gnu::noinline]] bool link_array(Expression::Array& a, LinkedExpression& out) {
    // Sized up front, so each element is linked directly into its final place and the vector never
    // moves during the recursion.
    std::vector<LinkedExpression> elements(a.elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
      if (!link(std::move(a.elements[i]), elements[i])) return false;
    }
    out = LinkedExpression::array(std::move(elements));
    return true;
  }

  // In the map's order (by name): of two failing members the smaller name's error wins.
  [[gnu::noinline]] bool link_object(Expression::Object& o, LinkedExpression& out) {
    OrderedMap<LinkedExpression> members;
    auto& entries = o.members.entries();
    members.entries().reserve(entries.size());
    for (auto& [name, member] : entries) {
      // The entry is added first and linked in place. Appending to entries() directly keeps the
      // source's order, so the new map is ordered exactly as the old one was.
      members.entries().emplace_back(std::move(name), LinkedExpression());
      if (!link(std::move(member), members.entries().back().second)) return false;
    }
    out = LinkedExpression::object(std::move(members));
    return true;
  }

  [[gnu::noinline]] bool link_variable(const Variable& v, LinkedExpression& out) {
    Resolved r = resolve_(v);
    if (!r) return fail(std::move(r).error());
    out = LinkedExpression::variable(*r);
    return true;
  }

  [[gnu::noinline]] bool link_lambda(Expression::Lambda& l, LinkedExpression& out) {
    std::vector<LinkedVariable> params;
    // Parameters are resolved before the body, so a parameter the resolver refuses hides any error
    // in the body.
    if (!resolve_all(l.params, params)) return false;
    LinkedExpression body;
    if (!link(std::move(l.body), body)) return false;
    out = LinkedExpression::lambda(std::move(params), std::move(body));
    return true;
  }

  [[gnu::noinline]] bool resolve_all(const std::vector<Variable>& vars,
                                     std::vector<LinkedVariable>& out) {
    out.reserve(vars.size());
    for (const Variable& v : vars) {
      Resolved r = resolve_(v);
      if (!r) return fail(std::move(r).error());
      out.push_back(*r);
    }
    return true;
  }

  [[gnu::noinline]] bool link_block(Expression::Block& b, LinkedExpression& out) {
    std::vector<LinkedExpression::Binding> bindings;
    bindings.reserve(b.bindings.size());
    for (auto& [var, val] : b.bindings) {
      // Variable first, then its value, binding by binding: with two bindings the order is
      // variable 1, value 1, variable 2, value 2, and then the body.
      if (!bind(var, bindings)) return false;
      if (!link(std::move(val), bindings.back().second)) return false;
    }
    LinkedExpression body;
    if (!link(std::move(b.body), body)) return false;
    out = LinkedExpression::block(std::move(bindings), std::move(body));
    return true;
  }

  // Resolves a binding's variable onto `bindings`, its value still to be linked.
  [[gnu::noinline]] bool bind(const Variable& var,
                              std::vector<LinkedExpression::Binding>& bindings) {
    Resolved r = resolve_(var);
    if (!r) return fail(std::move(r).error());
    bindings.emplace_back(*r, LinkedExpression());
    return true;
  }

  [[gnu::noinline]] bool link_if(Expression::IfThenElse& i, LinkedExpression& out) {
    // All three parts are linked, whichever branch will be taken at run time, so an unknown
    // function in a branch that never runs still fails the link.
    LinkedExpression c, t, f;
    if (!link(std::move(i.condition), c)) return false;
    if (!link(std::move(i.then_branch), t)) return false;
    if (!link(std::move(i.else_branch), f)) return false;
    out = LinkedExpression::if_then_else(std::move(c), std::move(t), std::move(f));
    return true;
  }

  [[gnu::noinline]] bool link_call(Expression::Call& call, LinkedExpression& out) {
    // Form 4 covers the calls with four or more arguments. Named calls of that size use another
    // order of linking and so another order of errors; operators stay on this path whatever their
    // count.
    if (call.target.form() == CallTarget::Form::ByName && call.args.form() == 4) {
      return link_many(call, out);
    }
    LinkedCallee callee;
    // The callee is settled before any argument is linked, so an unknown name is reported ahead of
    // errors inside the arguments.
    if (!callee_of(call, callee)) return false;
    std::vector<LinkedExpression> args(call.args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      if (!link(std::move(call.args[i]), args[i])) return false;
    }
    out = call_of(callee, std::move(args));
    return true;
  }

  // The callee of a call of fewer than four arguments, or of an operator.
  [[gnu::noinline]] bool callee_of(const Expression::Call& call, LinkedCallee& out) {
    const CallTarget& target = call.target;
    const int shape = call.args.form();
    switch (target.form()) {
      case CallTarget::Form::Aggregate: return fail(LinkError::aggregate(target.aggregation()));
      case CallTarget::Form::Set: return fail(LinkError::set_function(target.set_function()));
      case CallTarget::Form::Symbolic: {
        std::optional<LinkedCallee> callee = operator_callee(target.op(), shape);
        // An operator with the wrong number of arguments is treated as a broken tree and panics,
        // while a wrong count for a named function is an ordinary link error.
        if (!callee) invalid_operator_shape(target.op(), shape);
        out = *callee;
        return true;
      }
      case CallTarget::Form::ByName: break;
    }
    std::expected<LinkedCallee, LinkError> callee =
        lookup_callable(target.name(), static_cast<uint64_t>(shape));
    if (!callee) return fail(std::move(callee).error());
    if (shape == 2 && callee->is_intrinsic() &&
        (callee->intrinsic() == Intrinsic::Some || callee->intrinsic() == Intrinsic::Every)) {
      // A lambda given to Some or Every must take exactly one parameter: one with two is refused
      // with arity(1). A second argument that is not a lambda is not checked here.
      const auto* lambda = call.args[1].get_if<Expression::Lambda>();
      if (lambda != nullptr && lambda->params.size() != 1) return fail(LinkError::arity(1));
    }
    out = *callee;
    return true;
  }

  // Many arguments: the rest first, then the name, then the four leading ones.
  [[gnu::noinline]] bool link_many(Expression::Call& call, LinkedExpression& out) {
    const size_t count = call.args.size();
    std::vector<LinkedExpression> args(count);
    // With six arguments the order is 4, 5, the name, then 0 to 3. An error in argument 5
    // therefore hides an unknown name, which in turn hides an error in argument 0. With exactly
    // four this loop does nothing.
    for (size_t i = 4; i < count; ++i) {
      if (!link(std::move(call.args[i]), args[i])) return false;
    }
    LinkedCallee callee;
    if (!lookup(call.target.name(), count, callee)) return false;
    for (size_t i = 0; i < 4; ++i) {
      if (!link(std::move(call.args[i]), args[i])) return false;
    }
    out = call_of(callee, std::move(args));
    return true;
  }

  [[gnu::noinline]] bool lookup(std::string_view name, uint64_t count, LinkedCallee& out) {
    std::expected<LinkedCallee, LinkError> callee = lookup_callable(name, count);
    if (!callee) return fail(std::move(callee).error());
    out = *callee;
    return true;
  }

  [[gnu::noinline]] static LinkedExpression call_of(const LinkedCallee& callee,
                                                    std::vector<LinkedExpression> args) {
    return LinkedExpression::call(callee, Arguments<LinkedExpression>(std::move(args)));
  }

  // Returns false so that a caller can store the error and leave in one statement. Every false
  // answer of link() starts here, which is what lets take_error() count on a stored error.
  [[gnu::noinline]] bool fail(LinkError e) {
    error_.emplace(std::move(e));
    return false;
  }

  const VariableResolver& resolve_;
  std::optional<LinkError> error_;
};

}  // namespace

std::string_view intrinsic_name(Intrinsic i) {
  return kIntrinsicNames[static_cast<size_t>(i) % std::size(kIntrinsicNames)];
}

LinkError LinkError::aggregate(Aggregation a) {
  // Carries two values: the function name as text, and the number of the aggregation, which
  // debug() casts back to find the variant name.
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
  Linker linker(resolve);
  LinkedExpression out;
  // On failure the partly linked tree in out is dropped and only the error leaves. The expression
  // is consumed in either case.
  if (!linker.link(std::move(expression), out)) return std::unexpected(linker.take_error());
  return out;
}

std::expected<LinkedCallee, LinkError> lookup_callable(std::string_view name, uint64_t count) {
  const auto& intrinsics = value::intrinsic_functions_by_name();
  // Intrinsics take precedence: a name found here never reaches the built-ins, even when the count
  // is wrong. For an intrinsic of arity 2, a call with 3 arguments gives arity(2).
  if (auto it = intrinsics.find(name); it != intrinsics.end()) {
    if (count != it->second.arity) return std::unexpected(LinkError::arity(it->second.arity));
    return LinkedCallee{static_cast<Intrinsic>(it->second.number), {}};
  }
  const auto& builtins = value::builtin_functions_by_name();
  if (auto it = builtins.find(name); it != builtins.end()) {
    if (count != it->second.arity) return std::unexpected(LinkError::arity(count));
    // The table holds functions of several types in a variant; the visit wraps whichever is
    // present in the one type that LinkedCallee takes.
    LinkedFunction f =
        std::visit([](auto fn) { return LinkedFunction(fn); }, it->second.implementation);
    // The name is a view of the table's key and not of the name argument, which the caller may
    // free after the call.
    return LinkedCallee{f, std::string_view(it->first)};
  }
  return std::unexpected(LinkError::undefined(std::string(name)));
}

Resolved OptimizerEnvironment::resolve_variable(const Variable& v) {
  switch (v.form()) {
    // Parameters start at slot 3, so parameter 0 is slot 3 and parameter 2 is slot 5; slots 0 to 2
    // lie below them.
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
    // Slot 0 belongs to Now, so parameter 0 is slot 1. The forms that panic below do not come back
    // as a link error, so a caller must rule them out before linking.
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
    // The same shift by one as in FreeEnvironment, but a column is allowed here and keeps its own
    // number.
    case Variable::Form::Parameter: return LinkedVariable::slot(v.number() + 1);
    case Variable::Form::Column: return LinkedVariable::column(v.number());
    case Variable::Form::This: panic("found `this` variable in a block expression");
    case Variable::Form::Id: panic("found `id` variable in a block expression");
    case Variable::Form::Now: now_slot = 0; return LinkedVariable::slot(0);
  }
  panic("internal error: entered unreachable code");
}

}  // namespace oskel::expr
