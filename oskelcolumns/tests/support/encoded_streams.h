#pragma once

// Run-length streams written by hand from the run layout, and descriptors over them, for the
// tests of answers on encoded columns.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/columns/read/mask/bin_set_builder.h"
#include "oskel/columns/read/rle/rle_run.h"
#include "support/column_spans.h"
#include "support/column_values.h"

namespace oskel::columns::testing {

inline std::uint8_t singles_code(std::size_t width) {
  for (std::uint8_t c = 0; c < 8; ++c)
    if (kSinglesWidths[c] == width) return c;
  return 0;
}
inline std::uint8_t repeat_code(std::size_t width) {
  for (std::uint8_t c = 0; c < 8; ++c)
    if (kRepeatWidths[c] == width) return c;
  return 0;
}

// Singles of `width` bytes holding `values` little-endian.
inline Bytes singles(std::size_t width, const std::vector<std::uint64_t>& values) {
  const std::uint32_t header =
      (std::uint32_t{singles_code(width)} << 11) | static_cast<std::uint32_t>(values.size() - 1);
  Bytes out{static_cast<std::uint8_t>(header >> 8), static_cast<std::uint8_t>(header)};
  for (std::uint64_t v : values)
    for (std::size_t k = 0; k < width; ++k)
      out.push_back(k < 8 ? static_cast<std::uint8_t>(v >> (8 * k)) : 0);
  return out;
}

// A repeat of `count` (3 .. 2,066) copies of a value of `width` bytes.
inline Bytes repeat(std::size_t width, std::uint64_t value, std::uint32_t count) {
  Bytes out;
  if (count <= 18) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (repeat_code(width) << 4) | (count - 3)));
  } else {
    const std::uint32_t n = count - 19;
    out.push_back(static_cast<std::uint8_t>(0x40 | (repeat_code(width) << 3) | (n >> 8)));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  for (std::size_t k = 0; k < width; ++k)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A bit stream with the given rows set, as singles bytes.
inline Bytes bits(std::initializer_list<std::uint64_t> rows, std::uint64_t len) {
  std::vector<std::uint64_t> bytes((len + 7) / 8, 0);
  for (std::uint64_t r : rows) bytes[r / 8] |= std::uint64_t{1} << (r % 8);
  return singles(1, bytes);
}

inline RowMask rows_mask(std::uint64_t len, const std::set<std::uint64_t>& rows) {
  BinSetBuilder b;
  for (std::uint64_t r : rows) b.push_row_index(r);
  return RowMask::from_bin_set(std::move(b).finish(), len);
}

inline std::set<std::uint64_t> rows_of(const RowMask& m) {
  std::set<std::uint64_t> out;
  RowMaskRows rows(m);
  while (auto r = rows.next()) out.insert(*r);
  return out;
}

inline std::set<std::uint64_t> range_set(std::uint64_t start, std::uint64_t end) {
  std::set<std::uint64_t> out;
  for (std::uint64_t r = start; r < end; ++r) out.insert(r);
  return out;
}

// GCC 12 reports the descriptor variant's unused dictionary alternative as maybe uninitialized
// when it is moved here (a false positive of its variant move).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
inline ColumnDescriptor numeric_column(ColumnDescriptor::Variant v,
                                       std::optional<DataStreamId> presence, DataStreamId values,
                                       std::uint64_t count, const value::Decimal& min,
                                       const value::Decimal& max,
                                       Monotonicity mono = Monotonicity::Unspecified) {
  NumericDescriptor d;
  d.presence = presence;
  d.values = values;
  d.count = count;
  d.minimum = min;
  d.maximum = max;
  d.monotonicity = mono;
  return ColumnDescriptor(
      v, ColumnDescriptor::Payload(std::in_place_type<NumericDescriptor>, std::move(d)));
}
#pragma GCC diagnostic pop

inline value::Decimal dec(std::int64_t v) { return value::Decimal::from_i64(v); }

}  // namespace oskel::columns::testing
