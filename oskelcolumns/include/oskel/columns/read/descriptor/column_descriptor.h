#pragma once

// The decoded descriptor of one column of a column span: its encoding, where its data streams
// lie, and what readers know without touching them (value count, numeric bounds and
// monotonicity, dictionary cardinality, JSON value types). The bytes are written by the column
// span builder (`encode_column_descriptor`) in this layout; all integers little-endian:
//
//   numeric, kinds 1-6 (81 bytes): u64 kind, presence ref, values ref, u64 count, 16-byte minimum,
//     16-byte maximum, u8 monotonicity
//   dictionary, kinds 7 and 9 (88 / 89 bytes): u64 kind, presence, offsets, lengths and text refs,
//     u64 count, u64 cardinality, kind 9: u8 types
//   direct text, kinds 8 and 10 (64 / 65 bytes): u64 kind, presence, lengths and text refs,
//     u64 count, kind 10: u8 types
//   split, kind 11: parts to the end of the stream, each u64 n, n bytes of JSON text, rows ref,
//     u64 count
//   statistics record, kind 12 (the `sys` column "statistics", not a descriptor): u64 12,
//     u64 row count, optional u64 reused presence bytes
//
// A stream reference is a `DataStreamId` (offset, length): offset 0 and length 0 is no stream,
// offset 0 with another length is "invalid data stream ref". Bounds are 16 bytes: an unsigned
// (kinds 1, 4) or two's-complement (kinds 2, 5) 128-bit integer below 2^96 in magnitude, or a
// stored decimal (kinds 3, 6; `decode_stored_decimal`).
//
// A descriptor owns its lists and values and is immutable once decoded.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_format.h"
#include "oskel/std/error.h"
#include "oskel/value/value/decimal.h"
#include "oskel/value/value/value.h"

namespace oskel::bytes {
class ColumnSpanHandle;
}  // namespace oskel::bytes

namespace oskel::columns {

struct ColumnRestriction;
class RowMask;
class DistinctValues;
struct ReductionValue;
enum class ReductionOperation : std::uint8_t;

using bytes::DataStreamId;
using value::Decimal;

// The encoding kinds of the first u64 of a descriptor stream.
enum class EncodingKind : std::uint64_t {
  UnsignedInteger = 1,
  SignedInteger = 2,
  SignedDecimal = 3,
  DeltaUnsignedInteger = 4,
  DeltaSignedInteger = 5,
  DeltaSignedDecimal = 6,
  DictionaryString = 7,
  DirectString = 8,
  DictionaryAny = 9,
  DirectAny = 10,
  Split = 11,
  Statistics = 12,
};
// The name `sys_columns` shows for kinds 1 to 12; empty for any other value.
std::string_view encoding_kind_name(std::uint64_t kind);

enum class Monotonicity : std::uint8_t {
  Unspecified = 0,
  WeaklyIncreasing = 1,
  StrictlyIncreasing = 2,
  WeaklyDecreasing = 3,
  StrictlyDecreasing = 4,
};
// "Unspecified", "WeaklyIncreasing", ...
std::string_view monotonicity_name(Monotonicity m);

// One bit per JSON type; only bits 0 to 5 exist.
enum class JsonValueType : std::uint8_t {
  Null = 1,
  Bool = 2,
  Number = 4,
  String = 8,
  Array = 16,
  Object = 32,
};
inline constexpr std::uint8_t kJsonValueTypesMask = 63;

// A set of JSON value types as its byte.
struct JsonValueTypes {
  std::uint8_t bits = 0;

  static JsonValueTypes of(JsonValueType t) { return {static_cast<std::uint8_t>(t)}; }
  void add(JsonValueType t) { bits |= static_cast<std::uint8_t>(t); }
  bool contains(JsonValueType t) const { return (bits & static_cast<std::uint8_t>(t)) != 0; }
  // The single-bit types of the set, lowest bit first.
  std::vector<JsonValueType> list() const;
  // The type names joined by " | ", e.g. "number | string".
  std::string text() const;
  friend bool operator==(const JsonValueTypes&, const JsonValueTypes&) = default;
};
// "null", "bool", "number", "string", "array", "object".
std::string_view json_value_type_name(JsonValueType t);
// The JSON type of a value by its kind (never for an absent value).
JsonValueType json_value_type_of(const value::Value& v);

// A stored decimal of 16 bytes: a whole value of at most 255 is a signed byte (0x80 is -128);
// otherwise byte 0 holds the scale (bits 0-5) and the sign (bit 7), bytes 1-12 the mantissa and
// bytes 13-15 must be zero. `UnsupportedValueRange` for bad bytes or a scale above 28.
Result<Decimal> decode_stored_decimal(std::span<const std::uint8_t, 16> bytes);

struct NumericDescriptor {
  std::optional<DataStreamId> presence;
  DataStreamId values;
  std::uint64_t count = 0;
  Decimal minimum;
  Decimal maximum;
  Monotonicity monotonicity = Monotonicity::Unspecified;
};

struct DictionaryDescriptor {
  std::optional<DataStreamId> presence;
  DataStreamId offsets;
  DataStreamId lengths;
  DataStreamId text;
  std::uint64_t count = 0;
  std::uint64_t cardinality = 0;
  std::vector<JsonValueType> types;
};

struct DirectDescriptor {
  std::optional<DataStreamId> presence;
  DataStreamId lengths;
  DataStreamId text;
  std::uint64_t count = 0;
  std::vector<JsonValueType> types;
};

struct SplitDescriptorPart {
  value::Value value;
  DataStreamId rows;
  std::uint64_t count = 0;
};

// One value held by every row of the span that has a value (`Single`), or parts with their own
// rows, in stream order (`parts`; possibly none).
struct SplitDescriptor {
  struct Single {
    value::Value value;
    std::uint64_t count = 0;
  };
  std::variant<Single, std::vector<SplitDescriptorPart>> form;

  const Single* single() const { return std::get_if<Single>(&form); }
  const std::vector<SplitDescriptorPart>* parts() const {
    return std::get_if<std::vector<SplitDescriptorPart>>(&form);
  }
};

class ColumnDescriptor {
 public:
  // The decoded variants, in order. `DenseDeltaUnsignedInteger` is the kind 4 column without a
  // presence stream whose maximum fits 64 bits: its differences are added in 64-bit arithmetic.
  enum class Variant : std::uint8_t {
    UnsignedInteger,
    SignedInteger,
    SignedDecimal,
    DeltaUnsignedInteger,
    DenseDeltaUnsignedInteger,
    DeltaSignedInteger,
    DeltaSignedDecimal,
    DictionaryString,
    DirectString,
    DictionaryAny,
    DirectAny,
    Split,
  };
  using Payload =
      std::variant<NumericDescriptor, DictionaryDescriptor, DirectDescriptor, SplitDescriptor>;

  ColumnDescriptor(Variant variant, Payload payload)
      : variant_(variant), payload_(std::move(payload)) {}
  ColumnDescriptor(ColumnDescriptor&&) noexcept = default;
  ColumnDescriptor& operator=(ColumnDescriptor&&) noexcept = default;

  Variant variant() const { return variant_; }
  // The stored kind the variant comes from.
  EncodingKind encoding_kind() const;

  const NumericDescriptor* numeric() const { return std::get_if<NumericDescriptor>(&payload_); }
  const DictionaryDescriptor* dictionary() const {
    return std::get_if<DictionaryDescriptor>(&payload_);
  }
  const DirectDescriptor* direct() const { return std::get_if<DirectDescriptor>(&payload_); }
  const SplitDescriptor* split() const { return std::get_if<SplitDescriptor>(&payload_); }

  // The sum of the lengths of every data stream the descriptor references.
  std::uint64_t data_size() const;

  // Narrows `mask` to the rows of `span` that may satisfy the restriction on this column. On an
  // error the mask is not to be used.
  Result<void> restrict(const ColumnRestriction& restriction, const bytes::ColumnSpanHandle& span,
                        RowMask& mask) const;
  // The reduction of the rows the mask selects, computed on the encoded streams.
  Result<ReductionValue> reduce(ReductionOperation op, const RowMask& mask,
                                const bytes::ColumnSpanHandle& span) const;
  // The distinct values of the selected rows (dictionary and split kinds only).
  Result<DistinctValues> distinct(const RowMask& mask, const bytes::ColumnSpanHandle& span) const;
  // The number of distinct values recorded for dictionary and split kinds.
  std::optional<std::uint64_t> distinct_count() const;

 private:
  Variant variant_;
  Payload payload_;
};

}  // namespace oskel::columns
