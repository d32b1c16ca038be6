#pragma once

// The scratch folder of one fuzzing process and the writing of an input into a file there.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace oskel::fuzz {

// This process's folder for `target`, made at the first call (later calls return it, whatever
// they name) and removed at exit.
inline const std::filesystem::path& scratch_dir(const char* target) {
  // Never destroyed: the exit handler that removes the folder runs after static destructors.
  static const auto* const dir = new std::filesystem::path([target] {
    const auto d = std::filesystem::temp_directory_path() /
                   (std::string(target) + "." + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] { std::filesystem::remove_all(scratch_dir("")); });
    return d;
  }());
  return *dir;
}

inline void write_file(const std::filesystem::path& path, const std::uint8_t* data,
                       std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

}  // namespace oskel::fuzz
