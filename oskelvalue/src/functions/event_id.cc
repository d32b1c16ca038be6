/*
 * Converts 128-bit event ids between two 64-bit halves and a fixed-length text, a prefix followed
 * by 32 hex digits, and filters the members of an event object. Formatting and parsing are
 * inverses that share one byte order, so a change to that order must be made in both.
 */
#include "oskel/value/functions/event_id.h"

#include <string>

#include "oskel/std/hex.h"
#include "oskel/value/value/members.h"

namespace oskel::value {
namespace {

constexpr std::string_view kPrefix = "event-";
constexpr char kDigits[] = "0123456789abcdef";

// The 16 bytes of an id in text order.
std::array<uint8_t, 16> id_bytes(EventIdHalves id) {
  std::array<uint8_t, 16> b{};
  // The upper half is split into 32, 16 and 16 bits, lowest part first, each written with its top
  // byte first. The lower half follows with its lowest byte first. An upper half of
  // 0x0011223344556677 therefore reads 4455667722330011.
  const auto lo32 = static_cast<uint32_t>(id.high);
  const auto mid16 = static_cast<uint16_t>(id.high >> 32);
  const auto hi16 = static_cast<uint16_t>(id.high >> 48);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(lo32 >> (24 - 8 * i));
  b[4] = static_cast<uint8_t>(mid16 >> 8);
  b[5] = static_cast<uint8_t>(mid16);
  b[6] = static_cast<uint8_t>(hi16 >> 8);
  b[7] = static_cast<uint8_t>(hi16);
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(id.low >> (8 * i));
  return b;
}

}  // namespace

std::array<char, kEventIdTextLength> format_event_id(EventIdHalves id) {
  std::array<char, kEventIdTextLength> out{};
  kPrefix.copy(out.data(), kPrefix.size());
  const auto bytes = id_bytes(id);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[kPrefix.size() + 2 * i] = kDigits[bytes[i] >> 4];
    out[kPrefix.size() + 2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::optional<EventIdHalves> parse_event_id_text(std::string_view text) {
  // The exact length is checked first, which keeps the fixed indexes below inside the text.
  if (text.size() != kEventIdTextLength || !text.starts_with(kPrefix)) return std::nullopt;
  uint8_t b[16];
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hex_digit_value(text[kPrefix.size() + 2 * i]);
    const int lo = hex_digit_value(text[kPrefix.size() + 2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  EventIdHalves id;
  const uint64_t lo32 = uint64_t(b[0]) << 24 | uint64_t(b[1]) << 16 | uint64_t(b[2]) << 8 | b[3];
  const uint64_t mid16 = uint64_t(b[4]) << 8 | b[5];
  const uint64_t hi16 = uint64_t(b[6]) << 8 | b[7];
  // Undoes the split in id_bytes: the first four bytes return to bits 0 to 31, the next two to 32
  // to 47 and the last two to 48 to 63.
  id.high = lo32 | mid16 << 32 | hi16 << 48;
  for (int i = 0; i < 8; ++i) id.low |= uint64_t(b[8 + i]) << (8 * i);
  return id;
}

std::optional<std::pair<Value, Value>> parse_event_id(Value text) {
  if (!text.is_string()) return std::nullopt;
  const auto id = parse_event_id_text(text.as_str());
  if (!id) return std::nullopt;
  return std::pair<Value, Value>(Value::decimal(Decimal::from_u64(id->high)),
                                 Value::decimal(Decimal::from_u64(id->low)));
}

Value fn_kiv_id(Value id) {
  std::optional<u128> n;
  if (id.is_uint128()) {
    n = id.as_uint128();
  } else if (id.is_decimal() && !id.as_decimal().negative()) {
    if (auto whole = id.as_decimal().to_u128()) n = *whole;
  }
  // A negative number, one that doesn't convert or a value of another kind yields the zero id
  // text, not an absent value.
  if (!n) return Value::str_view(kZeroEventIdText, false);
  const auto text = format_event_id({static_cast<uint64_t>(*n >> 64), static_cast<uint64_t>(*n)});
  return Value::str(std::string_view(text.data(), text.size()), false);
}

Value fn_kiv_arrived(Value text) {
  auto halves = parse_event_id(std::move(text));
  if (!halves) return Value::absent();
  // The second of the pair is the lower half of the id; fn_timestamp returns the upper one.
  return std::move(halves->second);
}

Value fn_kiv_properties(Value event) {
  if (!event.is_object()) return MemberList().into_value();
  // The size is read before the next line moves the event away.
  MemberList kept(event.as_members().size());
  MembersIter members(std::move(event));
  while (auto m = members.next()) {
    const std::string_view name = m->name.as_str();
    // The doubled sign must be tested first, since such a name also starts with a single one.
    // "@@x" is kept as "@x", "@x" is dropped and "x" stays as it is.
    if (name.starts_with("@@")) {
      kept.insert(ShortStr::owned(name.substr(1)), true, std::move(m->value));
    } else if (!name.starts_with('@')) {
      kept.insert(std::move(m->name), m->name_needs_escape, std::move(m->value));
    }
  }
  return kept.into_value();
}

}  // namespace oskel::value
