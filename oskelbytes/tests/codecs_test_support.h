/*
 * Gives a test a directory of its own and lets it spell out expected file bytes field by field. A
 * ScratchDir makes the directory when constructed and owns it until its destructor, so files under
 * it last no longer than the object. ByteWriter's calls append to one vector and return the writer
 * itself, so fields land in the order they are chained.
 */
#pragma once

// Small helpers shared by the codec tests: a scratch directory removed at the end of the test,
// byte-string conversions and a little-endian byte builder for hand-written vectors.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::bytes::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "oskel-codecs-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, so it needs this writable string.
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(std::span<const std::uint8_t> b) {
  return std::string(b.begin(), b.end());
}

// Builds byte vectors from the layout: `ByteWriter().u8(1).u32(7).str("x").bytes()`.
class ByteWriter {
 public:
  ByteWriter& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  ByteWriter& u16(std::uint16_t v) { return le(v, 2); }
  ByteWriter& u24(std::uint32_t v) { return le(v, 3); }
  ByteWriter& u32(std::uint32_t v) { return le(v, 4); }
  ByteWriter& u64(std::uint64_t v) { return le(v, 8); }
  ByteWriter& le(std::uint64_t v, int width) {
    // Emits the low bytes first: le(0x010203, 3) gives 03 02 01, and higher bits are dropped.
    // Width must not exceed 8, since a 64-bit value cannot be shifted by 64.
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  ByteWriter& str(std::string_view s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  ByteWriter& raw(std::span<const std::uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  ByteWriter& raw(std::initializer_list<std::uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

}  // namespace oskel::bytes::testing
