#pragma once

// The stream indexer's error: what a sequential or partitioned index scan of a stable span, a
// partition's completion and the merge of a received partition report. It reaches the store's
// callers as the cause of the store error `IndexStream` ("error indexing a store"). The lower
// errors (span reads, payload decoding, index set merges, evaluation) are kept as causes and are
// not part of the sentence.

#include <array>
#include <cstdint>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kIndexStreamDomain{"index stream", ErrorCategory::kInternal};

// A 16-byte file id as an error shows it: the 32 lower-case hex digits of its bytes in order,
// grouped 8-4-4-4-12.
struct ErrorFileId {
  std::array<std::uint8_t, 16> bytes{};
  std::string debug() const;
  friend bool operator==(const ErrorFileId&, const ErrorFileId&) = default;
};

class IndexStreamError : public TableError<IndexStreamError> {
 public:
  enum class Kind : int {
    ReadRecord,
    DecompressEvent,
    ReadStableSpanMeta,
    MissingStableSpan,
    MergeIndex,
    PartialCommit,
    PartitionOutOfRange,
    PartitionAlreadyComplete,
    Eval,
  };
  static constexpr const ErrorDomain& kDomain = kIndexStreamDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"ReadRecord", "error attempting to read a record", {}, kCause},
      {"DecompressEvent", "error attempting to decompress an event", {}, kCause},
      {"ReadStableSpanMeta", "error reading stable span metadata", {}, kCause},
      {"MissingStableSpan", "missing stable span {file_id}", {"file_id"}},
      {"MergeIndex", "error attempting to merge index sets", {}, kCause},
      {"PartialCommit", "attempted to commit a partial index"},
      {"PartitionOutOfRange", "the partition index is out of range"},
      {"PartitionAlreadyComplete", "the partition has already been completed"},
      {"Eval", "error evaluating the next record to index", {}, kCause},
  };

  // The span reader's error.
  static IndexStreamError read_record(Error e) { return {Kind::ReadRecord, {}, std::move(e)}; }
  // The payload decoding error.
  static IndexStreamError decompress_event(Error e) {
    return {Kind::DecompressEvent, {}, std::move(e)};
  }
  // The error of deriving the payload decoder from the span's meta records.
  static IndexStreamError read_stable_span_meta(Error e) {
    return {Kind::ReadStableSpanMeta, {}, std::move(e)};
  }
  static IndexStreamError missing_stable_span(const std::array<std::uint8_t, 16>& file_id) {
    return {Kind::MissingStableSpan, {ErrorFileId{file_id}}};
  }
  // The index set error of the refused merge.
  static IndexStreamError merge_index(Error e) { return {Kind::MergeIndex, {}, std::move(e)}; }
  static IndexStreamError partial_commit() { return {Kind::PartialCommit}; }
  static IndexStreamError partition_out_of_range() { return {Kind::PartitionOutOfRange}; }
  static IndexStreamError partition_already_complete() { return {Kind::PartitionAlreadyComplete}; }
  // The error of the budget check, the evaluation or a hit mark.
  static IndexStreamError eval(Error e) { return {Kind::Eval, {}, std::move(e)}; }

  // The id of the missing span (MissingStableSpan only).
  std::array<std::uint8_t, 16> file_id() const { return value_or<ErrorFileId>(0).bytes; }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
