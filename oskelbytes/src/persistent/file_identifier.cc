/*
 * Reads, checks and writes the 8-byte little-endian identifier that marks a file's kind. Buffers
 * and files all end up in the same check, which accepts the expected kind or one of the listed
 * older kinds and returns the one found, so callers can adapt to it. The file variants differ on
 * an empty file: read_expect() writes the expected identifier, while read_existing() fails.
 */
#include "oskel/bytes/persistent/file_identifier.h"

#include <algorithm>
#include <cstring>

#include "oskel/std/endian.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::bytes {
namespace {

// Indexed by the numeric value of FileIdentifierKind, and from_u64() casts the index back. Entries
// must therefore keep the enum's order, and a new kind needs its entry here and a larger bound in
// that loop.
constexpr std::uint64_t kValues[10] = {
    0x10C810C810C810C8ull, 0x196E57196E57196Eull, 0x296E572962572962ull, 0x57AB1E57AB1E57ABull,
    0x67AB1E67AB1E67A2ull, 0x4E97A14E97A14E97ull, 0x5E97A15E97A15E92ull, 0x19DE419DE419DE41ull,
    0x29DE429DE429DE41ull, 0xC01033C01033C010ull,
};

FileIdentifierError short_identifier(const char* what) {
  return FileIdentifierError::read(
      IoErrorPath(corrupt_data_error(IoErrorKind::UnexpectedEof, what)));
}

// The identifier at the reader's position, checked against the expected kind and then the
// accepted older kinds, in order.
Result<FileIdentifierKind, FileIdentifierError> check_read(
    ByteReader& r, FileIdentifierKind expected, std::span<const FileIdentifierKind> older) {
  auto kind = FileIdentifier::read(r);
  if (!kind) return fail(std::move(kind).error());
  if (*kind == expected) return *kind;
  for (FileIdentifierKind k : older)
    if (k == *kind) return *kind;
  // A known kind that is not acceptable here gives the same error as an unknown value, carrying
  // the number that was read.
  return fail(FileIdentifierError::invalid(FileIdentifier::value(*kind)));
}

// The same on a whole 8-byte identifier read from a file.
Result<FileIdentifierKind, FileIdentifierError> check_bytes(
    std::span<const std::uint8_t, 8> id, FileIdentifierKind expected,
    std::span<const FileIdentifierKind> older) {
  ByteReader r(id);
  return check_read(r, expected, older);
}

}  // namespace

std::uint64_t FileIdentifier::value(FileIdentifierKind kind) {
  return kValues[static_cast<int>(kind)];
}

std::array<std::uint8_t, 8> FileIdentifier::bytes(FileIdentifierKind kind) {
  std::array<std::uint8_t, 8> out;
  store_u64_le(out.data(), value(kind));
  return out;
}

Result<FileIdentifierKind, FileIdentifierError> FileIdentifier::from_u64(std::uint64_t value) {
  for (int i = 0; i < 10; ++i)
    if (kValues[i] == value) return static_cast<FileIdentifierKind>(i);
  return fail(FileIdentifierError::invalid(value));
}

Result<FileIdentifierKind, FileIdentifierError> FileIdentifier::read(ByteReader& r) {
  auto value = r.le64();
  if (!value) return fail(short_identifier("failed to fill whole buffer"));
  return from_u64(*value);
}

Result<FileIdentifierKind, FileIdentifierError> FileIdentifier::check_at(
    std::span<const std::uint8_t> buf, std::uint64_t offset, FileIdentifierKind expected,
    std::span<const FileIdentifierKind> older) {
  // An offset past the end is clamped to the end, so it is reported as a short read like any
  // truncated identifier.
  ByteReader r(buf, static_cast<std::size_t>(std::min<std::uint64_t>(offset, buf.size())));
  return check_read(r, expected, older);
}

// Works at the file's current position. Eight bytes are checked, 1 to 7 are an error, and 0 means
// a new file, which receives the expected identifier. A partial identifier is never overwritten.
Result<FileIdentifierKind, FileIdentifierError> FileIdentifier::read_expect(
    SyncedFile& file, FileIdentifierKind expected, std::span<const FileIdentifierKind> older) {
  std::uint8_t buf[8];
  auto n = file.read(buf);
  if (!n) return fail(FileIdentifierError::read(IoErrorPath(std::move(n).error())));
  if (*n == 8) return check_bytes(std::span<const std::uint8_t, 8>(buf), expected, older);
  if (*n > 0) return fail(short_identifier("insufficient data to read a file identifier"));
  const auto id = bytes(expected);
  auto w = file.write_all(id);
  if (!w) {
    Error e = std::move(w).error();
    // A write that makes no progress is reported as a WriteZero I/O error with a fixed message;
    // other errors pass through unchanged.
    if (e.is(platform::kPlatformDomain, platform::kWriteZero))
      e = io_error(IoErrorKind::WriteZero, "failed to write whole buffer");
    return fail(FileIdentifierError::write(IoErrorPath(std::move(e))));
  }
  // The identifier is synced before success is reported, so data written after it does not rest on
  // an unsynced header.
  auto s = file.flush();
  if (!s) return fail(FileIdentifierError::write(IoErrorPath(std::move(s).error())));
  return expected;
}

Result<FileIdentifierKind, FileIdentifierError> FileIdentifier::read_existing(
    platform::File& file, FileIdentifierKind expected, std::span<const FileIdentifierKind> older) {
  std::uint8_t buf[8];
  auto n = file.read(std::as_writable_bytes(std::span(buf)));
  if (!n) return fail(FileIdentifierError::read(IoErrorPath(std::move(n).error())));
  if (*n < 8) return fail(short_identifier("insufficient data to read a file identifier"));
  return check_bytes(std::span<const std::uint8_t, 8>(buf), expected, older);
}

// Writes without looking at what is there, so the writer must already stand where the identifier
// belongs.
Result<void> FileIdentifier::write(FileIdentifierKind kind, FileWriter& writer) {
  const auto id = bytes(kind);
  OSKEL_TRY(writer.write(id));
  return writer.flush();
}

}  // namespace oskel::bytes
