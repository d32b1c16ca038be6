#pragma once

// Writes a column span (format: column_span_format.h) front to back into a temporary file: each
// column's already encoded streams, its descriptor stream and its id index entry; at the end the
// padding, the id index, its trailer and its length. Checksums are computed as the bytes pass
// through one 8,192-byte buffer, so nothing is read back. `finish` syncs the file and renames it
// to its final name; a builder dropped before that removes its file, so a failed build never
// leaves a file under the final name.
//
// A builder belongs to one task. After any error the caller drops it; a builder whose write
// failed is poisoned and stops the program when used again.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "oskel/bytes/persistent/column_path_index.h"
#include "oskel/bytes/persistent/column_span/column_span_builder_error.h"
#include "oskel/bytes/persistent/column_span/column_span_format.h"
#include "oskel/bytes/persistent/crc_block.h"
#include "oskel/bytes/persistent/file_writer.h"
#include "oskel/std/error.h"
#include "oskel/std/option_cell.h"

namespace oskel::bytes {

// Run-length bits as the column encoders produce them (a presence stream or one split's bits):
// the number of rows they cover and their encoded bytes, which are also what two equal presence
// streams share.
struct EncodedBits {
  std::uint64_t count = 0;
  std::span<const std::uint8_t> runs;
};

// The presence deduplication state of one span, owned by the caller and filled by the column
// encoders: an earlier presence stream with the same count and runs, and the record of a newly
// written one.
class PresenceDedup {
 public:
  virtual ~PresenceDedup() = default;
  virtual std::optional<DataStreamId> find(std::uint64_t count,
                                           std::span<const std::uint8_t> runs) = 0;
  virtual void record(std::uint64_t count, std::span<const std::uint8_t> runs, DataStreamId id) = 0;
};

// Encoded columns, one per column kind, with the bytes of their streams as the column encoders
// wrote them.
struct EncodedNumericColumn {
  std::uint8_t value_form = 0;  // 0 unsigned, 1 signed, 2 decimal
  bool system = false;          // the coalescer's own timestamp and sequence columns
  std::optional<EncodedBits> presence;
  std::span<const std::uint8_t> values;
  std::uint64_t count = 0;
  std::array<std::uint8_t, 16> min{};
  std::array<std::uint8_t, 16> max{};
  std::uint8_t monotonicity = 0;
};
struct EncodedDictionaryColumn {
  std::optional<EncodedBits> presence;
  std::span<const std::uint8_t> offsets, lengths, text;
  std::uint64_t count = 0;
  std::uint64_t distinct = 0;
  std::optional<std::uint8_t> types;
};
struct EncodedDirectTextColumn {
  std::optional<EncodedBits> presence;
  std::span<const std::uint8_t> lengths, text;
  std::uint64_t count = 0;
  std::optional<std::uint8_t> types;
};
struct EncodedSplitColumn {
  struct Split {
    std::string name;
    std::optional<std::span<const std::uint8_t>> bits;  // none: the split has no bits
    std::uint64_t count = 0;
  };
  std::vector<Split> splits;
};
using EncodedColumn = std::variant<EncodedNumericColumn, EncodedDictionaryColumn,
                                   EncodedDirectTextColumn, EncodedSplitColumn>;

// The descriptor bytes of a column whose streams were written at `refs` (in the column's stream
// order; none for an absent stream).
std::vector<std::uint8_t> encode_column_descriptor(const EncodedColumn& column,
                                                   std::span<const DataStreamId> refs);

// A completed column span under its final name.
struct BuiltColumnSpan {
  std::filesystem::path path;
  std::uint64_t file_length = 0;
};

class ColumnSpanBuilder;

// One data stream being written: its marker is out; data goes through the builder's buffer and
// the stream's checksums.
class ColumnStreamWriter {
 public:
  Result<void, ColumnSpanBuilderError> write(std::span<const std::uint8_t> bytes);
  // Writes the trailer; the stream's id.
  Result<DataStreamId, ColumnSpanBuilderError> finish() &&;

 private:
  friend class ColumnSpanBuilder;
  explicit ColumnStreamWriter(ColumnSpanBuilder& builder) : builder_(&builder) {}
  ColumnSpanBuilder* builder_;
  CrcBlockWriter crc_{kColumnBlockSize};
  std::uint64_t len_ = 0;
};

class ColumnSpanBuilder {
 public:
  // Creates the file at `temp_path` (it must not exist) and writes the identifier: `Create` when
  // the file cannot be created, `FileInit` when the identifier cannot be written (the file then
  // stays at its temporary path).
  static Result<ColumnSpanBuilder, ColumnSpanBuilderError> create(std::filesystem::path temp_path);

  ColumnSpanBuilder(ColumnSpanBuilder&& other) noexcept;
  ColumnSpanBuilder& operator=(ColumnSpanBuilder&&) = delete;
  ColumnSpanBuilder(const ColumnSpanBuilder&) = delete;
  ~ColumnSpanBuilder();

  // Writes one column: its streams (presence deduplicated through `dedup`), its descriptor, and
  // its index entry. A failed write returns `Write` at once; the streams already written stay in
  // the file, unindexed.
  Result<void, ColumnSpanBuilderError> write_columns(const ColumnPath& path,
                                                     const EncodedColumn& column,
                                                     PresenceDedup& dedup);
  // Writes a column that has only a marker descriptor (kind 12) with two values.
  Result<void, ColumnSpanBuilderError> write_marker_column(const ColumnPath& path,
                                                           std::uint64_t first,
                                                           std::uint64_t second);

  // Completes the file and moves it to `target` (replacing a file there): none when no column was
  // written (no file is produced), else the final path and length. Errors: `Write` (padding and
  // index), `Sync`, `Commit` (the rename, without a path), `Dirsync` (the target's directory could
  // not be synced: the target is removed again). On every error the temporary file is removed.
  Result<std::optional<BuiltColumnSpan>, ColumnSpanBuilderError> finish(
      const std::filesystem::path& target) &&;

  // Begins one data stream (writes its marker).
  Result<ColumnStreamWriter, ColumnSpanBuilderError> begin_stream();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t position() const { return position_; }

 private:
  friend class ColumnStreamWriter;

  // The 8,192-byte buffer in front of the file.
  using WriteBuffer = BufferedFileWriter;
  static constexpr std::size_t kWriteBufferCapacity = 8192;
  // The writing of the file's pages to the device is started after every run of this many bytes
  // handed to the file, so that the sync in `finish` waits only for the last of them.
  static constexpr std::uint64_t kWritebackRun = std::uint64_t{1} << 20;

  ColumnSpanBuilder(std::filesystem::path path, FileWriter writer);

  Result<void, ColumnSpanBuilderError> append(std::span<const std::uint8_t> bytes);
  Result<DataStreamId, ColumnSpanBuilderError> write_stream(std::span<const std::uint8_t> bytes);
  Result<std::optional<DataStreamId>, ColumnSpanBuilderError> write_presence(
      const std::optional<EncodedBits>& bits, PresenceDedup& dedup);
  void insert_column(const ColumnPath& path, DataStreamId descriptor);
  Result<std::optional<BuiltColumnSpan>, ColumnSpanBuilderError> finish_here(
      const std::filesystem::path& target);
  Result<std::uint64_t, ColumnSpanBuilderError> complete_file(const std::filesystem::path& target);

  std::filesystem::path path_;
  OptionCell<WriteBuffer> buffer_;
  std::uint64_t position_ = 8;
  // The bytes appended (the identifier included) and the end of those whose writeback started.
  std::uint64_t appended_ = 8;
  std::uint64_t writeback_end_ = 0;
  bool poisoned_ = false;
  OptionCell<IdIndexBuilder> index_;
  const char* name_ = "ColumnSpanBuilder";
  bool finished_ = false;
  bool owns_file_ = true;  // false once moved from
};

}  // namespace oskel::bytes
