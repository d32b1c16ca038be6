/*
 * Builds the typed errors that ingest buffer writing, reading and scanning hand to callers. A
 * static factory picks a kind and packs its values in the order of the fields in that kind's table
 * row, adding a lower error as cause where there is one to wrap. Accessors later read those values
 * back by position, so factory, row and accessor must change together. The scan's result has two
 * layers: a corruption error naming the defect, wrapped in an info error that adds the offset to
 * recover from.
 */
#pragma once

// The errors of writing and reading ingest buffer files, and the defect the whole-file scan
// reports. Each is declared from its table (see oskel/std/error_table.h). The variants that wrap
// an I/O error carry the path-carrying `IoErrorPath` as their value and its lower error as their
// cause; the identifier variants carry the `FileIdentifierError`.

#include <cstdint>
#include <optional>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {

// The write and read domains are both in the I/O category, including kinds that report misuse and
// not a failed system call, such as Poisoned or InvalidOperation. Code that branches on the
// category alone cannot tell these apart and has to look at the kind.
inline constexpr ErrorDomain kIngestBufWriteDomain{"ingest buffer write", ErrorCategory::kIo};
inline constexpr ErrorDomain kIngestBufReadDomain{"ingest buffer read", ErrorCategory::kIo};
inline constexpr ErrorDomain kIngestBufCorruptionDomain{"ingest buffer corruption",
                                                        ErrorCategory::kCorruption};

class IngestBufWriteError : public TableError<IngestBufWriteError> {
 public:
  // These enumerators stand in the same order as the rows of kVariants. Add, remove or move a kind
  // in both lists together, or a kind may be reported with its neighbour's name and message.
  enum class Kind : int {
    FileCreate,
    FileOpen,
    FileInit,
    Write,
    Flush,
    WriteMeta,
    FlushMeta,
    Sync,
    Rollback,
    Close,
    InvalidDirectOffset,
    InvalidFileHeader,
    Uninitialized,
    AlreadyInitialized,
    Poisoned,
    OversizeEvent,
  };
  static constexpr const ErrorDomain& kDomain = kIngestBufWriteDomain;
  // Short name for the table's fourth column. Here it marks exactly the rows whose value is itself
  // a lower error, either "io" or "ident"; the other rows leave the column at its default.
  static constexpr auto kValue = ErrorDebugForm::kValue;
  // Write and WriteMeta share one message, as do Flush and FlushMeta, so only the kind tells a
  // failure on the meta path from one on the ordinary path. A placeholder such as {got_len} has to
  // be spelled like a field name in the same row.
  static constexpr ErrorVariant kVariants[] = {
      {"FileCreate", "could not create file", {"io"}, kValue},
      {"FileOpen", "could not open file", {"io"}, kValue},
      {"FileInit", "failed to initialise file with identifier", {"ident"}, kValue},
      {"Write", "write error", {"io"}, kValue},
      {"Flush", "flush error", {"io"}, kValue},
      {"WriteMeta", "write error", {"io"}, kValue},
      {"FlushMeta", "flush error", {"io"}, kValue},
      {"Sync", "sync error", {"io"}, kValue},
      {"Rollback", "truncate error", {"io"}, kValue},
      {"Close", "cannot close writer while an operation is active", {}},
      {"InvalidDirectOffset", "the offset given to a direct ingest block is invalid", {"expected"}},
      {"InvalidFileHeader", "the buffer contains an invalid file identifier", {"ident"}, kValue},
      {"Uninitialized", "the buffer does not contain a file identifier", {}},
      {"AlreadyInitialized", "the buffer already contains a file identifier", {}},
      {"Poisoned", "attempt to use a poisoned writer", {}},
      {"OversizeEvent",
       "written event length of {got_len} is over the maximum of {max_len}",
       {"got_len", "max_len"}},
  };

  // The variants that wrap an I/O error: FileCreate, FileOpen, Write, Flush, WriteMeta,
  // FlushMeta, Sync, Rollback.
  static IngestBufWriteError io(Kind kind, IoErrorPath e) {
    // The inner error is copied out first because the braces below evaluate left to right: by the
    // time the cause is reached, `e` has already been moved into the value list. The error thus
    // holds the inner error twice, within the path-carrying value and as the cause. The kind is
    // taken as given, so callers keep to the eight listed above.
    Error inner = e.inner;
    return {kind, {std::move(e)}, std::move(inner)};
  }
  static IngestBufWriteError file_init(FileIdentifierError e) {
    // Converted before `e` is moved away, for the same reason as in `io`.
    Error cause = e.to_error();
    return {Kind::FileInit, {std::move(e)}, std::move(cause)};
  }
  static IngestBufWriteError invalid_file_header(FileIdentifierError e) {
    Error cause = e.to_error();
    return {Kind::InvalidFileHeader, {std::move(e)}, std::move(cause)};
  }
  static IngestBufWriteError close() { return {Kind::Close}; }
  static IngestBufWriteError invalid_direct_offset(std::uint64_t expected) {
    return {Kind::InvalidDirectOffset, {expected}};
  }
  static IngestBufWriteError uninitialized() { return {Kind::Uninitialized}; }
  static IngestBufWriteError already_initialized() { return {Kind::AlreadyInitialized}; }
  static IngestBufWriteError poisoned() { return {Kind::Poisoned}; }
  static IngestBufWriteError oversize_event(std::uint64_t got_len, std::uint64_t max_len) {
    return {Kind::OversizeEvent, {got_len, max_len}};
  }

  // The I/O error of the variants that wrap one, else null.
  const IoErrorPath* io_error() const {
    // The emptiness test covers kinds built without values, such as Close or Poisoned, where there
    // is no slot 0 to look at. For FileInit or OversizeEvent slot 0 exists but holds another type,
    // and the typed lookup is what yields null.
    return values().empty() ? nullptr : values()[0].get<IoErrorPath>();
  }
  // Reads the same slot as `got_len`, so check the kind first: for oversize_event(70000, 65536)
  // both return 70000, though only `got_len` is meaningful there.
  std::uint64_t expected() const { return value_or<std::uint64_t>(0); }
  std::uint64_t got_len() const { return value_or<std::uint64_t>(0); }
  std::uint64_t max_len() const { return value_or<std::uint64_t>(1); }

 private:
  // The inherited constructors are what the factories' brace returns call, in the forms kind, kind
  // with values, and kind with values and cause.
  friend TableError;
  using TableError::TableError;
};

class IngestBufReadError : public TableError<IngestBufReadError> {
 public:
  enum class Kind : int { FileMapping, InvalidFileHeader, Read, InvalidOperation };
  static constexpr const ErrorDomain& kDomain = kIngestBufReadDomain;
  static constexpr auto kValue = ErrorDebugForm::kValue;
  // Rows follow the order of Kind, and each row's field list follows the order in which the
  // factory below passes its values.
  static constexpr ErrorVariant kVariants[] = {
      {"FileMapping", "failed to open the ingest buffer", {"io"}, kValue},
      {"InvalidFileHeader",
       "the file header does not identify an ingest buffer",
       {"ident"},
       kValue},
      {"Read", "failed to read event data", {"io"}, kValue},
      {"InvalidOperation",
       "the read head {got} would extend past the max of {max} for this ingest buffer",
       {"got", "max"}},
  };

  static IngestBufReadError file_mapping(IoErrorPath e) {
    Error inner = e.inner;
    return {Kind::FileMapping, {std::move(e)}, std::move(inner)};
  }
  static IngestBufReadError read(IoErrorPath e) {
    Error inner = e.inner;
    return {Kind::Read, {std::move(e)}, std::move(inner)};
  }
  static IngestBufReadError invalid_file_header(FileIdentifierError e) {
    Error cause = e.to_error();
    return {Kind::InvalidFileHeader, {std::move(e)}, std::move(cause)};
  }
  // Carries two numbers and no cause, since the failure is a comparison and not a failed call.
  // With got 5000 and max 4096 the fields fill the message's {got} and {max} in that order.
  static IngestBufReadError invalid_operation(std::uint64_t got, std::uint64_t max) {
    return {Kind::InvalidOperation, {got, max}};
  }

  std::uint64_t got() const { return value_or<std::uint64_t>(0); }
  std::uint64_t max() const { return value_or<std::uint64_t>(1); }

 private:
  friend TableError;
  using TableError::TableError;
};

// The defect the whole-file scan found. `header_start` is the file offset of the block or record
// header at which the defect begins.
class IngestBufCorruption : public TableError<IngestBufCorruption> {
 public:
  // Keep in step with the rows of kVariants below, which list the same ten kinds in the same
  // order.
  enum class Kind : int {
    InvalidFileHeader,
    UncommittedBlock,
    CorruptPayload,
    ZeroLengthBlock,
    InvalidBlockIdent,
    TruncatedTimestamp,
    ZeroTimestamp,
    OutOfBoundsTimestamp,
    TruncatedPayloadLength,
    TruncatedPayload,
  };
  static constexpr const ErrorDomain& kDomain = kIngestBufCorruptionDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidFileHeader", "the file does not start with an ingest buffer identifier", {"actual"}},
      {"UncommittedBlock", "the file ends inside a block", {"start"}},
      {"CorruptPayload", "a record's payload cannot be decoded", {"header_start", "error"}},
      {"ZeroLengthBlock", "a block has no records", {"header_start"}},
      {"InvalidBlockIdent", "a block holds an invalid marker byte", {"ident", "header_start"}},
      {"TruncatedTimestamp", "a record's timestamp is cut short", {"header_start"}},
      {"ZeroTimestamp", "a record's timestamp is zero", {"header_start"}},
      {"OutOfBoundsTimestamp", "a record's timestamp is out of bounds", {"header_start"}},
      {"TruncatedPayloadLength", "a length is cut short", {"header_start"}},
      {"TruncatedPayload", "a payload is cut short", {"header_start", "expected", "actual"}},
  };

  // The optional itself is stored as the value, so a header that could not be given at all stays
  // distinct from one whose value is 0.
  static IngestBufCorruption invalid_file_header(std::optional<std::uint64_t> actual) {
    return {Kind::InvalidFileHeader, {actual}};
  }
  static IngestBufCorruption uncommitted_block(std::uint64_t start) {
    return {Kind::UncommittedBlock, {start}};
  }
  // The decoding error travels as the second value and not as a cause, unlike the wrapped errors
  // of the read and write classes. Code that only follows causes will not reach it.
  static IngestBufCorruption corrupt_payload(std::uint64_t header_start, Error error) {
    return {Kind::CorruptPayload, {header_start, std::move(error)}};
  }
  static IngestBufCorruption zero_length_block(std::uint64_t header_start) {
    return {Kind::ZeroLengthBlock, {header_start}};
  }
  // The only factory here that puts something before the header offset: the marker byte takes slot
  // 0 and the offset slot 1, which `header_start` has to allow for.
  static IngestBufCorruption invalid_block_ident(std::uint8_t ident, std::uint64_t header_start) {
    return {Kind::InvalidBlockIdent, {ident, header_start}};
  }
  static IngestBufCorruption truncated_timestamp(std::uint64_t header_start) {
    return {Kind::TruncatedTimestamp, {header_start}};
  }
  static IngestBufCorruption zero_timestamp(std::uint64_t header_start) {
    return {Kind::ZeroTimestamp, {header_start}};
  }
  static IngestBufCorruption out_of_bounds_timestamp(std::uint64_t header_start) {
    return {Kind::OutOfBoundsTimestamp, {header_start}};
  }
  static IngestBufCorruption truncated_payload_length(std::uint64_t header_start) {
    return {Kind::TruncatedPayloadLength, {header_start}};
  }
  static IngestBufCorruption truncated_payload(std::uint64_t header_start, std::uint32_t expected,
                                               std::uint32_t actual) {
    return {Kind::TruncatedPayload, {header_start, expected, actual}};
  }

  std::optional<std::uint64_t> actual_header() const {
    // Asks for the optional type because that is what `invalid_file_header` stores.
    return value_or<std::optional<std::uint64_t>>(0);
  }
  std::uint64_t start() const { return value_or<std::uint64_t>(0); }
  std::uint64_t header_start() const {
    // For invalid_block_ident(0x7F, 4096) the values are {0x7F, 4096}, so the offset is in slot 1.
    // For the other kinds that carry a header offset it is in slot 0. UncommittedBlock also keeps
    // its block start in slot 0, so this returns the same number as `start` for it.
    return kind() == Kind::InvalidBlockIdent ? value_or<std::uint64_t>(1)
                                             : value_or<std::uint64_t>(0);
  }
  std::uint8_t ident() const { return value_or<std::uint8_t>(0); }
  // Meaningful for TruncatedPayload only, as is `actual`: truncated_payload(4096, 300, 120) gives
  // 300 here and 120 there. The 32-bit type matches the factory's parameters, while offsets are
  // 64-bit.
  std::uint32_t expected() const { return value_or<std::uint32_t>(1); }
  std::uint32_t actual() const { return value_or<std::uint32_t>(2); }

 private:
  friend TableError;
  using TableError::TableError;
};

// The defect and the offset up to which the file is sound (the end of the last complete block,
// or 0 when the header itself is bad).
class IngestBufCorruptionInfo : public TableError<IngestBufCorruptionInfo> {
 public:
  enum class Kind : int { Corrupted };
  // Shares its domain with IngestBufCorruption, and Corrupted has the same number, 0, as
  // InvalidFileHeader there. Domain and kind number together therefore do not tell the two classes
  // apart.
  static constexpr const ErrorDomain& kDomain = kIngestBufCorruptionDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"IngestBufCorruptionInfo",
       "ingest buffer is corrupted: {kind} recover from: {recover}",
       {"kind", "recover"}},
  };

  // Takes over the defect and stores it as slot 0, with the recovery offset in slot 1.
  // `corruption` relies on that placement.
  IngestBufCorruptionInfo(IngestBufCorruption corruption, std::uint64_t recover)
      : TableError(Kind::Corrupted, {std::move(corruption), recover}) {}

  // Dereferences the lookup without a null test, which holds as long as the object was built by
  // the constructor above. The reference points into this error's own values, so it must not
  // outlive the error.
  const IngestBufCorruption& corruption() const { return *values()[0].get<IngestBufCorruption>(); }
  std::uint64_t recover() const { return value_or<std::uint64_t>(1); }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::bytes
