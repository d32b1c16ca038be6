#include "oskel/oskel/tables/storage_tables_records.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "oskel/columns/read/descriptor/column_summary.h"
#include "oskel/columns/read/search/sys_columns_inspect.h"
#include "oskel/oskel/tables/runtime_tables.h"
#include "oskel/oskel/tables/series_object.h"
#include "oskel/oskel/tables/storage_tables_close.h"
#include "oskel/oskel/tables/storage_tables_indexes.h"
#include "oskel/oskel/tables/storage_tables_state.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/query_environment.h"

namespace oskel::tables {

Result<std::pair<std::optional<expr::CompiledExpression>, std::vector<expr::CompiledExpression>>>
compile_record_request(const RecordReadRequest& request) {
  expr::RecordColumnState state(request.column_paths);
  std::optional<expr::CompiledExpression> condition;
  if (request.condition) {
    condition.emplace(OSKEL_TRY(expr::compile_record_condition(
        *request.condition, expr::EvalRequirements::value(), state)));
  }
  std::vector<expr::CompiledExpression> projection = OSKEL_TRY(
      expr::compile_record_projection(request.projection, expr::EvalRequirements::value(), state));
  return std::pair{std::move(condition), std::move(projection)};
}

// ---- sys_ticks -------------------------------------------------------------------------------

Value tick_statistics_value(const TickStatistics& s) {
  std::vector<Member> members;
  members.push_back(row_member("buffered_bytes", row_number(s.buffered_bytes)));
  members.push_back(row_member("indexed_bytes", row_number(s.indexed_bytes)));
  members.push_back(row_member("index_bytes", row_number(s.index_bytes)));
  members.push_back(row_member("unindexed_bytes", row_number(s.unindexed_bytes)));
  members.push_back(row_member("outdated_bytes", row_number(s.outdated_bytes)));
  members.push_back(row_member("column_buffer_bytes", row_number(s.column_buffer_bytes)));
  members.push_back(row_member("columnar_bytes", row_number(s.columnar_bytes)));
  members.push_back(row_member("truncated", Value::boolean(s.truncated)));
  return row_object(std::move(members));
}

Result<TickStatisticsMap> scan_tick_statistics(bytes::Store& store, const bytes::IdBound&,
                                               const bytes::IdBound&, const std::vector<u128>&,
                                               bool) {
  // The per-tick byte statistics come from the tick scan of the metric series storage, which the
  // store does not offer yet: the read is begun and ended so that a closed store still refuses,
  // and no tick is reported.
  auto read = begin_store_read(store);
  if (!read) return fail(std::move(read).error().to_error());
  read->complete();
  return TickStatisticsMap{};
}

std::optional<std::pair<u128, Value>> TickRecordSource::next_record() {
  if (ticks_.empty()) return std::nullopt;
  auto it = descending_ ? std::prev(ticks_.end()) : ticks_.begin();
  std::pair<u128, Value> record{it->first, tick_statistics_value(it->second)};
  ticks_.erase(it);
  return record;
}

Result<LinkedRecordSource<TickRecordSource>> SysTicksSelect::convert(
    const std::optional<PartitionKeys>& partition_keys, const RecordReadRequest& request) {
  mark_converted();
  if (partition_keys) panic("partition keys are not supported by `sys_ticks`");
  auto compiled = OSKEL_TRY(compile_record_request(request));
  std::vector<u128> index_ids;
  for (const value::StoredIndexDefinition& d : OSKEL_TRY(read_declared_indexes(*store_))) {
    index_ids.push_back(d.id);
  }
  TickStatisticsMap ticks = OSKEL_TRY(
      scan_tick_statistics(*store_, request.lower, request.upper, index_ids, request.descending));
  return LinkedRecordSource<TickRecordSource>{
      TickRecordSource(std::move(ticks), request.descending), std::move(compiled.first),
      std::move(compiled.second)};
}

namespace {

bytes::IdBound store_bound(const queries::IdBound& b) {
  switch (b.kind) {
    case queries::IdBound::Kind::Included: return bytes::IdBound::included(b.id);
    case queries::IdBound::Kind::Excluded: return bytes::IdBound::excluded(b.id);
    case queries::IdBound::Kind::Unbounded: break;
  }
  return bytes::IdBound::unbounded();
}

}  // namespace

void panic_wrong_direction(std::string_view table) {
  panic("the `" + std::string(table) +
        "` records were asked against the direction they were built for");
}

Result<std::unique_ptr<value::RowStream>> SysTicksSelect::convert(
    std::optional<PartitionKeys> partition_keys, const runtime::TaskDescriptor& task,
    const queries::QueryRuntime& runtime, std::deque<queries::Block> blocks,
    queries::SelectRequest request) {
  mark_converted();
  if (partition_keys) panic("partition keys are not supported by `sys_ticks`");
  const bool descending = request.direction == queries::ScanDirection::Backwards;
  std::vector<u128> index_ids;
  for (const value::StoredIndexDefinition& d : OSKEL_TRY(read_declared_indexes(*store_))) {
    index_ids.push_back(d.id);
  }
  TickStatisticsMap ticks =
      OSKEL_TRY(scan_tick_statistics(*store_, store_bound(request.bounds.start),
                                     store_bound(request.bounds.end), index_ids, descending));
  auto records = std::make_unique<DirectedRecords<TickRecordSource>>(
      TickRecordSource(std::move(ticks), descending), descending, SysTicks::kName);
  return queries::in_memory_select(std::move(records), std::nullopt, task, runtime,
                                   std::move(blocks), std::move(request));
}

runtime::TypeIdentity SysTicks::type_id() const {
  return runtime::type_identity("oskel::tables::SysTicks");
}

void SysTicks::provide(runtime::CapabilityRequest& request) const {
  runtime::provide_in_order<runtime::SysTicksCapabilities>(request, *this);
}

std::vector<std::string> SysTicks::build(std::type_identity<runtime::ThisMembersMetadata>,
                                         runtime::NoInput) const {
  return {kColumns.begin(), kColumns.end()};
}

std::unique_ptr<runtime::SelectConversion> SysTicks::build(
    std::type_identity<runtime::SelectCapability>, runtime::NoInput) const {
  return std::make_unique<SysTicksSelect>(store_);
}

// ---- sys_columns -----------------------------------------------------------------------------

std::vector<std::string_view> requested_column_members(
    const std::vector<std::vector<std::string>>& column_paths) {
  if (column_paths.empty()) return {kColumnMembers.begin(), kColumnMembers.end()};
  std::vector<std::string_view> members;
  for (std::string_view member : kColumnMembers) {
    const bool asked = std::any_of(column_paths.begin(), column_paths.end(), [&](const auto& path) {
      return !path.empty() && path[0] == member;
    });
    if (asked) members.push_back(member);
  }
  return members;
}

namespace {

// The rows of `describe_span_columns`, kept.
struct KeptColumnRows final : value::RowSink {
  u128 id = 0;
  std::deque<std::pair<u128, Value>>* rows = nullptr;
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    if (!row.empty()) rows->emplace_back(id, row[0].clone());
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Stop;
  }
};

}  // namespace

Result<std::deque<std::pair<u128, Value>>> sys_columns_rows(
    bytes::Store& store, const std::vector<std::string_view>& members,
    runtime::TaskExecutionContext& task) {
  std::unique_ptr<SeriesRead> reader =
      OSKEL_TRY(open_series_reader(store, SeriesIdBounds{}, bytes::ReadDirection::Forwards));
  std::deque<std::pair<u128, Value>> rows;
  KeptColumnRows sink;
  sink.rows = &rows;
  const std::optional<std::vector<std::string_view>> wanted =
      members.size() == std::size(columns::kSysColumnsMembers)
          ? std::nullopt
          : std::optional<std::vector<std::string_view>>(members);
  columns::SysColumnsInspect inspect(task, wanted);
  auto walk = [&]() -> Result<void> {
    for (;;) {
      std::unique_ptr<columns::SeriesPartition> partition = OSKEL_TRY(reader->next_partition());
      if (!partition) return {};
      if (partition->kind() == columns::SeriesPartition::Kind::IngestBuffers) {
        OSKEL_TRY(partition->close_tick_reader());
        continue;
      }
      std::unique_ptr<columns::ColumnSpanSource> source = partition->take_span_source();
      if (!source) continue;
      sink.id = source->query_range().start;
      auto described = inspect(*source, sink);
      auto closed = source->close();
      OSKEL_TRY(described);
      OSKEL_TRY(closed);
    }
  };
  auto walked = walk();
  auto closed = reader->close();
  OSKEL_TRY(walked);
  OSKEL_TRY(closed);
  return rows;
}

Result<LinkedRecordSource<ColumnRecordSource>> SysColumnsSelect::convert(
    const std::optional<PartitionKeys>& partition_keys, const RecordReadRequest& request) {
  mark_converted();
  if (partition_keys) panic("partition keys are not supported by `sys_columns`");
  auto compiled = OSKEL_TRY(compile_record_request(request));
  std::vector<std::string_view> members = requested_column_members(request.column_paths);
  runtime::TaskExecutionContext task(runtime::RuntimeExecutionContext::standalone(),
                                     runtime::TaskDescriptor{});
  auto rows = OSKEL_TRY(sys_columns_rows(*store_, members, task));
  return LinkedRecordSource<ColumnRecordSource>{
      ColumnRecordSource(std::move(members), std::move(rows)), std::move(compiled.first),
      std::move(compiled.second)};
}

Result<std::unique_ptr<value::RowStream>> SysColumnsSelect::convert(
    std::optional<PartitionKeys> partition_keys, const runtime::TaskDescriptor& task,
    const queries::QueryRuntime& runtime, std::deque<queries::Block> blocks,
    queries::SelectRequest request) {
  mark_converted();
  if (partition_keys) panic("partition keys are not supported by `sys_columns`");
  const bool descending = request.direction == queries::ScanDirection::Backwards;
  std::vector<std::string_view> members = requested_column_members(
      request.sparse_accessors.value_or(std::vector<std::vector<std::string>>{}));
  runtime::TaskExecutionContext context(runtime.context, task);
  auto rows = OSKEL_TRY(sys_columns_rows(*store_, members, context));
  auto records = std::make_unique<DirectedRecords<ColumnRecordSource>>(
      ColumnRecordSource(std::move(members), std::move(rows)), descending, SysColumns::kName);
  return queries::in_memory_select(std::move(records), std::nullopt, task, runtime,
                                   std::move(blocks), std::move(request));
}

runtime::TypeIdentity SysColumns::type_id() const {
  return runtime::type_identity("oskel::tables::SysColumns");
}

void SysColumns::provide(runtime::CapabilityRequest& request) const {
  runtime::provide_in_order<runtime::SysColumnsCapabilities>(request, *this);
}

std::vector<std::string> SysColumns::build(std::type_identity<runtime::ThisMembersMetadata>,
                                           runtime::NoInput) const {
  return {kColumnMembers.begin(), kColumnMembers.end()};
}

std::unique_ptr<runtime::SelectConversion> SysColumns::build(
    std::type_identity<runtime::SelectCapability>, runtime::NoInput) const {
  return std::make_unique<SysColumnsSelect>(store_);
}

std::unique_ptr<runtime::CloseOperations> SysColumns::build(
    std::type_identity<runtime::CloseCapability>, runtime::NoInput) const {
  return std::make_unique<StoreCloseOperations>(store_);
}

runtime::ObjectHandle make_sys_ticks(StoreHandle store) {
  return std::make_shared<SysTicks>(std::move(store));
}
runtime::ObjectHandle make_sys_columns(StoreHandle store) {
  return std::make_shared<SysColumns>(std::move(store));
}

}  // namespace oskel::tables
