/*
 * Turns a value into the short byte string an index looks it up by, or into no term when the
 * chosen encoding does not cover the value. Encodings are selected by name or by byte. The boolean
 * ones give a single byte, and the two hashed ones give the four bytes of a 32-bit murmur3 hash
 * with seed 0. For the general hash the value is fed to the hasher piece by piece, recursing into
 * arrays and objects, so a change to any byte of that stream changes the resulting terms.
 */
#include "oskel/value/index/index_term.h"

#include "oskel/std/endian.h"
#include "oskel/std/hex.h"
#include "oskel/std/murmur3.h"

namespace oskel::value {

namespace {

void write_tag(Murmur3Hasher& h, char c) {
  const unsigned char tag[4] = {static_cast<unsigned char>(c), 0, 0, 0};
  h.write(tag, 4);
}

void write_count(Murmur3Hasher& h, uint64_t n) {
  unsigned char b[8];
  store_u64_le(b, n);
  h.write(b, 8);
}

// No valid UTF-8 text contains this byte, so it marks where a string or member name stops.
constexpr unsigned char kStringEnd = 0xFF;

void write_decimal_text(Murmur3Hasher& h, const Decimal& d) {
  char buf[48];
  size_t n = 0;
  // Zero never gets a sign, so negative zero and zero hash alike.
  if (d.negative() && !d.is_zero()) buf[n++] = '-';
  u128 c = d.coefficient();
  u128 p = 1;
  for (uint32_t i = 0; i < d.scale(); ++i) p *= 10;
  char* end = format_u128(c / p, buf + n);
  u128 frac = c % p;
  // A zero fraction is dropped: coefficient 500 with scale 2 is written as 5, the same bytes as
  // the unsigned integer 5.
  if (frac != 0) {
    *end++ = '.';
    end = format_u128(frac, end);
  }
  h.write(buf, static_cast<size_t>(end - buf));
}

// The array ["a"] feeds 18 bytes: a 4-byte tag, the 8-byte count 1, then a 4-byte tag, the letter
// and the end byte. Members are taken in stored order, so that order affects the hash.
void write_stream(Murmur3Hasher& h, const Value& v) {
  switch (v.value_class()) {
    case ValueClass::Null: write_tag(h, 'n'); return;
    case ValueClass::Boolean: write_tag(h, v.as_bool() ? 't' : 'f'); return;
    case ValueClass::Decimal: write_decimal_text(h, v.as_decimal()); return;
    case ValueClass::NumberText: h.write(v.as_number_text()); return;
    case ValueClass::UnsignedInteger: {
      char buf[kU128MaxDigits];
      h.write(buf, static_cast<size_t>(format_u128(v.as_uint128(), buf) - buf));
      return;
    }
    case ValueClass::String:
      write_tag(h, '"');
      h.write(v.as_str());
      h.write(&kStringEnd, 1);
      return;
    case ValueClass::Array:
      write_tag(h, 'a');
      write_count(h, v.as_elements().size());
      for (const Value& e : v.as_elements()) write_stream(h, e);
      return;
    case ValueClass::Object:
      write_tag(h, 'o');
      write_count(h, v.as_members().size());
      for (const Member& m : v.as_members()) {
        write_tag(h, '"');
        h.write(m.name.as_str());
        h.write(&kStringEnd, 1);
        write_stream(h, m.value);
      }
      return;
  }
}

}  // namespace

std::optional<IndexEncoding> index_encoding_from_name(std::string_view name) {
  if (name == "boolean") return IndexEncoding::Boolean;
  if (name == "true") return IndexEncoding::True;
  if (name == "nzhex32murmur3") return IndexEncoding::NzHex32Murmur3;
  if (name == "murmur3") return IndexEncoding::Murmur3;
  return std::nullopt;
}

std::optional<IndexEncoding> index_encoding_from_byte(uint8_t byte) {
  // The cast below is unchecked, so this bound must follow the enumerators' values.
  if (byte > 3) return std::nullopt;
  return static_cast<IndexEncoding>(byte);
}

std::string_view index_encoding_name(IndexEncoding encoding) {
  switch (encoding) {
    case IndexEncoding::Boolean: return "boolean";
    case IndexEncoding::True: return "true";
    case IndexEncoding::NzHex32Murmur3: return "nzhex32murmur3";
    case IndexEncoding::Murmur3: return "murmur3";
  }
  return "";
}

std::optional<std::string> index_term_for_value(IndexEncoding encoding, const Value& value) {
  if (value.is_absent()) return std::nullopt;
  switch (encoding) {
    case IndexEncoding::Boolean:
      if (!value.is_bool()) return std::nullopt;
      return std::string(1, value.as_bool() ? '\x01' : '\x00');
    case IndexEncoding::True:
      if (!value.is_bool() || !value.as_bool()) return std::nullopt;
      return std::string(1, '\x01');
    case IndexEncoding::NzHex32Murmur3: {
      if (!value.is_string()) return std::nullopt;
      std::string_view text = value.as_str();
      // 32 digits of 4 bits fill the 128-bit number exactly, so the shift below loses nothing.
      if (text.empty() || text.size() > 32) return std::nullopt;
      u128 n = 0;
      for (unsigned char c : text) {
        int d = hex_digit_value(c);
        if (d < 0) return std::nullopt;
        n = (n << 4) | static_cast<u128>(d);
      }
      if (n == 0) return std::nullopt;
      unsigned char be[16];
      // Hashing the number as 16 big-endian bytes makes leading zeros irrelevant: "0f" and "f"
      // give the same term.
      for (int i = 0; i < 16; ++i) be[i] = static_cast<unsigned char>(n >> (8 * (15 - i)));
      uint32_t h = murmur3_x86_32(be, 16, 0);
      std::string term(4, '\0');
      // High byte first, whereas the Murmur3 case stores its hash low byte first.
      for (int i = 0; i < 4; ++i) term[i] = static_cast<char>(h >> (8 * (3 - i)));
      return term;
    }
    case IndexEncoding::Murmur3: {
      Murmur3Hasher hasher(0);
      write_stream(hasher, value);
      uint32_t h = hasher.finish();
      std::string term(4, '\0');
      store_u32_le(term.data(), h);
      return term;
    }
  }
  return std::nullopt;
}

}  // namespace oskel::value
