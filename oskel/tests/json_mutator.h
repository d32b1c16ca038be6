#pragma once

// Damages JSON texts in the ways a confused or hostile peer might: flipped, set, deleted and
// inserted bytes, cuts, numbers at the edges of the wire's integer types, repeated members and
// elements, unknown and misplaced tags, values nested past the depth limits, pieces copied
// elsewhere, values swapped and unknown members. Deterministic for a seed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace oskel::test_support {

// Bytes that end, open or separate JSON tokens.
inline constexpr std::string_view kBreakers = "[]{}\",:0123456789-.eE \\";
// Numbers at and past the edges of the wire's integer types, signed, fractional and huge.
inline constexpr std::string_view kNumbers[] = {
    "0",
    "-0",
    "-1",
    "1.5",
    "0.0",
    "1e3",
    "1E-2",
    "1e400",
    "-1e400",
    "00",
    "01",
    "255",
    "256",
    "4294967295",
    "4294967296",
    "9223372036854775807",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "340282366920938463463374607431768211455",
    "340282366920938463463374607431768211456",
    "3402823669209384634633746074317682114550",
    "99999999999999999999999999999999999999999999999999999999999999999999999999999999"};
// The tags of the wire's variants, some that no variant has, and texts of escapes (of control
// characters, surrogate pairs and lone surrogates) and of raw bytes beyond ASCII.
inline constexpr std::string_view kTags[] = {"Bogus",
                                             "",
                                             "scalar",
                                             "Scalar",
                                             "Port",
                                             "ReadPartition",
                                             "ExecutePartition",
                                             "Unbounded",
                                             "Included",
                                             "Excluded",
                                             "Value",
                                             "None",
                                             "SparseColumnRange",
                                             "Index",
                                             "Union",
                                             "Intersect",
                                             "IndexInstruction",
                                             "ByteFilter",
                                             "Bookmark",
                                             "Add",
                                             "Update",
                                             "Remove",
                                             "Unordered",
                                             "Sequential",
                                             "Forwards",
                                             "Backwards",
                                             "Limit",
                                             "Sort",
                                             "Grouping",
                                             "Reducer",
                                             "Transform",
                                             "Filter",
                                             "Fill",
                                             "Variable",
                                             "Column",
                                             "Constant",
                                             "Num",
                                             "Null",
                                             "Call",
                                             "ByName",
                                             "Now",
                                             "Parameter",
                                             "ShortCircuiting",
                                             "Any",
                                             "Count",
                                             "Descending",
                                             "job_id",
                                             "input",
                                             "blocks",
                                             "\\u0000\\u001f",
                                             "\\ud83d\\ude00",
                                             "\\ud800",
                                             "\\udc00x",
                                             "\\/\\b\\f\\n\\r\\t\\\"",
                                             "caf\xC3\xA9",
                                             "\x7F\xC3",
                                             "\xF0\x9F\x98\x80"};
// How deep a mutation nests a value: within, at and beyond the wire's 127 levels and the
// expression form's 4096.
inline constexpr std::size_t kDepths[] = {2, 40, 125, 126, 127, 128, 300, 4095, 4097, 6000};

// The end of the JSON value that starts at `at` (strings, numbers, literals and balanced
// containers), or npos when none ends there.
inline std::size_t value_end(std::string_view t, std::size_t at) {
  if (at >= t.size()) return std::string_view::npos;
  std::size_t depth = 0;
  bool quoted = false;
  for (std::size_t i = at; i < t.size(); ++i) {
    const char c = t[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return std::string_view::npos;
      if (--depth == 0) return i + 1;
    } else if (depth == 0) {
      std::size_t j = i;
      while (j < t.size() && std::string_view("[]{},: \n").find(t[j]) == std::string_view::npos) {
        ++j;
      }
      return j == i ? std::string_view::npos : j;
    }
  }
  return std::string_view::npos;
}

class JsonMutator {
 public:
  explicit JsonMutator(std::uint64_t seed) : g_(seed) {}

  // One to three edits of `text`.
  std::string mutate(std::string_view text) {
    std::string t(text);
    const std::size_t edits = 1 + pick(3);
    for (std::size_t i = 0; i < edits; ++i) edit(t);
    return t;
  }

 private:
  std::size_t pick(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(g_);
  }
  // A position whose byte satisfies `where`, found from a random start; npos when none does.
  template <class F>
  std::size_t find(const std::string& t, F where) {
    if (t.empty()) return std::string::npos;
    const std::size_t from = pick(t.size());
    for (std::size_t k = 0; k < t.size(); ++k) {
      const std::size_t i = (from + k) % t.size();
      if (where(t, i)) return i;
    }
    return std::string::npos;
  }
  static bool value_start(const std::string& t, std::size_t i) {
    const char c = t[i];
    const bool after_separator = i == 0 || std::string_view("[{,:").find(t[i - 1]) != npos;
    return after_separator && std::string_view("[{\"-0123456789tfn").find(c) != npos;
  }

  void edit(std::string& t) {
    const std::size_t at = pick(t.size() + 1);
    switch (pick(12)) {
      case 0:
        if (at < t.size()) t[at] = static_cast<char>(t[at] ^ (1 << pick(8)));
        break;
      case 1:
        if (at < t.size()) t[at] = static_cast<char>(pick(256));
        break;
      case 2: t.erase(std::min(at, t.size()), 1 + pick(8)); break;
      case 3: t.insert(at, 1, kBreakers[pick(kBreakers.size())]); break;
      case 4: t.resize(at); break;
      case 5: {  // a number swapped for one at an edge
        const std::size_t i = find(t, [](const std::string& s, std::size_t k) {
          return value_start(s, k) && (s[k] == '-' || (s[k] >= '0' && s[k] <= '9'));
        });
        if (i == npos) break;
        const std::size_t end = value_end(t, i);
        if (end != npos) t.replace(i, end - i, kNumbers[pick(std::size(kNumbers))]);
        break;
      }
      case 6: {  // a member or element repeated right after itself
        const std::size_t i = find(t, value_start);
        if (i == npos) break;
        std::size_t from = i;
        std::size_t end = value_end(t, i);
        if (end == npos) break;
        if (t[i] == '"' && end < t.size() && t[end] == ':') {
          from = i;
          end = value_end(t, end + 1);
          if (end == npos) break;
        }
        t.insert(end, "," + t.substr(from, end - from));
        break;
      }
      case 7: {  // a string replaced by a tag, known or not
        const std::size_t i = find(t, [](const std::string& s, std::size_t k) {
          return value_start(s, k) && s[k] == '"';
        });
        if (i == npos) break;
        const std::size_t end = value_end(t, i);
        if (end != npos) {
          t.replace(i, end - i, "\"" + std::string(kTags[pick(std::size(kTags))]) + "\"");
        }
        break;
      }
      case 8: {  // a value nested in arrays, objects or variants
        const std::size_t i = find(t, value_start);
        if (i == npos) break;
        const std::size_t end = value_end(t, i);
        if (end == npos) break;
        const std::size_t depth = kDepths[pick(std::size(kDepths))];
        static constexpr std::string_view kOpen[] = {"[", "{\"a\":", "{\"Union\":[", "{\"Not\":"};
        static constexpr std::string_view kClose[] = {"]", "}", ",{\"Index\":[1,[]]}]}", "}"};
        const std::size_t form = pick(std::size(kOpen));
        std::string open, close;
        for (std::size_t d = 0; d < depth; ++d) {
          open += kOpen[form];
          close += kClose[form];
        }
        t.insert(end, close);
        t.insert(i, open);
        break;
      }
      case 9: {  // a piece of the text copied elsewhere
        if (t.empty()) break;
        const std::size_t from = pick(t.size());
        const std::string piece = t.substr(from, 1 + pick(64));
        t.insert(at, piece);
        break;
      }
      case 10: {  // a value replaced by another value of the text
        const std::size_t i = find(t, value_start);
        const std::size_t j = find(t, value_start);
        if (i == npos || j == npos) break;
        const std::size_t ei = value_end(t, i);
        const std::size_t ej = value_end(t, j);
        if (ei == npos || ej == npos) break;
        const std::string other = t.substr(j, ej - j);
        t.replace(i, ei - i, other);
        break;
      }
      default: {  // a member with an unknown name or a null value
        const std::size_t i = find(t, [](const std::string& s, std::size_t k) {
          return k > 0 && s[k - 1] == '{' && s[k] == '"';
        });
        if (i == npos) break;
        t.insert(i, pick(2) ? "\"zz\":[1,{\"b\":null}]," : "\"zz\":null,");
        break;
      }
    }
  }

  static constexpr std::size_t npos = std::string::npos;
  std::mt19937_64 g_;
};

}  // namespace oskel::test_support
