/*
 * Turns the parsed expression tree into the intermediate one, in which names of built-in
 * variables, aggregates and set functions are resolved to their own node forms. into_intermediate
 * runs convert, which consumes the parsed tree recursively and stops at the first error, and then
 * hands the result to rewrite_intermediate. convert splits the work between convert_call, where
 * names get their meaning and errors arise, and convert_other, which rebuilds the remaining node
 * kinds around their converted children. The rewrites run only on a tree that converted
 * completely.
 */
#include "oskel/value/expr/intermediate.h"

#include <array>

#include "oskel/std/panic.h"
#include "oskel/value/expr/rewrite.h"

namespace oskel::expr {

namespace {

using PE = ParsedExpression;
using E = Expression;

// One function name with its meaning: `value` holds an enumerator of Aggregation or SetFunction,
// and `form` tells which of the two to cast it back to.
struct NamedTarget {
  std::string_view name;
  CallTarget::Form form;
  uint8_t value;
};

// call_from_parsed treats a row whose form is not Set as an aggregate, so a row of a third form
// needs a new case there. Names match exactly, case included.
constexpr NamedTarget kNamedTargets[] = {
    {"count", CallTarget::Form::Aggregate, static_cast<uint8_t>(Aggregation::Count)},
    {"count_distinct", CallTarget::Form::Aggregate,
     static_cast<uint8_t>(Aggregation::CountDistinct)},
    {"kiv_count_distinct", CallTarget::Form::Aggregate,
     static_cast<uint8_t>(Aggregation::KivCountDistinct)},
    {"sum", CallTarget::Form::Aggregate, static_cast<uint8_t>(Aggregation::Sum)},
    {"min", CallTarget::Form::Aggregate, static_cast<uint8_t>(Aggregation::Min)},
    {"max", CallTarget::Form::Aggregate, static_cast<uint8_t>(Aggregation::Max)},
    {"mean", CallTarget::Form::Aggregate, static_cast<uint8_t>(Aggregation::Mean)},
    {"percentile", CallTarget::Form::Aggregate, static_cast<uint8_t>(Aggregation::Percentile)},
    {"last", CallTarget::Form::Aggregate, static_cast<uint8_t>(Aggregation::Last)},
    {"first", CallTarget::Form::Aggregate, static_cast<uint8_t>(Aggregation::First)},
    {"all", CallTarget::Form::Aggregate, static_cast<uint8_t>(Aggregation::All)},
    {"any", CallTarget::Form::Aggregate, static_cast<uint8_t>(Aggregation::Any)},
    {"top", CallTarget::Form::Aggregate, static_cast<uint8_t>(Aggregation::Top)},
    {"bottom", CallTarget::Form::Aggregate, static_cast<uint8_t>(Aggregation::Bottom)},
    {"unnest", CallTarget::Form::Set, static_cast<uint8_t>(SetFunction::Unnest)},
};

Error conversion_error(IntermediateErrorCode code) { return IntermediateError::of(code); }

// Panics instead of reporting an error because the grammar builds lambda parameters and `let`
// names as parameters only; another kind here means a wrongly built tree, not bad input text.
Variable parameter_of(const ParsedVariable& v) {
  if (!v.is_parameter()) panic("only parameters are allowed in this position");
  return Variable::parameter(v.param().id);
}

// Converts `in` into `out`; returns false with `err` set on failure. Recurses once per tree
// level; the cases that need node temporaries live in helpers of their own so that the
// recursive frame stays small.
bool convert(PE& in, E& out, std::optional<Error>& err);

// Special names are recognised only with the right number of arguments: `id()` becomes the id
// variable, while `id(x)` goes on as an ordinary call. The grammar reads a bare name `foo` as an
// accessor on `this()`, so the `this` case is met for plain field names too.
[[gnu::noinline]] bool convert_call(PE& in, E& out, std::optional<Error>& err) {
  auto& call = in.as<PE::Call>();
  const size_t n = call.args.size();
  if (call.target.form() == ParsedCallTarget::Form::Function) {
    const std::string& name = call.target.name();
    if (n == 0) {
      if (name == "this") {
        out = E::variable(Variable::this_());
        return true;
      }
      if (name == "id") {
        out = E::variable(Variable::id());
        return true;
      }
      if (name == "now") {
        out = E::variable(Variable::now());
        return true;
      }
    }
    if (n == 1 && name == "col") {
      // The argument is inspected before conversion and before any folding, so it must be a
      // literal number. `col(-1)` holds a Negate call at this point and fails with ColumnArgument,
      // whereas `col(1.5)` is a number but no whole index and fails with ColumnIndex.
      const auto* c = call.args[0].get_if<Constant>();
      if (!c || !c->is_num()) {
        err = conversion_error(IntermediateErrorCode::ColumnArgument);
        return false;
      }
      value::Value v = c->to_value();
      std::optional<uint64_t> index;
      if (v.is_decimal()) index = decimal_to_u64(v.as_decimal());
      if (!index) {
        err = conversion_error(IntermediateErrorCode::ColumnIndex);
        return false;
      }
      out = E::variable(Variable::column(*index));
      return true;
    }
  }
  // The two-argument form gets a third argument of 1 after its own: `percentile(x, 95)` becomes
  // `percentile(x, 95, 1)`. A call that already has three arguments is left as written.
  const bool add_percentile_rank = n == 2 &&
                                   call.target.form() == ParsedCallTarget::Form::Function &&
                                   call.target.name() == "percentile";
  std::vector<PE> args = std::move(call.args).into_vector();
  std::vector<E> converted(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (!convert(args[i], converted[i], err)) return false;
  }
  if (add_percentile_rank) converted.push_back(E::constant(Constant::num("1")));
  out = E::call(call_from_parsed(std::move(call.target)), std::move(converted));
  return true;
}

// `in` must not be a Call: convert sends those to convert_call, and the final `return false` sets
// no error, although into_intermediate dereferences `err` on failure.
[[gnu::noinline]] bool convert_other(PE& in, E& out, std::optional<Error>& err) {
  switch (in.kind()) {
    case NodeKind::Constant: out = E::constant(std::move(in.as<Constant>())); return true;
    case NodeKind::Accessor: {
      auto& a = in.as<PE::Accessor>();
      E target;
      if (!convert(a.target, target, err)) return false;
      out = E::accessor(std::move(target), std::move(a.name));
      return true;
    }
    case NodeKind::Indexer: {
      auto& x = in.as<PE::Indexer>();
      E target, index;
      if (!convert(x.target, target, err) || !convert(x.index, index, err)) return false;
      out = E::indexer(std::move(target), std::move(index));
      return true;
    }
    case NodeKind::Array: {
      auto& elements = in.as<PE::Array>().elements;
      std::vector<E> converted(elements.size());
      for (size_t i = 0; i < elements.size(); ++i) {
        if (!convert(elements[i], converted[i], err)) return false;
      }
      out = E::array(std::move(converted));
      return true;
    }
    case NodeKind::Object: {
      OrderedMap<E> members;
      for (auto& [name, value] : in.as<PE::Object>().members) {
        E converted;
        if (!convert(value, converted, err)) return false;
        members.insert(std::move(name), std::move(converted));
      }
      out = E::object(std::move(members));
      return true;
    }
    case NodeKind::Variable: {
      const auto& v = in.as<ParsedVariable>();
      // A variable that is no parameter, such as the star of `count(*)`, becomes the constant
      // true, so that call counts a value that is present for every row.
      out = v.is_parameter() ? E::variable(Variable::parameter(v.param().id))
                             : E::constant(Constant::boolean(true));
      return true;
    }
    case NodeKind::Lambda: {
      auto& l = in.as<PE::Lambda>();
      std::vector<Variable> params;
      params.reserve(l.params.size());
      for (const ParsedVariable& p : l.params) params.push_back(parameter_of(p));
      E body;
      if (!convert(l.body, body, err)) return false;
      out = E::lambda(std::move(params), std::move(body));
      return true;
    }
    case NodeKind::Block: {
      auto& b = in.as<PE::Block>();
      std::vector<E::Binding> bindings;
      bindings.reserve(b.bindings.size());
      // Bindings keep their written order. Names are neither resolved nor checked for repeats
      // here.
      for (auto& binding : b.bindings) {
        Variable v = parameter_of(binding.first);
        E bound;
        if (!convert(binding.second, bound, err)) return false;
        bindings.emplace_back(v, std::move(bound));
      }
      E body;
      if (!convert(b.body, body, err)) return false;
      out = E::block(std::move(bindings), std::move(body));
      return true;
    }
    case NodeKind::IfThenElse: {
      auto& x = in.as<PE::IfThenElse>();
      E c, t, e;
      if (!convert(x.condition, c, err) || !convert(x.then_branch, t, err) ||
          !convert(x.else_branch, e, err)) {
        return false;
      }
      out = E::if_then_else(std::move(c), std::move(t), std::move(e));
      return true;
    }
    case NodeKind::Call: break;
  }
  return false;
}

bool convert(PE& in, E& out, std::optional<Error>& err) {
  if (in.kind() == NodeKind::Call) return convert_call(in, out, err);
  return convert_other(in, out, err);
}

}  // namespace

// Names missing from the table are passed to by_name, so an unknown function is not an error of
// this function.
CallTarget call_from_parsed(ParsedCallTarget target) {
  if (target.form() == ParsedCallTarget::Form::Operator) return CallTarget::symbolic(target.op());
  for (const NamedTarget& t : kNamedTargets) {
    if (t.name == target.name()) {
      return t.form == CallTarget::Form::Set
                 ? CallTarget::set(static_cast<SetFunction>(t.value))
                 : CallTarget::aggregate(static_cast<Aggregation>(t.value));
    }
  }
  return CallTarget::by_name(std::move(target.name()));
}

// Gives the value only if it is whole and fits 64 bits. Each step of the scale must remove a zero
// digit: coefficient 1200 with scale 2 gives 12, but 125 with scale 1 leaves a remainder of 5 and
// gives nothing. Negative zero counts as 0. The range is checked after scaling, since a
// coefficient above the limit may still shrink into it.
std::optional<uint64_t> decimal_to_u64(const value::Decimal& d) {
  if (d.negative() && !d.is_zero()) return std::nullopt;
  u128 c = d.coefficient();
  for (uint32_t s = d.scale(); s > 0; --s) {
    if (c % 10 != 0) return std::nullopt;
    c /= 10;
  }
  if (c > UINT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(c);
}

// Replaces a Negate call on a number constant with the negated constant, so `-5` becomes one node.
// A number that does not parse as a decimal keeps its Negate call, and other nodes are returned
// unchanged.
Expression FoldNegatedNumber::post_visit(Expression node, const NoScope*) {
  auto* call = node.get_if<E::Call>();
  if (!call || !call->target.is_symbolic(Operator::Negate) || call->args.size() != 1) return node;
  const auto* c = call->args[0].get_if<Constant>();
  if (!c || !c->is_num()) return node;
  value::Value v = Constant::parse_json(c->num_text());
  if (!v.is_decimal()) return node;
  return E::constant(Constant::num(v.as_decimal().negated().to_string()));
}

// Folding is a separate pass that finishes first, so that IndexToAccessor meets an index such as
// `-1` as a constant rather than as a call.
Expression rewrite_intermediate(Expression tree) {
  FoldNegatedNumber fold;
  rewrite_in_place(tree, fold);
  IndexToAccessor index;
  rewrite_in_place(tree, index);
  return tree;
}

// The tree is taken by value because convert moves names, constants and argument lists out of it;
// after a failure it is left partly emptied and is discarded.
Result<Expression> into_intermediate(ParsedExpression tree) {
  std::optional<Error> err;
  E out;
  if (!convert(tree, out, err)) return fail(std::move(*err));
  return rewrite_intermediate(std::move(out));
}

}  // namespace oskel::expr
