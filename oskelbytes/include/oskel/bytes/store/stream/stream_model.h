#pragma once

// The kernel's description of the event stream of one store: its ingest buffers (".tick" files)
// by tick and its stable spans (".span" files, with their index sets) by logical range, both also
// by file id. Only the kernel changes a model, on its private copy while it executes an operation
// set; a copy costs a few reference counts and shares every collection until one is changed, so
// published values are read without locks and never change. An operation that disagrees with the
// model (a missing record, a duplicate id, an overlapping span) is a broken invariant and stops
// the program; building from stored metadata reports the same message as an error value instead.

#include <optional>
#include <vector>

#include "oskel/bytes/store/kernel/model/file_collections.h"
#include "oskel/bytes/store/kernel/model/model_error.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/std/error.h"
#include "oskel/bytes/store/metadata/tick_interval.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// A bound to snap onto the tick grid; `upward` picks the grid line above the key over the one below.
struct SnapBound {
  bool upward = false;
  KeyBound bound;
};

// A half-open key range [start, end).
struct StreamRegionRange;
struct StreamRegion;

struct KeyRangeResult {
  u128 start = 0;
  u128 end = 0;
  friend bool operator==(const KeyRangeResult&, const KeyRangeResult&) = default;
};

class StreamModel {
 public:
  StreamModel() = default;
  explicit StreamModel(TickInterval tick_interval) : tick_interval_(tick_interval) {}

  // Adds every buffer, then every span, in the given order; the first disagreement is returned
  // with the message the adding operation would stop with.
  static Result<StreamModel, KernelModelError> from_metadata(TickInterval tick_interval,
                                                             std::vector<IngestBufModel> bufs,
                                                             std::vector<StableSpanModel> spans);

  TickInterval tick_interval() const { return tick_interval_; }
  const Ticks& ticks() const { return ticks_; }
  const Spans<StableSpanModel>& spans() const { return spans_; }

  void add_ingest_buf(IngestBufModel buf);
  void add_stable_span(StableSpanModel span);
  void remove_ingest_buf(const FileId& id);
  void remove_stable_span(const FileId& id);
  void set_stable_span_index_set(const FileId& span, std::optional<IndexSetModel> index_set);
  // Drops the span's index set only when it is `index_set` (by file id).
  void clear_stable_span_index_set(const FileId& span, const IndexSetModel& index_set);
  void shrink_stable_span(const FileId& span, const StableSpanLogicalRange& range);

  std::optional<IngestBufModel> ingest_buf_by_id(const FileId& id) const;
  std::optional<StableSpanModel> stable_span_by_id(const FileId& id) const;
  // As the two above, for callers that require presence: absence stops the program.
  IngestBufModel ingest_buf(const FileId& id) const;
  StableSpanModel stable_span(const FileId& id) const;

  // Where a bound may cut the stream: on a tick boundary and not inside a stable span. None when
  // the bound names no key, or (Unbounded) the model is empty, or the tick interval is 0.
  std::optional<u128> snap_bound(bool start_mode, const SnapBound& b) const;
  // Both bounds snapped; none unless they give start < end - 1. Two Unbounded bounds give the
  // whole extent of the stream.
  std::optional<KeyRangeResult> snap_range(const SnapBound& start, const SnapBound& end) const;

  // The regions of `range` in ascending key order, or descending with `reverse`: ticks, spans and
  // their overlaps, each with copies of its records (store/stream/stream_region.h).
  std::vector<StreamRegion> regions(const StreamRegionRange& range, bool reverse) const;

 private:
  std::optional<std::string> try_add_ingest_buf(IngestBufModel buf);
  std::optional<std::string> try_add_stable_span(StableSpanModel span);

  TickInterval tick_interval_;
  Ticks ticks_;
  Spans<StableSpanModel> spans_;
};

}  // namespace oskel::bytes
