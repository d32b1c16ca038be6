#pragma once

// The error of the path-based file helpers: the operating-system error together with the path
// it concerns. Helpers that work on one path return `Result<T, PathError>`; a `PathError`
// converts to an `oskel::Error` in `kFsDomain` (code kPathError) whose cause is the
// operating-system error, so it can be returned through OSKEL_TRY from functions that return
// `Result<T>`.

#include <filesystem>
#include <string>

#include "oskel/std/error.h"

namespace oskel::runtime {

inline constexpr ErrorDomain kFsDomain{"fs"};

enum class FsErrc : int {
  // "{path}: {operating-system error}"; detail PathErrorDetail; cause: the OS error.
  kPathError = 1,
};

// The detail of an `Error` made from a `PathError`.
struct PathErrorDetail {
  std::filesystem::path path;
};

struct PathError {
  std::filesystem::path path;  // the path as given, an owned copy
  Error error;                 // the operating-system error

  // errno of the operating-system error (or the platform's negative codes), 0 when none.
  int os_code() const;
  // "{path}: {text of the operating-system error}"
  std::string message() const;
  Error to_error() const;
  operator Error() const { return to_error(); }  // NOLINT: lets OSKEL_TRY convert
};

}  // namespace oskel::runtime
