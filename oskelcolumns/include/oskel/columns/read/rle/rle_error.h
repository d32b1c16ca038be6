#pragma once

// The errors of run-length decoding, and of the readers that turn run-length bit streams into
// masks and bin sets. Both are corruption of the span they were read from, and carry the
// corruption category.

#include <cstdint>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::columns {

inline constexpr ErrorDomain kRleDomain{"run-length decoding", ErrorCategory::kCorruption};

class RleError : public TableError<RleError> {
 public:
  enum class Kind : int { IncompleteHeader, UnsupportedValueWidth, UnsupportedValueRange };
  static constexpr const ErrorDomain& kDomain = kRleDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"IncompleteHeader", "incomplete header, {required} more bytes required", {"required"}},
      {"UnsupportedValueWidth", "unsupported value width {width}", {"width"}},
      {"UnsupportedValueRange", "unsupported value range", {}},
  };
  static RleError incomplete_header(std::uint64_t required) {
    return {Kind::IncompleteHeader, {required}};
  }
  static RleError unsupported_value_width(std::uint64_t width) {
    return {Kind::UnsupportedValueWidth, {width}};
  }
  static RleError unsupported_value_range() { return RleError(Kind::UnsupportedValueRange); }

 private:
  friend TableError;
  using TableError::TableError;
};

// A stream whose runs break their format or end before their payload is damage; RleDecode is
// judged by the run-length error it wraps, and a misaligned row index is the caller's.
constexpr ErrorCategory column_read_error_category(int code);
inline constexpr ErrorDomain kColumnReadDomain{"column read", &column_read_error_category};

class ColumnReadError : public TableError<ColumnReadError> {
 public:
  enum class Kind : int { RleDecode, UnexpectedDataFormat, OutOfRange, MisalignedIndex };
  static constexpr const ErrorDomain& kDomain = kColumnReadDomain;
  static constexpr auto kValue = ErrorDebugForm::kValue;
  static constexpr ErrorVariant kVariants[] = {
      {"RleDecode", "error decoding RLE", {"rle"}, kValue},
      {"UnexpectedDataFormat", "unexpected data format", {}},
      {"OutOfRange", "row index is out of range", {}},
      {"MisalignedIndex", "row index is misaligned", {}},
  };
  static ColumnReadError rle_decode(const RleError& e) {
    return {Kind::RleDecode, {e}, e.to_error()};
  }
  static ColumnReadError unexpected_data_format() {
    return ColumnReadError(Kind::UnexpectedDataFormat);
  }
  static ColumnReadError out_of_range() { return ColumnReadError(Kind::OutOfRange); }
  // A row past the span's row count: the stream contradicts the span, an invalid-data cause that
  // the store recognises as a corrupt file.
  static ColumnReadError out_of_range_of(std::uint64_t row_count);
  static ColumnReadError misaligned_index() { return ColumnReadError(Kind::MisalignedIndex); }

 private:
  friend TableError;
  using TableError::TableError;
};

// An invalid-data I/O error with `message`: a stream that contradicts its descriptor or the
// span's row count, which the store recognises as a corrupt file.
inline Error invalid_data_error(std::string message) {
  return corrupt_data_error(IoErrorKind::InvalidData, std::move(message));
}

constexpr ErrorCategory column_read_error_category(int code) {
  switch (static_cast<ColumnReadError::Kind>(code)) {
    case ColumnReadError::Kind::UnexpectedDataFormat:
    case ColumnReadError::Kind::OutOfRange: return ErrorCategory::kCorruption;
    default: return ErrorCategory::kInternal;
  }
}

inline ColumnReadError ColumnReadError::out_of_range_of(std::uint64_t row_count) {
  return ColumnReadError(Kind::OutOfRange, {},
                         invalid_data_error("a stream selects rows past the span's " +
                                            std::to_string(row_count) + " rows"));
}

}  // namespace oskel::columns
