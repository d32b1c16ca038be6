/*
 * Plans a bounded read over the series part of a store and opens it piece by piece.
 * plan_series_read turns the bounds and the transaction's model into a queue of partitions, column
 * spans and ticks, and SeriesRead keeps that queue together with the transaction. next_partition
 * pops an entry, cuts it to the bounds and opens it as a column reader or a row reader on a fork
 * of the transaction. Corruption met while opening spans gathers in corruption_ and reaches the
 * live set in close(), which succeeds once; after it next_partition yields null.
 */
#include "oskel/oskel/tables/series_reader.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <utility>

#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/kernel/tracked.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fs.h"

namespace oskel::tables {

using bytes::KeyBound;
using bytes::SeriesReadError;
using bytes::StreamRegionRange;

namespace {

// A half-open range cannot name an end one past this id, so the helpers below stop here instead of
// wrapping to 0.
constexpr u128 kMaxId = ~u128{0};

// Gives the first id a lower bound admits: excluded 7 starts at 8. No value means unbounded, which
// callers must be able to tell from a start at 0.
std::optional<u128> start_of(const KeyBound& b) {
  if (b.kind == KeyBound::Kind::Included) return b.key;
  if (b.kind == KeyBound::Kind::Excluded) return b.key == kMaxId ? b.key : b.key + 1;
  return std::nullopt;
}
// Gives the exclusive end for an upper bound: included 7 ends at 8, excluded 7 ends at 7. No value
// again means unbounded.
std::optional<u128> end_of(const KeyBound& b) {
  if (b.kind == KeyBound::Kind::Included) return b.key == kMaxId ? b.key : b.key + 1;
  if (b.kind == KeyBound::Kind::Excluded) return b.key;
  return std::nullopt;
}

// Two non-empty ranges that merely touch do not overlap, so [0, 10) misses [10, 20), while the
// empty [10, 10) matches both of them.
bool overlaps(const StreamRegionRange& a, const StreamRegionRange& b) {
  // Empty ranges touch at their boundaries.
  if (a.start == a.end) return a.start >= b.start && a.start <= b.end;
  if (b.start == b.end) return b.start >= a.start && b.start <= a.end;
  return a.start < b.end && b.start < a.end;
}

}  // namespace

// The ids the partition covers before the query's bounds cut it; open() does the cutting. `span`
// is filled in for column spans alone, so `kind` has to be tested before it is dereferenced.
StreamRegionRange PlannedSeriesPartition::range() const {
  if (kind == Kind::ColumnSpan) return {span->logical_range.start, span->logical_range.end};
  return {tick.start, tick.end()};
}

// Lists the partition's files in the form plan_series_read takes as `limits`. A span gives one
// entry with its size and logical range, a tick gives one entry for each buffer and no range.
SeriesFileLimits PlannedSeriesPartition::files() const {
  SeriesFileLimits out;
  if (kind == Kind::ColumnSpan) {
    out.emplace_back(span->file_id.to_u128(),
                     SeriesFileLimit{span->file_size, StreamRegionRange{span->logical_range.start,
                                                                        span->logical_range.end}});
    return out;
  }
  for (const bytes::ReadIngestBuf& b : bufs) {
    std::optional<std::uint64_t> limit;
    // A head fixed during planning wins over the size on disk, so the listed limit is where the
    // planned read ends and not how far the file has grown since.
    if (b.head) {
      limit = b.head->length();
    } else {
      // A size carried by the model comes before the file system, which is then not asked.
      limit = b.buf.override_file_size ? b.buf.override_file_size
                                       : platform::file_size_if_present(b.buf.path);
    }
    // A file whose size cannot be read is listed without a limit: its read then fails on it.
    out.emplace_back(b.buf.file_id.to_u128(), SeriesFileLimit{limit, std::nullopt});
  }
  return out;
}

// Intersects a partition with the query's bounds: [10, 20) with included 15 and excluded 30 leaves
// [15, 20). No value means that nothing useful is left.
std::optional<StreamRegionRange> series_partition_range(StreamRegionRange partition,
                                                        const SeriesIdBounds& bounds) {
  const std::optional<u128> qs = start_of(bounds.start);
  const std::optional<u128> qe = end_of(bounds.end);
  const u128 start = std::max(partition.start, qs.value_or(partition.start));
  const u128 end = std::min(partition.end, qe.value_or(partition.end));
  if (start < end) return StreamRegionRange{start, end};
  // An empty intersection is kept when the partition is itself empty, when there are no bounds, or
  // when the query is an empty range: bounds meeting at 15 leave [15, 15) of [10, 20). It is
  // dropped when the two merely touch, as [10, 20) does with a query starting at 20.
  if (start == end &&
      (partition.start == partition.end || (!qs && !qe) || (qs && qe && *qs == *qe)))
    return StreamRegionRange{start, end};
  return std::nullopt;
}

// Turns bounds into [start, end) and refuses those that have no such form. An open start becomes 0
// and an open end kMaxId.
Result<StreamRegionRange, SeriesReadError> normalised_series_range(const SeriesIdBounds& bounds) {
  // This has to be tested before start_of, which would saturate and quietly turn "after the
  // largest id" into "at the largest id".
  if (bounds.start.kind == KeyBound::Kind::Excluded && bounds.start.key == kMaxId)
    return std::unexpected(SeriesReadError::wrapping(
        SeriesReadError::Kind::PlanRead,
        bytes::StreamPlanError(bytes::StreamPlanError::Kind::ExclusiveStartAtEnd).to_error()));
  // Including the largest id would need an end of kMaxId + 1, which wraps to 0.
  if (bounds.end.kind == KeyBound::Kind::Included && bounds.end.key == kMaxId)
    return std::unexpected(SeriesReadError::wrapping(
        SeriesReadError::Kind::PlanRead,
        bytes::StreamPlanError(bytes::StreamPlanError::Kind::InclusiveEndAtEnd).to_error()));
  const u128 start = start_of(bounds.start).value_or(0);
  const u128 end = end_of(bounds.end).value_or(kMaxId);
  // Equal ends pass as an empty range, for example excluded 4 to excluded 5, which gives [5, 5).
  // Crossed ends such as included 9 to excluded 5 are an error.
  if (start > end) {
    return std::unexpected(SeriesReadError::invalid_read_range(bytes::bound_of(bounds.start),
                                                               bytes::bound_of(bounds.end)));
  }
  return StreamRegionRange{start, end};
}

// Picks the partitions that overlap the bounds and settles how far each buffer is read. With
// `limits` just the listed files are taken and quarantine is not consulted; without it quarantined
// files are left out. Spans are collected before ticks, and a backwards read reverses the finished
// list.
Result<std::deque<PlannedSeriesPartition>, SeriesReadError> plan_series_read(
    const bytes::KernelReadTransaction& txn, const std::optional<SeriesFileLimits>& limits,
    const SeriesIdBounds& bounds, bytes::ReadDirection direction) {
  const StreamRegionRange range = OSKEL_TRY(normalised_series_range(bounds));
  const bytes::SeriesModel& series = txn.model().series;
  // `live` stays null when the transaction has no kernel or the kernel has no live set. Quarantine
  // checks and the scan for a buffer's end are then skipped.
  bytes::LiveSet* live = txn.kernel() ? txn.kernel()->live_set() : nullptr;

  // The listed files, each used at most once; every one must be used.
  boost::unordered_flat_map<u128, std::pair<SeriesFileLimit, bool>> wanted;
  if (limits) {
    // If the list names a file twice, its last entry wins.
    for (const auto& [id, limit] : *limits) wanted.insert_or_assign(id, std::pair{limit, false});
  }
  // Looks a file up and marks it as used in one step. `wanted` gains no entries after this point,
  // so the returned pointer stays valid while planning goes on.
  auto take = [&](const bytes::FileId& id) -> const SeriesFileLimit* {
    auto it = wanted.find(id.to_u128());
    if (it == wanted.end()) return nullptr;
    it->second.second = true;
    return &it->second.first;
  };

  std::deque<PlannedSeriesPartition> plan;
  // An unbounded end reaches the largest id itself.
  const StreamRegionRange probe{range.start,
                                bounds.end.kind == KeyBound::Kind::Unbounded ? kMaxId : range.end};
  for (const auto& [key, span] : series.spans().by_range()) {
    const StreamRegionRange r{span.logical_range.start, span.logical_range.end};
    if (!overlaps(r, probe)) continue;
    if (limits && take(span.file_id) == nullptr) continue;
    if (!limits && live != nullptr) {
      // The lock is taken anew for each span and dropped before the span joins the plan, so it is
      // not held across the whole walk.
      auto guard = live->lock_column_spans();
      if (bytes::Quarantine::is_quarantined(guard, *live, span)) continue;
    }
    PlannedSeriesPartition p;
    p.kind = PlannedSeriesPartition::Kind::ColumnSpan;
    p.span = span;
    plan.push_back(std::move(p));
  }
  for (const auto& [tick, list] : series.ticks().by_range()) {
    const StreamRegionRange r{tick.start, tick.end()};
    if (!overlaps(r, probe)) continue;
    PlannedSeriesPartition p;
    p.kind = PlannedSeriesPartition::Kind::Tick;
    p.tick = tick;
    for (const bytes::IngestBufModel& buf : list) {
      bytes::ReadIngestBuf rb{buf, std::nullopt};
      if (limits) {
        const SeriesFileLimit* limit = take(buf.file_id);
        if (limit == nullptr) continue;
        // A listed file without a byte limit leaves the head unset and falls through to the same
        // search for its end as an unlisted one.
        if (limit->byte_limit) rb.head.emplace(*limit->byte_limit);
      } else {
        if (live != nullptr && bytes::Quarantine::is_ingest_buf_quarantined(*live, buf)) continue;
      }
      if (!rb.head) {
        // A buffer this view knows being written is read to its committed end; any other one is
        // read to the end of what was committed when it was opened.
        if (const auto* state = txn.write_states().find(buf.file_id)) {
          rb.head.emplace(state->committed_length());
        } else if (live != nullptr) {
          // One of an earlier run ends at its last whole block, which only a scan finds: its
          // size, which the partition's file list would take instead, also counts a block a
          // crash left without its end marker, and a read to there fails on that block.
          auto resolved = bytes::Tracked::resolve_ingest_buf(*live, nullptr, buf, nullptr);
          // A failed resolve is not reported here: the buffer stays in the plan without a head.
          if (resolved) rb.head.emplace(resolved->length);
        }
      }
      p.bufs.push_back(std::move(rb));
    }
    // A tick that lost all its buffers to the file list or to quarantine is not planned, so no
    // reader is opened over nothing.
    if (p.bufs.empty()) continue;
    plan.push_back(std::move(p));
  }
  for (const auto& [id, entry] : wanted) {
    // An unused entry is a file this view does not have or one outside the bounds, since overlap
    // is tested before take(). The plan fails then, because a shorter result would look complete.
    if (!entry.second) return std::unexpected(SeriesReadError::invalid_file_set());
  }
  // Reversing puts the latest tick first and the spans after the ticks. Buffers inside a tick keep
  // their order; the tick reader is given the direction itself.
  if (direction == bytes::ReadDirection::Backwards) std::reverse(plan.begin(), plan.end());
  return plan;
}

// ---- partitions ----------------------------------------------------------------------------------

Result<void> RowOrientedSeriesReaderPartition::close_tick_reader() {
  if (auto r = read_.close(); !r) return fail(r.error().to_error());
  return {};
}

// The end of the tick is an empty optional inside a successful result, so callers can tell it from
// a failed read or a payload that does not decompress.
Result<std::optional<RowOrientedSeriesReaderPartition::Record>>
RowOrientedSeriesReaderPartition::next_record() {
  auto rec = read_.next_record();
  if (!rec) return fail(rec.error().to_error());
  if (!*rec) return std::optional<Record>();
  const bytes::TickRecord& r = **rec;
  auto decoded = bytes::decode_record_payload(scratch_, *r.compression, r.chunked());
  if (!decoded) {
    return fail(SeriesReadError::wrapping(SeriesReadError::Kind::DecompressEvent,
                                          std::move(decoded).error())
                    .to_error());
  }
  // Counted after decoding has succeeded, so a broken payload adds nothing to the metric.
  bytes::count_decoded_bytes(scratch_, *decoded);
  return std::optional<Record>(Record{r.key, decoded->text});
}

// Draws on the same cursor as next_record, so mixing the two calls splits the records between
// them.
Result<std::optional<columns::SeriesPartition::BufferRecord>>
RowOrientedSeriesReaderPartition::next_buffer_record() {
  const std::optional<Record> record = OSKEL_TRY(next_record());
  if (!record) return std::optional<BufferRecord>();
  return std::optional<BufferRecord>(BufferRecord{record->id, record->text});
}

// Asks the tick read directly, without decoding a payload here or touching scratch_.
Result<std::optional<u128>> RowOrientedSeriesReaderPartition::next_id() {
  auto id = read_.next_id();
  if (!id) return fail(id.error().to_error());
  return *id;
}

// ---- the reader ----------------------------------------------------------------------------------

SeriesRead::SeriesRead(bytes::KernelReadTransaction txn, std::deque<PlannedSeriesPartition> plan,
                       SeriesIdBounds bounds, bytes::ReadDirection direction)
    : bounds_(bounds), plan_(std::move(plan)), txn_(std::move(txn)), direction_(direction) {
  // Counted once a plan exists, so a failed create() adds no begin; close() counts the matching
  // completion.
  bytes::StoreMetrics::get().series_reader_begin.add();
}

SeriesRead::~SeriesRead() = default;

// Stores the bounds as given, not normalised, because open() still has to know which sides were
// unbounded.
Result<std::unique_ptr<SeriesRead>, SeriesReadError> SeriesRead::create(
    bytes::KernelReadTransaction txn, const std::optional<SeriesFileLimits>& limits,
    const SeriesIdBounds& bounds, bytes::ReadDirection direction) {
  auto plan = plan_series_read(txn, limits, bounds, direction);
  if (!plan) {
    // No reader exists to close the transaction on this path, so it is completed here.
    txn.complete();
    return std::unexpected(std::move(plan).error());
  }
  return std::unique_ptr<SeriesRead>(
      new SeriesRead(std::move(txn), std::move(*plan), bounds, direction));
}

// Hands the entry out for good: a partition that then fails to open is not queued again, and the
// next call moves on to the one after it.
std::optional<PlannedSeriesPartition> SeriesRead::next_planned() {
  if (plan_.empty()) return std::nullopt;
  PlannedSeriesPartition p = std::move(plan_.front());
  plan_.pop_front();
  return p;
}

Result<std::unique_ptr<columns::SeriesPartition>, SeriesReadError> SeriesRead::open(
    PlannedSeriesPartition planned) {
  const std::optional<StreamRegionRange> effective =
      series_partition_range(planned.range(), bounds_);
  // A planned partition with no range left counts as a broken plan and panics; it is not returned
  // as a read error.
  if (!effective) panic("series readers always return useful ranges");
  if (planned.kind == PlannedSeriesPartition::Kind::Tick) {
    const bytes::ReadBoundsRange read{KeyBound::included(effective->start),
                                      KeyBound::excluded(effective->end)};
    auto tick = bytes::TickRead::open(txn_.fork(), planned.bufs,
                                      {planned.tick.start, planned.tick.end()}, read, direction_);
    if (!tick) return std::unexpected(std::move(tick).error());
    return std::unique_ptr<columns::SeriesPartition>(
        std::make_unique<RowOrientedSeriesReaderPartition>(std::move(*tick), *effective));
  }
  const bytes::ColumnSpanModel& span = *planned.span;
  bytes::LiveSet* live = txn_.kernel() ? txn_.kernel()->live_set() : nullptr;
  // The failures of opening a span come through here. With a live set present, a corrupt span is
  // also noted in corruption_, while the caller still gets the error.
  auto failed = [&](Error cause) {
    if (live != nullptr && bytes::is_corruption_error(cause))
      corruption_.record(bytes::CorruptionInfo::owned(span));
    return std::unexpected(
        SeriesReadError::wrapping(SeriesReadError::Kind::BeginReadSpan, std::move(cause)));
  };
  std::filesystem::path path = span.path;
  if (live != nullptr) {
    auto opened = live->open_column_span(span);
    if (!opened) return failed(opened.error().to_error());
    // Planning checks quarantine only when no file list was given, and a span can be quarantined
    // between planning and opening, so it is tested again before its file is read.
    auto handle = bytes::LiveSet::refuse_quarantined(std::move(*opened));
    if (!handle) return failed(handle.error().to_error());
    path = (*handle)->path;
  }
  auto reader = bytes::ColumnSpanHandle::open(path);
  if (!reader) return failed(reader.error().to_error());
  auto partition = std::make_unique<columns::ColumnOrientedSeriesPartition>(
      span, span.physical_range.start, span.physical_range.end, std::move(*reader),
      effective->start, effective->end, txn_.fork());
  return std::unique_ptr<columns::SeriesPartition>(
      std::make_unique<columns::ColumnSpanSeriesPartition>(std::move(partition)));
}

// A null pointer in a successful result means that the plan is used up or the reader is closed;
// neither is an error.
Result<std::unique_ptr<columns::SeriesPartition>> SeriesRead::next_partition() {
  if (closed_) return std::unique_ptr<columns::SeriesPartition>();
  std::optional<PlannedSeriesPartition> planned = next_planned();
  if (!planned) return std::unique_ptr<columns::SeriesPartition>();
  auto opened = open(std::move(*planned));
  if (!opened) return fail(opened.error().to_error());
  return std::move(*opened);
}

Result<void> SeriesRead::close() {
  if (closed_) return fail(SeriesReadError::already_complete().to_error());
  // Set before the releases below, so a second close() is refused and they run at most once.
  closed_ = true;
  // The live set is reached through txn_, so the noted corruption is handed over before the
  // transaction completes.
  if (bytes::LiveSet* live = txn_.kernel() ? txn_.kernel()->live_set() : nullptr)
    bytes::SpanReferences::release_all(*live, corruption_);
  bytes::StoreMetrics::get().series_reader_complete.add();
  plan_.clear();
  if (!txn_.completed()) txn_.complete();
  return {};
}

}  // namespace oskel::tables
