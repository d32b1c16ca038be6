#pragma once

// The reductions of the reducer operators, each behind one boxed interface: updated with every
// row the reducer receives and asked for its result once, after the last row. The
// short-circuiting ones (`first`, `all`, `any`) also tell whether they were decided before a row,
// so that their reducer can end its input early.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "oskel/queries/linker/compiled_block.h"
#include "oskel/std/error.h"
#include "oskel/value/functions/group_update.h"
#include "oskel/value/functions/numeric_sum.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

// What a reduction's argument is evaluated with besides the row: the query's fixed time.
struct EvaluationEnvironment {
  std::optional<uint64_t> now;
};

class LinkedReduction : public value::BoxedReduction<EvaluationEnvironment> {
 public:
  // Whether the reduction was decided before this row, then the update. Only the
  // short-circuiting reductions are ever decided.
  virtual bool update_and_report(const EvaluationEnvironment& env,
                                 std::span<const value::Value> row) {
    update(env, row);
    return false;
  }
};

using BoxedRowReduction = std::unique_ptr<LinkedReduction>;

// One boxed reduction per compiled reduction, in order, each in its empty state. Count, Sum,
// Min, Max, Mean, Last and the short-circuiting First, All and Any take exactly one argument;
// the other operations, and another number of arguments, are refused as not supported yet.
Result<std::vector<BoxedRowReduction>> build_reductions(std::vector<CompiledReduction> reductions);

// The rows whose argument has a value, null included, as a decimal.
class CountReduction final : public LinkedReduction {
 public:
  explicit CountReduction(expr::CompiledExpression argument) : argument_(std::move(argument)) {}
  void update(const EvaluationEnvironment& env, std::span<const value::Value> row) override;
  value::Value result() override;
  std::unique_ptr<value::BoxedReduction<EvaluationEnvironment>> boxed_clone() const override {
    return std::make_unique<CountReduction>(argument_.clone());
  }

 private:
  expr::CompiledExpression argument_;
  uint64_t count_ = 0;
};

// The checked sum of the decimal arguments (see NumericSum), absent when nothing was added; with
// `mean`, divided by the count. The result is taken out, so a second result is absent.
class SumReduction final : public LinkedReduction {
 public:
  explicit SumReduction(expr::CompiledExpression argument, bool mean = false)
      : argument_(std::move(argument)), mean_(mean) {}
  void update(const EvaluationEnvironment& env, std::span<const value::Value> row) override;
  value::Value result() override;
  std::unique_ptr<value::BoxedReduction<EvaluationEnvironment>> boxed_clone() const override {
    return std::make_unique<SumReduction>(argument_.clone(), mean_);
  }

 private:
  expr::CompiledExpression argument_;
  bool mean_;
  value::NumericSum sum_;
};

// The first present value of the argument, owned; absent when no row had one.
class FirstReduction final : public LinkedReduction {
 public:
  explicit FirstReduction(expr::CompiledExpression argument) : argument_(std::move(argument)) {}
  void update(const EvaluationEnvironment& env, std::span<const value::Value> row) override;
  bool update_and_report(const EvaluationEnvironment& env,
                         std::span<const value::Value> row) override;
  value::Value result() override { return std::exchange(held_, value::Value::absent()); }
  std::unique_ptr<value::BoxedReduction<EvaluationEnvironment>> boxed_clone() const override;
  bool holds_value() const { return held_.is_present(); }

 private:
  expr::CompiledExpression argument_;
  value::Value held_ = value::Value::absent();
};

// `all` (deciding value false) and `any` (deciding value true) over the boolean arguments;
// other kinds and absent values are ignored. Absent when no boolean was seen.
class AllAnyReduction final : public LinkedReduction {
 public:
  AllAnyReduction(expr::CompiledExpression argument, bool deciding)
      : argument_(std::move(argument)), deciding_(deciding) {}
  void update(const EvaluationEnvironment& env, std::span<const value::Value> row) override;
  bool update_and_report(const EvaluationEnvironment& env,
                         std::span<const value::Value> row) override;
  value::Value result() override;
  std::unique_ptr<value::BoxedReduction<EvaluationEnvironment>> boxed_clone() const override;

 private:
  static constexpr uint8_t kUnseen = 2;
  expr::CompiledExpression argument_;
  bool deciding_;
  uint8_t outcome_ = kUnseen;
};

}  // namespace oskel::queries
