#pragma once

// Reading a column span in place. `ColumnSpanHandle::open` maps and validates the file once; on a
// handle, readers open one data stream by its id, find one column by its path, walk all columns
// or those below a path in index order, and read the coalescer's marker column. Every format
// fault and checksum failure is a `ColumnSpanReadError` naming the file, so that the caller can
// quarantine it.
//
// Checksums are verified lazily and per 16,384-byte block: a lookup or walk checks the index
// blocks it read when it ends, a stream reader checks the blocks it handed out when asked. Each
// lookup, walk and stream reader keeps its own checksum bookkeeping; a handle is immutable and
// shared by any number of readers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/column_path_index.h"
#include "oskel/bytes/persistent/column_span/column_span_format.h"
#include "oskel/bytes/persistent/column_span/column_span_read_error.h"
#include "oskel/bytes/persistent/crc_block.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/std/error.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/mapped_region.h"

namespace oskel::bytes {

// An opened column span: its path, its mapping, the root entry of its id index and the place of
// the index region [X, F - 8).
class ColumnSpanHandle {
 public:
  // Maps the file and checks, in order: the identifier (InvalidFileHeader); F > 8
  // (TruncatedIndexLength); 1 <= L <= 2^64 - 2^52 - 5 and room for the index, its trailer and the
  // marker (InvalidIndexLength); the marker byte 0x1E (InvalidIndexIdent); the index trailer
  // (CorruptedIndex); the root entry (TruncatedIndex, InvalidIndexOffset) and the checksum of the
  // block it lies in (CorruptedIndex). Format faults come as InvalidFrame. Counts
  // COLUMN_SPAN_READ once opened.
  static Result<ColumnSpanHandle, ColumnSpanReadError> open(const std::filesystem::path& path);

  // Where the id index lies in a file's bytes (after its identifier): X and L from the file's
  // last 8 bytes and the marker before the index, checked as `open` checks them.
  struct IndexLocation {
    std::uint64_t at = 0;   // X
    std::uint64_t len = 0;  // L
  };
  static Result<IndexLocation, ColumnSpanCorruption> locate_index(std::span<const std::uint8_t> bytes);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t file_len() const { return bytes_.size(); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  const IdIndexNode& root() const { return root_; }
  std::uint64_t index_len() const { return index_len_; }
  // The mapping, shared by every reader of the handle.
  const platform::SharedMappedRegion& mapping() const { return map_; }

  // A fresh checksum reader over the index region, for one lookup or walk.
  std::unique_ptr<CrcBlockReader> index_reader() const;

 private:
  ColumnSpanHandle() = default;

  std::filesystem::path path_;
  platform::SharedMappedRegion map_;
  std::span<const std::uint8_t> bytes_;
  std::uint64_t index_at_ = 0;   // X
  std::uint64_t index_len_ = 0;  // L
  IdIndexNode root_;
};

class ColumnWalk;

// A reader over one data stream: its data lies in place in the mapped file.
class ColumnSpanReader {
 public:
  // Checks the stream id: offset 0 or past the end is InvalidStreamId; a stream of length 0 is
  // an empty reader at any other offset; otherwise the marker before the data (InvalidFrame with
  // InvalidStreamIdent) and the room for the data and its trailer (InvalidFrame with
  // InvalidStreamOffset); an unusable trailer is CorruptedStream.
  static Result<ColumnSpanReader, ColumnSpanReadError> open(const ColumnSpanHandle& handle,
                                                            std::uint64_t offset,
                                                            std::uint64_t len);

  // The reader over a column's descriptor stream: none when the path is not a column of the span.
  static Result<std::optional<ColumnSpanReader>, ColumnSpanReadError> read_column_by_path(
      const ColumnSpanHandle& handle, const ColumnPath& path);
  static Result<std::optional<ColumnSpanReader>, ColumnSpanReadError> read_column_by_segments(
      const ColumnSpanHandle& handle, std::span<const std::string_view> segments);

  // A walk over every node from the root (`capacity` reserves room for the path's segments).
  static ColumnWalk walk_all_columns(const ColumnSpanHandle& handle, std::size_t capacity = 0);
  // A walk over the node at `path` and its descendants; a walk that yields nothing when the path
  // is not in the index; InvalidFrame when the lookup meets a format fault.
  static Result<ColumnWalk, ColumnSpanReadError> walk_columns_under(const ColumnSpanHandle& handle,
                                                                    const ColumnPath& path);

  DataStreamId id() const { return id_; }
  std::uint64_t len() const { return id_.len; }
  const std::filesystem::path& path() const { return path_; }

  // The data bytes [start, end), unchecked; their blocks are checked by `verify`. A range outside
  // the stream is CorruptedStream.
  Result<std::span<const std::uint8_t>, ColumnSpanReadError> range(std::uint64_t start,
                                                                   std::uint64_t end);
  // The data bytes [start, end) with their blocks checked first.
  Result<std::span<const std::uint8_t>, ColumnSpanReadError> read(std::uint64_t start,
                                                                  std::uint64_t end);
  // `read(start, end)` that also copies the first n bytes to `dst` beside the checks
  // (`CrcBlockReader::read_into`).
  Result<std::span<const std::uint8_t>, ColumnSpanReadError> read_into(std::uint64_t start,
                                                                       std::uint64_t end,
                                                                       std::uint8_t* dst,
                                                                       std::uint64_t n);
  // Checks every block handed out by `range` since the last verification: CorruptedStream.
  Result<void, ColumnSpanReadError> verify();

 private:
  ColumnSpanReader() = default;
  std::filesystem::path path_;
  platform::SharedMappedRegion map_;  // keeps the bytes alive
  DataStreamId id_;
  std::unique_ptr<CrcBlockReader> crc_;
  std::unique_ptr<DeferredCRCBlockReader> deferred_;
};

// One node of a walk: its full path (valid until the next step) and, when the node is a column,
// the reader over its descriptor stream.
struct ColumnWalkItem {
  std::span<const std::string_view> path;
  std::optional<ColumnSpanReader> reader;
};

// A pre-order walk over the id index (start node first, children in sorted order). Every walk
// ends with `finish`, which checks the index blocks it read.
class ColumnWalk {
 public:
  ColumnWalk(ColumnWalk&&) noexcept = default;
  ColumnWalk& operator=(ColumnWalk&&) noexcept = default;

  // The next node, none at the end; a format fault is InvalidFrame, a descriptor stream that
  // cannot be opened is that error.
  Result<std::optional<ColumnWalkItem>, ColumnSpanReadError> next();
  // CorruptedIndex when a block the walk read fails its checksum.
  Result<void, ColumnSpanReadError> finish() &&;

 private:
  friend class ColumnSpanReader;
  explicit ColumnWalk(const ColumnSpanHandle& handle);

  ColumnSpanHandle handle_;
  std::unique_ptr<CrcBlockReader> region_;
  std::unique_ptr<IdIndexWalk> walk_;
};

// Runs `walk` to its end, handing each node to `visit` (which answers true to go on, false to
// stop, or an error), then finishes it. A CorruptedIndex from the finish wins over any other error;
// otherwise an error that ended the walk (a step's or the visitor's) comes back as
// DescendentSearch.
Result<void, ColumnSpanReadError> run_column_walk(
    ColumnWalk walk, const std::function<Result<bool>(ColumnWalkItem&)>& visit);

// Hands every node below `path` to `visit` with its classification and, for a column, its
// descriptor reader; a node whose path is not a column path ends the walk with "found column name
// was not parseable".
Result<void, ColumnSpanReadError> visit_series_columns(
    const ColumnSpanHandle& handle, const ColumnPath& path,
    const std::function<Result<bool>(const ColumnPath&, std::optional<ColumnSpanReader>&)>& visit);

// A column node whose stored path is not a column path is passed over by the walks below; one
// under the `usr` prefix is counted (COLUMN_UNRECOGNIZED_PATH).
inline void note_unrecognized_column(std::span<const std::string_view> segments) {
  if (!segments.empty() && segments[0] == "usr")
    runtime::ColumnsMetrics::cell(runtime::ColumnsMetric::kColumnUnrecognizedPath).increment();
}

// Lists every column of the span: checks the task's budget (`check_budget`, as the runtime's task
// context offers it) at every node; for each node with a descriptor whose path is a column path,
// describes the column (`describe`: the descriptor layer's decoding and text form, giving the
// row) and hands the row to `stage`, which answers true to go on.
template <class Task, class Describe, class Stage>
Result<void, ColumnSpanReadError> list_span_columns(const ColumnSpanHandle& handle, Task& task,
                                                    Describe&& describe, Stage&& stage) {
  return run_column_walk(ColumnSpanReader::walk_all_columns(handle, 0),
                         [&](ColumnWalkItem& item) -> Result<bool> {
                           OSKEL_TRY(task.check_budget());
                           if (!item.reader) return true;
                           auto path = ColumnPath::system_prefix(item.path);
                           if (!path) {
                             note_unrecognized_column(item.path);
                             return true;
                           }
                           auto row = OSKEL_TRY(describe(*path, *item.reader));
                           return stage(std::move(row));
                         });
}

// The exact column at a wanted path and the columns nested below it (with their paths relative to
// the wanted one), each decoded by `decode` (the descriptor layer's reader).
template <class Descriptor>
struct LogicalColumn {
  std::optional<Descriptor> exact;
  std::vector<std::pair<ColumnPath, Descriptor>> nested;
};
template <class Descriptor, class Decode>
Result<LogicalColumn<Descriptor>, ColumnSpanReadError> collect_logical_column(
    const ColumnSpanHandle& handle, const ColumnPath& wanted, Decode&& decode) {
  LogicalColumn<Descriptor> out;
  auto walk = OSKEL_TRY(ColumnSpanReader::walk_columns_under(handle, wanted));
  OSKEL_TRY(run_column_walk(std::move(walk), [&](ColumnWalkItem& item) -> Result<bool> {
    if (!item.reader) return true;
    auto path = ColumnPath::system_prefix(item.path);
    if (!path) {
      note_unrecognized_column(item.path);
      return true;
    }
    Descriptor descriptor = OSKEL_TRY(decode(*item.reader));
    if (path->kind == ColumnPath::Kind::System) {
      if (wanted.kind != ColumnPath::Kind::System || path->name != wanted.name)
        panic("name equal to path is a path");
      out.exact = std::move(descriptor);
    } else if (path->path == wanted.path) {
      out.exact = std::move(descriptor);
    } else {
      std::vector<std::string> rest(
          path->path.begin() + static_cast<std::ptrdiff_t>(wanted.path.size()), path->path.end());
      out.nested.emplace_back(ColumnPath::user(std::move(rest)), std::move(descriptor));
    }
    return true;
  }));
  return out;
}

// The two values of a marker column (kind 12), such as the coalescer's `statistics`: "missing
// supplemental column `{}`" when the span has no such column, "unknown marker {}" for another
// kind, or the stream's read error.
Result<std::pair<std::uint64_t, std::uint64_t>> read_supplemental_column(
    const ColumnSpanHandle& handle, const ColumnPath& column);

// The streams of a decoded column, opened for the column value readers: a numeric column's
// optional presence and its values; a one-stream column's values; a split column's streams in
// order (a split without bits, a zero reference, gets an empty reader; no splits at all is the
// error "empty splits").
struct NumericColumnStreams {
  std::optional<ColumnSpanReader> presence;
  ColumnSpanReader values;
};
Result<NumericColumnStreams, ColumnSpanReadError> open_numeric_column_streams(
    const ColumnSpanHandle& handle, DataStreamId presence, DataStreamId values);
Result<ColumnSpanReader, ColumnSpanReadError> open_value_stream_column(
    const ColumnSpanHandle& handle, DataStreamId values);
Result<std::vector<std::pair<std::string, ColumnSpanReader>>> open_split_column_streams(
    const ColumnSpanHandle& handle, std::span<const std::pair<std::string, DataStreamId>> splits);

}  // namespace oskel::bytes
