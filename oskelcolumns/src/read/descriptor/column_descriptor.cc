/*
 * Names the codes used in column descriptors, maps values to JSON types, decodes stored decimals
 * and answers simple questions about a decoded ColumnDescriptor. The descriptor readers rely on
 * the decimal decoder for their bounds, and the column description uses the names, type lists and
 * data sizes.
 */
#include "oskel/columns/read/descriptor/column_descriptor.h"

#include <string>

#include "oskel/columns/read/rle/rle_error.h"
#include "oskel/std/byte_reader.h"

namespace oskel::columns {

// Encoding numbers start at 1, so 1 maps to kNames[0] and 12 to the last entry. Other numbers give
// an empty name. The array order, its length and the range check have to change together.
std::string_view encoding_kind_name(std::uint64_t kind) {
  static constexpr std::string_view kNames[] = {"UnsignedInteger",
                                                "SignedInteger",
                                                "SignedDecimal",
                                                "DeltaUnsignedInteger",
                                                "DeltaSignedInteger",
                                                "DeltaSignedDecimal",
                                                "DictionaryString",
                                                "DirectString",
                                                "DictionaryAny",
                                                "DirectAny",
                                                "Split",
                                                "Statistics"};
  if (kind < 1 || kind > 12) return {};
  return kNames[kind - 1];
}

std::string_view monotonicity_name(Monotonicity m) {
  switch (m) {
    case Monotonicity::Unspecified: return "Unspecified";
    case Monotonicity::WeaklyIncreasing: return "WeaklyIncreasing";
    case Monotonicity::StrictlyIncreasing: return "StrictlyIncreasing";
    case Monotonicity::WeaklyDecreasing: return "WeaklyDecreasing";
    case Monotonicity::StrictlyDecreasing: return "StrictlyDecreasing";
  }
  return "Unspecified";
}

std::string_view json_value_type_name(JsonValueType t) {
  switch (t) {
    case JsonValueType::Null: return "null";
    case JsonValueType::Bool: return "bool";
    case JsonValueType::Number: return "number";
    case JsonValueType::String: return "string";
    case JsonValueType::Array: return "array";
    case JsonValueType::Object: return "object";
  }
  return "null";
}

// Each type is a single bit, so the shifted bit is itself the enum value. A bits value of 5 yields
// the types with values 1 and 4, in that order.
std::vector<JsonValueType> JsonValueTypes::list() const {
  std::vector<JsonValueType> out;
  for (unsigned bit = 0; bit < 6; ++bit) {
    if ((bits >> bit) & 1u) out.push_back(static_cast<JsonValueType>(1u << bit));
  }
  return out;
}

// Joins the names in the bit order of list(), not the order in which types were added. An empty
// set gives an empty string.
std::string JsonValueTypes::text() const {
  std::string out;
  for (JsonValueType t : list()) {
    if (!out.empty()) out += " | ";
    out += json_value_type_name(t);
  }
  return out;
}

// Several in-memory forms of a value share one JSON type, such as the borrowed and owned string
// kinds. Absent has no JSON type of its own and is reported as Null.
JsonValueType json_value_type_of(const value::Value& v) {
  using value::Kind;
  switch (v.kind()) {
    case Kind::Null: return JsonValueType::Null;
    case Kind::Bool: return JsonValueType::Bool;
    case Kind::Decimal:
    case Kind::NumberTextView:
    case Kind::NumberText:
    case Kind::UInt128: return JsonValueType::Number;
    case Kind::StrView:
    case Kind::InlineStr:
    case Kind::Str: return JsonValueType::String;
    case Kind::ObjectView:
    case Kind::Object: return JsonValueType::Object;
    case Kind::ArrayView:
    case Kind::Array: return JsonValueType::Array;
    case Kind::Absent: break;
  }
  return JsonValueType::Null;
}

// The low byte holds the sign in its top bit and the scale in its low six bits, and the next 12
// bytes hold the mantissa. A low byte of 0x82 followed by 0x7B and zeros means scale 2, negative,
// mantissa 123, so -1.23.
Result<Decimal> decode_stored_decimal(std::span<const std::uint8_t, 16> bytes) {
  // Sixteen bytes always hold the one field.
  const u128 v = *ByteReader(bytes).le128();
  const auto head = static_cast<std::uint8_t>(v);
  // When only the low byte is set, it is a small signed integer: 0x05 is 5 and 0xFF is -1. This
  // must come before the scale is read, or 0x05 would turn into a zero with scale 5.
  if (v <= 255) return Decimal::from_i64(static_cast<std::int8_t>(head));
  const std::uint32_t scale = head & 0x3F;
  // Bytes 13-15 above the mantissa.
  if ((v >> 104) != 0 || scale > Decimal::kMaxScale)
    return fail(RleError::unsupported_value_range().to_error());
  // Bytes 1-12.
  const u128 mantissa = (v >> 8) & ((u128{1} << 96) - 1);
  // from_parts can still refuse the parts, which is reported with the same error as a bad scale or
  // stray high bytes.
  auto d = Decimal::from_parts(mantissa, scale, (head & 0x80) != 0);
  if (!d) return fail(RleError::unsupported_value_range().to_error());
  return *d;
}

// The dense delta variant is a distinction made in memory by read_descriptor_body. Both unsigned
// delta variants report the same stored encoding, so the mapping does not run one to one.
EncodingKind ColumnDescriptor::encoding_kind() const {
  using V = Variant;
  switch (variant_) {
    case V::UnsignedInteger: return EncodingKind::UnsignedInteger;
    case V::SignedInteger: return EncodingKind::SignedInteger;
    case V::SignedDecimal: return EncodingKind::SignedDecimal;
    case V::DeltaUnsignedInteger:
    case V::DenseDeltaUnsignedInteger: return EncodingKind::DeltaUnsignedInteger;
    case V::DeltaSignedInteger: return EncodingKind::DeltaSignedInteger;
    case V::DeltaSignedDecimal: return EncodingKind::DeltaSignedDecimal;
    case V::DictionaryString: return EncodingKind::DictionaryString;
    case V::DirectString: return EncodingKind::DirectString;
    case V::DictionaryAny: return EncodingKind::DictionaryAny;
    case V::DirectAny: return EncodingKind::DirectAny;
    case V::Split: return EncodingKind::Split;
  }
  // Reached only if variant_ holds a value outside the enum.
  return EncodingKind::Split;
}

// Adds up the lengths of the streams the descriptor refers to. The descriptor's own bytes are left
// out, and callers that report a total size add them.
std::uint64_t ColumnDescriptor::data_size() const {
  auto presence = [](const std::optional<DataStreamId>& p) { return p ? p->len : 0; };
  if (const auto* n = numeric()) return n->values.len + presence(n->presence);
  if (const auto* d = dictionary())
    return d->offsets.len + d->lengths.len + d->text.len + presence(d->presence);
  if (const auto* t = direct()) return t->lengths.len + t->text.len + presence(t->presence);
  // What remains is a split, whose values sit in the descriptor itself, so only the row streams of
  // its parts count. A single-value split has no streams and gives 0.
  std::uint64_t total = 0;
  if (const auto* parts = split()->parts()) {
    for (const SplitDescriptorPart& p : *parts) total += p.rows.len;
  }
  return total;
}

}  // namespace oskel::columns
