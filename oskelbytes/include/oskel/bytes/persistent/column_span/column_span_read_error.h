#pragma once

// The error of reading a column span, declared from its table (see oskel/std/error_table.h).
// Every variant names the file, and the sentences of the damage variants show it; a variant that
// wraps a lower error (a format fault, a checksum error, a file identifier error, an I/O error, the
// error that ended a walk) keeps it as its cause, so that the corruption classification of the
// store finds the innermost one. `to_error()` gives an engine `Error` in `kColumnSpanReadDomain`
// whose code is the variant's number.

#include <filesystem>

#include "oskel/bytes/persistent/column_path_index_error.h"
#include "oskel/bytes/persistent/column_span/column_span_format.h"
#include "oskel/bytes/persistent/crc_block.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {

// A stream id that lies outside the file (read from the span's own index) is damage; the other
// variants are judged by the error they wrap.
constexpr ErrorCategory column_span_read_error_category(int code);
inline constexpr ErrorDomain kColumnSpanReadDomain{"column span read",
                                                   &column_span_read_error_category};

class ColumnSpanReadError : public TableError<ColumnSpanReadError> {
 public:
  enum class Kind : int {
    InvalidStreamId,
    InvalidFrame,
    CorruptedIndex,
    CorruptedStream,
    InvalidFileHeader,
    Open,
    Read,
    DescendentSearch,
  };
  static constexpr const ErrorDomain& kDomain = kColumnSpanReadDomain;
  static constexpr auto kValue = ErrorDebugForm::kValue;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidStreamId", "invalid stream id in the column span {path}", {"path", "id"}},
      {"InvalidFrame", "failed to read a frame in the column span {path}", {"path", "source"}},
      {"CorruptedIndex",
       "failed to verify the contents of the column span index in {path}",
       {"path", "source"}},
      {"CorruptedStream",
       "failed to verify the contents of a column span data stream in {path}",
       {"path", "source"}},
      {"InvalidFileHeader",
       "the file header does not identify a column span {path}",
       {"path", "source"}},
      {"Open", "failed to open column span", {"io"}, kValue},
      {"Read", "failed to read column span", {"io"}, kValue},
      {"DescendentSearch", "a column span descendent search failed", {}, ErrorDebugForm::kCause},
  };

  static ColumnSpanReadError invalid_stream_id(std::filesystem::path path, DataStreamId id) {
    return {Kind::InvalidStreamId, {std::move(path), id}};
  }
  static ColumnSpanReadError invalid_frame(std::filesystem::path path,
                                           const ColumnSpanCorruption& source) {
    return {Kind::InvalidFrame, {std::move(path), source}, source.to_error()};
  }
  static ColumnSpanReadError corrupted_index(std::filesystem::path path,
                                             const CrcBlockError& source) {
    return {Kind::CorruptedIndex, {std::move(path), source}, source.to_error()};
  }
  static ColumnSpanReadError corrupted_stream(std::filesystem::path path,
                                              const CrcBlockError& source) {
    return {Kind::CorruptedStream, {std::move(path), source}, source.to_error()};
  }
  static ColumnSpanReadError invalid_file_header(std::filesystem::path path,
                                                 const FileIdentifierError& source) {
    return {Kind::InvalidFileHeader, {std::move(path), source}, source.to_error()};
  }
  static ColumnSpanReadError open(const IoErrorPath& io) { return {Kind::Open, {io}, io.inner}; }
  static ColumnSpanReadError read(const IoErrorPath& io) { return {Kind::Read, {io}, io.inner}; }
  static ColumnSpanReadError descendent_search(Error cause) {
    return {Kind::DescendentSearch, {}, std::move(cause)};
  }

  // The file's path (for Open and Read, the I/O error's path if it names one).
  std::filesystem::path path() const;
  // The stream id of InvalidStreamId.
  DataStreamId id() const { return value_or<DataStreamId>(1); }
  // The format fault of InvalidFrame.
  const ColumnSpanCorruption* corruption() const {
    return kind() == Kind::InvalidFrame ? values()[1].get<ColumnSpanCorruption>() : nullptr;
  }
  // The checksum error of CorruptedIndex and CorruptedStream.
  const CrcBlockError* crc() const {
    return values().size() > 1 ? values()[1].get<CrcBlockError>() : nullptr;
  }

 private:
  friend TableError;
  using TableError::TableError;
};

constexpr ErrorCategory column_span_read_error_category(int code) {
  return static_cast<ColumnSpanReadError::Kind>(code) == ColumnSpanReadError::Kind::InvalidStreamId
             ? ErrorCategory::kCorruption
             : ErrorCategory::kInternal;
}

// A column span whose columns are not what its readers find in every well-formed span: a node
// whose path is not a column path, a missing marker column, a marker of another kind, a split
// column without splits. The bytes came from the file, so the file is damaged.
inline constexpr ErrorDomain kColumnSpanColumnDomain{"column span column",
                                                     ErrorCategory::kCorruption};

class ColumnSpanColumnError : public TableError<ColumnSpanColumnError> {
 public:
  enum class Kind : int { UnparseableName, MissingSupplemental, UnknownMarker, EmptySplits };
  static constexpr const ErrorDomain& kDomain = kColumnSpanColumnDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"UnparseableName", "found column name was not parseable"},
      {"MissingSupplemental", "missing supplemental column `{column}`", {"column"}},
      {"UnknownMarker", "unknown marker {kind}", {"kind"}},
      {"EmptySplits", "empty splits"},
  };
  static ColumnSpanColumnError unparseable_name() { return {Kind::UnparseableName}; }
  // `column`: the column path's display form.
  static ColumnSpanColumnError missing_supplemental(std::string column) {
    return {Kind::MissingSupplemental, {std::move(column)}};
  }
  static ColumnSpanColumnError unknown_marker(std::uint64_t kind) {
    return {Kind::UnknownMarker, {kind}};
  }
  static ColumnSpanColumnError empty_splits() { return {Kind::EmptySplits}; }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
