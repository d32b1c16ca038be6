// The coalescing run: one planned run of the event stream rewritten as a single new stable span.

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/compression/compression_choice.h"
#include "oskel/bytes/persistent/stable_span/stable_span_builder.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce.h"
#include "oskel/bytes/store/stream/read/store_reader.h"
#include "oskel/bytes/store/kernel/transactions/maintenance_commits.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/clock.h"

namespace oskel::bytes {

std::int64_t StreamCoalesceStore::now() const {
  return now_unix_ns ? now_unix_ns() : platform::unix_time_ns();
}

namespace {

using Kind = StreamCoalesceError::Kind;

std::unexpected<StreamCoalesceError> fail(Kind kind, Error cause) {
  return std::unexpected(StreamCoalesceError(kind, std::move(cause)));
}

// The region as a read opens it: every file of the region, the quarantined ones included (their
// open is refused, which fails the run, so a file is never removed unread), each buffer read as
// far as the view knows it to be committed.
ReadRegion read_region_of(const KernelReadTransaction& view, const StreamRegion& region) {
  ReadRegion out;
  out.range = region.range;
  if (const StableSpanModel* span = region.span()) out.span = *span;
  if (const auto* bufs = region.bufs()) {
    for (const IngestBufModel& buf : *bufs) {
      ReadIngestBuf rb{buf, std::nullopt};
      if (const IngestBufWriteState* state = view.write_states().find(buf.file_id)) {
        rb.head.emplace(state->committed_length());
      }
      out.bufs.push_back(std::move(rb));
    }
  }
  return out;
}

// Reads every event of one region in ascending order and hands its decoded text to `take`. A
// read failure is `Read` (the reader hands a corrupt or missing file to the quarantine as it
// closes), a decode failure `ReadRecord`; an error of `take` is returned as it is.
template <class Take>
Result<void, StreamCoalesceError> read_region(const KernelMaintenanceTransaction& tx,
                                              const ReadRegion& region, Take&& take) {
  StoreReader reader =
      StoreReader::single(tx.view().fork(), region, region.range, ReadDirection::Forwards);
  while (true) {
    auto event = reader.next_record();
    if (!event) {
      (void)reader.close();
      return fail(Kind::Read, std::move(event).error());
    }
    if (*event == nullptr) break;
    const u128 id = (*event)->id;
    auto text = reader.decode(**event);
    if (!text) {
      (void)reader.close();
      return fail(Kind::ReadRecord, std::move(text).error());
    }
    if (auto r = take(id, *text); !r) {
      (void)reader.close();
      return std::unexpected(std::move(r).error());
    }
  }
  (void)reader.close();
  return {};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

CoalesceResult stream_coalesce_run(KernelMaintenanceTransaction& tx, std::vector<StreamRegion> run,
                                   const StreamCoalesceStore& store) {
  // Collect.
  std::vector<IngestBufModel> bufs;
  ConsumedStableSpans spans;
  for (const StreamRegion& region : run) {
    if (const auto* b = region.bufs()) bufs.insert(bufs.end(), b->begin(), b->end());
    if (const StableSpanModel* s = region.span()) spans.emplace(s->file_id, *s);
  }

  // Stop new writes. Sealing takes the write lock, so a write in progress completes first; the
  // view is renewed afterwards, so the heads read below include every record committed before
  // the seal. With the view's older heads, such records would be removed with their buffers
  // without having been read. A buffer the live set refuses to seal (a writer still holds it)
  // fails the run before anything is read: the buffers stay in place for a later plan.
  if (auto sealed = tx.seal_ingest_bufs(bufs); !sealed)
    return fail(Kind::EnsureReadOnly, sealed.error());
  tx.renew();

  if (run.empty()) panic("empty run to coalesce");
  const u128 start = run.front().range.start;
  const u128 end = run.back().range.end;

  std::vector<ReadRegion> regions;
  regions.reserve(run.size());
  for (const StreamRegion& region : run) regions.push_back(read_region_of(tx.view(), region));

  // Sampling pass: train the dictionary and estimate the size.
  SharedDictionaryTrainer* trainer =
      store.trainer && store.trainer->trainer ? store.trainer->trainer.get() : nullptr;
  std::uint64_t estimate = 0;
  for (const ReadRegion& region : regions) {
    auto r = read_region(tx, region,
                         [&](u128, std::string_view text) -> Result<void, StreamCoalesceError> {
                           if (trainer != nullptr) {
                             std::lock_guard lock(trainer->mutex);
                             trainer->trainer.observe_text(bytes_of(text));
                           }
                           estimate += text.size();
                           return {};
                         });
    if (!r) return std::unexpected(std::move(r).error());
  }

  // Choose the compression.
  FileMetaValues meta;
  if (auto r =
          CompressionChooser(store.trainer).choose(CompressionDataKind::Stream, estimate, meta);
      !r) {
    return fail(Kind::WriteMeta, std::move(r).error());
  }

  // Create the span under a temporary name; dropped before it finishes, the builder removes it.
  const StoreFiles& files = tx.view().kernel()->files();
  auto builder = StableSpanBuilder::create(files.tmp_path(), std::move(meta));
  if (!builder) return fail(Kind::CreateSpan, builder.error().to_error());

  // Writing pass.
  auto compression = Compression::from_file_meta(builder->meta_records());
  if (!compression) return fail(Kind::ReadMeta, compression.error().to_error());
  std::vector<std::uint8_t> encoded;
  std::optional<u128> last;
  std::uint64_t sequence_recover_max = 0;
  for (const ReadRegion& region : regions) {
    auto r = read_region(
        tx, region, [&](u128 id, std::string_view text) -> Result<void, StreamCoalesceError> {
          // The regions are disjoint and each read ascends, so ids only grow; a file that says
          // otherwise is damaged, and the builder must not be handed it.
          if (last && id <= *last) {
            return fail(Kind::Append, Error(kStreamCoalesceDomain, 0,
                                            "event " + format_u128(id) + " does not follow event " +
                                                format_u128(*last)));
          }
          encoded.clear();
          if (auto e = encode_record_payload(*compression, bytes_of(text), encoded); !e) {
            return fail(Kind::Append, std::move(e).error());
          }
          if (auto a = builder->append(StableSpanEvent{encoded, id}); !a) {
            return fail(Kind::Append, a.error().to_error());
          }
          last = id;
          sequence_recover_max = std::max(sequence_recover_max, static_cast<std::uint64_t>(id));
          return {};
        });
    if (!r) return std::unexpected(std::move(r).error());
  }

  // Complete: synchronised and renamed to its final name.
  auto built = builder->finish(StableSpan::file_name(files, start, end));
  if (!built) return fail(Kind::CompleteSpan, built.error().to_error());

  // Commit.
  if (!*built) {
    if (auto r = commit_stream_coalesce_consumed(tx, std::move(bufs), std::move(spans)); !r) {
      return fail(Kind::ReplaceIngestBufs, r.error().to_error());
    }
    return std::optional<CoalesceOutcome>();
  }
  ProducedStableSpan produced{(*built)->path,   start,           end,
                              (*built)->length, (*built)->count, sequence_recover_max};
  auto span = commit_stream_coalesce(tx, std::move(bufs), std::move(spans), std::move(produced));
  // A failed commit leaves the new file in place: whether its metadata reached the disk is not
  // known, and an unreferenced file costs only space.
  if (!span) return fail(Kind::ReplaceIngestBufs, span.error().to_error());
  return std::optional<CoalesceOutcome>(CoalesceOutcome{std::move(*span)});
}

}  // namespace oskel::bytes
