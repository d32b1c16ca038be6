#include "oskel/bytes/store/store_files.h"

#include <cstdio>

#include "oskel/json/utf8.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {
std::filesystem::path StoreFiles::aside_name(const std::filesystem::path& path, unsigned n,
                                             std::string_view word) {
  const std::string name = path.filename().native();
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", n);
  std::string aside = std::string(hex) + "." + std::string(word);
  if (!name.empty() && json::is_valid_utf8(name)) aside = name + "." + aside;
  return path.parent_path() / aside;
}

Result<std::filesystem::path> StoreFiles::move_aside(const std::filesystem::path& path,
                                                     std::string_view word) {
  Result<void> last;
  for (unsigned n = 0; n <= 5; ++n) {
    std::filesystem::path target = aside_name(path, n, word);
    last = platform::rename_replace(path, target);
    if (last) return target;
  }
  return std::unexpected(last.error());
}

}  // namespace oskel::bytes
