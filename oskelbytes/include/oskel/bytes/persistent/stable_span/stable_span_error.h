#pragma once

// The errors of building and reading stable spans, each declared from its table (see
// oskel/std/error_table.h), and the finding of a frame-by-frame verification of a span.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/stable_span/stable_span_frame.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {

// A verification's finding (StableSpanCorrupted) is a damaged span; the other build errors are
// judged by their cause.
constexpr ErrorCategory stable_span_build_error_category(int code);
inline constexpr ErrorDomain kStableSpanBuildDomain{"stable span build",
                                                    &stable_span_build_error_category};
inline constexpr ErrorDomain kStableSpanReadDomain{"stable span read", ErrorCategory::kInternal};
inline constexpr ErrorDomain kStableSpanOpenDomain{"stable span open", ErrorCategory::kInternal};

// What a verification of a span's frames found wrong, and where.
struct StableSpanCorruptionKind {
  enum class Tag : std::uint8_t {
    InvalidFileHeader,
    TruncatedTimestamp,
    ZeroTimestamp,
    DuplicateTimestamp,
    OutOfOrderTimestamp,
    OutOfBoundsTimestamp,
    InvalidChunkIdent,
    OrphanedTrailingChunk,
    TruncatedChunkPayloadLength,
    TruncatedBackref,
    InvalidBackref,
    InvalidAlignment,
    TruncatedPayload,
    CorruptPayload,
    NonzeroPadding,
    TruncatedPadding,
  };
  Tag tag = Tag::InvalidFileHeader;
  // InvalidFileHeader: the identifier found; InvalidChunkIdent: the tag byte found;
  // TruncatedPayload: the payload bytes present.
  std::uint64_t actual = 0;
  std::uint64_t header_start = 0;
  std::uint64_t expected = 0;  // TruncatedPayload
  std::optional<Error> error;  // CorruptPayload: the payload decoding error

  // `Name { field: value, ... }` with the fields of the tag.
  std::string debug() const;
};

// The finding of a verification, carried by the builder error `StableSpanCorrupted`; `recover` is
// the verifying component's own value.
struct StableSpanCorruptionInfo {
  StableSpanCorruptionKind kind;
  std::uint64_t recover = 0;

  std::string debug() const;
};

class StableSpanBuildError : public TableError<StableSpanBuildError> {
 public:
  enum class Kind : int {
    FileCreate,
    FileRead,
    Write,
    WriteEvent,
    WriteMeta,
    Commit,
    Dirsync,
    Inspect,
    StableSpanCorrupted,
  };
  static constexpr const ErrorDomain& kDomain = kStableSpanBuildDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"FileCreate", "could not create file", {}, kCause},
      {"FileRead", "could not read file", {}, kCause},
      {"Write", "error writing a buffer", {}, kCause},
      {"WriteEvent", "error writing an event", {}, kCause},
      {"WriteMeta", "error writing meta", {}, kCause},
      {"Commit", "error committing the stable span", {}, kCause},
      {"Dirsync", "error attempting synchronize directory metadata", {}, kCause},
      {"Inspect", "stable span {path} could not be inspected", {"path", "source"}},
      {"StableSpanCorrupted",
       "stable span {path} cannot be returned because it is corrupted",
       {"path", "corruption"}},
  };

  // The variants that wrap one lower error.
  static StableSpanBuildError wrap(Kind k, Error cause) { return {k, {}, std::move(cause)}; }
  static StableSpanBuildError inspect(std::filesystem::path path, Error source) {
    return {Kind::Inspect, {std::move(path), source}, source};
  }
  static StableSpanBuildError corrupted(std::filesystem::path path, StableSpanCorruptionInfo info) {
    return {Kind::StableSpanCorrupted, {std::move(path), std::move(info)}};
  }

  std::filesystem::path path() const { return value_or<std::filesystem::path>(0); }
  std::optional<StableSpanCorruptionInfo> corruption() const {
    if (kind() != Kind::StableSpanCorrupted) return std::nullopt;
    return value_or<StableSpanCorruptionInfo>(1);
  }

 private:
  friend TableError;
  using TableError::TableError;
};

constexpr ErrorCategory stable_span_build_error_category(int code) {
  return static_cast<StableSpanBuildError::Kind>(code) ==
                 StableSpanBuildError::Kind::StableSpanCorrupted
             ? ErrorCategory::kCorruption
             : ErrorCategory::kInternal;
}

class StableSpanReadError : public TableError<StableSpanReadError> {
 public:
  enum class Kind : int {
    InvalidFrame,
    UnexpectedFirstChunkFrame,
    UnexpectedTrailingChunkFrame,
    UnexpectedMetaFrame,
    Seek,
    PageCountMismatch,
    Read,
  };
  static constexpr const ErrorDomain& kDomain = kStableSpanReadDomain;
  static constexpr ErrorVariant kVariants[] = {
      // Every variant that reads frames names the file and the offset where the read failed,
      // so that the query that meets a damaged span reports where.
      {"InvalidFrame",
       "a frame in the stable span {path} could not be read at offset {offset}",
       {"path", "source", "offset"}},
      {"UnexpectedFirstChunkFrame",
       "expected a trailing chunk but found an event frame in the stable span {path} at offset "
       "{offset}",
       {"path", "offset"}},
      {"UnexpectedTrailingChunkFrame",
       "expected an event frame but found a trailing chunk in the stable span {path} at offset "
       "{offset}",
       {"path", "offset"}},
      {"UnexpectedMetaFrame",
       "expected an event frame but found a meta frame in the stable span {path} at offset "
       "{offset}",
       {"path", "offset"}},
      {"Seek",
       "error attempting to seek through the stable span {path} from offset {offset}",
       {"path", "source", "offset"}},
      {"PageCountMismatch",
       "expected an index with `{span_pages}` pages but found an index with `{index_pages}` pages",
       {"path", "span_pages", "index_pages"}},
      {"Read", "failed to read event data", {}, ErrorDebugForm::kCause},
  };

  // `offset`: the file offset of the frame that could not be read, or where the seek started.
  static StableSpanReadError invalid_frame(std::filesystem::path path, StableSpanFrameError e,
                                           std::uint64_t offset) {
    Error cause = e.to_error();
    return {Kind::InvalidFrame, {std::move(path), std::move(e), offset}, std::move(cause)};
  }
  static StableSpanReadError seek(std::filesystem::path path, StableSpanFrameError e,
                                  std::uint64_t offset) {
    Error cause = e.to_error();
    return {Kind::Seek, {std::move(path), std::move(e), offset}, std::move(cause)};
  }
  static StableSpanReadError unexpected_first_chunk_frame(std::filesystem::path path,
                                                          std::uint64_t offset) {
    return {Kind::UnexpectedFirstChunkFrame, {std::move(path), offset}};
  }
  static StableSpanReadError unexpected_trailing_chunk_frame(std::filesystem::path path,
                                                             std::uint64_t offset) {
    return {Kind::UnexpectedTrailingChunkFrame, {std::move(path), offset}};
  }
  static StableSpanReadError unexpected_meta_frame(std::filesystem::path path,
                                                   std::uint64_t offset) {
    return {Kind::UnexpectedMetaFrame, {std::move(path), offset}};
  }
  static StableSpanReadError page_count_mismatch(std::filesystem::path path,
                                                 std::uint64_t span_pages,
                                                 std::uint64_t index_pages) {
    return {Kind::PageCountMismatch, {std::move(path), span_pages, index_pages}};
  }
  static StableSpanReadError read(Error cause) { return {Kind::Read, {}, std::move(cause)}; }

  std::filesystem::path path() const { return value_or<std::filesystem::path>(0); }
  // The frame error of InvalidFrame and Seek.
  std::optional<StableSpanFrameError> frame_error() const {
    if (kind() != Kind::InvalidFrame && kind() != Kind::Seek) return std::nullopt;
    if (values().size() < 2) return std::nullopt;
    const auto* e = values()[1].get<StableSpanFrameError>();
    return e ? std::optional(*e) : std::nullopt;
  }
  std::uint64_t span_pages() const { return value_or<std::uint64_t>(1); }
  std::uint64_t index_pages() const { return value_or<std::uint64_t>(2); }
  // The offset of InvalidFrame, Seek and the Unexpected variants.
  std::optional<std::uint64_t> offset() const {
    switch (kind()) {
      case Kind::InvalidFrame:
      case Kind::Seek: return value_or<std::uint64_t>(2);
      case Kind::UnexpectedFirstChunkFrame:
      case Kind::UnexpectedTrailingChunkFrame:
      case Kind::UnexpectedMetaFrame: return value_or<std::uint64_t>(1);
      default: return std::nullopt;
    }
  }

 private:
  friend TableError;
  using TableError::TableError;
};

class StableSpanOpenError : public TableError<StableSpanOpenError> {
 public:
  enum class Kind : int { FileMapping, InvalidFileHeader, Read };
  static constexpr const ErrorDomain& kDomain = kStableSpanOpenDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"FileMapping", "failed to open the stable span {path}", {"path", "source"}},
      {"InvalidFileHeader",
       "the file header does not identify a stable span {path}",
       {"path", "source"}},
      {"Read", "stable span {path} could not be read", {"path", "source"}},
  };

  static StableSpanOpenError file_mapping(std::filesystem::path path, Error source) {
    return {Kind::FileMapping, {std::move(path), source}, source};
  }
  static StableSpanOpenError invalid_file_header(std::filesystem::path path,
                                                 FileIdentifierError source) {
    Error cause = source.to_error();
    return {Kind::InvalidFileHeader, {std::move(path), std::move(source)}, std::move(cause)};
  }
  static StableSpanOpenError read(std::filesystem::path path, StableSpanReadError source) {
    Error cause = source.to_error();
    return {Kind::Read, {std::move(path), std::move(source)}, std::move(cause)};
  }

  std::filesystem::path path() const { return value_or<std::filesystem::path>(0); }
  // The read error of Read.
  std::optional<StableSpanReadError> read_error() const {
    if (kind() != Kind::Read || values().size() < 2) return std::nullopt;
    const auto* e = values()[1].get<StableSpanReadError>();
    return e ? std::optional(*e) : std::nullopt;
  }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
