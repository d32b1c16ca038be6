#pragma once

// The error of a column span's index regions. `to_error()` gives an engine `Error` in
// `kColumnSpanIndexDomain` whose code is the variant's number, with this value as its detail.

#include <cstdint>
#include <string>

#include "oskel/std/error.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kColumnSpanIndexDomain{"column span index", ErrorCategory::kInternal};

class ColumnSpanIndexError {
 public:
  enum class Kind : int {
    TruncatedIndexLength,
    InvalidIndexOffset,
    TruncatedIndex,
    InvalidIndexLength,
    InvalidIndexIdent,
    InvalidStreamOffset,
    InvalidStreamIdent,
  };

  static ColumnSpanIndexError truncated_index_length(std::uint64_t len) {
    return {Kind::TruncatedIndexLength, len, 0};
  }
  static ColumnSpanIndexError invalid_index_offset() { return {Kind::InvalidIndexOffset, 0, 0}; }
  static ColumnSpanIndexError truncated_index(std::uint64_t len, std::uint64_t offset) {
    return {Kind::TruncatedIndex, len, offset};
  }
  static ColumnSpanIndexError invalid_index_length(std::uint64_t len) {
    return {Kind::InvalidIndexLength, len, 0};
  }
  static ColumnSpanIndexError invalid_index_ident(std::uint64_t found) {
    return {Kind::InvalidIndexIdent, found, 0};
  }
  static ColumnSpanIndexError invalid_stream_offset(std::uint64_t offset) {
    return {Kind::InvalidStreamOffset, offset, 0};
  }
  static ColumnSpanIndexError invalid_stream_ident(std::uint64_t found) {
    return {Kind::InvalidStreamIdent, found, 0};
  }

  Kind kind() const { return kind_; }
  // The first field of the variant (`len`, `found` or `offset`) and, for TruncatedIndex, the
  // second (`offset`).
  std::uint64_t first() const { return a_; }
  std::uint64_t second() const { return b_; }

  std::string message() const;
  // `TruncatedIndex { len: 4096, offset: 4097 }`, `InvalidIndexOffset`
  std::string debug() const;
  Error to_error() const;
  friend bool operator==(const ColumnSpanIndexError&, const ColumnSpanIndexError&) = default;

 private:
  ColumnSpanIndexError(Kind kind, std::uint64_t a, std::uint64_t b) : kind_(kind), a_(a), b_(b) {}
  Kind kind_;
  std::uint64_t a_, b_;
};

}  // namespace oskel::bytes
