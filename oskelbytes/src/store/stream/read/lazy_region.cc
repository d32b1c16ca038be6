/*
 * Merges a region's stable span and its ingest buffers into one stream of events in id order.
 * open_in_range opens the buffers as a tick reader and the span through open_lazy_stable_span,
 * which may use an index to skip pages or the whole span. read keeps one pending record from each
 * side and returns the one that comes first in the read direction. The event lives in the reader,
 * is overwritten by the next event, and points at the reader's own compression and span model, so
 * the reader must stay in place while an event is in use.
 */
#include "oskel/bytes/store/stream/read/lazy_region.h"

#include <algorithm>
#include <string>
#include <utility>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_payload.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_scan.h"
#include "oskel/bytes/store/stream/read/read_filter_error.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

namespace {

Error read_error(StreamReadError::Kind kind, Error inner) {
  return StreamReadError::wrapping(kind, std::move(inner)).to_error();
}

}  // namespace

// A buffer record is one piece. A span record is either one range of the bytes or a list of chunk
// ranges, and one with neither panics.
ChunkedPayload StreamEvent::payload() const {
  if (from == From::IngestBuf) return ChunkedPayload::whole(bytes);
  if (single) return ChunkedPayload::whole(bytes.subspan(single->start, single->size()));
  if (chunks.empty()) panic("attempt to create a chunked payload with zero chunks");
  return ChunkedPayload::from_chunks(bytes, std::vector<ChunkRange>(chunks.begin(), chunks.end()));
}

// ---- stable spans ------------------------------------------------------------------------------

Result<LazyStableSpan> open_lazy_stable_span(LiveSet& live, const StableSpanModel& span,
                                             StreamRegionRange region, StreamRegionRange read,
                                             const std::optional<IndexCondition>& condition,
                                             ReadDirection direction, ReadStatistics& stats) {
  StoreMetrics& metrics = StoreMetrics::get();
  auto opened = live.open_stable_span(span);
  if (!opened) return fail(opened.error().to_error());
  auto handle = LiveSet::refuse_quarantined(std::move(*opened));
  if (!handle) return fail(handle.error().to_error());

  // Reading all pages is the fallback: an index set that cannot be opened, is quarantined or holds
  // no set costs speed, not results.
  HitSelection hits = HitSelection::all_pages();
  if (span.index_set && condition) {
    auto set = live.open_index_set(*span.index_set);
    std::shared_ptr<const IndexSetHandle> h;
    if (set) {
      if (auto usable = LiveSet::refuse_quarantined(std::move(*set))) h = std::move(*usable);
    }
    if (!h || !h->set) {
      metrics.stable_span_read_corrupted_index_set.add();
    } else {
      stats.values[0] = 1;
      stats.values[1] = 1;
      IndexSetLookupContext ctx{h->set.get(), span.file_size, 0, 0};
      hits = condition->evaluate(*h->set, ctx);
      // A page map that does not describe this span's pages cannot be trusted.
      const std::uint64_t pages = (span.file_size + kSpanPageSize - 1) / kSpanPageSize;
      // The page count is rounded up, so a single byte past a page boundary counts as a further
      // page and the map needs a bit for it.
      if (hits.is_pages() && hits.map()->len() != pages) {
        metrics.stable_span_read_corrupted_index_set.add();
        hits = HitSelection::all_pages();
      }
    }
  }
  // The index has ruled out the whole span, so it is neither mapped nor read: skipped is true and
  // the reader stays empty.
  if (hits.is_no_hits()) {
    metrics.stable_span_read_skip.add();
    stats.values[3] = 1;
    return LazyStableSpan{true, std::nullopt};
  }
  const StreamRegionRange r = region_read_range(region, read);
  // The span's mapping is made once and shared by every reader of the live set's handle.
  auto mapping = StableSpanReader::shared_mapping(**handle);
  if (!mapping) return fail(mapping.error().to_error());
  auto reader =
      StableSpanReader::open_mapped(std::move(*mapping), **handle, r.start, r.end, std::move(hits),
                                    direction == ReadDirection::Backwards);
  if (!reader) {
    return fail(StableSpanOpenError::read(span.path, std::move(reader).error()).to_error());
  }
  stats.values[2] = 1;
  return LazyStableSpan{false, std::move(*reader)};
}

// ---- region readers ----------------------------------------------------------------------------

Result<StreamReader> StreamReader::open(LiveSet& live, const ReadRegion& region,
                                        const ReadBoundsRange& bounds,
                                        const std::optional<IndexCondition>& condition,
                                        ReadDirection direction, ReadStatistics& stats) {
  return open_in_range(live, region, bounds.clip(region.range), condition, direction, stats);
}

Result<StreamReader> StreamReader::open_in_range(LiveSet& live, const ReadRegion& region,
                                                 StreamRegionRange read,
                                                 const std::optional<IndexCondition>& condition,
                                                 ReadDirection direction, ReadStatistics& stats) {
  StreamReader r;
  r.backward_ = direction == ReadDirection::Backwards;
  // Statistics gather in a local copy and reach the caller only once both sides are open, so a
  // failed open leaves the caller's numbers as they were.
  ReadStatistics local;
  if (!region.bufs.empty()) {
    auto tick = TickRecordReader::begin(live, region.bufs, region.range, read, direction, local);
    if (!tick)
      return fail(read_error(StreamReadError::Kind::BeginReadTick, std::move(tick).error()));
    r.tick_.emplace(std::move(*tick));
  }
  if (region.span) {
    auto span =
        open_lazy_stable_span(live, *region.span, region.range, read, condition, direction, local);
    if (!span) {
      return fail(read_error(StreamReadError::Kind::BeginReadStableSpan, std::move(span).error()));
    }
    r.span_model_ = *region.span;
    if (!span->skipped) r.span_.emplace(std::move(*span->reader));
  }
  stats += local;
  return r;
}

// Fetches a record only when none is pending, so one that lost the comparison in read waits for
// its turn. span_done_ remembers the null end marker, so the span reader is not called again after
// it.
Result<void> StreamReader::refill_span() {
  if (!span_ || span_head_ != nullptr || span_done_) return {};
  auto next = span_->next_in_place();
  if (!next) {
    return fail(read_error(StreamReadError::Kind::ReadStableSpanRecord, next.error().to_error()));
  }
  if (*next == nullptr) span_done_ = true;
  span_head_ = *next;
  return {};
}

Result<const StreamEvent*> StreamReader::span_event(const StableSpanRecord& rec) {
  if (!rec.single && rec.chunks.empty())
    panic("attempt to create a chunked payload with zero chunks");
  // The compression is worked out from the span's metadata on the first record and then kept,
  // since each span event points at the kept value.
  if (!span_compression_) {
    auto c = Compression::from_file_meta(span_->meta());
    if (!c) {
      return fail(
          read_error(StreamReadError::Kind::ReadStableSpanMeta,
                     IngestBufError::read(span_model_->path, c.error().to_error()).to_error()));
    }
    span_compression_ = *c;
  }
  StreamEvent& e = event_;
  e.from = StreamEvent::From::StableSpan;
  e.id = rec.timestamp;
  e.bytes = rec.bytes;
  e.single = rec.single;
  e.chunks = rec.chunks;
  e.compression = &*span_compression_;
  // event_ is reused, so the buffer pointer of an earlier event must be cleared;
  // note_decode_failure would otherwise blame that buffer as well.
  e.buf = nullptr;
  e.span = &*span_model_;
  return &event_;
}

Result<const StreamEvent*> StreamReader::read() {
  if (auto r = refill_span(); !r) return fail(std::move(r).error());
  if (tick_ && !tick_head_) {
    auto rec = tick_->next_record();
    if (!rec)
      return fail(read_error(StreamReadError::Kind::ReadTickRecord, std::move(rec).error()));
    if (*rec) {
      StreamEvent e;
      e.from = StreamEvent::From::IngestBuf;
      e.id = (*rec)->key;
      e.bytes = (*rec)->payload;
      e.compression = (*rec)->compression;
      e.buf = (*rec)->buf;
      tick_head_ = e;
    }
  }
  const bool has_span = span_head_ != nullptr;
  const bool has_tick = tick_head_.has_value();
  if (!has_span && !has_tick) return nullptr;
  bool take_tick = has_tick;
  if (has_span && has_tick) {
    const u128 s = span_head_->timestamp;
    const u128 t = tick_head_->id;
    // Forwards, with span ids 5 and 7 and buffer ids 5 and 6, the events are buffer 5, buffer 6,
    // span 7: the tie clears span_head_, so the next call fetches span 7.
    if (s == t) {
      // The buffer's copy is the newer one; the span's is dropped.
      if (!span_model_) panic("missing stable span");
      span_head_ = nullptr;
      take_tick = true;
    } else {
      take_tick = backward_ ? t > s : t < s;
    }
  }
  if (take_tick) {
    event_ = *tick_head_;
    tick_head_.reset();
    return &event_;
  }
  // The head is cleared so that the next call fetches a new record; rec still points at the
  // current one while the event is built.
  const StableSpanRecord* rec = span_head_;
  span_head_ = nullptr;
  return span_event(*rec);
}

}  // namespace oskel::bytes
