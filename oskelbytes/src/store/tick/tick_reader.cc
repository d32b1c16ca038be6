/*
 * Merges a tick's ingest buffers into one stream of records, taking the lowest key next when
 * reading forwards and the highest otherwise. TickRecordReader opens one lazy read per buffer,
 * keeps at most one peeked record for each and hands out the best peek at every step; a record
 * becomes a peek only after its header in the mapping has been checked. TickRead owns the
 * transaction that the reader's live set is reached through, notes corrupt buffers in its registry
 * and wraps read errors for the series layer. Its close() lets go of all this in a fixed order.
 */
#include "oskel/bytes/store/tick/tick_reader.h"

#include <string>
#include <utility>

#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_errors.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer_error.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

namespace {

// Whether the header in front of a record's payload still describes it: a record marker with
// the indexed key and length, ending where the payload starts. The error names the buffer's path.
Result<void> check_frame(const IngestBufModel& model, const IngestBufReadState& state,
                         const IngestBufReader::Record& rec) {
  const platform::SharedMappedRegion& view = state.view();
  const auto* base = view ? reinterpret_cast<const std::uint8_t*>(view->data()) : nullptr;
  const std::size_t size = view ? static_cast<std::size_t>(view->size()) : 0;
  const std::span<const std::uint8_t> all(base, size);
  const std::uint8_t* at = rec.payload.data();
  // The payload lies inside the mapping by construction of the read state.
  if (base == nullptr || at < base || at > base + size) panic("index out of bounds");
  const std::size_t payload_start = static_cast<std::size_t>(at - base);
  const auto corrupt = [&](IngestBufCorruption c) -> Result<void> {
    return fail(IngestBufError::read(model.path, c.to_error()).to_error());
  };
  // An earlier start leaves no room for the record header and the 8 bytes ahead of it. Returning
  // here also keeps the subtraction below from wrapping.
  if (payload_start < 8 + IngestBlockMarker::kRecordHeaderLen) {
    return corrupt(IngestBufCorruption::truncated_timestamp(payload_start));
  }
  const std::size_t header = payload_start - IngestBlockMarker::kRecordHeaderLen;
  auto item = IngestBlockMarker::read(all, header);
  // A header that parses is not enough: its end must meet the payload's start exactly, or the
  // index points at some other place in the file.
  if (!item || item->marker.kind() != IngestBlockMarker::Kind::Record ||
      item->next != payload_start) {
    return corrupt(IngestBufCorruption::invalid_block_ident(all[header], header));
  }
  if (item->marker.timestamp() != rec.timestamp) {
    return corrupt(IngestBufCorruption::out_of_bounds_timestamp(header));
  }
  // With 100 bytes indexed and 96 in the marker, the error carries the header's offset, then 100,
  // then 96.
  if (item->marker.length() != rec.payload.size()) {
    return corrupt(IngestBufCorruption::truncated_payload(
        header, static_cast<std::uint32_t>(rec.payload.size()), item->marker.length()));
  }
  return {};
}

}  // namespace

// ---- the reader --------------------------------------------------------------------------------

Result<TickRecordReader> TickRecordReader::begin(LiveSet& live,
                                                 const std::vector<ReadIngestBuf>& bufs,
                                                 StreamRegionRange region, StreamRegionRange read,
                                                 ReadDirection direction, ReadStatistics& stats) {
  TickRecordReader t;
  t.direction_ = direction;
  t.reads_.reserve(bufs.size());
  std::optional<std::uint64_t> last;
  // Orders 0, 0, 3 pass, while 0, 3, 2 panics at the third buffer. The list order matters later
  // too, since select() settles equal keys by position.
  for (const ReadIngestBuf& b : bufs) {
    // Equal orders are buffers numbered alike (every one that predates the numbering has 0);
    // they merge in list order. Only a decrease means the plan listed the tick wrongly.
    if (last && b.buf.order_within_tick < *last) {
      panic("assertion failed: buf.order_within_tick() >= last_order_within_tick");
    }
    last = b.buf.order_within_tick;
    // A failure drops `t`, which releases every read opened so far.
    auto opened = open_lazy_ingest_buf(live, b, region, read, direction);
    if (!opened) return fail(std::move(opened).error());
    t.reads_.push_back(BufRead{std::move(*opened), std::nullopt, false});
  }
  // Reached only when every buffer opened, so a failed begin adds nothing to the statistics.
  stats.values[4] += t.reads_.size();
  return t;
}

Result<TickRecordReader> TickRecordReader::begin(LiveSet& live,
                                                 const std::vector<ReadIngestBuf>& bufs,
                                                 StreamRegionRange region,
                                                 const ReadBoundsRange& bounds,
                                                 ReadDirection direction, ReadStatistics& stats) {
  return begin(live, bufs, region, bounds.clip(region), direction, stats);
}

// Tells how many buffers were opened, not how many still have records: an exhausted buffer stays
// in the count.
TickRecordReader::State TickRecordReader::state() const {
  if (reads_.empty()) return State::Empty;
  return reads_.size() == 1 ? State::Single : State::Merging;
}

// Null until a header check has failed. The pointer leads into reads_, so it is good only while
// this reader lives.
const IngestBufModel* TickRecordReader::failed_buf() const {
  return failed_ ? &reads_[*failed_].buf.model : nullptr;
}

// Steps one buffer without touching its peek. Once the buffer has ended, the flag answers for it
// and its reader is not asked again.
Result<std::optional<IngestBufReader::Record>> TickRecordReader::read_one(std::size_t i) {
  BufRead& r = reads_[i];
  if (r.exhausted) return std::optional<IngestBufReader::Record>{};
  std::optional<IngestBufReader::Record> rec = r.buf.reader.next();
  if (!rec) {
    r.exhausted = true;
    return rec;
  }
  if (auto ok = check_frame(r.buf.model, r.buf.reader.state(), *rec); !ok) {
    failed_ = i;
    return fail(std::move(ok).error());
  }
  return rec;
}

// Fills the missing peeks, then picks the best in one pass. Peeks that lose stay for the next
// call, so only buffers whose peek was taken or dropped are read again. Forwards with peeks 5, 3,
// 3, the second beats the first, then the third ties with it: the second's peek is dropped and the
// third is chosen.
Result<std::optional<std::size_t>> TickRecordReader::select() {
  const bool forwards = direction_ == ReadDirection::Forwards;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < reads_.size(); ++i) {
    BufRead& r = reads_[i];
    if (!r.peek) {
      auto rec = read_one(i);
      if (!rec) return fail(std::move(rec).error());
      // An ended buffer takes no part; when all have ended, best stays empty, which next_record()
      // reports as the end.
      if (!*rec) continue;
      r.peek = **rec;
    }
    if (!best) {
      best = i;
      continue;
    }
    const u128 key = r.peek->timestamp;
    const u128 best_key = reads_[*best].peek->timestamp;
    if (key == best_key) {
      // The earlier buffer's copy is replaced by this later one.
      reads_[*best].peek.reset();
      best = i;
    } else if (forwards ? key < best_key : key > best_key) {
      best = i;
    }
  }
  return best;
}

Result<std::optional<TickRecord>> TickRecordReader::next_record() {
  auto selected = select();
  if (!selected) return fail(std::move(selected).error());
  if (!*selected) return std::optional<TickRecord>{};
  const std::size_t i = **selected;
  BufRead& r = reads_[i];
  // Copied out before the peek is cleared; the cleared peek is what makes the next select()
  // advance this buffer.
  const IngestBufReader::Record rec = *r.peek;
  r.peek.reset();
  // A read state a failed step left poisoned is never used again.
  if (r.buf.reader.state().poisoned()) panic("attempt to use poisoned read state");
  // The compression and model are pointers into reads_, so the record must not outlive the reader.
  return TickRecord{rec.timestamp, rec.payload, &r.buf.compression, &r.buf.model, i};
}

Result<std::optional<u128>, SeriesReadError> TickRecordReader::next_id(
    CorruptionRegistry& corruption) {
  auto rec = next_record();
  if (!rec) {
    Error e = std::move(rec).error();
    // The error is tested before it is moved into the wrapper, and only corruption puts the buffer
    // in the registry; other failures are just passed on.
    if (is_corruption_error(e)) {
      if (const IngestBufModel* buf = failed_buf()) corruption.record(CorruptionInfo::owned(*buf));
    }
    return fail(SeriesReadError::wrapping(SeriesReadError::Kind::ReadTickRecord, std::move(e)));
  }
  if (!*rec) return std::optional<u128>{};
  return std::optional<u128>((*rec)->key);
}

// ---- the tick-based read -----------------------------------------------------------------------

LiveSet& TickRead::live() const {
  LiveSet* live = txn_.kernel() ? txn_.kernel()->live_set() : nullptr;
  if (live == nullptr) panic("a tick read needs the store's live set");
  return *live;
}

Result<TickRead, SeriesReadError> TickRead::open(KernelReadTransaction txn,
                                                 const std::vector<ReadIngestBuf>& bufs,
                                                 StreamRegionRange tick,
                                                 const ReadBoundsRange& bounds,
                                                 ReadDirection direction) {
  // The transaction moves in first because live() reaches the live set through it. If the reader
  // then fails to open, both are dropped with `t`.
  TickRead t(std::move(txn));
  auto reader = TickRecordReader::begin(t.live(), bufs, tick, bounds, direction, t.stats_);
  if (!reader) {
    return fail(
        SeriesReadError::wrapping(SeriesReadError::Kind::BeginReadTick, std::move(reader).error()));
  }
  t.reader_.emplace(std::move(*reader));
  return t;
}

Result<std::optional<TickRecord>, SeriesReadError> TickRead::next_record() {
  // After close() there is no reader, so a further read reports the end rather than an error.
  if (!reader_) return std::optional<TickRecord>{};
  auto rec = reader_->next_record();
  if (!rec) {
    Error e = std::move(rec).error();
    if (is_corruption_error(e)) {
      if (const IngestBufModel* buf = reader_->failed_buf()) {
        corruption_.record(CorruptionInfo::owned(*buf));
      }
    }
    return fail(SeriesReadError::wrapping(SeriesReadError::Kind::ReadTickRecord, std::move(e)));
  }
  return std::move(*rec);
}

Result<std::optional<u128>, SeriesReadError> TickRead::next_id() {
  if (!reader_) return std::optional<u128>{};
  // The reader records corruption in the registry passed to it and wraps the error itself, so the
  // result goes back unchanged.
  return reader_->next_id(corruption_);
}

Result<void, SeriesReadError> TickRead::close() {
  if (closed_) return fail(SeriesReadError::already_complete());
  closed_ = true;
  // The references go first, while live() can still reach the kernel through the open transaction.
  // The reader and its buffer reads go next, so none is left when the transaction completes.
  SpanReferences::release_all(live(), corruption_);
  reader_.reset();
  if (!txn_.completed()) txn_.complete();
  return {};
}

}  // namespace oskel::bytes
