#pragma once

// The 8-byte identifier at the start of every store file: the little-endian encoding of a 64-bit
// value that names the file's kind. Every routine returns the kind it found, so a caller that
// accepts an older kind can branch on it (meta records follow only kinds 2, 4 and 6).

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "oskel/bytes/persistent/file_writer.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

enum class FileIdentifierKind : std::uint8_t {
  StoreRoot = 0,
  IngestBuf = 1,
  IngestBufWithMeta = 2,
  StableSpan = 3,
  StableSpanWithMeta = 4,
  KeyValueStore = 5,
  KeyValueStoreWithMeta = 6,
  IndexSetLegacy = 7,
  IndexSet = 8,
  ColumnSpan = 9,
};

// An identifier of another kind is a damaged or foreign file; Read and Write are judged by their
// I/O cause.
constexpr ErrorCategory file_identifier_error_category(int code);
inline constexpr ErrorDomain kFileIdentifierDomain{"file identifier",
                                                   &file_identifier_error_category};

// The identifier routines' error, declared from its table (see oskel/std/error_table.h). Codes in
// kFileIdentifierDomain are the variant numbers.
class FileIdentifierError : public TableError<FileIdentifierError> {
 public:
  // `Invalid` is the older name of `InvalidIdent`.
  enum class Kind : int { InvalidIdent = 0, Read = 1, Write = 2 };
  static constexpr const ErrorDomain& kDomain = kFileIdentifierDomain;
  static constexpr auto kValue = ErrorDebugForm::kValue;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidIdent", "invalid file identifier: `{found}`", {"found"}},
      {"Read", "could not read file identifier", {"io"}, kValue},
      {"Write", "could not write file identifier", {"io"}, kValue},
  };

  static FileIdentifierError invalid(std::uint64_t found) { return {Kind::InvalidIdent, {found}}; }
  // The I/O error (as its plain form with the OS error kept) is the cause of Read and Write.
  static FileIdentifierError read(IoErrorPath e) {
    Error inner = e.inner;
    return {Kind::Read, {std::move(e)}, std::move(inner)};
  }
  static FileIdentifierError write(IoErrorPath e) {
    Error inner = e.inner;
    return {Kind::Write, {std::move(e)}, std::move(inner)};
  }

  // The value found (InvalidIdent only).
  std::uint64_t found() const { return value_or<std::uint64_t>(0); }
  std::uint64_t value() const { return found(); }
  // The I/O error (Read and Write only).
  const IoErrorPath& io() const { return *values()[0].get<IoErrorPath>(); }

 private:
  friend TableError;
  using TableError::TableError;
};

constexpr ErrorCategory file_identifier_error_category(int code) {
  return static_cast<FileIdentifierError::Kind>(code) == FileIdentifierError::Kind::InvalidIdent
             ? ErrorCategory::kCorruption
             : ErrorCategory::kInternal;
}

class FileIdentifier {
 public:
  // The 64-bit value of a kind and its 8 bytes as stored.
  static std::uint64_t value(FileIdentifierKind kind);
  static std::array<std::uint8_t, 8> bytes(FileIdentifierKind kind);

  static Result<FileIdentifierKind, FileIdentifierError> from_u64(std::uint64_t value);
  // The kind named by the next 8 bytes of `r`: fewer than 8 left fail with `Read` ("failed to
  // fill whole buffer"), an unknown value with `InvalidIdent`.
  static Result<FileIdentifierKind, FileIdentifierError> read(ByteReader& r);

  // Checks the identifier stored in `buf` at `offset` (clamped to the buffer length) against the
  // expected kind and then the accepted older kinds, in order.
  static Result<FileIdentifierKind, FileIdentifierError> check_at(
      std::span<const std::uint8_t> buf, std::uint64_t offset, FileIdentifierKind expected,
      std::span<const FileIdentifierKind> older = {});
  static Result<FileIdentifierKind, FileIdentifierError> check_prefix(
      std::span<const std::uint8_t> buf, FileIdentifierKind expected,
      std::span<const FileIdentifierKind> older = {}) {
    return check_at(buf, 0, expected, older);
  }

  // Reads the identifier at the current position of a freshly opened file; an empty file is
  // initialised with the expected identifier and synced.
  static Result<FileIdentifierKind, FileIdentifierError> read_expect(
      SyncedFile& file, FileIdentifierKind expected,
      std::span<const FileIdentifierKind> older = {});

  // Reads the identifier at the current position of a file opened for reading only, changing
  // nothing: a file of fewer than 8 bytes, an empty one included, fails with `Read`
  // ("insufficient data to read a file identifier").
  static Result<FileIdentifierKind, FileIdentifierError> read_existing(
      platform::File& file, FileIdentifierKind expected,
      std::span<const FileIdentifierKind> older = {});

  // Writes the 8 identifier bytes at the writer's current position, then flushes (syncs).
  static Result<void> write(FileIdentifierKind kind, FileWriter& writer);
};

}  // namespace oskel::bytes
