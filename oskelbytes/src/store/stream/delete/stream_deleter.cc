#include "oskel/bytes/store/stream/delete/stream_deleter.h"

#include "oskel/bytes/store/stream/read/store_reader.h"

#include <string>
#include <utility>

#include "oskel/bytes/store/kernel/live_set/live_set_error.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

using DK = StreamDeleterError::Kind;

// ---- the decision ------------------------------------------------------------------------------

EventDecision EventDecision::key(KeyCallback callback) {
  EventDecision d;
  d.key_ = std::move(callback);
  return d;
}

EventDecision EventDecision::record(RecordCallback callback, TextTest test) {
  EventDecision d;
  d.record_ = std::move(callback);
  d.test_ = std::move(test);
  return d;
}

Result<DeleteDecision> EventDecision::decide(u128 key, std::string_view text) {
  if (used_) panic("attempt to invoke closure multiple times");
  used_ = true;
  if (key_) return key_(key);
  if (!record_) panic("attempt to invoke closure multiple times");
  const bool passes = !test_ || test_(text);
  return record_(key, passes ? std::optional<std::string_view>(text) : std::nullopt);
}

// ---- retention regions -------------------------------------------------------------------------

void RetentionRegion::add(StreamRegion region) {
  if (const StableSpanModel* span = region.span())
    stable_spans.insert_or_assign(span->file_id, *span);
  if (const auto* bufs = region.bufs()) {
    for (const IngestBufModel& b : *bufs) ingest_bufs.insert_or_assign(b.file_id, b);
  }
  regions.push_back(std::move(region));
}

bool RetentionRegion::shares_file_with(const StreamRegion& region) const {
  if (const StableSpanModel* span = region.span(); span && stable_spans.contains(span->file_id)) {
    return true;
  }
  if (const auto* bufs = region.bufs()) {
    for (const IngestBufModel& b : *bufs) {
      if (ingest_bufs.contains(b.file_id)) return true;
    }
  }
  return false;
}

StreamRegionRange RetentionRegion::range() const {
  std::optional<StreamRegionRange> hull;
  auto widen = [&](u128 s, u128 e) {
    if (!hull) {
      hull = StreamRegionRange{s, e};
      return;
    }
    if (s < hull->start) hull->start = s;
    if (e > hull->end) hull->end = e;
  };
  for (const auto& [id, b] : ingest_bufs) widen(b.tick_range.start, b.tick_range.end());
  for (const auto& [id, s] : stable_spans) widen(s.logical_range.start, s.logical_range.end);
  if (!hull) panic("missing range for retention region");
  return *hull;
}

// ---- the deleter -------------------------------------------------------------------------------

StreamDeleter::StreamDeleter(KernelMaintenanceTransaction txn, DeletionPlan plan,
                             std::optional<IndexCondition> condition)
    : txn_(std::move(txn)),
      start_(plan.start),
      end_(plan.end),
      result_key_(plan.result_key),
      condition_(std::move(condition)),
      queue_(std::move(plan.regions)) {}

LiveSet& StreamDeleter::live() const {
  LiveSet* live = txn_.view().kernel() ? txn_.view().kernel()->live_set() : nullptr;
  if (live == nullptr) panic("a stream deletion needs the store's live set");
  return *live;
}

bool StreamDeleter::outside_bounds(u128 key) const {
  switch (start_.kind) {
    case KeyBound::Kind::Included:
      if (key < start_.key) return true;
      break;
    case KeyBound::Kind::Excluded:
      if (key <= start_.key) return true;
      break;
    case KeyBound::Kind::Unbounded: break;
  }
  switch (end_.kind) {
    case KeyBound::Kind::Included:
      if (key > end_.key) return true;
      break;
    case KeyBound::Kind::Excluded:
      if (key >= end_.key) return true;
      break;
    case KeyBound::Kind::Unbounded: break;
  }
  return false;
}

Result<void, StreamDeleterError> StreamDeleter::open_planned_region(PlannedRegion region) {
  std::deque<RetentionRegion> groups;
  if (region.kind != PlannedRegionKind::Skip) {
    for (StreamRegion& r : txn_.view().model().stream.regions({region.start, region.end}, false)) {
      // Files are only ever replaced whole.
      if (const StableSpanModel* span = r.span()) {
        if (span->logical_range.start < region.start || span->logical_range.end > region.end) {
          panic("attempt to delete from stable span with an incomplete inner range");
        }
      }
      if (const auto* bufs = r.bufs()) {
        for (const IngestBufModel& b : *bufs) {
          if (b.tick_range.start < region.start || b.tick_range.end() > region.end) {
            panic("attempt to delete from ingest buf with an incomplete inner range");
          }
        }
      }
      if (groups.empty() || (groups.back().has_files() && !groups.back().shares_file_with(r))) {
        groups.emplace_back();
      }
      groups.back().add(std::move(r));
    }
    // A tick without buffers holds nothing to read or remove.
    std::erase_if(groups, [](const RetentionRegion& g) { return !g.has_files(); });
  }

  DeleterStep step = DeleterAllRead{};
  if (!groups.empty()) {
    RetentionRegion first = std::move(groups.front());
    groups.pop_front();
    auto reading = open_retention_region(std::move(first));
    if (!reading) return std::unexpected(std::move(reading).error());
    step = std::move(*reading);
  }
  step_ = std::move(step);
  retention_queue_ = std::move(groups);
  destination_ = RetentionDestination::for_region(region.kind);
  remove_bufs_.clear();
  remove_spans_.clear();
  retained_ = false;
  region_ = region;
  deleted_ = 0;
  return {};
}

Result<DeleterReading, StreamDeleterError> StreamDeleter::open_retention_region(
    RetentionRegion group) {
  const StreamRegionRange hull = group.range();
  // Seal first: once no writer can append, heads taken from a renewed view are final.
  if (!group.ingest_bufs.empty()) {
    std::vector<IngestBufModel> bufs;
    bufs.reserve(group.ingest_bufs.size());
    for (const auto& [id, b] : group.ingest_bufs) bufs.push_back(b);
    if (auto sealed = txn_.seal_ingest_bufs(bufs); !sealed) {
      return std::unexpected(StreamDeleterError(DK::EnsureReadOnly, sealed.error()));
    }
    txn_.renew();
  }
  DeleterReading reading;
  LiveSet& live_set = live();
  for (const StreamRegion& r : group.regions) {
    std::optional<ReadRegion> read = live_read_region(live_set, txn_.view(), r);
    // A file left out of reading must not be removed with the others.
    const std::size_t want_bufs = r.bufs() ? r.bufs()->size() : 0;
    const bool span_missing = r.span() != nullptr && (!read || !read->span);
    const bool bufs_missing = want_bufs != (read ? read->bufs.size() : 0);
    if (span_missing || bufs_missing) {
      return std::unexpected(
          StreamDeleterError(DK::ReadBegin, LiveSetError::quarantined().to_error()));
    }
    if (read) reading.run_queue.push_back(std::move(*read));
  }
  reading.ingest_bufs = std::move(group.ingest_bufs);
  reading.stable_spans = std::move(group.stable_spans);
  reading.start = hull.start;
  reading.end = hull.end;
  return reading;
}

void StreamDeleter::note_corruption(const Error& error, const ReadRegion* region,
                                    const StreamEvent* event) {
  if (!is_corruption_error(error)) return;
  if (event != nullptr) {
    if (event->buf != nullptr) corruption_.record(CorruptionInfo::owned(*event->buf));
    if (event->span != nullptr) corruption_.record(CorruptionInfo::owned(*event->span));
    return;
  }
  if (region == nullptr) return;
  // Without a path in the error, the region's span is under suspicion.
  if (!record_named_corruption(corruption_, error, *region) && region->span) {
    corruption_.record(CorruptionInfo::owned(*region->span));
  }
}

Result<const StreamEvent*, StreamDeleterError> StreamDeleter::next_event(DeleterReading& reading) {
  for (;;) {
    if (reading.reader) {
      auto e = reading.reader->read();
      if (!e) {
        note_corruption(e.error(), reading.current ? &*reading.current : nullptr, nullptr);
        return std::unexpected(StreamDeleterError(DK::ReadEvent, std::move(e).error()));
      }
      if (*e != nullptr) return *e;
      reading.reader.reset();
    }
    if (reading.run_queue.empty()) return nullptr;
    reading.current = std::move(reading.run_queue.front());
    reading.run_queue.pop_front();
    // Read whole files: the planned region holds them entirely.
    auto opened =
        StreamReader::open_in_range(live(), *reading.current, {region_->start, region_->end},
                                    std::nullopt, ReadDirection::Forwards, stats_);
    if (!opened) {
      note_corruption(opened.error(), &*reading.current, nullptr);
      return std::unexpected(StreamDeleterError(DK::ReadBegin, std::move(opened).error()));
    }
    reading.reader = std::make_unique<StreamReader>(std::move(*opened));
  }
}

Result<void, StreamDeleterError> StreamDeleter::retain(const StreamEvent& event,
                                                       std::string_view text) {
  if (retained_) panic("attempt to retain the same event multiple times");
  retained_ = true;
  return destination_.retain(txn_.view().kernel()->files(), *event.compression, event.id, text);
}

Result<StreamDeleter::Outcome, StreamDeleterError> StreamDeleter::decide_event(
    const StreamEvent& event, std::optional<EventDecision>& decision) {
  auto decoded = decode_record_payload(scratch_, *event.compression, event.payload());
  if (!decoded) {
    note_corruption(decoded.error(), nullptr, &event);
    return std::unexpected(StreamDeleterError(DK::DecompressEvent, std::move(decoded).error()));
  }
  count_decoded_bytes(scratch_, *decoded);
  if (outside_bounds(event.id)) {
    OSKEL_TRY(retain(event, decoded->text));
    return Outcome::Outside;
  }
  if (!decision) panic("attempt to invoke closure multiple times");
  auto verdict = decision->decide(event.id, decoded->text);
  decision.reset();
  if (!verdict) return std::unexpected(StreamDeleterError(DK::Eval, std::move(verdict).error()));
  if (*verdict == DeleteDecision::Delete) {
    deleted_ += 1;
  } else {
    OSKEL_TRY(retain(event, decoded->text));
  }
  return Outcome::Inside;
}

Result<bool, StreamDeleterError> StreamDeleter::run(EventDecision decision) {
  std::optional<EventDecision> once(std::move(decision));
  for (;;) {
    if (std::holds_alternative<DeleterCommitEarly>(step_)) {
      panic("internal error: entered unreachable code");
    }
    if (auto* reading = std::get_if<DeleterReading>(&step_)) {
      bool region_done = false;
      while (!region_done) {
        retained_ = false;
        auto event = next_event(*reading);
        if (!event) return std::unexpected(std::move(event).error());
        if (*event == nullptr) {
          region_done = true;
          break;
        }
        auto outcome = decide_event(**event, once);
        if (!outcome) return std::unexpected(std::move(outcome).error());
        if (*outcome == Outcome::Inside) return true;
      }
      for (auto& [id, b] : reading->ingest_bufs) remove_bufs_.insert_or_assign(id, std::move(b));
      for (auto& [id, s] : reading->stable_spans) remove_spans_.insert_or_assign(id, std::move(s));
      const u128 region_end = reading->end;
      const std::uint64_t target = txn_.view().params().coalesce_gen0_target_stable_span_size;
      if (destination_.kind() == RetentionDestination::Kind::StableSpan &&
          !retention_queue_.empty() && destination_.written_bytes() >= target) {
        retention_queue_.clear();
        step_ = DeleterCommitEarly{region_end};
      } else if (!retention_queue_.empty()) {
        RetentionRegion next = std::move(retention_queue_.front());
        retention_queue_.pop_front();
        auto opened = open_retention_region(std::move(next));
        if (!opened) return std::unexpected(std::move(opened).error());
        step_ = std::move(*opened);
        continue;
      } else {
        step_ = DeleterAllRead{};
      }
    }
    auto more = stream_deleter_retain(*this);
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return false;
  }
}

Result<bool, StreamDeleterError> stream_deleter_retain(StreamDeleter& d) {
  StoreMetrics& metrics = StoreMetrics::get();
  std::optional<u128> resume;
  if (std::holds_alternative<DeleterReading>(d.step_)) {
    return std::unexpected(StreamDeleterError(DK::PartialComplete));
  }
  if (auto* early = std::get_if<DeleterCommitEarly>(&d.step_)) resume = early->resume;
  const bool in_region = !std::holds_alternative<std::monostate>(d.step_);

  if (in_region) {
    const PlannedRegion& region = *d.region_;
    const StoreFiles& files = d.txn_.view().kernel()->files();
    const u128 tick = d.txn_.view().params().tick_interval;
    if (d.deleted_ == 0) {
      metrics.stream_deleter_region_all_retained.add();
      d.txn_.renew();
      d.destination_.discard();
      d.remove_bufs_.clear();
      d.remove_spans_.clear();
    } else {
      metrics.stream_deleter_exclude_record.add(d.deleted_);
      metrics.stream_deleter_ingest_buf_remove.add(d.remove_bufs_.size());
      metrics.stream_deleter_stable_span_remove.add(d.remove_spans_.size());
      ConsumedIngestBufs bufs = std::move(d.remove_bufs_);
      ConsumedStableSpans spans = std::move(d.remove_spans_);
      d.remove_bufs_.clear();
      d.remove_spans_.clear();
      bool committed = false;
      if (d.destination_.kind() == RetentionDestination::Kind::StableSpan) {
        auto built = d.destination_.finish_stable_span(files, tick);
        if (!built) return std::unexpected(std::move(built).error());
        if (*built) {
          const RetainedStableSpan& s = **built;
          if (s.start < region.start || s.end > region.end) {
            return std::unexpected(StreamDeleterError::invalid_new_range({region.start, region.end},
                                                                         {s.start, s.end}));
          }
          metrics.stream_deleter_stable_span_create.add();
          ProducedStableSpan produced{s.built.path,   s.start,       s.end,
                                      s.built.length, s.built.count, s.sequence_recover_max};
          auto r = commit_deletion_into_stable_span(d.txn_, std::move(bufs), std::move(spans),
                                                    std::move(produced));
          if (!r) return std::unexpected(StreamDeleterError(DK::Replace, r.error()));
          committed = true;
        }
      } else if (d.destination_.kind() == RetentionDestination::Kind::IngestBuf) {
        if (!spans.empty()) panic("attempt to retain a stable span into an ingest buf");
        auto built = d.destination_.finish_ingest_buf(files, tick);
        if (!built) return std::unexpected(std::move(built).error());
        if (*built) {
          const RetainedIngestBuf& b = **built;
          if (b.start != region.start || b.end != region.end) {
            return std::unexpected(StreamDeleterError::invalid_new_range({region.start, region.end},
                                                                         {b.start, b.end}));
          }
          metrics.stream_deleter_ingest_buf_create.add();
          IngestBufModel produced;
          produced.path = b.path;
          produced.tick_range = {b.start, b.end - b.start};
          // The new buffer stands for the newest one it replaces.
          for (const auto& [id, old] : bufs) {
            if (old.order_within_tick > produced.order_within_tick) {
              produced.order_within_tick = old.order_within_tick;
            }
            if (old.sequence_recover_min &&
                (!produced.sequence_recover_min ||
                 *old.sequence_recover_min < *produced.sequence_recover_min)) {
              produced.sequence_recover_min = old.sequence_recover_min;
            }
          }
          auto r = commit_deletion_into_ingest_buf(d.txn_, std::move(bufs), std::move(produced));
          if (!r) return std::unexpected(StreamDeleterError(DK::Replace, r.error()));
          committed = true;
        }
      }
      if (!committed) {
        metrics.stream_deleter_region_truncate.add();
        auto r = commit_deletion_consumed(d.txn_, std::move(bufs), std::move(spans));
        if (!r) return std::unexpected(StreamDeleterError(DK::Replace, r.error()));
      }
    }
    if (resume) {
      const PlannedRegion rest{*resume, region.end, region.kind};
      d.step_ = std::monostate{};
      OSKEL_TRY(d.open_planned_region(rest));
      return true;
    }
    d.step_ = std::monostate{};
  }

  if (d.queue_.empty()) {
    d.region_.reset();
    d.destination_.discard();
    return false;
  }
  PlannedRegion next = d.queue_.front();
  d.queue_.pop_front();
  OSKEL_TRY(d.open_planned_region(next));
  return true;
}

void StreamDeleter::complete_transaction() {
  complete_ = true;
  step_ = std::monostate{};
  retention_queue_.clear();
  destination_.discard();
  if (LiveSet* live_set = txn_.view().kernel() ? txn_.view().kernel()->live_set() : nullptr) {
    SpanReferences::release_all(*live_set, corruption_);
  }
  txn_.complete_locked();
}

Result<void, StreamDeleterError> StreamDeleter::finish() {
  if (complete_) return std::unexpected(StreamDeleterError(DK::AlreadyComplete));
  if (!std::holds_alternative<std::monostate>(step_) || !queue_.empty()) {
    return std::unexpected(StreamDeleterError(DK::PartialComplete));
  }
  complete_transaction();
  StoreMetrics::get().stream_deleter_complete.add();
  return {};
}

void StreamDeleter::abandon() {
  if (complete_) return;
  complete_transaction();
  StoreMetrics::get().stream_deleter_abandon.add();
}

// ---- the boxed deleter -------------------------------------------------------------------------

BoxedStreamDeleter::~BoxedStreamDeleter() {
  if (deleter_) deleter_->abandon();
}

Result<bool, StreamDeleterError> BoxedStreamDeleter::run_records(
    EventDecision::RecordCallback callback, EventDecision::TextTest test) {
  return deleter_->run(EventDecision::record(std::move(callback), std::move(test)));
}

Result<bool, StreamDeleterError> BoxedStreamDeleter::run_keys(EventDecision::KeyCallback callback) {
  return deleter_->run(EventDecision::key(std::move(callback)));
}

Result<void, StreamDeleterError> BoxedStreamDeleter::finish() { return deleter_->finish(); }

}  // namespace oskel::bytes
