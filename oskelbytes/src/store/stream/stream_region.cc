/*
 * Splits the part of a stream that meets a range into regions, each backed by a tick, by a piece
 * of a stable span, or by both where a tick starts within a span. `StreamModel::regions` collects
 * the ticks and spans that meet the range and merges the two lists in one pass. The accessors on
 * `StreamRegion` then look at whichever source a region carries.
 */
#include "oskel/bytes/store/stream/stream_region.h"

#include <algorithm>
#include <utility>

#include "oskel/bytes/store/stream/stream_model.h"

namespace oskel::bytes {

std::string StreamRegionRange::text() const {
  std::string out = "(Included(";
  append_u128(out, start);
  out += ") - Excluded(";
  append_u128(out, end);
  out += "))";
  return out;
}

std::string StreamRegionRange::debug() const {
  std::string out = "StreamRegionRange { start: ";
  append_u128(out, start);
  out += ", end: ";
  append_u128(out, end);
  out += " }";
  return out;
}

// Null for a region backed by a tick alone; `bufs` is the counterpart and gives null for a span
// alone. An overlap answers both.
const StableSpanModel* StreamRegion::span() const {
  if (const auto* s = std::get_if<StreamRegionSpan>(&source)) return &s->span.value;
  if (const auto* o = std::get_if<StreamRegionOverlap>(&source)) return &o->span.value;
  return nullptr;
}

const std::vector<IngestBufModel>* StreamRegion::bufs() const {
  if (const auto* t = std::get_if<StreamRegionTick>(&source)) return &t->tick.bufs;
  if (const auto* o = std::get_if<StreamRegionOverlap>(&source)) return &o->tick.bufs;
  return nullptr;
}

// True when the region covers its sources from edge to edge. A span 0 to 30 split around a tick 10
// to 20 leaves the pieces 0 to 10 and 20 to 30, and neither is exact because the span reaches
// beyond them.
bool StreamRegion::is_exact() const {
  if (const auto* b = bufs()) {
    for (const IngestBufModel& buf : *b) {
      if (buf.tick_range.start != range.start || buf.tick_range.end() != range.end) return false;
    }
  }
  if (const auto* s = span()) {
    if (s->logical_range.start != range.start || s->logical_range.end != range.end) return false;
  }
  return true;
}

std::string StreamRegion::text() const {
  const char* kind = is_tick() ? "Tick " : is_span() ? "Span " : "Overlap ";
  return kind + range.text();
}

bool stream_region_meets(u128 s, u128 e, u128 a, u128 b) {
  const u128 lo = std::max(s, a);
  const u128 hi = std::min(e, b);
  if (lo < hi) return true;
  // Ranges that merely touch do not meet unless one of them is empty. 10 to 20 and 20 to 30 share
  // no key, so the answer is false; 10 to 20 and the empty range 20 to 20 give true.
  if (lo == hi) return a == b || s == e;
  return false;
}

// Regions keep their own bounds and are not clipped to `range`: asking for 5 to 8 over a lone span
// 0 to 30 returns 0 to 30. A caller that needs just the requested keys has to clip them itself.
std::vector<StreamRegion> StreamModel::regions(const StreamRegionRange& range, bool reverse) const {
  struct TickAt {
    u128 start;
    u128 end;
    const std::vector<IngestBufModel>* bufs;
  };
  struct SpanAt {
    u128 start;
    u128 end;
    const StableSpanModel* span;
  };
  const u128 a = range.start;
  const u128 b = range.end;

  // Only entries that end at or after `a` and start at or before `b` can meet the range; the
  // collections skip the rest by the largest end of each subtree, so planning one partition of a
  // stream of many ticks does not walk every tick before it.
  std::vector<TickAt> ticks;
  ticks_.for_each_reaching(a, b,
                           [&](const TickRange& key, const std::vector<IngestBufModel>& bufs) {
                             if (stream_region_meets(key.start, key.end(), a, b))
                               ticks.push_back({key.start, key.end(), &bufs});
                           });
  std::vector<SpanAt> spans;
  spans_.for_each_reaching(a, b, [&](const auto& key, const StableSpanModel& span) {
    if (stream_region_meets(key.start, key.end, a, b)) spans.push_back({key.start, key.end, &span});
  });

  std::vector<StreamRegion> out;
  auto tick_region = [&](const TickAt& t) {
    out.push_back({{t.start, t.end}, StreamRegionTick{StreamTick{*t.bufs}}});
  };
  auto span_piece = [&](const SpanAt& s, u128 from, u128 to) {
    // An empty span is a piece of its own: it holds the one point where it lies.
    const bool empty_span = s.start == s.end && from == s.start;
    // Each piece is tested again, since a span can meet the range while one of its pieces does
    // not. The `from < to` test drops the empty remainder left when a tick ends where the span
    // does.
    if ((from < to || empty_span) && stream_region_meets(from, to, a, b)) {
      out.push_back({{from, to}, StreamRegionSpan{StreamSpan{*s.span}}});
    }
  };

  std::size_t ti = 0;
  std::size_t si = 0;
  // `p` marks how far the current span has been handed out. The merge relies on both lists being
  // in ascending order of start. For a span 0 to 30 and a tick 10 to 20 it emits the span piece 0
  // to 10, the overlap 10 to 20, and then, with `p` at 20, the span piece 20 to 30.
  u128 p = spans.empty() ? 0 : spans[0].start;
  while (si < spans.size()) {
    const SpanAt& s = spans[si];
    auto next_span = [&] {
      ++si;
      if (si < spans.size()) p = spans[si].start;
    };
    if (ti == ticks.size()) {
      span_piece(s, p, s.end);
      next_span();
      continue;
    }
    const TickAt& t = ticks[ti];
    // The tick starts ahead of what is left of the span, so it goes out first as a region of its
    // own.
    if (t.start < p) {
      tick_region(t);
      ++ti;
      p = s.start;
      continue;
    }
    // The tick starts at or past the end of the span, so the span is finished off and the same
    // tick is compared with the next one.
    if (t.start >= s.end) {
      span_piece(s, p, s.end);
      next_span();
      continue;
    }
    if (t.start > p) span_piece(s, p, t.start);
    out.push_back(
        {{t.start, t.end}, StreamRegionOverlap{StreamTick{*t.bufs}, StreamSpan{*s.span}}});
    p = t.end;
    ++ti;
  }
  // Ticks after the last span, or the whole list when no span meets the range.
  for (; ti < ticks.size(); ++ti) tick_region(ticks[ti]);

  if (reverse) std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace oskel::bytes
