/*
 * Converts bytes to unpadded base64 text and back, using one alphabet for both directions.
 * Encoding appends to the caller's string, and decoding reads a table built from the alphabet at
 * compile time. Decoding is strict: '=', whitespace and nonzero leftover bits are errors, so each
 * accepted text is exactly what encoding its bytes gives.
 */
#include "oskel/std/base64.h"

#include <array>

namespace oskel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kBad = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  // Stops at 64 so the literal's terminating NUL stays kBad.
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

}  // namespace

void base64_encode_to(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t n = bytes.size();
  std::size_t at = out.size();
  // Existing text is kept; the writes below go by index, so this length must cover them all.
  out.resize(at + base64_encoded_len(n));
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out[at++] = kAlphabet[v >> 18];
    out[at++] = kAlphabet[(v >> 12) & 63];
    out[at++] = kAlphabet[(v >> 6) & 63];
    out[at++] = kAlphabet[v & 63];
  }
  // One byte leaves 8 bits, filled up with zeros to two characters: 0x41 gives "QQ".
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out[at++] = kAlphabet[v >> 18];
    out[at++] = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    out[at++] = kAlphabet[v >> 18];
    out[at++] = kAlphabet[(v >> 12) & 63];
    out[at++] = kAlphabet[(v >> 6) & 63];
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_encode_to(bytes, out);
  return out;
}

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  // 4k + 1 characters carry 6 bits past a whole number of bytes: no byte string encodes to that.
  if (n % 4 == 1) return fail(Base64Error::invalid_length(n));
  std::vector<std::uint8_t> out;
  // Exact size: 6 characters reserve 3 + 1 = 4 bytes.
  out.reserve(n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1));
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::uint8_t v = kDecode[c];
    if (v == kBad) return fail(Base64Error::invalid_byte(i, c));
    acc = (acc << 6 | v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast drops higher bits, which were already output.
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // The bits left over (2 or 4) pad the last character and must be zero.
  if (bits != 0 && (acc & ((1u << bits) - 1)) != 0)
    return fail(Base64Error::invalid_last_symbol(n - 1, static_cast<std::uint8_t>(text[n - 1])));
  return out;
}

}  // namespace oskel
