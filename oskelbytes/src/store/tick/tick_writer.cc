#include "oskel/bytes/store/tick/tick_writer.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/compression/compression_choice.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/payload/store_compression_stats.h"
#include "oskel/bytes/store/random_file_id.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/bytes/store/tick/tick_block_buffer.h"
#include "oskel/bytes/store/kernel/tracked.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/fs.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_header.h"
#include "oskel/std/byte_reader.h"

namespace oskel::bytes {

namespace {

using Kind = IngestWriteError::Kind;

[[noreturn]] void poisoned_stop() { panic("attempt to use poisoned store writer"); }

// Where the series' column spans end (the end of the last one's logical range), absent while the
// series has none: a series buffer may only begin there or later.
std::optional<u128> series_spans_end(Kernel& kernel) {
  std::shared_ptr<const KernelModel> files;
  {
    LockedKernel locked(kernel);
    files = locked->model.value();
  }
  const auto* last = files->series.spans().by_range().last();
  if (last == nullptr) return std::nullopt;
  return last->first.end;
}

IngestWriteError wrap(Kind kind, Error cause) { return IngestWriteError(kind, std::move(cause)); }

// Completes a tick's block with the abort marker and publishes it empty, so that the buffer's
// writer is not poisoned by the bytes the block left in the file.
void abort_block(OpenTick& t) {
  StoreMetrics::get().ingest_buf_write_abort.add();
  if (!t.block) return;
  t.block->discard_entries();
  if (t.block->commit_page(kIngestBlockAborted)) (void)t.block->commit();
  t.block.reset();
}

// Drops what is left of a tick whose block is finished or dropped: a created buffer's file is
// discarded by its guard; an existing buffer stops being its tick's writable buffer, so the
// next writer of the tick starts a new file instead of meeting a poisoned writer.
void set_aside(LiveSet* live, const LiveSet::IngestGuard* guard, OpenTick& t) {
  t.block.reset();
  if (t.created) {
    t.guard.reset();
  } else if (live != nullptr && guard != nullptr) {
    live->make_ingest_buf_read_only(*guard, QuarantineKey::from_ingest_buf(t.entry));
  }
}

// Sets aside every tick after a failed completion (its blocks are left unpublished).
void return_written(LiveSet* live, OpenTicks& ticks) {
  std::optional<LiveSet::IngestGuard> guard;
  if (live != nullptr) guard.emplace(live->lock_ingest());
  for (auto& [key, t] : ticks) set_aside(live, guard ? &*guard : nullptr, t);
  ticks.clear();
}

}  // namespace

std::array<std::uint8_t, 16> full_key_bytes(u128 key) {
  std::array<std::uint8_t, 16> out;
  store_u128_le(out.data(), key);
  return out;
}

u128 tick_start_of(u128 id, TickInterval tick_interval) { return id - id % tick_interval; }

u128 SequenceAllocator::next_key(u128 id) {
  if (static_cast<std::uint64_t>(id) != 0) panic("attempt to override a non-zero sequence");
  const u128 key = upcoming_key(id);
  ++next;
  return key;
}

Result<std::vector<std::uint8_t>> read_ingest_buf_meta(const std::filesystem::path& path) {
  using Header = IngestBufHeader;
  auto file = platform::File::open(path, platform::OpenMode::kRead);
  if (!file) return fail(std::move(file).error());
  std::array<std::uint8_t, Header::kMetaAt + IngestBlockMarker::kMetaHeaderLen> head{};
  const auto ident = std::span(head).first(Header::kIdentLen);
  OSKEL_TRY(file->read_exact_at(std::as_writable_bytes(ident), 0));
  ByteReader r(ident);
  auto kind = FileIdentifier::read(r);
  if (!kind) return fail(kind.error().to_error());
  if (*kind == FileIdentifierKind::IngestBuf) return std::vector<std::uint8_t>{};
  if (*kind != Header::kCurrentKind) {
    return fail(IngestBufHeaderError::make(IngestBufHeaderError::Kind::NotAnIngestBuf).to_error());
  }
  OSKEL_TRY(file->read_exact_at(std::as_writable_bytes(std::span(head).subspan(Header::kMetaAt)),
                                Header::kMetaAt));
  auto section = IngestBlockMarker::read(head, Header::kMetaAt);
  if (!section || section->marker.kind() != IngestBlockMarker::Kind::Meta) {
    return fail(IngestBufHeaderError::make(IngestBufHeaderError::Kind::MissingMeta).to_error());
  }
  const std::uint32_t m = section->marker.length();
  auto size = file->size();
  if (!size) return fail(std::move(size).error());
  if (*size < head.size() + std::uint64_t{m}) {
    return fail(IngestBufHeaderError::make(IngestBufHeaderError::Kind::MetaPastEnd).to_error());
  }
  std::vector<std::uint8_t> meta(m);
  OSKEL_TRY(file->read_exact_at(std::as_writable_bytes(std::span(meta)), head.size()));
  return meta;
}

void release_open_ticks(LiveSet* live, OpenTicks ticks) {
  std::optional<LiveSet::IngestGuard> guard;
  if (live != nullptr) guard.emplace(live->lock_ingest());
  for (auto& [key, t] : ticks) {
    abort_block(t);
    set_aside(live, guard ? &*guard : nullptr, t);
  }
}

Result<std::unique_ptr<TickWriter>, KernelError> TickWriter::create(
    std::shared_ptr<Kernel> kernel, std::shared_ptr<CompressionStatsRegistry> stats) {
  auto transaction = kernel->begin_write();
  if (!transaction) return fail(std::move(transaction).error());
  if (!stats) stats = store_compression_stats(*kernel);
  return std::unique_ptr<TickWriter>(new TickWriter(std::move(*transaction), std::move(stats)));
}

TickWriter::~TickWriter() {
  end_deferred_observation();
  observe_deferred();
  if (!ticks_.empty()) release_all();
}

void TickWriter::observe_all(std::span<const DeferredObservation> list) {
  for (const DeferredObservation& d : list) {
    std::lock_guard lock(d.trainer->mutex);
    if (d.cut) {
      d.trainer->trainer.observe_cut_text(d.text, *d.cut);
    } else {
      d.trainer->trainer.observe_text(d.text);
    }
  }
}

void TickWriter::observe_deferred() {
  observe_all(deferred_);
  deferred_.clear();
}

void TickWriter::begin_deferred_observation() {
  if (deferred_.empty()) return;
  observer_ = &tick_observer_of(*transaction_.kernel());
  observer_->begin([list = std::move(deferred_)] { observe_all(list); });
  deferred_.clear();
}

void TickWriter::end_deferred_observation() {
  if (observer_ == nullptr) return;
  observer_->wait();
  observer_ = nullptr;
}

void TickWriter::complete_transaction() {
  end_deferred_observation();
  transaction_.complete();
}

void TickWriter::release_all() {
  OpenTicks ticks = std::move(ticks_);
  ticks_.clear();
  release_open_ticks(transaction_.kernel()->live_set(), std::move(ticks));
}

u128 TickWriter::tick_start(u128 id) {
  // Records mostly fall in the tick of the record before: a comparison in place of a division.
  const TickInterval interval = tick_interval();
  if (!last_tick_ || last_tick_->tick_interval != interval || id < last_tick_->start ||
      id - last_tick_->start >= interval) {
    last_tick_ = TickRange{tick_start_of(id, interval), interval};
  }
  return last_tick_->start;
}

const CompressionStats& TickWriter::compression_stats(StoreFeature feature) {
  auto it = stats_.find(feature);
  if (it == stats_.end()) it = stats_.emplace(feature, registry_->get_or_create(feature)).first;
  return it->second;
}

Result<u128, TickWriteError> TickWriter::write_record(StoreFeature feature,
                                                      std::span<const std::uint8_t> text, u128 id,
                                                      const PreparedText* prepared) {
  if (feature != StoreFeature::Stream && feature != StoreFeature::Series) {
    panic("store writer does not support document collections yet");
  }
  std::optional<u128> watermark;
  if (feature == StoreFeature::Series) watermark = transaction_.high_watermark();
  if (completed_) return fail(IngestWriteError(Kind::AlreadyComplete));
  if (poisoned_) poisoned_stop();
  // A store shut down refuses the write before it touches a file; the writer stays as it was.
  auto call = transaction_.kernel()->begin_writer_call();
  if (!call) return fail(IngestWriteError(Kind::AddToIngestBuf, call.error()));
  poisoned_ = true;
  // Checked before anything is opened or appended; the writer stays poisoned.
  if (static_cast<std::uint64_t>(id) != 0) panic("attempt to override a non-zero sequence");
  if (watermark && id < *watermark) {
    StoreMetrics::get().write_failed_outside_range.add();
    release_all();
    return fail(IngestWriteError(Kind::WriteOutsideBounds));
  }
  auto key = write_unpoisoned(feature, text, id, prepared);
  if (!key) {
    release_all();
    return key;
  }
  poisoned_ = false;
  return key;
}

Result<u128, TickWriteError> TickWriter::write_unpoisoned(StoreFeature feature,
                                                          std::span<const std::uint8_t> text,
                                                          u128 id, const PreparedText* prepared) {
  const TickInterval interval = tick_interval();
  const TickKey key{feature, TickRange{tick_start(id), interval}};
  const CompressionStats& stats = compression_stats(feature);
  // Counted before a tick this write opens is added.
  const bool buffered = ticks_.size() < kBufferedTickLimit;
  auto it = ticks_.find(key);
  if (it == ticks_.end()) {
    auto opened = open_tick(key, stats);
    if (!opened) return fail(std::move(opened).error());
    it = *opened;
  }
  // A record's key is its id's high half and the tick's next number. A tick interval that is not
  // a whole number of high halves can leave that key past the tick's end, where no read of the
  // tick finds it: the write is refused rather than the event lost.
  const u128 next = it->second.sequence.upcoming_key(id);
  if (next < key.range.start || next - key.range.start >= interval) {
    return fail(IngestWriteError(Kind::WriteOutsideBounds));
  }
  return append(it->second, buffered, stats, text, id, prepared);
}

Result<OpenTicks::iterator, TickWriteError> TickWriter::open_tick(const TickKey& key,
                                                                  const CompressionStats& stats) {
  Kernel& kernel = *transaction_.kernel();
  // Coalesced series ticks are closed whatever the watermark says: it is unknown until coalescing
  // runs after an open, and a later run may leave it inside the last column span (it follows the
  // span's start, and a longer delay). A buffer there could never join the series model, and its
  // numbering would restart under keys the span already holds.
  if (key.feature == StoreFeature::Series) {
    const std::optional<u128> spans_end = series_spans_end(kernel);
    if (spans_end && key.range.start < *spans_end) {
      StoreMetrics::get().write_failed_outside_range.add();
      return fail(IngestWriteError(Kind::WriteOutsideBounds));
    }
  }
  LiveSet* live = kernel.live_set();
  const Schema schema = schema_of(key.feature);
  std::optional<WritableIngestBuf> found;
  if (live != nullptr) {
    auto guard = live->lock_ingest();
    found = live->find_entry(guard, key.range, schema);
  }
  auto numbering = [&]() -> Result<SequenceAllocator, TickWriteError> {
    auto first = KernelWriteTransaction::find_ingest_buf(kernel, key.range.start,
                                                         key.range.tick_interval, schema);
    if (!first) return fail(IngestWriteError(Kind::CreateSequenceAllocator, first.error()));
    return SequenceAllocator(*first);
  };
  // Everything that can fail comes before the block begins, so a failure here leaves nothing
  // behind but a discarded new file.
  OpenTick t;
  std::optional<IngestBuf> buf;
  auto discard = [&] {
    if (buf) NewIngestBufGuard dropped(std::move(*buf));
  };
  if (found) {
    t.entry = found->entry;
    auto sequence = numbering();
    if (!sequence) return fail(std::move(sequence).error());
    t.sequence = *sequence;
  } else {
    auto sequence = numbering();
    if (!sequence) return fail(std::move(sequence).error());
    t.sequence = *sequence;
    // The choice reads the trainer, which must have seen every record written before.
    observe_deferred();
    const std::uint64_t estimated = stats.average().value_or(0);
    FileMetaValues meta;
    if (auto r =
            CompressionChooser(stats.trainer).choose(data_kind_of(key.feature), estimated, meta);
        !r) {
      return fail(wrap(Kind::SetMeta, std::move(r).error()));
    }
    t.created = true;
    t.entry.file_id = random_v4_file_id();
    t.entry.path = kernel.files().tick_path(key.range.start);
    t.entry.tick_range = key.range;
    t.entry.order_within_tick = t.sequence.first;
    t.entry.schema = schema;
    auto made = IngestBuf::create(t.entry.path, meta);
    if (!made) {
      // A file created under the fresh name before its header failed is ours to remove.
      (void)platform::remove_file(t.entry.path);
      return fail(wrap(Kind::CreateIngestBuf, made.error().to_error()));
    }
    buf.emplace(std::move(*made));
  }
  // The file's compression comes from its header; the meta bytes stay with the tick because a
  // jz1 codec borrows its dictionary from them.
  auto meta = read_ingest_buf_meta(t.entry.path);
  if (!meta) {
    discard();
    return fail(wrap(Kind::BeginReadIngestBuf, std::move(meta).error()));
  }
  t.meta = std::move(*meta);
  auto compression = Compression::from_file_meta(t.meta);
  if (!compression) {
    discard();
    return fail(wrap(Kind::ReadIngestBufMeta, compression.error().to_error()));
  }
  t.compression = *compression;
  if (found) {
    auto block = IngestBlock::begin(*found->writer);
    if (!block) return fail(wrap(Kind::BeginIngestBuf, block.error().to_error()));
    t.block.emplace(std::move(*block));
    t.length_before = t.block->start();
    found.reset();  // the live set must hold the only reference to the writer
  } else {
    auto block = buf->begin_write();
    if (!block) {
      discard();
      return fail(wrap(Kind::BeginWriteIngestBuf, block.error().to_error()));
    }
    t.block.emplace(std::move(*block));
    t.guard.emplace(std::move(*buf));
  }
  return ticks_.emplace(key, std::move(t)).first;
}

Result<u128, TickWriteError> TickWriter::append(OpenTick& tick, bool buffered,
                                                const CompressionStats& stats,
                                                std::span<const std::uint8_t> text, u128 id,
                                                const PreparedText* prepared) {
  // The number is taken before anything can fail, so a failed append consumes it.
  const u128 key = tick.sequence.next_key(id);
  IngestBlock& block = *tick.block;
  // The trainer observes a record before its encoding can fail, as the encoder would.
  SharedDictionaryTrainer* const trainer = stats.shared_trainer();
  const bool defer = trainer != nullptr && prepared != nullptr && prepared->kept_until_commit &&
                     tick.compression.kind() != Compression::Kind::Jz;
  if (defer) {
    // A batch of records defers each: room for a batch up front, not a doubling every few.
    if (deferred_.capacity() == 0) deferred_.reserve(kDeferredReserve);
    deferred_.push_back(DeferredObservation{trainer, text, prepared->cut});
  } else {
    observe_deferred();
  }
  const TrainerUse use = defer ? TrainerUse::Leave : TrainerUse::Observe;
  if (!buffered) {
    OSKEL_TRY(write_payload(encoder_, tick.compression, stats, text, key, block, prepared, use));
    return key;
  }
  if (block.capacity() < kTickBlockCapacity) {
    block.adopt_buffer(kept_block_buffer_of(*transaction_.kernel()).take());
    block.reserve(kTickBlockCapacity);
  }
  if (block.buffered() > kTickBlockFlushAt) {
    if (auto f = block.flush(); !f) return fail(wrap(Kind::AddToIngestBuf, f.error().to_error()));
  }
  const std::size_t at = block.buffered();
  std::vector<std::uint8_t>& out = block.reserve_header();
  auto encoded = encode_record_payload(encoder_, tick.compression, stats, text, out, prepared, use);
  if (!encoded) {
    block.drop_reserved(at);
    return fail(wrap(Kind::ReadRecordPayload, std::move(encoded).error()));
  }
  if (auto a = block.add(static_cast<std::uint64_t>(key), static_cast<std::uint64_t>(key >> 64),
                         encoded->size());
      !a) {
    return fail(wrap(Kind::AddToIngestBuf, a.error().to_error()));
  }
  return key;
}

Result<void, TickWriteError> TickWriter::commit() { return finish(true); }
Result<void, TickWriteError> TickWriter::abort() { return finish(false); }

Result<void, TickWriteError> TickWriter::finish(bool commit) {
  if (completed_) return fail(IngestWriteError(Kind::AlreadyComplete));
  completed_ = true;
  // The records left for the trainer are observed while the blocks are made durable; every way
  // out waits for that before the transaction completes.
  begin_deferred_observation();
  struct Settle {
    TickWriter& w;
    ~Settle() { w.end_deferred_observation(); }
  } settle{*this};
  LiveSet* live = transaction_.kernel()->live_set();
  // A store shut down takes no commit: nothing of the transaction becomes durable, its blocks
  // end as aborted, and an abort succeeds. A commit that began before the shut-down is waited
  // for by it, so a commit either completes whole or leaves nothing.
  auto call = transaction_.kernel()->begin_writer_call();
  if (!call) {
    release_all();
    complete_transaction();
    if (!commit) return {};
    return fail(IngestWriteError(Kind::CommitWrite, call.error()));
  }
  if (!commit && poisoned_) {
    release_all();
    complete_transaction();
    return {};
  }
  if (poisoned_) poisoned_stop();
  poisoned_ = true;
  OpenTicks ticks = std::move(ticks_);
  ticks_.clear();
  StoreMetrics& metrics = StoreMetrics::get();

  // Over several ticks the existing buffers' lengths before this commit are recorded first as
  // their write heads, the point a recovery returns to while the commit is unfinished.
  std::vector<IngestBufUpdateEntry> heads;
  if (ticks.size() >= 2) {
    for (const auto& [key, t] : ticks) {
      if (!t.created) heads.push_back({t.entry, Tracked::ingest_buf_length(t.length_before)});
    }
    if (auto r = transaction_.prepare_ingest_bufs(heads); !r) {
      release_open_ticks(live, std::move(ticks));
      complete_transaction();
      return fail(IngestWriteError(Kind::CommitWrite, r.error()));
    }
    metrics.write_commit_multiple_bufs.add();
  } else {
    metrics.write_commit_single_buf.add();
  }

  // Every block is made durable with its end marker; after a failure the later ticks are
  // completed as aborted and every tick is set aside, before anything reaches the kernel.
  auto fail_completion = [&](OpenTicks::iterator failed,
                             IngestWriteError error) -> Result<void, TickWriteError> {
    for (auto it = failed; it != ticks.end(); ++it) {
      if (it == failed) continue;
      metrics.ingest_buf_write_abort.add();
      it->second.block->discard_entries();
      (void)it->second.block->commit_page(kIngestBlockAborted);
    }
    return_written(live, ticks);
    complete_transaction();
    return fail(std::move(error));
  };
  bool created_files = false;
  for (auto it = ticks.begin(); it != ticks.end(); ++it) {
    OpenTick& t = it->second;
    Result<void, IngestBufWriteError> done;
    if (commit) {
      metrics.ingest_buf_write_commit.add();
      done = t.block->commit_page(kIngestBlockCommitted);
    } else {
      metrics.ingest_buf_write_abort.add();
      t.block->discard_entries();
      done = t.block->commit_page(kIngestBlockAborted);
    }
    if (!done) {
      return fail_completion(
          it, wrap(commit ? Kind::CommitIngestBuf : Kind::AbortIngestBuf, done.error().to_error()));
    }
    if (t.created) created_files = true;
  }
  // Every block is written out whole: their buffers' room goes to the next commit's blocks.
  KeptBlockBuffer& kept = kept_block_buffer_of(*transaction_.kernel());
  for (auto& [key, t] : ticks) kept.keep(t.block->take_buffer());
  // A new file's name must survive a crash before the batch that records it commits.
  if (created_files) {
    for (const auto& [key, t] : ticks) {
      if (!t.created) continue;
      if (auto r = platform::sync_directory(t.entry.path.parent_path()); !r) {
        return fail_completion(ticks.end(), wrap(Kind::Dirsync, std::move(r).error()));
      }
      break;
    }
  }

  std::vector<NewIngestBufEntry> created;
  std::vector<ExistingIngestBufEntry> existing;
  for (auto& [key, t] : ticks) {
    if (t.created) {
      if (t.entry.tick_range != key.range) {
        panic(
            "assertion `left == right` failed: stored tick range doesn't match the model\n  "
            "left: " +
            t.entry.tick_range.text() + "\n right: " + key.range.text());
      }
      created.push_back(NewIngestBufEntry{t.entry, std::move(*t.block), std::move(*t.guard)});
    } else {
      existing.push_back(ExistingIngestBufEntry{t.entry, std::move(*t.block)});
    }
    t.block.reset();
    t.guard.reset();
  }
  ticks.clear();
  if (auto r = transaction_.commit_ingest_bufs(std::move(created), std::move(existing),
                                               std::nullopt, heads);
      !r) {
    complete_transaction();
    return fail(IngestWriteError(Kind::CommitWrite, r.error()));
  }
  complete_transaction();
  poisoned_ = false;
  return {};
}

}  // namespace oskel::bytes
