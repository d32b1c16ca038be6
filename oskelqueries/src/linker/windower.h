#pragma once

// The windower: the one operator behind every group by (grouping, windowed grouping, sort,
// windowed sort and grouped limit). It files every row under an open window (a run of
// consecutive rows with equal window keys; without a window key every row joins one window that
// completes only at the end of the input), keeps per window the state its policy needs, and
// flushes completed windows in the order they were opened, every window once the input has
// ended. The policies live beside it: group_by_aggregation.cc (groupings, over the tables of
// group_by_tables.h and group_by_flat_counts.h), group_by_sort_heap.cc and group_by_limit.cc.
//
// A step drives the upstream until a window completes, the input ends or the sink stops; then it
// flushes. A stop answer of the sink ends the stream for good: what is held is dropped and every
// later step answers finished without running the upstream. The windower raises no error of its
// own: the upstream's, the task check's and the sink's pass through unchanged.
//
// A policy supplies `Table` (one window's state, default-constructed empty without storage),
// `update` (one row into a window's table; may emit rows itself and so set `stopped`) and
// `emit` (a taken table into the sink, the window key leading where the policy shows it), and
// may supply `refuses` (whether a window's table would ignore the row: then it is not updated).

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "operators.h"
#include "oskel/queries/linker/reductions.h"
#include "oskel/std/panic.h"
#include "oskel/value/functions/group_update.h"
#include "oskel/value/functions/inline_list.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/json/grouped_limit_rows.h"

namespace oskel::queries::linker_detail {

// A key expression as the group update evaluates it.
struct KeyExpression {
  explicit KeyExpression(expr::CompiledExpression e)
      : expression(std::move(e)), column(expression.root().column_read()) {}
  expr::CompiledExpression expression;
  // The column when the key is a bare `col(N)` (the usual key): the row's cell is the key value.
  std::optional<uint64_t> column;
  value::Value evaluate(const EvaluationEnvironment& env, std::span<const value::Value> row) const {
    return expression.evaluate(env.now, row);
  }
};
using GroupKeys = value::GroupingKeys<KeyExpression>;

// A cell filled once by the linker and taken once by the operator's constructor.
template <class T>
class TakeOnce {
 public:
  TakeOnce() = default;
  explicit TakeOnce(T v) : value_(std::move(v)) {}
  T take() {
    if (!value_) panic("attempt to take from uninitialized cell");
    T v = std::move(*value_);
    value_.reset();
    return v;
  }

 private:
  std::optional<T> value_;
};

// The row evaluators of the row-to-window step: the window key, when the block has one, and the
// group key expressions with their scratch row.
struct GroupKeyPart {
  std::optional<expr::CompiledExpression> window_key;
  GroupKeys keys;
};

enum class GroupStatus : uint8_t { Open = 0, Completed = 1, Flushed = 2 };

template <class Table>
struct OpenGroup {
  value::Value window_key;  // owned; absent without a window key or when it gave no value
  Table groups;
  GroupStatus status = GroupStatus::Open;
};

// What a policy's update and emit get besides the table: the environment, the step's stop flag
// and the downstream pair.
struct Downstream {
  const EvaluationEnvironment& env;
  bool& stopped;
  std::vector<value::Value>& output;  // empty between rows
  value::RowSink* sink;               // the caller's sink; none outside a step
};

// Hands the sink [window key (when shown), key values..., results...] through `output`, all
// borrowed, and leaves `output` empty.
inline Result<value::RowAnswer> emit_window_row(const value::Value* window_key,
                                                std::span<const value::Value> key,
                                                std::span<const value::Value> results,
                                                Downstream& down) {
  if (window_key == nullptr) return value::emit_group_row(down.output, key, results, *down.sink);
  down.output.push_back(window_key->view());
  for (const value::Value& k : key) down.output.push_back(k.view());
  for (const value::Value& v : results) down.output.push_back(v.view());
  auto answer = down.sink->push_row(down.output);
  down.output.clear();
  return answer;
}

// Whether the sink stopped, noted in the step's stop flag.
inline bool note_answer(value::RowAnswer answer, Downstream& down) {
  down.stopped = answer == value::RowAnswer::Stop;
  return down.stopped;
}

template <class Policy>
class Windower final : public Operator {
 public:
  using Table = typename Policy::Table;

  Windower(Stream upstream, runtime::TaskExecutionContext task, GroupKeyPart keys, Policy policy,
           std::optional<uint64_t> now)
      : Operator(std::move(task)),
        upstream_(std::move(upstream)),
        windowed_(keys.window_key.has_value()),
        evaluators_(std::move(keys)),
        policy_(std::move(policy)),
        env_{now} {}

  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    bool stopped = false;
    bool ended = true;
    if (evaluators_) {
      Assign assign(*this, sink, stopped);
      while (true) {
        assign.completed = false;
        const value::StreamStep s = OSKEL_TRY(upstream_->run_step(assign));
        ended = s != value::StreamStep::Continue;
        if (ended || stopped || assign.completed) break;
      }
    }
    if (open_groups_.empty() && !stopped) {
      evaluators_.reset();
      std::vector<OpenGroup<Table>>().swap(open_groups_);
      return value::StreamStep::Finished;
    }
    if (!stopped) OSKEL_TRY(flush(sink, stopped, ended));
    if (ended) evaluators_.reset();
    if (stopped) {
      evaluators_.reset();
      std::vector<OpenGroup<Table>>().swap(open_groups_);
      return value::StreamStep::Stop;
    }
    return value::StreamStep::Continue;
  }

  Result<void> run_to_completion(value::RowSink& sink) override {
    while (OSKEL_TRY(run_step(sink)) == value::StreamStep::Continue) {}
    return {};
  }

  value::RowStream* inner() override { return upstream_.get(); }

 private:
  // The row sink the upstream is driven with: every row is charged to the task and filed.
  struct Assign final : value::RowSink {
    Assign(Windower& w, value::RowSink& s, bool& stopped) : w(w), sink(s), stopped(stopped) {}
    Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
      OSKEL_TRY(w.task_.check_budget());
      return file(row);
    }
    // Decoded first: a row that does not decode is not charged.
    Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
      return value::dataframe_row_stage(
          w.row_slots_, row.bytes(), w.task_,
          [this](std::span<const value::Value> r) { return file(r); });
    }
    Result<value::RowAnswer> file(std::span<const value::Value> row) {
      GroupKeyPart& keys = *w.evaluators_;
      auto& open = w.open_groups_;
      if (!w.windowed_) {
        // One window takes every row and never completes.
        if (open.empty()) open.push_back(OpenGroup<Table>{});
      } else {
        const value::Value key = keys.window_key->evaluate(w.env_.now, row);
        bool opens = open.empty();
        if (!opens && !value::InlineList::slices_equal({&open.back().window_key, 1}, {&key, 1})) {
          open.back().status = GroupStatus::Completed;
          completed = true;
          opens = true;
        }
        if (opens) open.push_back(OpenGroup<Table>{key.to_owned(), Table(), GroupStatus::Open});
      }
      if constexpr (requires { w.policy_.refuses(open.back().groups, row); }) {
        // A row the window's state refuses on sight (a full limited heap) costs nothing more.
        if (w.policy_.refuses(open.back().groups, row)) return value::RowAnswer::Continue;
      }
      Downstream down{w.env_, stopped, w.output_, &sink};
      OSKEL_TRY(w.policy_.update(keys.keys, open.back().groups, row, down));
      return stopped ? value::RowAnswer::Stop : value::RowAnswer::Continue;
    }

    Windower& w;
    value::RowSink& sink;
    bool& stopped;
    bool completed = false;
  };

  // Flushes the completed windows from the front (every window once the input has ended), then
  // removes the flushed ones in one go. On an error the windows flushed before it stay in the
  // list, flushed and empty.
  Result<void> flush(value::RowSink& sink, bool& stopped, bool ended) {
    size_t i = 0;
    Downstream down{env_, stopped, output_, &sink};
    while (i < open_groups_.size()) {
      OSKEL_TRY(task_.check_budget());
      OpenGroup<Table>& g = open_groups_[i];
      if (!ended && g.status != GroupStatus::Completed) break;
      g.status = GroupStatus::Flushed;
      Table taken = std::exchange(g.groups, Table());
      const value::Value* shown = windowed_ ? &g.window_key : nullptr;
      OSKEL_TRY(policy_.emit(taken, shown, down));
      ++i;
      if (stopped) break;
    }
    open_groups_.erase(open_groups_.begin(), open_groups_.begin() + static_cast<ptrdiff_t>(i));
    return {};
  }

  Stream upstream_;
  bool windowed_;
  std::optional<GroupKeyPart> evaluators_;  // empty once the input has ended
  Policy policy_;
  std::vector<OpenGroup<Table>> open_groups_;
  value::DataFrameRowReader row_slots_;
  std::vector<value::Value> output_;
  EvaluationEnvironment env_;
};

// The group keys of a block's key expressions.
inline GroupKeys key_part(std::vector<expr::CompiledExpression> expressions) {
  GroupKeys keys;
  keys.expressions.reserve(expressions.size());
  for (auto& e : expressions) keys.expressions.push_back(KeyExpression{std::move(e)});
  return keys;
}

// The windower of `policy`, as the linker builds each of its operators.
template <class Policy>
Stream windower(Stream upstream, runtime::TaskExecutionContext task, GroupKeyPart keys,
                Policy policy, const QueryRuntime& runtime) {
  return std::make_unique<Windower<Policy>>(std::move(upstream), std::move(task), std::move(keys),
                                            std::move(policy), runtime.now);
}

}  // namespace oskel::queries::linker_detail
