#include "oskel/oskel/procedures/series_coalesce.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/abandon.h"
#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/kernel/transactions/maintenance_commits.h"
#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/bytes/store/series/series_coalesce_error.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/bytes/store/tick/tick_reader.h"
#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/bytes/store/kernel/operations/operations.h"
#include "oskel/columns/project/columnar_projection.h"
#include "oskel/columns/read/span/column_span_partition.h"
#include "oskel/columns/write/column_concat.h"
#include "oskel/columns/write/presence_dedup.h"
#include "oskel/runtime/task_context.h"
#include "oskel/value/json/write.h"
#include "oskel/columns/write/record_columns_builder.h"
#include "oskel/json/tape.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/clock.h"
#include "oskel/std/platform/fs.h"

namespace oskel::procedures {

using bytes::SeriesCoalesceError;
using bytes::StoreError;
using Kind = SeriesCoalesceError::Kind;

namespace {

std::unexpected<StoreError> coalesce_error(Kind kind, Error cause) {
  return std::unexpected(StoreError(StoreError::Kind::CoalesceSeries,
                                    SeriesCoalesceError(kind, std::move(cause)).to_error()));
}

// One chosen tick: its buffers (all of them are replaced by the span) and those that are read.
struct ChosenTick {
  bytes::TickRange range;
  std::vector<bytes::IngestBufModel> bufs;
};

struct Selection {
  std::vector<ChosenTick> ticks;
  u128 start = 0;
  u128 end = 0;
};

// The ticks below the watermark in ascending order, all of them in force mode; in normal mode
// until the maximum span size is reached, and only when a trigger holds.
std::optional<Selection> select_ticks(const bytes::KernelMaintenanceTransaction& tx, u128 hw,
                                      bool force, const SeriesGen0Options& options) {
  const bytes::StoreParams& params = tx.view().params();
  const std::int64_t now = options.now_unix_ns ? options.now_unix_ns() : platform::unix_time_ns();
  Selection out;
  std::uint64_t total = 0;
  std::optional<std::int64_t> youngest;
  for (const auto& [range, list] : tx.view().model().series.ticks().by_range()) {
    if (range.start >= hw) continue;
    if (!force) {
      if (total >= params.series_coalesce_gen0_max_column_span_size) break;
      for (const bytes::IngestBufModel& buf : list) {
        std::optional<platform::FileStat> stat;
        if (!buf.override_file_size || !buf.override_last_modified) {
          if (auto s = platform::stat_path(buf.path)) stat = *s;
        }
        std::uint64_t size = 0;
        if (buf.override_file_size) {
          size = *buf.override_file_size;
        } else if (stat) {
          size = stat->size;
        }
        std::optional<std::int64_t> modified;
        if (buf.override_last_modified) {
          // 100-nanosecond intervals since 1601 to nanoseconds since 1970.
          constexpr std::int64_t kEpochDifference = 116'444'736'000'000'000;
          modified =
              (static_cast<std::int64_t>(*buf.override_last_modified) - kEpochDifference) * 100;
        } else if (stat) {
          modified = stat->modified_unix_ns;
        }
        if (modified && *modified <= now) {
          const std::int64_t age = now - *modified;
          if (!youngest || age < *youngest) youngest = age;
        }
        total += size;
      }
    }
    if (out.ticks.empty()) out.start = range.start;
    out.end = std::max(out.end, range.end());
    out.ticks.push_back(ChosenTick{range, list});
  }
  if (out.ticks.empty()) return std::nullopt;
  if (!force) {
    const u128 interval = params.tick_interval;
    const auto tick_count = static_cast<std::uint32_t>((out.end - out.start) / interval);
    const bool due = !youngest || total >= params.series_coalesce_gen0_target_column_span_size ||
                     tick_count >= params.series_coalesce_gen0_target_ingest_buf_range ||
                     *youngest / 1'000'000'000 >=
                         static_cast<std::int64_t>(params.series_coalesce_gen0_dormant_secs);
    if (!due) return std::nullopt;
  }
  if (out.end > hw) panic("attempt to coalesce a span past the high watermark");
  return out;
}

// The records of every chosen tick, ascending, into the column builder. A corrupt or missing
// buffer is handed to the quarantine as the read closes.
Result<void, StoreError> read_ticks(bytes::KernelMaintenanceTransaction& tx,
                                    const Selection& chosen, columns::RecordColumnsBuilder& out) {
  bytes::LiveSet* live = tx.view().kernel()->live_set();
  bytes::PayloadDecodeScratch scratch;
  json::JsonScanner scanner;
  for (const ChosenTick& tick : chosen.ticks) {
    std::vector<bytes::ReadIngestBuf> reads;
    std::optional<std::uint64_t> last_order;
    for (const bytes::IngestBufModel& buf : tick.bufs) {
      // A buffer quarantined for good is replaced unread.
      if (live != nullptr && bytes::Quarantine::is_ingest_buf_quarantined(*live, buf)) continue;
      // Buffers that predate the numbering share order 0 and are merged in list order; only a
      // decrease is a broken model.
      if (last_order && buf.order_within_tick < *last_order)
        panic("assertion failed: buf.order_within_tick() >= last_order_within_tick");
      last_order = buf.order_within_tick;
      bytes::ReadIngestBuf rb{buf, std::nullopt};
      if (const auto* state = tx.view().write_states().find(buf.file_id))
        rb.head.emplace(state->committed_length());
      reads.push_back(std::move(rb));
    }
    if (reads.empty()) continue;
    const bytes::ReadBoundsRange all{bytes::KeyBound::included(tick.range.start),
                                     bytes::KeyBound::excluded(tick.range.end())};
    auto read = bytes::TickRead::open(tx.view().fork(), reads, {tick.range.start, tick.range.end()},
                                      all, bytes::ReadDirection::Forwards);
    if (!read) {
      // Only the buffer that cannot be opened is recorded: a sound buffer of the same tick must
      // never be counted towards being replaced unread.
      if (live != nullptr && bytes::is_corruption_error(read.error().to_error())) {
        for (const bytes::ReadIngestBuf& rb : reads) {
          auto alone =
              bytes::TickRead::open(tx.view().fork(), {rb}, {tick.range.start, tick.range.end()},
                                    all, bytes::ReadDirection::Forwards);
          if (alone) {
            (void)alone->close();
          } else if (bytes::is_corruption_error(alone.error().to_error())) {
            bytes::Quarantine::add_ingest_buf(*live, rb.buf);
          }
        }
      }
      return coalesce_error(Kind::BeginReadTick, read.error().to_error());
    }
    auto fail_read = [&](Kind kind, Error cause) {
      (void)read->close();
      return coalesce_error(kind, std::move(cause));
    };
    for (;;) {
      auto record = read->next_record();
      if (!record) return fail_read(Kind::ReadEvent, record.error().to_error());
      if (!*record) break;
      const bytes::TickRecord& r = **record;
      auto decoded = bytes::decode_record_payload(scratch, *r.compression, r.chunked());
      if (!decoded) return fail_read(Kind::DecompressEvent, std::move(decoded).error());
      bytes::count_decoded_bytes(scratch, *decoded);
      const json::ScannedJsonText scanned = json::parse_json_object_text(decoded->text, scanner);
      if (scanned.failed()) {
        return fail_read(Kind::Eval,
                         Error(bytes::kSeriesCoalesceDomain, 0, "a record is not a JSON object"));
      }
      auto added = out.add_record(static_cast<std::uint64_t>(r.key),
                                  static_cast<std::uint64_t>(r.key >> 64), scanned);
      if (!added) return fail_read(Kind::Eval, std::move(added).error());
    }
    if (auto closed = read->close(); !closed)
      return coalesce_error(Kind::ReadEvent, closed.error().to_error());
  }
  return {};
}

// The end of what the series holds: its last buffer's tick or its last span, whichever ends
// later; 0 when it holds nothing.
u128 series_end(const bytes::SeriesModel& series) {
  u128 end = 0;
  if (const auto* last = series.spans().by_range().last()) end = last->first.end;
  if (const auto* last = series.ticks().by_range().last())
    end = std::max(end, last->first.end());
  return end;
}

Result<bytes::KernelMaintenanceTransaction, StoreError> begin_maintenance(bytes::Kernel& kernel) {
  bytes::BeginMaintenance begun = kernel.begin_maintenance();
  if (begun.in_progress()) return fail(StoreError::maintenance_already_running());
  if (begun.failed())
    return fail(StoreError(StoreError::Kind::BeginTransaction, begun.error().to_error()));
  return std::move(begun).take();
}

}  // namespace

Result<bool, StoreError> coalesce_series_gen0(bytes::Store& store, u128 bound, bool force,
                                              const SeriesGen0Options& options) {
  bytes::KernelMaintenanceTransaction tx = OSKEL_TRY(begin_maintenance(store.kernel()));
  // Forced, everything the series holds is due, and no more: a bound past the series' end would
  // become a watermark there, and every later point would lie below it.
  if (force) bound = std::min(bound, series_end(tx.view().model().series));
  // Below the watermark no writer adds to a buffer any more; the renewed view sees every record
  // committed before.
  const std::optional<u128> hw = tx.advance_high_watermark(bound);
  if (!hw) {
    tx.complete_locked();
    return false;
  }
  tx.renew();
  std::optional<Selection> chosen = select_ticks(tx, *hw, force, options);
  if (!chosen) {
    tx.complete_locked();
    return false;
  }

  // Read everything first: a failure leaves the buffers where they are and creates nothing.
  columns::RecordColumnsBuilder rows;
  if (auto read = read_ticks(tx, *chosen, rows); !read) {
    bytes::series_coalesced_gen0_abandon_metric().add(1);
    tx.complete_locked();
    return std::unexpected(std::move(read).error());
  }

  std::vector<bytes::IngestBufModel> sources;
  for (const ChosenTick& t : chosen->ticks)
    sources.insert(sources.end(), t.bufs.begin(), t.bufs.end());
  const bytes::StoreFiles& files = tx.view().kernel()->files();

  bytes::StoreMetrics& metrics = bytes::StoreMetrics::get();
  // A failed column write gives the job up: its buffers stay and the abandon is counted. What
  // fails from the file's completion on is the commit's failure, which counts nothing.
  auto abandon = [&](Kind kind, Error cause) {
    metrics.series_coalesced_gen0_abandon.add();
    tx.complete_locked();
    return coalesce_error(kind, std::move(cause));
  };
  std::optional<bytes::BuiltColumnSpan> built;
  if (rows.rows() > 0) {
    auto builder = bytes::ColumnSpanBuilder::create(files.tmp_path());
    if (!builder) return abandon(Kind::CreateSpan, builder.error().to_error());
    auto columns = std::move(rows).finish();
    if (!columns) return abandon(Kind::Eval, std::move(columns).error());
    columns::PresenceDedupTable dedup;
    if (auto written = columns::write_record_columns(std::move(*columns), *builder, dedup);
        !written)
      return abandon(Kind::Eval, std::move(written).error());
    // Synced, renamed and its directory synced before the metadata names it; on an error the
    // temporary file is removed and the buffers stay.
    auto finished = std::move(*builder).finish(files.cols_path(chosen->start, chosen->end));
    if (!finished) {
      tx.complete_locked();
      return coalesce_error(Kind::CompleteSpan, finished.error().to_error());
    }
    built = std::move(*finished);
  }
  const std::size_t coalesced = sources.size();
  if (built) {
    auto span = bytes::commit_series_gen0(
        tx, std::move(sources),
        bytes::ProducedColumnSpan{built->path, chosen->start, chosen->end, built->file_length});
    // A failed commit leaves the new file in place: whether the metadata reached the disk is not
    // known, and an unreferenced file costs only space.
    if (!span) {
      tx.complete_locked();
      return coalesce_error(Kind::ReplaceIngestBufs, span.error().to_error());
    }
  } else if (auto r = bytes::commit_series_gen0_consumed(tx, std::move(sources)); !r) {
    tx.complete_locked();
    return coalesce_error(Kind::ReplaceIngestBufs, r.error().to_error());
  }
  metrics.series_coalesced_gen0_ingest_buf.add(coalesced);
  tx.complete_locked();
  metrics.series_coalesced_gen0.add();
  return true;
}

namespace {

// The run of spans generation 1 takes, or none when nothing is due.
std::optional<std::vector<bytes::ColumnSpanModel>> select_gen1_run(
    const bytes::KernelMaintenanceTransaction& tx, u128& start, u128& end) {
  const bytes::StoreParams& p = tx.view().params();
  const u128 target_width =
      static_cast<u128>(p.series_coalesce_gen1_target_tick_range) * p.tick_interval;
  std::vector<bytes::ColumnSpanModel> run;
  std::uint64_t size = 0;
  for (const auto& [range, span] : tx.view().model().series.spans().by_range()) {
    if (range.end < range.start) continue;
    if (run.empty()) {
      if (range.end - range.start >= target_width ||
          span.file_size >= p.series_coalesce_gen1_sufficient_column_span_size)
        continue;
      start = range.start;
      end = range.end;
    }
    run.push_back(span);
    start = std::min(start, range.start);
    end = std::max(end, range.end);
    size += span.file_size;
    if (size >= p.series_coalesce_gen1_target_column_span_size) break;
    if (end - start >= target_width) break;
  }
  // One span merges with nothing: rewriting it alone would be chosen again at every step.
  if (run.size() < 2) return std::nullopt;
  const bool due = end - start >= target_width ||
                   run.size() >= p.series_coalesce_gen1_target_column_span_count ||
                   (size >= p.series_coalesce_gen1_target_column_span_size &&
                    run.size() >= p.series_coalesce_gen1_minimum_column_span_count);
  if (!due) return std::nullopt;
  return run;
}

}  // namespace

Result<bool, StoreError> coalesce_series_gen1(bytes::Store& store) {
  bytes::KernelMaintenanceTransaction tx = OSKEL_TRY(begin_maintenance(store.kernel()));
  u128 start = 0, end = 0;
  std::optional<std::vector<bytes::ColumnSpanModel>> run = select_gen1_run(tx, start, end);
  if (!run) {
    tx.complete_locked();
    return false;
  }
  bytes::StoreMetrics& metrics = bytes::StoreMetrics::get();
  auto abandon = [&](Kind kind, Error cause) {
    metrics.series_coalesced_gen1_abandon.add();
    tx.complete_locked();
    return coalesce_error(kind, std::move(cause));
  };
  bytes::LiveSet* live = tx.view().kernel()->live_set();

  // The run's columns concatenated span after span (the spans do not overlap and come in id
  // order), each span read within its logical range.
  std::vector<bytes::ColumnSpanHandle> handles;
  std::vector<const bytes::ColumnSpanModel*> read;
  for (const bytes::ColumnSpanModel& span : *run) {
    if (live != nullptr) {
      auto guard = live->lock_column_spans();
      // A span quarantined for good is replaced unread.
      if (bytes::Quarantine::is_quarantined(guard, *live, span)) continue;
    }
    auto handle = bytes::ColumnSpanHandle::open(span.path);
    if (!handle) {
      if (live != nullptr && bytes::is_corruption_error(handle.error().to_error()))
        bytes::Quarantine::add_column_span(*live, span);
      return abandon(Kind::BeginReadColumnSpan, handle.error().to_error());
    }
    handles.push_back(std::move(*handle));
    read.push_back(&span);
  }
  std::vector<columns::ConcatSource> sources;
  for (std::size_t i = 0; i < handles.size(); ++i)
    sources.push_back(
        columns::ConcatSource{&handles[i], read[i]->logical_range.start, read[i]->logical_range.end});
  auto concatenated = columns::concat_span_columns(sources);
  if (!concatenated) {
    columns::ConcatFailure failure = std::move(concatenated).error();
    if (failure.source && live != nullptr && bytes::is_corruption_error(failure.cause))
      bytes::Quarantine::add_column_span(*live, *read[*failure.source]);
    return abandon(Kind::Eval, std::move(failure.cause));
  }
  columns::RecordColumns rows = std::move(*concatenated);

  const bytes::StoreFiles& files = tx.view().kernel()->files();
  metrics.series_coalesced_gen1_column_span.add(run->size());
  std::optional<bytes::BuiltColumnSpan> built;
  if (rows.row_count() > 0) {
    auto builder = bytes::ColumnSpanBuilder::create(files.tmp_path());
    if (!builder) return abandon(Kind::CreateSpan, builder.error().to_error());
    columns::PresenceDedupTable dedup;
    if (auto written = columns::write_record_columns(std::move(rows), *builder, dedup);
        !written)
      return abandon(Kind::Eval, std::move(written).error());
    auto finished = std::move(*builder).finish(files.cols_path(start, end));
    if (!finished) return abandon(Kind::CompleteSpan, finished.error().to_error());
    built = std::move(*finished);
  }
  if (built) {
    auto span = bytes::commit_series_gen1(
        tx, *run, bytes::ProducedColumnSpan{built->path, start, end, built->file_length});
    if (!span) return abandon(Kind::ReplaceColumnSpan, span.error().to_error());
  } else {
    // Spans without rows go without a successor: choosing them again would fail every time.
    bytes::Operations ops;
    for (const bytes::ColumnSpanModel& s : *run) ops.add_delete_column_span(s);
    if (auto r = tx.execute(std::move(ops)); !r)
      return abandon(Kind::ReplaceColumnSpan, r.error().to_error());
  }
  tx.complete_locked();
  metrics.series_coalesced_gen1.add();
  return true;
}

}  // namespace oskel::procedures
