/*
 * Builds pseudo-random JSON-like texts by recursive descent: a container method writes its
 * brackets and commas and calls the value method, which picks a leaf or opens another container
 * one level deeper. All choices draw from one shared generator, so each call changes what later
 * calls produce, and adding or reordering a draw changes every text after it for a given seed. The
 * document method is the entry point that joins ordinary nesting, very deep nesting and damage.
 */
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace oskel::value::json_testing {

// Random JSON texts for differential tests: compact documents with repeated names, names and
// strings with escapes, raw and invalid UTF-8, numbers of every form (exponents too), literals and
// deep nesting; and damaged copies of them.
struct RandomJson {
  std::mt19937 rng;
  explicit RandomJson(uint32_t seed) : rng(seed) {}
  // Gives 0 to n - 1 inclusive, so n must be at least 1: with 0 the unsigned upper bound wraps to
  // the largest uint32_t.
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

  std::string string_text() {
    static const char* parts[] = {"a",
                                  "plain",
                                  " ",
                                  "\\\"",
                                  "\\\\",
                                  "\\n",
                                  "\\u00e9",
                                  "\\ud83d\\ude00",
                                  "\xc3\xa9",
                                  "\xff",
                                  "\\ud800",
                                  "\\/",
                                  "{",
                                  "}",
                                  "[",
                                  "]",
                                  ",",
                                  ":",
                                  "0123456789abcdef0123456789abcdef"};
    std::string s = "\"";
    const uint32_t n = pick(6);
    // The bound must equal the number of entries in the table; a new piece is never chosen until
    // it is raised. Brackets, commas and colons appear here so that a reader has to tell string
    // content from structure.
    for (uint32_t i = 0; i < n; ++i) s += parts[pick(19)];
    return s + "\"";
  }
  std::string name() {
    static const char* names[] = {
        "a",      "b",       "a",        "@t", "@mt",
        "x\\\"y", "\\u0061", "\xc3\xbc", "",   "a_rather_long_member_name",
        "b"};
    return std::string("\"") + names[pick(11)] + "\"";
  }
  std::string number() {
    // Some entries, such as 1. and 00012, are not valid JSON numbers, so even an undamaged
    // document may break the grammar.
    static const char* numbers[] = {"0",
                                    "-12",
                                    "3.25",
                                    "1e5",
                                    "-2.5E-3",
                                    "1E+2",
                                    "-0",
                                    "123456789012345678901234567890",
                                    "79228162514264337593543950336",
                                    "79228162514264337593543950335",
                                    "1.",
                                    ".5",
                                    "-",
                                    "00012",
                                    "0.0000000000000000000000000001",
                                    "0.00000000000000000000000000001"};
    return numbers[pick(16)];
  }
  std::string value(int depth) {
    // Past depth 5 only the leaf cases 0 to 3 can be drawn, which ends the recursion.
    const uint32_t k = depth > 5 ? pick(4) : pick(7);
    switch (k) {
      case 0: return string_text();
      case 1: return number();
      case 2: return pick(3) == 0 ? "null" : (pick(2) ? "true" : "false");
      case 3: return string_text();
      case 4:
      case 5: return object(depth + 1);
      default: return array(depth + 1);
    }
  }
  std::string object(int depth) {
    std::string s = "{";
    const uint32_t n = pick(7);
    for (uint32_t i = 0; i < n; ++i) {
      if (i) s += ',';
      s += name() + ":" + value(depth);
    }
    return s + "}";
  }
  std::string array(int depth) {
    std::string s = "[";
    const uint32_t n = pick(5);
    for (uint32_t i = 0; i < n; ++i) {
      if (i) s += ',';
      s += value(depth);
    }
    return s + "]";
  }
  // Nesting around the scanner's limit of open containers.
  std::string deep() {
    const uint32_t levels = 94 + pick(6);
    std::string s = "{\"a\":1,\"d\":";
    for (uint32_t i = 0; i < levels; ++i) s += pick(2) ? "[" : "{\"k\":";
    s += "0";
    // Closers are added innermost first by walking back over the openers: [{"k":0 gains }]. The
    // index starts at the old end and only falls, so appended closers are not visited. The outer
    // object does not match {"k": and is closed by the return.
    for (size_t i = s.size(); i-- > 0;) {
      if (s[i] == '[') s += ']';
      if (s[i] == ':' && i >= 4 && s.compare(i - 4, 5, "{\"k\":") == 0) s += '}';
    }
    return s + ",\"b\":2}";
  }
  // A document, sometimes damaged (a byte changed, removed or inserted, whitespace added).
  std::string document(bool array_form = false) {
    std::string s = pick(20) == 0 ? deep() : (array_form ? array(0) : object(0));
    if (pick(3) == 0) {
      const uint32_t edits = 1 + pick(3);
      // An erase can empty the text, and picking a position needs a non-zero size.
      for (uint32_t i = 0; i < edits && !s.empty(); ++i) {
        const size_t at = pick(static_cast<uint32_t>(s.size()));
        switch (pick(4)) {
          case 0: s[at] = "{}[]\\\",: xe1"[pick(12)]; break;
          case 1: s.erase(at, 1 + pick(3)); break;
          case 2: s.insert(at, 1, " {}[]\",:"[pick(8)]); break;
          default: s.insert(at, " "); break;
        }
      }
    }
    return s;
  }
};

}  // namespace oskel::value::json_testing
