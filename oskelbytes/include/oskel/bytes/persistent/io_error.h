#pragma once

// Plain I/O errors of the persistent layer. An I/O error is an `oskel::Error` in `kIoErrorDomain`
// whose code is an `IoErrorKind`; the operating-system error number, when there is one, is kept as
// its `OsErrorCode` detail. Codec failures are I/O errors too, carrying their typed payload as the
// detail and the lower error as the cause.

#include <string>

#include "oskel/std/error.h"

namespace oskel::bytes {

inline constexpr ErrorDomain kIoErrorDomain{"io"};

enum class IoErrorKind : int {
  Other = 0,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  Unsupported,
  OutOfMemory,
  StorageFull,
};

// The errno an I/O error came from.
struct OsErrorCode {
  int value;
};

Error io_error(IoErrorKind kind, std::string message);
// An I/O error wrapping a lower error as its cause (the typed payload of codec errors).
Error io_error(IoErrorKind kind, std::string message, Error cause);
// The error of a failed system call: kind mapped from errno, message "<strerror> (os error N)".
Error io_error_from_errno(int err);
IoErrorKind io_error_kind_from_errno(int err);
// The kind of an I/O error; `Other` for an error of another domain.
IoErrorKind io_error_kind(const Error& e);
// The errno of an I/O error made from one, else 0.
int io_error_os_code(const Error& e);

}  // namespace oskel::bytes
