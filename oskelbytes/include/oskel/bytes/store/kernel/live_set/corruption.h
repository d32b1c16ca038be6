#pragma once

// Whether an error means that a data file is corrupt or missing, and the record a reader keeps of
// the files it found so while it runs.
//
// The classification looks only at the innermost error of the cause chain, so every wrapping
// layer is transparent. A reader keeps the `CorruptionInfo` of the file it reads; when a read
// fails with a corruption error it records the info in its `CorruptionRegistry` (or hands the
// file to the quarantine at once), and still returns the error. At close the registry is drained
// into the live set's quarantine (`SpanReferences::release_all`).

#include <unordered_map>
#include <variant>

#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// True when the root of the error's cause chain says that the file is corrupt or missing: its
// category is corruption, or it is an I/O error of a file not found, of invalid data or of an
// unexpected end.
bool is_corruption_error(const Error& error);

// The file a reader is reading: one of the three kinds the quarantine knows, either borrowed from
// the model (valid while the reader's read transaction lives) or owned.
class CorruptionInfo {
 public:
  template <class E>
  static CorruptionInfo borrowed(const E& entry) {
    return CorruptionInfo(&entry);
  }
  template <class E>
  static CorruptionInfo owned(E entry) {
    return CorruptionInfo(std::move(entry));
  }

  // Hands the file straight to the quarantine operation of its kind.
  void quarantine(LiveSet& live) const;

 private:
  friend class CorruptionRegistry;
  using Value = std::variant<const IngestBufModel*, IngestBufModel, const StableSpanModel*,
                             StableSpanModel, const ColumnSpanModel*, ColumnSpanModel>;
  template <class V>
  explicit CorruptionInfo(V v) : value_(std::move(v)) {}
  Value value_;
};

class CorruptionRegistry {
 public:
  // Notes the file in the map of its kind; the first information recorded for a file stays.
  void record(CorruptionInfo info);

  const std::unordered_map<FileId, IngestBufModel, FileIdHash>& ingest_bufs() const {
    return ingest_bufs_;
  }
  const std::unordered_map<FileId, StableSpanModel, FileIdHash>& stable_spans() const {
    return stable_spans_;
  }
  const std::unordered_map<FileId, ColumnSpanModel, FileIdHash>& column_spans() const {
    return column_spans_;
  }

 private:
  std::unordered_map<FileId, IngestBufModel, FileIdHash> ingest_bufs_;
  std::unordered_map<FileId, StableSpanModel, FileIdHash> stable_spans_;
  std::unordered_map<FileId, ColumnSpanModel, FileIdHash> column_spans_;
};

struct SpanReferences {
  // Drains a closing reader's registry into the quarantine: ingest buffers, then stable spans,
  // then column spans.
  static void release_all(LiveSet& live, const CorruptionRegistry& registry);
};

}  // namespace oskel::bytes
