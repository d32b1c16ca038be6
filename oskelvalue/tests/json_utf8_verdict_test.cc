// Every reader of outside JSON gives the same UTF-8 verdict: the ingestion check, the quick
// compact check on each of its paths, and the complete-grammar reader. A document with a byte
// sequence that is not UTF-8 must never be stored, since the trusting reader would later read the
// string that holds it as "" and the stored value would be lost without a word.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "oskel/json/compact_check.h"
#include "oskel/json/utf8.h"
#include "oskel/json/validate.h"
#include "oskel/value/json/read.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"

namespace oskel::value {
namespace {

std::string json_of(const Value& v) {
  std::string out;
  write_json_value(v, out);
  return out;
}

// Checks one document against the oracle (the UTF-8 validator over the whole text). Returns
// false after the first disagreement, with a failure recorded.
bool same_verdict(std::string_view doc) {
  // An exact-size copy, so that ASan sees any read past the end.
  const std::vector<char> copy(doc.begin(), doc.end());
  const std::string_view d(copy.data(), copy.size());
  const bool utf8 = !json::validate_utf8(d).has_value();
  const std::string shown = json::utf8_lossy(d);

  const json::JsonValidationOutcome ingest = json::check_ingested_json_object(d);
  EXPECT_EQ(ingest.status == json::JsonValidationOutcome::Status::BadUtf8, !utf8) << shown;

  const json::JsonCompactCheckPath paths[] = {json::JsonCompactCheckPath::Bytes,
                                              json::JsonCompactCheckPath::Sse2,
                                              json::JsonCompactCheckPath::Avx2};
  for (const auto path : paths) {
    const bool vouched = json::json_compact_object_certainly_valid(d, path);
    EXPECT_TRUE(!vouched || (utf8 && ingest.accepted()))
        << shown << " path " << static_cast<int>(path);
  }

  const Result<Value> complete = parse_json_bytes(d);
  EXPECT_EQ(!complete && complete.error().is(json::kUtf8Domain), !utf8) << shown;

  // What is stored reads back as the complete reader read it: no string lost on the way.
  if (ingest.accepted() && complete) {
    JsonScanner scanner;
    EXPECT_EQ(json_of(read_json_value_trusting(d, scanner).to_value()), json_of(*complete))
        << shown;
  }
  return !::testing::Test::HasFailure();
}

// Compact documents with strings of many lengths and all widths of UTF-8 sequence.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  std::string string_body(size_t max_len) {
    static const char* const pieces[] = {"a",
                                         "y",
                                         "0",
                                         " ",
                                         "\\\"",
                                         "\\n",
                                         "\\u00e9",
                                         "\\ud83d\\ude00",
                                         "\xC3\xA9",
                                         "\xE2\x82\xAC",
                                         "\xF0\x9F\x98\x80",
                                         "\xED\x9F\xBF",
                                         "\xF4\x8F\xBF\xBF"};
    std::string s;
    const size_t n = pick(max_len + 1);
    while (s.size() < n) {
      // Mostly ASCII, so that single high bytes land in every lane of a block.
      s += pick(3) != 0 ? std::string(1 + pick(6), 'x') : pieces[pick(std::size(pieces))];
    }
    return s;
  }

  std::string value(int depth) {
    switch (pick(depth > 2 ? 4 : 6)) {
      case 0:
      case 1: return "\"" + string_body(50) + "\"";
      case 2: return pick(2) ? "-12.5" : "7";
      case 3: return pick(2) ? "true" : "null";
      case 4: return object(depth + 1);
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
    const size_t n = 1 + pick(depth == 0 ? 6 : 3);
    for (size_t i = 0; i < n; ++i) {
      if (i) o += ",";
      o += "\"" + string_body(24) + "\":" + value(depth);
    }
    return o + "}";
  }

  char any_byte() {
    static const char high[] = {'\x80', '\xA3', '\xBF', '\xC0', '\xC1', '\xC3', '\xE0',
                                '\xED', '\xEF', '\xF0', '\xF4', '\xF5', '\xFF'};
    return pick(2) ? high[pick(std::size(high))] : static_cast<char>(pick(256));
  }

  std::string mutate(std::string doc) {
    if (doc.empty()) return doc;
    const size_t at = pick(doc.size());
    switch (pick(5)) {
      case 0: doc[at] = static_cast<char>(doc[at] ^ (1 << pick(8))); break;
      case 1: doc[at] = any_byte(); break;
      case 2: doc.insert(doc.begin() + static_cast<ptrdiff_t>(at), any_byte()); break;
      case 3: doc.erase(at, 1); break;
      default: doc.resize(at); break;
    }
    return doc;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(JsonUtf8Verdict, FixedCasesTheStringScanOnceMissed) {
  const std::string cases[] = {
      "{\"a\":\"x\xA3yyyyyyyyyyyy\"}",
      "{\"k\":\"\xFF"
      "234567890123456\"}",
      "{\"\xED\xA0\x80"
      "abcdefghijklmnopq\":1}",
      "{\"a\":\"yyyyyyy\xA3yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\"}",
      "{\"a\":\"\\n\xC3(yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\"}",
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::check_ingested_json_object(c).status,
              json::JsonValidationOutcome::Status::BadUtf8)
        << json::utf8_lossy(c);
    same_verdict(c);
  }
}

TEST(JsonUtf8Verdict, HighBytesAtEveryOffset) {
  Gen g(20261217);
  const char bytes[] = {'\x80', '\xA3', '\xC3', '\xE2', '\xED', '\xF0', '\xFF'};
  for (int round = 0; round < 12; ++round) {
    // A leading member of varying length moves the strings across block edges.
    const std::string doc = "{\"" + std::string(g.pick(33), 'p') + "\":0," + g.object(0).substr(1);
    ASSERT_TRUE(same_verdict(doc)) << doc;
    for (size_t at = 0; at < doc.size(); ++at) {
      const char b = bytes[(at + static_cast<size_t>(round)) % std::size(bytes)];
      std::string replaced = doc;
      replaced[at] = b;
      std::string inserted = doc;
      inserted.insert(inserted.begin() + static_cast<ptrdiff_t>(at), b);
      if (!same_verdict(replaced) || !same_verdict(inserted)) return;
    }
  }
}

TEST(JsonUtf8Verdict, MutatedDocuments) {
  Gen g(4711);
  size_t stored = 0;
  size_t not_utf8 = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string doc = "{\"" + std::string(g.pick(40), 'p') + "\":0," + g.object(0).substr(1);
    if (!same_verdict(doc)) return;
    for (int m = 0; m < 6; ++m) {
      // One to three mutations on top of each other.
      std::string mutated = g.mutate(doc);
      for (size_t extra = g.pick(3); extra > 0; --extra) mutated = g.mutate(std::move(mutated));
      if (!same_verdict(mutated)) return;
      stored += json::check_ingested_json_object(mutated).accepted() ? 1 : 0;
      not_utf8 += json::validate_utf8(mutated).has_value() ? 1 : 0;
    }
  }
  // Both verdicts are well represented among the mutations.
  EXPECT_GT(stored, 2000u);
  EXPECT_GT(not_utf8, 2000u);
}

}  // namespace
}  // namespace oskel::value
