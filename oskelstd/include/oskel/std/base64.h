#pragma once

// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and no padding: n bytes become
// ceil(4n / 3) characters and "=" is never written. Decoding is strict, so that one byte string
// has exactly one text form: it refuses any character outside the alphabet (padding included), a
// length that no byte string encodes to (4k + 1 characters), and a last character whose unused
// low bits are not zero.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel {

inline constexpr ErrorDomain kBase64Domain{"base64", ErrorCategory::kInvalidInput};

class Base64Error : public TableError<Base64Error> {
 public:
  enum class Kind : int { InvalidByte, InvalidLength, InvalidLastSymbol };
  static constexpr const ErrorDomain& kDomain = kBase64Domain;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidByte", "invalid base64 byte {byte} at offset {offset}", {"offset", "byte"}},
      {"InvalidLength", "invalid base64 length {len}", {"len"}},
      {"InvalidLastSymbol",
       "invalid base64 last symbol {byte} at offset {offset}",
       {"offset", "byte"}},
  };

  static Base64Error invalid_byte(std::uint64_t offset, std::uint8_t byte) {
    return {Kind::InvalidByte, {offset, std::uint64_t{byte}}};
  }
  static Base64Error invalid_length(std::uint64_t len) { return {Kind::InvalidLength, {len}}; }
  static Base64Error invalid_last_symbol(std::uint64_t offset, std::uint8_t byte) {
    return {Kind::InvalidLastSymbol, {offset, std::uint64_t{byte}}};
  }

  // The offset of the refused character (InvalidByte, InvalidLastSymbol).
  std::uint64_t offset() const { return value_or<std::uint64_t>(0); }

 private:
  friend TableError;
  using TableError::TableError;
};

// The number of characters `n` bytes encode to: ceil(4n / 3).
constexpr std::size_t base64_encoded_len(std::size_t n) {
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

// Appends the text form of `bytes` to `out`.
void base64_encode_to(std::span<const std::uint8_t> bytes, std::string& out);
std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The bytes `text` encodes, or the first fault found.
Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace oskel
