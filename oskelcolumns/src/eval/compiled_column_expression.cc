/*
 * Compiles column expressions and opens them as sources of value runs over the selected rows.
 * `compile_column_expression` notes two facts before compiling: whether the expression is just one
 * column, and whether it can have a value where its columns have none. `open_column_expression`
 * uses them to choose between reading the column directly and running the program over aligned
 * inputs. The reduction part converts an argument to columns, simplifies it where the encoding
 * permits, and compiles it into a `ReductionSpec`.
 */
#include "oskel/columns/eval/compiled_column_expression.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "oskel/columns/project/row_expression.h"
#include "oskel/columns/read/chunk/aligned_sources.h"
#include "oskel/columns/read/chunk/column_value_sources.h"
#include "oskel/columns/read/chunk/logical_column_source.h"
#include "oskel/std/panic.h"
#include "oskel/value/functions/builtin_catalogue.h"

namespace oskel::columns {

using expr::CallTarget;
using expr::Expression;
using expr::Operator;
using expr::Variable;
using Op = ReductionOperation;

namespace {

bool in_catalogue(std::string_view name) {
  // Built at the first call and kept for the rest of the run; each lookup searches it from the
  // start.
  static const std::vector<value::BuiltinFunction> catalogue = value::builtin_function_catalogue();
  return std::any_of(catalogue.begin(), catalogue.end(),
                     [&](const value::BuiltinFunction& f) { return f.name == name; });
}

template <class Range>
bool all_defined(const Range& nodes) {
  // An empty argument list counts as all defined, but not as any defined, so a call of `coalesce`
  // without arguments is not defined.
  bool all = true;
  nodes.for_each([&](const Expression& e) { all = all && is_defined_without_input(e); });
  return all;
}
template <class Range>
bool any_defined(const Range& nodes) {
  bool any = false;
  nodes.for_each([&](const Expression& e) { any = any || is_defined_without_input(e); });
  return any;
}

// Decides whether a call can give a value when no column has one. Operators other than `Or` and
// `Not` need all their operands, as do functions in the catalogue; the names handled below have
// rules of their own.
bool call_defined(const Expression::Call& call) {
  switch (call.target.form()) {
    case CallTarget::Form::Aggregate:
    case CallTarget::Form::Set: return true;
    case CallTarget::Form::Symbolic:
      if (call.target.op() == Operator::Or) return any_defined(call.args);
      if (call.target.op() == Operator::Not) return true;
      return all_defined(call.args);
    case CallTarget::Form::ByName: break;
  }
  const std::string& name = call.target.name();
  // Asked before the special names, so a name found in the catalogue follows the general rule.
  if (in_catalogue(name)) return all_defined(call.args);
  if (name == "some" || name == "every")
    return call.args.empty() || is_defined_without_input(call.args[0]);
  if (name == "coalesce") return any_defined(call.args);
  if (name == "match" || name == "indexofmatch" || name == "lastindexofmatch" ||
      name == "replacematch")
    return false;
  // Other names are taken as defined. The cost of a needless true is one more source to read,
  // whereas a wrong false could lose rows.
  return true;
}

bool is_plain_column_expression(const EvalRestriction& e) {
  const Variable* v = e.expr.get_if<Variable>();
  // The number must be 0, the position of the single input, since the plain path opens `input[0]`
  // without running a program.
  return e.input.size() == 1 && v && v->is_column() && v->number() == 0;
}

}  // namespace

// Tells whether the expression may yield a value on a row where all its columns are absent.
// Constants, lambdas, parameters and the current time do; other variables, columns among them, do
// not. Compound expressions follow from their parts.
bool is_defined_without_input(const Expression& e) {
  switch (e.kind()) {
    case expr::NodeKind::Constant:
    case expr::NodeKind::Lambda: return true;
    case expr::NodeKind::Variable: {
      const Variable::Form f = e.as<Variable>().form();
      return f == Variable::Form::Parameter || f == Variable::Form::Now;
    }
    case expr::NodeKind::Accessor:
      return is_defined_without_input(e.as<Expression::Accessor>().target);
    case expr::NodeKind::Indexer: {
      const auto& x = e.as<Expression::Indexer>();
      return is_defined_without_input(x.target) && is_defined_without_input(x.index);
    }
    case expr::NodeKind::Block: return is_defined_without_input(e.as<Expression::Block>().body);
    case expr::NodeKind::IfThenElse: {
      const auto& x = e.as<Expression::IfThenElse>();
      // The condition is not looked at, and one defined branch is enough: `if $0 then 1 else $1`
      // counts as defined because of the constant 1.
      return is_defined_without_input(x.then_branch) || is_defined_without_input(x.else_branch);
    }
    case expr::NodeKind::Array:
      return std::all_of(e.as<Expression::Array>().elements.begin(),
                         e.as<Expression::Array>().elements.end(),
                         [](const Expression& x) { return is_defined_without_input(x); });
    case expr::NodeKind::Object: {
      for (const auto& m : e.as<Expression::Object>().members)
        if (!is_defined_without_input(m.second)) return false;
      return true;
    }
    case expr::NodeKind::Call: return call_defined(e.as<Expression::Call>());
  }
  return true;
}

Result<CompiledColumnExpression> compile_column_expression(EvalRestriction expression) {
  // Both flags have to be worked out here, because the next step moves the expression away.
  const bool plain = is_plain_column_expression(expression);
  const bool defined = is_defined_without_input(expression.expr);
  expr::CompiledExpression program =
      OSKEL_TRY(expr::link_and_compile_block_expression(std::move(expression.expr)));
  return CompiledColumnExpression{std::move(program), std::move(expression.input), defined, plain};
}

Result<CompiledColumnExpression> compile_projection_expression(Expression expression) {
  return compile_column_expression(OSKEL_TRY(to_column_expression(std::move(expression))));
}

Result<BoxedRunSource> open_column_expression(const CompiledColumnExpression& e,
                                              std::optional<std::uint64_t> query_time,
                                              ColumnSpanReadContext& context, const RowMask& mask) {
  if (e.is_plain_column) {
    if (e.input.size() != 1) panic("a plain column expression reads exactly one column");
    // A lone column is a variable that `is_defined_without_input` calls undefined, so both flags
    // set together would mean a `CompiledColumnExpression` put together by other means.
    if (e.is_defined_without_input) panic("assertion failed: !self.is_defined_without_input");
    return open_path_column_source(e.input[0], context, mask);
  }
  std::vector<BoxedRunSource> sources;
  sources.reserve(e.input.size() + 1);
  for (const ColumnPathBuf& path : e.input) {
    sources.push_back(OSKEL_TRY(open_path_column_source(path, context, mask)));
  }
  // Adds a source of nulls over the mask, so that selected rows where none of the columns has a
  // value still reach the program. It is put last to keep column n at slot n, and it is counted in
  // `width`.
  if (e.is_defined_without_input)
    sources.push_back(std::make_unique<MaskValueSource>(value::Value::null(), mask));
  const std::size_t width = sources.size();
  AlignedCursors cursors = OSKEL_TRY(open_slot_cursors(std::move(sources)));
  return BoxedRunSource(std::make_unique<ExpressionRunSource<CompiledRowExpression>>(
      std::move(cursors), width, CompiledRowExpression(e.program, query_time)));
}

Result<BoxedRunSource> evaluate_column_expression(const CompiledColumnExpression& expression,
                                                  ColumnSpanReadContext& context,
                                                  const RowMask& mask) {
  // Passes no query time, so an expression that needs one must go through
  // `open_column_expression`.
  return open_column_expression(expression, std::nullopt, context, mask);
}

// --- reductions -------------------------------------------------------------------------------

bool is_supported_reduction(const ColumnReduction& r) {
  // Exactly one argument is accepted, for `Count` too.
  if (r.arguments.size() != 1) return false;
  switch (r.operation) {
    case Op::Count:
    case Op::Sum:
    case Op::Min:
    case Op::Max:
    case Op::Last:
    case Op::First:
    case Op::AnyDefined: return true;
    default: return false;
  }
}

Result<EvalRestriction> convert_reduction_argument(Expression argument) {
  return to_column_expression(std::move(argument));
}

// Turns a count of `as_number($0)` into a count of `$0` when the column's encoding shows that it
// holds numbers alone. The expression then becomes a plain column, which can be opened without
// running a program. Another shape, or a column that also holds other types, keeps its expression.
Result<RewrittenReduction> rewrite_count_of_as_number(ColumnReductionOperation operation,
                                                      EvalRestriction e,
                                                      ColumnSpanReadContext& context) {
  const auto* call = e.expr.get_if<Expression::Call>();
  const bool shape = operation == Op::Count && e.input.size() == 1 && call &&
                     call->target.form() == CallTarget::Form::ByName &&
                     call->target.name() == "as_number" && call->args.size() == 1 &&
                     call->args[0] == Expression::variable(Variable::column(0));
  if (!shape) return RewrittenReduction{operation, std::move(e)};
  SharedLogicalColumn column = OSKEL_TRY(context.resolve_logical_column(e.input[0]));
  // Null for a merged or missing column, which leaves the call in place.
  const LogicalColumn::Single* single = column->single();
  const std::vector<JsonValueType>* types = nullptr;
  // Points into the descriptor, which `column` keeps alive to the end of the function.
  if (single && single->descriptor.dictionary()) types = &single->descriptor.dictionary()->types;
  if (single && single->descriptor.direct()) types = &single->descriptor.direct()->types;
  // A numeric encoding holds numbers only.
  const bool numeric = single && single->descriptor.numeric();
  if (numeric || (types && types->size() == 1 && (*types)[0] == JsonValueType::Number))
    e.expr = Expression::variable(Variable::column(0));
  return RewrittenReduction{operation, std::move(e)};
}

// Converts, then simplifies, then compiles. The simplification looks for column 0, so it needs the
// converted form, and it must precede compiling, which consumes the expression and fixes the
// plain-column flag. An unsupported reduction panics, so callers check `is_supported_reduction`
// first.
Result<ReductionSpec> build_reduction_spec(ColumnReduction reduction, std::uint64_t slot,
                                           ColumnSpanReadContext& context) {
  if (!is_supported_reduction(reduction))
    panic("assertion failed: is_supported_reduction(&reduction)");
  Expression argument = std::move(reduction.arguments[0]);
  EvalRestriction converted = OSKEL_TRY(convert_reduction_argument(std::move(argument)));
  RewrittenReduction rewritten =
      OSKEL_TRY(rewrite_count_of_as_number(reduction.operation, std::move(converted), context));
  CompiledColumnExpression compiled =
      OSKEL_TRY(compile_column_expression(std::move(rewritten.expression)));
  return ReductionSpec{std::move(compiled), slot, rewritten.operation};
}

// Gives the values of a group before any row has been added, one per spec and in the same order:
// `Count` and `Sum` start as zero and absent.
std::vector<value::Value> initial_group_values(const std::vector<ReductionSpec>& specs) {
  std::vector<value::Value> out;
  out.reserve(specs.size());
  for (const ReductionSpec& s : specs) {
    const bool count = s.operation == Op::Count || s.operation == Op::CountDistinct ||
                       s.operation == Op::KivCountDistinct;
    out.push_back(count ? value::Value::decimal(value::Decimal()) : value::Value::absent());
  }
  return out;
}

}  // namespace oskel::columns
