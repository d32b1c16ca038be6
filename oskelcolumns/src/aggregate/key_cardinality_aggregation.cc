/*
 * Groups rows by combining row masks, as an alternative to folding rows one by one. Planning
 * estimates how many key combinations there can be and splits the reductions into those answered
 * from encoded columns under a mask and those left for incremental aggregation. Execution turns
 * the distinct values of each key into masks, intersects one mask per key for each combination,
 * and reduces the argument columns over every intersection that still selects rows. The plan keeps
 * pointers into the caller's keys and specs, so both must outlive it.
 */
#include "oskel/columns/aggregate/key_cardinality_aggregation.h"

#include <limits>
#include <utility>

#include "oskel/columns/encodings/encoded_operations.h"
#include "oskel/columns/restrict/cost.h"
#include "oskel/std/panic.h"
#include "oskel/std/saturate.h"

namespace oskel::columns {

using value::Value;

namespace {

// Only dictionary and split columns give a count here; any other encoding yields nullopt, which
// makes a key ineligible in the planner.
std::optional<std::uint64_t> descriptor_cardinality(const ColumnDescriptor& d) {
  using V = ColumnDescriptor::Variant;
  if (d.variant() != V::DictionaryString && d.variant() != V::DictionaryAny &&
      d.variant() != V::Split)
    return std::nullopt;
  return d.distinct_count();
}

const ColumnPathBuf& plain_column_path(const CompiledColumnExpression& e) {
  if (!e.is_plain_column || e.input.empty()) panic("already checked");
  return e.input.front();
}

ColumnRestriction equal_to(Value v) {
  return ColumnRestriction::comparison(expr::Operator::Equal, std::move(v),
                                       CaseSensitivity::Sensitive);
}

Value reduction_result(ReductionValue r) { return r.value ? std::move(*r.value) : Value::absent(); }

// The rows, within the input mask, on which one key column holds this value; an absent value
// stands for the rows that matched none of the distinct values.
struct ValueMask {
  Value value;
  RowMask mask;
};

// One value mask per distinct value of the key's column among the input rows, then the rows left
// over under the absent value; `each` sees every (value, mask) pair as it is made and answers
// whether to go on... it always goes on, its errors end the walk.
template <class Each>
Result<void> for_each_value_mask(runtime::TaskExecutionContext& task,
                                 ColumnSpanReadContext& context, const LogicalColumn& column,
                                 const RowMask& mask, Each&& each) {
  // Starts as the whole input and shrinks with each value. With rows 0 to 4 selected, "a" on 0 and
  // 2 and "b" on 3, the callback gets {0, 2}, {3} and finally absent with {1, 4}.
  RowMask remaining = mask;
  LogicalDistinctValues distinct(OSKEL_TRY(distinct_encoded_column(mask, column, context.span())));
  while (std::optional<Value> v = distinct.next()) {
    OSKEL_TRY(task.check_budget());
    // Each value restricts a fresh copy of the input mask, and the subtraction has to come before
    // the mask is moved into the callback.
    RowMask value_mask = mask;
    OSKEL_TRY(restrict_encoded_column(column, equal_to(v->view()), context.span(), value_mask));
    remaining.subtract(value_mask);
    OSKEL_TRY(each(std::move(*v), std::move(value_mask)));
  }
  if (!remaining.selects_none()) OSKEL_TRY(each(Value::absent(), std::move(remaining)));
  return {};
}

// Writes one slot per given spec and leaves the others untouched, so incremental results can share
// the same group. Every argument must be a plain column, otherwise plain_column_path panics; the
// planner puts only such specs in mask_specs.
Result<void> reduce_into(runtime::TaskExecutionContext& task, ColumnSpanReadContext& context,
                         const std::vector<const ReductionSpec*>& specs, const RowMask& mask,
                         GroupValues& values) {
  for (const ReductionSpec* spec : specs) {
    OSKEL_TRY(task.check_budget());
    SharedLogicalColumn column =
        OSKEL_TRY(context.resolve_logical_column(plain_column_path(spec->argument)));
    ReductionValue r =
        OSKEL_TRY(reduce_encoded_column(mask, spec->operation, *column, context.span()));
    values.at(static_cast<std::size_t>(spec->slot)) = reduction_result(std::move(r));
  }
  return {};
}

// How one key position is filled in the current combination: Incremental takes the value being
// streamed by the outer walk, ValueIndex picks an entry from that key's stored list of masks.
enum class ChoiceKind : std::uint8_t { Incremental, ValueIndex };
struct KeyChoice {
  ChoiceKind kind = ChoiceKind::Incremental;
  std::size_t index = 0;
};

// Context for the enumeration under a single value of the incremental key. The pointers borrow
// from the caller's frame, so a state is valid only during that one callback.
struct VisitState {
  runtime::TaskExecutionContext* task;
  ColumnSpanReadContext* context;
  std::size_t incremental;
  const Value* incremental_value;
  const RowMask* incremental_mask;
  std::vector<Value> key_buffer;
  ColumnGroupTable* table;
  std::size_t specs;
  const std::vector<const ReductionSpec*>* mask_specs;
};

// Recursively walks the cross product of the stored value lists, then builds one group at full
// depth. The incremental key has no list and is stepped over without branching, so lists of 2 and
// 3 values around it give 6 leaves per streamed value.
Result<void> enumerate_key_groups(std::size_t depth, std::vector<KeyChoice>& choices,
                                  std::size_t keys,
                                  const std::vector<std::optional<std::vector<ValueMask>>>& table,
                                  VisitState& state) {
  while (depth < keys) {
    if (!table[depth]) {
      choices[depth] = {ChoiceKind::Incremental, depth};
      ++depth;
      continue;
    }
    for (std::size_t i = 0; i < table[depth]->size(); ++i) {
      choices[depth] = {ChoiceKind::ValueIndex, i};
      OSKEL_TRY(enumerate_key_groups(depth + 1, choices, keys, table, state));
    }
    return {};
  }
  // The streamed value's mask is the starting point, and each other key can only narrow it. Every
  // position of key_buffer is rewritten at each leaf, so nothing carries over from the previous
  // combination.
  RowMask group_mask = *state.incremental_mask;
  state.key_buffer[state.incremental] =
      state.incremental_value->is_present() ? state.incremental_value->clone() : Value::absent();
  for (std::size_t p = 0; p < keys; ++p) {
    OSKEL_TRY(state.task->check_budget());
    if (p == state.incremental) continue;
    if (!table[p]) panic("not the incremental group");
    if (choices[p].kind != ChoiceKind::ValueIndex) panic("not incremental");
    const ValueMask& entry = (*table[p])[choices[p].index];
    group_mask.and_assign(entry.mask);
    state.key_buffer[p] = entry.value.is_present() ? entry.value.clone() : Value::absent();
  }
  // Combinations that occur in no row stop here, before table.entry, so they never create a group.
  if (group_mask.selects_none()) return {};
  GroupValues& values = group_slots(state.table->entry(state.key_buffer), state.specs);
  return reduce_into(*state.task, *state.context, *state.mask_specs, group_mask, values);
}

}  // namespace

std::optional<std::uint64_t> logical_column_cardinality(const LogicalColumn& column) {
  if (column.missing()) return 0;
  if (const LogicalColumn::Single* s = column.single())
    return descriptor_cardinality(s->descriptor);
  const LogicalColumn::Merged* m = column.merged();
  if (!m->exact || m->nested.size() != 1) return std::nullopt;
  // The sum is an upper bound, since a value present in both parts counts twice: 3 and 2 give 5
  // even if they share one. It saturates instead of wrapping, so a huge count cannot look small to
  // the planner.
  std::optional<std::uint64_t> a = descriptor_cardinality(*m->exact);
  std::optional<std::uint64_t> b = descriptor_cardinality(m->nested.front().descriptor);
  if (!a || !b) return std::nullopt;
  if (*a > std::numeric_limits<std::uint64_t>::max() - *b)
    return std::numeric_limits<std::uint64_t>::max();
  return *a + *b;
}

// Either all keys end up in keys_with_cardinality or none do. When a key or a limit rules the
// approach out, the list is cleared and every spec goes to the incremental side.
Result<CardinalityPlan> plan_cardinality_aggregation(ColumnSpanReadContext& context,
                                                     std::span<const CompiledColumnExpression> keys,
                                                     std::span<const ReductionSpec> specs) {
  CardinalityPlan plan;
  bool eligible = true;
  std::uint64_t combinations = 1;
  for (const CompiledColumnExpression& key : keys) {
    std::optional<std::uint64_t> cardinality;
    if (key.is_plain_column && !key.input.empty()) {
      SharedLogicalColumn column = OSKEL_TRY(context.resolve_logical_column(key.input.front()));
      // A trial equality restriction tells whether the column can be restricted by value at all,
      // which for_each_value_mask depends on.
      if (cost_logical_restriction(*column, equal_to(Value::null())).kind !=
          Costing::Kind::Unsupported)
        cardinality = logical_column_cardinality(*column);
    }
    if (!cardinality) {
      plan.keys_with_cardinality.clear();
      eligible = false;
      break;
    }
    plan.keys_with_cardinality.push_back({&key, *cardinality});
    // One is added per key for the group of rows without a value, so cardinalities 3 and 4 give 4
    // * 5 = 20 combinations. At the maximum nothing is added, as that would wrap to 0.
    combinations =
        saturating_mul<std::uint64_t>(combinations, *cardinality + (*cardinality < UINT64_MAX));
  }

  // Whether each spec's argument column answers its operation, resolved once.
  std::vector<bool> supported(specs.size(), false);
  std::vector<bool> low(specs.size(), false);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const ReductionSpec& spec = specs[i];
    if (!spec.argument.is_plain_column || spec.argument.input.empty()) continue;
    SharedLogicalColumn column =
        OSKEL_TRY(context.resolve_logical_column(spec.argument.input.front()));
    supported[i] = supports_encoded_reduction(*column, spec.operation);
    std::optional<std::uint64_t> c = logical_column_cardinality(*column);
    low[i] = c && *c < 4;
  }
  // The first spec that is unsupported or not low (four or more distinct values, or an unknown
  // count) selects the general limit. If there is none, the low-cardinality limit applies, and
  // that includes an empty spec list.
  bool all_low = true;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (supported[i] && low[i]) continue;
    all_low = false;
    if (combinations > kMaxKeyCombinations) {
      plan.keys_with_cardinality.clear();
      eligible = false;
    }
    break;
  }
  if (all_low && combinations > kMaxLowCardinalityKeyCombinations) {
    plan.keys_with_cardinality.clear();
    eligible = false;
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (eligible && supported[i])
      plan.mask_specs.push_back(&specs[i]);
    else
      plan.incremental_specs.push_back(&specs[i]);
  }
  return plan;
}

Result<void> aggregate_with_key_cardinality(runtime::TaskExecutionContext& task,
                                            ColumnSpanReadContext& context,
                                            std::span<const CompiledColumnExpression> keys,
                                            const RowMask& mask, std::size_t specs,
                                            const CardinalityPlan& plan, ColumnGroupTable& table) {
  if (keys.empty()) {
    // Without keys there is a single group under the empty key. It is created before the mask is
    // tested, so it exists even when no row is selected.
    GroupValues& values = group_slots(table.entry({}), specs);
    if (mask.selects_none()) return {};
    return reduce_into(task, context, plan.mask_specs, mask, values);
  }
  const auto& with = plan.keys_with_cardinality;
  // With no mask specs there is work only when the query has no reductions at all; the walk then
  // just registers the key groups. If reductions exist but all are incremental, their own pass
  // creates the groups.
  if (!plan.mask_specs.empty()) {
    if (with.empty()) panic("keys_with_cardinality.len() != 0");
  } else if (specs != 0 || with.empty()) {
    return {};
  }
  const std::size_t n = with.size();
  // The key with the highest cardinality is streamed one mask at a time while the others are held
  // in memory. For 3, 50 and 4 that stores at most 4 + 5 masks, counting the absent ones, and not
  // the 51 of the middle key. On a tie the first key wins.
  std::uint64_t widest = 0;
  for (const KeyWithCardinality& k : with) widest = std::max(widest, k.cardinality);
  std::optional<std::size_t> incremental;
  for (std::size_t i = 0; i < n && !incremental; ++i)
    if (with[i].cardinality == widest) incremental = i;
  if (!incremental) panic("just found");

  std::vector<std::optional<std::vector<ValueMask>>> value_masks(n);
  for (std::size_t d = 0; d < n; ++d) {
    if (d == *incremental) continue;
    SharedLogicalColumn column =
        OSKEL_TRY(context.resolve_logical_column(plain_column_path(*with[d].key)));
    std::vector<ValueMask> list;
    OSKEL_TRY(
        for_each_value_mask(task, context, *column, mask, [&](Value v, RowMask m) -> Result<void> {
          list.push_back({std::move(v), std::move(m)});
          return {};
        }));
    // Each selected row falls under some value or under the absent remainder, so an empty list is
    // possible only for an empty mask.
    if (!(mask.selects_none() || !list.empty()))
      panic("assertion failed: mask.len() == 0 || value_masks.len() != 0");
    value_masks[d] = std::move(list);
  }

  SharedLogicalColumn column =
      OSKEL_TRY(context.resolve_logical_column(plain_column_path(*with[*incremental].key)));
  // The streamed key drives the outer loop: each of its values runs the full enumeration over the
  // stored masks, and v and m stay alive in the callback while state points at them.
  return for_each_value_mask(task, context, *column, mask, [&](Value v, RowMask m) -> Result<void> {
    VisitState state{&task, &context, *incremental, &v, &m, {}, &table, specs, &plan.mask_specs};
    state.key_buffer.resize(n);
    for (Value& k : state.key_buffer) k = Value::absent();
    std::vector<KeyChoice> choices(n);
    return enumerate_key_groups(0, choices, n, value_masks, state);
  });
}

}  // namespace oskel::columns
