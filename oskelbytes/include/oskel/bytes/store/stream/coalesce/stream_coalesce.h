#pragma once

// Coalescing the event stream: rewriting ingest buffers into stable spans, in two generations.
//
// - Gen0 gathers the buffers of consecutive ticks outside every stable span into one run and
//   rewrites it as a new span once the run is big enough, holds enough buffers, or has stopped
//   receiving writes (it is dormant).
// - Gen1 takes one stable span together with the buffers of late events that overlap it, once
//   those buffers are old enough and large enough relative to the span, and rewrites them as one
//   new span.
//
// Each planning call picks at most one run, in region order, and hands it to the coalescing run,
// which seals the run's buffers, reads every event of the run to train the dictionary and
// estimate the size (keeping the decoded text when it fits the run's allowance, else reading the
// events a second time), encodes the events on a few threads, appends them in order to a new
// span under a temporary name, renames it into place and swaps it into the model in one
// maintenance commit. Everything runs inside a maintenance transaction that the caller begins and
// completes.
//
// Planning keeps no state between calls except one process-wide counter that decides which
// generation a `stream_coalesce_next` call tries first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "oskel/bytes/persistent/compression/jz_trainer.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce_error.h"
#include "oskel/bytes/store/stream/stream_region.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// What a coalescing run produced: the new span as the kernel model holds it after the commit.
struct CoalesceOutcome {
  StableSpanModel span;
};

// What coalescing needs of the store beyond the maintenance transaction: its dictionary trainer
// for the event stream (none: the fallback scheme; see stream_coalesce_step.h) and its clock.
struct StreamCoalesceStore {
  std::optional<TrainerWithSettings> trainer;
  // Threads that encode the new span's events while the calling thread reads and appends (and,
  // with a trainer, one more that feeds it the sampled text in read order); 0: one per
  // processor, at most `kDefaultCoalesceThreads`; 1: everything on the calling thread.
  std::uint32_t threads = 0;
  // The most decoded text a run keeps from its sampling pass for its writing pass, which reads
  // the run's files again when the text is larger; none: a sixteenth of the physical memory.
  std::optional<std::uint64_t> kept_text_limit;
  // Nanoseconds since 1970-01-01 UTC; empty: the system clock.
  std::function<std::int64_t()> now_unix_ns;

  std::int64_t now() const;
};

inline constexpr std::uint32_t kDefaultCoalesceThreads = 4;

using CoalesceResult = Result<std::optional<CoalesceOutcome>, StreamCoalesceError>;

// ---- the run ---------------------------------------------------------------------------------

// Rewrites the run (a non-empty list of regions in ascending order: `Tick` regions, or the `Span`
// and `Overlap` pieces of one span) as one new span and commits it in place of the run's buffers
// and spans. None when the run held no event (its inputs are removed all the same). The run's
// buffers are sealed first and stay read-only whatever the outcome; on an error the model is
// unchanged. A file found corrupt or missing is recorded in the quarantine and the run fails
// with `Read`. An empty run stops the program with "empty run to coalesce".
CoalesceResult stream_coalesce_run(KernelMaintenanceTransaction& tx, std::vector<StreamRegion> run,
                                   const StreamCoalesceStore& store);

// ---- planning --------------------------------------------------------------------------------

// The size and modification time of each buffer the planner weighs: the model's overrides when
// present, else the file's own, read at most once per buffer and plan. A file that cannot be
// read counts as size 0 and just written.
class BufferFacts {
 public:
  explicit BufferFacts(std::int64_t now_unix_ns) : now_(now_unix_ns) {}
  std::uint64_t size(const IngestBufModel& buf);
  // now − modification time, 0 when the modification lies in the future.
  std::chrono::nanoseconds age(const IngestBufModel& buf);
  // The youngest age of the set; none for an empty set.
  std::optional<std::chrono::nanoseconds> age(const std::vector<IngestBufModel>& bufs);
  std::uint64_t total_size(const std::vector<IngestBufModel>& bufs);
  std::int64_t now() const { return now_; }

 private:
  struct Facts {
    std::uint64_t size = 0;
    std::int64_t modified_unix_ns = 0;
  };
  const Facts& facts(const IngestBufModel& buf);

  std::int64_t now_;
  std::vector<std::pair<FileId, Facts>> cache_;
};

// The age in whole seconds.
inline std::uint64_t whole_seconds(std::chrono::nanoseconds age) {
  return age.count() <= 0 ? 0 : static_cast<std::uint64_t>(age.count() / 1'000'000'000);
}

// A gen0 run that is ready: its `Tick` regions and its buffer count.
struct Gen0Plan {
  std::vector<StreamRegion> regions;
  std::uint64_t buf_count = 0;
};

// Gen0 planning over the regions of the whole stream in ascending order: the first ready run, or
// none. Under force the dormant time and the ingest window count as 0. A tick interval of 0
// leaves the tick-range limit without a unit: every run then holds one tick.
std::optional<Gen0Plan> plan_stream_gen0(const std::vector<StreamRegion>& regions,
                                         const StoreParams& params, BufferFacts& facts, bool force);

// The gen1 run under construction: one span's pieces with the buffers that overlap it.
class Gen1Run {
 public:
  enum class Answer : std::uint8_t { Taken, PassedOver, HandedBack };
  struct Offer {
    Answer answer = Answer::Taken;
    // The region when handed back.
    std::optional<StreamRegion> region;
  };

  // `Tick` regions and exact `Span` regions (a whole span nobody overlaps) are passed over; the
  // first other region starts the run; later ones of the same span are taken; a region of
  // another span is handed back.
  Offer offer(StreamRegion region, BufferFacts& facts);

  // Started, its buffers at least `window_secs` whole seconds old and (buffer bytes ÷ span file
  // bytes) ≥ `fraction`. A started run without an age stops the program with "missing
  // overlapping ticks for coalescable run with a span".
  bool ready(std::uint64_t window_secs, double fraction) const;

  bool started() const { return started_; }
  const FileId& span_id() const { return span_id_; }
  std::uint64_t span_size() const { return span_size_; }
  std::uint64_t buf_size() const { return buf_size_; }
  std::uint64_t buf_count() const { return buf_count_; }
  const std::optional<std::chrono::nanoseconds>& age() const { return age_; }
  const std::vector<StreamRegion>& regions() const { return regions_; }
  std::vector<StreamRegion> take_regions() { return std::move(regions_); }

 private:
  void add_bufs(const StreamRegion& region, BufferFacts& facts);

  bool started_ = false;
  FileId span_id_;
  std::uint64_t span_size_ = 0;
  std::uint64_t buf_size_ = 0;
  std::uint64_t buf_count_ = 0;
  std::optional<std::chrono::nanoseconds> age_;
  std::vector<StreamRegion> regions_;
};

// "Taken", "PassedOver", "HandedBack".
const char* gen1_answer_name(Gen1Run::Answer answer);

// Gen1 planning: the first ready run, or none.
std::optional<Gen1Run> plan_stream_gen1(const std::vector<StreamRegion>& regions,
                                        const StoreParams& params, BufferFacts& facts, bool force);

// Plan over the transaction's stream model and, when a run is ready, coalesce it. None when no
// run was ready or the run produced no span. Counts STREAM_COALESCED_GEN0(_INGEST_BUF) /
// STREAM_COALESCED_GEN1(_INGEST_BUF).
CoalesceResult stream_coalesce_gen0(KernelMaintenanceTransaction& tx,
                                    const StreamCoalesceStore& store, bool force);
CoalesceResult stream_coalesce_gen1(KernelMaintenanceTransaction& tx,
                                    const StreamCoalesceStore& store, bool force);

// Coalesces at most one run without force, trying gen1 first on the calls whose previous count
// is a multiple of 10 (the first call of the process, the eleventh, ...) and gen0 first
// otherwise; the second generation is tried only when the first coalesced nothing. True when a
// run was coalesced.
Result<bool, StreamCoalesceError> stream_coalesce_next(KernelMaintenanceTransaction& tx,
                                                       const StreamCoalesceStore& store);
// How many `stream_coalesce_next` calls the process has made.
std::uint64_t stream_coalesce_next_calls();

// With force: gen0 until it coalesces nothing, then gen1 until it coalesces nothing.
Result<void, StreamCoalesceError> stream_coalesce_all(KernelMaintenanceTransaction& tx,
                                                      const StreamCoalesceStore& store);

}  // namespace oskel::bytes
