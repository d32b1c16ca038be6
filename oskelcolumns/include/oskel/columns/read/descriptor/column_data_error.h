/*
 * Builds the errors of column decoding from two tables of message templates. A kind picks a
 * template, a factory supplies the arguments for its placeholders, and `to_error` turns the result
 * into the general `Error`. One class describes what is wrong with the data and is complete by
 * itself; the other takes such a failure, or another `Error`, as its cause and adds which column
 * was being read. Arguments are positional, so each factory has to follow the field list of its
 * table row.
 */
#pragma once

// The fixed messages of corrupt or inconsistent column data found while decoding descriptors and
// value streams, and the context sentences that callers put around them. Every fixed message means
// the column span is corrupt and carries the corruption category; a context sentence is judged by
// the failure it wraps.

#include <cstdint>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::columns {

// The category is fixed for the whole domain, so a kind added to `ColumnDataError` counts as
// corruption too; a failure of another nature needs another domain.
inline constexpr ErrorDomain kColumnDataDomain{"column data", ErrorCategory::kCorruption};

class ColumnDataError : public TableError<ColumnDataError> {
 public:
  // The kinds stand in the same order as the rows of `kVariants`; add or move a kind in both
  // places together.
  enum class Kind : int {
    InvalidDataStreamRef,
    NumericRequiresValues,
    UnrecognizedMonotonicity,
    DictionaryRequiresOffsets,
    DictionaryRequiresLengths,
    DictionaryRequiresText,
    DirectWithoutLengths,
    DirectWithoutText,
    InvalidJsonValueTypes,
    SplitsNotMutuallyExclusive,
    UnknownEncoding,
    UnknownMarker,
    MissingValue,
    NotRepresentable,
    RowsBeyondColumns,
    DictionaryOffsetMissing,
    IncompatibleValue,
    MissingColumn,
    ValueCount,
  };
  static constexpr const ErrorDomain& kDomain = kColumnDataDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidDataStreamRef", "invalid data stream ref", {}},
      {"NumericRequiresValues", "numeric column requires value stream", {}},
      {"UnrecognizedMonotonicity", "unrecognized monotonicity", {}},
      {"DictionaryRequiresOffsets", "dictionary column requires offsets stream", {}},
      {"DictionaryRequiresLengths", "dictionary column requires lengths stream", {}},
      {"DictionaryRequiresText", "dictionary column requires text stream", {}},
      {"DirectWithoutLengths", "direct column without lengths stream", {}},
      {"DirectWithoutText", "direct column without text stream", {}},
      {"InvalidJsonValueTypes", "invalid bit set in JSON value types", {}},
      {"SplitsNotMutuallyExclusive", "splits are not mutually exclusive", {}},
      {"UnknownEncoding", "unknown encoding {kind}", {"kind"}},
      {"UnknownMarker", "unknown marker {marker}", {"marker"}},
      {"MissingValue", "missing value", {}},
      {"NotRepresentable", "value is not representable in `{type}`", {"type"}},
      {"RowsBeyondColumns", "expected {claimed} `timestamp(id())` values but found {held}",
       {"claimed", "held"}},
      {"DictionaryOffsetMissing", "offset is missing from dictionary", {}},
      {"IncompatibleValue", "incompatible `{column}` value", {"column"}},
      {"MissingColumn", "missing `{column}` column", {"column"}},
      {"ValueCount",
       "expected {expected} `{column}` values but found {found}",
       {"expected", "column", "found"}},
  };
  // Passes no arguments, so it suits the kinds whose field list is empty. Kinds with placeholders,
  // such as `ValueCount`, have their own factories below.
  static ColumnDataError make(Kind kind) { return ColumnDataError(kind); }
  // Takes the raw number instead of an `EncodingKind`, so that a value outside the enumeration can
  // be reported: 13 gives "unknown encoding 13".
  static ColumnDataError unknown_encoding(std::uint64_t kind) {
    return {Kind::UnknownEncoding, {kind}};
  }
  static ColumnDataError unknown_marker(std::uint64_t marker) {
    return {Kind::UnknownMarker, {marker}};
  }
  static ColumnDataError rows_beyond_columns(std::uint64_t claimed, std::uint64_t held) {
    return {Kind::RowsBeyondColumns, {claimed, held}};
  }
  // `column` is the column's path as an expression writes it.
  static ColumnDataError incompatible_value(std::string column) {
    return {Kind::IncompatibleValue, {ErrorText{std::move(column)}}};
  }
  static ColumnDataError missing_column(std::string column) {
    return {Kind::MissingColumn, {ErrorText{std::move(column)}}};
  }
  static ColumnDataError value_count(std::uint64_t expected, std::string column,
                                     std::uint64_t found) {
    // The order is that of the field list, with the column between the two counts: 10, "a" and 7
    // give "expected 10 `a` values but found 7".
    return {Kind::ValueCount, {expected, ErrorText{std::move(column)}, found}};
  }
  static ColumnDataError not_representable(const char* type) {
    // The template already puts backquotes around the type, so callers pass the bare name.
    return {Kind::NotRepresentable, {ErrorText{type}}};
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// Shortcut for returning a failure directly as an `Error`; like `make`, it is meant for kinds
// without placeholders.
inline Error column_data_error(ColumnDataError::Kind kind) {
  return ColumnDataError::make(kind).to_error();
}

inline constexpr ErrorDomain kColumnContextDomain{"column context", ErrorCategory::kInternal};

// The sentences that name the column whose data failed; the failure is the cause.
class ColumnContextError : public TableError<ColumnContextError> {
 public:
  enum class Kind : int { CannotLoadColumn, InspectEncoding, ReadDescriptor };
  static constexpr const ErrorDomain& kDomain = kColumnContextDomain;
  // Fourth entry of each row below; the rows of `ColumnDataError` leave it out because they wrap
  // nothing.
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"CannotLoadColumn", "cannot load column {column}", {"column"}, kCause},
      {"InspectEncoding", "inspect encoding of column {column}", {"column"}, kCause},
      {"ReadDescriptor",
       "read {encoding} descriptor for column {column}",
       {"encoding", "column"},
       kCause},
  };
  // Returns a finished `Error`, unlike the `ColumnDataError` factories, whose callers still
  // convert. The cause is moved into the new error.
  static Error cannot_load_column(std::string column, Error cause) {
    return ColumnContextError(Kind::CannotLoadColumn, {ErrorText{std::move(column)}},
                              std::move(cause))
        .to_error();
  }
  static Error inspect_encoding(std::string column, Error cause) {
    return ColumnContextError(Kind::InspectEncoding, {ErrorText{std::move(column)}},
                              std::move(cause))
        .to_error();
  }
  // Both texts are strings, so swapping them still compiles: the encoding comes first, then the
  // column.
  static Error read_descriptor(std::string encoding, std::string column, Error cause) {
    return ColumnContextError(Kind::ReadDescriptor,
                              {ErrorText{std::move(encoding)}, ErrorText{std::move(column)}},
                              std::move(cause))
        .to_error();
  }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::columns
