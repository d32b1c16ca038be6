// The direct walk of compact documents for top-level names, against the structural scan, on
// texts held in buffers of exactly their size (so that a read past a text's end is caught by the
// address sanitizer), and the two helpers the walk is built on.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/json/cpu.h"
#include "oskel/json/scan_engine.h"
#include "oskel/value/json/columnar.h"
#include "oskel/value/json/write.h"

namespace oskel::value {
namespace {

// A copy of a text in a heap block of exactly its size.
class ExactText {
 public:
  explicit ExactText(std::string_view s) : size_(s.size()), bytes_(new char[s.size()]) {
    if (!s.empty()) std::memcpy(bytes_.get(), s.data(), s.size());
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  size_t size_;
  std::unique_ptr<char[]> bytes_;
};

std::string json_of(const Value& v) {
  if (v.is_absent()) return "absent";
  std::string out;
  write_json_value(v, out);
  return out + (v.is_decimal() ? " (decimal)" : "");
}

// Compact CLEF-like records: the wanted names, names that nearly match them (same length and
// last byte, same first eight bytes, other case) and the same names written with escapes, some
// repeated; string values with and without escapes, holding structural bytes; numbers of every
// form, literals (some broken), nested objects and arrays, now and then nested past the depth at
// which the walk hands over and past the scanner's limit.
struct Records {
  std::mt19937 rng;
  bool irregular = false;
  explicit Records(uint32_t seed) : rng(seed) {}
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

  // A name, with an escape only in a record that has escapes.
  std::string name(bool escapes) {
    static const char* names[] = {"@l",
                                  "@t",
                                  "@mt",
                                  "Elapsed",
                                  "Path",
                                  "Elapsee",
                                  "Elapsed2",
                                  "elapsed",
                                  "@L",
                                  "Rath",
                                  "",
                                  "\\u0040l",
                                  "Elaps\\u0065d",
                                  "StatusCode",
                                  "Request",
                                  "Tags",
                                  "abcdefghijklmnopq",
                                  "abcdefghijklmnopX",
                                  "abcdefgh",
                                  "abcdefgX",
                                  "x"};
    const char* n = names[pick(std::size(names))];
    while (!escapes && std::strchr(n, '\\') != nullptr) n = names[pick(std::size(names))];
    return std::string("\"") + n + "\"";
  }
  std::string text(bool escapes) {
    static const char* plain[] = {"a",    "/api/orders/17",
                                  " ",    "{",
                                  "}",    "[",
                                  "]",    ",",
                                  ":",    "\xc3\xa9",
                                  "\xff", "0123456789abcdef0123456789abcdef"};
    static const char* escaped[] = {"\\\"", "\\\\", "\\n", "\\u00e9", "\\/"};
    std::string s = "\"";
    const uint32_t n = pick(8);
    for (uint32_t i = 0; i < n; ++i) {
      s += escapes && pick(4) == 0 ? escaped[pick(std::size(escaped))]
                                   : plain[pick(std::size(plain))];
    }
    return s + "\"";
  }
  std::string number() {
    static const char* numbers[] = {"0",
                                    "201",
                                    "267.245",
                                    "-12",
                                    "3.25",
                                    "1e5",
                                    "-2.5E-3",
                                    "1E+2",
                                    "-0",
                                    "00012",
                                    "1.",
                                    ".5",
                                    "-",
                                    "+5",
                                    "1.2.3",
                                    "e",
                                    "12345678901234567890123",
                                    "1234567890123456",
                                    "123456789012345",
                                    "0.1234567890123456789"};
    return numbers[pick(std::size(numbers))];
  }
  std::string value(int depth, bool escapes) {
    switch (depth > 4 ? pick(4) : pick(8)) {
      case 0:
      case 1: return text(escapes);
      case 2: return number();
      case 3: {
        static const char* literals[] = {"true", "false", "null", "tru", "nulll", "fals"};
        const uint32_t k = pick(4) == 0 ? pick(std::size(literals)) : pick(3);
        irregular = irregular || k >= 3;
        return literals[k];
      }
      case 4:
      case 5: {
        std::string s = "{";
        const uint32_t n = pick(5);
        for (uint32_t i = 0; i < n; ++i) {
          if (i) s += ',';
          s += name(escapes) + ":" + value(depth + 1, escapes);
        }
        return s + "}";
      }
      default: {
        std::string s = "[";
        const uint32_t n = pick(4);
        for (uint32_t i = 0; i < n; ++i) {
          if (i) s += ',';
          s += value(depth + 1, escapes);
        }
        return s + "]";
      }
    }
  }
  // Containers nested `levels` deep, arrays and objects mixed, around one number.
  std::string nested(uint32_t levels) {
    std::string open;
    std::string close;
    for (uint32_t i = 0; i < levels; ++i) {
      if (pick(2)) {
        open += "[";
        close.insert(0, "]");
      } else {
        open += "{\"k\":";
        close.insert(0, "}");
      }
    }
    return open + number() + close;
  }
  // A record; `irregular` tells whether it holds a broken literal, deep nesting or a top-level
  // name with an escape, which the walk leaves to the structural scan.
  std::string record() {
    const bool escapes = pick(4) == 0;
    irregular = false;
    std::string s = "{";
    const uint32_t n = pick(12);
    for (uint32_t i = 0; i < n; ++i) {
      if (i) s += ',';
      const std::string n = name(escapes);
      // A top-level name with an escape is left to the structural scan.
      irregular = irregular || n.find('\\') != std::string::npos;
      s += n + ":";
      if (pick(40) == 0) {
        s += nested(58 + pick(44));
        irregular = true;
      } else {
        s += value(0, escapes);
      }
    }
    return s + "}";
  }
  // Cut, a byte changed, removed, doubled or inserted, whitespace, or the last byte dropped.
  void damage(std::string& s) {
    const size_t at = pick(static_cast<uint32_t>(s.size()));
    switch (pick(6)) {
      case 0: s.resize(at); break;
      case 1: s[at] = "{}[]\\\",: x1e"[pick(12)]; break;
      case 2: s.erase(at, 1 + pick(3)); break;
      case 3: s.insert(at, 1, s[at]); break;
      case 4: s.insert(at, " "); break;
      default: s.pop_back(); break;
    }
  }
};

struct Wanted {
  std::vector<std::string> names;
  size_t columns;
};

// The walk (JsonColumnAccessors::scan on top-level names) reads from every record, whole or
// damaged, the values, kinds and refusals the structural scan reads; clean records (escapes in
// values and nested names, none in top-level names, within the nesting limit) are walked, not
// scanned.
TEST(JsonDirectWalk, ReadsWhatTheStructuralScanReads) {
  const std::vector<Wanted> wanted = {
      {{"@l"}, 1},
      {{"Elapsed", "Path"}, 2},
      {{"Elapsed", "@l", "StatusCode"}, 1},
      {{"", "abcdefghijklmnopq", "abcdefgh"}, 2},
  };
  Records gen(29);
  JsonScanner walked_scanner;
  JsonScanner scanned_scanner;
  size_t walked_records = 0;
  size_t walked_with_escapes = 0;
  for (const Wanted& w : wanted) {
    JsonColumnAccessorTrie trie;
    for (size_t i = 0; i < w.names.size(); ++i) {
      trie.current_column = i * w.columns / w.names.size();  // columns in increasing order
      JsonColumnAccessors::include_name(trie, w.names[i], i);
    }
    auto a = JsonColumnAccessors::compile(trie);
    for (int round = 0; round < 6000; ++round) {
      std::string doc = gen.record();
      const bool damaged = gen.pick(3) == 0;
      if (damaged) gen.damage(doc);
      const bool clean = !damaged && !gen.irregular;
      const ExactText exact(doc);
      std::vector<Value> walked(w.names.size());
      std::vector<Value> scanned(w.names.size());
      for (auto& v : walked) v = Value::absent();
      for (auto& v : scanned) v = Value::absent();
      const auto ws = a.scan(exact.view(), walked_scanner);
      for (size_t c = 0; c < w.columns; ++c) a.read_column(c, ws, walked);
      const auto ss = a.scan_on_path(exact.view(), scanned_scanner, json::JsonScanPath::Auto);
      for (size_t c = w.columns; c-- > 0;) a.read_column(c, ss, scanned);
      ASSERT_EQ(ws.failed(), ss.failed()) << doc;
      for (size_t i = 0; i < w.names.size(); ++i) {
        ASSERT_EQ(json_of(walked[i]), json_of(scanned[i])) << doc << " member " << w.names[i];
      }
      if (clean) {
        ASSERT_TRUE(ws.tape->nodes.empty()) << doc;  // walked
        ++walked_records;
        if (doc.find('\\') != std::string::npos) ++walked_with_escapes;
      }
    }
  }
  EXPECT_GT(walked_records, 4000u);
  EXPECT_GT(walked_with_escapes, 500u);
}

// Nesting around the depth at which the walk hands the record to the general walk and around
// the scanner's limit, closed by the last byte or not: the walk answers as the structural scan.
TEST(JsonDirectWalk, DeepNestingAnswersAsTheStructuralScan) {
  auto a = [] {
    JsonColumnAccessorTrie trie;
    JsonColumnAccessors::include_name(trie, "a", 0);
    JsonColumnAccessors::include_name(trie, "b", 1);
    return JsonColumnAccessors::compile(trie);
  }();
  JsonScanner s1;
  JsonScanner s2;
  for (uint32_t levels = 60; levels <= 100; ++levels) {
    for (const char* inner : {"[", "{\"k\":"}) {
      std::string open;
      std::string close;
      for (uint32_t i = 0; i < levels; ++i) {
        const bool array = i % 2 == 1 || inner[0] == '[';
        open += array ? "[" : "{\"k\":";
        close.insert(0, array ? "]" : "}");
      }
      for (const std::string& doc :
           {"{\"a\":1,\"d\":" + open + "7" + close + ",\"b\":\"x\"}",
            "{\"a\":1,\"d\":" + open + "7" + close + "}", "{\"a\":" + open + "7" + close,
            "{\"a\":" + open + "[]" + close + ",\"a\":2}"}) {
        const ExactText exact(doc);
        std::vector<Value> walked(2);
        std::vector<Value> scanned(2);
        for (auto& v : walked) v = Value::absent();
        for (auto& v : scanned) v = Value::absent();
        const auto ws = a.scan(exact.view(), s1);
        a.read_column(0, ws, walked);
        const auto ss = a.scan_on_path(exact.view(), s2, json::JsonScanPath::Auto);
        a.read_column(0, ss, scanned);
        ASSERT_EQ(ws.failed(), ss.failed()) << levels << " " << doc;
        for (size_t i = 0; i < 2; ++i) ASSERT_EQ(json_of(walked[i]), json_of(scanned[i])) << doc;
      }
    }
  }
}

// The walk's quotation-mark bits are IndexedStrings' bits, on the vector path and its byte-wise
// twin, and it finds the backslashes: texts of every length up to the longest walked one.
TEST(JsonDirectWalk, QuoteMarksAreTheIndexedBits) {
  std::mt19937 rng(31);
  const char alphabet[] = "\"\\ab{}:,\xc3";
  const bool avx2 = json::json_avx2_enabled();
  for (int round = 0; round < 3000; ++round) {
    const size_t n = round < 200 ? static_cast<size_t>(round)
                                 : rng() % (json::compact::IndexedStrings::kWords * 64 + 1);
    std::string s(n, 'x');
    const uint32_t density = 1 + rng() % 64;
    for (auto& c : s) {
      if (rng() % density == 0) c = alphabet[rng() % (sizeof alphabet - 1)];
    }
    const ExactText text(s);
    const json::compact::IndexedStrings want(text.view().data(), n, false);
    const bool backslash = s.find('\\') != std::string::npos;
    for (const bool vector : {false, avx2}) {
      json::compact::IndexedStrings got;
      ASSERT_EQ(compact_quote_marks(text.view().data(), n, vector, got), backslash) << s;
      ASSERT_EQ(0, std::memcmp(want.words, got.words, (n + 63) / 64 * sizeof(uint64_t))) << s;
    }
  }
}

// The walk's number end is json::compact::number_end's, from every start of texts of number
// bytes and others, ending at and away from the end of the text.
TEST(JsonDirectWalk, NumberEndsAreTheCompactNumberEnds) {
  std::mt19937 rng(37);
  const char bytes[] = "0123456789+-.eE,}]\"x :E\x80\x00/\x25\x3b\x4b\x2a\x40\x60\xc5\x35";
  for (int round = 0; round < 4000; ++round) {
    std::string s(rng() % 48, '0');
    const uint32_t others = 1 + rng() % 8;
    for (auto& c : s) c = bytes[rng() % (rng() % others == 0 ? sizeof bytes - 1 : 15)];
    const ExactText text(s);
    for (size_t p = 0; p < s.size(); ++p) {
      size_t want = p;
      size_t got = p;
      const bool ok = json::compact::number_end(text.view().data(), s.size(), want);
      ASSERT_EQ(compact_number_end(text.view().data(), s.size(), got), ok) << s << " at " << p;
      ASSERT_EQ(got, want) << s << " at " << p;
    }
  }
  // Every byte value, as the first byte and after a digit.
  for (int b = 0; b < 256; ++b) {
    for (const std::string& s : {std::string(1, static_cast<char>(b)) + "1234567890123456789",
                                 "1" + std::string(1, static_cast<char>(b)) + "23456789012345678",
                                 std::string(1, static_cast<char>(b))}) {
      const ExactText text(s);
      size_t want = 0;
      size_t got = 0;
      const bool ok = json::compact::number_end(text.view().data(), s.size(), want);
      ASSERT_EQ(compact_number_end(text.view().data(), s.size(), got), ok) << b;
      ASSERT_EQ(got, want) << b;
    }
  }
}

// The walk's short reading of a number gives the decimal (coefficient, scale and sign) the
// structural scan gives, or leaves the token to the general rule: tokens of one to ten bytes of
// digits, points, signs and exponents, ending the text (a few bytes before its end) and followed
// by more members.
TEST(JsonDirectWalk, ShortNumbersReadAsTheStructuralScanReads) {
  JsonColumnAccessorTrie trie;
  JsonColumnAccessors::include_name(trie, "n", 0);
  auto a = JsonColumnAccessors::compile(trie);
  JsonScanner walked_scanner;
  JsonScanner scanned_scanner;
  std::mt19937 rng(41);
  const char bytes[] = "0123456789.-eE+";
  std::vector<std::string> tokens = {"0",         "9",          "-0",       "-0.0",     "0.000",
                                     "12345678",  "99999999",   "-9999999", "1.234567", "1234567.8",
                                     "0.0000001", "-1.2345678", "267.245",  "4922.616", "00000000",
                                     "1.",        ".5",         "-.5",      "1..2",     "1.2.3",
                                     "--1",       "1-2",        "1e5",      "-",        "."};
  for (int round = 0; round < 20000; ++round) {
    std::string t(1 + rng() % 10, '0');
    // Mostly digits with at most one point or sign, now and then any of the bytes.
    for (auto& c : t) c = bytes[rng() % (rng() % 4 == 0 ? sizeof bytes - 1 : 10)];
    if (rng() % 2 == 0) t[rng() % t.size()] = '.';
    if (rng() % 3 == 0) t[0] = '-';
    tokens.push_back(t);
  }
  size_t decimals = 0;
  for (const std::string& t : tokens) {
    for (const std::string& doc : {"{\"n\":" + t + "}", "{\"n\":" + t + ",\"m\":\"12345678\"}"}) {
      const ExactText exact(doc);
      std::vector<Value> walked(1);
      std::vector<Value> scanned(1);
      walked[0] = Value::absent();
      scanned[0] = Value::absent();
      const auto ws = a.scan(exact.view(), walked_scanner);
      a.read_column(0, ws, walked);
      const auto ss = a.scan_on_path(exact.view(), scanned_scanner, json::JsonScanPath::Auto);
      a.read_column(0, ss, scanned);
      ASSERT_EQ(ws.failed(), ss.failed()) << doc;
      ASSERT_EQ(json_of(walked[0]), json_of(scanned[0])) << doc;
      if (scanned[0].is_decimal()) {
        ++decimals;
        const Decimal w = walked[0].as_decimal();
        const Decimal s = scanned[0].as_decimal();
        ASSERT_EQ(w.flags(), s.flags()) << doc;
        ASSERT_EQ(w.hi(), s.hi()) << doc;
        ASSERT_EQ(w.lo(), s.lo()) << doc;
      }
    }
  }
  EXPECT_GT(decimals, 20000u);
}

}  // namespace
}  // namespace oskel::value
