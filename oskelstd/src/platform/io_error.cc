/*
 * Maps errno values and platform errors to IoErrorKind, and pairs an error with the path it
 * concerns. The kind is stored as the integer code of an Error, and io_error_kind reads it back,
 * so the two conversions must stay in step. IoErrorPath keeps the inner error and renders its text
 * from kVariants rows through the shared formatters.
 */
#include "oskel/std/platform/io_error.h"

#include <cerrno>
#include <cstring>

#include "oskel/std/platform/os_error.h"

namespace oskel {

Error io_error(IoErrorKind kind, std::string message) {
  return Error(kIoErrorDomain, static_cast<int>(kind), std::move(message));
}

Error io_error(IoErrorKind kind, std::string message, Error cause) {
  return Error(kIoErrorDomain, static_cast<int>(kind), std::move(message), std::move(cause));
}

// Uses the same kinds under another domain, so callers can tell damaged data from a failed
// operation.
Error corrupt_data_error(IoErrorKind kind, std::string message) {
  return Error(kIoCorruptionDomain, static_cast<int>(kind), std::move(message));
}

IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

Error io_error_from_errno(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  std::string message = std::string(text) + " (os error " + std::to_string(err) + ")";
  // The number is kept as a detail because the kind alone loses it: EACCES and EPERM both become
  // PermissionDenied. For ENOENT the kind is NotFound and the text ends in "(os error 2)".
  return io_error(io_error_kind_from_errno(err), std::move(message)).with_detail(OsErrorCode{err});
}

IoErrorKind io_error_kind(const Error& e) {
  if (e.is(kIoErrorDomain) || e.is(kIoCorruptionDomain)) return static_cast<IoErrorKind>(e.code());
  if (e.is(platform::kPlatformDomain)) {
    // The platform's own codes are not errno values, so they are handled before the errno mapping.
    if (e.code() == platform::kUnexpectedEof) return IoErrorKind::UnexpectedEof;
    if (e.code() == platform::kWriteZero) return IoErrorKind::WriteZero;
    return io_error_kind_from_errno(e.code());
  }
  return IoErrorKind::Other;
}

// Returns 0 when there is no operating system code, which includes the platform's own codes of
// zero or below.
int io_error_os_code(const Error& e) {
  if (e.is(platform::kPlatformDomain)) return e.code() > 0 ? e.code() : 0;
  const OsErrorCode* code = e.detail<OsErrorCode>();
  return code ? code->value : 0;
}

int IoErrorPath::os_code() const { return platform::os_error_code(inner); }

namespace {
// The rows of kVariants must stay in the order of the Row enumerators, since the value is used as
// an index.
const ErrorVariant& row(IoErrorPath::Row r) { return IoErrorPath::kVariants[static_cast<int>(r)]; }
}  // namespace

std::string IoErrorPath::message() const {
  const int code = os_code();
  // Prefers the plain system text when there is a code, which leaves out whatever the inner
  // message adds around it.
  ErrorText text{code != 0 ? platform::os_error_text(code) : inner.message()};
  const ErrorValue values[] = {path, std::move(text)};
  return format_error_sentence(row(Row::Naming), values);
}

std::string IoErrorPath::display() const {
  const ErrorValue values[] = {path};
  return format_error_sentence(row(path ? Row::AtPath : Row::NoPath), values);
}

std::string IoErrorPath::debug() const {
  // Uses the full message, so the causes behind the inner error stay visible in debug text.
  const ErrorValue values[] = {path, ErrorText{inner.full_message()}};
  return format_error_debug(row(path ? Row::AtPath : Row::NoPath), values, std::nullopt);
}

// Keeps the kind and the text but not the inner error; to_error() attaches it as the cause.
Error IoErrorPath::into_io_error() const { return io_error(io_error_kind(inner), display()); }

namespace {
Error with_path_detail(Error e, const std::optional<std::filesystem::path>& path) {
  // Without a path no detail is added, so a PathErrorDetail attached here holds a path that was
  // really given.
  if (!path) return e;
  return std::move(e).with_detail(PathErrorDetail{*path});
}
}  // namespace

Error IoErrorPath::to_error() const {
  return with_path_detail(
      Error(kIoErrorPathDomain, static_cast<int>(io_error_kind(inner)), display(), inner), path);
}

// Differs from to_error() in the text alone: message() describes the inner failure as well, while
// display() is given just the path.
Error IoErrorPath::to_error_naming_path() const {
  return with_path_detail(
      Error(kIoErrorPathDomain, static_cast<int>(io_error_kind(inner)), message(), inner), path);
}

}  // namespace oskel
