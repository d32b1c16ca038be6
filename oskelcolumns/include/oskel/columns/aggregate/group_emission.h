#pragma once

// The last step of a grouped columnar aggregation: every group of the table becomes one row,
// handed to the group consumer (any `ChunkRowConsumer`: a sink, a limited or labelled limited
// sink, a linked stage, an accumulator). A group row holds the K key values (views into the
// table, which outlives the call) and then the R reduction values (moved out of the group).
// Groups leave in key order (`ColumnGroupTable::in_key_order`), so the rows never depend on the
// hash seed and the linked fill and windowed stages receive them in time order. The task is
// checked once per group before its row is built; the walk ends at the first error or at a stop.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "oskel/columns/aggregate/column_group_table.h"
#include "oskel/columns/read/chunk/chunk_row_consumer.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

template <ChunkRowConsumer Consumer>
Result<void> emit_aggregated_groups(ColumnGroupTable& table, runtime::TaskExecutionContext& task,
                                    std::uint64_t keys, std::uint64_t reductions,
                                    Consumer& consumer) {
  const std::size_t k = static_cast<std::size_t>(keys);
  const std::size_t r = static_cast<std::size_t>(reductions);
  std::vector<value::Value> row;
  row.reserve(k + r);
  for (const ColumnGroupTable::GroupRef& group : table.in_key_order()) {
    OSKEL_TRY(task.check_budget());
    for (std::size_t i = 0; i < k; ++i) {
      const value::Value* key = i < group.key.size() ? &group.key[i] : nullptr;
      row.push_back(key && key->is_present() ? key->view() : value::Value::absent());
    }
    GroupValues values = std::exchange(*group.values, GroupValues{});
    for (std::size_t j = 0; j < r; ++j)
      row.push_back(j < values.size() ? std::move(values[j]) : value::Value::absent());
    values.clear();
    Result<RowAnswer> answer = consumer.consume(std::span<const value::Value>(row));
    row.clear();
    if (!answer) return fail(std::move(answer).error());
    if (*answer == RowAnswer::Stop) return {};
  }
  return {};
}

// The consumer of the metric series definition search: a label in front of a copy of each row,
// then a row limit shared by every aggregation of one caller, then the sink. The stop cell and
// the stopped flag tell the caller, after the aggregation, how the sink answered.
template <class Sink = value::RowSink>
class LabelledLimitedSinkConsumer final {
 public:
  LabelledLimitedSinkConsumer(std::string label, std::uint64_t& count, const std::uint64_t& limit,
                              Sink& sink, RowAnswer& stop_cell, bool& stopped)
      : label_(std::move(label)),
        count_(&count),
        limit_(&limit),
        sink_(&sink),
        stop_cell_(&stop_cell),
        stopped_(&stopped) {}

  Result<RowAnswer> consume(std::span<const value::Value> row) {
    if (*count_ >= *limit_) {
      *stop_cell_ = RowAnswer::Stop;
      *stopped_ = true;
      return RowAnswer::Stop;
    }
    std::vector<value::Value> labelled;
    labelled.reserve(row.size() + 1);
    labelled.push_back(value::Value::string(label_));
    for (const value::Value& v : row) labelled.push_back(v.clone());
    ++*count_;
    Result<RowAnswer> answer = sink_->push_row(std::span<const value::Value>(labelled));
    if (!answer) return answer;
    *stop_cell_ = *answer;
    if (*answer == RowAnswer::Stop) *stopped_ = true;
    return answer;
  }

 private:
  std::string label_;
  std::uint64_t* count_;
  const std::uint64_t* limit_;
  Sink* sink_;
  RowAnswer* stop_cell_;
  bool* stopped_;
};

}  // namespace oskel::columns
