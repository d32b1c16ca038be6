#pragma once

// The I/O errors every layer above the platform shares.
//
// A plain I/O error is an `Error` in `kIoErrorDomain` whose code is an `IoErrorKind`; the errno it
// came from, when there is one, is kept as its `OsErrorCode` detail. Codec failures are I/O
// errors too, carrying their typed payload as the detail and the lower error as the cause.
//
// Damage that a decoder or scanner finds in bytes read from a file or a peer (a checksum that
// does not match, a block that breaks its layout, a stored format cut short) is the same error in
// `kIoCorruptionDomain`: same name, kinds and sentences, but the corruption category, so that the
// store and the C boundary tell a damaged file from a failing file system. `io_error_kind` reads
// both alike.
//
// `IoErrorPath` is the one I/O error that names the file it concerns: the lower error (normally a
// platform error, see os_error.h) with the path. It has two sentences, for the two ways callers
// report it:
//   display()  "I/O error at path: {path}"         (or "I/O error" without a path)
//   message()  "{path}: {text of the lower error}"  e.g. "/d/x.kv: No such file or directory"
// and converts to an `Error` in `kIoErrorPathDomain` (code: the kind of the lower error, detail:
// `PathErrorDetail`, cause: the lower error) with either sentence. Its sentences and debug form
// come from its table rows (see oskel/std/error_table.h); it is not a `TableError` because its
// code is the kind of the lower error rather than the number of a row.
//
// These live in namespace `oskel`, beside `Error`, because every layer names them.

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel {

inline constexpr ErrorDomain kIoErrorDomain{"io", ErrorCategory::kIo};
inline constexpr ErrorDomain kIoCorruptionDomain{"io", ErrorCategory::kCorruption};
inline constexpr ErrorDomain kIoErrorPathDomain{"io error at path", ErrorCategory::kIo};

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
// The I/O error of damaged bytes (see above): `kind` is InvalidData, or UnexpectedEof for a stored
// format cut short.
Error corrupt_data_error(IoErrorKind kind, std::string message);
// The error of a failed system call: kind mapped from errno, message "<strerror> (os error N)".
Error io_error_from_errno(int err);
IoErrorKind io_error_kind_from_errno(int err);
// The kind of an I/O error, plain or of damaged bytes (platform errors map by their code); `Other`
// for any other error.
IoErrorKind io_error_kind(const Error& e);
// The errno of an I/O error made from one, else 0.
int io_error_os_code(const Error& e);

// The detail of an `Error` made from an `IoErrorPath` that has a path.
struct PathErrorDetail {
  std::filesystem::path path;
};

// An I/O error that may name the file it concerns.
struct IoErrorPath {
  std::optional<std::filesystem::path> path;  // an owned copy of the path as given
  Error inner;                                // the lower error

  // The table rows: the display sentence with and without a path, and the message sentence
  // (`text` is the operating-system text of the lower error, or its message).
  enum class Row : int { AtPath, NoPath, Naming };
  static constexpr ErrorVariant kVariants[] = {
      {"IoErrorPath", "I/O error at path: {path}", {"path", "inner"}},
      {"IoErrorPath", "I/O error", {"path", "inner"}},
      {"IoErrorPath", "{path}: {text}", {"path", "text"}},
  };

  IoErrorPath(std::optional<std::filesystem::path> p, Error e)
      : path(std::move(p)), inner(std::move(e)) {}
  explicit IoErrorPath(Error e) : inner(std::move(e)) {}

  // errno of the lower platform error (or the platform's negative codes), 0 when none.
  int os_code() const;
  // "{path}: {text of the operating-system error}" (the lower error's message when it has no
  // operating-system code).
  std::string message() const;
  // "I/O error", followed by " at path: {path}" when there is a path.
  std::string display() const;
  // `IoErrorPath { path: Some("..."), inner: ... }`
  std::string debug() const;
  // The plain I/O error made from this one: the kind of `inner`, the display text as its
  // message; `inner` itself is dropped.
  Error into_io_error() const;
  // As an engine error with the display text / with the message text (see above).
  Error to_error() const;
  Error to_error_naming_path() const;
  // Lets OSKEL_TRY return it from functions that return `Result<T>`: the message form.
  operator Error() const { return to_error_naming_path(); }  // NOLINT
};

// The result of a call on one path with the path added to its error.
template <class T>
Result<T, IoErrorPath> with_path(Result<T> r, const std::filesystem::path& path) {
  if (!r) return std::unexpected(IoErrorPath(path, std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace oskel
