#pragma once

// The two storage tables that run as record sources instead of computing a rowset when "select"
// is taken:
//
//   sys_ticks     one record per tick of the requested id range, id = the tick's id, with the
//                 tick's byte statistics (seven numbers and the flag `truncated`); handed out
//                 smallest id first, or largest first for a descending read, each removed from the
//                 map as it goes so that a limit ends the emission early
//   sys_columns   one record per column of every column span of the metric series, computing only
//                 the members the query asks for
//
// Their select conversion takes the query's read request: it refuses partition keys (neither
// object offers partitioned select), compiles the request's condition and projection against the
// record environment and builds the source. The tick scan and the series reader that fill these
// sources are not part of the store yet: until they are, the scan reports no tick and the column
// source no column, behind the same interfaces.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/queries/exec/in_memory_select.h"
#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/oskel/tables/storage_tables.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/tree.h"

namespace oskel::tables {

// What a query asks of a record source.
struct RecordReadRequest {
  bytes::IdBound lower;
  bytes::IdBound upper;
  bool descending = false;
  // The column paths the query reads; none named means every member.
  std::vector<std::vector<std::string>> column_paths;
  std::optional<expr::Expression> condition;
  std::vector<expr::Expression> projection;
};

// A source with the query's condition and projection compiled against it.
template <class Source>
struct LinkedRecordSource {
  Source source;
  std::optional<expr::CompiledExpression> condition;
  std::vector<expr::CompiledExpression> projection;
};

// Compiles the request's condition and projection in one record environment whose sparse
// columns are the requested column paths; the first compile failure is the result.
Result<std::pair<std::optional<expr::CompiledExpression>, std::vector<expr::CompiledExpression>>>
compile_record_request(const RecordReadRequest& request);

// ---- sys_ticks -------------------------------------------------------------------------------

struct TickStatistics {
  std::uint64_t buffered_bytes = 0;
  std::uint64_t indexed_bytes = 0;
  std::uint64_t index_bytes = 0;
  std::uint64_t unindexed_bytes = 0;
  std::uint64_t outdated_bytes = 0;
  std::uint64_t column_buffer_bytes = 0;
  std::uint64_t columnar_bytes = 0;
  bool truncated = false;
  friend bool operator==(const TickStatistics&, const TickStatistics&) = default;
};
using TickStatisticsMap = std::map<u128, TickStatistics>;

Value tick_statistics_value(const TickStatistics& stats);

// The statistics of every tick within the bounds, taking the declared indexes' ids into account,
// in a read transaction of its own (BeginTransaction when it cannot begin).
Result<TickStatisticsMap> scan_tick_statistics(bytes::Store& store, const bytes::IdBound& lower,
                                               const bytes::IdBound& upper,
                                               const std::vector<u128>& declared_index_ids,
                                               bool descending);

class TickRecordSource {
 public:
  TickRecordSource(TickStatisticsMap ticks, bool descending)
      : ticks_(std::move(ticks)), descending_(descending) {}
  // The next (tick id, statistics document), removed from the map; none once it is empty.
  std::optional<std::pair<u128, Value>> next_record();
  std::size_t remaining() const { return ticks_.size(); }

 private:
  TickStatisticsMap ticks_;
  bool descending_ = false;
};

// Either conversion once only; partition keys stop with "partition keys are not supported by
// `sys_ticks`". The query engine's conversion reads the ticks like an in-memory select, in the
// request's direction.
class SysTicksSelect final : public queries::QuerySelectConversion {
 public:
  explicit SysTicksSelect(StoreHandle store) : store_(std::move(store)) {}
  Result<LinkedRecordSource<TickRecordSource>> convert(
      const std::optional<PartitionKeys>& partition_keys, const RecordReadRequest& request);
  Result<std::unique_ptr<value::RowStream>> convert(std::optional<PartitionKeys> partition_keys,
                                                    const runtime::TaskDescriptor& task,
                                                    const queries::QueryRuntime& runtime,
                                                    std::deque<queries::Block> blocks,
                                                    queries::SelectRequest request) override;

 private:
  StoreHandle store_;
};

class SysTicks final : public runtime::Object {
 public:
  static constexpr std::string_view kName = "sys_ticks";
  static constexpr std::array<std::string_view, 8> kColumns = {
      "buffered_bytes", "indexed_bytes",       "index_bytes",    "unindexed_bytes",
      "outdated_bytes", "column_buffer_bytes", "columnar_bytes", "truncated"};

  explicit SysTicks(StoreHandle store) : store_(std::move(store)) {}
  runtime::TypeIdentity type_id() const override;
  std::string_view name() const override { return kName; }
  void provide(runtime::CapabilityRequest& request) const override;

  std::vector<std::string> build(std::type_identity<runtime::ThisMembersMetadata>,
                                 runtime::NoInput) const;
  std::unique_ptr<runtime::SelectConversion> build(std::type_identity<runtime::SelectCapability>,
                                                   runtime::NoInput) const;

 private:
  StoreHandle store_;
};

// Stops the program: the records of `table` were asked in the other direction.
[[noreturn]] void panic_wrong_direction(std::string_view table);

// The records of `source` (anything with `next_record()` answering an optional (id, document))
// for the in-memory select, built for one direction: the select asks `next` when ascending and
// `next_back` when descending; the other operation stops the program.
template <class Source>
class DirectedRecords final : public queries::InMemoryRecords {
 public:
  DirectedRecords(Source source, bool descending, std::string_view table)
      : source_(std::move(source)), descending_(descending), table_(table) {}
  Result<std::optional<queries::InMemoryRecord>> next() override { return take(false); }
  Result<std::optional<queries::InMemoryRecord>> next_back() override { return take(true); }

 private:
  Result<std::optional<queries::InMemoryRecord>> take(bool descending) {
    if (descending != descending_) panic_wrong_direction(table_);
    std::optional<std::pair<u128, Value>> record = source_.next_record();
    if (!record) return std::nullopt;
    current_ = std::move(record->second);
    return queries::InMemoryRecord{record->first, current_.view()};
  }
  Source source_;
  bool descending_;
  std::string_view table_;
  Value current_;
};
// ---- sys_columns -----------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 11> kColumnMembers = {
    "file_id",     "name", "encoding", "size_bytes",   "streams", "count",
    "cardinality", "min",  "max",      "monotonicity", "types"};

// The members a request asks for: the first segment of each requested path (a path with no
// segment adds nothing), in member order; every member when the request names no path.
std::vector<std::string_view> requested_column_members(
    const std::vector<std::vector<std::string>>& column_paths);

class ColumnRecordSource {
 public:
  explicit ColumnRecordSource(std::vector<std::string_view> members,
                              std::deque<std::pair<u128, Value>> rows = {})
      : members_(std::move(members)), rows_(std::move(rows)) {}
  // The next (record id, column document); none at the end.
  std::optional<std::pair<u128, Value>> next_record() {
    if (rows_.empty()) return std::nullopt;
    std::pair<u128, Value> row = std::move(rows_.front());
    rows_.pop_front();
    return row;
  }
  const std::vector<std::string_view>& members() const { return members_; }

 private:
  std::vector<std::string_view> members_;
  std::deque<std::pair<u128, Value>> rows_;
};

// The `sys_columns` rows of every column span of the store, in id order: one column document
// per column with the members asked for, each under its span's first id. A span that cannot be
// read fails the listing with its error.
Result<std::deque<std::pair<u128, Value>>> sys_columns_rows(
    bytes::Store& store, const std::vector<std::string_view>& members,
    runtime::TaskExecutionContext& task);

// As `SysTicksSelect`: once only, "partition keys are not supported by `sys_columns`".
class SysColumnsSelect final : public queries::QuerySelectConversion {
 public:
  explicit SysColumnsSelect(StoreHandle store) : store_(std::move(store)) {}
  Result<LinkedRecordSource<ColumnRecordSource>> convert(
      const std::optional<PartitionKeys>& partition_keys, const RecordReadRequest& request);
  Result<std::unique_ptr<value::RowStream>> convert(std::optional<PartitionKeys> partition_keys,
                                                    const runtime::TaskDescriptor& task,
                                                    const queries::QueryRuntime& runtime,
                                                    std::deque<queries::Block> blocks,
                                                    queries::SelectRequest request) override;

 private:
  StoreHandle store_;
};

class SysColumns final : public runtime::Object {
 public:
  static constexpr std::string_view kName = "sys_columns";

  explicit SysColumns(StoreHandle store) : store_(std::move(store)) {}
  runtime::TypeIdentity type_id() const override;
  std::string_view name() const override { return kName; }
  void provide(runtime::CapabilityRequest& request) const override;

  std::vector<std::string> build(std::type_identity<runtime::ThisMembersMetadata>,
                                 runtime::NoInput) const;
  std::unique_ptr<runtime::SelectConversion> build(std::type_identity<runtime::SelectCapability>,
                                                   runtime::NoInput) const;
  std::unique_ptr<runtime::CloseOperations> build(std::type_identity<runtime::CloseCapability>,
                                                  runtime::NoInput) const;

 private:
  StoreHandle store_;
};

}  // namespace oskel::tables
