/*
 * Pins the built-in function catalogue: its order, names and arities, the rows listed from it, and
 * the lookup of a function by name. It then builds call steps from catalogue bodies and evaluates
 * them with constant, undefined and counting arguments. These show that arguments are evaluated
 * left to right, that the first undefined one ends the call with an absent result, and that a
 * wrong argument count is refused when the step is built. A last test evaluates clones of a nested
 * call on several threads.
 */
#include "oskel/value/functions/builtin_catalogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "oskel/std/panic.h"
#include "oskel/value/functions/call_arity.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/members.h"

namespace oskel::value {
namespace {

struct NameArity {
  std::string_view name;
  uint64_t arity;
};

// The fixed order users see in `sys_functions`.
constexpr NameArity kExpected[] = {
    {"as_number", 1},
    {"concat", 2},
    {"contains", 2},
    {"contains_ci", 2},
    {"delay", 1},
    {"endswith", 2},
    {"endswith_ci", 2},
    {"entries", 1},
    {"eq_ci", 2},
    {"fromjson", 1},
    {"indexof", 2},
    {"indexof_ci", 2},
    {"interval", 3},
    {"bucket", 2},
    {"member_ci", 2},
    {"lastindexof", 2},
    {"lastindexof_ci", 2},
    {"length", 1},
    {"make_id", 2},
    {"names", 1},
    {"ne_ci", 2},
    {"replace", 3},
    {"replace_ci", 3},
    {"round", 2},
    {"kiv_arrived", 1},
    {"sequence", 1},
    {"kiv_datepart", 3},
    {"kiv_datetime", 1},
    {"kiv_id", 1},
    {"kiv_offsetin", 2},
    {"kiv_properties", 1},
    {"kiv_structuredmessage", 1},
    {"kiv_totalmilliseconds", 1},
    {"kiv_timeofday", 2},
    {"kiv_timespan", 1},
    {"timestamp", 1},
    {"kiv_toeventtype", 1},
    {"kiv_tohexstring", 1},
    {"kiv_tonumber", 1},
    {"kiv_toisostring", 2},
    {"kiv_totimestring", 1},
    {"startswith", 2},
    {"startswith_ci", 2},
    {"substring", 3},
    {"tojson", 1},
    {"tolower", 1},
    {"toupper", 1},
    {"typeof", 1},
    {"undefined", 0},
    {"values", 1},
};

TEST(BuiltinCatalogueTest, FiftyEntriesInFixedOrderWithTheirArities) {
  const auto catalogue = builtin_function_catalogue();
  ASSERT_EQ(catalogue.size(), kBuiltinFunctionCount);
  // Both sizes are asserted before the loop because one index walks the catalogue and the expected
  // table together.
  ASSERT_EQ(std::size(kExpected), kBuiltinFunctionCount);
  std::set<std::string_view> names;
  for (size_t i = 0; i < catalogue.size(); ++i) {
    SCOPED_TRACE(kExpected[i].name);
    EXPECT_EQ(catalogue[i].name, kExpected[i].name);
    EXPECT_EQ(catalogue[i].arity, kExpected[i].arity);
    // The body's tag is the entry's arity.
    EXPECT_EQ(builtin_arity(catalogue[i].implementation()), catalogue[i].arity);
    names.insert(catalogue[i].name);
  }
  // A set drops duplicates, so reaching the full count means that no name occurs twice.
  EXPECT_EQ(names.size(), kBuiltinFunctionCount);
  // Every call builds the same content.
  const auto again = builtin_function_catalogue();
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].name, catalogue[i].name);
}

TEST(BuiltinCatalogueTest, SysFunctionsRowsHoldOnlyTheName) {
  const auto rows = sys_functions_rows();
  ASSERT_EQ(rows.size(), kBuiltinFunctionCount);
  EXPECT_EQ(write_json_string(rows.front()), R"({"name":"as_number"})");
  EXPECT_EQ(write_json_string(rows[13]), R"({"name":"bucket"})");
  EXPECT_EQ(write_json_string(rows.back()), R"({"name":"values"})");
  for (size_t i = 0; i < rows.size(); ++i) {
    // Asserted before the first member is read on the next line; a row with further columns would
    // fail here.
    ASSERT_EQ(rows[i].as_members().size(), 1u);
    EXPECT_EQ(rows[i].as_members()[0].value.as_str(), kExpected[i].name);
  }
}

TEST(BuiltinCatalogueTest, ArityAndUnknownNames) {
  using expr::CallTarget;
  struct Case {
    const char* name;
    std::optional<uint64_t> arity;
  };
  // Names match exactly: another case, a shortened name or a trailing space makes a name unknown.
  // Arity 0 is a known answer and differs from no arity, which is why the field is optional.
  const Case cases[] = {
      {"undefined", 0},         {"length", 1},         {"round", 2},
      {"substring", 3},         {"interval", 3},       {"bucket", 2},
      {"Length", std::nullopt}, {"len", std::nullopt}, {"length ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = call_arity(CallTarget::by_name(c.name));
    if (c.arity) {
      ASSERT_TRUE(a) << c.name;
      EXPECT_EQ(*a, *c.arity) << c.name;
    } else {
      ASSERT_FALSE(a) << c.name;
      EXPECT_EQ(a.error().message(), std::string("arity of function ") + c.name + " is unknown");
    }
  }
}

// The resolved body of a catalogue name.
BuiltinImplementation resolve(std::string_view name) {
  // The name has to be in the catalogue, since the found entry is used directly. The map's entry
  // holds the body itself, while a catalogue entry yields it through a call.
  return builtin_functions_by_name().find(name)->second.implementation;
}

EvalStep call(std::string_view name, std::vector<EvalStep> args) {
  return make_builtin_call_step(resolve(name), std::move(args));
}

// Serves calls without arguments; the template below needs at least one step.
std::vector<EvalStep> steps() { return {}; }
template <class... T>
std::vector<EvalStep> steps(EvalStep first, T... rest) {
  std::vector<EvalStep> v;
  // The steps are moved in one at a time because the elements of an initializer list are const and
  // could only be copied.
  v.push_back(std::move(first));
  (v.push_back(std::move(rest)), ...);
  return v;
}

// A step that counts its evaluations and yields a constant number.
std::atomic<int> g_counted{0};
Value counted_one(const ValueSlots&) {
  // The counter is atomic because the last test evaluates this function from eight threads at
  // once.
  ++g_counted;
  return Value::decimal(Decimal::from_u64(1));
}

TEST(BuiltinCallStepTest, FirstUndefinedArgumentStopsTheCall) {
  ValueSlots slots;
  // concat(undefined(), delay(10000000)): the delay is never evaluated.
  EvalStep concat =
      call("concat",
           steps(call("undefined", steps()),
                 call("delay", steps(constant_step(Value::decimal(Decimal::from_u64(10000000)))))));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(concat.evaluate(slots).is_absent());
  // Elapsed time is the evidence that the delay was skipped; a steady clock is not disturbed by
  // changes to the system time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  // substring('abc', undefined(), 1): the third argument is not evaluated.
  g_counted = 0;
  // The counting step stands third, after the undefined argument, so any evaluation of it would
  // show in the counter.
  EvalStep sub = call("substring", steps(constant_step(Value::str("abc", false)),
                                         call("undefined", steps()), EvalStep(counted_one)));
  EXPECT_TRUE(sub.evaluate(slots).is_absent());
  EXPECT_EQ(g_counted.load(), 0);

  // An undefined second argument releases the first (an owned text: the leak checker sees it).
  EvalStep round =
      call("round", steps(constant_step(Value::str("an owned text of some length", false)),
                          call("undefined", steps())));
  EXPECT_TRUE(round.evaluate(slots).is_absent());

  // Defined arguments reach the body, left to right.
  EvalStep r =
      call("round", steps(constant_step(Value::decimal(*Decimal::from_parts(125, 3, false))),
                          EvalStep(counted_one)));
  // The first operand is 125 at scale 3, and counted_one supplies the 1 as the number of digits.
  EXPECT_EQ(write_json_string(r.evaluate(slots)), "0.1");  // round(0.125, 1)
  // The counter was still zero after the substring call, so this is the single evaluation made by
  // round. The typeof call below raises it again, after this check.
  EXPECT_EQ(g_counted.load(), 1);
  EXPECT_EQ(write_json_string(call("typeof", steps(EvalStep(counted_one))).evaluate(slots)),
            R"("number")");
}

TEST(BuiltinCallStepTest, ArgumentCountMustMatchTheArity) {
  // The mismatch panics while the step is being built, before any evaluation. catch_panic turns
  // the panic into an error whose message can be read; without a panic the lambda returns success
  // and the assertion below fails.
  auto r = catch_panic([] {
    (void)make_builtin_call_step(resolve("undefined"), steps(EvalStep(counted_one)));
    return Result<void>();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "built-in call with 1 arguments for arity 0");
}

TEST(BuiltinCallStepTest, MapBuiltOnceAndClonedStepsEvaluatedFromSeveralThreads) {
  EvalStep step = call("kiv_tohexstring",
                       steps(call("make_id", steps(EvalStep(counted_one), EvalStep(counted_one)))));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::vector<const void*> maps(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t, mine = step.clone()] {
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed.
      maps[t] = &builtin_functions_by_name();
      ValueSlots slots;
      for (int i = 0; i < 200; ++i) {
        Value v = mine.evaluate(slots);
        // make_id(1, 1) puts one argument in the upper 64 bits and the other in the lower: 2^64 +
        // 1, in hex a 1 at both ends with fifteen zeros between.
        if (v.is_string() && v.as_str() == "0x10000000000000001") ++ok;
      }
      if (builtin_functions_by_name().size() == kBuiltinFunctionCount) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // Each thread adds 200 evaluations and one check of the map's size, 1608 in all.
  EXPECT_EQ(ok.load(), 8 * 201);
  // Equal addresses show that every thread was given the same map and not a copy of its own.
  for (const void* m : maps) EXPECT_EQ(m, maps[0]);
}

}  // namespace
}  // namespace oskel::value
