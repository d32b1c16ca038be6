#include "oskel/tl/clef/stored_form.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include <emmintrin.h>

#include "oskel/json/escape.h"
#include "oskel/json/utf8.h"
#include "oskel/std/hex.h"

namespace oskel::tl {
namespace {

// Fractions of at most this many digits read back as themselves: any decimal of 15 significant
// digits within the doubles' normal range is the shortest text of its double.
constexpr std::size_t kExactDigits = 15;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number token that is no double is too small for one rather than too large: the
// power of ten of its first significant digit, counted from its text, is negative.
bool below_double_range(std::string_view token) {
  if (!token.empty() && token.front() == '-') token.remove_prefix(1);
  const std::size_t e = token.find_first_of("eE");
  const std::string_view mantissa = token.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = token.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // Saturated: beyond a billion the answer no longer depends on the mantissa's length.
    for (char c : digits)
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::size_t first = whole.find_first_not_of('0');
  std::int64_t power = 0;
  if (first != std::string_view::npos) {
    power = static_cast<std::int64_t>(whole.size() - first) - 1;
  } else if (dot != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(dot + 1);
    const std::size_t nonzero = fraction.find_first_not_of('0');
    if (nonzero == std::string_view::npos) return true;  // zero is never out of range
    power = -static_cast<std::int64_t>(nonzero) - 1;
  }
  return power + exponent < 0;
}

// One member of a nested object: its name in the text and where its bytes lie in the output.
struct WrittenMember {
  std::string_view name;
  std::size_t begin;
  std::size_t end;
};

// Up to this many members an object is put in name order by insertion.
constexpr std::ptrdiff_t kInsertionSortMembers = 16;

// Reads one JSON text once, checking that each value is in the stored form or can be put in it,
// and appends the stored form to the output. The output is the text itself but for a few pieces
// (the top-level braces, the member set apart, numbers rewritten, nested objects put in order),
// so the text is copied lazily: everything before `copied_` is accounted for in the output, and
// a byte of the text at or after it would land at `out_at` of its address once copied. Only a
// piece that differs makes the scanner copy what precedes it.
class StoredFormScanner {
 public:
  StoredFormScanner(std::string_view text, std::string& out)
      : p_(text.data()), end_(text.data() + text.size()), base_(p_), copied_(p_), out_(out) {
    written_.clear();
  }

  bool top_level(std::string_view set_apart, std::vector<StoredFormMember>& members) {
    members.clear();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    if (p_ == end_) return false;
    if (*p_ == '}') return ++p_ == end_;
    clean_ = mark_quotes();
    // Each member is written with a comma before it: the opening brace becomes the first one,
    // and the commas of the text serve the others.
    out_.push_back(',');
    copied_ = p_;
    for (bool first = true;; first = false) {
      // Filled where it lies: a member put together on the stack and copied in is read back
      // before its stores have landed, which stalls every member.
      StoredFormMember& m = members.emplace_back();
      const char* const start = p_;
      bool plain = false;
      if (p_ == end_ || *p_ != '"' || !string(plain)) return false;
      m.name = std::string_view(start + 1, static_cast<std::size_t>(p_ - start - 2));
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      const char* const value_start = p_;
      if (!set_apart.empty() && m.name == set_apart) {
        // Left out with the comma before it (the first member's is the one written above); its
        // value must still be one the form takes.
        if (first) {
          out_.pop_back();
        } else {
          flush(start - 1);
        }
        const std::size_t mark = out_.size();
        if (!value(1, m.plain_string)) return false;
        out_.resize(mark);
        copied_ = p_;
      } else if (!value(1, m.plain_string)) {
        return false;
      }
      m.value = std::string_view(value_start, static_cast<std::size_t>(p_ - value_start));
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
    }
    flush(p_);
    ++p_;
    return p_ == end_ && distinct_names(members);
  }

 private:
  // Top-level names are compared as written: two texts in the escaper's form are equal exactly
  // when the names are.
  static bool distinct_names(const std::vector<StoredFormMember>& members) {
    const std::size_t n = members.size();
    if (n <= 16) {
      // Names that differ in their length or end bytes fall in different bits, mostly: the pairs
      // are compared only when two of them meet.
      std::uint64_t seen[4] = {0, 0, 0, 0};
      bool met = false;
      for (const StoredFormMember& m : members) {
        const std::string_view a = m.name;
        const unsigned h = a.empty() ? 0u
                                     : (static_cast<unsigned>(a.size()) * 97u +
                                        static_cast<unsigned char>(a.front()) * 31u +
                                        static_cast<unsigned char>(a.back())) &
                                           255u;
        const std::uint64_t bit = std::uint64_t{1} << (h & 63u);
        if ((seen[h >> 6] & bit) != 0) {
          met = true;
          break;
        }
        seen[h >> 6] |= bit;
      }
      if (!met) return true;
      // Most pairs differ in length or in their first or last byte: no library call for them.
      auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               (a.empty() || (a.front() == b.front() && a.back() == b.back() &&
                              std::memcmp(a.data(), b.data(), a.size()) == 0));
      };
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (same(members[i].name, members[j].name)) return false;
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

  // Where the text's byte at `at` (not before `copied_`) lands in the output.
  std::size_t out_at(const char* at) const {
    return out_.size() + static_cast<std::size_t>(at - copied_);
  }

  // Copies the text up to `to` into the output.
  void flush(const char* to) {
    out_.append(copied_, static_cast<std::size_t>(to - copied_));
    copied_ = to;
  }

  // Writes `text` in place of the text from `from` to p_.
  void replace(const char* from, std::string_view text) {
    flush(from);
    out_.append(text);
    copied_ = p_;
  }

  // A value starting at p_, `depth` objects and arrays around it. Read in line where a value is
  // expected, so that a string or a literal costs no call; objects and arrays are calls of their
  // own.
  [[gnu::always_inline]] bool value(std::uint32_t depth, bool& plain_string) {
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

  // Notes where the text's quotation marks are, 64 bytes to a word of `quotes_`; true when the
  // text holds no backslash and no byte below 0x20, and is valid UTF-8 when it holds a byte above
  // 0x7F. In such a text every string is plain and valid as it stands (a quotation mark never
  // lies inside a multi-byte sequence), and ends at the next quotation mark: the strings are
  // then read from the marks, one pass over the text in place of one per string.
  bool mark_quotes() {
    const std::size_t n = static_cast<std::size_t>(end_ - base_);
    quotes_.resize(n / 64 + 1);
    std::uint64_t* const words = quotes_.data();
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    __m128i bad = _mm_setzero_si128();
    __m128i high = _mm_setzero_si128();
    const auto quotes_of = [&](__m128i v) {
      bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(v, backslash),
                                           _mm_cmpeq_epi8(_mm_max_epu8(v, control), control)));
      high = _mm_or_si128(high, v);
      return static_cast<std::uint64_t>(
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote))));
    };
    const auto load = [&](std::size_t at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(base_ + at));
    };
    std::size_t at = 0;
    for (; n - at >= 64; at += 64) {
      words[at / 64] = quotes_of(load(at)) | quotes_of(load(at + 16)) << 16 |
                       quotes_of(load(at + 32)) << 32 | quotes_of(load(at + 48)) << 48;
    }
    std::uint64_t last = 0;
    for (; n - at >= 16; at += 16) last |= quotes_of(load(at)) << (at % 64);
    if (at < n) {
      const std::size_t rest = n - at;
      if (n >= 16) {
        // The text's last sixteen bytes, those already tested among them shifted out.
        last |= quotes_of(load(n - 16)) >> (16 - rest) << (at % 64);
      } else {
        // A short text padded with spaces, which none of the tests meets.
        alignas(16) char padded[16];
        std::memset(padded, ' ', sizeof padded);
        std::memcpy(padded, base_, n);
        last |= quotes_of(_mm_load_si128(reinterpret_cast<const __m128i*>(padded)));
      }
    }
    words[n / 64] = last;
    marks_ = words;
    mark_words_ = n / 64 + 1;
    if (_mm_movemask_epi8(bad) != 0) return false;
    return _mm_movemask_epi8(high) == 0 || json::is_valid_utf8(std::string_view(base_, n));
  }

  // A string at p_ (its opening quotation mark); `plain` when it holds no escape.
  [[gnu::always_inline]] bool string(bool& plain) {
    if (clean_) {
      plain = true;
      const std::size_t after = static_cast<std::size_t>(p_ + 1 - base_);
      std::size_t word = after / 64;
      std::uint64_t marks = marks_[word] & (~std::uint64_t{0} << (after % 64));
      while (marks == 0) {
        if (++word == mark_words_) return false;
        marks = marks_[word];
      }
      p_ = base_ + word * 64 + static_cast<std::size_t>(__builtin_ctzll(marks)) + 1;
      return true;
    }
    return escaped_string(plain);
  }

  // A string at p_ read byte by byte (sixteen at a time where they are plain).
  [[gnu::noinline]] bool escaped_string(bool& plain) {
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
    // Only the lower-case escapes are in stored form.
    const int low = hex_digit_value(lo);
    if (low < 0 || (lo >= 'A' && lo <= 'F')) return false;
    const int code = (hi - '0') * 16 + low;
    if (json::escape_detail::kTable[static_cast<unsigned char>(code)] != 'u') return false;
    p_ += 6;
    return true;
  }

  // An object; members out of order are put in order once its end is reached, from where each
  // member's bytes were noted in the output.
  [[gnu::noinline]] bool object(std::uint32_t depth) {
    if (depth > kStoredFormMaxDepth) return false;
    const char* const open_text = p_;
    ++p_;
    if (p_ == end_) return false;
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    const std::size_t open = out_at(open_text);
    // Members of this object sit above `base` on the scanner's stack of them.
    const std::size_t base = written_.size();
    std::string_view previous;
    bool first = true;
    bool ordered = true;
    for (;;) {
      const char* const start = p_;
      bool plain = false;
      if (p_ == end_ || *p_ != '"' || !string(plain) || !plain) return false;
      const std::string_view name(start + 1, static_cast<std::size_t>(p_ - start - 2));
      // Names in ascending byte order, each once, as the reader leaves them.
      if (!first && !name_after(previous, name)) ordered = false;
      previous = name;
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      const std::size_t begin = out_at(start);
      if (!value(depth, plain)) return false;
      written_.push_back({name, begin, out_at(p_)});
      first = false;
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
    }
    if (!ordered) {
      flush(p_);
      reorder(open, base);
      copied_ = p_;
    }
    ++p_;
    written_.resize(base);
    return true;
  }

  // Whether `name` comes after `previous` in byte order, as `previous < name`; names mostly
  // differ in their first byte, which decides without a library call.
  static bool name_after(std::string_view previous, std::string_view name) {
    if (!previous.empty() && !name.empty() && previous.front() != name.front()) {
      return static_cast<unsigned char>(previous.front()) <
             static_cast<unsigned char>(name.front());
    }
    return previous < name;
  }

  // Puts the members written after `open` (those above `base`) in name order, keeping the last of
  // a repeated name, as the reader does.
  void reorder(std::size_t open, std::size_t base) {
    const auto by_name = [](const WrittenMember& a, const WrittenMember& b) {
      return a.name < b.name;
    };
    const auto first_member = written_.begin() + static_cast<std::ptrdiff_t>(base);
    if (written_.end() - first_member <= kInsertionSortMembers) {
      // An object of a few members, the usual case, is put in order without the merge sort's
      // buffer, which would be one allocation per object; equal names keep their order too.
      for (auto it = first_member + 1; it < written_.end(); ++it) {
        WrittenMember moving = *it;
        auto hole = it;
        for (; hole != first_member && by_name(moving, *(hole - 1)); --hole) *hole = *(hole - 1);
        *hole = moving;
      }
    } else {
      std::stable_sort(first_member, written_.end(), by_name);
    }
    scratch_.assign(out_, open + 1);
    out_.resize(open + 1);
    const std::size_t n = written_.size();
    bool first = true;
    for (std::size_t i = base; i < n; ++i) {
      if (i + 1 < n && written_[i + 1].name == written_[i].name) continue;
      if (!first) out_.push_back(',');
      first = false;
      const WrittenMember& m = written_[i];
      out_.append(scratch_, m.begin - open - 1, m.end - m.begin);
    }
  }

  [[gnu::noinline]] bool array(std::uint32_t depth) {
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

  // A number: an integer as written but "-0" (zero); a fraction or an exponent as the shortest
  // plain text of its double.
  [[gnu::noinline]] bool number() {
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
    bool fraction_or_exponent = false;
    bool canonical = true;
    if (p_ != end_ && *p_ == '.') {
      fraction_or_exponent = true;
      ++p_;
      const char* const fraction = p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      const std::size_t fraction_digits = static_cast<std::size_t>(p_ - fraction);
      if (fraction_digits == 0) return false;
      // The shortest digits never end in a zero, but the fraction of a whole number is ".0";
      // short fractions are their own shortest digits, longer ones are tried below.
      if (p_[-1] == '0' && fraction_digits != 1) {
        canonical = false;
      } else if (whole_digits + fraction_digits > kExactDigits) {
        const std::string_view token(start, static_cast<std::size_t>(p_ - start));
        double d = 0;
        const auto parsed = std::from_chars(token.data(), token.data() + token.size(), d);
        char text[kPlainDoubleTextMax];
        canonical = parsed.ec == std::errc() && parsed.ptr == token.data() + token.size() &&
                    std::string_view(text, plain_double_text(d, text)) == token;
      }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      fraction_or_exponent = true;
      canonical = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* const digits = p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      if (p_ == digits) return false;
    }
    if (!fraction_or_exponent) {
      // "-0" reads as the decimal zero, written "0".
      if (whole_digits == 1 && *whole == '0' && start != whole) replace(start, "0");
      return true;
    }
    if (canonical) return true;
    auto text = stored_fraction_text(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    if (!text) return false;
    replace(start, *text);
    return true;
  }

  const char* p_;
  const char* const end_;
  const char* const base_;
  const char* copied_;
  std::string& out_;
  // Whether the strings are read from `quotes_` (see mark_quotes).
  bool clean_ = false;
  const std::uint64_t* marks_ = nullptr;
  std::size_t mark_words_ = 0;
  static thread_local std::vector<std::uint64_t> quotes_;
  // Members of the objects being read, innermost last, and the copy of one object's members
  // while they are put in order; kept from text to text so that reading allocates nothing.
  static thread_local std::vector<WrittenMember> written_;
  static thread_local std::string scratch_;
};

thread_local std::vector<WrittenMember> StoredFormScanner::written_;
thread_local std::string StoredFormScanner::scratch_;
thread_local std::vector<std::uint64_t> StoredFormScanner::quotes_;

}  // namespace

bool append_stored_form_members(std::string_view text, std::string_view set_apart, std::string& out,
                                std::vector<StoredFormMember>& members) {
  return StoredFormScanner(text, out).top_level(set_apart, members);
}

std::optional<std::string> stored_fraction_text(std::string_view token) {
  double d = 0;
  const char* const last = token.data() + token.size();
  const auto parsed = std::from_chars(token.data(), last, d);
  if (parsed.ec == std::errc::result_out_of_range && parsed.ptr == last &&
      below_double_range(token)) {
    return std::string(token.front() == '-' ? "-0.0" : "0.0");
  }
  if (parsed.ec != std::errc() || parsed.ptr != last) return std::nullopt;
  return plain_double_text(d);
}

std::string plain_double_text(double d) {
  char text[kPlainDoubleTextMax];
  return std::string(text, plain_double_text(d, text));
}

std::size_t plain_double_text(double d, char* out) {
  char buf[40];
  const auto written = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(written.ptr - buf));
  const std::size_t e = sci.find('e');
  // At most 17 significant digits.
  char digits[24];
  int length = 0;
  bool negative = false;
  for (char c : sci.substr(0, e)) {
    if (c == '-') negative = true;
    if (c >= '0' && c <= '9') digits[length++] = c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Digits before the decimal point.
  const int point = exponent + 1;
  char* p = out;
  const auto put = [&p](const char* from, int n) {
    std::memcpy(p, from, static_cast<std::size_t>(n));
    p += n;
  };
  const auto zeros = [&p](int n) {
    std::memset(p, '0', static_cast<std::size_t>(n));
    p += n;
  };
  if (negative) *p++ = '-';
  if (point > 0) {
    if (length <= point) {
      put(digits, length);
      zeros(point - length);
      put(".0", 2);
    } else {
      put(digits, point);
      *p++ = '.';
      put(digits + point, length - point);
    }
  } else {
    put("0.", 2);
    zeros(-point);
    put(digits, length);
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace oskel::tl
