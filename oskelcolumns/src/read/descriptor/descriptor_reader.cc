/*
 * Decodes column descriptors and statistics records from a stream cursor. An encoding number comes
 * first and selects the body layout, and the small readers below then take the fields one after
 * another. Since every take moves the cursor, the order of the statements is the stored format and
 * must not be rearranged. The first failure is returned at once, leaving a cursor passed by
 * reference somewhere inside the record.
 */
#include "oskel/columns/read/descriptor/descriptor_reader.h"

#include <string_view>

#include "oskel/columns/read/descriptor/column_data_error.h"
#include "oskel/columns/read/rle/rle_run.h"
#include "oskel/value/json/read_complete.h"

namespace oskel::columns {

namespace {

using DK = ColumnDataError::Kind;

// A reference field: both words are always taken.
Result<std::optional<DataStreamId>> read_optional_ref(StreamCursor& cursor) {
  const std::uint64_t offset = OSKEL_TRY(cursor.take_u64());
  const std::uint64_t len = OSKEL_TRY(cursor.take_u64());
  // The offset alone decides whether a stream exists. 0 and 0 means none, 0 with length 8 is an
  // error, and offset 64 with length 0 is a valid reference to an empty stream.
  if (offset != 0) return std::optional<DataStreamId>(DataStreamId{offset, len});
  if (len != 0) return fail(column_data_error(DK::InvalidDataStreamRef));
  return std::optional<DataStreamId>();
}

// The caller picks the error for a missing stream, so the message names the field. A malformed
// pair keeps the error from read_optional_ref.
Result<DataStreamId> read_required_ref(StreamCursor& cursor, DK missing) {
  auto ref = OSKEL_TRY(read_optional_ref(cursor));
  if (!ref) return fail(column_data_error(missing));
  return *ref;
}

// Says how the 16 bytes of a minimum or maximum are to be read. The bytes do not tell, so the form
// follows from the encoding.
enum class BoundForm : std::uint8_t { Unsigned, Signed, Decimal };

Result<Decimal> read_bound(StreamCursor& cursor, BoundForm form) {
  const std::array<std::uint8_t, 16> b = OSKEL_TRY(cursor.take_16());
  switch (form) {
    case BoundForm::Unsigned: return unsigned_le_to_decimal(b);
    case BoundForm::Signed: return sign_extend_le_to_decimal(b);
    case BoundForm::Decimal: return decode_stored_decimal(b);
  }
  return Decimal();
}

Result<NumericDescriptor> read_numeric(StreamCursor& cursor, BoundForm form) {
  NumericDescriptor d;
  d.presence = OSKEL_TRY(read_optional_ref(cursor));
  d.values = OSKEL_TRY(read_required_ref(cursor, DK::NumericRequiresValues));
  d.count = OSKEL_TRY(cursor.take_u64());
  d.minimum = OSKEL_TRY(read_bound(cursor, form));
  d.maximum = OSKEL_TRY(read_bound(cursor, form));
  const std::uint8_t m = OSKEL_TRY(cursor.take_u8());
  // Must come before the cast, since a byte such as 5 matches no Monotonicity value.
  if (m > 4) return fail(column_data_error(DK::UnrecognizedMonotonicity));
  d.monotonicity = static_cast<Monotonicity>(m);
  return d;
}

Result<std::vector<JsonValueType>> read_types(StreamCursor& cursor) {
  const std::uint8_t b = OSKEL_TRY(cursor.take_u8());
  // Rejects bytes above the mask of known types. A byte of 0 passes and gives an empty list.
  if (b > kJsonValueTypesMask) return fail(column_data_error(DK::InvalidJsonValueTypes));
  return JsonValueTypes{b}.list();
}

Result<DictionaryDescriptor> read_dictionary(StreamCursor& cursor, bool typed) {
  DictionaryDescriptor d;
  d.presence = OSKEL_TRY(read_optional_ref(cursor));
  d.offsets = OSKEL_TRY(read_required_ref(cursor, DK::DictionaryRequiresOffsets));
  d.lengths = OSKEL_TRY(read_required_ref(cursor, DK::DictionaryRequiresLengths));
  d.text = OSKEL_TRY(read_required_ref(cursor, DK::DictionaryRequiresText));
  d.count = OSKEL_TRY(cursor.take_u64());
  d.cardinality = OSKEL_TRY(cursor.take_u64());
  // Only the Any encodings store a type byte. Reading one for a string dictionary would consume a
  // byte that is not part of its layout, so the type is filled in here instead.
  if (typed) {
    d.types = OSKEL_TRY(read_types(cursor));
  } else {
    d.types = {JsonValueType::String};
  }
  return d;
}

// Laid out like a dictionary but without offsets and cardinality.
Result<DirectDescriptor> read_direct(StreamCursor& cursor, bool typed) {
  DirectDescriptor d;
  d.presence = OSKEL_TRY(read_optional_ref(cursor));
  d.lengths = OSKEL_TRY(read_required_ref(cursor, DK::DirectWithoutLengths));
  d.text = OSKEL_TRY(read_required_ref(cursor, DK::DirectWithoutText));
  d.count = OSKEL_TRY(cursor.take_u64());
  if (typed) {
    d.types = OSKEL_TRY(read_types(cursor));
  } else {
    d.types = {JsonValueType::String};
  }
  return d;
}

// The number of parts is not stored, so the loop runs to the end of the cursor, which therefore
// has to end where the descriptor does. Each part is a text length, the JSON text, a row reference
// and a count.
Result<SplitDescriptor> read_split(StreamCursor& cursor) {
  std::vector<SplitDescriptorPart> parts;
  bool some_without_rows = false;
  while (!cursor.at_end()) {
    const std::uint64_t n = OSKEL_TRY(cursor.take_u64());
    // A length beyond what is left fails in the take; nothing is reserved for it first.
    std::span<const std::uint8_t> text = OSKEL_TRY(cursor.take(n));
    const std::string_view json(reinterpret_cast<const char*>(text.data()), text.size());
    value::Value v = OSKEL_TRY(value::parse_json_bytes(json));
    std::optional<DataStreamId> rows = OSKEL_TRY(read_optional_ref(cursor));
    const std::uint64_t count = OSKEL_TRY(cursor.take_u64());
    if (!rows) some_without_rows = true;
    // The default reference for missing rows never reaches a result: such a list either fails
    // below or becomes a Single, which carries no rows.
    parts.push_back(SplitDescriptorPart{std::move(v), rows.value_or(DataStreamId{}), count});
  }
  // A part without a row stream claims the column's values for itself, which is only possible when
  // it is the sole part. Two or more parts must each say which rows are theirs.
  if (some_without_rows && parts.size() >= 2)
    return fail(column_data_error(DK::SplitsNotMutuallyExclusive));
  // The check above leaves exactly one part here, so parts[0] exists.
  if (some_without_rows) {
    return SplitDescriptor{SplitDescriptor::Single{std::move(parts[0].value), parts[0].count}};
  }
  // A sole part that does have a row stream stays a list of one, and a body with no bytes gives an
  // empty list.
  return SplitDescriptor{std::move(parts)};
}

}  // namespace

// Expects the encoding number to have been taken already. The cursor is passed by reference, so
// the caller's position moves along.
Result<ColumnDescriptor> read_descriptor_body(EncodingKind kind, StreamCursor& cursor) {
  using V = ColumnDescriptor::Variant;
  switch (kind) {
    case EncodingKind::UnsignedInteger:
      return ColumnDescriptor(V::UnsignedInteger,
                              OSKEL_TRY(read_numeric(cursor, BoundForm::Unsigned)));
    case EncodingKind::SignedInteger:
      return ColumnDescriptor(V::SignedInteger, OSKEL_TRY(read_numeric(cursor, BoundForm::Signed)));
    case EncodingKind::SignedDecimal:
      return ColumnDescriptor(V::SignedDecimal,
                              OSKEL_TRY(read_numeric(cursor, BoundForm::Decimal)));
    case EncodingKind::DeltaUnsignedInteger: {
      NumericDescriptor d = OSKEL_TRY(read_numeric(cursor, BoundForm::Unsigned));
      // Dense needs a value in every row, hence no presence stream, and a maximum that fits 64
      // bits: 18446744073709551615 qualifies and one more does not. It has to be worked out before
      // d is moved from.
      const bool dense = !d.presence && d.maximum.coefficient() <= UINT64_MAX;
      return ColumnDescriptor(dense ? V::DenseDeltaUnsignedInteger : V::DeltaUnsignedInteger,
                              std::move(d));
    }
    case EncodingKind::DeltaSignedInteger:
      return ColumnDescriptor(V::DeltaSignedInteger,
                              OSKEL_TRY(read_numeric(cursor, BoundForm::Signed)));
    case EncodingKind::DeltaSignedDecimal:
      return ColumnDescriptor(V::DeltaSignedDecimal,
                              OSKEL_TRY(read_numeric(cursor, BoundForm::Decimal)));
    case EncodingKind::DictionaryString:
      return ColumnDescriptor(V::DictionaryString, OSKEL_TRY(read_dictionary(cursor, false)));
    case EncodingKind::DirectString:
      return ColumnDescriptor(V::DirectString, OSKEL_TRY(read_direct(cursor, false)));
    case EncodingKind::DictionaryAny:
      return ColumnDescriptor(V::DictionaryAny, OSKEL_TRY(read_dictionary(cursor, true)));
    case EncodingKind::DirectAny:
      return ColumnDescriptor(V::DirectAny, OSKEL_TRY(read_direct(cursor, true)));
    case EncodingKind::Split: return ColumnDescriptor(V::Split, OSKEL_TRY(read_split(cursor)));
    // A statistics record is not a column, so it shares the unknown encoding error with numbers
    // outside the enum.
    case EncodingKind::Statistics: break;
  }
  return fail(ColumnDataError::unknown_encoding(static_cast<std::uint64_t>(kind)).to_error());
}

Result<ColumnDescriptor> read_column_descriptor(StreamCursor cursor) {
  const std::uint64_t kind = OSKEL_TRY(cursor.take_u64());
  // Checked before the cast. Number 12 is left out because it marks a statistics record, which
  // read_statistics_record handles.
  if (kind < 1 || kind > 11) return fail(ColumnDataError::unknown_encoding(kind).to_error());
  return read_descriptor_body(static_cast<EncodingKind>(kind), cursor);
}

Result<StatisticsRecord> read_statistics_body(StreamCursor& cursor) {
  StatisticsRecord r;
  r.row_count = OSKEL_TRY(cursor.take_u64());
  // The second field is optional: a record that ends after the row count is complete, and
  // reused_presence_bytes then keeps its initial value.
  if (!cursor.at_end()) r.reused_presence_bytes = OSKEL_TRY(cursor.take_u64());
  return r;
}

// The marker sits where a column has its encoding number, so a column descriptor passed in by
// mistake fails here instead of having its fields read as a row count.
Result<StatisticsRecord> read_statistics_record(StreamCursor cursor) {
  const std::uint64_t marker = OSKEL_TRY(cursor.take_u64());
  if (marker != static_cast<std::uint64_t>(EncodingKind::Statistics))
    return fail(ColumnDataError::unknown_marker(marker).to_error());
  return read_statistics_body(cursor);
}

}  // namespace oskel::columns
