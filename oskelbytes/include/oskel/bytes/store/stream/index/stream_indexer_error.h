#pragma once

// The error of building a stable span's index set, from the indexer's creation through its scan
// to its commit. Codes in its domain are the variant numbers. The scan's own errors
// (IndexStreamError) keep their sentences when they reach an indexer's caller through `from_scan`.

#include <cstdint>
#include <vector>

#include "oskel/bytes/persistent/index_set/index_set_error.h"
#include "oskel/bytes/store/stream/index/index_stream_error.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kStreamIndexerDomain{"stream indexer", ErrorCategory::kInternal};

class StreamIndexerError : public TableError<StreamIndexerError> {
 public:
  enum class Kind : int {
    ReadBegin,
    ReadRecord,
    DecompressEvent,
    ReadMetadata,
    ReadStableSpanMeta,
    GetStableSpan,
    MissingStableSpan,
    Quarantined,
    Coalesce,
    ResetPayload,
    PersistIndex,
    MergeIndex,
    MarkHit,
    Dirsync,
    SetIndex,
    AlreadyComplete,
    OpenIndex,
    PartialCommit,
    PartitionOutOfRange,
    PartitionAlreadyComplete,
    InProgress,
    Eval,
  };
  static constexpr const ErrorDomain& kDomain = kStreamIndexerDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"ReadBegin", "error attempting to begin a reader", {}, kCause},
      {"ReadRecord", "error attempting to read a record", {}, kCause},
      {"DecompressEvent", "error attempting to decompress an event", {}, kCause},
      {"ReadMetadata", "failed to read file metadata", {}, kCause},
      {"ReadStableSpanMeta", "error reading stable span metadata", {}, kCause},
      {"GetStableSpan", "error attempting to get a stable span", {}, kCause},
      {"MissingStableSpan", "missing stable span {file_id}", {"file_id", "tick_range"}},
      {"Quarantined", "attempted to index a quarantined stable span", {"file_id", "tick_range"}},
      {"Coalesce", "error attempting to read an event", {}, kCause},
      {"ResetPayload", "error attempting to reset an event payload", {}, kCause},
      {"PersistIndex", "error attempting to save an index set", {}, kCause},
      {"MergeIndex", "error attempting to merge index sets", {}, kCause},
      {"MarkHit", "error marking a hit on index {id}", {"id", "source"}},
      {"Dirsync", "error attempting to sync directory metadata", {}, kCause},
      {"SetIndex", "error attempting to set an index set", {}, kCause},
      {"AlreadyComplete", "the indexer is already complete"},
      {"OpenIndex", "error attempting to open an existing index set", {}, kCause},
      {"PartialCommit", "attempted to commit a partial index"},
      {"PartitionOutOfRange", "the partition index is out of range"},
      {"PartitionAlreadyComplete", "the partition has already been completed"},
      {"InProgress", "the indexer is already in-progress"},
      {"Eval", "error evaluating the next record to index", {}, kCause},
  };

  // A variant that carries only the lower error (every variant but 6, 7, 12, 15 and 17 to 20).
  static StreamIndexerError wrapping(Kind kind, Error cause) {
    return {kind, {}, std::move(cause)};
  }
  // The span's id (in decimal) and its tick range ("start..end").
  static StreamIndexerError missing_stable_span(const StableSpanModel& span) {
    return {Kind::MissingStableSpan, span_values(span)};
  }
  static StreamIndexerError quarantined(const StableSpanModel& span) {
    return {Kind::Quarantined, span_values(span)};
  }
  static StreamIndexerError mark_hit(const IndexId& id, Error source) {
    Error cause = source;
    return {Kind::MarkHit, {id_number(id), std::move(source)}, std::move(cause)};
  }
  static StreamIndexerError already_complete() { return StreamIndexerError(Kind::AlreadyComplete); }
  static StreamIndexerError partial_commit() { return StreamIndexerError(Kind::PartialCommit); }
  static StreamIndexerError partition_out_of_range() {
    return StreamIndexerError(Kind::PartitionOutOfRange);
  }
  static StreamIndexerError partition_already_complete() {
    return StreamIndexerError(Kind::PartitionAlreadyComplete);
  }
  static StreamIndexerError in_progress() { return StreamIndexerError(Kind::InProgress); }

  // The scan's error as the variant of the same sentence, with the same cause.
  static StreamIndexerError from_scan(IndexStreamError e);

  // The span's id (MissingStableSpan and Quarantined only), as a number.
  u128 file_id() const { return value_or<u128>(0); }

 private:
  friend TableError;
  using TableError::TableError;

  static std::vector<ErrorValue> span_values(const StableSpanModel& span) {
    return {span.file_id.to_u128(), ErrorText{format_u128(span.logical_range.start) + ".." +
                                              format_u128(span.logical_range.end)}};
  }
  static u128 id_number(const IndexId& id) {
    u128 v = 0;
    for (std::uint8_t b : id) v = (v << 8) | b;
    return v;
  }
};

}  // namespace oskel::bytes
