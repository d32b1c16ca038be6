#include "oskel/icu/collation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ascii_corpus.h"
#include "oskel/icu/case_mapping.h"
#include "oskel/icu/text_matching.h"

namespace oskel::icu {
namespace {

TEST(CollationTest, RootOrder) {
  struct Case {
    std::string a, b;
    int expected;
  };
  const Case cases[] = {
      {"a", "B", -1},
      {"B", "c", -1},
      {"b", "B", -1},
      {"apple", "apple", 0},
      {"", "a", -1},
      {"\xC3\xA9", "f", -1},
      {"10", "9", -1},
      {"\xC3\xA9", "e\xCC\x81", 0},  // canonically equivalent
      {"\xFF", "\xEF\xBF\xBD", 0},   // ill-formed reads as U+FFFD
      {"a\x01"
       "b",
       "ab", 0},          // control characters are ignorable
      {"a b", "ab", -1},  // spaces and punctuation are not
      {"co-op", "coop", -1},
      {"a", "\xC3\xA4", -1},  // accents weigh at the second level
      {"\xC3\xA4", "b", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(collated_compare(c.a, c.b), c.expected);
    EXPECT_EQ(collated_compare(c.b, c.a), -c.expected);
    EXPECT_EQ(library_collated_compare(c.a, c.b), c.expected);
  }
}

// The ASCII shortcut must answer exactly as the library over texts built to reach every level:
// punctuation and spaces, digits, both cases, ignorable control characters, shared prefixes and
// texts that differ only in case or only in ignorables. The benchmark program runs the same check
// over millions of pairs.
TEST(CollationTest, AsciiShortcutAgreesWithTheLibrary) {
  std::mt19937_64 rng(2024);
  AsciiCorpus corpus(rng);
  size_t mismatches = 0;
  for (int i = 0; i < 200000 && mismatches < 10; ++i) {
    auto [a, b] = corpus.pair();
    int fast = collated_compare(a, b), lib = library_collated_compare(a, b);
    if (fast != lib) {
      ++mismatches;
      ADD_FAILURE() << "'" << a << "' vs '" << b << "': shortcut " << fast << ", library " << lib;
    }
  }
  // Every pair of single characters, and of two-character texts over a spread of characters.
  for (int x = 0; x < 128; ++x) {
    for (int y = 0; y < 128; ++y) {
      std::string a(1, static_cast<char>(x)), b(1, static_cast<char>(y));
      EXPECT_EQ(collated_compare(a, b), library_collated_compare(a, b)) << x << " " << y;
      std::string a2 = a + "a", b2 = b + "A";
      EXPECT_EQ(collated_compare(a2, b2), library_collated_compare(a2, b2)) << x << " " << y;
    }
  }
}

TEST(CollationTest, ThreadThatNeverComparesBuildsNoCollator) {
  bool built_after_case_work = true, built_after_ascii = true, built_after_unicode = false;
  std::thread([&] {
    (void)text_eq_ci(
        "Stra\xC3\x9F"
        "e",
        "STRASSE");
    (void)to_upper_simple("abc");
    built_after_case_work = thread_has_collator();
    (void)collated_compare("abc", "abd");  // ASCII: process-wide weights, no thread collator
    built_after_ascii = thread_has_collator();
    (void)collated_compare("\xC3\xA9", "e");
    built_after_unicode = thread_has_collator();
  }).join();
  EXPECT_FALSE(built_after_case_work);
  EXPECT_FALSE(built_after_ascii);
  EXPECT_TRUE(built_after_unicode);
}

// Several threads compare and case-map at once, each with its own collator; every answer must be
// the one a single thread computes.
TEST(CollationTest, ThreadsCompareAndCaseMapAtOnce) {
  const std::vector<std::string> texts = {"a",
                                          "B",
                                          "c",
                                          "\xC3\xA9",
                                          "e\xCC\x81",
                                          "Stra\xC3\x9F"
                                          "e",
                                          "STRASSE",
                                          "\xE2\x84\xAA",
                                          "k",
                                          "\xCF\x83\xCE\xB1\xCF\x82",
                                          "\xCE\xA3\xCE\x91\xCE\xA3",
                                          "10",
                                          "9",
                                          "co-op",
                                          ""};
  std::vector<int> order, eq;
  std::vector<std::string> lower;
  for (const auto& a : texts) {
    lower.push_back(to_lower_simple(a));
    for (const auto& b : texts) {
      order.push_back(collated_compare(a, b));
      eq.push_back(text_eq_ci(a, b));
    }
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 40; ++round) {
        size_t k = 0;
        for (size_t i = 0; i < texts.size(); ++i) {
          if (to_lower_simple(texts[i]) != lower[i]) ++mismatches;
          for (size_t j = 0; j < texts.size(); ++j, ++k) {
            if (collated_compare(texts[i], texts[j]) != order[k]) ++mismatches;
            if (text_eq_ci(texts[i], texts[j]) != static_cast<bool>(eq[k])) ++mismatches;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace oskel::icu
