/*
 * Describes a failed file operation by its path and underlying error, as text or as a general
 * Error.
 */
#include "oskel/runtime/fs/path_error.h"

#include "oskel/std/platform/os_error.h"

namespace oskel::runtime {

int PathError::os_code() const { return platform::os_error_code(error); }

std::string PathError::message() const {
  const int code = os_code();
  // Code 0 means no system error, so the error's own message is used.
  std::string text = code != 0 ? platform::os_error_text(code) : error.message();
  return path.string() + ": " + text;
}

Error PathError::to_error() const {
  return Error::wrap(kFsDomain, static_cast<int>(FsErrc::kPathError), message(), error)
      .with_detail(PathErrorDetail{path});
}

}  // namespace oskel::runtime
