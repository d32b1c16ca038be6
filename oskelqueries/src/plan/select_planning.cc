/*
 * Turns a select statement that validation has accepted into a read plus an ordered list of
 * blocks. `initial_select_planning` first lifts values into the read's projection, where each
 * becomes a numbered incoming column, and then works down a remainder statement `r`: joins,
 * filter, aggregation, having, distinct, ordering, limit and projection each move their clause out
 * of `r` into a block. `r.incoming_cols` links the steps: it holds how many columns the rows have
 * at that point, so a step that changes the row shape must update it before the next one builds
 * its block. Anything still in `r` at the end is a panic, and other panics along the way rest on
 * `validate_statement` having run first.
 */
#include "oskel/queries/plan/select_planning.h"

#include <string>
#include <utility>

#include "oskel/queries/optimizer/plan_expressions.h"
#include "oskel/queries/plan/group_columns.h"
#include "oskel/queries/plan/plan_directives.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/equivalence.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/rewrite.h"

namespace oskel::queries {

namespace {

using expr::Aggregation;
using expr::CallTarget;
using expr::Operator;
using expr::Variable;

Expression column(uint64_t i) { return Expression::variable(Variable::column(i)); }

bool is_call_of(const Expression& e, CallTarget::Form form) {
  const auto* c = e.get_if<Expression::Call>();
  return c != nullptr && c->target.form() == form;
}

// Once a call is found the callback returns false, so the walk goes no deeper there, and `found`
// is not cleared by nodes visited later.
bool contains_aggregate(const Expression& root) {
  bool found = false;
  for_each_node(root, [&](const Expression& n) {
    if (is_call_of(n, CallTarget::Form::Aggregate)) found = true;
    return !found;
  });
  return found;
}

// `incoming` ends up as the read's projection, so an index handed out by `intern_column` is the
// column's number in the rows the read yields.
struct Context {
  std::vector<Expression> incoming;
  std::vector<std::pair<Expression, Expression>> key_pairs;  // (as written, after lifting)
};

// Moves the record reads of an expression into incoming columns. Plain mode lifts the arguments
// of set-function calls; lookup mode (aggregate queries) also replaces group keys by their
// lifted form and lifts the first argument of each aggregate (and the third of `percentile`).
struct LiftColumns {
  Context& ctx;
  bool lookup;
  // Callers take false to mean that the expression holds nothing that must wait for a join or a
  // grouping, so the read can evaluate it whole.
  bool changed = false;

  // The argument is first searched for set calls in plain mode. In `sum(this().x)` there are none,
  // so `this().x` is interned and the call becomes `sum(col(0))`. In `sum(unnest(this().xs))` the
  // inner pass yields `unnest(col(0))`, which stays in place, because its elements exist only
  // after the lateral join.
  Expression lift_argument(Expression argument) {
    changed = true;
    LiftColumns inner{ctx, false};
    argument = expr::rewrite(std::move(argument), inner);
    if (!inner.changed) return column(intern_column(ctx.incoming, std::move(argument)));
    return argument;
  }

  std::pair<Expression, bool> pre_visit(Expression node) {
    if (lookup) {
      // Keys are compared before the node is taken apart, so a whole key wins over its pieces.
      // With the key `this().a`, the same expression in `select` turns into the key's lifted
      // column instead of a separate record read.
      for (const auto& [written, lifted] : ctx.key_pairs) {
        if (expr::expressions_equivalent(node, written)) {
          changed = true;
          return {lifted, false};
        }
      }
    }
    if (auto* call = node.get_if<Expression::Call>()) {
      if (lookup && call->target.form() == CallTarget::Form::Aggregate) {
        // An aggregate may have no arguments, hence the size test. The second argument of a ranked
        // aggregate is left as a constant, since `aggregation_step` reads the count from it.
        if (call->args.size() >= 1) call->args[0] = lift_argument(std::move(call->args[0]));
        if (call->target.aggregation() == Aggregation::Percentile && call->args.size() == 3) {
          call->args[2] = lift_argument(std::move(call->args[2]));
        }
        return {std::move(node), false};
      }
      if (call->target.form() == CallTarget::Form::Set) {
        for (size_t i = 0; i < call->args.size(); ++i)
          call->args[i] = lift_argument(std::move(call->args[i]));
        // The arguments are finished, nested set calls included, so the walk must not enter them
        // and lift the new columns again.
        return {std::move(node), false};
      }
    }
    return {std::move(node), true};
  }
};

// For conditions that run after the lateral joins and so no longer see the record: the record
// leaves become incoming columns.
struct LiftRecordLeaves {
  Context& ctx;

  static bool is_this(const Expression& e) {
    const auto* v = e.get_if<Variable>();
    return v != nullptr && v->form() == Variable::Form::This;
  }
  // The largest piece that counts is one step from the record. For `this().a.b` the outer accessor
  // is not a leaf, so the walk goes down, `this().a` becomes a column and `.b` is applied to it
  // later. An index that is not constant is handled the same way: `this()` itself is lifted and
  // the index is visited separately.
  static bool is_record_leaf(const Expression& e) {
    if (const auto* v = e.get_if<Variable>()) {
      return v->form() == Variable::Form::This || v->form() == Variable::Form::Id;
    }
    if (const auto* a = e.get_if<Expression::Accessor>()) return is_this(a->target);
    if (const auto* x = e.get_if<Expression::Indexer>()) {
      return is_this(x->target) && x->index.kind() == expr::NodeKind::Constant;
    }
    return false;
  }

  std::pair<Expression, bool> pre_visit(Expression node) {
    if (is_record_leaf(node)) return {column(intern_column(ctx.incoming, std::move(node))), false};
    // `LiftColumns` has run over the condition before this visitor, so the arguments of a set call
    // are columns already.
    if (is_call_of(node, CallTarget::Form::Aggregate) || is_call_of(node, CallTarget::Form::Set)) {
      return {std::move(node), false};
    }
    return {std::move(node), true};
  }
};

// Replaces every subtree equivalent to `target` by `replacement`.
struct ReplaceEquivalent {
  // Both members are references, so the expressions must outlive the rewrite and must not be part
  // of what is rewritten. The replacement is not visited again.
  const Expression& target;
  const Expression& replacement;
  std::pair<Expression, bool> pre_visit(Expression node) {
    if (expr::expressions_equivalent(node, target)) return {replacement, false};
    return {std::move(node), true};
  }
};

// A balanced tree of `and` calls over the operands in order: the first half (rounded down) on
// the left. Recursion depth is the logarithm of the operand count.
Expression balanced_and(std::vector<Expression>& operands, size_t begin, size_t end) {
  // Five operands split at 2, then the right three split at 1, giving `(a and b) and (c and (d and
  // e))`. The range must not be empty, since it would split into itself without end;
  // `join_conjuncts` checks for that.
  if (end - begin == 1) return std::move(operands[begin]);
  size_t mid = begin + (end - begin) / 2;
  Expression left = balanced_and(operands, begin, mid);
  Expression right = balanced_and(operands, mid, end);
  return Expression::call(CallTarget::symbolic(Operator::And),
                          expr::Arguments<Expression>::of(std::move(left), std::move(right)));
}

std::optional<Expression> join_conjuncts(std::vector<Expression> operands) {
  if (operands.empty()) return std::nullopt;
  return balanced_and(operands, 0, operands.size());
}

// The clauses covered are those from which later steps build blocks. One left out would go on
// naming the set call after its join has turned it into a column.
template <class V>
void rewrite_all(IntermediateSelectStatement& s, V& visitor, bool include_from) {
  auto one = [&](Expression& e) { e = expr::rewrite(std::move(e), visitor); };
  if (include_from) {
    for (IntermediateFromItem& item : s.from) {
      auto* lateral = std::get_if<LateralFrom>(&item);
      if (lateral == nullptr) continue;
      // A later join stays a join: only its arguments may name an earlier join's element. The
      // same call joined twice is two joins, not the first join's element in place of the second.
      if (auto* call = lateral->expression.get_if<Expression::Call>()) {
        call->args.for_each(one);
      } else {
        one(lateral->expression);
      }
    }
  }
  for (Expression& e : s.select) one(e);
  for (Expression& e : s.group_by) one(e);
  if (s.where_clause) one(*s.where_clause);
  if (s.having) one(*s.having);
  for (IntermediateOrderingKey& k : s.order_by) one(k.expression);
}

// The value a reduction has over no rows, for intervals that received none: a count is 0, `All`
// holds and `Any` does not. Reductions without such a constant give nullopt.
std::optional<expr::Constant> fill_value(const ReductionOperation& op) {
  using K = ReductionOperation::Kind;
  switch (op.kind()) {
    case K::Count:
    case K::CountDistinct:
    case K::KivCountDistinct: return expr::Constant::from_u64(0);
    case K::ShortCircuiting:
      if (op.operation() == ShortCircuitingOperation::All) return expr::Constant::boolean(true);
      if (op.operation() == ShortCircuitingOperation::Any) return expr::Constant::boolean(false);
      return std::nullopt;
    default: return std::nullopt;
  }
}

void aggregation_step(IntermediateSelectStatement& r, std::vector<FillDirective>& fills,
                      std::deque<Block>& blocks) {
  std::vector<GroupEntry> entries;
  // The three clauses share `entries`, and its final size sets the new row width, so they must all
  // be processed before the counts below are taken.
  for (Expression& e : r.select) e = process_group_cols(std::move(e), r.group_by, entries);
  for (IntermediateOrderingKey& k : r.order_by) {
    k.expression = process_group_cols(std::move(k.expression), r.group_by, entries);
  }
  if (r.having) r.having = process_group_cols(std::move(*r.having), r.group_by, entries);

  // Both counts are taken here because `group_by` and `entries` are moved into blocks further
  // down.
  const uint64_t key_count = r.group_by.size();
  const uint64_t entry_count = entries.size();
  const LimitedValues* limited = nullptr;
  for (const GroupEntry& e : entries) {
    // This points into `entries`, so the branch that uses it must not move that vector. One
    // pointer is enough because validation requires all `top()` and `bottom()` calls to have the
    // same arguments.
    if (const auto* l = std::get_if<LimitedValues>(&e)) limited = l;
  }
  if (limited != nullptr) {
    std::optional<uint64_t> count = constant_count(limited->count);
    if (!count) panic("validation should enforce this");
    if (!r.group_by.empty()) {
      blocks.push_back(
          GroupedLimitBlock{std::move(r.group_by), {limited->value}, *count, limited->direction});
    } else {
      // Without keys the rows shrink to the single ranked value, which is why the limit and the
      // reversal are built for a width of 1.
      blocks.push_back(TransformBlock{{limited->value}});
      blocks.push_back(LimitBlock{1, *count});
      if (limited->direction == SortDirection::Descending) blocks.push_back(ReverseBlock{1});
    }
  } else {
    std::vector<Reduction> reductions = reductions_from_entries(std::move(entries));
    if (r.group_by.empty()) {
      blocks.push_back(ReducerBlock{std::move(reductions)});
    } else {
      FillValues values;
      // One value per reduction, in the same order, read before the reductions are moved into the
      // grouping block.
      for (const Reduction& red : reductions) values.push_back(fill_value(red.operation));
      const bool single_key = r.group_by.size() == 1;
      blocks.push_back(
          GroupingBlock{std::move(r.group_by), Block(ReducerBlock{std::move(reductions)})});
      if (!fills.empty()) {
        // `check_fill` refuses a fill with any other number of keys, so a validated statement does
        // not get here.
        if (!single_key) panic("assertion failed: a `fill` needs exactly one group key");
        FillDirective fill = fills.front();
        fills.erase(fills.begin());
        blocks.push_back(FillBlock{TimestampRange{fill.range.start, fill.range.end}, fill.origin,
                                   fill.interval, std::move(values)});
      }
    }
  }
  r.group_by.clear();
  r.incoming_cols = key_count + entry_count;
  // The having clause now speaks of grouped columns and takes the place of the where clause, which
  // step 5 has already emptied. Step 7 turns it into a filter.
  r.where_clause = std::move(r.having);
  r.having.reset();
}

// True for exactly `col(0)` up to `col(cols - 1)` in order. With three incoming columns, `col(0),
// col(1)` fails on size and still needs a projection.
bool is_identity(const std::vector<Expression>& select, uint64_t cols) {
  if (select.size() != cols) return false;
  for (uint64_t i = 0; i < cols; ++i) {
    if (!(select[i] == column(i))) return false;
  }
  return true;
}

}  // namespace

// Equivalent expressions share a column: `this().a` in both `select` and `order by` is read once.
// Columns are appended and never moved, so numbers given out earlier stay valid.
uint64_t intern_column(std::vector<Expression>& columns, Expression expression) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (expr::expressions_equivalent(columns[i], expression)) return i;
  }
  columns.push_back(std::move(expression));
  return columns.size() - 1;
}

// Validation uses this same function to accept the count of `top()` and `bottom()` and the
// arguments of `interval`, so what passes there can be read here. A number above UINT64_MAX gives
// nullopt instead of being cut to 64 bits.
std::optional<uint64_t> constant_count(const Expression& expression) {
  const auto* c = expression.get_if<expr::Constant>();
  if (c == nullptr || !c->is_num()) return std::nullopt;
  const value::Value v = expr::Constant::parse_json(c->num_text());
  if (v.is_decimal()) return expr::decimal_to_u64(v.as_decimal());
  if (v.is_uint128() && v.as_uint128() <= UINT64_MAX) return static_cast<uint64_t>(v.as_uint128());
  return std::nullopt;
}

QueryPlan initial_select_planning(IntermediateSelectStatement statement) {
  QueryPlan plan;
  std::deque<Block>& blocks = plan.blocks;
  std::vector<FillDirective> fills;
  IntermediateSelectStatement r;

  if (statement.from.empty()) {
    plan.input = NoSourceInput{};
    // Nothing is lifted without a source. The directives stay in `r`, where the final check panics
    // on any that remain.
    r = std::move(statement);
  } else {
    // 1. The query's shape.
    bool aggregate = !statement.group_by.empty();
    // One aggregate in any clause makes the whole query an aggregate one, so this must be settled
    // before the first item is lifted.
    auto note = [&](const Expression& e) { aggregate = aggregate || contains_aggregate(e); };
    for (const Expression& e : statement.select) note(e);
    for (const IntermediateFromItem& item : statement.from) {
      if (const auto* lateral = std::get_if<LateralFrom>(&item)) note(lateral->expression);
    }
    if (statement.where_clause) note(*statement.where_clause);
    for (const IntermediateOrderingKey& k : statement.order_by) note(k.expression);
    if (statement.having) note(*statement.having);

    std::optional<bool> order_sensitive = order_sensitive_aggregations(statement);
    std::optional<ScanDirection> direction;
    // When no aggregation depends on order, the direction stays unset in the read.
    if (order_sensitive) {
      if (*order_sensitive) statement = rewrite_bottom_calls(std::move(statement));
      direction = *order_sensitive ? ScanDirection::Backwards : ScanDirection::Forwards;
    }

    // 2. The incoming columns.
    Context ctx;
    // Keys go first because lifting the other clauses looks them up in `key_pairs`. For `select
    // this().a, sum(this().b) group by this().a` the key becomes `col(0)` and the select list
    // `col(0), sum(col(1))`.
    for (Expression& key : statement.group_by) {
      Expression written = key;
      LiftColumns lift{ctx, false};
      key = expr::rewrite(std::move(key), lift);
      if (!lift.changed) key = column(intern_column(ctx.incoming, std::move(key)));
      ctx.key_pairs.emplace_back(std::move(written), key);
    }
    auto lift_item = [&](Expression& e) {
      LiftColumns lift{ctx, aggregate};
      e = expr::rewrite(std::move(e), lift);
      // In a plain query the read computes the whole item. In an aggregate query an unchanged
      // item, such as `count()` or a constant, stays as written for the grouping step.
      if (!aggregate && !lift.changed) e = column(intern_column(ctx.incoming, std::move(e)));
    };
    for (Expression& e : statement.select) lift_item(e);
    for (IntermediateOrderingKey& k : statement.order_by) lift_item(k.expression);
    if (statement.having) lift_item(*statement.having);

    if (!std::holds_alternative<ReadFrom>(statement.from.front()))
      panic("first from clause item cannot be a join");
    std::string source = std::move(std::get<ReadFrom>(statement.from.front()).name);
    std::vector<IntermediateFromItem> joins;
    for (size_t i = 1; i < statement.from.size(); ++i) {
      auto* lateral = std::get_if<LateralFrom>(&statement.from[i]);
      if (lateral == nullptr) panic("subsequent from clause items must be joins");
      LiftColumns lift{ctx, false};
      lateral->expression = expr::rewrite(std::move(lateral->expression), lift);
      if (!lift.changed)
        lateral->expression = column(intern_column(ctx.incoming, std::move(lateral->expression)));
      joins.push_back(std::move(*lateral));
    }

    std::vector<Expression> read_conjuncts;
    std::vector<Expression> post_join;
    if (statement.where_clause) {
      for (Expression& c : conjuncts(std::move(*statement.where_clause))) {
        LiftColumns lift{ctx, false};
        c = expr::rewrite(std::move(c), lift);
        // A conjunct without set calls still reads the record directly and can be checked during
        // the read. In `this().a = 1 and unnest(this().tags) = 2` the first half goes to the read,
        // while the second waits for the join.
        if (!lift.changed) {
          read_conjuncts.push_back(std::move(c));
        } else {
          LiftRecordLeaves leaves{ctx};
          post_join.push_back(expr::rewrite(std::move(c), leaves));
        }
      }
    }
    PlannedDirectives directives = plan_directives(std::move(statement.directives));
    fills = std::move(directives.fills);

    // 3. The read, and the remainder.
    ReadInput read;
    read.source = std::move(source);
    read.condition = join_conjuncts(std::move(read_conjuncts));
    read.directives = std::move(directives.plan);
    read.scan_direction = direction;
    r = std::move(statement);
    r.from = std::move(joins);
    r.where_clause = join_conjuncts(std::move(post_join));
    r.directives.clear();
    // Taken after the last expression was interned and before the next line moves the list away.
    r.incoming_cols = ctx.incoming.size();
    read.projection = std::move(ctx.incoming);
    plan.input = std::move(read);
  }

  // 4. Lateral joins, first to last.
  while (!r.from.empty()) {
    IntermediateFromItem item = std::move(r.from.front());
    // The join leaves `r.from` before the rewrite, so the expression being searched for is not
    // itself replaced.
    r.from.erase(r.from.begin());
    auto* lateral = std::get_if<LateralFrom>(&item);
    if (lateral == nullptr) panic("subsequent from clause items must be joins");
    const auto* call = lateral->expression.get_if<Expression::Call>();
    if (call == nullptr || call->target.form() != CallTarget::Form::Set || call->args.size() != 1) {
      panic("set function name and arity should be validated");
    }
    const uint64_t element_column = r.incoming_cols;
    // The element is appended after the existing columns. With two columns and `unnest(col(0))`,
    // it becomes `col(2)`, each equivalent call in `r` is replaced by that, and the width grows to
    // 3.
    blocks.push_back(UnnestBlock{r.incoming_cols, call->args[0]});
    const Expression element = column(element_column);
    ReplaceEquivalent replace{lateral->expression, element};
    rewrite_all(r, replace, true);
    r.incoming_cols = element_column + 1;
  }

  // 5. What the read could not check.
  if (r.where_clause) {
    blocks.push_back(FilterBlock{r.incoming_cols, std::move(*r.where_clause)});
    // The slot must be empty here, because aggregation puts the having clause into it.
    r.where_clause.reset();
  }

  // 6. Aggregation.
  bool aggregate = !r.group_by.empty();
  // Worked out again from the remainder, since queries without a source skipped the earlier test.
  for (const Expression& e : r.select) aggregate = aggregate || contains_aggregate(e);
  if (r.where_clause) aggregate = aggregate || contains_aggregate(*r.where_clause);
  for (const IntermediateOrderingKey& k : r.order_by)
    aggregate = aggregate || contains_aggregate(k.expression);
  if (r.having) aggregate = aggregate || contains_aggregate(*r.having);
  if (aggregate) aggregation_step(r, fills, blocks);

  // 7. The having clause.
  if (r.where_clause) {
    blocks.push_back(FilterBlock{r.incoming_cols, std::move(*r.where_clause)});
    r.where_clause.reset();
  }

  // 8. Distinct.
  if (r.distinct) {
    // The select list is copied, as the final projection still needs it. Sorting afterwards works
    // because validation lets a distinct query order only by its select columns.
    blocks.push_back(DistinctBlock{r.incoming_cols, r.select});
    r.distinct = false;
  }

  // 9. Ordering and limit.
  if (!r.order_by.empty()) {
    std::vector<SortKey> key;
    for (IntermediateOrderingKey& k : r.order_by)
      key.push_back(SortKey{std::move(k.expression), k.direction});
    r.order_by.clear();
    // The sort takes the limit with it, so no separate limit block follows.
    blocks.push_back(SortBlock{r.incoming_cols, std::move(key), r.limit});
    r.limit.reset();
  } else if (r.limit) {
    blocks.push_back(LimitBlock{r.incoming_cols, *r.limit});
    r.limit.reset();
  }

  // 10. The final projection.
  if (!is_identity(r.select, r.incoming_cols)) {
    // Projection comes last because a sort key need not be selected: `select this().a order by
    // this().b` carries two columns up to here and then drops the second.
    const uint64_t n = r.select.size();
    blocks.push_back(TransformBlock{std::move(r.select)});
    r.select.clear();
    for (uint64_t i = 0; i < n; ++i) r.select.push_back(column(i));
    r.incoming_cols = n;
  }

  // 11. Nothing may be left.
  if (!is_identity(r.select, r.incoming_cols) || r.distinct || !r.from.empty() || r.where_clause ||
      !r.group_by.empty() || r.having || r.limit || !r.order_by.empty() || !r.directives.empty()) {
    panic("expected query to be fully planned; remainder is " + intermediate_select_debug(r));
  }
  return plan;
}

}  // namespace oskel::queries
