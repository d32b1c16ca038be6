/*
 * Turns paths and errors into text for the utility's output. Paths may hold bytes that are not
 * UTF-8, so they are decoded sequence by sequence; errors are followed through their causes,
 * either on one line or as an indented report.
 */
#include "oskel/tl/utility_error.h"

#include "oskel/std/utf8_encode.h"

namespace oskel::tl {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t valid_sequence_length(std::string_view s) {
  // Reads the first byte unchecked, so the view must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 only values past 0x10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  // The shift leaves the lead byte's own bits: 0x1F, 0x0F or 0x07. For E2 82 AC the value grows
  // from 0x2 over 0x82 to 0x20AC.
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Catches what the lead byte cannot show: E0 80 80 is an overlong 0, ED A0 80 the surrogate
  // 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string lossy_path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  std::string_view rest = raw;
  while (!rest.empty()) {
    const std::size_t n = valid_sequence_length(rest);
    if (n == 0) {
      append_utf8(out, U'\uFFFD');
      // Dropping one byte at a time makes a cut-off E2 82 at the end two replacement characters.
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  return out;
}

std::string ErrorPath::debug() const { return lossy_path_text(path); }

std::filesystem::path UtilityError::path() const {
  switch (kind()) {
    case Kind::NoDir:
    case Kind::NoLockfile:
    case Kind::MultipleLockfiles:
    case Kind::WrongExt:
    case Kind::InvalidPath:
    case Kind::AlreadyExists:
    // These kinds carry the path as their first value, StoreOpen as its second.
    case Kind::NoStore: return value_or<ErrorPath>(0).path;
    case Kind::StoreOpen: return value_or<ErrorPath>(1).path;
    default: return {};
  }
}

std::string UtilityError::action() const {
  return kind() == Kind::CommandFailed ? value_or<std::string>(1) : std::string();
}

std::string error_chain_text(const Error& error) {
  std::string out = error.message();
  Error current = error;
  while (current.has_cause()) {
    current = current.cause();
    out += "; ";
    out += current.message();
  }
  return out;
}

std::string error_chain_text(const UtilityError& error) {
  return error_chain_text(error.to_error());
}

std::string format_error_report(const Error& error) {
  std::string out = error.message();
  // Only the top message gets a full stop; each cause follows on its own indented line.
  out += ".\n";
  Error current = error;
  while (current.has_cause()) {
    current = current.cause();
    out += "   caused by: ";
    out += current.message();
    out += '\n';
  }
  return out;
}

}  // namespace oskel::tl
