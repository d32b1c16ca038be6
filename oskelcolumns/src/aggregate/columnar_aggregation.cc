/*
 * Compiles the keys and reductions of a grouped aggregation and runs them into a group table.
 * `fill_group_table` plans which reductions the key-cardinality step takes and which the
 * incremental step takes, then runs both in that order over the same table. The text helpers
 * render keys and reductions as bracketed lists.
 */
#include "oskel/columns/aggregate/columnar_aggregation.h"

#include "oskel/columns/aggregate/dense_group_aggregation.h"
#include "oskel/columns/aggregate/incremental_aggregation.h"
#include "oskel/columns/aggregate/key_cardinality_aggregation.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::columns {

// The entry must be vacant, since inserting into an occupied one panics.
GroupValues& insert_group_with_initial_values(ColumnGroupTable::Entry entry,
                                              const std::vector<ReductionSpec>& specs) {
  return entry.insert(initial_group_values(specs));
}

namespace detail {

namespace {

void append_expression(const expr::Expression& e, std::string& out) {
  if (!expr::display_source(e, out)) out += "?";
}

}  // namespace

std::string reductions_text(std::span<const ColumnReduction> reductions) {
  std::string out = "[";
  for (std::size_t i = 0; i < reductions.size(); ++i) {
    if (i) out += ", ";
    out += reduction_display_text(reductions[i].operation);
    out += "(";
    for (std::size_t j = 0; j < reductions[i].arguments.size(); ++j) {
      if (j) out += ", ";
      append_expression(reductions[i].arguments[j], out);
    }
    out += ")";
  }
  return out + "]";
}

std::string keys_text(std::span<const expr::Expression> keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    append_expression(keys[i], out);
  }
  return out + "]";
}

Result<CompiledAggregation> compile_aggregation(ColumnSpanReadContext& context,
                                                std::vector<expr::Expression> keys,
                                                std::vector<ColumnReduction> reductions) {
  CompiledAggregation out;
  out.keys.reserve(keys.size());
  for (expr::Expression& k : keys)
    out.keys.push_back(OSKEL_TRY(compile_projection_expression(std::move(k))));
  out.specs.reserve(reductions.size());
  for (std::size_t i = 0; i < reductions.size(); ++i)
    out.specs.push_back(OSKEL_TRY(build_reduction_spec(std::move(reductions[i]), i, context)));
  return out;
}

Result<void> fill_group_table(runtime::TaskExecutionContext& task, ColumnSpanReadContext& context,
                              std::span<const CompiledColumnExpression> keys,
                              const std::vector<ReductionSpec>& specs, const RowMask& mask,
                              ColumnGroupTable& table, IncrementalPath path) {
  // Without keys all rows form one group, which has to exist even when the mask selects no row.
  // The table must not hold the empty key yet.
  if (keys.empty()) (void)insert_group_with_initial_values(table.entry({}), specs);
  CardinalityPlan plan =
      OSKEL_TRY(plan_cardinality_aggregation(context, keys, std::span<const ReductionSpec>(specs)));
  // The move edits the plan, so it has to come before the cardinality step is given that plan.
  if (path == IncrementalPath::Fastest && dense_grouping_applies(keys, mask))
    OSKEL_TRY(move_integer_specs_to_dense_grouping(context, plan));
  // The count passed is that of all specs, not of this step's share, so that a group has room for
  // the results of both steps.
  OSKEL_TRY(aggregate_with_key_cardinality(task, context, keys, mask, specs.size(), plan, table));
  // Keys alone are collected only when there are no reductions and the table is still empty; with
  // no keys, the group inserted at the start rules that out.
  if (!specs.empty() || !table.empty())
    return aggregate_incremental(task, context, keys, mask, specs.size(),
                                 std::span<const ReductionSpec* const>(plan.incremental_specs),
                                 table, path);
  return aggregate_incremental_keys(task, context, keys, mask, table, path);
}

}  // namespace detail

}  // namespace oskel::columns
