#pragma once

// Cached rowsets: the rows a cacheable plan fragment produced, kept so that a later query with
// the same fragment over the same data can replay them.
//
// A rowset is its rows' data-frame bytes back to back (oskel/value/json/dataframe.h), nothing
// before, between or after them, and beside the bytes (never in them) the number of columns of
// every row. Each column entry is 0x01 (absent) or 0x03, a u32 little-endian length L and L bytes
// of JSON text; a row's length is known only by walking its columns.
//
// Recording: a `RowsetCacheBuffer` collects rows as raw bytes within two limits (a row of at most
// 512 bytes, a rowset of at most 524,288 bytes). The first refusal marks the rowset discarded,
// counts the work spent on it so far once in ROWSET_CACHE_DISCARDED_WORK_BYTES, and every later
// offer is refused too: a discarded rowset is never stored, so growing it further is waste.
// `encode_cached_rowset` turns a buffer that was never refused into an `EncodedRowset`: the bytes
// moved into one exactly sized, shared, immutable buffer.
//
// Replay: each reader (`CachedRowset`) has its own position and hands out views into the shared
// bytes without copying. The bytes are measured as they are read; a malformed entry (a type byte
// other than 1 or 3, a truncated length, a length running past the end) is an error value, and
// the reader stays where it was.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/value/json/dataframe.h"

namespace oskel::queries {

// The largest serialized row that may be cached, and the largest rowset.
inline constexpr std::size_t kMaxCachedRowBytes = 512;
inline constexpr std::size_t kMaxCachedRowsetBytes = 524'288;

inline constexpr ErrorDomain kCachedRowsetDomain{"cached rowset", ErrorCategory::kInternal};

class CachedRowsetError : public TableError<CachedRowsetError> {
 public:
  enum class Kind : int { Corrupted, ZeroColumns };
  static constexpr const ErrorDomain& kDomain = kCachedRowsetDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Corrupted", "rowset cache contains corrupted buffer", {}, ErrorDebugForm::kCause},
      {"ZeroColumns", "a rowset of {len} bytes cannot have zero columns", {"len"}},
  };
  static CachedRowsetError corrupted(Error cause) {
    return {Kind::Corrupted, {}, std::move(cause)};
  }
  static CachedRowsetError zero_columns(std::uint64_t len) { return {Kind::ZeroColumns, {len}}; }

 private:
  friend TableError;
  using TableError::TableError;
};

// Shared, immutable rowset bytes; copies share one buffer (a reference count). Empty bytes hold
// no buffer at all.
class RowsetBytes {
 public:
  RowsetBytes() = default;
  // A buffer holding a copy of `bytes` (none when empty).
  static RowsetBytes copy_of(std::string_view bytes);

  RowsetBytes(const RowsetBytes& o) noexcept : buffer_(o.buffer_) {
    if (buffer_ != nullptr) buffer_->add_ref();
  }
  RowsetBytes(RowsetBytes&& o) noexcept : buffer_(std::exchange(o.buffer_, nullptr)) {}
  RowsetBytes& operator=(RowsetBytes o) noexcept {
    std::swap(buffer_, o.buffer_);
    return *this;
  }
  ~RowsetBytes() {
    if (buffer_ != nullptr) buffer_->release();
  }

  std::string_view view() const {
    return buffer_ == nullptr ? std::string_view()
                              : std::string_view(buffer_->data(), buffer_->size());
  }
  std::size_t size() const { return buffer_ == nullptr ? 0 : buffer_->size(); }
  bool empty() const { return size() == 0; }
  // Whether two values share one buffer (for tests of the no-copy paths).
  bool shares_with(const RowsetBytes& o) const {
    return buffer_ != nullptr && buffer_ == o.buffer_;
  }
  // A frame that borrows one row of these bytes and holds a reference of its own.
  value::EncodedRow frame(std::string_view row) const;

 private:
  value::SharedRowBuffer* buffer_ = nullptr;
};

// A finished rowset: shared bytes and the column count of every row. Invariant: the column
// count is not 0, or the bytes are empty.
struct EncodedRowset {
  RowsetBytes bytes;
  std::size_t n_cols = 0;

  // The rowset's byte size, as the rowset cache accounts it.
  std::size_t byte_size() const { return bytes.size(); }

  // A rowset over a copy of bytes made elsewhere (another node's, say); rows of zero columns
  // with bytes are refused (ZeroColumns). The bytes are checked as they are read.
  static Result<EncodedRowset> adopt(std::string_view bytes, std::size_t n_cols);
};

// The rows being recorded.
class RowsetCacheBuffer final : public value::RowsetCacheAppender {
 public:
  explicit RowsetCacheBuffer(std::size_t n_cols) : n_cols_(n_cols) {}

  // Appends one serialized row (true), or refuses it (false): a row longer than 512 bytes, a
  // rowset of zero columns, a total beyond 524,288 bytes, or a rowset already refused once.
  bool try_append(std::string_view row) override;

  std::size_t n_cols() const { return n_cols_; }
  bool overflow() const { return overflow_; }
  std::string_view bytes() const { return bytes_; }

 private:
  friend EncodedRowset encode_cached_rowset(RowsetCacheBuffer&& buffer);
  std::string bytes_;
  std::size_t n_cols_;
  bool overflow_ = false;
};

// The buffer's rows as a finished rowset. Encoding a refused buffer is a broken invariant (the
// recorder drops such a buffer) and stops the program with "assertion failed: !self.overflow".
EncodedRowset encode_cached_rowset(RowsetCacheBuffer&& buffer);

// One reader of a finished rowset, positioned at its first row.
class CachedRowset {
 public:
  // Zero columns with bytes stops the program with "assertion failed: n_cols != 0 ||
  // rows.len() == 0" (`EncodedRowset::adopt` refuses such bytes from outside).
  explicit CachedRowset(EncodedRowset rowset);

  const EncodedRowset& rowset() const { return rowset_; }
  std::size_t position() const { return position_; }

 private:
  friend Result<std::optional<std::string_view>> decode_cached_rowset(CachedRowset& rowset);
  EncodedRowset rowset_;
  std::size_t position_ = 0;
};

// The next row as a view into the shared bytes (valid while any copy of the rowset lives), or
// none at the end; a malformed row is a Corrupted error and the reader does not move.
Result<std::optional<std::string_view>> decode_cached_rowset(CachedRowset& rowset);

}  // namespace oskel::queries
