#pragma once

// Finishing the index set of one stable span: the sequential indexer that scans the whole span
// itself, the parallel indexer that hands the span out in partitions and merges their builders
// back, and the commit both end in, which writes the new index set file and attaches it to the
// span through the kernel, replacing the span's old index set in the same operation set.
//
// Durability: the file is written under a temporary name in the store directory, synced, renamed
// to its final name and the directory synced before the kernel learns of it, so a crash never
// leaves an attached file whose unwritten pages would read as "no hits". A file the kernel
// refuses is removed again.
//
// A span whose scan met damaged data is never committed: the commit refuses with PersistIndex
// ("could not complete an index over corrupted data") and records the span with the quarantine,
// as a reader that meets the same damage does.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/index_set/index_set_builder.h"
#include "oskel/bytes/store/completion_flag.h"
#include "oskel/bytes/store/stream/index/stream_indexer_error.h"
#include "oskel/bytes/store/stream/index/index_evaluator.h"
#include "oskel/bytes/store/stream/index/index_scan.h"
#include "oskel/bytes/store/stream/index/parallel_indexer.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

// The cause PersistIndex carries for a state marked corrupted.
inline constexpr std::string_view kCorruptedIndexMessage =
    "could not complete an index over corrupted data";

// That cause: the span's data is damaged.
inline constexpr ErrorDomain kCorruptedIndexDomain{"corrupted index", ErrorCategory::kCorruption};

class CorruptedIndexError : public TableError<CorruptedIndexError> {
 public:
  enum class Kind : int { CorruptedData };
  static constexpr const ErrorDomain& kDomain = kCorruptedIndexDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"CorruptedData", kCorruptedIndexMessage},
  };
  static CorruptedIndexError corrupted_data() { return CorruptedIndexError(Kind::CorruptedData); }

 private:
  friend TableError;
  using TableError::TableError;
};

// Writes `state` as an index set file at `path`: under a fresh temporary name in `path`'s
// directory, synced, renamed to `path`, then the directory synced. Answers false, writing
// nothing, for a state without indexes. A corrupted state writes nothing and fails with
// kCorruptedIndexMessage. A failed write, sync or rename removes the temporary file; a failed
// directory sync removes the renamed file and fails with Dirsync (every other failure is
// PersistIndex). Nothing is left behind on failure.
Result<bool, StreamIndexerError> persist_index_set(IndexSetBuilder state,
                                                   const std::filesystem::path& path);

// Attaches the index set file at `path` to the span in one operation set: the span's previous
// index set record (if any) is deleted, a new record with a fresh random version-4 id is created
// and tied to the span.
Result<void, KernelError> set_stable_span_index_set(Kernel& kernel, const StableSpanModel& span,
                                                    const std::filesystem::path& path);

// The commit both indexers end in. A corrupted state records the span with the quarantine and
// fails PersistIndex; a state without indexes succeeds without writing or touching the kernel.
// Otherwise the file is persisted in the store directory under the name made from the span's
// physical range and a fresh id (PersistIndex / Dirsync on failure) and attached (SetIndex on a
// refusal, after which the file is removed).
Result<void, StreamIndexerError> commit_stable_span_index(Kernel& kernel,
                                                          const StableSpanModel& span,
                                                          IndexSetBuilder state);

class SpanParallelIndexer;
class Store;

// Indexes one stable span by scanning all of it, one event per step.
class StoreIndexer {
 public:
  // Opens the span through the kernel's live set (GetStableSpan when it cannot be opened,
  // Quarantined when the quarantine holds it, ReadBegin when its reader cannot begin) with an
  // empty builder for `indexes`. An open that fails because the span file is corrupt or missing
  // records the span with the quarantine. The read view is held until the indexer ends.
  static Result<StoreIndexer, StreamIndexerError> open(KernelReadTransaction read,
                                                       StableSpanModel span,
                                                       std::vector<DeclaredIndex> indexes,
                                                       runtime::TaskExecutionContext& task,
                                                       IndexEvaluator& evaluator);

  // Plans the next span to index on a new read transaction of `store` (BeginTransaction when it
  // cannot begin) and opens it as `open` does. A planner or open error completes the read and is
  // IndexStream around it; a span that proved corrupt or missing while opening is recorded with
  // the quarantine first, so later plans pass it by. With nothing to index the indexer holds no
  // span and no read: its step answers Finished and its commit and abort only end it.
  static Result<StoreIndexer, StoreError> create(const Store& store,
                                                 std::vector<DeclaredIndex> declarations,
                                                 runtime::TaskExecutionContext& task,
                                                 IndexEvaluator& evaluator);

  StoreIndexer(StoreIndexer&&) noexcept = default;
  StoreIndexer& operator=(StoreIndexer&&) = delete;
  // Aborts an indexer that was neither committed nor aborted (the outcome is discarded).
  ~StoreIndexer();

  // Indexes the next event. After a payload found damaged (DecompressEvent, once) every step
  // answers Finished. A completed indexer answers AlreadyComplete.
  Result<IndexStep, StreamIndexerError> step();

  // AlreadyComplete once completed. Advances the scan by one step (its error is returned and the
  // indexer stays open); a scan with events left fails PartialCommit and stays open. A finished
  // scan completes the indexer and commits its state (an error is returned, the indexer stays
  // completed); then the scan is released, the read view completed and STREAM_INDEXER_COMMIT
  // counted.
  Result<void, StreamIndexerError> commit();

  // Ends the indexer without a commit: AlreadyComplete once completed; otherwise marks it
  // completed, releases the scan (unmapping the span), records the span with the quarantine when
  // its scan met damaged data, completes the read view and counts STREAM_INDEXER_ABORT.
  Result<void, StreamIndexerError> abort();

  // A parallel indexer over this span in `partitions` partitions, taking over the read view and
  // the builder: AlreadyComplete once completed, InProgress once the scan has begun. The
  // conversion consumes this indexer either way: afterwards it counts as completed, and after a
  // refusal its scan and read view are released. An indexer with nothing to index has no span to
  // hand out: converting it stops the program.
  Result<SpanParallelIndexer, StreamIndexerError> into_parallel(std::uint64_t partitions);

  bool completed() const { return static_cast<bool>(completed_); }
  // False when the planner found nothing to index.
  bool has_span() const { return planned_; }
  // The planned span had no index set.
  bool new_span() const { return new_span_; }
  bool started() const { return scan_.is_full() && scan_.get().in_progress; }
  const StableSpanModel& span() const { return span_; }
  const IndexTallies& tallies() const { return tallies_; }

 private:
  StoreIndexer(KernelReadTransaction read, StableSpanModel span, IndexScanState scan,
               std::vector<DeclaredIndex> indexes, runtime::TaskExecutionContext& task,
               IndexEvaluator& evaluator)
      : read_(std::move(read)),
        span_(std::move(span)),
        scan_(std::move(scan)),
        indexes_(std::move(indexes)),
        task_(&task),
        evaluator_(&evaluator) {}
  // The indexer of nothing to index.
  StoreIndexer(KernelReadTransaction read, runtime::TaskExecutionContext& task,
               IndexEvaluator& evaluator)
      : read_(std::move(read)), task_(&task), evaluator_(&evaluator), planned_(false) {}

  // Ends a conversion refused after the indexer was marked completed.
  void release_refused();

  KernelReadTransaction read_;
  StableSpanModel span_;
  OptionCell<IndexScanState> scan_;
  std::vector<DeclaredIndex> indexes_;
  runtime::TaskExecutionContext* task_;
  IndexEvaluator* evaluator_;
  IndexTallies tallies_;
  CompletionFlag completed_;
  bool planned_ = true;
  bool new_span_ = false;
};

// The span handed out in partitions of its physical range; each computed partition's builder is
// merged back once, and the commit needs every partition handed out and merged.
class SpanParallelIndexer {
 public:
  SpanParallelIndexer(SpanParallelIndexer&&) noexcept = default;
  SpanParallelIndexer& operator=(SpanParallelIndexer&&) = delete;
  // Aborts an indexer that was neither committed nor aborted (the outcome is discarded), so that
  // the index update dropped before its commit still ends its read and counts its abort.
  ~SpanParallelIndexer();

  // The next partition with the span record it belongs to; none once the range is handed out.
  std::optional<std::pair<PartitionRange, StableSpanModel>> next_partition();

  // PartitionOutOfRange / PartitionAlreadyComplete / MergeIndex as the merge answers. A partition
  // whose scan met damaged data records the span with the quarantine before it is refused.
  Result<void, StreamIndexerError> merge_partition(std::uint64_t partition,
                                                   IndexSetBuilder received);

  // Marks the indexer completed first, whatever follows: a second call fails AlreadyComplete.
  // PartialCommit while a partition is not handed out or not merged; otherwise the shared commit,
  // then the read view is completed and STREAM_INDEXER_COMMIT counted.
  Result<void, StreamIndexerError> commit();

  // AlreadyComplete once completed; otherwise marks it completed, records the span with the
  // quarantine when the merged state is marked corrupted, completes the read view and counts
  // STREAM_INDEXER_ABORT.
  Result<void, StreamIndexerError> abort();

  bool completed() const { return static_cast<bool>(completed_); }
  const StoreParallelIndexer& partitions() const { return partitions_; }

 private:
  friend class StoreIndexer;
  SpanParallelIndexer(KernelReadTransaction read, StableSpanModel span,
                      StoreParallelIndexer partitions)
      : read_(std::move(read)), span_(std::move(span)), partitions_(std::move(partitions)) {}

  KernelReadTransaction read_;
  StableSpanModel span_;
  StoreParallelIndexer partitions_;
  CompletionFlag completed_;
};

}  // namespace oskel::bytes
