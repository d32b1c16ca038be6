/*
 * Implements the string functions on values: joining, searching, prefix and suffix tests,
 * replacing, slicing, case mapping and case-insensitive comparison. Arguments are checked first,
 * and a wrong type gives absent, except in the two comparisons, which return a boolean for other
 * types as well. Byte-exact work is done here or by the standard library, while case-insensitive
 * matching and character counting go to the icu helpers. Results carry a needs_escape flag, which
 * is taken from the inputs where their text is kept or mapped and set to true after a replacement.
 */
#include "oskel/value/functions/text_functions.h"

#include <string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oskel/icu/case_mapping.h"
#include "oskel/icu/text_matching.h"

namespace oskel::value {

namespace {

bool strings(const Value& a, const Value& b) { return a.is_string() && b.is_string(); }

// Turns "not found" into absent, so callers can tell it from a match at index 0.
Value index_value(std::optional<size_t> index) {
  if (!index) return Value::absent();
  return Value::decimal(Decimal::from_u64(*index));
}

// A new string: inline up to 15 bytes, else owned.
Value new_string(std::string_view text, bool needs_escape) {
  return Value::string(text, needs_escape);
}

// An empty pattern is found everywhere; a text shorter than the pattern (an empty text may have
// no bytes at all behind it) holds none, and is never handed to `memmem`.
bool contains_bytes(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return true;
  if (text.size() < pattern.size()) return false;
  return memmem(text.data(), text.size(), pattern.data(), pattern.size()) != nullptr;
}

// A non-negative integral decimal that fits 64 bits.
std::optional<uint64_t> index_argument(const Value& v) {
  if (!v.is_decimal()) return std::nullopt;
  auto n = v.as_decimal().to_u128();
  // The decimal can yield up to 128 bits, so larger values are refused here before the cast could
  // cut them down.
  if (!n || *n > UINT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

}  // namespace

Value fn_concat(Value a, Value b) {
  if (!strings(a, b)) return Value::absent();
  std::string_view x = a.as_str(), y = b.as_str();
  // The joined text holds the bytes of both sides, so one side that needs escaping is enough to
  // set the flag.
  bool escape = a.needs_escape() || b.needs_escape();
  // Short results are put together in a stack buffer and avoid a heap string; a total exactly
  // equal to the capacity still fits.
  if (x.size() + y.size() <= ShortStr::kInlineCapacity) {
    char buf[ShortStr::kInlineCapacity];
    std::memcpy(buf, x.data(), x.size());
    std::memcpy(buf + x.size(), y.data(), y.size());
    return Value::inline_str(std::string_view(buf, x.size() + y.size()), escape);
  }
  std::string joined;
  joined.reserve(x.size() + y.size());
  joined.append(x).append(y);
  return Value::str(joined, escape);
}

Value fn_contains(Value text, Value pattern) {
  if (!strings(text, pattern)) return Value::absent();
  return Value::boolean(contains_bytes(text.as_str(), pattern.as_str()));
}

Value fn_contains_ci(Value text, Value pattern) {
  if (!strings(text, pattern)) return Value::absent();
  return Value::boolean(icu::text_contains_ci(text.as_str(), pattern.as_str()));
}

Value fn_startswith(Value text, Value prefix) {
  if (!strings(text, prefix)) return Value::absent();
  return Value::boolean(text.as_str().starts_with(prefix.as_str()));
}

Value fn_startswith_ci(Value text, Value prefix) {
  if (!strings(text, prefix)) return Value::absent();
  return Value::boolean(icu::starts_with_ci(text.as_str(), prefix.as_str()));
}

Value fn_endswith(Value text, Value suffix) {
  if (!strings(text, suffix)) return Value::absent();
  return Value::boolean(text.as_str().ends_with(suffix.as_str()));
}

Value fn_endswith_ci(Value text, Value suffix) {
  if (!strings(text, suffix)) return Value::absent();
  return Value::boolean(icu::ends_with_ci(text.as_str(), suffix.as_str()));
}

Value fn_indexof(Value text, Value pattern) {
  if (!strings(text, pattern)) return Value::absent();
  return index_value(icu::find_char_index(text.as_str(), pattern.as_str()));
}

Value fn_indexof_ci(Value text, Value pattern) {
  if (!strings(text, pattern)) return Value::absent();
  return index_value(icu::find_ci(text.as_str(), pattern.as_str()));
}

Value fn_lastindexof(Value text, Value pattern) {
  if (!strings(text, pattern)) return Value::absent();
  return index_value(icu::rfind_char_index(text.as_str(), pattern.as_str()));
}

Value fn_lastindexof_ci(Value text, Value pattern) {
  if (!strings(text, pattern)) return Value::absent();
  return index_value(icu::rfind_ci(text.as_str(), pattern.as_str()));
}

// Replaces matches from left to right without overlap, searching the original text only, so
// inserted text is not matched again: "aaa" with "aa" replaced by "b" gives "ba".
Value fn_replace(Value text, Value pattern, Value replacement) {
  if (!strings(text, pattern) || !replacement.is_string()) return Value::absent();
  std::string_view t = text.as_str(), p = pattern.as_str(), r = replacement.as_str();
  std::string out;
  // An empty pattern matches before the first character and after each one: "ab" with "-" gives
  // "-a-b-". An empty text gives the replacement once.
  if (p.empty()) {
    // An upper bound, since there are no more characters than bytes: for "ab" and "-" it is 2 + 3
    // * 1 = 5.
    out.reserve(t.size() + (t.size() + 1) * r.size());
    out.append(r);
    for (size_t i = 0; i < t.size();) {
      // Grows over the continuation bytes (10xxxxxx) so that the replacement is not inserted
      // inside a multi-byte character.
      size_t len = 1;
      while (i + len < t.size() && (static_cast<unsigned char>(t[i + len]) & 0xC0) == 0x80) ++len;
      out.append(t.substr(i, len)).append(r);
      i += len;
    }
    return new_string(out, true);
  }
  out.reserve(t.size());
  size_t from = 0;
  // `from` does not pass t.size(), so the subtraction cannot wrap. The test also ends the loop
  // before memmem is given a remainder shorter than the pattern, including an empty text.
  while (t.size() - from >= p.size()) {
    const void* hit = memmem(t.data() + from, t.size() - from, p.data(), p.size());
    if (hit == nullptr) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - t.data());
    out.append(t.substr(from, at - from)).append(r);
    from = at + p.size();
  }
  out.append(t.substr(from));
  // The flag is set without scanning the result, whatever the flags of the inputs were.
  return new_string(out, true);
}

Value fn_replace_ci(Value text, Value pattern, Value replacement) {
  if (!strings(text, pattern) || !replacement.is_string()) return Value::absent();
  return new_string(icu::replace_text_ci(text.as_str(), pattern.as_str(), replacement.as_str()),
                    true);
}

// Start and length count characters, not bytes. For "héllo" with start 1 and length 2, begin is
// byte 1, the two characters take 3 bytes, end is 4 and the result is "él".
Value fn_substring(Value text, Value start, Value length) {
  if (!text.is_string()) return Value::absent();
  std::optional<uint64_t> from = index_argument(start);
  if (!from) return Value::absent();
  std::optional<uint64_t> count;
  // Null means "to the end"; any other length that is not a valid index makes the result absent.
  if (!length.is_null()) {
    count = index_argument(length);
    if (!count) return Value::absent();
  }
  std::string_view t = text.as_str();
  size_t chars = icu::char_count(t);
  // A start equal to the character count is allowed and gives an empty string.
  if (*from > chars) return Value::absent();
  size_t begin = icu::char_to_byte_offset(t, static_cast<size_t>(*from));
  size_t end = t.size();
  // Compared as a remainder because *from + *count could overflow; the check above keeps chars -
  // *from from wrapping. A length reaching past the end leaves `end` at the end of the text.
  if (count && *count < chars - *from) {
    // The end offset counted from the start offset: only the part after it is walked again.
    end = begin + icu::char_to_byte_offset(t.substr(begin), static_cast<size_t>(*count));
  }
  std::string_view piece = t.substr(begin, end - begin);
  // A view can be sliced without copying, as its bytes live outside the value; they must then
  // outlive the result too. For other kinds the bytes may belong to `text`, which is gone after
  // the return, so a new string is made.
  if (text.kind() == Kind::StrView) return Value::str_view(piece, text.needs_escape());
  return new_string(piece, text.needs_escape());
}

Value fn_tolower(Value text) {
  if (!text.is_string()) return Value::absent();
  return new_string(icu::to_lower_simple(text.as_str()), text.needs_escape());
}

Value fn_toupper(Value text) {
  if (!text.is_string()) return Value::absent();
  return new_string(icu::to_upper_simple(text.as_str()), text.needs_escape());
}

// Case is ignored only when both sides are strings; any other pair, mixed ones included, uses
// plain value equality.
Value fn_eq_ci(Value a, Value b) {
  if (strings(a, b)) return Value::boolean(icu::text_eq_ci(a.as_str(), b.as_str()));
  return Value::boolean(Value::eq(a, b));
}

Value fn_ne_ci(Value a, Value b) {
  Value eq = fn_eq_ci(std::move(a), std::move(b));
  // as_bool can be called without a check because fn_eq_ci returns a boolean on both of its paths.
  return Value::boolean(!eq.as_bool());
}

}  // namespace oskel::value
