/*
 * Evaluates access steps over a slot vector whose slot 0 is parsed from JSON text, and compares
 * results as text, with a word of its own for an absent value. The table runs a step and then its
 * clone on the same slots, so both must agree. Data pointers show whether a result borrows the
 * slot's storage or takes over that of a computed object. The last test evaluates one shared step
 * and its clones from several threads at once.
 */
#include "oskel/value/functions/access_steps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"

namespace oskel::value {
namespace {

Value json(std::string_view text) {
  auto r = json_grammar_parse_complete(text);
  EXPECT_TRUE(r) << text;
  return std::move(*r).into_owned_tree();
}

std::string show(const Value& v) { return v.is_absent() ? "absent" : write_json_string(v); }

ValueSlots with_param0(std::string_view text) {
  ValueSlots slots;
  // Empty text leaves the vector with no slots at all, so reading slot 0 is then a read past the
  // end, which has to give absent.
  if (!text.empty()) slots.set(0, json(text));
  return slots;
}

TEST(AccessStepsTest, Table) {
  struct Case {
    const char* param0;  // "" leaves the slot empty
    int step;            // 0 member a, 1 member b, 2 a = 1, 3 a <> 1, 4 view, 5 clone
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":1})", 0, "1"},
      {R"({"a":1})", 1, "absent"},
      {"5", 0, "absent"},
      {"", 0, "absent"},
      {R"({"a":1})", 2, "true"},
      {R"({"a":2})", 2, "false"},
      {R"({"b":1})", 2, "absent"},
      {"", 2, "absent"},
      {"[1]", 2, "absent"},
      {R"({"a":1.0})", 2, "true"},
      {R"({"a":"1"})", 2, "false"},
      {R"({"b":1})", 3, "absent"},
      {R"({"a":1})", 3, "false"},
      {R"({"a":2})", 3, "true"},
      {R"({"a":[1]})", 4, R"({"a":[1]})"},
      {"", 4, "absent"},
      {R"({"a":[1]})", 5, R"({"a":[1]})"},
      {"", 5, "absent"},
  };
  for (const auto& c : cases) {
    ValueSlots slots = with_param0(c.param0);
    EvalStep step = [&] {
      switch (c.step) {
        case 0: return member_of_parameter_step("a", 0);
        case 1: return member_of_parameter_step("b", 0);
        case 2: return member_equals_constant_step(json("1"), 0, "a");
        // A missing member makes this comparison absent, not true: {"b":1} has no a, so neither =
        // nor <> has an answer.
        case 3: return member_differs_from_constant_step(json("1"), 0, "a");
        case 4: return parameter_view_step(0);
        default: return parameter_clone_step(0);
      }
    }();
    EXPECT_EQ(show(step.evaluate(slots)), c.want) << c.param0 << " step " << c.step;
    EXPECT_EQ(show(step.clone().evaluate(slots)), c.want) << "clone " << c.param0;
  }
  // Slot 7 of a vector of 3 slots.
  ValueSlots three;
  three.push_missing(3);
  EXPECT_TRUE(parameter_view_step(7).evaluate(three).is_absent());
  EXPECT_TRUE(member_equals_constant_step(json("1"), 7, "a").evaluate(three).is_absent());
}

TEST(AccessStepsTest, ViewsBorrowTheSlotAndOwnedObjectsHandTheirMemberOver) {
  ValueSlots slots = with_param0(R"({"a":"a string long enough to be owned","b":2})");
  Value member = member_of_parameter_step("a", 0).evaluate(slots);
  EXPECT_EQ(member.kind(), Kind::StrView);
  // Equal addresses show that the text was not copied, so the member is usable only while the slot
  // keeps its value.
  EXPECT_EQ(member.as_str().data(), slots.slots()[0].as_members()[0].value.as_str().data());

  // Over a computed (owned) object the member's own storage comes back.
  static const char* g_block = nullptr;
  // The unary plus turns the lambda into a plain function pointer, which allows no captures; the
  // block's address therefore leaves through a static variable.
  EvalStep make_object = EvalStep(+[](const ValueSlots&) {
    Value v = json(R"({"a":"a string long enough to be owned","b":[1,2,3]})");
    g_block = v.as_members()[0].value.as_str().data();
    return v;
  });
  Value taken = member_of_value_step("a", std::move(make_object)).evaluate(slots);
  // The computed object is gone once evaluate returns, so the member has to own its text. The
  // unchanged address shows that it was moved out and not copied.
  EXPECT_EQ(taken.kind(), Kind::Str);
  EXPECT_EQ(taken.as_str().data(), g_block);
  EXPECT_TRUE(member_of_value_step("z", parameter_view_step(0)).evaluate(slots).is_absent());
  EXPECT_EQ(show(member_of_value_step("b", parameter_view_step(0)).evaluate(slots)), "2");
  EXPECT_TRUE(member_of_value_step("b", parameter_view_step(5)).evaluate(slots).is_absent());
}

TEST(AccessStepsTest, Negation) {
  struct Case {
    const char* param0;
    bool want;
  };
  // Only the boolean true negates to false. Absent, null and the number 1 all give true, so the
  // result is a boolean for every case here.
  const Case cases[] = {{"true", false}, {"false", true}, {"", true}, {"1", true}, {"null", true}};
  for (const auto& c : cases) {
    ValueSlots slots = with_param0(c.param0);
    EXPECT_EQ(show(negation_step(parameter_view_step(0)).evaluate(slots)),
              c.want ? "true" : "false")
        << c.param0;
  }
}

TEST(AccessStepsTest, OneStepAndItsClonesFromSeveralThreads) {
  EvalStep step = negation_step(member_equals_constant_step(json(R"("Error")"), 0, "Level"));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The clone is made on the spawning thread as the lambda is built, while step itself is
    // captured by reference and shared by all eight threads.
    threads.emplace_back([&, t, mine = step.clone()] {
      ValueSlots slots = with_param0(t % 2 ? R"({"Level":"Error"})" : R"({"Level":"Info"})");
      for (int i = 0; i < 500; ++i) {
        const EvalStep& s = i % 2 ? mine : step;
        // Even threads hold Info, so the negated test for Error is true; odd threads hold Error
        // and expect false.
        if (s.evaluate(slots).as_bool() == (t % 2 == 0)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8 * 500);
}

}  // namespace
}  // namespace oskel::value
