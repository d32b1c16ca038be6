/*
 * Builds an index set for one stable span, either in a single scan or split into partitions whose
 * builders are merged. A plan picks the span, open maps it under a read view, and repeated steps
 * feed its records to the builder until commit writes the file and attaches it through the kernel.
 * In both indexers a completed_ flag closes the object to further commits and aborts, and the
 * destructor aborts one that is still open. Damage found on the way is recorded in the quarantine.
 */
#include "oskel/bytes/store/stream/index/store_indexer.h"

#include "oskel/bytes/persistent/index_set/index_set_writer.h"
#include "oskel/bytes/store/stream/index/index_span_plan.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/random_file_id.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/hex.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {
namespace {

using K = StreamIndexerError::Kind;

StreamIndexerError persist_error(Error cause) {
  return StreamIndexerError::wrapping(K::PersistIndex, std::move(cause));
}

StreamIndexerError corrupted_state() {
  return persist_error(CorruptedIndexError::corrupted_data().to_error());
}

// Cleanup after a failure: a file that cannot be removed is left where it is.
void discard(const std::filesystem::path& path) { (void)platform::remove_file(path); }

std::filesystem::path directory_of(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// Without a live set there is nowhere to record the damage, and the call does nothing.
void record_damaged(Kernel& kernel, const StableSpanModel& span) {
  if (LiveSet* live = kernel.live_set(); live != nullptr) Quarantine::add_stable_span(*live, span);
}

}  // namespace

StreamIndexerError StreamIndexerError::from_scan(IndexStreamError e) {
  using S = IndexStreamError::Kind;
  // A scan error that carries no cause becomes the bare kind instead of a wrapped error.
  std::optional<Error> cause = e.cause() ? std::optional<Error>(*e.cause()) : std::nullopt;
  auto wrap = [&](K kind) {
    return cause ? wrapping(kind, std::move(*cause)) : StreamIndexerError(kind);
  };
  switch (e.kind()) {
    case S::ReadRecord: return wrap(K::ReadRecord);
    case S::DecompressEvent: return wrap(K::DecompressEvent);
    case S::ReadStableSpanMeta: return wrap(K::ReadStableSpanMeta);
    case S::MissingStableSpan: {
      u128 id = 0;
      // Folds the bytes with the first one highest: 0x01 followed by 0x02 gives 0x0102, or 258.
      for (std::uint8_t b : e.file_id()) id = (id << 8) | b;
      return {K::MissingStableSpan, {id, ErrorText{}}};
    }
    case S::MergeIndex: return wrap(K::MergeIndex);
    case S::PartialCommit: return partial_commit();
    case S::PartitionOutOfRange: return partition_out_of_range();
    case S::PartitionAlreadyComplete: return partition_already_complete();
    case S::Eval: return wrap(K::Eval);
  }
  return wrap(K::Eval);
}

// Answers true when a new file stands at path, and false when the builder holds no kinds and
// nothing was written. The set is written under a temporary name and then renamed, so path does
// not show a half-written file.
Result<bool, StreamIndexerError> persist_index_set(IndexSetBuilder state,
                                                   const std::filesystem::path& path) {
  if (state.corrupted()) return fail(corrupted_state());
  if (state.kinds().empty()) return false;
  const std::filesystem::path dir = directory_of(path);
  // The temporary file lies in the directory of path, because a rename replaces a file in one step
  // only within a file system. The random part keeps two writers from sharing a name.
  const std::filesystem::path tmp = dir / (path.filename().string() + "." +
                                           hex_padded(random_v4_file_id().to_u128(), 32) + ".tmp");
  // The writer syncs the file before it closes it and removes it itself when anything fails.
  auto written = write_index_set(std::move(state), tmp);
  if (!written) return fail(persist_error(written.error().to_error()));
  if (auto r = platform::rename_replace(tmp, path); !r) {
    discard(tmp);
    return fail(persist_error(std::move(r).error()));
  }
  if (auto r = platform::sync_directory(dir); !r) {
    // Whether the new name survives a crash is unknown: take it back rather than attach it.
    discard(path);
    return fail(StreamIndexerError::wrapping(K::Dirsync, std::move(r).error()));
  }
  return true;
}

// Records the file in the model as the index set of the span, with the span's schema. The file id
// made here is separate from the random id in the file's name.
Result<void, KernelError> set_stable_span_index_set(Kernel& kernel, const StableSpanModel& span,
                                                    const std::filesystem::path& path) {
  Operations ops;
  ops.add_create_stable_span_index_set(span, IndexSetModel{random_v4_file_id(), path, span.schema});
  return kernel.execute(std::move(ops));
}

// Persists first and attaches second, so the model does not name a file before it is synced under
// its final name. When attaching fails, the file is removed again.
Result<void, StreamIndexerError> commit_stable_span_index(Kernel& kernel,
                                                          const StableSpanModel& span,
                                                          IndexSetBuilder state) {
  // Tested here as well as in persist_index_set, which does not know the span and so cannot
  // quarantine it.
  if (state.corrupted()) {
    record_damaged(kernel, span);
    return fail(corrupted_state());
  }
  // With no kinds there is nothing to attach: the call succeeds and leaves the span as it was.
  if (state.kinds().empty()) return {};
  const FileId name_id = random_v4_file_id();
  // With the store's prefix, as every file of the store: the open claims it from the metadata
  // and sets it aside when a crash left it unrecorded.
  const std::filesystem::path path = kernel.files().path_for(
      index_set_file_name(span.physical_range.start, span.physical_range.end, name_id.bytes));
  const bool written = OSKEL_TRY(persist_index_set(std::move(state), path));
  if (!written) return {};
  if (auto r = set_stable_span_index_set(kernel, span, path); !r) {
    discard(path);
    return fail(StreamIndexerError::wrapping(K::SetIndex, r.error().to_error()));
  }
  return {};
}

// The read view moves into the indexer, since it has to outlive the reader's mapping of the span.
Result<StoreIndexer, StreamIndexerError> StoreIndexer::open(KernelReadTransaction read,
                                                            StableSpanModel span,
                                                            std::vector<DeclaredIndex> indexes,
                                                            runtime::TaskExecutionContext& task,
                                                            IndexEvaluator& evaluator) {
  LiveSet* live = read.kernel() ? read.kernel()->live_set() : nullptr;
  if (live == nullptr)
    return fail(StreamIndexerError::wrapping(K::GetStableSpan, LiveSetError::missing().to_error()));
  // A span that proves corrupt or missing here is recorded so that later plans pass it by.
  auto refuse = [&](K kind, Error cause) {
    // An error that is not corruption leaves the span open to a later attempt.
    if (is_corruption_error(cause)) Quarantine::add_stable_span(*live, span);
    return StreamIndexerError::wrapping(kind, std::move(cause));
  };
  auto opened = live->open_stable_span(span);
  if (!opened) return fail(refuse(K::GetStableSpan, opened.error().to_error()));
  if (opened->quarantined) return fail(StreamIndexerError::quarantined(span));
  auto reader = StableSpanReader::open(*opened->handle, HitSelection::all_pages(), false);
  if (!reader) return fail(refuse(K::ReadBegin, reader.error().to_error()));
  IndexSetBuilder builder(indexes, opened->handle->length, 0);
  return StoreIndexer(std::move(read), std::move(span),
                      IndexScanState(std::move(*reader), std::move(builder)), std::move(indexes),
                      task, evaluator);
}

Result<StoreIndexer, StoreError> StoreIndexer::create(const Store& store,
                                                      std::vector<DeclaredIndex> declarations,
                                                      runtime::TaskExecutionContext& task,
                                                      IndexEvaluator& evaluator) {
  auto began = store.kernel().read();
  if (!began) return fail(StoreError(StoreError::Kind::BeginTransaction, began.error().to_error()));
  KernelReadTransaction read = std::move(*began);
  // Ends the read view before making the error, so the failure paths below need no cleanup of
  // their own.
  auto indexing_error = [&](StreamIndexerError e) {
    read.complete();
    return StoreError(StoreError::Kind::IndexStream, e.to_error());
  };
  LiveSet* live = store.kernel().live_set();
  if (live == nullptr)
    return fail(indexing_error(
        StreamIndexerError::wrapping(K::GetStableSpan, LiveSetError::missing().to_error())));
  auto plan = plan_index_span(read.model(), *live, declarations);
  if (!plan) return fail(indexing_error(std::move(plan).error()));
  if (!plan->has_span()) {
    read.complete();
    // Nothing needs indexing: the indexer is built without a scan and holds a view that is already
    // completed.
    return StoreIndexer(std::move(read), task, evaluator);
  }
  const bool is_new = plan->marker == IndexSpanPlan::Marker::New;
  // The open takes the read view only when it succeeds; a failure leaves it here to complete.
  KernelReadTransaction forked = read.fork();
  auto opened =
      open(std::move(forked), std::move(*plan->span), std::move(declarations), task, evaluator);
  if (!opened) return fail(indexing_error(std::move(opened).error()));
  read.complete();
  opened->new_span_ = is_new;
  return std::move(*opened);
}

// Indexes at most one record. The context is built anew for each step, while the counts in
// tallies_ add up over the whole scan.
Result<IndexStep, StreamIndexerError> StoreIndexer::step() {
  if (completed_) return fail(StreamIndexerError::already_complete());
  // Has to come before the scan is touched, since an indexer without a planned span has none.
  if (!planned_) return IndexStep::Finished;
  IndexingContext context{*task_, *evaluator_, indexes_, tallies_};
  auto s = index_next_event(scan_.get_mut(), context);
  if (!s) return fail(StreamIndexerError::from_scan(std::move(s).error()));
  return *s;
}

Result<void, StreamIndexerError> StoreIndexer::commit() {
  if (completed_) return fail(StreamIndexerError::already_complete());
  if (!planned_) {
    completed_.set();
    return {};
  }
  // One more step shows whether the end was reached. If it meets a record instead, that record is
  // indexed as usual and the indexer stays open, so the caller can step on and commit again later.
  const IndexStep s = OSKEL_TRY(step());
  if (s != IndexStep::Finished) return fail(StreamIndexerError::partial_commit());
  // Set before the scan is taken, so that after a failure below the destructor does not try to
  // abort a scan that is gone.
  completed_.set();
  IndexScanState scan = scan_.take();
  OSKEL_TRY(commit_stable_span_index(*read_.kernel(), span_, scan.builder.take()));
  // Dropping the reader unmaps the span before the view that keeps it alive ends.
  { IndexScanState released = std::move(scan); }
  read_.complete();
  StoreMetrics::get().stream_indexer_commit.add();
  return {};
}

StoreIndexer::~StoreIndexer() {
  if (!completed_) (void)abort();
}

// Drops the unfinished index without writing it, but still quarantines the span when the builder
// was marked corrupted.
Result<void, StreamIndexerError> StoreIndexer::abort() {
  if (completed_) return fail(StreamIndexerError::already_complete());
  completed_.set();
  if (!planned_) return {};
  bool damaged = false;
  {
    IndexScanState scan = scan_.take();
    // Read while the scan is still held; the quarantine itself waits until the span is unmapped.
    damaged = scan.builder.is_full() && scan.builder.get().corrupted();
    // Dropping the scan unmaps the span while the read view still keeps it alive.
  }
  if (damaged) record_damaged(*read_.kernel(), span_);
  read_.complete();
  StoreMetrics::get().stream_indexer_abort.add();
  return {};
}

// Lets the scan go before the view its mapping depends on, and does not complete a view twice.
void StoreIndexer::release_refused() {
  scan_.clear();
  if (!read_.completed()) read_.complete();
}

// Hands the read view and the builder over to a parallel indexer. A scan that has already begun is
// refused, because the partitions cover the whole physical range and would index its records
// again.
Result<SpanParallelIndexer, StreamIndexerError> StoreIndexer::into_parallel(
    std::uint64_t partitions) {
  const bool was_completed = static_cast<bool>(completed_);
  // Set before the checks, so the indexer is spent even when it is refused, and its destructor
  // leaves the moved view alone.
  completed_.set();
  if (was_completed) return fail(StreamIndexerError::already_complete());
  if (started()) {
    release_refused();
    return fail(StreamIndexerError::in_progress());
  }
  // The reader in this scan is dropped when the call returns; the partitions open readers of their
  // own.
  IndexScanState scan = scan_.take();
  StoreParallelIndexer split(scan.builder.take(), span_.physical_range.start,
                             span_.physical_range.end, partitions);
  return SpanParallelIndexer(std::move(read_), span_, std::move(split));
}

// Pairs the next range with the span it belongs to, so that a partition can be opened from the
// answer alone.
std::optional<std::pair<PartitionRange, StableSpanModel>> SpanParallelIndexer::next_partition() {
  auto p = partitions_.create_partition();
  if (!p) return std::nullopt;
  return std::pair<PartitionRange, StableSpanModel>(*p, span_);
}

Result<void, StreamIndexerError> SpanParallelIndexer::merge_partition(std::uint64_t partition,
                                                                      IndexSetBuilder received) {
  // Has to be read before received is moved into the merge.
  const bool damaged = received.corrupted();
  auto merged = partitions_.merge_partition(partition, std::move(received));
  if (!merged) {
    // Only a failed merge of a damaged builder tells against the span. An unknown or repeated
    // partition number says nothing about its data and quarantines nothing.
    if (damaged && merged.error().kind() == IndexStreamError::Kind::MergeIndex)
      record_damaged(*read_.kernel(), span_);
    return fail(StreamIndexerError::from_scan(std::move(merged).error()));
  }
  return {};
}

SpanParallelIndexer::~SpanParallelIndexer() {
  if (!completed_) (void)abort();
}

Result<void, StreamIndexerError> SpanParallelIndexer::abort() {
  const bool was_completed = static_cast<bool>(completed_);
  completed_.set();
  if (was_completed) return fail(StreamIndexerError::already_complete());
  // Checked while the view is still open, as the kernel is reached through it.
  if (partitions_.builder().corrupted()) record_damaged(*read_.kernel(), span_);
  read_.complete();
  StoreMetrics::get().stream_indexer_abort.add();
  return {};
}

// The flag is set first, so this is a single attempt: a commit refused because partitions are
// outstanding cannot be repeated, unlike the commit of the single scan.
Result<void, StreamIndexerError> SpanParallelIndexer::commit() {
  const bool was_completed = static_cast<bool>(completed_);
  completed_.set();
  if (was_completed) return fail(StreamIndexerError::already_complete());
  auto state = partitions_.commit();
  if (!state) return fail(StreamIndexerError::from_scan(std::move(state).error()));
  // By now the merged builder covers the whole range, so it is written and attached in the same
  // way as the result of a single scan.
  OSKEL_TRY(commit_stable_span_index(*read_.kernel(), span_, std::move(*state)));
  read_.complete();
  StoreMetrics::get().stream_indexer_commit.add();
  return {};
}

}  // namespace oskel::bytes
