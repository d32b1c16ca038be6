#include "oskel/bytes/store/store_files.h"

#include <cstdio>

#include "oskel/std/platform/fs.h"

namespace oskel::bytes {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::filesystem::path StoreFiles::aside_name(const std::filesystem::path& path, unsigned n,
                                             std::string_view word) {
  const std::string name = path.filename().native();
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", n);
  std::string aside = std::string(hex) + "." + std::string(word);
  if (!name.empty() && valid_utf8(name)) aside = name + "." + aside;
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
