#pragma once

// Helpers for the linker's tests: a row source over fixed rows that counts what it gave out, a
// sink that keeps rows as JSON text, and plan blocks written as expression text.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/testing/expr_eval_support.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/queries/plan/plan_block.h"
#include "oskel/queries/records/record_delete.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/json/row_stream.h"
#include "oskel/value/json/write.h"

namespace oskel::queries::testing {

using value::Value;

// One row per step, each of values given as JSON text ("-" for an absent value).
class FixedRows final : public value::RowStream {
 public:
  explicit FixedRows(std::vector<std::vector<std::string>> rows, int* handed_out = nullptr)
      : handed_out_(handed_out) {
    for (auto& r : rows) {
      std::vector<Value> row;
      for (auto& t : r) row.push_back(t == "-" ? Value::absent() : expr::testing::json(t));
      rows_.push_back(std::move(row));
    }
  }
  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    if (next_ >= rows_.size()) return value::StreamStep::Finished;
    if (handed_out_ != nullptr) ++*handed_out_;
    value::RowAnswer a = OSKEL_TRY(sink.push_row(rows_[next_++]));
    return a == value::RowAnswer::Stop ? value::StreamStep::Stop : value::StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (true) {
      value::StreamStep s = OSKEL_TRY(run_step(sink));
      if (s != value::StreamStep::Continue) return {};
    }
  }

 private:
  std::vector<std::vector<Value>> rows_;
  size_t next_ = 0;
  int* handed_out_;
};

// Every row as its JSON texts, columns separated by a blank, "-" for absent.
struct Collect final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const Value> row) override {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += ' ';
      line += row[i].is_absent() ? "-" : value::write_json_string(row[i]);
    }
    rows.push_back(std::move(line));
    return stop_after && rows.size() >= *stop_after ? value::RowAnswer::Stop
                                                    : value::RowAnswer::Continue;
  }
  // Encoded rows are decoded and kept like rows of values.
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    ++encoded;
    std::vector<Value> values;
    value::TapePool pool;
    value::TapePool::Cursor cursor = pool.cursor();
    auto decoded = value::dataframe_read_row(row.bytes(), cursor, values);
    if (!decoded) return fail(std::move(decoded).error());
    return push_row(*decoded);
  }
  std::vector<std::string> rows;
  std::optional<size_t> stop_after;
  int encoded = 0;
};

// One encoded row per step, each owning a copy of its bytes (written from values given as JSON
// text, or given as raw bytes).
class EncodedRows final : public value::RowStream {
 public:
  static std::string encode(const std::vector<std::string>& row) {
    std::vector<Value> values;
    for (auto& t : row) values.push_back(t == "-" ? Value::absent() : expr::testing::json(t));
    std::string bytes;
    value::dataframe_write_row(values, bytes);
    return bytes;
  }
  explicit EncodedRows(std::vector<std::string> rows, int* handed_out = nullptr)
      : rows_(std::move(rows)), handed_out_(handed_out) {}
  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    if (next_ >= rows_.size()) return value::StreamStep::Finished;
    if (handed_out_ != nullptr) ++*handed_out_;
    value::RowAnswer a = OSKEL_TRY(sink.push_encoded_row(value::EncodedRow::owned(rows_[next_++])));
    return a == value::RowAnswer::Stop ? value::StreamStep::Stop : value::StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (OSKEL_TRY(run_step(sink)) == value::StreamStep::Continue) {}
    return {};
  }

 private:
  std::vector<std::string> rows_;
  size_t next_ = 0;
  int* handed_out_;
};

// Keeps the bytes of every encoded row it is handed and counts the rows that arrive as values
// (rows some stage decoded on the way).
struct EncodedCollect final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const Value>) override {
    ++decoded;
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    rows.emplace_back(row.bytes());
    owners.push_back(row.owner());
    return value::RowAnswer::Continue;
  }
  std::vector<std::string> rows;
  std::vector<value::EncodedRow::Owner> owners;
  int decoded = 0;
};

inline Expression ex(std::string_view text) { return expr::testing::intermediate(text); }

inline Block filter(std::string_view c) { return FilterBlock{1, ex(c)}; }
inline Block transform(std::vector<std::string_view> columns) {
  TransformBlock t;
  for (auto c : columns) t.columns.push_back(ex(c));
  return t;
}
inline Block limit(uint64_t n) { return LimitBlock{1, n}; }
inline Reduction reduction(ReductionOperation op, std::string_view argument) {
  Reduction r;
  r.arguments.push_back(ex(argument));
  r.operation = op;
  return r;
}
inline Block reducer(std::vector<Reduction> r) { return ReducerBlock{std::move(r)}; }
inline Block short_circuit(std::vector<Reduction> r) {
  return ShortCircuitingReducerBlock{std::move(r)};
}
inline ReductionOperation sc(ShortCircuitingOperation op) {
  return ReductionOperation::short_circuiting(op);
}

inline QueryRuntime test_runtime() {
  return QueryRuntime{runtime::Namespace::create(), runtime::RuntimeExecutionContext::standalone(),
                      std::nullopt};
}

// Drives the stream step by step to its end.
inline Result<std::vector<std::string>> drain_by_steps(value::RowStream& s, Collect& sink) {
  while (true) {
    value::StreamStep step = OSKEL_TRY(s.run_step(sink));
    if (step != value::StreamStep::Continue) return sink.rows;
  }
}

// What a `ListDeleter` was asked and did.
struct DeleteLog {
  std::vector<u128> deleted;
  int record_runs = 0;
  int key_runs = 0;
  int finishes = 0;
  // Record texts the test was asked about (a key run hands none).
  int texts_seen = 0;
  std::optional<std::string> fail_finish;
  std::optional<std::size_t> fail_run_at;
};

// A deleter over fixed records (id, JSON text or none as if a text test had held it back): one
// record per run call.
class ListDeleter final : public QueryDeleteOperations {
 public:
  using Records = std::vector<std::pair<u128, std::optional<std::string>>>;
  ListDeleter(Records records, std::shared_ptr<DeleteLog> log)
      : records_(std::move(records)), log_(std::move(log)) {}
  Result<bool> delete_records(RecordTest& test) override {
    ++log_->record_runs;
    return step([&](const auto& r) {
      if (r.second) ++log_->texts_seen;
      std::optional<std::string_view> text;
      if (r.second) text = *r.second;
      return test.matches(RecordInput{r.first, text});
    });
  }
  Result<bool> delete_keys(RecordTest& test) override {
    ++log_->key_runs;
    return step([&](const auto& r) { return test.matches_id(r.first); });
  }
  Result<void> finish_deletion() override {
    ++log_->finishes;
    if (log_->fail_finish) return fail(Error::generic(*log_->fail_finish));
    return {};
  }

 private:
  template <class Decide>
  Result<bool> step(Decide decide) {
    if (log_->fail_run_at && *log_->fail_run_at == next_) return fail(Error::generic("run failed"));
    if (next_ >= records_.size()) return false;
    const auto& r = records_[next_++];
    if (decide(r)) log_->deleted.push_back(r.first);
    return true;
  }
  Records records_;
  std::shared_ptr<DeleteLog> log_;
  std::size_t next_ = 0;
};

}  // namespace oskel::queries::testing
