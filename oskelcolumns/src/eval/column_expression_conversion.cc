/*
 * Rewrites an expression over a document into one over numbered columns. `ColumnReferenceStep`
 * replaces each path it recognises, `ColumnRegistry` hands out the numbers, and
 * `to_column_expression` returns the new expression with the list of paths, where position n holds
 * the path of column n. For example, `this.a + this.b.c + this.a` reads the paths `a` and `b.c`,
 * and its third operand reuses column 0.
 */
#include "oskel/columns/eval/column_expression_conversion.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <utility>

#include "oskel/columns/eval/columnar_error.h"
#include "oskel/value/expr/rewrite.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::columns {

using expr::Expression;
using expr::Variable;

namespace {

struct ColumnRegistry {
  boost::unordered_flat_map<ColumnPathBuf, std::uint64_t, ColumnPathHash> columns;
  std::uint64_t next = 0;
  bool inbound_column = false;

  Expression reference(ColumnPathBuf path) {
    // A path met again keeps its first number, so a column is listed once however often it is
    // used. `next` grows on insertion alone and thus equals the number of paths.
    auto [it, inserted] = columns.try_emplace(std::move(path), next);
    if (inserted) ++next;
    return Expression::variable(Variable::column(it->second));
  }
};

bool is_id(const Expression& e) {
  const Variable* v = e.get_if<Variable>();
  return v && v->form() == Variable::Form::Id;
}

struct ColumnReferenceStep {
  ColumnRegistry* registry;

  std::pair<Expression, bool> pre_visit(Expression node) {
    switch (node.kind()) {
      case expr::NodeKind::Accessor: {
        // Member names from the outermost accessor inwards, each put in front.
        std::vector<std::string> names;
        const Expression* at = &node;
        while (const auto* a = at->get_if<Expression::Accessor>()) {
          names.push_back(a->name);
          at = &a->target;
        }
        const Variable* base = at->get_if<Variable>();
        // An accessor on something other than `this` is no column path. It is kept, and the true
        // lets the rewrite go on into its target, where paths may still be found.
        if (!base || base->form() != Variable::Form::This) return {std::move(node), true};
        // The walk over `this.a.b` collects `b`, then `a`; the path needs them from the root down.
        std::reverse(names.begin(), names.end());
        // The false keeps the rewrite from going into the new column reference, which would
        // otherwise be taken for one that came with the input.
        return {registry->reference(ColumnPathBuf::user(std::move(names))), false};
      }
      case expr::NodeKind::Variable: {
        const Variable& v = node.as<Variable>();
        switch (v.form()) {
          // `this` on its own becomes a column with an empty path.
          case Variable::Form::This: return {registry->reference(ColumnPathBuf::user({})), false};
          case Variable::Form::Id: {
            Expression t =
                registry->reference(ColumnPathBuf::system(std::string(kTimestampColumn)));
            Expression s = registry->reference(ColumnPathBuf::system(std::string(kSequenceColumn)));
            return {Expression::call(expr::CallTarget::by_name("make_id"),
                                     expr::Arguments<Expression>::of(std::move(t), std::move(s))),
                    false};
          }
          case Variable::Form::Column:
            // Column numbers already in the input could clash with those given out here. The flag
            // is just noted, and `to_column_expression` fails once the rewrite is done.
            registry->inbound_column = true;
            return {std::move(node), false};
          default: return {std::move(node), false};
        }
      }
      case expr::NodeKind::Call: {
        const auto& call = node.as<Expression::Call>();
        // Has to be seen at the call, before its argument is visited: there the id would turn into
        // a `make_id` call that reads both system columns where one is enough.
        if (call.target.form() == expr::CallTarget::Form::ByName && call.args.size() == 1 &&
            is_id(call.args[0])) {
          const std::string& name = call.target.name();
          if (name == kTimestampColumn || name == kSequenceColumn)
            return {registry->reference(ColumnPathBuf::system(name)), false};
        }
        return {std::move(node), true};
      }
      default: return {std::move(node), true};
    }
  }
};

}  // namespace

Result<EvalRestriction> to_column_expression(Expression expression) {
  ColumnRegistry registry;
  ColumnReferenceStep step{&registry};
  Expression rewritten = expr::rewrite(std::move(expression), step);
  if (registry.inbound_column) return fail(ColumnarError::make(ColumnarError::Kind::InboundColumn));
  EvalRestriction out;
  // Each number below `next` belongs to exactly one path, so the loop fills every slot, in
  // whatever order the map is walked.
  out.input.resize(registry.next);
  for (auto& [path, index] : registry.columns) out.input[index] = path;
  out.expr = std::move(rewritten);
  return out;
}

std::optional<Expression> conjoin_conditions(std::vector<Expression> conditions) {
  if (conditions.empty()) return std::nullopt;
  Expression acc = std::move(conditions[0]);
  // Nests to the left: conditions a, b, c become `(a and b) and c`. A single condition is returned
  // unwrapped, and an empty list gives no expression rather than a constant true.
  for (std::size_t i = 1; i < conditions.size(); ++i)
    acc =
        Expression::call(expr::CallTarget::symbolic(expr::Operator::And),
                         expr::Arguments<Expression>::of(std::move(acc), std::move(conditions[i])));
  return acc;
}

std::string EvalRestriction::debug_text() const {
  std::string out = "EvalRestriction { input: [";
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (i) out += ", ";
    out += input[i].display();
  }
  out += "], expr: ";
  if (!expr::display_source(expr, out)) out += "?";
  out += " }";
  return out;
}

}  // namespace oskel::columns
