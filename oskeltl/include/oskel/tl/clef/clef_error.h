#pragma once

// The failures of reading, converting and ingesting CLEF events. Most variants are the context
// sentence of a failed step wrapped around what it failed with; the caller prints the chain.

#include <cstdint>
#include <string>

#include "oskel/std/error_table.h"

namespace oskel::tl {

inline constexpr ErrorDomain kClefDomain{"clef", ErrorCategory::kInvalidInput};
inline constexpr ErrorDomain kClefTimeDomain{"clef date-time", ErrorCategory::kSyntax};
// The store's namespace holds an object under a storage procedure's name that is not one: the
// store assembly broke its invariant, so the error is internal.
inline constexpr ErrorDomain kClefProcedureDomain{"clef procedure", ErrorCategory::kInternal};

class ClefError : public TableError<ClefError> {
 public:
  enum class Kind : int {
    FormattingPayload,
    ReadingEventJson,
    ConvertingTimestamp,
    DeserializingEvent,
    MissingTimestamp,
    OpeningStore,
    OpeningFile,
    ReadingFileMetadata,
    BeginningWriter,
    ReadingLine,
    InvalidUtf8,
    Ingesting,
    Coalescing,
    AtLine,
    AtLines,
    AfterLines,
  };
  static constexpr const ErrorDomain& kDomain = kClefDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"FormattingPayload", "formatting event payload", {}, ErrorDebugForm::kCause},
      {"ReadingEventJson", "reading event JSON", {}, ErrorDebugForm::kCause},
      {"ConvertingTimestamp", "converting timestamp", {}, ErrorDebugForm::kCause},
      {"DeserializingEvent", "deserializing CLEF event", {}, ErrorDebugForm::kCause},
      {"MissingTimestamp", "missing @t"},
      {"OpeningStore", "opening store", {}, ErrorDebugForm::kCause},
      {"OpeningFile", "opening CLEF file", {}, ErrorDebugForm::kCause},
      {"ReadingFileMetadata", "reading CLEF file metadata", {}, ErrorDebugForm::kCause},
      {"BeginningWriter", "beginning writer", {}, ErrorDebugForm::kCause},
      {"ReadingLine", "reading CLEF line", {}, ErrorDebugForm::kCause},
      {"InvalidUtf8", "stream did not contain valid UTF-8"},
      {"Ingesting", "ingesting CLEF", {}, ErrorDebugForm::kCause},
      {"Coalescing", "coalescing store", {}, ErrorDebugForm::kCause},
      {"AtLine",
       "ingesting line {line} (byte offset {offset}) of the CLEF file, with {committed}",
       {"line", "offset", "committed"}},
      {"AtLines",
       "committing lines {first} to {last} (from byte offset {offset}) of the CLEF file, with "
       "{committed}",
       {"first", "last", "offset", "committed"}},
      {"AfterLines", "ingesting the CLEF file, with {committed}", {"committed"}},
  };

  // The plain error of a variant without cause.
  static Error error(Kind kind) { return ClefError(kind).to_error(); }
  // `cause` under the context sentence of `kind`.
  static Error context(Kind kind, Error cause) {
    return ClefError(kind, {}, std::move(cause)).to_error();
  }
  // `cause` met at line `line` of the file (counted from 1; `offset` is the byte offset of its
  // start), after the first `committed` events, one per line, were committed.
  static Error at_line(std::uint64_t line, std::uint64_t offset, std::uint64_t committed,
                       Error cause) {
    return ClefError(Kind::AtLine, {line, offset, committed_text(committed)}, std::move(cause))
        .to_error();
  }
  // `cause` met committing lines `first` to `last`, the first of them at byte `offset`.
  static Error at_lines(std::uint64_t first, std::uint64_t last, std::uint64_t offset,
                        std::uint64_t committed, Error cause) {
    return ClefError(Kind::AtLines, {first, last, offset, committed_text(committed)},
                     std::move(cause))
        .to_error();
  }
  // `cause` met after every line was read (the final coalescing, say).
  static Error after_lines(std::uint64_t committed, Error cause) {
    return ClefError(Kind::AfterLines, {committed_text(committed)}, std::move(cause)).to_error();
  }
  // What a failed run leaves of the file in the store, in the words of the messages above: a
  // rerun of the file without those lines adds each event once.
  static std::string committed_text(std::uint64_t committed) {
    if (committed == 0) return "none of its events committed";
    const std::string n = std::to_string(committed);
    return "its first " + n +
           (committed == 1 ? " event (line 1)" : " events (lines 1 to " + n + ")") + " committed";
  }

 private:
  using TableError::TableError;
  friend TableError;
};

// Why a date-time text was refused, or why its instant cannot be a timestamp.
class ClefTimeError : public TableError<ClefTimeError> {
 public:
  enum class Kind : int { Invalid, TooShort, Trailing, OutOfRange };
  static constexpr const ErrorDomain& kDomain = kClefTimeDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Invalid", "input contains invalid characters"},
      {"TooShort", "premature end of input"},
      {"Trailing", "trailing input"},
      {"OutOfRange", "input is out of range"},
  };

  static Error error(Kind kind) { return ClefTimeError(kind).to_error(); }

 private:
  using TableError::TableError;
  friend TableError;
};

// The storage procedure an ingest runs is not one.
class ClefProcedureError : public TableError<ClefProcedureError> {
 public:
  enum class Kind : int { NotAStorageProcedure };
  static constexpr const ErrorDomain& kDomain = kClefProcedureDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"NotAStorageProcedure", "{name} is not a storage procedure", {"name"}},
  };

  static Error not_a_storage_procedure(std::string_view name) {
    return ClefProcedureError(Kind::NotAStorageProcedure, {name}).to_error();
  }

 private:
  using TableError::TableError;
  friend TableError;
};

}  // namespace oskel::tl
