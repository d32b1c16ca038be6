/*
 * Folds aligned column values into one aggregate state per distinct key and emits a progress entry
 * for each aligned run. GroupedStep::fill pulls a run from its cursors, sorts the delivered values
 * into argument and key slots, finds or creates the table entry for that key, and folds the
 * argument in. drive_progress repeats fill until a chunk stays empty, so the aggregates end up in
 * the table, not in the chunks.
 */
#include "oskel/columns/read/chunk/grouped_steps.h"

namespace oskel::columns {

using value::Value;

// Clones, so the state can go on being updated afterwards, unlike take_result, which moves the sum
// or value out.
Value GroupedState::result(GroupedReduction reduction) const {
  switch (reduction) {
    case GroupedReduction::Count: return Value::decimal(value::Decimal::from_u64(count));
    case GroupedReduction::Sum: return sum.sum().is_absent() ? Value::absent() : sum.sum().clone();
    default: return value.is_absent() ? Value::absent() : value.clone();
  }
}

Value GroupedState::take_result(GroupedReduction reduction) {
  switch (reduction) {
    case GroupedReduction::Count: return Value::decimal(value::Decimal::from_u64(count));
    case GroupedReduction::Sum: return sum.take_sum();
    default: return std::exchange(value, Value::absent());
  }
}

void update_grouped_state(GroupedReduction reduction, GroupedState& state, Value v,
                          std::uint64_t weight) {
  switch (reduction) {
    case GroupedReduction::Count: state.count += weight; return;
    case GroupedReduction::Sum: state.sum.add_weighted(std::move(v), weight); return;
    case GroupedReduction::Min:
      // An absent value marks a state with no input yet, so the first value is stored without a
      // comparison. On a tie the earlier value stays.
      if (state.value.is_absent() || Value::compare(v, state.value) < 0)
        state.value = std::move(v).into_owned_tree();
      return;
    case GroupedReduction::Max:
      if (state.value.is_absent() || Value::compare(v, state.value) > 0)
        state.value = std::move(v).into_owned_tree();
      return;
    case GroupedReduction::Last:
      if (state.value.is_absent() || !Value::eq(state.value, v))
        state.value = std::move(v).into_owned_tree();
      return;
    case GroupedReduction::First:
      if (state.value.is_absent()) state.value = std::move(v).into_owned_tree();
      return;
  }
}

Result<bool> GroupedStep::fill(ProgressChunk& chunk) {
  while (chunk.has_capacity() && !cursors_.empty()) {
    // Slot 0 is the argument and slots 1 to key_.size() are the key parts. With two key parts,
    // slots 1 and 2 fill key_[0] and key_[1], and slot 3 is accepted and dropped only when
    // covering_ is set.
    auto run = cursors_.next_aligned_run([&](std::uint64_t slot, Value v) {
      if (slot == 0) {
        argument_ = std::move(v);
        return;
      }
      if (slot == key_.size() + 1 && covering_) return;
      if (slot > key_.size()) panic("index out of bounds: the slot is " + std::to_string(slot));
      key_[static_cast<std::size_t>(slot - 1)] = std::move(v);
    });
    if (!run) {
      clear_slots();
      return fail(std::move(run).error());
    }
    const std::span<const Value> key(key_);
    // Neighbouring runs with an equal key skip the lookup. Both cached pointers point into table_,
    // so its entries must keep their addresses while others are inserted.
    if (last_state_ == nullptr || !value::InlineList::slices_equal(last_key_->as_slice(), key)) {
      auto it = table_->find(key);
      if (it == table_->end())
        it = table_->emplace(value::InlineList::owned_copy_of(key), GroupedState{}).first;
      last_key_ = &it->first;
      last_state_ = &it->second;
    }
    // The entry above exists even when the argument is absent, so such a key still forms a group,
    // with a count of 0.
    if (argument_.is_present())
      update_grouped_state(reduction_, *last_state_, std::exchange(argument_, Value::absent()),
                           (*run)->count);
    clear_slots();
    chunk.push((*run)->row, 1, Progress{});
  }
  return cursors_.empty();
}

Result<void> drive_progress(ProgressSource& source, runtime::TaskExecutionContext& task,
                            std::uint64_t capacity) {
  ProgressChunk chunk(capacity);
  for (;;) {
    chunk.clear();
    OSKEL_TRY(source.fill(chunk));
    // The empty chunk ends the loop; the flag that fill returns is not looked at.
    if (chunk.empty()) return {};
    OSKEL_TRY(task.check_budget());
  }
}

}  // namespace oskel::columns
