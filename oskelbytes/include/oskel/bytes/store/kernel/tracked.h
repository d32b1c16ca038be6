#pragma once

// A tracked operation: a shared, type-erased token that carries one fixed view of a file which may
// still be changing (the length of an ingest buffer a read planned with, the committed state of a
// document collection) from the place that decided it to the places that read. Every consumer
// checks that the token is of the type it expects; the check is exact on a 128-bit type identity.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/reader.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/kernel/operations/write_states.h"

#include "oskel/std/panic.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

class LiveSet;
class KeyValueStore;
class KeyValueSnapshot;
struct IngestBuf;
struct KernelModel;
class Tracked;

// The ingest buffers whose length is fixed for one read.
using TrackedSet = std::unordered_map<FileId, Tracked, FileIdHash>;

// An ingest buffer's model entry with its resolved length in bytes.
struct TrackedIngestBuf {
  IngestBufModel entry;
  std::uint64_t length = 0;
};

// Bytes [start, end) of a buffer a reader may read.
struct ReadBounds {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ReadBounds&, const ReadBounds&) = default;
};
using ResolvedMap = std::optional<std::unordered_map<FileId, ReadBounds, FileIdHash>>;

// What the series reader asks of one file.
struct RequestEntry {
  bool claimed = false;
  std::optional<std::uint64_t> pinned_length;
  std::optional<ColumnSpanLogicalRange> range;
  bool seen = false;
};
using RequestMap = std::unordered_map<FileId, RequestEntry, FileIdHash>;

// Why a request could not be served: a file already claimed by another read (not an operation its
// state allows), a buffer now shorter than the length pinned for it (the file is damaged, an I/O
// error), a range the span does not hold (the requester's input).
ErrorCategory request_error_category(int code);
inline constexpr ErrorDomain kRequestDomain{"tracked request", &request_error_category};

class RequestError : public TableError<RequestError> {
 public:
  enum class Kind : int { AlreadyClaimed, ShorterThanPinned, RangeOutsideSpan };
  static constexpr const ErrorDomain& kDomain = kRequestDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"AlreadyClaimed", "the requested file is already claimed"},
      {"ShorterThanPinned", "the ingest buffer is shorter than its pinned length"},
      {"RangeOutsideSpan", "the requested range lies outside the span"},
  };
  static RequestError make(Kind kind) { return RequestError(kind); }

 private:
  friend TableError;
  using TableError::TableError;
};

// The length of an ingest buffer fixed for one read.
struct TrackedIngestBufLength {
  static constexpr u128 kTypeId = make_u128(0x9d1c6a0e4b7f2e11, 0x6c0b5a33d8e4f201);
  std::uint64_t length = 0;
};

// A document collection's committed state fixed for one read: a share of the key-value store's
// snapshot, which stays valid as long as the token lives.
struct TrackedCollectionState {
  static constexpr u128 kTypeId = make_u128(0x4e7a21c95b08d3f6, 0xa1f0c4d2379be58c);
  std::shared_ptr<const KeyValueSnapshot> state;
};

class Tracked {
 public:
  Tracked() = default;

  // A token holding `value`; T names its identity in `T::kTypeId`.
  template <class T>
  static Tracked make(T value) {
    Tracked t;
    t.type_id_ = T::kTypeId;
    t.value_ = std::make_shared<const T>(std::move(value));
    return t;
  }
  static Tracked ingest_buf_length(std::uint64_t length) {
    return make(TrackedIngestBufLength{length});
  }
  static Tracked collection_state(std::shared_ptr<const KeyValueSnapshot> state) {
    return make(TrackedCollectionState{std::move(state)});
  }

  // A length token holding the open buffer's committed length now.
  static Tracked from_open_ingest_buf(const IngestBuf& buf);

  // The buffer's length: the token's, else the tracked set's, else the committed length of the
  // buffer open in the live set (opened there for reading when it is not: the end of its last
  // whole block), else, when it cannot be opened, the file's size (an error carrying the path
  // when that cannot be read either).
  static Result<TrackedIngestBuf> resolve_ingest_buf(LiveSet& live, const TrackedSet* tracked,
                                                     const IngestBufModel& entry,
                                                     const Tracked* token);
  // Inserts the buffer's read bounds into the map (creating it), unless the quarantine refuses
  // the buffer, in which case the token is dropped and nothing is added.
  static Result<void> wrap(ResolvedMap& resolved, LiveSet& live, const IngestBufModel& entry,
                           std::optional<Tracked> token);
  // The requested buffers to read, each with a token of its pinned length; none when no buffer
  // of the model is requested. Fails on a claimed entry, a resolution failure, or a buffer now
  // shorter than its pinned length.
  static Result<std::optional<std::vector<std::pair<IngestBufModel, std::optional<Tracked>>>>>
  pin_requested_lengths(const std::vector<IngestBufModel>& bufs, RequestMap& requests,
                        LiveSet& live, const TrackedSet* tracked);
  // The range of a column span to read, narrowed by its request entry.
  static Result<ColumnSpanLogicalRange> narrow_span_range(RequestMap& requests,
                                                          const ColumnSpanModel& span,
                                                          ColumnSpanLogicalRange read);
  // Adds each buffer's length (token, else file size) to `total`.
  static Result<void> sum_ingest_buf_lengths(const TrackedSet* tracked,
                                             const std::vector<IngestBufModel>& bufs,
                                             std::uint64_t& total);
  // The event stream's bytes: its buffers (token, else the committed length of its write state
  // learnt from appends, else file size) and the recorded sizes of its stable spans whose
  // physical range end is not before its start.
  static Result<std::uint64_t> stream_size_on_disk(const KernelModel& model,
                                                   const WriteStates& states,
                                                   const TrackedSet* tracked);

  // A reader of the collection's store: at exactly the token's state when one is given (a token
  // of another type stops the program), else at the store's current committed state.
  static Result<KeyValueReader> downcast_read(const KeyValueStore& collection,
                                              const Tracked* token);

  bool present() const { return value_ != nullptr; }
  u128 type_id() const { return type_id_; }

  // The value as T. A token of another type stops the program with "attempt to use a tracked
  // operation for a different type".
  template <class T>
  const T& check() const {
    if (!value_ || type_id_ != T::kTypeId) {
      panic("attempt to use a tracked operation for a different type");
    }
    return *static_cast<const T*>(value_.get());
  }

 private:
  u128 type_id_ = 0;
  std::shared_ptr<const void> value_;
};

}  // namespace oskel::bytes
