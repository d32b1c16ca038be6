#pragma once

// Grouped reductions over aligned runs: the argument (slot 0) and the group key columns (slots
// 1 … n) are aligned, and each merged run updates its group once, weighted by the run's row
// count: count, sum, min, max, last and first (which also serves all, any and any(true)). The
// group of a merged run is created whether or not the argument has a value there. Each merged run
// pushes one progress mark; the driver checks the task once per fill of 256 marks.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/columns/read/chunk/aligned_cursors.h"
#include "oskel/columns/read/chunk/run_source.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/panic.h"
#include "oskel/value/functions/group_update.h"
#include "oskel/value/functions/inline_list.h"
#include "oskel/value/functions/numeric_sum.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

enum class GroupedReduction : std::uint8_t { Count, Sum, Min, Max, Last, First };

// The state of one group; the reduction decides which fields it uses.
struct GroupedState {
  std::uint64_t count = 0;
  value::NumericSum sum;
  value::Value value = value::Value::absent();

  // The reduction's result: a count, the weighted sum (absent after a number in another form or
  // an overflow), or the kept value.
  value::Value result(GroupedReduction reduction) const;
  // The same, moved out of the state.
  value::Value take_result(GroupedReduction reduction);
};

using GroupTable = boost::unordered_flat_map<value::InlineList, GroupedState, value::GroupKeyHash,
                                             value::InlineListEq>;

// Updates a group's state with the value of a merged run of `weight` rows.
void update_grouped_state(GroupedReduction reduction, GroupedState& state, value::Value v,
                          std::uint64_t weight);

inline constexpr std::uint64_t kGroupedProgressCapacity = 256;

class GroupedStep final : public ProgressSource {
 public:
  // `cursors` are tagged with slots 0 … keys; the table outlives the step. With `covering`, one
  // more cursor at slot keys + 1 only covers rows (its values are dropped), so that rows where
  // neither the argument nor any key has a value still join the group of the absent key.
  GroupedStep(GroupedReduction reduction, AlignedCursors cursors, std::size_t keys,
              GroupTable& table, bool covering = false)
      : reduction_(reduction), cursors_(std::move(cursors)), table_(&table), covering_(covering) {
    key_.reserve(keys);
    for (std::size_t i = 0; i < keys; ++i) key_.push_back(value::Value::absent());
  }
  Result<bool> fill(ProgressChunk& chunk) override;

 private:
  void clear_slots() {
    argument_ = value::Value::absent();
    for (value::Value& k : key_) k = value::Value::absent();
  }

  GroupedReduction reduction_;
  AlignedCursors cursors_;
  GroupTable* table_;
  bool covering_ = false;
  // The group of the last merged run: the next run of the same key needs no lookup. Table
  // entries move only on an insertion, which sets these again.
  const value::InlineList* last_key_ = nullptr;
  GroupedState* last_state_ = nullptr;
  value::Value argument_ = value::Value::absent();
  std::vector<value::Value> key_;
};

// Drives a progress source to its end in chunks of `capacity` marks, checking the task after
// each fill that added marks.
Result<void> drive_progress(ProgressSource& source, runtime::TaskExecutionContext& task,
                            std::uint64_t capacity = kGroupedProgressCapacity);

}  // namespace oskel::columns
