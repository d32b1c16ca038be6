#include "oskel/value/functions/pattern_set.h"

#include <gtest/gtest.h>

namespace oskel::value {
namespace {

using Pattern = std::variant<std::string, std::string_view>;

TEST(PatternSetTest, EmptyListGivesNoSet) {
  auto r = compile_pattern_set({});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(PatternSetTest, MalformedPatternIsAnError) {
  std::vector<Pattern> list;
  list.emplace_back(std::string("(unbalanced"));
  list.emplace_back(std::string_view("ok"));
  auto r = compile_pattern_set(std::move(list));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kPatternDomain));
  EXPECT_NE(r.error().message().find("missing )"), std::string::npos) << r.error().message();
}

// A pattern that does not compile is the request's mistake, not a failure of the engine.
TEST(PatternSetTest, MalformedPatternIsInvalidInput) {
  std::vector<Pattern> list;
  list.emplace_back(std::string("(unbalanced"));
  auto r = compile_pattern_set(std::move(list));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category(), ErrorCategory::kInvalidInput);
}

TEST(PatternSetTest, FragmentAndUnicodeEscapePatterns) {
  std::vector<Pattern> list;
  list.emplace_back(std::string("(?i)error"));
  list.emplace_back(std::string_view("\\\\u"));
  auto r = compile_pattern_set(std::move(list));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const PatternSet& set = **r;
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.matches(R"({"@mt":"plain \u00e9"})"), std::vector<int>{1});
  EXPECT_EQ(set.matches(R"({"@mt":"An ERROR \u0041"})"), (std::vector<int>{0, 1}));
  EXPECT_EQ(set.matches(R"({"@mt":"An ERROR"})"), std::vector<int>{0});
  EXPECT_FALSE(set.matches_any(R"({"@mt":"fine"})"));
}

TEST(PatternSetTest, CaseInsensitivePatternsFoldWholeCharacters) {
  // The Kelvin sign (U+212A) folds to k and the long s (U+017F) to s, as the text functions'
  // case-insensitive comparisons have it; the ASCII letters match either case.
  std::vector<Pattern> list;
  list.emplace_back(std::string("(?i)kelvin"));
  list.emplace_back(std::string("(?i)ssh"));
  auto r = compile_pattern_set(std::move(list));
  ASSERT_TRUE(r) << r.error().message();
  const PatternSet& set = **r;
  EXPECT_EQ(set.patterns(), (std::vector<std::string>{"(?i)kelvin", "(?i)ssh"}));
  EXPECT_EQ(set.matches("\xE2\x84\xAA"
                        "ELVIN"),
            std::vector<int>{0});
  EXPECT_EQ(set.matches("s\xC5\xBF"
                        "h"),
            std::vector<int>{1});
  EXPECT_EQ(set.matches("KeLvIn SSH"), (std::vector<int>{0, 1}));
  // A lone continuation byte is not a character of either pattern.
  EXPECT_FALSE(
      set.matches_any("\x84\xAA"
                      "elvin s\xBF"
                      "h"));
}

}  // namespace
}  // namespace oskel::value

namespace oskel::value {
namespace {

// Plain quoted runs are answered by a byte search, everything else by the engine; wrapping a
// pattern in a group leaves its meaning alone but always takes the engine, so both answers must
// agree with each other and with a search the test makes itself.
TEST(PatternSetTest, PlainRunsAnswerAsTheEngineDoes) {
  struct Case {
    const char* what;
    std::string pattern;
    std::string run;  // the bytes the pattern stands for, in lower case when folded
    bool fold = false;
  };
  const std::vector<Case> cases = {
      {"letters", "Error", "Error"},
      {"digits and underscore", "a_1", "a_1"},
      {"escaped punctuation", "\\\"Error\\\"", "\"Error\""},
      {"escaped space and dot", "a\\ b\\.c", "a b.c"},
      {"a NUL", "x\\x00y", std::string("x\0y", 3)},
      {"a backslash", "\\\\u", "\\u"},
      {"empty", "", ""},
      {"folded letters", "(?i)Error", "error", true},
      {"folded punctuation and digits", "(?i)A\\ b\\.C_1", "a b.c_1", true},
      {"folded and empty", "(?i)", "", true},
  };
  const std::vector<std::string> texts = {
      "",
      "Error",
      "error",
      "ERROR",
      R"({"@l":"Error","@mt":"x"})",
      R"({"@mt":"a b.c a_1 \u0041"})",
      std::string("..x\0y..", 7),
      "x\0z",
      "\xff\xfe Error \x80",
      "a bxc a_",
      "eRRoR and A B.c_1",
      "\xC3\x89rror",
  };
  const auto folded = [](std::string t) {
    for (char& c : t) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return t;
  };
  for (const Case& c : cases) {
    auto fast = compile_pattern_set({std::string(c.pattern)});
    auto engine = compile_pattern_set({"(?:" + c.pattern + ")"});
    ASSERT_TRUE(fast && *fast) << c.what;
    ASSERT_TRUE(engine && *engine) << c.what;
    for (const std::string& t : texts) {
      const bool want = (c.fold ? folded(t) : t).find(c.run) != std::string::npos;
      EXPECT_EQ((*fast)->matches_any(t), want) << c.what << " in " << t;
      EXPECT_EQ((*engine)->matches_any(t), want) << c.what << " in " << t;
      EXPECT_EQ((*fast)->matches(t), (*engine)->matches(t)) << c.what << " in " << t;
    }
  }
}

TEST(PatternSetTest, MixedSetsKeepEveryPatternsMeaning) {
  // One pattern that is not a plain run sends the whole set to the engine: classes, anchors,
  // escapes of letters and case folding keep their meaning beside a plain run.
  const std::vector<std::pair<std::string, std::vector<int>>> cases = {
      {"Error in 42", {0, 1}}, {"error", {2}}, {"42", {1}}, {"a\tb", {3}}, {"none", {}},
  };
  auto r = compile_pattern_set({std::string("Error"), std::string("\\d\\d"),
                                std::string("(?i)^error$"), std::string("a\\tb")});
  ASSERT_TRUE(r && *r);
  for (const auto& [text, want] : cases) {
    EXPECT_EQ((*r)->matches(text), want) << text;
    EXPECT_EQ((*r)->matches_any(text), !want.empty()) << text;
  }
}

}  // namespace
}  // namespace oskel::value

namespace oskel::value {
namespace {

// The byte search tests sixteen positions at a time and hands the last ones on: a run planted at
// every position of texts of every length up to several blocks, among near misses that share its
// first and last bytes, is found exactly where a plain search finds it.
TEST(PatternSetTest, PlainRunsAreFoundAtEveryPosition) {
  for (const std::string run : {"E", "Er", "Err", "Error", "a_b_c_d_e_f_g_h_i_j_k"}) {
    auto set = compile_pattern_set({run});
    ASSERT_TRUE(set && *set) << run;
    // Folded runs may not hold k or s; the others are tested folded too.
    std::optional<PatternSet> folded_set;
    if (run.find_first_of("ks") == std::string::npos) {
      auto f = compile_pattern_set({"(?i)" + run});
      ASSERT_TRUE(f && *f) << run;
      folded_set = std::move(**f);
    }
    // Near misses: the run with one inner byte changed, or cut short by one byte.
    std::string filler;
    while (filler.size() < 80) {
      std::string miss = run;
      if (miss.size() > 2) miss[miss.size() / 2] = '#';
      if (miss.size() > 1 && filler.size() % 3 == 0) miss.pop_back();
      if (miss.size() == 1) miss = "x";
      filler += miss + run.substr(run.size() - 1);
    }
    for (std::size_t length = 0; length <= 70; ++length) {
      const std::string base = filler.substr(0, length);
      const bool base_holds = base.find(run) != std::string::npos;
      EXPECT_EQ((*set)->matches_any(base), base_holds) << run << " in " << base;
      if (folded_set) {
        EXPECT_EQ(folded_set->matches_any(base), base_holds) << run << " in " << base;
      }
      for (std::size_t at = 0; at + run.size() <= length; ++at) {
        std::string text = base;
        text.replace(at, run.size(), run);
        EXPECT_TRUE((*set)->matches_any(text)) << run << " at " << at << " in " << text;
        EXPECT_EQ((*set)->matches(text), std::vector<int>{0}) << run << " in " << text;
        // The same run folded, planted in upper case.
        std::string shouted = text;
        for (std::size_t i = at; i < at + run.size(); ++i) {
          if (shouted[i] >= 'a' && shouted[i] <= 'z')
            shouted[i] = static_cast<char>(shouted[i] - 32);
        }
        if (folded_set) {
          EXPECT_TRUE(folded_set->matches_any(shouted)) << run << " in " << shouted;
        }
      }
    }
  }
}

}  // namespace
}  // namespace oskel::value

namespace oskel::value {
namespace {

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// A folded run answers by ASCII case alone, so it must not miss a character that the engine's
// case folding takes for one of its letters: every code point, alone and inside a run of two,
// gives the same answer from the byte search and from the engine, for every letter the byte
// search folds (all but k and s, which the engine keeps).
TEST(PatternSetTest, FoldedRunsMatchEveryCharacterAsTheEngineDoes) {
  std::vector<std::variant<std::string, std::string_view>> fast_list;
  std::vector<std::variant<std::string, std::string_view>> engine_list;
  for (char c = 'a'; c <= 'z'; ++c) {
    if (c == 'k' || c == 's') continue;
    fast_list.emplace_back(std::string("(?i)x") + c);
    engine_list.emplace_back(std::string("(?i)(?:x") + c + ")");
  }
  auto fast = compile_pattern_set(std::move(fast_list));
  auto engine = compile_pattern_set(std::move(engine_list));
  ASSERT_TRUE(fast && *fast && engine && *engine);
  std::size_t found = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string text = "X" + utf8(c) + ".";
    const std::vector<int> want = (*engine)->matches(text);
    ASSERT_EQ((*fast)->matches(text), want) << "U+" << std::hex << static_cast<std::uint32_t>(c);
    found += want.size();
  }
  // Each of the 24 letters in both cases, and nothing else.
  EXPECT_EQ(found, 48u);
}

}  // namespace
}  // namespace oskel::value
