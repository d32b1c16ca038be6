#pragma once

// An earlier form of the stored-form scanner, kept as the reference the one in the library is
// compared with: it checks each value first and, where the check fails, reads the value again
// writing it, so it is simple to follow but reads some values twice.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <emmintrin.h>

#include "oskel/json/escape.h"
#include "oskel/json/utf8.h"
#include "oskel/tl/clef/stored_form.h"

namespace oskel::tl::testing {
namespace reference_detail {

// The shortest digits of a double in plain notation, as the library wrote them before it wrote
// them to a caller's buffer.
inline std::string reference_plain_double_text(double d) {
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

// Fractions of at most this many digits read back as themselves: any decimal of 15 significant
// digits within the doubles' normal range is the shortest text of its double.
inline constexpr std::size_t kExactDigits = 15;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One nested member written in write mode: its name in the text and its bytes in the output.
struct WrittenMember {
  std::string_view name;
  std::size_t begin;
  std::size_t end;
};

// Up to this many members an object is put in name order by insertion.
inline constexpr std::ptrdiff_t kInsertionSortMembers = 16;

// Reads one JSON text. In check mode (`Write` false) a value is accepted only when it is in the
// stored form already and nothing is written; in write mode it is written to the output in the
// stored form, objects put in order and numbers rewritten.
class StoredFormScanner {
 public:
  StoredFormScanner(std::string_view text, std::string& out)
      : p_(text.data()), end_(text.data() + text.size()), out_(out) {
    written_.clear();
  }

  bool top_level(std::string_view set_apart, std::vector<StoredFormMember>& members) {
    members.clear();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    if (p_ == end_) return false;
    if (*p_ == '}') return ++p_ == end_;
    // Members taken as they are, one after the other in the text, are appended as one run.
    const char* run = nullptr;
    const char* run_end = nullptr;
    auto flush = [&] {
      if (run == nullptr) return;
      out_.push_back(',');
      out_.append(run, static_cast<std::size_t>(run_end - run));
      run = nullptr;
    };
    for (;;) {
      StoredFormMember m;
      const char* const start = p_;
      bool plain = false;
      if (p_ == end_ || *p_ != '"' || !string<false>(plain)) return false;
      m.name = std::string_view(start + 1, static_cast<std::size_t>(p_ - start - 2));
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      const char* const value_start = p_;
      const bool kept = set_apart.empty() || m.name != set_apart;
      if (value<false>(1, m.plain_string)) {
        if (!kept) {
          flush();
        } else {
          if (run == nullptr) run = start;
          run_end = p_;
        }
      } else {
        // Not in the form as it stands: written again, when that can be done here.
        flush();
        p_ = value_start;
        if (kept) {
          out_.push_back(',');
          out_.append(start, static_cast<std::size_t>(value_start - start));
        }
        const std::size_t mark = out_.size();
        if (!value<true>(1, m.plain_string)) return false;
        if (!kept) out_.resize(mark);
      }
      m.value = std::string_view(value_start, static_cast<std::size_t>(p_ - value_start));
      members.push_back(m);
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
    }
    ++p_;
    flush();
    return p_ == end_ && distinct_names(members);
  }

 private:
  // Top-level names are compared as written: two texts in the escaper's form are equal exactly
  // when the names are.
  static bool distinct_names(const std::vector<StoredFormMember>& members) {
    const std::size_t n = members.size();
    if (n <= 16) {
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

  void put(const char* from) { out_.append(from, static_cast<std::size_t>(p_ - from)); }

  // A value starting at p_, `depth` objects and arrays around it.
  template <bool Write>
  bool value(std::uint32_t depth, bool& plain_string) {
    plain_string = false;
    if (p_ == end_) return false;
    const char* const start = p_;
    bool ok = false;
    switch (*p_) {
      case '"': ok = string<Write>(plain_string); break;
      case '{': return object<Write>(depth + 1);
      case '[': return array<Write>(depth + 1);
      case 't': ok = literal("true"); break;
      case 'f': ok = literal("false"); break;
      case 'n': ok = literal("null"); break;
      default: return number<Write>();
    }
    if (Write && ok && *start != '"') put(start);
    return ok;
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
  template <bool Write>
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
    if (Write) put(first - 1);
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

  template <bool Write>
  bool object(std::uint32_t depth) {
    if (depth > kStoredFormMaxDepth) return false;
    ++p_;
    if (p_ == end_) return false;
    const std::size_t open = out_.size();
    if (Write) out_.push_back('{');
    if (*p_ == '}') {
      ++p_;
      if (Write) out_.push_back('}');
      return true;
    }
    // Written members of this object sit above `base` on the scanner's stack of them.
    const std::size_t base = written_.size();
    std::string_view previous;
    bool first = true;
    bool ordered = true;
    for (;;) {
      const char* const start = p_;
      bool plain = false;
      if (p_ == end_ || *p_ != '"' || !string<false>(plain) || !plain) return false;
      const std::string_view name(start + 1, static_cast<std::size_t>(p_ - start - 2));
      // Names in ascending byte order, each once, as the reader leaves them.
      if (!first && !(previous < name)) {
        if (!Write) return false;
        ordered = false;
      }
      previous = name;
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (Write) {
        if (!first) out_.push_back(',');
        const std::size_t begin = out_.size();
        out_.append(start, static_cast<std::size_t>(p_ - start));
        if (!value<true>(depth, plain)) return false;
        written_.push_back({name, begin, out_.size()});
      } else if (!value<false>(depth, plain)) {
        return false;
      }
      first = false;
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
    }
    ++p_;
    if (Write) {
      if (!ordered) reorder(open, base);
      written_.resize(base);
      out_.push_back('}');
    }
    return true;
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

  template <bool Write>
  bool array(std::uint32_t depth) {
    if (depth > kStoredFormMaxDepth) return false;
    ++p_;
    if (p_ == end_) return false;
    if (Write) out_.push_back('[');
    if (*p_ == ']') {
      ++p_;
      if (Write) out_.push_back(']');
      return true;
    }
    for (;;) {
      bool plain = false;
      if (!value<Write>(depth, plain)) return false;
      if (p_ == end_) return false;
      if (*p_ == ']') break;
      if (*p_ != ',') return false;
      if (Write) out_.push_back(',');
      ++p_;
    }
    ++p_;
    if (Write) out_.push_back(']');
    return true;
  }

  // A number: an integer as written but "-0" (zero); a fraction or an exponent as the shortest
  // plain text of its double. Check mode takes only a number already in that form.
  template <bool Write>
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
        canonical = parsed.ec == std::errc() && parsed.ptr == token.data() + token.size() &&
                    reference_plain_double_text(d) == token;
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
      if (whole_digits == 1 && *whole == '0' && start != whole) {
        if (!Write) return false;
        out_.push_back('0');
        return true;
      }
      if (Write) put(start);
      return true;
    }
    if (canonical) {
      if (Write) put(start);
      return true;
    }
    if (!Write) return false;
    auto text = stored_fraction_text(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    if (!text) return false;
    out_.append(*text);
    return true;
  }

  const char* p_;
  const char* const end_;
  std::string& out_;
  // Members of the objects being written, innermost last, and the copy of one object's members
  // while they are put in order; kept from text to text so that writing allocates nothing.
  static thread_local std::vector<WrittenMember> written_;
  static thread_local std::string scratch_;
};

inline thread_local std::vector<WrittenMember> StoredFormScanner::written_;
inline thread_local std::string StoredFormScanner::scratch_;

}  // namespace reference_detail

inline bool reference_append_stored_form_members(std::string_view text, std::string_view set_apart,
                                                 std::string& out,
                                                 std::vector<StoredFormMember>& members) {
  return reference_detail::StoredFormScanner(text, out).top_level(set_apart, members);
}

}  // namespace oskel::tl::testing
