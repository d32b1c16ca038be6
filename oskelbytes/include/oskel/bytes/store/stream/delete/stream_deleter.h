#pragma once

// A deletion of events from the event stream, driven step by step inside the store's maintenance
// transaction. The plan (planned_region.h) is worked one planned region at a time: its files are
// read whole, group by group (a retention region: files that must be read together because
// regions share them), every event inside the deletion bounds is put to the caller's decision,
// and every event that survives is written into one new file (retention_destination.h). When a
// planned region has been read, one kernel commit replaces its old files by the new one, or only
// removes them when nothing survived; when nothing was deleted, nothing is committed.
//
// A file is removed only when it was read whole:
// - a retention region's ingest buffers are sealed (made read-only in the live set under the
//   write lock) before their read heads are taken, so nothing a writer commits can land behind
//   the head; a refused seal fails the call with EnsureReadOnly and removes nothing;
// - a retention region holding a quarantined file fails with the quarantine error when it is
//   opened, before anything of it is committed.
//
// `run` returns after every event inside the bounds (true: call again) and false once the last
// planned region is done; `finish` then completes the maintenance transaction. A deletion dropped
// unfinished completes it through the transaction's own drop; `abandon` does it explicitly and is
// what a caller's boxed handle runs when it goes.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/bytes/store/stream/delete/planned_region.h"
#include "oskel/bytes/store/stream/delete/retention_destination.h"
#include "oskel/bytes/store/stream/read/stream_read_plan.h"
#include "oskel/bytes/store/stream/stream_region.h"
#include "oskel/bytes/store/stream/delete/stream_deleter_error.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/kernel/transactions/maintenance_commits.h"
#include "oskel/bytes/store/stream/read/lazy_region.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

enum class DeleteDecision : std::uint8_t { Keep, Delete };

// How one call of `run` decides the first event inside the bounds. Used at most once per call.
class EventDecision {
 public:
  using KeyCallback = std::function<Result<DeleteDecision>(u128 key)>;
  // The text is none when the quick text test rejected the event.
  using RecordCallback =
      std::function<Result<DeleteDecision>(u128 key, std::optional<std::string_view> text)>;
  // A quick test over the raw JSON text that never rejects an event the decision would delete.
  using TextTest = std::function<bool(std::string_view text)>;

  static EventDecision key(KeyCallback callback);
  // Without a text test every event's text is passed on.
  static EventDecision record(RecordCallback callback, TextTest test = {});

  // Applies the decision; a second use stops the program with "attempt to invoke closure multiple
  // times".
  Result<DeleteDecision> decide(u128 key, std::string_view text);

 private:
  KeyCallback key_;
  RecordCallback record_;
  TextTest test_;
  bool used_ = false;
};

// Files that are read together: every region of the group shares a file with the one before.
struct RetentionRegion {
  // The regions in key order; their read regions are built when the group is opened.
  std::vector<StreamRegion> regions;
  ConsumedIngestBufs ingest_bufs;
  ConsumedStableSpans stable_spans;

  // Records the region and every file it holds (an id already present is replaced).
  void add(StreamRegion region);
  // Whether the region holds a file already recorded here.
  bool shares_file_with(const StreamRegion& region) const;
  bool has_files() const { return !ingest_bufs.empty() || !stable_spans.empty(); }
  // The hull of its files: buffers' tick ranges and spans' logical ranges. A group without files
  // stops the program with "missing range for retention region".
  StreamRegionRange range() const;
};

// The retention region being read.
struct DeleterReading {
  // Not assignable itself, so held by pointer.
  std::unique_ptr<StreamReader> reader;
  std::optional<ReadRegion> current;
  std::deque<ReadRegion> run_queue;
  ConsumedIngestBufs ingest_bufs;
  ConsumedStableSpans stable_spans;
  u128 start = 0;
  u128 end = 0;
};
// Complete the destination now and go on from `resume` within the same planned region.
struct DeleterCommitEarly {
  u128 resume = 0;
};
struct DeleterAllRead {};
using DeleterStep =
    std::variant<std::monostate, DeleterReading, DeleterCommitEarly, DeleterAllRead>;

class StreamDeleter {
 public:
  // Plans the deletion (plan_stream_deletion) and builds the deleter; refused bounds begin none.
  static Result<StreamDeleter, StreamPlanError> create(KernelMaintenanceTransaction txn,
                                                       bool end_upward, KeyBound start,
                                                       KeyBound end,
                                                       std::optional<IndexCondition> condition);
  // A deleter over a plan already made.
  StreamDeleter(KernelMaintenanceTransaction txn, DeletionPlan plan,
                std::optional<IndexCondition> condition);

  StreamDeleter(StreamDeleter&&) noexcept = default;
  StreamDeleter& operator=(StreamDeleter&&) = delete;
  ~StreamDeleter() = default;

  Result<bool, StreamDeleterError> run(EventDecision decision);
  // AlreadyComplete after a finish or abandon; PartialComplete (the deleter stays usable) before
  // `run` answered false. Quarantines the files found corrupt, completes the maintenance
  // transaction and counts STREAM_DELETER_COMPLETE.
  Result<void, StreamDeleterError> finish();
  // Unless complete: quarantines the files found corrupt, completes the maintenance transaction
  // and counts STREAM_DELETER_ABANDON. Replacements already committed stay.
  void abandon();

  std::optional<u128> result_key() const { return result_key_; }
  bool complete() const { return complete_; }
  const DeleterStep& step() const { return step_; }
  const std::optional<PlannedRegion>& current_region() const { return region_; }
  const PlannedRegions& planned_regions() const { return queue_; }
  const CorruptionRegistry& corruption() const { return corruption_; }
  const KernelMaintenanceTransaction& transaction() const { return txn_; }

 private:
  friend Result<bool, StreamDeleterError> stream_deleter_retain(StreamDeleter& deleter);
  enum class Outcome : std::uint8_t { Outside, Inside };

  // Makes `region` the current planned region: its retention regions, the first one opened.
  Result<void, StreamDeleterError> open_planned_region(PlannedRegion region);
  // Seals the group's buffers, then takes their read heads; a quarantined file fails it.
  Result<DeleterReading, StreamDeleterError> open_retention_region(RetentionRegion group);
  // The next event of the retention region being read; null at its end.
  Result<const StreamEvent*, StreamDeleterError> next_event(DeleterReading& reading);
  Result<Outcome, StreamDeleterError> decide_event(const StreamEvent& event,
                                                   std::optional<EventDecision>& decision);
  Result<void, StreamDeleterError> retain(const StreamEvent& event, std::string_view text);
  bool outside_bounds(u128 key) const;
  void note_corruption(const Error& error, const ReadRegion* region, const StreamEvent* event);
  void complete_transaction();
  LiveSet& live() const;

  KernelMaintenanceTransaction txn_;
  KeyBound start_;
  KeyBound end_;
  std::optional<u128> result_key_;
  std::optional<IndexCondition> condition_;
  PlannedRegions queue_;
  DeleterStep step_;
  std::deque<RetentionRegion> retention_queue_;
  RetentionDestination destination_;
  ConsumedIngestBufs remove_bufs_;
  ConsumedStableSpans remove_spans_;
  bool retained_ = false;
  std::optional<PlannedRegion> region_;
  std::uint64_t deleted_ = 0;
  CorruptionRegistry corruption_;
  PayloadDecodeScratch scratch_;
  ReadStatistics stats_;
  bool complete_ = false;
};

// The completion step: finishes the destination and commits the replacement of the files read
// (or their removal, or nothing when no event was deleted), then opens the next planned region
// (the rest of the current one after an early commit). True when a planned region was opened.
Result<bool, StreamDeleterError> stream_deleter_retain(StreamDeleter& deleter);

// A deletion handed to a delete statement: its three operations, and an abandon when it is
// dropped before finishing.
class BoxedStreamDeleter {
 public:
  explicit BoxedStreamDeleter(StreamDeleter deleter)
      : deleter_(std::make_unique<StreamDeleter>(std::move(deleter))) {}
  BoxedStreamDeleter(BoxedStreamDeleter&&) noexcept = default;
  BoxedStreamDeleter& operator=(BoxedStreamDeleter&&) = delete;
  ~BoxedStreamDeleter();

  Result<bool, StreamDeleterError> run_records(EventDecision::RecordCallback callback,
                                               EventDecision::TextTest test = {});
  Result<bool, StreamDeleterError> run_keys(EventDecision::KeyCallback callback);
  Result<void, StreamDeleterError> finish();

  StreamDeleter& deleter() { return *deleter_; }

 private:
  std::unique_ptr<StreamDeleter> deleter_;
};

}  // namespace oskel::bytes
