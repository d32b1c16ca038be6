#pragma once

// What a store's `.oskel` lock file begins with, read without taking its lock and without
// writing: the lock file identifier, another identifier, or too few bytes for one.

#include <cstdint>
#include <filesystem>

#include "oskel/std/error.h"

namespace oskel::tl {

struct LockFileHeader {
  enum class Kind : std::uint8_t { TooShort, OtherIdentifier, LockIdentifier };
  Kind kind = Kind::TooShort;
  // OtherIdentifier: the first 8 bytes as a little-endian u64.
  std::uint64_t identifier = 0;
  // The length the file's metadata reports.
  std::uint64_t size = 0;
  friend bool operator==(const LockFileHeader&, const LockFileHeader&) = default;
};

// The header of the lock file at `path`; a missing file or a failing read is an error naming the
// path.
Result<LockFileHeader> read_lock_file_header(const std::filesystem::path& path);

}  // namespace oskel::tl
