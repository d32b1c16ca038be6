#pragma once

// Planning a read of the event stream before any file is opened: the regions of the requested id
// range in reading order, the read transaction that keeps their files alive, the direction and an
// optional index condition. The stream reader consumes a plan whole; a partitioned read instead
// cuts it into planned runs (one region each, all regions at once, or whole cells of a grid of
// ids), each with its own fork of the read transaction.
//
// Bounds and intervals come from queries and procedures, so what a caller can get wrong is
// answered as an error value where it enters: an exclusive start or an inclusive end at the top
// of the id space, a start above the end, a window interval of 0.

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "oskel/bytes/persistent/hit_selection.h"
#include "oskel/bytes/persistent/index_set/index_set.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/store/stream/read/stream_read_error.h"
#include "oskel/bytes/store/stream/stream_region.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

enum class ReadDirection : std::uint8_t { Forwards = 0, Backwards = 1 };

inline constexpr ErrorDomain kStreamPlanDomain{"stream read plan", ErrorCategory::kInvalidInput};

// What a caller gave a read plan that cannot be planned.
class StreamPlanError : public TableError<StreamPlanError> {
 public:
  enum class Kind : int {
    ExclusiveStartAtEnd,
    InclusiveEndAtEnd,
    ZeroWindowInterval,
    InvalidRange
  };
  static constexpr const ErrorDomain& kDomain = kStreamPlanDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"ExclusiveStartAtEnd", "invalid exclusive start bound at the end of the numeric range"},
      {"InclusiveEndAtEnd", "invalid inclusive end bound at the end of the numeric range"},
      {"ZeroWindowInterval", "the window interval of a partitioned read must not be zero"},
      {"InvalidRange", "range bounds {start}..{end} are invalid", {"start", "end"}},
  };
  explicit StreamPlanError(Kind k) : TableError(k) {}
  // A start above the end, both in their debug form ("Included(30)..Excluded(20)").
  static StreamPlanError invalid_range(StreamReadError::Bound start, StreamReadError::Bound end) {
    return StreamPlanError(Kind::InvalidRange, {start, end});
  }
  StreamReadError::Bound start() const { return value_or<StreamReadError::Bound>(0); }
  StreamReadError::Bound end() const { return value_or<StreamReadError::Bound>(1); }

 private:
  friend TableError;
  StreamPlanError(Kind k, std::vector<ErrorValue> values) : TableError(k, std::move(values)) {}
};

// Restricts which events of a stable span are read, through the span's index set: a lookup of a
// term in one index, or the union / intersection of two conditions. Immutable; copies share
// their subtrees.
class IndexCondition {
 public:
  enum class Kind : std::uint8_t { Lookup = 0, Or = 1, And = 2 };

  static IndexCondition lookup(IndexId index, std::vector<std::uint8_t> term);
  static IndexCondition either(IndexCondition left, IndexCondition right);
  static IndexCondition both(IndexCondition left, IndexCondition right);

  Kind kind() const { return kind_; }

  // The pages of a span whose index set is `set` that may hold a match. Both children are always
  // evaluated, the left one first. A page map with no page set is `NoHits`; one with every page
  // set is `AllPages`.
  HitSelection evaluate(const IndexSet& set, IndexSetLookupContext& ctx) const;

 private:
  HitSelection walk(const IndexSet& set, IndexSetLookupContext& ctx) const;

  Kind kind_ = Kind::Lookup;
  IndexId index_{};
  std::vector<std::uint8_t> term_;
  std::shared_ptr<const IndexCondition> left_;
  std::shared_ptr<const IndexCondition> right_;
};

// An ingest buffer of a planned region and how far it may be read (none: what is committed when
// it is opened).
struct ReadIngestBuf {
  IngestBufModel buf;
  std::optional<IngestBufCommit> head;
};

// A region as a plan keeps it: the division's range (not clipped to the bounds), the span of a
// `Span` or `Overlap` region, the buffers of a `Tick` or `Overlap` region.
struct ReadRegion {
  StreamRegionRange range;
  std::optional<StableSpanModel> span;
  std::vector<ReadIngestBuf> bufs;
};

// A read's bounds as a half-open range of ids.
struct ReadBoundsRange {
  KeyBound start;
  KeyBound end;

  // [normalised start, normalised end): an exclusive start and an inclusive end move up by one
  // (saturating); an unbounded side is 0 or 2^128 - 1.
  StreamRegionRange normalised() const;
  // [start, end) of bounds within their limits; refuses an exclusive start or an inclusive end
  // at 2^128 - 1 and a start above the end. An empty range is accepted. Every caller that takes
  // bounds from a query or a procedure (reads, deletions, truncations) checks them here.
  Result<StreamRegionRange, StreamPlanError> checked() const;
  // [max(range start, start), min(range end, end)); the end never falls below the start.
  StreamRegionRange clip(const StreamRegionRange& range) const;
};

// Drops the span and the buffers the live set holds in quarantine and attaches to each buffer the
// read head the transaction's view knows; none when neither a span nor a buffer remains.
std::optional<ReadRegion> live_read_region(LiveSet& live, const KernelReadTransaction& txn,
                                           const StreamRegion& region);

// A read bound as the read errors show it.
StreamReadError::Bound bound_of(const KeyBound& b);

// How far the transaction's view lets a buffer be read: the committed length of the buffer's
// write state in the view, else the length resolved through the live set.
Result<std::uint64_t> ingest_buf_view_length(LiveSet& live, const KernelReadTransaction& txn,
                                             const IngestBufModel& buf);

// The files one partition of a read may read: per file id, a stable span's key range, an ingest
// buffer's read head, or nothing (the whole file as the plan sees it). A later plan built with a
// file set reads only those files, that far; every entry must be used by it.
struct FileSetEntry {
  std::optional<StableSpanLogicalRange> range;
  std::optional<IngestBufCommit> head;
  bool used = false;
};
using FileSet = std::unordered_map<FileId, FileSetEntry, FileIdHash>;

// One partition of a planned read. Dropping it completes its fork of the read transaction.
struct PlannedRun {
  std::optional<IndexCondition> condition;
  std::deque<ReadRegion> regions;
  std::optional<KernelReadTransaction> txn;
  StreamRegionRange range;
  ReadDirection direction = ReadDirection::Forwards;

  PlannedRun() = default;
  PlannedRun(PlannedRun&&) noexcept = default;
  PlannedRun& operator=(PlannedRun&&) noexcept = default;
  ~PlannedRun();

  // Every file of the run once: its ingest buffers with their read heads, then its span with its
  // logical range; quarantined files are left out. A read head that cannot be resolved ends the
  // collection with `BuildFileSet`.
  Result<FileSet, StreamReadError> collect_file_set() const;
};

class StreamReadPlan {
 public:
  enum class Mode : std::uint8_t { Single = 0, PerRegion = 1, Windowed = 2 };

  // The regions of the bounds' range from the transaction's stream model, in reading order,
  // through the live set's quarantine. Refuses an exclusive start or an inclusive end at
  // 2^128 - 1 and a start above the end ("range bounds {start}..{end} are invalid").
  static Result<StreamReadPlan, StreamReadError> build(KernelReadTransaction txn, KeyBound start,
                                                       KeyBound end,
                                                       std::optional<IndexCondition> condition,
                                                       ReadDirection direction);
  // The same, reading only the files of `files` (rules in `apply_file_set`).
  static Result<StreamReadPlan, StreamReadError> build_with_files(
      KernelReadTransaction txn, KeyBound start, KeyBound end,
      std::optional<IndexCondition> condition, ReadDirection direction, FileSet files);

  StreamReadPlan(StreamReadPlan&&) noexcept = default;
  StreamReadPlan& operator=(StreamReadPlan&&) noexcept = default;

  // Switches to `Windowed` on the grid origin + k * interval and places the first cursor at the
  // grid point at or before the first region (at or after it reading backwards), saturating at
  // the ends of the id space. Nothing changes over an empty plan. An interval of 0 is refused.
  Result<void, StreamPlanError> window_runs(u128 origin, u128 interval);
  void set_mode_single() { mode_ = Mode::Single; }

  // Cuts the next run from the front of the queue; none when the plan is exhausted.
  std::optional<PlannedRun> plan();

  Mode mode() const { return mode_; }
  ReadDirection direction() const { return direction_; }
  const ReadBoundsRange& bounds() const { return bounds_; }
  const std::optional<IndexCondition>& condition() const { return condition_; }
  const std::deque<ReadRegion>& regions() const { return regions_; }
  std::optional<u128> cursor() const {
    return mode_ == Mode::Windowed ? std::optional<u128>(cursor_) : std::nullopt;
  }

  // What the stream reader takes: the regions and the transaction (the plan is spent). Taking
  // from a spent plan stops the program with "attempt to take from uninitialized cell".
  std::deque<ReadRegion> take_regions() { return std::move(regions_); }
  KernelReadTransaction take_transaction();

 private:
  StreamReadPlan() = default;
  static Result<StreamReadPlan, StreamReadError> build_common(
      KernelReadTransaction txn, KeyBound start, KeyBound end,
      std::optional<IndexCondition> condition, ReadDirection direction, FileSet* files);
  KernelReadTransaction fork() const;
  std::optional<PlannedRun> windowed_forwards();
  std::optional<PlannedRun> windowed_backwards();
  PlannedRun make_run(std::deque<ReadRegion> regions, StreamRegionRange range) const;

  Mode mode_ = Mode::PerRegion;
  u128 interval_ = 0;
  u128 origin_ = 0;
  u128 cursor_ = 0;
  ReadBoundsRange bounds_;
  std::optional<IndexCondition> condition_;
  std::deque<ReadRegion> regions_;
  std::optional<KernelReadTransaction> txn_;
  ReadDirection direction_ = ReadDirection::Forwards;
};

// Grid arithmetic of windowed runs over origin + k * interval (k any whole number, interval > 0):
// the largest grid point <= x, saturating at 0, and the smallest grid point >= x, saturating at
// 2^128 - 1.
u128 grid_floor(u128 x, u128 origin, u128 interval);
u128 grid_ceil(u128 x, u128 origin, u128 interval);

}  // namespace oskel::bytes
