#pragma once

// Encoding a finished column buffer into the streams and descriptor fields of one column of a
// column span, as the column span builder writes them (`bytes::EncodedColumn`):
//
//   Numbers                  numeric (kinds 1-3 by the values' signedness; 4-6 with differences),
//                            or a one-part split when the column holds exactly one value
//   Booleans                 split: the part "false", then "true", each with its rows
//   StringDictionary,        direct text when more than four fifths of the values are distinct,
//   JsonDictionary           else a dictionary when more than 3 are, else a split with one part
//                            per distinct value, in order of first appearance
//   Strings, JsonTexts       direct text
//
// A presence stream is left out when every row has a value, a split part's rows when the part
// holds every row. The JSON forms carry their value types (kinds 9, 10); the string forms none.

#include <cstdint>
#include <optional>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/columns/write/column_buffer.h"
#include "oskel/columns/write/rle_value_buffer.h"

namespace oskel::columns {

// An encoded column together with the bytes its streams view.
class EncodedColumnData {
 public:
  EncodedColumnData() = default;
  EncodedColumnData(EncodedColumnData&&) noexcept = default;
  EncodedColumnData& operator=(EncodedColumnData&&) noexcept = default;
  EncodedColumnData(const EncodedColumnData&) = delete;
  EncodedColumnData& operator=(const EncodedColumnData&) = delete;

  const bytes::EncodedColumn& column() const { return column_; }
  bytes::EncodedColumn& column() { return column_; }
  // Keeps `bytes` and answers a view of them (valid as long as this object, moves included).
  std::span<const std::uint8_t> keep(std::vector<std::uint8_t> bytes);

 private:
  std::vector<std::vector<std::uint8_t>> storage_;
  bytes::EncodedColumn column_;
};

// The encoded runs of a run-length buffer.
std::vector<std::uint8_t> encode_rle(Signedness s, const RleValueBuffer& runs);

// The buffer encoded over `row_count` rows; the buffer is spent.
EncodedColumnData encode_column_buffer(ColumnBuffer&& buffer, std::uint64_t row_count);

// Numbers (first value then differences when `delta`): numeric, or a one-part split holding the
// JSON text of the value when `count` is 1. `presence` is the finished bitmap, none when every
// row has a value.
EncodedColumnData encode_numbers(RleValueBuffer values, std::uint64_t count,
                                 std::optional<RleValueBuffer> presence, const Decimal& minimum,
                                 const Decimal& maximum, bool delta, Monotonicity monotonicity);

// The monotonicity code of order flags: 0 unless monotonic; strictly: 2 x direction; else 0, 1
// or 3 for no direction, increasing, decreasing.
Monotonicity monotonicity_of(bool monotonic, bool strictly, std::uint8_t direction);

}  // namespace oskel::columns
