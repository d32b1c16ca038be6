#pragma once

// The division of a key range of the event stream into regions: consecutive stretches of the key
// space, each with the store files that hold its events. A stretch may be held by the ingest
// buffers of one tick, by one stable span, or by both (a tick whose events a span already
// covers). Read planning, deletion and coalescing all work region by region.
//
// A region list owns copies of the model's records, so it stays valid after the model that
// produced it has been replaced.

#include <string>
#include <variant>
#include <vector>

#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// [start, end) of event ids.
struct StreamRegionRange {
  u128 start = 0;
  u128 end = 0;

  // "(Included(10) - Excluded(20))".
  std::string text() const;
  // "StreamRegionRange { start: 10, end: 20 }".
  std::string debug() const;
  friend bool operator==(const StreamRegionRange&, const StreamRegionRange&) = default;
};

// The ingest buffers of one tick, in the tick's order.
struct StreamTick {
  std::vector<IngestBufModel> bufs;
  friend bool operator==(const StreamTick&, const StreamTick&) = default;
};

struct StreamSpan {
  StableSpanModel value;
  friend bool operator==(const StreamSpan&, const StreamSpan&) = default;
};

// Which files hold a region: only a tick's buffers, only a span, or both.
struct StreamRegionTick {
  StreamTick tick;
  friend bool operator==(const StreamRegionTick&, const StreamRegionTick&) = default;
};
struct StreamRegionSpan {
  StreamSpan span;
  friend bool operator==(const StreamRegionSpan&, const StreamRegionSpan&) = default;
};
struct StreamRegionOverlap {
  StreamTick tick;
  StreamSpan span;
  friend bool operator==(const StreamRegionOverlap&, const StreamRegionOverlap&) = default;
};
using StreamRegionSource = std::variant<StreamRegionTick, StreamRegionSpan, StreamRegionOverlap>;

struct StreamRegion {
  StreamRegionRange range;
  StreamRegionSource source;

  bool is_tick() const { return std::holds_alternative<StreamRegionTick>(source); }
  bool is_span() const { return std::holds_alternative<StreamRegionSpan>(source); }
  bool is_overlap() const { return std::holds_alternative<StreamRegionOverlap>(source); }
  // The span of a `Span` or `Overlap` region, else null.
  const StableSpanModel* span() const;
  // The buffers of a `Tick` or `Overlap` region, else null.
  const std::vector<IngestBufModel>* bufs() const;

  // Whether the region's range is exactly the range of each of its sources: every buffer's tick
  // (a tick without buffers counts as exact) and the span's logical range.
  bool is_exact() const;
  // "Span (Included(10) - Excluded(20))".
  std::string text() const;
  friend bool operator==(const StreamRegion&, const StreamRegion&) = default;
};

// Whether a candidate [s, e) meets a query [a, b): they share a key, or they touch at one point
// and either the query or the candidate is empty. A candidate that only touches a non-empty query
// at an end does not meet it.
bool stream_region_meets(u128 s, u128 e, u128 a, u128 b);

}  // namespace oskel::bytes
