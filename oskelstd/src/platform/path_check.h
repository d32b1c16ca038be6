#pragma once

// System calls take NUL-terminated paths: a path with an interior NUL would silently name a
// different, shorter path, so such paths are refused with EINVAL before any call.

#include <cerrno>
#include <filesystem>

namespace oskel::platform::detail {

inline int check_path(const std::filesystem::path& path) {
  return path.native().find('\0') == std::string::npos ? 0 : EINVAL;
}

}  // namespace oskel::platform::detail
