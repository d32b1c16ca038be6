/*
 * Collects encoded rows into one bounded byte string and later reads them back one at a time. A
 * RowsetCacheBuffer takes rows until one is refused, encode_cached_rowset turns it into an
 * EncodedRowset, and a CachedRowset walks that by measuring each row from the front, as the rows
 * are appended with nothing between them.
 */
#include "oskel/queries/rowset_cache/cached_rowset.h"

#include "oskel/runtime/engine_metrics.h"
#include "oskel/std/panic.h"

namespace oskel::queries {
namespace {

constexpr std::size_t kDiscardedWorkBytes = 23;  // ROWSET_CACHE_DISCARDED_WORK_BYTES

}  // namespace

RowsetBytes RowsetBytes::copy_of(std::string_view bytes) {
  RowsetBytes out;
  if (!bytes.empty()) out.buffer_ = value::SharedRowBuffer::create(bytes);
  return out;
}

value::EncodedRow RowsetBytes::frame(std::string_view row) const {
  if (buffer_ == nullptr) return value::EncodedRow::borrowed(row);
  return value::EncodedRow::shared(buffer_, row);
}

Result<EncodedRowset> EncodedRowset::adopt(std::string_view bytes, std::size_t n_cols) {
  if (n_cols == 0 && !bytes.empty()) {
    return fail(CachedRowsetError::zero_columns(bytes.size()).to_error());
  }
  return EncodedRowset{RowsetBytes::copy_of(bytes), n_cols};
}

bool RowsetCacheBuffer::try_append(std::string_view row) {
  if (overflow_) return false;
  // With zero columns even an empty row is refused, since decoding yields no rows for such a
  // rowset.
  if (row.size() <= kMaxCachedRowBytes && n_cols_ != 0 &&
      bytes_.size() + row.size() <= kMaxCachedRowsetBytes) {
    bytes_.append(row);
    return true;
  }
  // The work spent on this rowset is lost once, whatever is offered after.
  runtime::QueryMetrics::get().cells[kDiscardedWorkBytes].add(bytes_.size());
  // One refusal is final: later rows are turned away even if they would fit, so no row is stored
  // after a gap.
  overflow_ = true;
  return false;
}

EncodedRowset encode_cached_rowset(RowsetCacheBuffer&& buffer) {
  if (buffer.overflow_) panic("assertion failed: !self.overflow");
  EncodedRowset out{RowsetBytes::copy_of(buffer.bytes_), buffer.n_cols_};
  // Swapping with an empty string gives the capacity back too, which clear() need not do.
  std::string().swap(buffer.bytes_);
  return out;
}

CachedRowset::CachedRowset(EncodedRowset rowset) : rowset_(std::move(rowset)) {
  if (rowset_.n_cols == 0 && !rowset_.bytes.empty()) {
    panic("assertion failed: n_cols != 0 || rows.len() == 0");
  }
}

Result<std::optional<std::string_view>> decode_cached_rowset(CachedRowset& reader) {
  const std::string_view rows = reader.rowset_.bytes.view();
  if (reader.rowset_.n_cols == 0 || reader.position_ == rows.size()) {
    return std::optional<std::string_view>();
  }
  if (reader.position_ > rows.size()) panic("invalid range");
  const std::string_view rest = rows.substr(reader.position_);
  auto len = value::dataframe_row_len(rest, reader.rowset_.n_cols);
  if (!len) return fail(CachedRowsetError::corrupted(std::move(len).error()).to_error());
  // Moves on only after a row was measured, so a corrupted row gives the same failure on the next
  // call.
  reader.position_ += *len;
  return std::optional<std::string_view>(rest.substr(0, *len));
}

}  // namespace oskel::queries
