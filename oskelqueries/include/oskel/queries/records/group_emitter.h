#pragma once

// The stage a windowed grouping's flush hands each finished group to
// (`row_stage_project_to_group_emitter`): instead of compiled columns, the stage's boxed column
// evaluators compute the group's output values, and the group emitter passes the group's key
// values followed by them to the sink. The stage never stops the flush: the sink's stop answer
// lands in the caller's stop flag and the stage answers continue. A sink failure is returned.

#include <memory>
#include <span>
#include <vector>

#include "oskel/queries/linker/reductions.h"
#include "oskel/queries/records/record_row.h"
#include "oskel/std/error.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/json/grouped_limit_rows.h"

namespace oskel::queries {

// One output value of a group, computed from the group's state (`Group` is the grouping's).
template <class Group>
class GroupColumnEvaluator {
 public:
  virtual ~GroupColumnEvaluator() = default;
  virtual Value evaluate(const EvaluationEnvironment& env, Group& group) = 0;
};

template <class Group>
struct ToGroupEmitter {
  std::vector<std::unique_ptr<GroupColumnEvaluator<Group>>> columns;
  bool* stop;
  value::RowSink* sink;
  std::vector<Value> values;   // the evaluated columns, empty between groups
  std::vector<Value> scratch;  // the emitted row, empty between groups

  Result<value::RowAnswer> operator()(RecordTask& task, Group& group, std::span<const Value> key) {
    struct Clear {
      std::vector<Value>& v;
      ~Clear() { v.clear(); }
    } clear{values};
    const EvaluationEnvironment env{task.now};
    for (auto& c : columns) values.push_back(c->evaluate(env, group));
    const value::RowAnswer answer = OSKEL_TRY(value::emit_group_row(scratch, key, values, *sink));
    *stop = answer == value::RowAnswer::Stop;
    return value::RowAnswer::Continue;
  }
};

}  // namespace oskel::queries
