#pragma once

// The error of every operation of the store facade. Its variant says which operation failed and
// carries the error of the layer below as its cause; the sentence of a variant never repeats that
// cause. Variants are listed in one fixed order, which is also their code in `kStoreDomain`.
//
// Four stream/series pairs (`ReadStream`/`ReadSeries`, `WriteStream`/`WriteSeries`,
// `CoalesceStream`/`CoalesceSeries`, `TruncateStream`/`TruncateSeries`) share their sentences:
// a caller shown the message cannot tell them apart, the kind and the debug name can.

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kStoreDomain{"store", ErrorCategory::kIo};

class StoreError : public TableError<StoreError> {
 public:
  enum class Kind : int {
    Open,
    OpenFileSet,
    Lock,
    OpenMetadataStore,
    CreateMetadataStore,
    CheckpointMetadataStore,
    InitMetadataStore,
    MaintenanceAlreadyRunning,
    Close,
    ReadStream,
    WriteStream,
    IndexStream,
    DeleteStream,
    CoalesceStream,
    TruncateStream,
    ReadSeries,
    WriteSeries,
    CoalesceSeries,
    TruncateSeries,
    InvalidUtf8,
    Migrate,
    BeginTransaction,
    ReplicationRead,
    ReplicationWrite,
    ReplicationFollowerAlreadyRunning,
    ReadTicks,
    ReadIndexChunks,
    ReadLeaderState,
    NextClusterGeneration,
    BeginDrain,
    TryCompleteDrain,
    MakeWritable,
    BecomeFollower,
    Follow,
    BecomeLeader,
    CreateDocumentCollection,
    DeleteDocumentCollection,
    ReadDocumentCollection,
    WriteDocumentCollection,
    IO,
    Callback,
    UnknownParam,
    SetParam,
    GetStreamSizeOnDisk,
    BuildFileSet,
  };
  static constexpr const ErrorDomain& kDomain = kStoreDomain;
  static constexpr ErrorDebugForm kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"Open", "the store has an invalid stream and cannot be opened: {msg}", {"msg"}},
      {"OpenFileSet", "error opening the store file set", {}, kCause},
      {"Lock", "error attempting to lock the store", {}, kCause},
      {"OpenMetadataStore", "error attempting to open a metadata store", {}, kCause},
      {"CreateMetadataStore", "error attempting to create a metadata store", {}, kCause},
      {"CheckpointMetadataStore", "error attempting to checkpoint a metadata store", {}, kCause},
      {"InitMetadataStore", "error attempting to initialize a metadata store", {}, kCause},
      {"MaintenanceAlreadyRunning", "maintenance is already running"},
      {"Close", "error closing a store", {}, kCause},
      {"ReadStream", "error reading from a store", {}, kCause},
      {"WriteStream", "error writing to a store", {}, kCause},
      {"IndexStream", "error indexing a store", {}, kCause},
      {"DeleteStream", "error deleting from a store", {}, kCause},
      {"CoalesceStream", "error attempting to coalesce ingest buffers", {}, kCause},
      {"TruncateStream", "error attempting to truncate", {}, kCause},
      {"ReadSeries", "error reading from a store", {}, kCause},
      {"WriteSeries", "error writing to a store", {}, kCause},
      {"CoalesceSeries", "error attempting to coalesce ingest buffers", {}, kCause},
      {"TruncateSeries", "error attempting to truncate", {}, kCause},
      {"InvalidUtf8", "a parameter value contains invalid UTF-8 text", {}, kCause},
      {"Migrate", "failed to apply metadata migration", {}, kCause},
      {"BeginTransaction", "error beginning a transaction", {}, kCause},
      {"ReplicationRead", "error reading store state for replication", {}, kCause},
      {"ReplicationWrite", "error writing store state for replication", {}, kCause},
      {"ReplicationFollowerAlreadyRunning", "replication writer is already running"},
      {"ReadTicks", "error reading ticks from a store", {}, kCause},
      {"ReadIndexChunks", "failed to read index chunks", {}, kCause},
      {"ReadLeaderState", "error reading leader state", {}, kCause},
      {"NextClusterGeneration", "failed to get the next cluster generation", {}, kCause},
      {"BeginDrain", "failed to begin store draining", {}, kCause},
      {"TryCompleteDrain", "failed to complete store draining", {}, kCause},
      {"MakeWritable", "failed to make the store writable", {}, kCause},
      {"BecomeFollower", "failed to transition store to the follower state", {}, kCause},
      {"Follow", "failed to follow a leader", {}, kCause},
      {"BecomeLeader", "failed to transition store to the leader state", {}, kCause},
      {"CreateDocumentCollection", "failed to create a document collection", {}, kCause},
      {"DeleteDocumentCollection", "failed to delete a document collection", {}, kCause},
      {"ReadDocumentCollection", "failed to read a document collection", {}, kCause},
      {"WriteDocumentCollection", "failed to write a document collection", {}, kCause},
      {"IO", "error attempting to perform IO", {}, kCause},
      {"Callback", "a callback failed", {}, kCause},
      {"UnknownParam", "unknown param {name}", {"name"}},
      {"SetParam", "error setting a store parameter", {}, kCause},
      {"GetStreamSizeOnDisk", "error getting the size of the stream on disk", {}, kCause},
      {"BuildFileSet", "error attempting to build a file set", {}, kCause},
  };

  // A variant that wraps the lower error `source` (every variant but `Open`, `UnknownParam` and
  // the two "already running" ones).
  StoreError(Kind k, Error source) : TableError(k, {}, std::move(source)) {}

  // The store holds a stream it cannot open; `msg` says what is wrong with it.
  static StoreError open(std::string msg) { return StoreError(Kind::Open, Values{std::move(msg)}); }
  // A parameter name the store does not know.
  static StoreError unknown_param(std::string name) {
    return StoreError(Kind::UnknownParam, Values{std::move(name)});
  }
  static StoreError maintenance_already_running() {
    return StoreError(Kind::MaintenanceAlreadyRunning, Values{});
  }
  static StoreError replication_follower_already_running() {
    return StoreError(Kind::ReplicationFollowerAlreadyRunning, Values{});
  }

  // The text of `Open` (its msg) or of `UnknownParam` (the name); empty for every other variant.
  std::string text() const { return value_or<std::string>(0); }

 private:
  using Values = std::vector<ErrorValue>;
  StoreError(Kind k, Values values) : TableError(k, std::move(values)) {}
  friend TableError;
};

static_assert(std::size(StoreError::kVariants) ==
              static_cast<std::size_t>(StoreError::Kind::BuildFileSet) + 1);

}  // namespace oskel::bytes
