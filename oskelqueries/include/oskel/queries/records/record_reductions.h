#pragma once

// The boxed reductions a record row stage updates: each holds its compiled argument and its
// state, and its result is taken once after the last update.
//
// - count: rows whose argument is present (null counts), as a decimal;
// - count distinct: distinct argument values, as a decimal; the flattened form counts the
//   elements of an array argument one by one;
// - sum: the decimal sum, absent when nothing was added or another number form was met; the
//   result is taken out, so a second result is absent;
// - all / any: the short-circuiting boolean reduction; it also answers, per row, whether its
//   outcome was already decided before that row.

#include <cstdint>
#include <memory>
#include <span>

#include "oskel/queries/records/count_distinct.h"
#include "oskel/queries/records/record_row.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/functions/group_update.h"
#include "oskel/value/functions/numeric_sum.h"

namespace oskel::queries {

using RecordReduction = value::BoxedReduction<RecordTask>;

// A reduction that can tell that its outcome is decided (the short-circuiting reducers).
class ReportingReduction : public RecordReduction {
 public:
  // Answers whether the outcome was decided before this row, then updates.
  virtual bool update_and_report(const RecordTask& task, std::span<const Value> row) = 0;
};

class CountReduction final : public RecordReduction {
 public:
  explicit CountReduction(expr::CompiledExpression argument) : argument_(std::move(argument)) {}
  void update(const RecordTask& task, std::span<const Value> row) override;
  Value result() override;
  std::unique_ptr<RecordReduction> boxed_clone() const override {
    return std::make_unique<CountReduction>(argument_.clone());
  }

 private:
  expr::CompiledExpression argument_;
  std::uint64_t count_ = 0;
};

class CountDistinctReduction final : public RecordReduction {
 public:
  // `flatten`: the `kiv_count_distinct` form.
  CountDistinctReduction(expr::CompiledExpression argument, bool flatten)
      : argument_(std::move(argument)), flatten_(flatten) {}
  void update(const RecordTask& task, std::span<const Value> row) override;
  Value result() override;
  std::unique_ptr<RecordReduction> boxed_clone() const override {
    return std::make_unique<CountDistinctReduction>(argument_.clone(), flatten_);
  }

 private:
  expr::CompiledExpression argument_;
  bool flatten_;
  DistinctCountState state_;
};

class SumReduction final : public RecordReduction {
 public:
  explicit SumReduction(expr::CompiledExpression argument) : argument_(std::move(argument)) {}
  void update(const RecordTask& task, std::span<const Value> row) override;
  Value result() override { return sum_.take_sum(); }
  std::unique_ptr<RecordReduction> boxed_clone() const override {
    return std::make_unique<SumReduction>(argument_.clone());
  }

 private:
  expr::CompiledExpression argument_;
  value::NumericSum sum_;
};

class AllAnyReduction final : public ReportingReduction {
 public:
  static constexpr std::uint8_t kUndecided = 2;
  // `deciding`: true for any, false for all.
  AllAnyReduction(expr::CompiledExpression argument, bool deciding)
      : argument_(std::move(argument)), deciding_(deciding) {}
  void update(const RecordTask& task, std::span<const Value> row) override;
  bool update_and_report(const RecordTask& task, std::span<const Value> row) override;
  // Absent when no boolean was seen: an `all` over nothing is absent, not true.
  Value result() override;
  std::unique_ptr<RecordReduction> boxed_clone() const override;

 private:
  expr::CompiledExpression argument_;
  bool deciding_;
  std::uint8_t outcome_ = kUndecided;
};

}  // namespace oskel::queries
