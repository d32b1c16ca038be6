/*
 * Plans and runs reads, partitioned reads, deletes and closes of an event stream held in a store,
 * and offers them as capabilities of one runtime object. Reads meet in plan_stream_read, which
 * checks the id range and builds a plan from a transaction; stream_select begins that transaction
 * itself, while the partition functions fork the one a query snapshot holds. A partitioned read
 * takes two steps: plan_stream_partitions lists id ranges with their files, then
 * event_stream_snapshot_source opens one of them. A delete begins maintenance on the store, runs
 * over records or keys, and ends with a finish.
 */
#include "oskel/oskel/tables/stream_object.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "oskel/bytes/persistent/stable_span/stable_span_reader.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/stream/read/stream_read_plan.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/oskel/tables/stream_object_select.h"
#include "oskel/oskel/tables/stream_span_split.h"
#include "oskel/runtime/capabilities/flags.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/clock.h"
#include "oskel/std/platform/process.h"
#include "oskel/std/saturate.h"

namespace oskel::tables {

using bytes::bound_of;
using bytes::KeyBound;
using bytes::StoreError;
using bytes::StreamReadError;

namespace {

// The largest 128-bit id, the one value for which "the next id" does not exist.
constexpr u128 kMaxId = ~u128{0};

// The bounds with the two that have no successor rewritten to what they read: an exclusive start
// at the largest id is an inclusive one there (nothing lies above it, so the range is empty),
// an inclusive end there reaches the end of the id space (which the largest id closes).
StreamIdRange sound_bounds(StreamIdRange r) {
  if (r.start.kind == KeyBound::Kind::Excluded && r.start.key == kMaxId) {
    r.start = KeyBound::included(kMaxId);
  }
  if (r.end.kind == KeyBound::Kind::Included && r.end.key == kMaxId) r.end = KeyBound::unbounded();
  return r;
}

// The normalised start and end of a query's bounds, none for an unbounded side.
std::optional<u128> normalised_start(const KeyBound& b) {
  if (b.kind == KeyBound::Kind::Included) return b.key;
  // Ranges are compared in half-open form, so a start that excludes 7 becomes 8. The increment
  // saturates: at the largest id it stays there, where wrapping to 0 would turn an empty range
  // into a full one.
  if (b.kind == KeyBound::Kind::Excluded) return saturating_increment(b.key);
  return std::nullopt;
}
std::optional<u128> normalised_end(const KeyBound& b) {
  // An end that includes 9 becomes the exclusive end 10. At the largest id the result stays at
  // that id, so this form alone cannot say that the last id is included; sound_bounds covers that
  // case for the plan.
  if (b.kind == KeyBound::Kind::Included) return saturating_increment(b.key);
  if (b.kind == KeyBound::Kind::Excluded) return b.key;
  return std::nullopt;
}

Error read_stream_error(const StreamReadError& e) {
  return StoreError(StoreError::Kind::ReadStream, e.to_error()).to_error();
}

}  // namespace

// ---- hints and requests ------------------------------------------------------------------------

SplitReadHints split_read_hints(std::vector<ReadHint> hints) {
  SplitReadHints out;
  // Of several hints of one kind the last one wins, since each assignment replaces the one before.
  // A kind that does not occur leaves its field as it was default-built.
  for (ReadHint& hint : hints) {
    if (auto* index = std::get_if<IndexInstruction>(&hint)) {
      out.index = std::move(*index);
    } else {
      out.byte_filter = std::move(std::get<ByteFilterHandle>(hint));
    }
  }
  return out;
}

std::string id_range_text(const StreamIdRange& range) {
  return bound_of(range.start).debug() + ".." + bound_of(range.end).debug();
}

bool partition_is_settled(u128 end, std::uint64_t current_time) {
  constexpr u128 kMargin = 3'000'000'000;
  const u128 now = make_u128(current_time, 0);
  // The first test keeps the unsigned subtraction from wrapping. With a current time of 0 the
  // difference would become a huge number and nearly every partition would count as settled.
  return now >= kMargin && end <= now - kMargin;
}

std::string files_cache_key(std::string_view kind, IdRange range, std::vector<PartitionFile> files) {
  std::string key(kind);
  key += " ";
  append_u128(key, range.start);
  key += "..";
  append_u128(key, range.end);
  // Sorting by id makes the key independent of the order in which the files were listed. The
  // vector is taken by value, so the caller's list keeps its order.
  std::sort(files.begin(), files.end(),
            [](const PartitionFile& a, const PartitionFile& b) { return a.id < b.id; });
  for (const PartitionFile& f : files) {
    key += " ";
    append_u128(key, f.id);
    if (f.id_range) {
      key += "[";
      append_u128(key, f.id_range->start);
      key += "..";
      append_u128(key, f.id_range->end);
      key += ")";
    }
    // Only the end is written, as event_stream_snapshot_source refuses a byte range that does not
    // start at 0. With numbers in decimal, a file 7 read up to byte 400 in the range 10 to 20
    // gives "stream 10..20 7:400"; once the file is read up to 500 the key differs.
    if (f.byte_range) {
      key += ":";
      append_u128(key, f.byte_range->end);
    }
  }
  return key;
}

std::string partition_cache_key(const StreamPartition& partition) {
  return files_cache_key("stream", partition.range, partition.files);
}

// The matcher is made from the member filter_, because the parameter of that name has been moved
// from by then. This relies on filter_ being declared before matcher_ in the class, as members are
// initialised in declaration order. Without a filter the matcher is null.
StreamSource::StreamSource(bytes::StoreReader reader, ByteFilterHandle filter,
                           std::optional<std::string> rowset_cache_key,
                           StreamQueryArguments arguments, StreamPipelineRequest pipeline)
    : reader_(std::make_unique<bytes::StoreReader>(std::move(reader))),
      filter_(std::move(filter)),
      matcher_(filter_ ? filter_->new_matcher_state() : nullptr),
      rowset_cache_key_(std::move(rowset_cache_key)),
      arguments_(arguments),
      pipeline_(std::move(pipeline)) {}

// ---- planning ----------------------------------------------------------------------------------

Result<bytes::StreamReadPlan, StreamReadError> plan_stream_read(
    bytes::KernelReadTransaction txn, std::optional<bytes::FileSet> files,
    const StreamIdRange& range, std::optional<IndexInstruction> index,
    bytes::ReadDirection direction) {
  // The check runs on the caller's own bounds in half-open form, so that the error can quote them.
  // Including 5 and excluding 5 gives 5 to 5, an allowed empty range; excluding 5 at both ends
  // gives 6 to 5 and is refused. A range with an open side cannot be reversed.
  if (range.start.kind != KeyBound::Kind::Unbounded &&
      range.end.kind != KeyBound::Kind::Unbounded &&
      *normalised_end(range.end) < *normalised_start(range.start)) {
    // On this path no plan takes over the transaction, so it is completed here before the error is
    // returned.
    txn.complete();
    return std::unexpected(
        StreamReadError::invalid_read_range(bound_of(range.start), bound_of(range.end)));
  }
  const StreamIdRange b = sound_bounds(range);
  if (files) {
    return bytes::StreamReadPlan::build_with_files(std::move(txn), b.start, b.end, std::move(index),
                                                   direction, std::move(*files));
  }
  return bytes::StreamReadPlan::build(std::move(txn), b.start, b.end, std::move(index), direction);
}

Result<StreamSource> stream_select(const std::shared_ptr<bytes::Store>& store,
                                   std::optional<std::string> rowset_cache_key,
                                   const StreamQueryArguments& arguments,
                                   StreamReadRequest request) {
  // Only the hints are moved out of the request here; its range, direction and pipeline are still
  // needed below.
  SplitReadHints hints = split_read_hints(std::move(request.hints));
  auto txn = store->kernel().read();
  if (!txn)
    return fail(StoreError(StoreError::Kind::BeginTransaction, txn.error().to_error()).to_error());
  auto plan = plan_stream_read(std::move(*txn), std::nullopt, request.id_range,
                               std::move(hints.index), request.sort_direction);
  if (!plan) return fail(read_stream_error(plan.error()));
  return StreamSource(bytes::StoreReader::make(std::move(*plan)), std::move(hints.byte_filter),
                      std::move(rowset_cache_key), arguments, std::move(request.pipeline));
}

namespace {

// How many pieces a partitioned read may cut a planned run into: by the size of a stable span
// that is the run alone (a run with ingest buffers stays whole: every piece would scan them).
std::uint64_t span_pieces(const bytes::PlannedRun& run, const SpanSplitPolicy& policy) {
  // A result of 0 or 1 means that the run stays whole. Zero also comes out of the division below
  // when the file is smaller than one piece.
  if (run.regions.size() != 1 || policy.piece_bytes == 0) return 1;
  const bytes::ReadRegion& region = run.regions.front();
  if (!region.span || !region.bufs.empty()) return 1;
  // Without a set maximum the limit is two pieces per logical processor, and at least 2 even if
  // the count is reported as 0. For a file of 1000 bytes, pieces of 300 and 8 processors, the
  // result is min(3, 16) = 3.
  const std::uint64_t limit = policy.max_pieces != 0
                                  ? policy.max_pieces
                                  : 2 * std::max<std::uint64_t>(platform::logical_cpu_count(), 1);
  return std::min(region.span->file_size / policy.piece_bytes, limit);
}

// Where a read of a run that is one stable span alone can be cut into `pieces` parts of about
// equal size: the ids of the first events at or after the page boundaries nearest to each
// k / pieces of the span's file (for a windowed read, the next window boundaries from them),
// strictly inside the run's range, ascending and distinct. Empty when the span cannot be opened
// or has a damaged frame there: the read reports that itself.
std::vector<u128> span_cut_points(const bytes::PlannedRun& run, std::uint64_t pieces,
                                  const std::optional<StreamWindowing>& windowing) {
  // The test on pieces must come before the span is dereferenced below: span_pieces returns 2 or
  // more only for a run with exactly one region that has a span.
  if (pieces < 2 || !run.txn || !run.txn->kernel()) return {};
  const bytes::StableSpanModel& span = *run.regions.front().span;
  bytes::LiveSet& live = *run.txn->kernel()->live_set();
  auto opened = live.open_stable_span(span);
  if (!opened) return {};
  auto handle = bytes::LiveSet::refuse_quarantined(std::move(*opened));
  if (!handle) return {};
  auto mapping = bytes::StableSpanReader::shared_mapping(**handle);
  if (!mapping) return {};
  // This is a view into the mapping, valid while handle and mapping live in this function. The
  // cuts returned are plain ids and do not refer to it.
  const std::span<const std::uint8_t> data(
      reinterpret_cast<const std::uint8_t*>((*mapping)->data()),
      static_cast<std::size_t>((*mapping)->size()));
  // Rounded up, so a last page that is only partly filled counts as well.
  const std::uint64_t pages = (data.size() + bytes::kSpanPageSize - 1) / bytes::kSpanPageSize;
  std::vector<u128> cuts;
  for (std::uint64_t k = 1; k < pieces; ++k) {
    // Every page boundary after the file's identifier is a frame boundary.
    const auto page = static_cast<std::uint64_t>(static_cast<u128>(pages) * k / pieces);
    // Page 0 comes up when there are fewer pages than pieces. It is the start of the file, so a
    // cut there would divide nothing.
    if (page == 0) continue;
    auto found = bytes::span_seek::first_event_from(data, page * bytes::kSpanPageSize);
    if (!found) return {};
    // If no event follows this page, none follows a later one, so the search ends and the cuts
    // found so far are kept. An error, by contrast, discards them all.
    if (!*found) break;
    u128 id = (*found)->timestamp;
    // A windowed read's window lies in one partition, as with partitions of several files: the
    // cut moves up to the next window boundary.
    if (windowing) id = bytes::grid_ceil(id, windowing->origin, windowing->interval);
    // A cut at the start or the end of the range would make an empty piece. Moving up to a window
    // boundary can also carry a cut to the end or past it.
    if (id <= run.range.start || id >= run.range.end) continue;
    // Neighbouring pages can lead to the same cut. With origin 0 and windows of 10, events at 103
    // and 107 both move up to 110, which is kept once.
    if (!cuts.empty() && id <= cuts.back()) continue;
    cuts.push_back(id);
  }
  return cuts;
}

}  // namespace

Result<std::vector<StreamPartition>> plan_stream_partitions(const queries::Snapshot& snapshot,
                                                            PartitionSelectRequest request) {
  return plan_stream_partitions(snapshot, std::move(request), SpanSplitPolicy{});
}

Result<std::vector<StreamPartition>> plan_stream_partitions(const queries::Snapshot& snapshot,
                                                            PartitionSelectRequest request,
                                                            const SpanSplitPolicy& split) {
  SplitReadHints hints = split_read_hints(std::move(request.hints));
  const StorageEngineSnapshot* source = storage_engine_source(snapshot);
  if (source == nullptr) return fail(StreamObjectError::no_stream_source().to_error());
  auto plan = plan_stream_read(source->fork(), std::nullopt, request.id_range,
                               std::move(hints.index), request.sort_direction);
  if (!plan) return fail(read_stream_error(plan.error()));
  if (request.windowing) {
    // Asking for both windows and a single partition is a mistake in the calling code, so it stops
    // the program and is not returned as an error.
    if (request.single) panic("windowing information is ignored by `single` partitioning");
    auto aligned = plan->window_runs(request.windowing->origin, request.windowing->interval);
    if (!aligned) {
      // From here on the plan owns the transaction. Each way out of this function takes it back
      // and completes it, and a new early return has to do the same.
      plan->take_transaction().complete();
      return fail(read_stream_error(
          StreamReadError::wrapping(StreamReadError::Kind::PlanRead, aligned.error().to_error())));
    }
  } else if (request.single) {
    plan->set_mode_single();
  }
  // A single partition must not be cut up again, so splitting is left out for it.
  const bool may_split = !request.single;
  const bool backwards = request.sort_direction == bytes::ReadDirection::Backwards;
  std::vector<StreamPartition> partitions;
  while (std::optional<bytes::PlannedRun> run = plan->plan()) {
    auto files = run->collect_file_set();
    if (!files) {
      plan->take_transaction().complete();
      return fail(files.error().to_error());
    }
    std::vector<PartitionFile> listed = partition_files(*files);
    const std::vector<u128> cuts =
        may_split ? span_cut_points(*run, span_pieces(*run, split), request.windowing)
                  : std::vector<u128>{};
    if (cuts.empty()) {
      partitions.push_back(
          StreamPartition{IdRange{run->range.start, run->range.end}, std::move(listed)});
      continue;
    }
    // The pieces read the same span file, each from the page its first event lies on; they are
    // listed in the read's order, as the partitions of several files are.
    std::vector<StreamPartition> pieces;
    // The pieces are half-open and share their borders, so no id is lost or read twice: a range of
    // 0 to 100 with cuts at 30 and 60 gives 0 to 30, 30 to 60 and 60 to 100.
    u128 at = run->range.start;
    for (u128 cut : cuts) {
      pieces.push_back(StreamPartition{IdRange{at, cut}, listed});
      at = cut;
    }
    pieces.push_back(StreamPartition{IdRange{at, run->range.end}, std::move(listed)});
    // The cuts ascend whatever the direction. A backwards read therefore needs the pieces turned
    // round within their run, here 60 to 100 first; the order of the runs themselves comes from
    // the plan.
    if (backwards) std::reverse(pieces.begin(), pieces.end());
    for (StreamPartition& p : pieces) partitions.push_back(std::move(p));
  }
  plan->take_transaction().complete();
  return partitions;
}

Result<StreamSource> event_stream_snapshot_source(const queries::Snapshot& snapshot,
                                                  const StreamPartition& partition,
                                                  const StreamQueryArguments& arguments,
                                                  StreamReadRequest request) {
  SplitReadHints hints = split_read_hints(std::move(request.hints));

  // The files that planning listed for the partition become the set the read is built with, each
  // with the id range or byte end recorded for it.
  bytes::FileSet required;
  for (const PartitionFile& f : partition.files) {
    bytes::FileSetEntry entry;
    if (f.id_range) entry.range = bytes::StableSpanLogicalRange{f.id_range->start, f.id_range->end};
    if (f.byte_range) {
      // The file set entry has room only for the end of the committed bytes, so a range with
      // another start cannot be expressed and is refused.
      if (f.byte_range->start != 0) return fail(StreamObjectError::byte_range_start().to_error());
      entry.head = bytes::IngestBufCommit(f.byte_range->end);
    }
    required.insert_or_assign(bytes::FileId::from_u128(f.id), std::move(entry));
  }

  std::optional<std::string> cache_key;
  // A cache key is given only if the caller supplied the current time and the partition lies far
  // enough behind it. Otherwise the source is made without one.
  if (arguments.current_time &&
      partition_is_settled(partition.range.end, *arguments.current_time)) {
    cache_key = partition_cache_key(partition);
  }

  // The request's range clipped to the partition.
  const StreamIdRange& query = request.id_range;
  const std::optional<u128> query_start = normalised_start(query.start);
  const std::optional<u128> query_end = normalised_end(query.end);
  // An open side of the query takes the partition's own bound. For a partition of 10 to 20 and a
  // query that includes 15 and 30, start is 15 and end is min(20, 31) = 20.
  const u128 start = std::max(partition.range.start, query_start.value_or(partition.range.start));
  const u128 end = std::min(partition.range.end, query_end.value_or(partition.range.end));
  if (start >= end) {
    // An empty result is accepted if the partition or the query is itself empty, and is an error
    // if the two merely fail to meet. Query 5 to 5 in partition 0 to 10 is an empty read. Query 20
    // to 30 against partition 10 to 20 also gives start = end = 20, but is reported as no
    // intersection, as is 25 to 25, where start lies above end.
    const bool empty_read =
        start == end &&
        (partition.range.start == partition.range.end || (!query_start && !query_end) ||
         (query_start && query_end && *query_start == *query_end));
    if (!empty_read) {
      const StreamIdRange partition_range{KeyBound::included(partition.range.start),
                                          KeyBound::excluded(partition.range.end)};
      return fail(
          StreamObjectError::no_intersection(id_range_text(partition_range), id_range_text(query))
              .to_error());
    }
  }

  const StorageEngineSnapshot* source = storage_engine_source(snapshot);
  if (source == nullptr) return fail(StreamObjectError::no_stream_source().to_error());
  // An empty read uses no file, so it requires none.
  std::optional<bytes::FileSet> files;
  if (start < end) files = std::move(required);
  // Start is never above end at this point, so the range check in plan_stream_read passes; errors
  // from here come from building the plan.
  auto plan = plan_stream_read(source->fork(), std::move(files),
                               StreamIdRange{KeyBound::included(start), KeyBound::excluded(end)},
                               std::move(hints.index), request.sort_direction);
  if (!plan) return fail(read_stream_error(plan.error()));
  return StreamSource(bytes::StoreReader::make(std::move(*plan)), std::move(hints.byte_filter),
                      std::move(cache_key), arguments, std::move(request.pipeline));
}

// ---- capability values -------------------------------------------------------------------------

Result<StreamSource> StreamSelect::convert(std::optional<std::string> rowset_cache_key,
                                           const StreamQueryArguments& arguments,
                                           StreamReadRequest request) {
  mark_converted();
  // Moving the handle out leaves this object without a store, so it can be converted only once.
  // The local handle keeps the store alive until the source is built.
  std::shared_ptr<bytes::Store> store = std::move(store_);
  return stream_select(store, std::move(rowset_cache_key), arguments, std::move(request));
}

Result<std::unique_ptr<StreamDeleteOperations>, StoreError> StreamDeleteOperations::create(
    const bytes::Store& store, const StreamDeleteSpecification& specification) {
  SplitReadHints hints = split_read_hints(specification.hints());
  bytes::BeginMaintenance begun = store.kernel().begin_maintenance();
  // Maintenance that is already running gets an error of its own, so callers can tell it from a
  // failure to begin the transaction.
  if (begun.in_progress()) return std::unexpected(StoreError::maintenance_already_running());
  if (begun.failed()) {
    return std::unexpected(
        StoreError(StoreError::Kind::BeginTransaction, begun.error().to_error()));
  }
  const StreamIdRange bounds = sound_bounds(specification.range());
  // A delete statement removes exactly its range: the plan's end snaps upward so that every
  // file holding part of it is rewritten.
  auto deleter = bytes::StreamDeleter::create(std::move(begun).take(), /*end_upward=*/true,
                                              bounds.start, bounds.end, std::move(hints.index));
  if (!deleter) {
    return std::unexpected(StoreError(StoreError::Kind::DeleteStream, deleter.error().to_error()));
  }
  std::unique_ptr<StreamDeleteOperations> ops(new StreamDeleteOperations(
      bytes::BoxedStreamDeleter(std::move(*deleter)), std::move(hints.byte_filter)));
  // The matcher comes from the filter in its final place in the new object. Without a filter it
  // stays null and run_records passes on an empty text test.
  if (ops->filter_) ops->matcher_ = ops->filter_->new_matcher_state();
  return ops;
}

Result<bool, StoreError> StreamDeleteOperations::run_records(
    bytes::EventDecision::RecordCallback decide) {
  bytes::EventDecision::TextTest test;
  // The lambda borrows the matcher by raw pointer, so it must not be kept longer than this object.
  if (matcher_) test = [m = matcher_.get()](std::string_view text) { return m->matches(text); };
  auto r = deleter_.run_records(std::move(decide), std::move(test));
  if (!r) return std::unexpected(StoreError(StoreError::Kind::DeleteStream, r.error().to_error()));
  return *r;
}

Result<bool, StoreError> StreamDeleteOperations::run_keys(
    bytes::EventDecision::KeyCallback decide) {
  auto r = deleter_.run_keys(std::move(decide));
  if (!r) return std::unexpected(StoreError(StoreError::Kind::DeleteStream, r.error().to_error()));
  return *r;
}

Result<void, StoreError> StreamDeleteOperations::finish() {
  auto r = deleter_.finish();
  if (!r) return std::unexpected(StoreError(StoreError::Kind::DeleteStream, r.error().to_error()));
  return {};
}

// Adapts a query's record test to the deleter's callback. The test is captured by reference and
// must stay alive during the call; the text handed to it may be absent.
Result<bool> StreamDeleteOperations::delete_records(queries::RecordTest& test) {
  auto more = run_records(
      [&test](u128 key, std::optional<std::string_view> text) -> Result<bytes::DeleteDecision> {
        return test.matches(queries::RecordInput{key, text}) ? bytes::DeleteDecision::Delete
                                                             : bytes::DeleteDecision::Keep;
      });
  if (!more) return fail(more.error().to_error());
  return *more;
}

// Decides by id alone. The byte filter plays no part on this path, as run_keys hands the deleter
// no text test.
Result<bool> StreamDeleteOperations::delete_keys(queries::RecordTest& test) {
  auto more = run_keys([&test](u128 key) -> Result<bytes::DeleteDecision> {
    return test.matches_id(key) ? bytes::DeleteDecision::Delete : bytes::DeleteDecision::Keep;
  });
  if (!more) return fail(more.error().to_error());
  return *more;
}

Result<void> StreamDeleteOperations::finish_deletion() {
  if (auto done = finish(); !done) return fail(done.error().to_error());
  return {};
}

// Reduces the outcome to success or failure; the error itself is dropped, so close_within repeats
// after any kind of failure.
bool StreamCloseOperations::close() { return store_->kernel().close().has_value(); }

bool StreamCloseOperations::close_within(std::chrono::nanoseconds limit) {
  const auto first = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds pause = close_retry_pause(limit);
  for (;;) {
    if (close()) return true;
    // The time is checked after a failed attempt, so there is at least one attempt even with a
    // limit of 0. The last pause can run past the limit, and one more attempt then follows it.
    if (std::chrono::steady_clock::now() - first > limit) return false;
    std::this_thread::sleep_for(pause);
  }
}

std::chrono::nanoseconds close_retry_pause(std::chrono::nanoseconds limit) {
  using std::chrono::milliseconds;
  // A tenth of the limit, held between 1 and 10 milliseconds: a limit of 5 ms pauses for 1 ms, 50
  // ms for 5 ms and one second for 10 ms. The lower bound keeps a tiny limit from turning the loop
  // into a busy wait.
  return std::clamp<std::chrono::nanoseconds>(limit / 10, milliseconds(1), milliseconds(10));
}

// Builds the id the same way as partition_is_settled builds its "now", so both lie on one scale
// and can be compared.
u128 current_event_id() { return make_u128(platform::system_ticks_since_0001(), 0); }

// ---- the object --------------------------------------------------------------------------------

runtime::TypeIdentity StreamObject::type_id() const { return runtime::type_identity(kTypeName); }

void StreamObject::provide(runtime::CapabilityRequest& request) const {
  runtime::provide_id_range_aware_reader_metadata(request);
  runtime::provide_sort_direction_aware_reader_metadata(request);
  runtime::provide_partition_aware_metadata(request);
  runtime::provide_raw_json_aware_metadata(request);
  request.provide<runtime::SelectCapability>([&] {
    // The conversion gets a store handle of its own, so when it gives that away this object's
    // handle is untouched.
    return std::unique_ptr<runtime::SelectConversion>(std::make_unique<StreamSelect>(store_));
  });
  // No store is captured here, because partition planning reads from the query snapshot passed to
  // it.
  request.provide<runtime::PartitionSelectCapability>([] {
    return std::unique_ptr<runtime::PartitionSelectOperations>(
        std::make_unique<StreamPartitionSelect>());
  });
  request.provide<runtime::WriteJsonRecordsCapability>([&] {
    // The current id is taken when this factory runs, so a writer starts from the time it was
    // requested and not from when the object was made.
    return std::unique_ptr<runtime::WriteJsonRecordsOperations>(
        std::make_unique<bytes::StreamWriteCapability>(store_->kernel_handle(), nullptr,
                                                       current_event_id()));
  });
  request.provide<runtime::DeleteJsonRecordsCapability>(
      [&](std::shared_ptr<const runtime::DeleteSpecification> input)
          -> Result<std::unique_ptr<runtime::DeleteJsonRecordsOperations>> {
        // Declared outside the branch because specification may point into it and is used after
        // the branch ends.
        std::optional<StreamDeleteSpecification> converted;
        const auto* specification = dynamic_cast<const StreamDeleteSpecification*>(input.get());
        if (const auto* query =
                dynamic_cast<const queries::QueryDeleteSpecification*>(input.get())) {
          converted = stream_delete_specification(*query);
          specification = &*converted;
        }
        // Also reached for a null input, since dynamic_cast of a null pointer yields null.
        if (specification == nullptr) {
          return fail(StreamObjectError::foreign_delete_specification().to_error());
        }
        auto ops = StreamDeleteOperations::create(*store_, *specification);
        if (!ops) return fail(ops.error().to_error());
        return std::unique_ptr<runtime::DeleteJsonRecordsOperations>(std::move(*ops));
      });
  request.provide<runtime::CloseCapability>([&] {
    return std::unique_ptr<runtime::CloseOperations>(
        std::make_unique<StreamCloseOperations>(store_));
  });
}

runtime::ObjectHandle make_stream(std::shared_ptr<bytes::Store> store) {
  return std::make_shared<const StreamObject>(std::move(store));
}

}  // namespace oskel::tables
