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
#include "oskel/std/error.h"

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

inline constexpr ErrorDomain kFileIdentifierDomain{"file identifier", ErrorCategory::kInternal};

// The identifier routines' error. Codes in kFileIdentifierDomain are the variant numbers.
class FileIdentifierError {
 public:
  enum class Kind : int { Invalid = 0, Read = 1, Write = 2 };

  static FileIdentifierError invalid(std::uint64_t value) {
    return FileIdentifierError(Kind::Invalid, value, nullptr);
  }
  static FileIdentifierError read(IoErrorPath e) {
    return FileIdentifierError(Kind::Read, 0, std::make_shared<const IoErrorPath>(std::move(e)));
  }
  static FileIdentifierError write(IoErrorPath e) {
    return FileIdentifierError(Kind::Write, 0, std::make_shared<const IoErrorPath>(std::move(e)));
  }

  Kind kind() const { return kind_; }
  // The value found (Invalid only).
  std::uint64_t value() const { return value_; }
  // The I/O error (Read and Write only).
  const IoErrorPath& io() const { return *io_; }

  // "invalid file identifier: `{}`" / "could not read file identifier" /
  // "could not write file identifier".
  std::string message() const;
  std::string debug() const;
  // Domain kFileIdentifierDomain, code = Kind, the message; the I/O error (as its plain form with
  // the OS error kept) is the cause of Read and Write.
  Error to_error() const;

 private:
  FileIdentifierError(Kind k, std::uint64_t v, std::shared_ptr<const IoErrorPath> io)
      : kind_(k), value_(v), io_(std::move(io)) {}
  Kind kind_;
  std::uint64_t value_;
  std::shared_ptr<const IoErrorPath> io_;
};

class FileIdentifier {
 public:
  // The 64-bit value of a kind and its 8 bytes as stored.
  static std::uint64_t value(FileIdentifierKind kind);
  static std::array<std::uint8_t, 8> bytes(FileIdentifierKind kind);

  static Result<FileIdentifierKind, FileIdentifierError> from_u64(std::uint64_t value);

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

  // Writes the 8 identifier bytes at the writer's current position, then flushes (syncs).
  static Result<void> write(FileIdentifierKind kind, FileWriter& writer);
};

}  // namespace oskel::bytes
