/*
 * Tests the quick check for compact JSON objects against the full validation. Each document goes
 * through the byte, SSE2 and AVX2 paths, which must agree, and a yes from them must be backed by
 * the full check. A no proves nothing, since the quick check may pass a valid document on. The
 * inputs are random well-formed documents with small edits, strings placed around block edges,
 * fixed lists of cases, and nesting near the depth limits.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "oskel/json/compact_check.h"
#include "oskel/json/cpu.h"
#include "oskel/json/grammar.h"
#include "oskel/json/utf8.h"
#include "oskel/json/validate.h"

namespace oskel::json {
namespace {

// Acceptance by the full grammar walk and the rules, without the quick test in front.
bool accepted_by_full_check(std::string_view doc) {
  // The grammar walk does not judge UTF-8 by itself, so this has to be tested separately. The
  // conditions below mirror check_ingested_json_object: nothing left after the value, kind 5, no
  // whitespace and no exponent.
  if (validate_utf8(doc)) return false;
  JsonScanRecord rec;
  auto r = json_grammar_scan_value(rec, doc, 1);
  return r && r->empty() && rec.kind == 5 && !rec.whitespace && !rec.exponent;
}

// One document's verdict from each of the three quick paths, and from the full check they are
// measured against.
struct Answers {
  bool bytes, sse2, avx2, full;
};

Answers answers(std::string_view doc) {
  // An exact-size copy, so that ASan sees any read past the end.
  const std::vector<char> copy(doc.begin(), doc.end());
  // The view covers the whole vector, so one byte past the document is also past the heap
  // allocation.
  const std::string_view d(copy.data(), copy.size());
  return {json_compact_object_certainly_valid(d, JsonCompactCheckPath::Bytes),
          json_compact_object_certainly_valid(d, JsonCompactCheckPath::Sse2),
          json_compact_object_certainly_valid(d, JsonCompactCheckPath::Avx2),
          accepted_by_full_check(d)};
}

// Every path gives the same answer, and a yes is only given where the full check accepts.
void expect_consistent(std::string_view doc, bool expect_yes) {
  const Answers a = answers(doc);
  EXPECT_EQ(a.bytes, a.sse2) << doc;
  EXPECT_EQ(a.bytes, a.avx2) << doc;
  // Tested in one direction only: 60 nested arrays, for instance, pass the full check although the
  // quick one declines them.
  if (a.bytes) {
    EXPECT_TRUE(a.full) << doc;
  }
  if (expect_yes) {
    EXPECT_TRUE(a.bytes) << doc;
  }
}

// Builds random compact JSON objects and damages them. The seed is fixed by the test, so a failing
// run can be repeated with the same build.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1; n must not be zero.
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  // Pieces are added whole, so an escape or a multi-byte character is never split and the body
  // stays valid. The length can therefore overshoot: with n at 70 and 69 bytes written, the
  // 12-byte surrogate pair brings it to 81.
  std::string string_body(size_t max_len) {
    static const char* const pieces[] = {"a",
                                         "Z",
                                         "0",
                                         " ",
                                         "/",
                                         "\\\"",
                                         "\\\\",
                                         "\\n",
                                         "\\u00e9",
                                         "\\ud83d\\ude00",
                                         "\xC3\xA9",
                                         "\xE2\x82\xAC",
                                         "\xF0\x9F\x98\x80",
                                         "\x7F",
                                         "~",
                                         "{",
                                         "]",
                                         ":",
                                         ","};
    std::string s;
    const size_t n = pick(max_len + 1);
    while (s.size() < n) s += pieces[pick(sizeof pieces / sizeof pieces[0])];
    return s;
  }

  // No form has an exponent, because the quick check declines those and the generated documents
  // must get a yes.
  std::string number() {
    static const char* const forms[] = {"0",
                                        "-0",
                                        "7",
                                        "-12",
                                        "3.25",
                                        "-0.5",
                                        "123456789012345",
                                        "99999999999999999999999999999999999",
                                        "1.000001"};
    return forms[pick(sizeof forms / sizeof forms[0])];
  }

  std::string value(int depth) {
    // Beyond depth 4 only cases 0 to 4 can be drawn, which are all scalars, so the recursion ends.
    // Documents stay at six levels or fewer, far below the depth at which the quick check gives
    // up.
    switch (pick(depth > 4 ? 5 : 7)) {
      case 0: return "\"" + string_body(70) + "\"";
      case 1: return number();
      case 2: return pick(2) ? "true" : "false";
      case 3: return "null";
      case 4: return "\"" + string_body(8) + "\"";
      case 5: return object(depth + 1);
      default: {
        std::string a = "[";
        const size_t n = pick(4);
        for (size_t i = 0; i < n; ++i) {
          if (i) a += ",";
          a += value(depth + 1);
        }
        return a + "]";
      }
    }
  }

  std::string object(int depth) {
    std::string o = "{";
    // The outermost object gets up to 11 members and inner ones up to 3, which keeps the documents
    // from growing too large.
    const size_t n = pick(depth == 0 ? 12 : 4);
    for (size_t i = 0; i < n; ++i) {
      if (i) o += ",";
      o += "\"" + string_body(20) + "\":" + value(depth);
    }
    return o + "}";
  }

  // Makes one edit at a random offset: overwrite, insert, delete, or cut off the rest. The result
  // may still be valid, since a byte can be replaced by itself or a digit added to a number, so
  // callers must not assume a rejection.
  std::string mutate(std::string doc) {
    if (doc.empty()) return doc;
    static const char bytes[] = {' ', '\n', '"', '\\', '\x01', '\x80', '\xC3', '\xFF', 'e', 'E',
                                 '.', '-',  '0', ',',  ':',    '}',    ']',    '{',    '['};
    const size_t at = pick(doc.size());
    switch (pick(4)) {
      case 0: doc[at] = bytes[pick(sizeof bytes)]; break;
      case 1:
        doc.insert(doc.begin() + static_cast<ptrdiff_t>(at), bytes[pick(sizeof bytes)]);
        break;
      case 2: doc.erase(at, 1); break;
      default: doc.resize(at); break;
    }
    return doc;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(JsonCompactCheck, AllPathsAgreeAndOnlyVouchForAcceptedDocuments) {
  Gen g(4242);
  for (int i = 0; i < 4000; ++i) {
    // A leading member of varying length moves every later string across block edges.
    std::string pad(g.pick(40), 'p');
    // The generated object loses its opening brace and is joined behind the padding member, so pad
    // "pp" and {"a":1} give {"pp":0,"a":1}.
    std::string doc = "{\"" + pad + "\":0," + g.object(0).substr(1);
    if (doc.back() != '}' || doc.size() < 6) continue;
    // An empty generated object leaves a trailing comma, as in {"pp":0,}, which is not valid JSON
    // and has to be removed.
    if (doc == "{\"" + pad + "\":0,}") doc = "{\"" + pad + "\":0}";
    // Every generated document is compact and well formed.
    expect_consistent(doc, true);
    // Each edit starts again from the intact document, so the damage does not add up.
    for (int m = 0; m < 4; ++m) expect_consistent(g.mutate(doc), false);
  }
}

TEST(JsonCompactCheck, StringsEndingAtEveryOffsetNearBlockEdgesAndTheEnd) {
  // The value's text starts at offset pad + 5 and its closing quote is at pad + 5 + len. Pad 12
  // with len 15 puts that quote at offset 32, just after the first 32 bytes.
  for (size_t pad = 0; pad < 70; ++pad) {
    for (size_t len = 0; len < 70; len += 3) {
      const std::string body(len, 'x');
      const std::string doc = "{\"" + std::string(pad, 'k') + "\":\"" + body + "\"}";
      expect_consistent(doc, true);
      expect_consistent("{\"" + std::string(pad, 'k') + "\":\"" + body + "\xC3\xA9\"}", true);
      // A lead byte followed by the closing quote instead of a continuation byte. Passing false
      // does not demand a no; it only forbids a yes that the full check would not give.
      expect_consistent("{\"" + std::string(pad, 'k') + "\":\"" + body + "\xC3\"}", false);
      expect_consistent("{\"" + std::string(pad, 'k') + "\":\"" + body + "\x1F\"}", false);
      expect_consistent("{\"" + std::string(pad, 'k') + "\":\"" + body + "\\\"\"}", true);
      expect_consistent("{\"" + std::string(pad, 'k') + "\":\"" + body + "\\x\"}", false);
      // This document and the next stop inside the string, the second directly after a backslash,
      // where a scan that looks ahead would leave the buffer.
      expect_consistent("{\"" + std::string(pad, 'k') + "\":\"" + body, false);
      expect_consistent("{\"" + std::string(pad, 'k') + "\":\"" + body + "\\", false);
    }
  }
}

TEST(JsonCompactCheck, DefersEverythingUnusualToTheFullCheck) {
  // The list mixes broken JSON with well-formed text that breaks the compact rules, such as a
  // space or an exponent. The last two hold raw UTF-8 for a surrogate and for a value above
  // U+10FFFF.
  const char* const deferred[] = {"",
                                  "{",
                                  "}",
                                  "[]",
                                  "{} ",
                                  " {}",
                                  "{\"a\": 1}",
                                  "{\"a\":1e5}",
                                  "{\"a\":1E5}",
                                  "{\"a\":01}",
                                  "{\"a\":-}",
                                  "{\"a\":1.}",
                                  "{\"a\":tru}",
                                  "{\"a\":nul}",
                                  "{\"a\":fals}",
                                  "{\"a\":1,}",
                                  "{\"a\":[1,]}",
                                  "{\"a\":[1}",
                                  "{\"a\":{]}",
                                  "{\"a\":1}}",
                                  "{\"a\":1}x",
                                  "{\"a\"}",
                                  "{a:1}",
                                  "{\"a\":\"\\ud83d\"}",
                                  "{\"a\":\"\xED\xA0\x80\"}",
                                  "{\"a\":\"\xF4\x90\x80\x80\"}"};
  for (const char* d : deferred) {
    const Answers a = answers(d);
    // Here a no is required from all three paths, unlike in expect_consistent; the full verdict is
    // not looked at.
    EXPECT_FALSE(a.bytes || a.sse2 || a.avx2) << d;
  }
  const char* const vouched[] = {"{}",
                                 "{\"a\":{}}",
                                 "{\"a\":[]}",
                                 "{\"\":\"\"}",
                                 "{\"a\":[true,false,null,-0.5,{\"b\":[[]]}]}",
                                 "{\"a\":\"\\u0000\\ud83d\\ude00\\/\"}"};
  for (const char* d : vouched) expect_consistent(d, true);
}

TEST(JsonCompactCheck, DeepNestingIsLeftToTheFullCheckWithItsLimits) {
  // The values sit on both sides of two limits. With the outer object counted, 59 arrays make 60
  // levels, the most the quick check vouches for, and 95 make 96, the most the whole check
  // accepts.
  for (int n : {1, 30, 58, 59, 60, 61, 94, 95, 96, 97}) {
    const std::string doc = "{\"a\":" + std::string(static_cast<size_t>(n), '[') +
                            std::string(static_cast<size_t>(n), ']') + "}";
    const Answers a = answers(doc);
    EXPECT_EQ(a.bytes, a.avx2) << n;
    EXPECT_EQ(a.bytes, a.sse2) << n;
    EXPECT_EQ(a.bytes, n < 60) << n;
    // The outcome of the whole check is unchanged either way.
    EXPECT_EQ(check_ingested_json_object(doc).accepted(), n <= 95) << n;
  }
}

}  // namespace
}  // namespace oskel::json
