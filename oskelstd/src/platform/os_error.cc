/*
 * Builds platform-domain errors whose message names the operation, the quoted path if there is
 * one, and the text for the code. The code also travels in the error and its detail, so callers
 * can test it without parsing text.
 */
#include "oskel/std/platform/os_error.h"

#include <cstring>

namespace oskel::platform {

std::string os_error_text(int code) {
  if (code == kUnexpectedEof) return "unexpected end of file";
  if (code == kWriteZero) return "failed to write whole buffer";
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text);
}

static std::string render(std::string_view operation, int err, std::string_view path) {
  std::string out(operation);
  if (!path.empty()) {
    out += " \"";
    out += path;
    out += '"';
  }
  out += ": ";
  out += os_error_text(err);
  // Only positive codes get the number: code 2 on path a reads `open "a": ... (os error 2)`.
  if (err > 0) out += " (os error " + std::to_string(err) + ")";
  return out;
}

Error os_error(std::string_view operation, int err) { return os_error(operation, err, {}); }

Error os_error(std::string_view operation, int err, std::string_view path) {
  return Error(kPlatformDomain, err, render(operation, err, path))
      .with_detail(OsErrorDetail{err, std::string(operation), std::string(path)});
}

bool is_os_error(const Error& e, int err) { return e.contains(kPlatformDomain, err); }

// Zero means that no platform-domain error was found.
int os_error_code(const Error& e) {
  auto found = e.find(kPlatformDomain);
  return found ? found->code() : 0;
}

}  // namespace oskel::platform
