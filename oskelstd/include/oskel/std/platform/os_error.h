#pragma once

// Errors of the platform layer. Every failed operating-system call becomes an `Error` in
// `kPlatformDomain` whose code is the errno value, so callers can test for a particular
// condition (`err.is(kPlatformDomain, ENOENT)` or `is_os_error(err, ENOENT)`, which also looks
// through wrapping layers). The message names the operation and, when there is one, the path:
//   open "/data/x.oskel": No such file or directory (os error 2)
// The detail `OsErrorDetail` holds the same facts as fields.
//
// Two conditions have no errno of their own and use negative codes in the same domain:
// `kUnexpectedEof` (a read or mapping reached past the end of the file) and `kWriteZero` (the
// operating system accepted no bytes of a write).

#include <string>
#include <string_view>

#include "oskel/std/error.h"

namespace oskel::platform {

inline constexpr ErrorDomain kPlatformDomain{"platform", ErrorCategory::kIo};

inline constexpr int kUnexpectedEof = -1;
inline constexpr int kWriteZero = -2;

struct OsErrorDetail {
  int code = 0;           // errno, or kUnexpectedEof / kWriteZero
  std::string operation;  // "open", "pwrite", "fdatasync", "rename", ...
  std::string path;       // empty when the operation concerns no path
};

// An error for `operation` that failed with errno `err` (pass errno right after the call).
Error os_error(std::string_view operation, int err);
Error os_error(std::string_view operation, int err, std::string_view path);

// True when `e` or one of its causes is a platform error with code `err`.
bool is_os_error(const Error& e, int err);

// The errno-like code of the outermost platform error in the chain of `e`, or 0 when none.
int os_error_code(const Error& e);

// The message text for a platform code: strerror for errno values, fixed texts for the
// negative codes ("unexpected end of file", "failed to write whole buffer").
std::string os_error_text(int code);

}  // namespace oskel::platform
