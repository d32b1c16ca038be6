/*
 * Represents damage found in a column span's index or streams as a kind plus up to two 64-bit
 * numbers. Callers build it through the named factories, which pass the numbers in the order of
 * the field names in the variant's table row. The table supplies the message text with those names
 * as placeholders, and the accessors read the numbers back by position, so enum, table and
 * factories have to change together.
 */
#pragma once

// The error of a column span's index regions, declared from its table (see
// oskel/std/error_table.h). `to_error()` gives an engine `Error` in
// `kColumnSpanCorruptionDomain` whose code is the variant's number, with this value as its detail.

#include <cstdint>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kColumnSpanCorruptionDomain{"column span corruption",
                                                         ErrorCategory::kCorruption};

class ColumnSpanCorruption : public TableError<ColumnSpanCorruption> {
 public:
  // The enumerator values count from 0, so TruncatedIndex is 2; inserting a kind before the end
  // shifts the codes of those after it.
  enum class Kind : int {
    TruncatedIndexLength,
    InvalidIndexOffset,
    TruncatedIndex,
    InvalidIndexLength,
    InvalidIndexIdent,
    InvalidStreamOffset,
    InvalidStreamIdent,
  };
  static constexpr const ErrorDomain& kDomain = kColumnSpanCorruptionDomain;
  // Rows stand in the same order as Kind.
  static constexpr ErrorVariant kVariants[] = {
      {"TruncatedIndexLength",
       "the index buffer of {len} bytes does not have enough space for an index length",
       {"len"}},
      {"InvalidIndexOffset", "a column span stream contains an invalid index offset"},
      {"TruncatedIndex",
       "the index buffer of {len} bytes does not have enough space for a value at {offset}",
       {"len", "offset"}},
      {"InvalidIndexLength", "the column span contains an invalid index length {len}", {"len"}},
      {"InvalidIndexIdent",
       "the column span index contains an invalid identifier {found}",
       {"found"}},
      {"InvalidStreamOffset",
       "a column span contains an invalid stream offset {offset}",
       {"offset"}},
      {"InvalidStreamIdent",
       "a column span stream contains an invalid identifier {found}",
       {"found"}},
  };

  static ColumnSpanCorruption truncated_index_length(std::uint64_t len) {
    return {Kind::TruncatedIndexLength, {len}};
  }
  static ColumnSpanCorruption invalid_index_offset() { return {Kind::InvalidIndexOffset}; }
  // The index reader passes the end of the range it wanted as `offset`: one child entry at bytes
  // 96 to 128 of a 100-byte index gives (100, 128). For a missing root it passes 0.
  static ColumnSpanCorruption truncated_index(std::uint64_t len, std::uint64_t offset) {
    return {Kind::TruncatedIndex, {len, offset}};
  }
  static ColumnSpanCorruption invalid_index_length(std::uint64_t len) {
    return {Kind::InvalidIndexLength, {len}};
  }
  static ColumnSpanCorruption invalid_index_ident(std::uint64_t found) {
    return {Kind::InvalidIndexIdent, {found}};
  }
  static ColumnSpanCorruption invalid_stream_offset(std::uint64_t offset) {
    return {Kind::InvalidStreamOffset, {offset}};
  }
  static ColumnSpanCorruption invalid_stream_ident(std::uint64_t found) {
    return {Kind::InvalidStreamIdent, {found}};
  }

  // The first field of the variant (`len`, `found` or `offset`) and, for TruncatedIndex, the
  // second (`offset`).
  std::uint64_t first() const { return value_or<std::uint64_t>(0); }
  // Check the kind first: InvalidStreamOffset keeps its offset in first(), not here.
  std::uint64_t second() const { return value_or<std::uint64_t>(1); }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
