/*
 * Regex matching, match positions and template replacement are checked first as plain functions
 * over Values, then as steps that evaluate their arguments before applying the regex. Tables of
 * text, pattern and expected answer cover empty matches, multi-byte characters and dollar
 * references. The last test computes its answers on one thread and then compares them with those
 * of eight threads that share the steps or clone them.
 */
#include "oskel/value/functions/regex_intrinsics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "oskel/value/json/write.h"

namespace oskel::value {
namespace {

CompiledRegex re(std::string_view pattern) {
  auto r = CompiledRegex::compile(pattern);
  EXPECT_TRUE(r.has_value()) << pattern;
  return std::move(*r);
}

Value S(std::string_view s) { return Value::str_view(s, false); }
Value N(uint64_t n) { return Value::decimal(Decimal::from_u64(n)); }

// A string holding the word undefined would show in quotes, so the absent value cannot be mistaken
// for it.
std::string show(const Value& v) { return v.is_absent() ? "undefined" : write_json_string(v); }

TEST(RegexIntrinsicsTest, MatchAndPositions) {
  // Positions count characters, not bytes: in the fourth case t sits at byte 2 but at position 1.
  // Matches do not overlap, so "aa" in "aaa" is found at 0 and not again at 1, and the last
  // position is 0 too.
  struct Case {
    std::string text, pattern;
    bool matches;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"abc", "b", true, "1", "1"},
      {"abc", "^b", false, "undefined", "undefined"},
      {"ABC", "(?i)b", true, "1", "1"},
      {"\xC3\xA9t\xC3\xA9", "t", true, "1", "1"},
      {"abc", "x", false, "undefined", "undefined"},
      {"abc", "", true, "0", "3"},
      {"", "", true, "0", "0"},
      {"abab", "ab", true, "0", "2"},
      {"aaa", "aa", true, "0", "0"},
      {"aaa", "a*", true, "0", "0"},               // the empty match at 3 touches the match (0, 3)
      {"baaa", "a*", true, "0", "1"},              // empty at 0, then (1, 4)
      {"\xC3\xA9\xC3\xA9", "x*", true, "0", "2"},  // empty matches step by characters
      {"a\nb", "^b", false, "undefined", "undefined"},
      {"a\nb", "(?m)^b", true, "2", "2"},
      {"word sword", "\\bs", true, "5", "5"},  // context before the start position is seen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "' ~ '" + c.pattern + "'");
    CompiledRegex r = re(c.pattern);
    EXPECT_EQ(show(regex_match(r, S(c.text))), c.matches ? "true" : "false");
    EXPECT_EQ(show(regex_index_of_match(r, S(c.text))), c.first);
    EXPECT_EQ(show(regex_last_index_of_match(r, S(c.text))), c.last);
  }
  CompiledRegex b = re("b");
  // A text that is not a string gives absent, not false, so it stays distinct from a failed match.
  EXPECT_TRUE(regex_match(b, N(5)).is_absent());
  EXPECT_TRUE(regex_index_of_match(b, Value::null()).is_absent());
  EXPECT_TRUE(regex_last_index_of_match(b, N(5)).is_absent());
}

TEST(RegexIntrinsicsTest, ReplacementTemplates) {
  struct Case {
    std::string text, pattern, replacement, expected;
  };
  // An unbraced name takes as many letters, digits and underscores as follow, so a group followed
  // by such a character needs braces: "${2}0" is group 2 and then a zero, "$20" is group 20. For
  // "b*" over "abc", the empty match at 0 gives "-", a is copied, b is replaced by "-", the empty
  // match at 2 touches the one before and is skipped, c is copied, and the end gives the last "-".
  const Case cases[] = {
      {"a1b22", "[0-9]+", "#", "a#b#"},
      {"ab", "(a)(b)", "$2$1", "ba"},
      {"ab", "a", "$$", "$b"},
      {"ab", "x", "y", "ab"},
      {"ab", "(?P<first>a)(?P<second>b)", "${second}-$first", "b-a"},
      {"ab", "(?P<first>a)b", "$first_x|${first}_x", "|a_x"},  // the name runs to "first_x"
      {"ab", "(a)(b)", "${2}0", "b0"},
      {"ab", "(a)(b)", "$20", ""},  // group 20 does not exist
      {"ab", "(a)(b)", "$0$0", "abab"},
      {"ab", "(a)|(b)", "[$2]", "[][b]"},  // a group without part in the match inserts nothing
      {"ab", "a", "$", "$b"},              // a dollar without a name stays
      {"ab", "a", "${", "${b"},
      {"ab", "a", "${}", "${}b"},
      {"ab", "a", "$-", "$-b"},
      {"abc", "", "-", "-a-b-c-"},
      {"\xC3\xA9t", "", "-", "-\xC3\xA9-t-"},
      {"aaa", "a*", "-", "-"},
      {"baaa", "a*", "-", "-b-"},
      {"abc", "b*", "-", "-a-c-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "' ~ '" + c.pattern + "' -> '" + c.replacement + "'");
    Value out = regex_replace_match(re(c.pattern), S(c.text), S(c.replacement));
    ASSERT_TRUE(out.is_string());
    EXPECT_EQ(out.as_str(), c.expected);
    // The flag is set even for results such as "ab" that have nothing to escape.
    EXPECT_TRUE(out.needs_escape());
  }
  EXPECT_TRUE(regex_replace_match(re("a"), S("a"), N(1)).is_absent());
  EXPECT_TRUE(regex_replace_match(re("a"), N(1), S("b")).is_absent());
  // Always a new string, inline when short.
  Value same = regex_replace_match(re("x"), S("ab"), S("y"));
  EXPECT_EQ(same.kind(), Kind::InlineStr);
  Value longer = regex_replace_match(re("x"), S("a text longer than fifteen"), S("y"));
  EXPECT_EQ(longer.kind(), Kind::Str);
}

TEST(RegexIntrinsicsTest, CompileErrors) {
  // In order: an open group, a minimum above its maximum, a reversed range, a trailing backslash
  // and a repeat count that is too high.
  for (std::string_view bad : {"(", "a{2,1}", "[z-a]", "a\\", "x{1001}"}) {
    EXPECT_FALSE(CompiledRegex::compile(bad).has_value()) << bad;
  }
  // Beyond the memory budget.
  EXPECT_FALSE(CompiledRegex::compile("(\\pL{500}\\pN{500}){2}").has_value());
  // The same kind of class with a smaller repeat compiles, so the failure above comes from size,
  // not syntax.
  EXPECT_TRUE(CompiledRegex::compile("\\pL{100}").has_value());
}

// A test argument step: a function of the input, counting its evaluations.
struct FnStep {
  std::function<Value(int)> fn;
  // Copies and clones share this counter, so the test can read from its own object how often the
  // copy held by a step ran.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Value evaluate(const int& input) const {
    ++*calls;
    return fn(input);
  }
  FnStep clone() const { return FnStep{fn, calls}; }
};

TEST(RegexIntrinsicsTest, StepEvaluatesTheReplacementOnlyForAStringText) {
  FnStep number{[](int) { return N(1); }};
  FnStep replacement{[](int) { return S("b"); }};
  RegexStep<FnStep> step(RegexIntrinsic::ReplaceMatch, re("a"), number, replacement);
  EXPECT_TRUE(step.evaluate(0).is_absent());
  // The text is evaluated first, and a number there ends the step before the replacement is
  // touched.
  EXPECT_EQ(replacement.calls->load(), 0);
  FnStep text{[](int) { return S("aXa"); }};
  RegexStep<FnStep> good(RegexIntrinsic::ReplaceMatch, re("a"), text, replacement);
  EXPECT_EQ(good.evaluate(0).as_str(), "bXb");
  // Both matches in "aXa" are replaced from a single evaluation of the replacement.
  EXPECT_EQ(replacement.calls->load(), 1);
  FnStep undefined{[](int) { return Value::absent(); }};
  RegexStep<FnStep> none(RegexIntrinsic::Match, re("a"), undefined);
  EXPECT_TRUE(none.evaluate(0).is_absent());
}

Value slot0(const ValueSlots& slots) { return slots.get_view(0); }

// One compiled step and its clones evaluated from several threads at once, each thread over its
// own slots; every answer must be the single-threaded one.
TEST(RegexIntrinsicsTest, OneStepAndItsClonesOnSeveralThreads) {
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) {
    // The run of a's has 0 to 4 letters, so "x(a+)" matches some texts and not others. Likewise
    // text 0 has no three digits in a row, which makes one expected position undefined.
    texts.push_back("id-" + std::to_string(i * 7919) + " x" + std::string(i % 5, 'a') +
                    " \xC3\xA9" + std::to_string(i));
  }
  std::vector<EvalStep> steps;
  steps.push_back(make_regex_step(RegexIntrinsic::Match, re("x(a+)"), EvalStep(slot0)));
  steps.push_back(make_regex_step(RegexIntrinsic::IndexOfMatch, re("[0-9]{3}"), EvalStep(slot0)));
  steps.push_back(make_regex_step(RegexIntrinsic::LastIndexOfMatch, re("[0-9]"), EvalStep(slot0)));
  steps.push_back(make_regex_step(RegexIntrinsic::ReplaceMatch, re("([a-z]+)-([0-9]+)"),
                                  EvalStep(slot0), constant_step(Value::str("<$2:$1>", false))));
  std::vector<std::vector<std::string>> expected(steps.size());
  for (size_t s = 0; s < steps.size(); ++s) {
    for (const auto& t : texts) {
      ValueSlots slots;
      slots.set(0, Value::str_view(t, false));
      // The expected answers are finished before any thread starts and only read afterwards, so
      // they need no lock.
      expected[s].push_back(show(steps[s].evaluate(slots)));
    }
  }
  EXPECT_EQ(expected[3][1],
            "\"<7919:id> xa \xC3\xA9"
            "1\"");
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads share the original steps, half use their own clones.
      std::vector<EvalStep> clones;
      // Cloning happens inside the threads, so it also overlaps with other threads evaluating the
      // same originals.
      for (const auto& s : steps) clones.push_back(s.clone());
      ValueSlots slots;
      for (int round = 0; round < 50; ++round) {
        for (size_t s = 0; s < steps.size(); ++s) {
          const EvalStep& step = (t % 2 == 0) ? steps[s] : clones[s];
          for (size_t i = 0; i < texts.size(); ++i) {
            // The slot holds a view into texts, which must stay unchanged until the threads are
            // joined.
            slots.set(0, Value::str_view(texts[i], false));
            // Differences are counted in an atomic and checked once after the join, instead of
            // being reported from within the threads.
            if (show(step.evaluate(slots)) != expected[s][i]) ++mismatches;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace oskel::value
