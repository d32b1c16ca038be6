/*
 * Keeps a stream's ingest buffers and stable spans in two collections, `ticks_` and `spans_`, and
 * snaps key bounds to the edges of what they hold. Loading from metadata and adding single entries
 * go through the same `try_add_*` checks, which hand back a failure text; the `add_*` forms turn
 * that text into a panic. `snap_range` resolves each side through `snap_bound` and joins the two
 * results into one half-open range.
 */
#include "oskel/bytes/store/stream/stream_model.h"

#include "oskel/std/panic.h"

namespace oskel::bytes {

// Stops at the first entry the checks refuse and returns its text as an inconsistency error. The
// model is a local, so a half-filled one never reaches the caller.
Result<StreamModel, KernelModelError> StreamModel::from_metadata(
    TickInterval tick_interval, std::vector<IngestBufModel> bufs,
    std::vector<StableSpanModel> spans) {
  StreamModel m(tick_interval);
  for (IngestBufModel& b : bufs) {
    if (auto failure = m.try_add_ingest_buf(std::move(b))) {
      return fail(KernelModelError::inconsistent(std::move(*failure)));
    }
  }
  for (StableSpanModel& s : spans) {
    if (auto failure = m.try_add_stable_span(std::move(s))) {
      return fail(KernelModelError::inconsistent(std::move(*failure)));
    }
  }
  return m;
}

// An empty result means the buffer was added; a string says why it was not. Zero tick ranges are
// turned away here, before the collection sees them.
std::optional<std::string> StreamModel::try_add_ingest_buf(IngestBufModel buf) {
  if (buf.tick_range.is_zero()) return std::string("assertion failed: !buf.tick_range().is_zero()");
  return ticks_.try_add(std::move(buf));
}

std::optional<std::string> StreamModel::try_add_stable_span(StableSpanModel span) {
  if (span.logical_range.is_zero())
    return std::string("assertion failed: !span.logical_range().is_zero()");
  if (span.physical_range.is_zero())
    return std::string("assertion failed: !span.physical_range().is_zero()");
  if (span.file_size == 0)
    return std::string("assertion `left != right` failed\n  left: 0\n right: 0");
  return spans_.try_add(std::move(span));
}

// For callers that hold entries already known to fit: a refusal here ends in a panic instead of an
// error to handle.
void StreamModel::add_ingest_buf(IngestBufModel buf) {
  if (auto failure = try_add_ingest_buf(std::move(buf))) panic(std::move(*failure));
}

void StreamModel::add_stable_span(StableSpanModel span) {
  if (auto failure = try_add_stable_span(std::move(span))) panic(std::move(*failure));
}

void StreamModel::remove_ingest_buf(const FileId& id) { ticks_.remove(id); }

void StreamModel::remove_stable_span(const FileId& id) { spans_.remove(id); }

// Replaces whatever index set the span had; passing nullopt drops it.
void StreamModel::set_stable_span_index_set(const FileId& span,
                                            std::optional<IndexSetModel> index_set) {
  spans_.update(span, [&](StableSpanModel& s) { s.index_set = std::move(index_set); });
}

void StreamModel::clear_stable_span_index_set(const FileId& span, const IndexSetModel& index_set) {
  spans_.update(span, [&](StableSpanModel& s) {
    // The file id must match, so a clear meant for an index set that has since been replaced
    // leaves the newer one in place.
    if (s.index_set && s.index_set->file_id == index_set.file_id) s.index_set.reset();
  });
}

void StreamModel::shrink_stable_span(const FileId& span, const StableSpanLogicalRange& range) {
  spans_.shrink(span, range);
}

// Hands out a copy, so the result does not point into the collection and stays usable after the
// model changes.
std::optional<IngestBufModel> StreamModel::ingest_buf_by_id(const FileId& id) const {
  const IngestBufModel* b = ticks_.find(id);
  return b == nullptr ? std::nullopt : std::optional<IngestBufModel>(*b);
}

std::optional<StableSpanModel> StreamModel::stable_span_by_id(const FileId& id) const {
  const StableSpanModel* s = spans_.find(id);
  return s == nullptr ? std::nullopt : std::optional<StableSpanModel>(*s);
}

IngestBufModel StreamModel::ingest_buf(const FileId& id) const {
  const IngestBufModel* b = ticks_.find(id);
  if (b == nullptr) panic("missing ingest buf");
  return *b;
}

StableSpanModel StreamModel::stable_span(const FileId& id) const {
  const StableSpanModel* s = spans_.find(id);
  if (s == nullptr) panic("missing stable span");
  return *s;
}

// Turns one side of a range into a key on an edge. An unbounded side takes the outermost edge of
// the stored data, and an empty stream gives nullopt. A given key snaps to the tick grid, or to
// the edges of a stable span around it when those lie further out.
std::optional<u128> StreamModel::snap_bound(bool start_mode, const SnapBound& sb) const {
  constexpr u128 kMax = ~u128{0};
  const KeyBound& bound = sb.bound;
  if (bound.kind == KeyBound::Kind::Unbounded) {
    std::optional<u128> out;
    auto take = [&](u128 v) {
      // Keeps the smaller value for a start and the larger for an end, so the result covers both
      // ticks and spans whichever reaches further.
      if (!out || (start_mode ? v < *out : v > *out)) out = v;
    };
    if (start_mode) {
      if (const auto* t = ticks_.by_range().first()) take(t->first.start);
      if (const auto* s = spans_.by_range().first()) take(s->first.start);
    } else {
      if (const auto* t = ticks_.by_range().last()) take(t->first.end());
      if (const auto* s = spans_.by_range().last()) take(s->first.end);
    }
    return out;
  }
  const u128 interval = tick_interval_;

  const u128 v = bound.key;
  const bool included = bound.kind == KeyBound::Kind::Included;
  // `p` is the outermost key the bound still takes in: the first key for a start, the last one for
  // an end. `b` is the key whose tick supplies the grid points.
  u128 p = 0;
  u128 b = 0;
  // Whether the base lies past the largest key: a bound in the last tick of the key space, whose
  // next grid point the keys cannot hold.
  bool past_the_end = false;
  if (start_mode) {
    if (included) {
      p = v;
      b = v;
    } else {
      // No key follows the largest one, so a start that excludes it leaves nothing to cover; `v +
      // 1` would also wrap to 0.
      if (v == kMax) return std::nullopt;
      p = v + 1;
      b = p + interval;
      past_the_end = b < p;
    }
  } else {
    if (included) {
      p = v;
      b = v + interval;
      past_the_end = b < v;
    } else {
      // Likewise no key comes before 0, and `v - 1` would wrap to the largest key.
      if (v == 0) return std::nullopt;
      p = v - 1;
      b = v - 1;
    }
  }
  // Past the end, both snaps stop at the largest key instead of wrapping to the bottom of the key
  // space; so does the end of the last tick.
  u128 lower = past_the_end ? kMax : b - b % interval;
  u128 upper = past_the_end ? kMax : TickRange{lower, interval}.end();
  const StableSpanModel* inside =
      start_mode ? spans_.first_containing(p) : spans_.last_containing(p);
  // Widens the snap points so that neither falls inside a span. With an interval of 10 and a span
  // 10 to 40, an included start of 25 first gives 20 and 30, then 10 and 40.
  if (inside != nullptr) {
    lower = std::min(lower, inside->logical_range.start);
    upper = std::max(upper, inside->logical_range.end);
  }
  if (start_mode) {
    // A bound already on an edge stays there whatever the direction. An excluded end of 30 with an
    // interval of 10 has `p` 29 and `upper` 30, so it returns 30 even when snapping down. The
    // `kMax` test keeps `p + 1` from wrapping.
    if (p == lower) return p;
  } else if (p != kMax && p + 1 == upper) {
    return upper;
  }
  return sb.upward ? upper : lower;
}

std::optional<KeyRangeResult> StreamModel::snap_range(const SnapBound& start,
                                                      const SnapBound& end) const {
  const std::optional<u128> s = snap_bound(true, start);
  const std::optional<u128> e = snap_bound(false, end);
  // Zero is ruled out before `*e - 1` is computed, as that would wrap. The range must hold at
  // least two keys: 20 to 30 passes, 20 to 21 gives nullopt.
  if (!s || !e || *e == 0 || !(*s < *e - 1)) return std::nullopt;
  return KeyRangeResult{*s, *e};
}

}  // namespace oskel::bytes
