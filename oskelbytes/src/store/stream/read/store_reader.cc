/*
 * Reads a planned list of regions one after another as a single stream of events. next_record
 * opens a StreamReader for the front region, drains it and moves on, while decode turns an event's
 * payload into text. Errors that count as corruption are traced to files of the region or event
 * and gathered in corruption_, which close hands to the live set when it releases the span
 * references. The reader holds the read transaction until close, which the destructor also calls.
 */
#include "oskel/bytes/store/stream/read/store_reader.h"

#include <utility>

#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

// The transaction is moved out of the plan, so a plan can back one reader; forking or taking from
// it afterwards panics.
StoreReader StoreReader::make(StreamReadPlan plan) {
  KernelReadTransaction txn = plan.take_transaction();
  StoreReader r(std::move(txn));
  r.bounds_ = plan.bounds();
  r.condition_ = plan.condition();
  r.direction_ = plan.direction();
  r.regions_ = plan.take_regions();
  StoreMetrics::get().stream_reader_begin.add();
  return r;
}

StoreReader StoreReader::single(KernelReadTransaction txn, ReadRegion region,
                                StreamRegionRange read, ReadDirection direction) {
  StoreReader r(std::move(txn));
  r.direction_ = direction;
  r.single_range_ = read;
  r.regions_.push_back(std::move(region));
  StoreMetrics::get().stream_reader_begin.add();
  return r;
}

LiveSet& StoreReader::live() const {
  LiveSet* live = txn_.kernel() ? txn_.kernel()->live_set() : nullptr;
  if (live == nullptr) panic("a stream reader needs the store's live set");
  return *live;
}

bool record_named_corruption(CorruptionRegistry& registry, const Error& error,
                             const ReadRegion& region) {
  // The error names its file through its path; match it against the region's files.
  std::string text;
  // The path may sit in any message of the cause chain, so all of them are joined before the
  // search.
  for (Error e = error;; e = e.cause()) {
    text += e.message();
    text += '\n';
    if (!e.has_cause()) break;
  }
  bool matched = false;
  for (const ReadIngestBuf& b : region.bufs) {
    if (text.find(b.buf.path.string()) != std::string::npos) {
      registry.record(CorruptionInfo::owned(b.buf));
      matched = true;
    }
  }
  if (region.span && text.find(region.span->path.string()) != std::string::npos) {
    registry.record(CorruptionInfo::owned(*region.span));
    matched = true;
  }
  return matched;
}

void StoreReader::note(const Error& error, const ReadRegion* region) {
  if (!is_corruption_error(error) || region == nullptr) return;
  const bool matched = record_named_corruption(corruption_, error, *region);
  if (matched) return;
  // Without a path in the error, the region's files are all under suspicion only when it holds
  // just one.
  if (region->span && region->bufs.empty())
    corruption_.record(CorruptionInfo::owned(*region->span));
  if (!region->span && region->bufs.size() == 1) {
    corruption_.record(CorruptionInfo::owned(region->bufs.front().buf));
  }
}

Result<const StreamEvent*> StoreReader::next_record() {
  while (true) {
    if (current_) {
      auto r = current_->read();
      if (!r) {
        note(r.error(), current_region_ ? &*current_region_ : nullptr);
        return fail(std::move(r).error());
      }
      // A null event means the region is used up. The loop then opens the next one, so a region
      // without events goes unnoticed by the caller.
      if (*r != nullptr) return *r;
      current_.reset();
      current_region_.reset();
    }
    if (regions_.empty()) return nullptr;
    ReadRegion region = std::move(regions_.front());
    regions_.pop_front();
    ReadStatistics opened;
    auto reader = single_range_
                      ? StreamReader::open_in_range(live(), region, *single_range_, condition_,
                                                    direction_, opened)
                      : StreamReader::open(live(), region, bounds_, condition_, direction_, opened);
    if (!reader) {
      note(reader.error(), &region);
      return fail(std::move(reader).error());
    }
    stats_ += opened;
    current_.emplace(std::move(*reader));
    // The region is kept beside its reader so that note can match a later error against the
    // region's files.
    current_region_.emplace(std::move(region));
  }
}

StoreReader::~StoreReader() { (void)close(); }

Result<void, StreamReadError> StoreReader::close() {
  // Set first, so a second close returns already_complete and the destructor does no work after an
  // explicit close.
  if (closed_) return std::unexpected(StreamReadError::already_complete());
  closed_.set();
  decoding_.publish();
  // live() goes through the transaction's kernel, so the references are released before the
  // transaction is completed.
  SpanReferences::release_all(live(), corruption_);
  StoreMetrics::get().stream_reader_complete.add();
  current_.reset();
  current_region_.reset();
  regions_.clear();
  if (!txn_.completed()) txn_.complete();
  return {};
}

// The event points at the buffer or span it came from, so no path matching is needed here.
void StoreReader::note_decode_failure(const StreamEvent& event, const Error& error) {
  if (!is_corruption_error(error)) return;
  if (event.buf != nullptr) corruption_.record(CorruptionInfo::owned(*event.buf));
  if (event.span != nullptr) corruption_.record(CorruptionInfo::owned(*event.span));
}

Result<std::string_view> StoreReader::decode(const StreamEvent& event) {
  // A whole payload skips the chunk list.
  if (const auto whole = event.whole_payload()) return decoding_.decode(*event.compression, *whole);
  return decoding_.decode(*event.compression, event.payload());
}

}  // namespace oskel::bytes
