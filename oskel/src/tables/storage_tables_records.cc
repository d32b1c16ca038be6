/*
 * Builds two diagnostic tables: byte statistics for each tick, and descriptions of the columns in
 * the series spans. Each select reads its rows into memory up front, through scan_tick_statistics
 * or sys_columns_rows, and wraps them in a record source. One convert overload pairs that source
 * with a compiled condition and projection, the other passes it to the in-memory select along with
 * the query's blocks. Both scans finish their store reader before their result is checked, so a
 * failure does not leave it open.
 */
#include "oskel/oskel/tables/storage_tables_records.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/stream/index/compiled_index_evaluator.h"
#include "oskel/columns/read/descriptor/column_summary.h"
#include "oskel/columns/read/search/sys_columns_inspect.h"
#include "oskel/oskel/tables/runtime_tables.h"
#include "oskel/oskel/tables/series_object.h"
#include "oskel/oskel/tables/storage_tables_close.h"
#include "oskel/oskel/tables/storage_tables_indexes.h"
#include "oskel/oskel/tables/storage_tables_state.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fs.h"
#include "oskel/value/expr/query_environment.h"

namespace oskel::tables {

// Compiles the condition and then the projection against one shared column state, so both work on
// the same set of columns. A request without a condition gives an empty optional, not a condition
// that is true.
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

namespace {

// Marks the top of the id space, where adding 1 or an interval would wrap to low ids.
constexpr u128 kMaxTickId = ~u128{0};

// [start, end) of the query's bounds, the ends saturating at the largest id.
bytes::StreamRegionRange normalised_ticks_range(const bytes::IdBound& lower,
                                                const bytes::IdBound& upper) {
  using K = bytes::IdBound::Kind;
  // Starts from the whole id space, so an unbounded side needs no case of its own. Included 5 to
  // included 9 becomes [5, 10).
  bytes::StreamRegionRange r{0, kMaxTickId};
  if (lower.kind == K::kIncluded) r.start = lower.value;
  if (lower.kind == K::kExcluded)
    r.start = lower.value == kMaxTickId ? lower.value : lower.value + 1;
  if (upper.kind == K::kIncluded) r.end = upper.value == kMaxTickId ? upper.value : upper.value + 1;
  if (upper.kind == K::kExcluded) r.end = upper.value;
  return r;
}

// The size of an ingest buffer: what its writer committed when this view tracks one, else the
// file's size on disk.
Result<std::uint64_t> ingest_buf_size(const bytes::KernelReadTransaction& txn,
                                      const bytes::IngestBufModel& buf) {
  if (const auto* state = txn.write_states().find(buf.file_id)) return state->committed_length();
  // A size carried by the model answers without touching the path, so a missing file matters just
  // for buffers that have none.
  if (buf.override_file_size) return *buf.override_file_size;
  std::optional<std::uint64_t> size = platform::file_size_if_present(buf.path);
  if (!size) {
    return fail(bytes::StoreError(bytes::StoreError::Kind::ReadTicks,
                                  StorageTableError::file_size(buf.path).to_error())
                    .to_error());
  }
  return *size;
}

// The sum of the sizes of a tick's buffers.
Result<std::uint64_t> tick_bytes(const bytes::KernelReadTransaction& txn,
                                 const std::vector<bytes::IngestBufModel>& bufs) {
  std::uint64_t total = 0;
  // One buffer of unknown size fails the sum, and with it the scan, instead of giving a total that
  // is too low.
  for (const bytes::IngestBufModel& b : bufs) total += OSKEL_TRY(ingest_buf_size(txn, b));
  return total;
}

// Both ranges are half-open, so a tick [0, 10) is not part of a query that starts at 10.
bool tick_in_range(const bytes::TickRange& tick, const bytes::StreamRegionRange& range) {
  return tick.start < range.end && tick.end() > range.start;
}

// A span's bytes spread evenly over the ticks of what its file holds, at least one byte per tick.
std::uint64_t per_tick_share(std::uint64_t bytes, u128 physical_start, u128 physical_end,
                             u128 interval) {
  // Divides by the physical range, so a span cut down logically charges each remaining tick only
  // its own part: 1000 bytes over [0, 40) at interval 10 give 250 a tick, even if a single tick is
  // left. The interval must not be 0, which the scan rules out beforehand.
  const u128 physical_ticks = (physical_end - physical_start) / interval;
  // A range shorter than one interval counts as 0 whole ticks; its bytes then go undivided into
  // one share, which also avoids dividing by zero.
  if (physical_ticks == 0) return std::max<std::uint64_t>(bytes, 1);
  // 3 bytes over 4 ticks round down to 0 and are raised to 1, so the shares can add up to more
  // than the file holds.
  return std::max<std::uint64_t>(
      static_cast<std::uint64_t>(std::min<u128>(bytes / physical_ticks, ~std::uint64_t{0})), 1);
}

// Calls `add` with every tick start of the grid that [start, end) touches.
template <class Add>
void for_each_tick(u128 start, u128 end, u128 interval, Add&& add) {
  // Rounds the start down to the grid: [25, 41) at interval 10 visits 20, 30 and 40. The first key
  // can therefore lie below the start that was asked for.
  for (u128 t = start - (start % interval); t < end; t += interval) {
    add(t);
    // Leaves before the loop's addition would wrap past the largest id and begin again at low ids.
    if (t > kMaxTickId - interval) break;
  }
}

// What a stable span's index set holds, as far as the tick statistics ask: the total length of
// its indexes and whether it holds every declared index (with none declared, any set does). A
// quarantined set is read as holding no index.
struct SpanIndexState {
  std::uint64_t index_size = 0;
  bool complete = false;
};

// Reads the index set through the live set. Without a live set nothing counts as held, so the set
// is complete only if no index is declared.
Result<SpanIndexState> span_index_state(bytes::Store& store, const bytes::IndexSetModel& model,
                                        const std::vector<u128>& declared) {
  std::vector<bytes::IndexId> held;
  SpanIndexState state;
  if (bytes::LiveSet* live = store.kernel().live_set()) {
    auto opened = live->open_index_set(model);
    if (!opened) {
      return fail(bytes::StoreError(bytes::StoreError::Kind::ReadTicks, opened.error().to_error())
                      .to_error());
    }
    if (!opened->quarantined && opened->handle) {
      for (const bytes::IndexSet::TableEntry& e : opened->handle->set->table()) {
        // An entry that ends before it starts adds nothing, since the subtraction would wrap to a
        // huge size.
        state.index_size += e.end >= e.start ? e.end - e.start : 0;
        held.push_back(e.id);
      }
    }
  }
  // Extra indexes do no harm: with 1 and 2 declared, a set holding 1, 2 and 3 is complete, and one
  // holding just 1 is not.
  state.complete =
      declared.empty() || (!held.empty() && std::ranges::all_of(declared, [&](u128 id) {
        return std::ranges::find(held, bytes::index_id_from_number(id)) != held.end();
      }));
  return state;
}

}  // namespace

// Fills one map, keyed by tick start, from four passes: stream buffers, stream spans, series
// buffers and column spans. The unnamed last argument has no effect, as the order of the records
// is settled later by TickRecordSource.
Result<TickStatisticsMap> scan_tick_statistics(bytes::Store& store, const bytes::IdBound& lower,
                                               const bytes::IdBound& upper,
                                               const std::vector<u128>& declared_index_ids, bool) {
  auto read = begin_store_read(store);
  if (!read) return fail(std::move(read).error().to_error());
  const bytes::StreamRegionRange range = normalised_ticks_range(lower, upper);
  const u128 interval = read->params().tick_interval;
  TickStatisticsMap out;
  // A lambda, so that the early returns inside it still lead to the complete() call below.
  auto scan = [&]() -> Result<void> {
    // The grid arithmetic divides by the interval, so an interval of zero gives an empty result.
    if (interval == 0) return {};
    // The event stream's ingest buffers, tick by tick.
    for (const auto& [tick, bufs] : read->model().stream.ticks().by_range()) {
      if (!tick_in_range(tick, range)) continue;
      TickStatistics stats;
      stats.buffered_bytes = OSKEL_TRY(tick_bytes(*read, bufs));
      // This assigns the whole entry, so the pass has to come before those that add to it.
      out[tick.start] = stats;
    }
    // A stable span's share of each tick counts as indexed, outdated or unindexed by how its
    // index set stands against the declared indexes; the set's own bytes are spread likewise.
    for (const auto& [logical, span] : read->model().stream.spans().by_range()) {
      const u128 start = std::max(span.logical_range.start, range.start);
      const u128 end = std::min(span.logical_range.end, range.end);
      // Skips spans outside the query, and those whose overlap with it is empty.
      if (start >= end) continue;
      const u128 physical_start = span.physical_range.start;
      const u128 physical_end = span.physical_range.end;
      const std::uint64_t share =
          per_tick_share(span.file_size, physical_start, physical_end, interval);
      std::optional<SpanIndexState> index;
      if (span.index_set) {
        // The set is opened once for the span, not for each tick. A span with no index set at all
        // counts as unindexed, even when no index is declared.
        index = OSKEL_TRY(span_index_state(store, *span.index_set, declared_index_ids));
      }
      const std::uint64_t index_share =
          index ? per_tick_share(index->index_size, physical_start, physical_end, interval) : 0;
      // A span is truncated when its logical range no longer matches what its file holds, such as
      // logical [0, 30) over physical [0, 40).
      const bool truncated =
          span.logical_range.start != physical_start || span.logical_range.end != physical_end;
      for_each_tick(start, end, interval, [&](u128 t) {
        // Indexing creates a zeroed entry for a tick that no earlier pass has met.
        TickStatistics& stats = out[t];
        if (!index) {
          stats.unindexed_bytes += share;
        } else {
          stats.index_bytes += index_share;
          (index->complete ? stats.indexed_bytes : stats.outdated_bytes) += share;
        }
        // Several spans can share a tick; once one of them is truncated the mark stays.
        stats.truncated = stats.truncated || truncated;
      });
    }
    const bytes::SeriesModel& series = read->model().series;
    for (const auto& [tick, bufs] : series.ticks().by_range()) {
      if (!tick_in_range(tick, range)) continue;
      // Adds to the entry the event stream may already have left under this tick start, so both
      // kinds of data end up in one row.
      out[tick.start].column_buffer_bytes += OSKEL_TRY(tick_bytes(*read, bufs));
    }
    // A column span likewise: the ticks of its logical range inside the query get their share.
    for (const auto& [logical, span] : series.spans().by_range()) {
      const u128 start = std::max(logical.start, range.start);
      const u128 end = std::min(logical.end, range.end);
      if (start >= end) continue;
      const std::uint64_t share = per_tick_share(span.file_size, span.physical_range.start,
                                                 span.physical_range.end, interval);
      const bool truncated =
          logical.start != span.physical_range.start || logical.end != span.physical_range.end;
      for_each_tick(start, end, interval, [&](u128 t) {
        TickStatistics& stats = out[t];
        stats.columnar_bytes += share;
        stats.truncated = stats.truncated || truncated;
      });
    }
    return {};
  };
  auto scanned = scan();
  // Done before the scan's result is looked at, so the read is completed after a failed scan too.
  read->complete();
  OSKEL_TRY(scanned);
  return out;
}

// Takes records from one end of the ordered map: keys 10, 20 and 30 come out as 30, 20, 10 when
// descending. Each record is removed as it is returned, so a source can be read through once.
std::optional<std::pair<u128, Value>> TickRecordSource::next_record() {
  if (ticks_.empty()) return std::nullopt;
  auto it = descending_ ? std::prev(ticks_.end()) : ticks_.begin();
  // Copied out first, because erasing the entry invalidates the iterator.
  std::pair<u128, Value> record{it->first, tick_statistics_value(it->second)};
  ticks_.erase(it);
  return record;
}

// The bounds limit which ticks are scanned, while the condition is only compiled here and travels
// on with the source.
Result<LinkedRecordSource<TickRecordSource>> SysTicksSelect::convert(
    const std::optional<PartitionKeys>& partition_keys, const RecordReadRequest& request) {
  mark_converted();
  if (partition_keys) panic("partition keys are not supported by `sys_ticks`");
  auto compiled = OSKEL_TRY(compile_record_request(request));
  std::vector<u128> index_ids;
  // The ids serve to judge whether a span's index set is complete. They come from a reader of
  // their own, which is finished before the scan begins its transaction.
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

// The query layer and the store have separate bound types. The unbounded case leaves the switch
// and shares the final return.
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
  // The bounds and the direction are read from the request before it is moved into the select
  // below.
  TickStatisticsMap ticks =
      OSKEL_TRY(scan_tick_statistics(*store_, store_bound(request.bounds.start),
                                     store_bound(request.bounds.end), index_ids, descending));
  // `descending` goes both to the source, which orders by it, and to the wrapper around it; the
  // two have to agree.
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

// Each request gets a conversion object of its own, as converting marks the object.
std::unique_ptr<runtime::SelectConversion> SysTicks::build(
    std::type_identity<runtime::SelectCapability>, runtime::NoInput) const {
  return std::make_unique<SysTicksSelect>(store_);
}

// ---- sys_columns -----------------------------------------------------------------------------

std::vector<std::string_view> requested_column_members(
    const std::vector<std::vector<std::string>>& column_paths) {
  // No paths means that the query did not narrow its columns, so all members are returned.
  if (column_paths.empty()) return {kColumnMembers.begin(), kColumnMembers.end()};
  std::vector<std::string_view> members;
  for (std::string_view member : kColumnMembers) {
    // The first step of a path decides, and deeper steps are ignored. Members come back in table
    // order and once each, however often they were asked for; an unknown name matches nothing, so
    // the result can be empty.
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
  // The rows of one span share this id, so it must be set before each span is described.
  u128 id = 0;
  // Not owned: it points at the caller's deque, and push_row dereferences it without a check.
  std::deque<std::pair<u128, Value>>* rows = nullptr;
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    // Keeps the first value of the row and clones it, because the span is only a view of memory
    // held elsewhere. An empty row is skipped without ending the walk.
    if (!row.empty()) rows->emplace_back(id, row[0].clone());
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    // This sink keeps plain values, so an encoded row is not stored and ends the description.
    return value::RowAnswer::Stop;
  }
};

}  // namespace

// Walks the whole series without bounds and describes each column span, keyed by the start of its
// queried range.
Result<std::deque<std::pair<u128, Value>>> sys_columns_rows(
    bytes::Store& store, const std::vector<std::string_view>& members,
    runtime::TaskExecutionContext& task) {
  std::unique_ptr<SeriesRead> reader =
      OSKEL_TRY(open_series_reader(store, SeriesIdBounds{}, bytes::ReadDirection::Forwards));
  std::deque<std::pair<u128, Value>> rows;
  KeptColumnRows sink;
  sink.rows = &rows;
  // No list stands for all members. The test goes by count alone, so `members` must not contain
  // duplicates; requested_column_members yields none.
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
        // A tick holds rows and has no columns to describe, but its reader is already open and has
        // to be closed before moving on.
        OSKEL_TRY(partition->close_tick_reader());
        continue;
      }
      std::unique_ptr<columns::ColumnSpanSource> source = partition->take_span_source();
      if (!source) continue;
      sink.id = source->query_range().start;
      auto described = inspect(*source, sink);
      // Closed before either result is checked, so a failed description does not leave the source
      // open; its error is then reported ahead of one from closing.
      auto closed = source->close();
      OSKEL_TRY(described);
      OSKEL_TRY(closed);
    }
  };
  auto walked = walk();
  // Runs after a failed walk too: SeriesRead::close() is what passes corruption noted during
  // opening to the live set and completes the transaction.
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
  // This overload is given no task, so the walk runs in a standalone context; the other one uses
  // the query's.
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
  // A request without accessors is treated as an empty list, which asks for all members.
  std::vector<std::string_view> members = requested_column_members(
      request.sparse_accessors.value_or(std::vector<std::vector<std::string>>{}));
  runtime::TaskExecutionContext context(runtime.context, task);
  auto rows = OSKEL_TRY(sys_columns_rows(*store_, members, context));
  // The rows were read forwards whatever the query's direction; only the wrapper is told about
  // `descending`.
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

// Closes the store behind the table, with the same retrying operations the index store uses.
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
