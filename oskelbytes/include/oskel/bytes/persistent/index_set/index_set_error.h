#pragma once

// The errors of index set files: building, writing, opening and looking up. Both are declared
// from their tables (see oskel/std/error_table.h); codes in their domains are the variant numbers.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

// A builder state received from another partition that does not restore (cut short, a value out
// of its range, an unknown kind, bytes left over) is damage of the bytes received, and so is an
// index that cannot be read (its every message tells of damaged bytes: of the index file, or of
// the data an index was built over); the other variants are building and lookup failures, or are
// judged by the error they wrap.
constexpr ErrorCategory index_set_error_category(int code);
inline constexpr ErrorDomain kIndexSetDomain{"index set", &index_set_error_category};
// Frames cut short or of no frame identifier are damage of the index set file; an unknown kind is
// met only by the writer, in a builder of its own (a broken invariant).
constexpr ErrorCategory index_set_format_error_category(int code);
inline constexpr ErrorDomain kIndexSetFormatDomain{"index set format",
                                                   &index_set_format_error_category};

// The 16-byte id of a declared index.
using IndexId = std::array<std::uint8_t, 16>;
// The id as lower-case hexadecimal in the 8-4-4-4-12 grouping of a UUID.
std::string index_id_text(const IndexId& id);

// Why the frames of an index set file could not be read.
class IndexSetFormatError : public TableError<IndexSetFormatError> {
 public:
  enum class Kind : int { InputTooShort, InvalidIdent, UnknownKind };
  static constexpr const ErrorDomain& kDomain = kIndexSetFormatDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"InputTooShort", "index set is shorter than the expected frame length"},
      {"InvalidIdent", "invalid frame identifier: `{found}`", {"found"}},
      {"UnknownKind", "unknown index kind: `{found}`", {"found"}},
  };
  static IndexSetFormatError input_too_short() { return IndexSetFormatError(Kind::InputTooShort); }
  static IndexSetFormatError invalid_ident(std::uint8_t found) {
    return {Kind::InvalidIdent, {std::uint64_t{found}}};
  }
  static IndexSetFormatError unknown_kind(std::uint32_t found) {
    return {Kind::UnknownKind, {std::uint64_t{found}}};
  }
  std::uint64_t found() const { return value_or<std::uint64_t>(0); }

 private:
  friend TableError;
  using TableError::TableError;
};

constexpr ErrorCategory index_set_format_error_category(int code) {
  return static_cast<IndexSetFormatError::Kind>(code) == IndexSetFormatError::Kind::UnknownKind
             ? ErrorCategory::kInternal
             : ErrorCategory::kCorruption;
}

// A term given to a 4-byte index kind (to build or to look up) that is longer than 4 bytes: the
// caller's term, so the error is invalid input.
inline constexpr ErrorDomain kIndexTermDomain{"index term", ErrorCategory::kInvalidInput};

class IndexTermError : public TableError<IndexTermError> {
 public:
  enum class Kind : int { TooLong };
  static constexpr const ErrorDomain& kDomain = kIndexTermDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"TooLong", "arguments must be 4 bytes or less"},
  };
  static IndexTermError too_long() { return IndexTermError(Kind::TooLong); }

 private:
  friend TableError;
  using TableError::TableError;
};

class IndexSetError : public TableError<IndexSetError> {
 public:
  enum class Kind : int {
    FileOpen,
    Type,
    FileInit,
    Frame,
    FileCreate,
    Write,
    Sync,
    PageOverflow,
    InvalidArgument,
    MissingIndex,
    Corruption,
    IO,
    // The lower errors the variants above wrap, and a builder state that does not restore.
    InvalidBoolean,
    TrailingBytes,
    PageOutsideBitmap,
    InvalidBitVector,
    PageTooBig,
    ZeroValueLimit,
    TreeOffsets,
    UnknownStateKind,
    MergeRefused,
    BodyTooLarge,
    StateTruncated,
  };
  static constexpr const ErrorDomain& kDomain = kIndexSetDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr auto kValue = ErrorDebugForm::kValue;
  static constexpr ErrorVariant kVariants[] = {
      {"FileOpen", "index file could not be opened", {}, kCause},
      {"Type", "file is not an index file", {}, kCause},
      {"FileInit", "file could not be initialized", {}, kCause},
      {"Frame", "index file has an invalid frame", {"source"}, kValue},
      {"FileCreate", "index file could not be created", {}, kCause},
      {"Write", "index file could not be written", {}, kCause},
      {"Sync", "index file could not be flushed", {}, kCause},
      {"PageOverflow", "the page value is too big for a 32bit value", {}, kCause},
      {"InvalidArgument", "the argument passed to an index was invalid", {}, kCause},
      {"MissingIndex", "the index {id} was not found", {"id"}},
      {"Corruption", "the index could not be read: {msg}", {"msg"}},
      {"IO", "an IO error occurred", {}, kCause},
      {"InvalidBoolean", "invalid value: integer `{value}`, expected a boolean", {"value"}},
      {"TrailingBytes", "the builder state has {count} trailing bytes", {"count"}},
      {"PageOutsideBitmap", "page {page} is outside a bitmap of {pages} pages", {"page", "pages"}},
      {"InvalidBitVector",
       "invalid value: {nbits} bits in {words} words, expected a valid bit vector",
       {"nbits", "words"}},
      {"PageTooBig", "page {page} does not fit 32 bits", {"page"}},
      {"ZeroValueLimit", "invalid value: max_values_per_hash 0, expected at least 1"},
      {"TreeOffsets", "the b-tree body exceeds 32-bit offsets"},
      {"UnknownStateKind", "unknown index kind: `{tag}`", {"tag"}},
      {"MergeRefused", "{why}", {"why"}},
      {"BodyTooLarge", "an index body exceeds 4 GiB"},
      {"StateTruncated", "unexpected end of file"},
  };

  // A variant that wraps a lower error (from FileOpen to IO, every one but Frame, MissingIndex
  // and Corruption).
  static IndexSetError wrapping(Kind kind, Error cause);
  // One of the variants from InvalidBoolean on, carrying the values its sentence names.
  static Error plain(Kind kind, std::vector<ErrorValue> values = {}) {
    return IndexSetError(kind, std::move(values)).to_error();
  }
  static IndexSetError frame(IndexSetFormatError source) {
    Error cause = source.to_error();
    return {Kind::Frame, {std::move(source)}, std::move(cause)};
  }
  static IndexSetError missing_index(const IndexId& id) {
    return {Kind::MissingIndex, {ErrorText{index_id_text(id)}}};
  }
  static IndexSetError corruption(std::string msg) { return {Kind::Corruption, {std::move(msg)}}; }
  // InvalidArgument with the one cause every kind gives for a term that is too long.
  static IndexSetError term_too_long();

  // The format error (Frame only).
  const IndexSetFormatError* format_error() const {
    return values().empty() ? nullptr : values()[0].get<IndexSetFormatError>();
  }
  // The message carried by Corruption.
  std::string corruption_message() const { return value_or<std::string>(0); }

 private:
  friend TableError;
  using TableError::TableError;
};

constexpr ErrorCategory index_set_error_category(int code) {
  switch (static_cast<IndexSetError::Kind>(code)) {
    case IndexSetError::Kind::Corruption:
    case IndexSetError::Kind::InvalidBoolean:
    case IndexSetError::Kind::TrailingBytes:
    case IndexSetError::Kind::InvalidBitVector:
    case IndexSetError::Kind::ZeroValueLimit:
    case IndexSetError::Kind::UnknownStateKind:
    case IndexSetError::Kind::StateTruncated: return ErrorCategory::kCorruption;
    default: return ErrorCategory::kInternal;
  }
}

}  // namespace oskel::bytes
