#pragma once

// The tick writer: the object through which one store write transaction appends records of the
// event stream and the metric series to the ingest buffers of their ticks.
//
// The id space is cut into ticks of the store's tick interval. The writer keeps one open ingest
// block per tick it has touched: on the tick's writable buffer when the live set has one, else on
// a new buffer file that it creates (and that the store learns of only at commit). Each record gets
// the next sequence number of its tick as the low half of its full key. Below 120 open ticks each
// tick's block buffers up to 2 MiB in memory before it writes; from 120 on, records go straight
// to their files through one scratch buffer, so memory stays bounded however many ticks one
// transaction touches.
//
// The writer ends exactly once, by `commit` or `abort`. Commit completes every block with the
// commit marker and hands the new and grown buffers to the kernel in one operation batch; abort
// completes them with the abort marker but still registers the buffers, because the aborted
// blocks occupy bytes in them. A write that fails poisons the writer and releases its open ticks
// (new files are deleted, existing buffers retired from appending), so only an abort can follow.
// A writer dropped without either completes its transaction dirty and releases its ticks the
// same way. The store's write lock is held from creation until the writer is dropped.
//
// A record whose text stays valid until the commit (`PreparedText::kept_until_commit`) and that
// goes to an uncompressed or Snappy file is observed by the feature's trainer later, in write
// order: at the commit or abort, on the store's observer thread while the blocks are made
// durable (the commit returns after both), or earlier, before anything reads the trainer again
// (a new file's compression choice, a jz1 record). So the trainer has seen every record written
// before the writer ends, as it would had each been observed as it was written.

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_reader.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/store/tick/ingest_write_error.h"
#include "oskel/bytes/store/tick/tick_observer.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/kernel/transactions/write_changes.h"
#include "oskel/bytes/store/payload/compression_stats.h"
#include "oskel/bytes/store/payload/payload_encoder.h"
#include "oskel/bytes/store/kernel/store_feature.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

class LiveSet;

// The writer's error: the kernel's ingest write error (its table and sentences).
using TickWriteError = IngestWriteError;

// Open ticks below this count buffer their blocks in memory.
inline constexpr std::size_t kBufferedTickLimit = 120;
// The in-memory size a buffered block grows to, and the fill at which it is written out.
inline constexpr std::size_t kTickBlockCapacity = 2 * 1024 * 1024;
inline constexpr std::size_t kTickBlockFlushAt = kTickBlockCapacity - 1024;

// A full key as stored and returned: 16 bytes, the low half (sequence) first, little-endian.
std::array<std::uint8_t, 16> full_key_bytes(u128 key);

// The start of the tick of `id`: id - id mod interval (a zero interval stops the program).
u128 tick_start_of(u128 id, TickInterval tick_interval);

// The key of an open tick: ordered by feature, then tick start, then interval.
struct TickKey {
  StoreFeature feature = StoreFeature::Stream;
  TickRange range;
  friend bool operator==(const TickKey&, const TickKey&) = default;
  friend std::strong_ordering operator<=>(const TickKey& a, const TickKey& b) {
    if (a.feature != b.feature) return a.feature <=> b.feature;
    return a.range <=> b.range;
  }
};

// The sequence numbers a writer hands out in one tick.
struct SequenceAllocator {
  std::uint64_t first = 0;
  std::uint64_t next = 0;

  explicit SequenceAllocator(std::uint64_t start = 1) : first(start), next(start) {}
  // The full key of a record id whose low half is 0 (else the program stops with "attempt to
  // override a non-zero sequence"): the id's high half and the next number.
  u128 next_key(u128 id);
  // The key `next_key` gives `id` next, without taking the number.
  u128 upcoming_key(u128 id) const { return (id >> 64 << 64) | next; }
};

// One open tick: a buffer this writer created (still held by its guard) or a writable buffer of
// the live set, with the meta records of the file's header (which hold its compression, and which
// a jz1 codec borrows), the open block and the tick's numbering. Members are destroyed block
// first, then the guard, so a discarded file has no active operation left.
struct OpenTick {
  bool created = false;
  std::optional<NewIngestBufGuard> guard;
  IngestBufModel entry;
  // The buffer's committed length when the tick was opened (an existing buffer).
  std::uint64_t length_before = 0;
  std::vector<std::uint8_t> meta;
  Compression compression = Compression::snappy();
  std::optional<IngestBlock> block;
  SequenceAllocator sequence;
};

using OpenTicks = std::map<TickKey, OpenTick>;

// A header that is not an ingest buffer's, or whose meta section is damaged: the file is damaged
// or foreign.
inline constexpr ErrorDomain kIngestBufHeaderDomain{"ingest buffer header",
                                                    ErrorCategory::kCorruption};

class IngestBufHeaderError : public TableError<IngestBufHeaderError> {
 public:
  enum class Kind : int { NotAnIngestBuf, MissingMeta, MetaPastEnd };
  static constexpr const ErrorDomain& kDomain = kIngestBufHeaderDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"NotAnIngestBuf", "the file header does not identify an ingest buffer"},
      {"MissingMeta", "the ingest buffer's meta section is missing"},
      {"MetaPastEnd", "the ingest buffer's meta section runs past the end of the file"},
  };
  static IngestBufHeaderError make(Kind kind) { return IngestBufHeaderError(kind); }

 private:
  friend TableError;
  using TableError::TableError;
};

// The meta records of an ingest buffer file's header (empty for a file without a meta section),
// read from the file without indexing its records; a short or foreign header is an error.
Result<std::vector<std::uint8_t>> read_ingest_buf_meta(const std::filesystem::path& path);

// Releases every open tick in key order, under the live set's ingest lock for the whole pass:
// each block is completed with the abort marker (its entries discarded; a failure is dropped) and
// published empty; a created buffer is then discarded, an existing one retired from appending.
void release_open_ticks(LiveSet* live_set, OpenTicks ticks);

class TickWriter {
 public:
  // Begins the store write transaction (waiting for and taking the store's write lock); the
  // kernel's refusal is returned. `stats` is the statistics registry the writer draws windows and
  // trainers from (none: the store's own, `store_compression_stats`).
  static Result<std::unique_ptr<TickWriter>, KernelError> create(
      std::shared_ptr<Kernel> kernel, std::shared_ptr<CompressionStatsRegistry> stats = nullptr);

  TickWriter(const TickWriter&) = delete;
  TickWriter& operator=(const TickWriter&) = delete;
  // Without commit or abort: completes the transaction dirty and releases the open ticks.
  ~TickWriter();

  // Appends one record (JSON text, id with a zero low half) of the event stream or the metric
  // series and returns its full key. Documents stop the program ("store writer does not support
  // document collections yet"), as does a poisoned writer ("attempt to use poisoned store
  // writer") or an id with a non-zero low half. `prepared`, when given, is the text's preparation
  // (`PreparedTexts`), used where the tick's scheme can: the bytes stored are the same.
  Result<u128, TickWriteError> write_record(StoreFeature feature,
                                            std::span<const std::uint8_t> text, u128 id,
                                            const PreparedText* prepared = nullptr);
  Result<u128, TickWriteError> write_record(StoreFeature feature, std::string_view text, u128 id) {
    return write_record(feature, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                        id);
  }

  Result<void, TickWriteError> commit();
  Result<void, TickWriteError> abort();

  // The feature's statistics, fetched from the shared registry once per feature.
  const CompressionStats& compression_stats(StoreFeature feature);

  TickInterval tick_interval() const { return transaction_.params().tick_interval; }
  // tick_start_of(id, tick_interval()), remembered from the last call.
  u128 tick_start(u128 id);
  bool poisoned() const { return poisoned_; }
  bool completed() const { return completed_; }
  std::size_t open_tick_count() const { return ticks_.size(); }
  const OpenTicks& open_ticks() const { return ticks_; }
  KernelWriteTransaction& transaction() { return transaction_; }

 private:
  TickWriter(KernelWriteTransaction transaction, std::shared_ptr<CompressionStatsRegistry> stats)
      : transaction_(std::move(transaction)), registry_(std::move(stats)) {}

  Result<u128, TickWriteError> write_unpoisoned(StoreFeature feature,
                                                std::span<const std::uint8_t> text, u128 id,
                                                const PreparedText* prepared);
  Result<OpenTicks::iterator, TickWriteError> open_tick(const TickKey& key,
                                                        const CompressionStats& stats);
  Result<u128, TickWriteError> append(OpenTick& tick, bool buffered, const CompressionStats& stats,
                                      std::span<const std::uint8_t> text, u128 id,
                                      const PreparedText* prepared);
  Result<void, TickWriteError> finish(bool commit);
  void release_all();
  // The observations left for later: made here and now, or begun on the observer thread; and
  // the wait for that thread, before the transaction completes.
  void observe_deferred();
  void begin_deferred_observation();
  void end_deferred_observation();
  void complete_transaction();

  struct DeferredObservation {
    SharedDictionaryTrainer* trainer = nullptr;
    std::span<const std::uint8_t> text;
    std::optional<DictionaryTrainer::CutText> cut;
  };
  static void observe_all(std::span<const DeferredObservation> list);

  static constexpr std::size_t kDeferredReserve = 1024;

  PayloadEncoderContext encoder_;
  std::vector<DeferredObservation> deferred_;
  std::optional<TickRange> last_tick_;
  // The store's observer while it observes this writer's records.
  TickObserver* observer_ = nullptr;
  bool completed_ = false;
  OpenTicks ticks_;
  bool poisoned_ = false;
  KernelWriteTransaction transaction_;
  std::shared_ptr<CompressionStatsRegistry> registry_;
  std::map<StoreFeature, CompressionStats> stats_;
};

}  // namespace oskel::bytes
