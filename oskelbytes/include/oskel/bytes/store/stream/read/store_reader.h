#pragma once

// The stream reader: a read plan turned into the plan's events, one per call, in id order
// (ascending forwards, descending backwards). Regions are opened one at a time, only when the
// previous one is exhausted, so a read that stops early never opens the remaining files.
//
// Files found corrupt while reading are recorded in the reader's corruption registry and handed
// to the live set's quarantine when the reader closes; a reader dropped without closing publishes
// nothing.

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/bytes/store/stream/read/stream_read_plan.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/stream/read/record_decode_step.h"
#include "oskel/bytes/store/completion_flag.h"
#include "oskel/bytes/store/stream/read/lazy_region.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// Records in `registry` every file of `region` whose path the error's chain of messages names;
// answers whether there was one.
bool record_named_corruption(CorruptionRegistry& registry, const Error& error,
                             const ReadRegion& region);

class StoreReader {
 public:
  // Takes the plan's regions and read transaction; counts STREAM_READER_BEGIN. A plan whose
  // transaction was taken already stops the program with "attempt to take from uninitialized
  // cell".
  static StoreReader make(StreamReadPlan plan);
  // A reader of one region within [read.start, read.end), as maintenance reads it.
  static StoreReader single(KernelReadTransaction txn, ReadRegion region, StreamRegionRange read,
                            ReadDirection direction);

  StoreReader(StoreReader&&) noexcept = default;
  StoreReader& operator=(StoreReader&&) = delete;
  // Closes the reader unless it was closed explicitly (the outcome is discarded), so that a read
  // dropped early still quarantines what it found damaged and completes its transaction.
  ~StoreReader();

  // The next event (valid until the next call), null at the end of the read, or an error. A failed open consumes its region;
  // a failed read leaves the region current. An error that means a corrupt or missing file
  // records that file for quarantine.
  Result<const StreamEvent*> next_record();

  // Hands the recorded files to the quarantine, counts STREAM_READER_COMPLETE, drops the region
  // reader and completes the read transaction. A second close is refused with AlreadyComplete.
  Result<void, StreamReadError> close();

  // Decodes an event's payload with the reader's reusable buffers; the text is valid until the
  // next decode. The read counters (READ_RECORD_*, READ_BYTES_*) are added in batches of up to
  // `kTallyBatch` records, and whatever is held at a failed decode, at close and when the reader
  // goes away.
  Result<std::string_view> decode(const StreamEvent& event);

  // Records the file `event` came from when `error` (its payload's decode failure) means that
  // the file is corrupt or missing.
  void note_decode_failure(const StreamEvent& event, const Error& error);

  const ReadStatistics& statistics() const { return stats_; }
  const CorruptionRegistry& corruption() const { return corruption_; }
  ReadDirection direction() const { return direction_; }
  bool closed() const { return static_cast<bool>(closed_); }
  static constexpr std::string_view name() { return "StoreReader"; }
  static constexpr std::uint64_t kTallyBatch = DecodingContext::kTallyBatch;

 private:
  StoreReader(KernelReadTransaction txn) : txn_(std::move(txn)) {}
  LiveSet& live() const;
  void note(const Error& error, const ReadRegion* region);

  std::optional<StreamReader> current_;
  // The region the current reader reads, for naming a damaged file.
  std::optional<ReadRegion> current_region_;
  ReadBoundsRange bounds_;
  std::optional<StreamRegionRange> single_range_;
  std::optional<IndexCondition> condition_;
  std::deque<ReadRegion> regions_;
  ReadStatistics stats_;
  KernelReadTransaction txn_;
  ReadDirection direction_ = ReadDirection::Forwards;
  CorruptionRegistry corruption_;
  DecodingContext decoding_;
  CompletionFlag closed_;
};

}  // namespace oskel::bytes
