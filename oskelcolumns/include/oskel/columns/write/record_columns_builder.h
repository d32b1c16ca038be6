#pragma once

// The record column builder: metric series records (a timestamp, a sequence number and a JSON
// document) become the rows of a column span. The keys go into the `sys` columns `timestamp` and
// `sequence` as differences from the record before (the first value itself), so that steadily
// growing keys cost a few runs; every leaf of a document lands in the column buffer of its member
// path under `usr` (arrays and empty objects are leaves: one JSON text each).
//
// Records come in non-decreasing timestamp order: a record whose timestamp is below the last one
// is refused with an error value and changes nothing. A member named twice in one object keeps
// its last value, as document values do. A record that fails half way (a name or text that is
// not UTF-8) poisons the builder: every later call is refused, and the span is to be abandoned.
//
// A builder is filled and encoded on one thread.

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/columns/write/column_buffer.h"
#include "oskel/columns/write/encode_column.h"
#include "oskel/columns/write/presence_dedup.h"
#include "oskel/columns/write/rle_value_buffer.h"
#include "oskel/json/tape.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::columns {

constexpr ErrorCategory record_columns_error_category(int code);
inline constexpr ErrorDomain kRecordColumnsDomain{"record columns", &record_columns_error_category};

class RecordColumnsError : public TableError<RecordColumnsError> {
 public:
  enum class Kind : int {
    TimestampOutOfOrder,
    Poisoned,
    RowBeyondRecords,
    ColumnAddedTwice,
    RowNotAfterLast,
  };
  static constexpr const ErrorDomain& kDomain = kRecordColumnsDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"TimestampOutOfOrder",
       "record timestamp {timestamp} is below the timestamp {last} of the record before it",
       {"timestamp", "last"}},
      {"Poisoned", "attempt to use poisoned writer", {}},
      {"RowBeyondRecords", "a column value at row {row} of {rows} rows", {"row", "rows"}},
      {"ColumnAddedTwice", "a document column is added twice", {}},
      {"RowNotAfterLast",
       "a column takes one value per row: row {row} follows row {last}",
       {"row", "last"}},
  };
  static RecordColumnsError timestamp_out_of_order(std::uint64_t timestamp, std::uint64_t last) {
    return {Kind::TimestampOutOfOrder, {timestamp, last}};
  }
  static RecordColumnsError poisoned() { return RecordColumnsError(Kind::Poisoned); }
  static RecordColumnsError row_beyond_records(std::uint64_t row, std::uint64_t rows) {
    return {Kind::RowBeyondRecords, {row, rows}};
  }
  static RecordColumnsError column_added_twice() {
    return RecordColumnsError(Kind::ColumnAddedTwice);
  }
  static RecordColumnsError row_not_after_last(std::uint64_t row, std::uint64_t last) {
    return {Kind::RowNotAfterLast, {row, last}};
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// The records' own faults are the caller's input; a column value placed outside the rows or out of
// order only comes from a broken caller within the engine.
constexpr ErrorCategory record_columns_error_category(int code) {
  using K = RecordColumnsError::Kind;
  switch (static_cast<K>(code)) {
    case K::TimestampOutOfOrder:
    case K::Poisoned: return ErrorCategory::kInvalidInput;
    case K::RowBeyondRecords:
    case K::ColumnAddedTwice:
    case K::RowNotAfterLast: return ErrorCategory::kInternal;
  }
  return ErrorCategory::kInternal;
}

// The sequence numbers of the records, as differences, with their order.
class SequenceBuffer {
 public:
  void push(std::uint64_t value);
  // The same as pushing each value in turn; equal neighbouring differences go in as one run.
  void push_all(std::span<const std::uint64_t> values);

  const RleValueBuffer& values() const { return values_; }
  RleValueBuffer take_values() && { return std::move(values_); }
  std::uint64_t minimum() const { return minimum_; }
  std::uint64_t maximum() const { return maximum_; }
  Monotonicity monotonicity() const;
  bool empty() const { return !started_; }

 private:
  // Notes a difference from the row before: none (`same`), upward or downward.
  void note_step(bool same, bool up);
  RleValueBuffer values_;
  std::uint64_t minimum_ = 0;
  std::uint64_t maximum_ = 0;
  std::uint64_t last_ = 0;
  bool strictly_ = true;
  bool monotonic_ = true;
  std::uint8_t direction_ = 0;
  bool started_ = false;
};

// A column path's segments under `usr`.
using UserColumnPath = std::vector<std::string>;

// The encoded columns of a finished builder, in writing order: `timestamp`, `sequence`, then the
// document columns in order of first appearance. The buffers are encoded one at a time, when
// taken.
class RecordColumns {
 public:
  std::uint64_t row_count() const { return row_count_; }
  // The number of columns still to take.
  std::size_t size() const;
  // The next column, encoded; none after the last.
  std::optional<std::pair<bytes::ColumnPath, EncodedColumnData>> next();

 private:
  friend class RecordColumnsBuilder;
  std::uint64_t row_count_ = 0;
  std::optional<EncodedColumnData> timestamp_;
  std::optional<EncodedColumnData> sequence_;
  std::vector<std::pair<UserColumnPath, ColumnBuffer>> columns_;
  std::size_t next_ = 0;
};

class RecordColumnsBuilder {
 public:
  RecordColumnsBuilder();

  // Adds one row. `document` is the record's scanned JSON object.
  Result<void> add_record(std::uint64_t sequence, std::uint64_t timestamp,
                          const json::ScannedJsonText& document);

  // The same rows given column by column (the concatenation of spans): first every row's keys in
  // row order, then the values of each document column at their rows, ascending within a column
  // (a row not below `rows()` is refused).
  Result<void> add_keys(std::uint64_t sequence, std::uint64_t timestamp);
  // The same as `add_keys` of each row in turn (the two spans of one length); equal neighbouring
  // differences go in as one run.
  Result<void> add_key_rows(std::span<const std::uint64_t> sequences,
                            std::span<const std::uint64_t> timestamps);
  Result<void> add_value(const UserColumnPath& path, std::uint64_t row, const JsonInput& node);
  // A whole document column filled by the caller (at rows below `rows()`), for a path that has
  // no column yet.
  Result<void> add_column(UserColumnPath path, ColumnBuffer buffer);

  std::uint64_t rows() const { return rows_; }
  std::size_t column_count() const { return columns_.size(); }
  // The buffer of a document column, null when no record had it.
  const ColumnBuffer* column(std::span<const std::string_view> path) const;

  // The columns, the key columns encoded. Refused when the builder is poisoned.
  Result<RecordColumns> finish() &&;

 private:
  struct PathHash {
    using is_transparent = void;
    std::uint64_t seed;
    std::size_t operator()(std::span<const std::string_view> path) const noexcept;
    std::size_t operator()(const UserColumnPath& path) const noexcept;
  };
  struct PathEqual {
    using is_transparent = void;
    bool operator()(std::span<const std::string_view> a, const UserColumnPath& b) const noexcept;
    bool operator()(const UserColumnPath& a, std::span<const std::string_view> b) const noexcept {
      return (*this)(b, a);
    }
    bool operator()(const UserColumnPath& a, const UserColumnPath& b) const noexcept {
      return a == b;
    }
  };

  void push_keys(std::uint64_t sequence, std::uint64_t timestamp);
  Result<void> flatten_members(std::string_view text, const json::JsonNodeTape& tape,
                               std::uint32_t first_name);
  Result<void> flatten_value(std::string_view text, const json::JsonNodeTape& tape,
                             std::uint32_t node);
  Result<void> push_leaf(const JsonInput& node);

  std::optional<RleValueBuffer> timestamps_;
  std::uint64_t first_timestamp_ = 0;
  std::uint64_t last_timestamp_ = 0;
  SequenceBuffer sequences_;
  std::uint64_t rows_ = 0;
  bool poisoned_ = false;

  std::vector<std::pair<UserColumnPath, ColumnBuffer>> columns_;
  boost::unordered_flat_map<UserColumnPath, std::size_t, PathHash, PathEqual> index_;

  // Per record: the path being flattened (views of the document or of `names_`), and the member
  // names that needed unescaping.
  std::vector<std::string_view> path_;
  std::deque<std::string> names_;
};

// Writes every column of a finished builder into the span, presence streams deduplicated through
// `dedup`, then the `sys` column "statistics" (row count, reused presence bytes).
Result<void> write_record_columns(RecordColumns columns, bytes::ColumnSpanBuilder& span,
                                  PresenceDedupTable& dedup);

}  // namespace oskel::columns
