/*
 * Decodes runs of a run-length encoded byte stream: a header gives the kind, value width and
 * count, and the payload is then taken from the same cursor. Singles carry one value per count,
 * repeats a single value for the whole run. The other functions turn little-endian value bytes
 * into decimals or unsigned integers.
 */
#include "oskel/columns/read/rle/rle_run.h"

#include "oskel/columns/read/descriptor/column_data_error.h"

namespace oskel::columns {

Result<RleRun> read_rle_run_header(StreamCursor& cursor) {
  // Whatever keeps the header from being read is reported as one missing byte.
  auto incomplete = [] { return fail(RleError::incomplete_header(1).to_error()); };
  auto first = cursor.take_u8();
  if (!first) return incomplete();
  RleRun run;
  const std::uint8_t b0 = *first;
  if ((b0 & 0x80) != 0) {
    // One-byte form: three bits of width code, then four bits holding the count less 3, so counts
    // run from 3 to 18. 0x92 gives width code 1 and count 2 + 3 = 5.
    run.kind = RleRunKind::ShortRepeat;
    run.width = kRepeatWidths[(b0 >> 4) & 7];
    run.count = (b0 & 0x0F) + 3u;
    return run;
  }
  auto second = cursor.take_u8();
  if (!second) return incomplete();
  // Two-byte form, high byte first: bit 14 picks repeat or singles, bits 13 to 11 are the width
  // code, the low 11 bits the count less its base. 0x48 0x05 is a repeat with width code 1 and
  // count 5 + 19 = 24.
  const std::uint32_t header = (std::uint32_t{b0} << 8) | *second;
  const std::uint32_t code = (header >> 11) & 7;
  const std::uint32_t n = header & 0x7FF;
  if ((header & 0x4000) != 0) {
    run.kind = RleRunKind::LongRepeat;
    run.width = kRepeatWidths[code];
    run.count = n + 19;
  } else {
    run.kind = RleRunKind::Singles;
    run.width = kSinglesWidths[code];
    run.count = n + 1;
  }
  return run;
}

Result<std::optional<RleRun>> read_rle_run(StreamCursor& cursor) {
  // Ending between two runs is the normal end and gives an empty optional; ending inside a header
  // is an error.
  if (cursor.at_end()) return std::optional<RleRun>();
  RleRun run = OSKEL_TRY(read_rle_run_header(cursor));
  const std::uint64_t size =
      run.is_repeat() ? run.width : std::uint64_t{run.width} * std::uint64_t{run.count};
  run.payload = OSKEL_TRY(cursor.take(size));
  return std::optional<RleRun>(run);
}

namespace {

constexpr u128 kLimit96 = u128{1} << 96;

}  // namespace

Result<value::Decimal> unsigned_le_to_decimal(std::span<const std::uint8_t> bytes) {
  const u128 v = le_zero_extend(bytes.data(), bytes.size() > 16 ? 16 : bytes.size());
  if (v >= kLimit96) return fail(RleError::unsupported_value_range().to_error());
  return *value::Decimal::from_parts(v, 0, false);
}

Result<value::Decimal> sign_extend_le_to_decimal(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return value::Decimal();
  const i128 v = le_sign_extend(bytes.data(), bytes.size() > 16 ? 16 : bytes.size());
  // The magnitude of the most negative value does not fit i128; it is out of range anyway.
  const bool negative = v < 0;
  // Unsigned subtraction wraps, so -1, cast to 2^128 - 1, gets magnitude 1.
  const u128 magnitude = negative ? u128(0) - static_cast<u128>(v) : static_cast<u128>(v);
  if (magnitude >= kLimit96) return fail(RleError::unsupported_value_range().to_error());
  return *value::Decimal::from_parts(magnitude, 0, negative);
}

Result<std::uint64_t> le_value_to_u64(const std::uint8_t* p, std::size_t w) {
  switch (w) {
    case 0: return 0;
    case 1: return p[0];
    case 2: return load_u16_le(p);
    case 8: return load_u64_le(p);
    default: break;
  }
  const u128 v = le_zero_extend(p, w);
  // The wider limit is tested first: 2^96 and above reports an unsupported range, and values from
  // 2^64 up to there report that u64 cannot hold them.
  if (v >= kLimit96) return fail(RleError::unsupported_value_range().to_error());
  if (v > UINT64_MAX) return fail(ColumnDataError::not_representable("u64").to_error());
  return static_cast<std::uint64_t>(v);
}

Result<std::uint16_t> le_value_to_u16(const std::uint8_t* p, std::size_t w) {
  switch (w) {
    case 0: return 0;
    case 1: return p[0];
    case 2: return load_u16_le(p);
    default: break;
  }
  const u128 v = le_zero_extend(p, w);
  if (v >= kLimit96) return fail(RleError::unsupported_value_range().to_error());
  if (v > UINT16_MAX) return fail(ColumnDataError::not_representable("u16").to_error());
  return static_cast<std::uint16_t>(v);
}

}  // namespace oskel::columns
