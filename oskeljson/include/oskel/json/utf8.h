#pragma once

// UTF-8 validation with the position and length of the first bad sequence, and lossy decoding.
//
// A bad sequence is reported as the maximal prefix of a well-formed sequence (1 to 3 bytes) at
// the first offset where the text stops being valid; a text that ends inside a sequence that
// could still have been completed is reported as incomplete.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "oskel/std/error.h"

namespace oskel::json {

struct Utf8Error {
  size_t valid_up_to = 0;
  // Length of the bad sequence (1 to 3), or 0 when the text ends inside a sequence.
  uint8_t error_len = 0;

  // "invalid utf-8 sequence of {len} bytes from index {at}" or
  // "incomplete utf-8 byte sequence from index {at}".
  std::string message() const;
  // "Utf8Error { valid_up_to: 2, error_len: Some(1) }", "... error_len: None }" at the end.
  std::string debug() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

inline constexpr ErrorDomain kUtf8Domain{"utf8", ErrorCategory::kInternal};

// The error value of a UTF-8 failure: domain kUtf8Domain, code 0, its message, the Utf8Error as
// detail.
Error utf8_error_value(const Utf8Error& e);

// Nothing when `bytes` is valid UTF-8, else where it stops being valid. Texts of 64 bytes or more
// skip ASCII runs with vector instructions; both paths give the same verdict.
std::optional<Utf8Error> validate_utf8(std::string_view bytes);

// True when the text is all ASCII (checked 8 bytes at a time); a quick first test.
inline bool is_ascii(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t acc = 0;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc |= w;
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  if (n > 0) std::memcpy(&tail, p, n);
  return ((acc | tail) & 0x8080808080808080ULL) == 0;
}

inline bool is_valid_utf8(std::string_view bytes) {
  if (bytes.size() < 64 && is_ascii(bytes)) return true;
  return !validate_utf8(bytes).has_value();
}

// The text with every bad sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The text when it is valid UTF-8, else the empty text.
inline std::string_view utf8_or_empty(std::string_view bytes) {
  return is_valid_utf8(bytes) ? bytes : std::string_view();
}

}  // namespace oskel::json
