#include "oskel/bytes/persistent/file_identifier.h"

#include <cstring>

#include "oskel/std/endian.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::bytes {
namespace {

constexpr std::uint64_t kValues[10] = {
    0x10C810C810C810C8ull, 0x196E57196E57196Eull, 0x296E572962572962ull, 0x57AB1E57AB1E57ABull,
    0x67AB1E67AB1E67A2ull, 0x4E97A14E97A14E97ull, 0x5E97A15E97A15E92ull, 0x19DE419DE419DE41ull,
    0x29DE429DE429DE41ull, 0xC01033C01033C010ull,
};

Result<FileIdentifierKind, FileIdentifierError> check_value(
    std::uint64_t value, FileIdentifierKind expected, std::span<const FileIdentifierKind> older) {
  auto kind = FileIdentifier::from_u64(value);
  if (!kind) return fail(std::move(kind).error());
  if (*kind == expected) return *kind;
  for (FileIdentifierKind k : older)
    if (k == *kind) return *kind;
  return fail(FileIdentifierError::invalid(value));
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

Result<FileIdentifierKind, FileIdentifierError> FileIdentifier::check_at(
    std::span<const std::uint8_t> buf, std::uint64_t offset, FileIdentifierKind expected,
    std::span<const FileIdentifierKind> older) {
  const std::uint64_t at = offset > buf.size() ? buf.size() : offset;
  if (buf.size() - at < 8)
    return fail(FileIdentifierError::read(
        IoErrorPath(io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"))));
  return check_value(load_u64_le(buf.data() + at), expected, older);
}

Result<FileIdentifierKind, FileIdentifierError> FileIdentifier::read_expect(
    SyncedFile& file, FileIdentifierKind expected, std::span<const FileIdentifierKind> older) {
  std::uint8_t buf[8];
  auto n = file.read(buf);
  if (!n) return fail(FileIdentifierError::read(IoErrorPath(std::move(n).error())));
  if (*n == 8) return check_value(load_u64_le(buf), expected, older);
  if (*n > 0)
    return fail(FileIdentifierError::read(IoErrorPath(
        io_error(IoErrorKind::UnexpectedEof, "insufficient data to read a file identifier"))));
  const auto id = bytes(expected);
  auto w = file.write_all(id);
  if (!w) {
    Error e = std::move(w).error();
    if (e.is(platform::kPlatformDomain, platform::kWriteZero))
      e = io_error(IoErrorKind::WriteZero, "failed to write whole buffer");
    return fail(FileIdentifierError::write(IoErrorPath(std::move(e))));
  }
  auto s = file.flush();
  if (!s) return fail(FileIdentifierError::write(IoErrorPath(std::move(s).error())));
  return expected;
}

Result<FileIdentifierKind, FileIdentifierError> FileIdentifier::read_existing(
    platform::File& file, FileIdentifierKind expected, std::span<const FileIdentifierKind> older) {
  std::byte buf[8];
  auto n = file.read(buf);
  if (!n) return fail(FileIdentifierError::read(IoErrorPath(std::move(n).error())));
  if (*n < 8)
    return fail(FileIdentifierError::read(IoErrorPath(
        io_error(IoErrorKind::UnexpectedEof, "insufficient data to read a file identifier"))));
  return check_value(load_u64_le(reinterpret_cast<const std::uint8_t*>(buf)), expected, older);
}

Result<void> FileIdentifier::write(FileIdentifierKind kind, FileWriter& writer) {
  const auto id = bytes(kind);
  OSKEL_TRY(writer.write(id));
  return writer.flush();
}

}  // namespace oskel::bytes
