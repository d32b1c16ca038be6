#pragma once

// The store's file locations: its directory and file stem (every file of the store begins with
// the stem and a dot), and the moving aside of files that must not be deleted.

#include <filesystem>
#include <string>
#include <string_view>

#include "oskel/std/error.h"

namespace oskel::bytes {

struct StoreFiles {
  std::filesystem::path directory;
  std::string stem;

  std::string prefix() const { return stem + "."; }
  // The directory joined with prefix + name.
  std::filesystem::path path_for(std::string_view name) const {
    return directory / (prefix() + std::string(name));
  }
  // The directory joined with the name, without the prefix.
  std::filesystem::path join(std::string_view name) const { return directory / name; }

  // The name a moved-aside file gets for counter `n`: its file name, a dot, n in lower-case
  // hexadecimal, a dot and `word` (only n, a dot and the word when the path has no file name or
  // the name is not valid UTF-8), in the same directory.
  static std::filesystem::path aside_name(const std::filesystem::path& path, unsigned n,
                                          std::string_view word);
  // Renames the file to its aside name for n = 0 … 5, replacing a file of that name, and returns
  // the new path on the first success, or the error of the attempt with n = 5.
  static Result<std::filesystem::path> move_aside(const std::filesystem::path& path,
                                                  std::string_view word);
  static Result<std::filesystem::path> move_to_junk(const std::filesystem::path& path) {
    return move_aside(path, "junk");
  }
};

}  // namespace oskel::bytes
