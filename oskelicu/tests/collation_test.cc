#include "oskel/icu/collation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "oskel/icu/case_fold.h"

namespace oskel::icu {
namespace {

TEST(CollationTest, RootOrder) {
  struct Case {
    std::string a, b;
    int expected;
  };
  const Case cases[] = {
      {"a", "B", -1},       {"b", "B", -1},          {"apple", "apple", 0},
      {"", "a", -1},        {"\xC3\xA9", "f", -1},   {"10", "9", -1},
      {"\xC3\xA9", "e\xCC\x81", 0},  // canonically equivalent
      {"\xFF", "\xEF\xBF\xBD", 0},    // ill-formed reads as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collator_compare(c.a, c.b), c.expected) << c.a << " " << c.b;
    EXPECT_EQ(collator_compare(c.b, c.a), -c.expected) << c.a << " " << c.b;
  }
}

TEST(CollationTest, OneCollatorPerThreadUnderConcurrency) {
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string a = "k" + std::to_string(i + t), b = "K" + std::to_string(i + t);
        if (collator_compare(a, b) != -1) ++mismatches;
        if (!text_eq_ci(a, b)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(CaseFoldTest, FullFolding) {
  EXPECT_TRUE(text_eq_ci("Stra\xC3\x9F" "e", "STRASSE"));
  EXPECT_TRUE(text_eq_ci("\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"));
  EXPECT_FALSE(text_eq_ci("abc", "abd"));
  EXPECT_FALSE(text_eq_ci("abc", "abcd"));
  EXPECT_EQ(fold_case("MiXeD"), "mixed");
}

}  // namespace
}  // namespace oskel::icu
