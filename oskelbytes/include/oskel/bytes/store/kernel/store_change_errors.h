/*
 * Gives each of four store-changing activities its own error type, all built to one pattern. A
 * `Kind` names the failure, and a compile-time table in the same class holds a row with its name,
 * its sentence, any named values and its debug form. The constructors only forward to
 * `TableError`: the kind alone, the kind with a lower `Error` moved in as its cause, or, for one
 * replication kind, the kind with values for the sentence. The classes share no mutable state, and
 * no order of calls is needed.
 */
#pragma once

// Errors of the changes that rewrite a store's files: truncating the event stream, coalescing
// ingest buffers into a stable span, coalescing series buffers and column spans into a column
// span, and replicating files between a leader and its followers. Declared from their tables
// (see oskel/std/error_table.h); every wrapped lower error is the cause, never part of the
// sentence.

#include <cstdint>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

// Being `inline`, each domain is a single object across the whole program, so the `kDomain`
// references below name the same object in every source file that includes this header. All four
// are in the internal category.
inline constexpr ErrorDomain kTruncationDomain{"truncation", ErrorCategory::kInternal};
inline constexpr ErrorDomain kStreamCoalesceDomain{"stream coalesce", ErrorCategory::kInternal};
inline constexpr ErrorDomain kSeriesCoalesceDomain{"series coalesce", ErrorCategory::kInternal};
inline constexpr ErrorDomain kReplicationDomain{"replication", ErrorCategory::kInternal};

// The class passes itself to `TableError` as the template argument and supplies `Kind`, `kDomain`
// and `kVariants` as public members; the other three classes do the same.
class TruncationError : public TableError<TruncationError> {
 public:
  enum class Kind : int { InvalidRange, Truncate, EnsureReadOnly };
  static constexpr const ErrorDomain& kDomain = kTruncationDomain;
  // Rows follow the order of `Kind`: `Truncate` has the value 1 and is row 1, counting from 0. A
  // new kind needs its row at the same position.
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidRange", "the range to truncate must be a multiple of the tick interval"},
      {"Truncate", "failed to record truncation", {}, ErrorDebugForm::kCause},
      {"EnsureReadOnly", "failed to make ingest buffers readonly", {}, ErrorDebugForm::kCause},
  };
  // For `InvalidRange`, the one kind here that has no lower error to wrap. The compiler does not
  // tie a kind to a constructor, so the caller picks the one that fits the row.
  explicit TruncationError(Kind k) : TableError(k) {}
  TruncationError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
};

// `Read` and `ReadRecord` share a sentence; their debug forms tell them apart.
class StreamCoalesceError : public TableError<StreamCoalesceError> {
 public:
  enum class Kind : int {
    ModifiedTime,
    CreateSpan,
    Iterate,
    Read,
    ReadRecord,
    ReadMeta,
    WriteMeta,
    Append,
    CompleteSpan,
    Dirsync,
    ReplaceIngestBufs,
    EnsureReadOnly,
  };
  static constexpr const ErrorDomain& kDomain = kStreamCoalesceDomain;
  // Declared ahead of `kVariants` because the table's initializer uses the short name, and a
  // static member's initializer sees only what the class has declared before it.
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"ModifiedTime", "failed to get system modified time", {}, kCause},
      {"CreateSpan", "could not create a new stable span", {}, kCause},
      {"Iterate", "could not read from the source buffer", {}, kCause},
      {"Read", "could not read the source event", {}, kCause},
      {"ReadRecord", "could not read the source event", {}, kCause},
      {"ReadMeta", "error reading stable span metadata", {}, kCause},
      {"WriteMeta", "error writing stable span metadata", {}, kCause},
      {"Append", "could not append an event to a new stable span", {}, kCause},
      {"CompleteSpan", "could not complete a new stable span", {}, kCause},
      {"Dirsync", "could not sync directory metadata", {}, kCause},
      {"ReplaceIngestBufs", "failed to replace ingest buffers with stable span", {}, kCause},
      {"EnsureReadOnly", "failed to make ingest buffers readonly", {}, kCause},
  };
  // The only constructor declared here: every row has the `kCause` form, so a coalesce error of
  // this type can't be built from a kind alone.
  StreamCoalesceError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
};

class SeriesCoalesceError : public TableError<SeriesCoalesceError> {
 public:
  enum class Kind : int {
    BeginReadTick,
    BeginReadColumnSpan,
    CreateSpan,
    CompleteSpan,
    Dirsync,
    ReplaceIngestBufs,
    ReplaceColumnSpan,
    Eval,
    DecompressEvent,
    ReadEvent,
    // `Incomplete` and `AlreadyComplete` report a broken calling sequence rather than a failed
    // lower operation, so their rows name no `kCause` form.
    Incomplete,
    AlreadyComplete,
  };
  static constexpr const ErrorDomain& kDomain = kSeriesCoalesceDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"BeginReadTick", "failed to begin a source series buf reader", {}, kCause},
      {"BeginReadColumnSpan", "failed to begin a source series span reader", {}, kCause},
      {"CreateSpan", "failed to create the target series span", {}, kCause},
      {"CompleteSpan", "failed to complete the target series span", {}, kCause},
      {"Dirsync", "could not sync directory metadata", {}, kCause},
      {"ReplaceIngestBufs", "failed to replace ingest buffers", {}, kCause},
      {"ReplaceColumnSpan", "failed to replace column spans", {}, kCause},
      {"Eval", "failed to coalesce series", {}, kCause},
      {"DecompressEvent", "error attempting to decompress an event", {}, kCause},
      {"ReadEvent", "failed to read a source event", {}, kCause},
      {"Incomplete", "the coalesce function didn't exhaust the source"},
      {"AlreadyComplete", "the transaction is already complete"},
  };
  // For `Incomplete` and `AlreadyComplete`; the other ten kinds go with the constructor that takes
  // a cause.
  explicit SeriesCoalesceError(Kind k) : TableError(k) {}
  SeriesCoalesceError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
};

class ReplicationError : public TableError<ReplicationError> {
 public:
  enum class Kind : int {
    ReadMetadata,
    IngestBufOpen,
    StableSpanOpen,
    IndexSetOpen,
    ColumnSpanOpen,
    InProgress,
    Cancelled,
    InvalidChunkRange,
    InvalidManifestDifferentInstance,
    InvalidManifestDifferentGroup,
    // `InvalidSchema` is the only kind in these tables whose sentence has placeholders. Its row
    // lists their names, "schema" then "kind", and values must be given in that order.
    InvalidSchema,
    AlreadyComplete,
    BuildSnapshot,
    ApplySnapshot,
    LeaderState,
    FollowerState,
    NextClusterGeneration,
  };
  static constexpr const ErrorDomain& kDomain = kReplicationDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"ReadMetadata", "error reading file metadata", {}, kCause},
      {"IngestBufOpen", "error opening an ingest buffer", {}, kCause},
      {"StableSpanOpen", "error opening a stable span", {}, kCause},
      {"IndexSetOpen", "error opening an index set", {}, kCause},
      {"ColumnSpanOpen", "error opening a column span", {}, kCause},
      {"InProgress", "cannot begin or alter a replication exchange that's already in progress"},
      {"Cancelled", "replication exchange was cancelled"},
      {"InvalidChunkRange", "the chunk range can't be resized"},
      {"InvalidManifestDifferentInstance", "the updated manifest isn't for the same instance"},
      {"InvalidManifestDifferentGroup", "the updated manifest isn't for the same replication group"},
      {"InvalidSchema", "the {schema} schema is not valid for {kind}", {"schema", "kind"}},
      {"AlreadyComplete", "the replication read transaction is already complete"},
      {"BuildSnapshot", "error building the replicated snapshot", {}, kCause},
      {"ApplySnapshot", "error applying the replicated snapshot", {}, kCause},
      {"LeaderState", "error getting the state of the leader", {}, kCause},
      {"FollowerState", "error getting the state of a follower", {}, kCause},
      {"NextClusterGeneration", "error getting the next cluster generation", {}, kCause},
  };
  // For the kinds without a cause, such as `Cancelled`. `InvalidSchema` is built through
  // `invalid_schema` instead, since its sentence needs two values.
  explicit ReplicationError(Kind k) : TableError(k) {}
  ReplicationError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
  // `schema` and `kind` as the caller names them (e.g. "docs", "stable span").
  static ReplicationError invalid_schema(std::string schema, std::string kind) {
    // The braced pair becomes the vector of the private constructor, schema first to match the
    // row. With "docs" and "stable span" the sentence reads "the docs schema is not valid for
    // stable span".
    return ReplicationError(Kind::InvalidSchema, {ErrorText{std::move(schema)}, ErrorText{std::move(kind)}});
  }

 private:
  // Private, so that outside callers can't pass a list of the wrong length or order;
  // `invalid_schema` is its one user here.
  ReplicationError(Kind k, std::vector<ErrorValue> values) : TableError(k, std::move(values)) {}
};

}  // namespace oskel::bytes
