#include "oskel/tl/clef/stored_form.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include <emmintrin.h>

#include "oskel/json/escape.h"
#include "oskel/json/utf8.h"

namespace oskel::tl {
namespace {

// Fractions of at most this many digits read back as themselves: any decimal of 15 significant
// digits within the doubles' normal range is the shortest text of its double.
constexpr std::size_t kExactDigits = 15;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class StoredFormScanner {
 public:
  explicit StoredFormScanner(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  bool top_level(std::vector<StoredFormMember>& members) {
    members.clear();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    if (p_ == end_) return false;
    if (*p_ == '}') return ++p_ == end_;
    for (;;) {
      StoredFormMember m;
      const char* const start = p_;
      bool plain = false;
      if (p_ == end_ || *p_ != '"' || !string(plain)) return false;
      m.name = std::string_view(start + 1, static_cast<std::size_t>(p_ - start - 2));
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      const char* const value_start = p_;
      if (!value(1, m.plain_string)) return false;
      m.value = std::string_view(value_start, static_cast<std::size_t>(p_ - value_start));
      m.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
      members.push_back(m);
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
    }
    ++p_;
    return p_ == end_ && distinct_names(members);
  }

 private:
  // Top-level names are compared as written: two texts in the escaper's form are equal exactly
  // when the names are.
  static bool distinct_names(const std::vector<StoredFormMember>& members) {
    const std::size_t n = members.size();
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (members[i].name == members[j].name) return false;
        }
      }
      return true;
    }
    thread_local std::vector<std::string_view> names;
    names.clear();
    for (const StoredFormMember& m : members) names.push_back(m.name);
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
  }

  // A value starting at p_, `depth` objects and arrays around it.
  bool value(std::uint32_t depth, bool& plain_string) {
    plain_string = false;
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return string(plain_string);
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string at p_ (its opening quotation mark); `plain` when it holds no escape.
  bool string(bool& plain) {
    const char* const first = ++p_;
    bool high = false;
    bool escaped = false;
    for (;;) {
      // Sixteen bytes at a time while they are there: the first quotation mark, backslash or
      // control byte ends the run; bytes above 0x7F before it ask for the UTF-8 check.
      while (end_ - p_ >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                         _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)));
        const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
        const auto highs = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (stops == 0) {
          high |= highs != 0;
          p_ += 16;
          continue;
        }
        const int at = __builtin_ctz(stops);
        high |= (highs & ((1u << at) - 1)) != 0;
        p_ += at;
        break;
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
        escaped = true;
        continue;
      }
      high |= c >= 0x80;
      ++p_;
    }
    if (high &&
        !json::is_valid_utf8(std::string_view(first, static_cast<std::size_t>(p_ - first)))) {
      return false;
    }
    ++p_;
    plain = !escaped;
    return true;
  }

  // One escape at p_ (its backslash), as the escaper writes it: the short escapes, and \u00xx
  // in lower-case digits for the other bytes below 0x20.
  bool escape() {
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      p_ += 2;
      return true;
    }
    if (e != 'u' || end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0') return false;
    const char hi = p_[4];
    const char lo = p_[5];
    if (hi != '0' && hi != '1') return false;
    int low = 0;
    if (is_digit(lo)) {
      low = lo - '0';
    } else if (lo >= 'a' && lo <= 'f') {
      low = lo - 'a' + 10;
    } else {
      return false;
    }
    const int code = (hi - '0') * 16 + low;
    if (json::escape_detail::kTable[static_cast<unsigned char>(code)] != 'u') return false;
    p_ += 6;
    return true;
  }

  bool object(std::uint32_t depth) {
    if (depth > kStoredFormMaxDepth) return false;
    ++p_;
    if (p_ == end_) return false;
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    std::string_view previous;
    bool first = true;
    for (;;) {
      const char* const start = p_;
      bool plain = false;
      if (p_ == end_ || *p_ != '"' || !string(plain) || !plain) return false;
      const std::string_view name(start + 1, static_cast<std::size_t>(p_ - start - 2));
      // Names in ascending byte order, each once, as the reader leaves them.
      if (!first && !(previous < name)) return false;
      previous = name;
      first = false;
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(depth, plain)) return false;
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
    }
    ++p_;
    return true;
  }

  bool array(std::uint32_t depth) {
    if (depth > kStoredFormMaxDepth) return false;
    ++p_;
    if (p_ == end_) return false;
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      bool plain = false;
      if (!value(depth, plain)) return false;
      if (p_ == end_) return false;
      if (*p_ == ']') break;
      if (*p_ != ',') return false;
      ++p_;
    }
    ++p_;
    return true;
  }

  // A number: an integer as written but "-0"; a fraction as the shortest plain text of its
  // double; never an exponent.
  bool number() {
    const char* const start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    const char* const whole = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const std::size_t whole_digits = static_cast<std::size_t>(p_ - whole);
    if (p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E')) {
      // "-0" reads as the decimal zero, written "0".
      return !(whole_digits == 1 && *whole == '0' && start != whole);
    }
    if (*p_ != '.') return false;
    ++p_;
    const char* const fraction = p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    const std::size_t fraction_digits = static_cast<std::size_t>(p_ - fraction);
    if (fraction_digits == 0) return false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    // The shortest digits never end in a zero, but the fraction of a whole number is ".0".
    if (p_[-1] == '0' && fraction_digits != 1) return false;
    if (whole_digits + fraction_digits <= kExactDigits) return true;
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    double d = 0;
    const auto parsed = std::from_chars(token.data(), token.data() + token.size(), d);
    if (parsed.ec != std::errc() || parsed.ptr != token.data() + token.size()) return false;
    return plain_double_text(d) == token;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

bool scan_stored_form_object(std::string_view text, std::vector<StoredFormMember>& members) {
  return StoredFormScanner(text).top_level(members);
}

std::string plain_double_text(double d) {
  char buf[40];
  const auto written = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(written.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  bool negative = false;
  for (char c : sci.substr(0, e)) {
    if (c == '-') negative = true;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // Digits before the decimal point.
  const int point = exponent + 1;
  std::string out;
  if (negative) out.push_back('-');
  if (point > 0) {
    if (length <= point) {
      out.append(digits).append(static_cast<std::size_t>(point - length), '0').append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point)).push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  }
  return out;
}

}  // namespace oskel::tl
