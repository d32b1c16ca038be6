#include "oskel/queries/records/record_reductions.h"

#include "oskel/value/value/decimal.h"

namespace oskel::queries {

namespace {
Value count_value(std::uint64_t n) { return Value::decimal(value::Decimal::from_u64(n)); }
}  // namespace

void CountReduction::update(const RecordTask& task, std::span<const Value> row) {
  if (evaluate_record_column(argument_, task, row).is_present()) ++count_;
}
Value CountReduction::result() { return count_value(count_); }

void CountDistinctReduction::update(const RecordTask& task, std::span<const Value> row) {
  Value v = evaluate_record_column(argument_, task, row);
  if (flatten_) {
    count_distinct_add_flattened_value(state_, std::move(v));
  } else {
    count_distinct_add_value(state_, std::move(v));
  }
}
Value CountDistinctReduction::result() { return count_value(state_.count); }

void SumReduction::update(const RecordTask& task, std::span<const Value> row) {
  sum_.add(evaluate_record_column(argument_, task, row));
}

void AllAnyReduction::update(const RecordTask& task, std::span<const Value> row) {
  if (outcome_ != kUndecided && (outcome_ != 0) == deciding_) return;
  Value v = evaluate_record_column(argument_, task, row);
  if (v.is_bool()) outcome_ = v.as_bool() ? 1 : 0;
}

bool AllAnyReduction::update_and_report(const RecordTask& task, std::span<const Value> row) {
  const bool decided = outcome_ != kUndecided && (outcome_ != 0) == deciding_;
  update(task, row);
  return decided;
}

Value AllAnyReduction::result() {
  if (outcome_ == kUndecided) return Value::absent();
  return Value::boolean(outcome_ != 0);
}

std::unique_ptr<RecordReduction> AllAnyReduction::boxed_clone() const {
  auto copy = std::make_unique<AllAnyReduction>(argument_.clone(), deciding_);
  copy->outcome_ = outcome_;
  return copy;
}

}  // namespace oskel::queries
