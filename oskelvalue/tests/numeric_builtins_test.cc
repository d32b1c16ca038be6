/*
 * Checks the numeric functions, mostly through tables that hold arguments and results as JSON
 * text. v parses an argument into an owned value, the function under test consumes it, and show
 * writes the result back as text, which keeps a decimal's scale visible: 2.00 and 2 are different
 * answers. JSON has no undefined, so both helpers use that word for an absent value. The delay
 * tests measure elapsed time instead and cancel a sleep from another thread.
 */
#include "oskel/value/functions/numeric_functions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>
#include <future>
#include <thread>

#include "oskel/runtime/cancellation_token.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"

namespace oskel::value {
namespace {

// A value from its JSON text ("'text'" for an owned string); absent for "undefined".
Value v(std::string_view json) {
  if (json == "undefined") return Value::absent();
  auto r = json_grammar_parse_complete(json);
  EXPECT_TRUE(r) << json;
  return std::move(*r).into_owned_tree();
}

// JSON text of a result, with the decimal's scale visible; "undefined" for absent.
std::string show(const Value& x) { return x.is_absent() ? "undefined" : write_json_string(x); }

TEST(NumericBuiltinsTest, Round) {
  struct Case {
    const char* x;
    const char* digits;
    const char* want;
  };
  // Halves round away from zero: 2.5 gives 3, -2.5 gives -3, and 2.45 to one digit gives 2.5 where
  // rounding to even would give 2.4. Asking for more digits than the value has adds no zeros, so
  // 1.5 to three digits stays 1.5. The digit count must be a whole number from 0 to 4294967295,
  // the largest unsigned 32-bit value; 1.0 counts as whole.
  const Case cases[] = {
      {"2.5", "0", "3"},
      {"-2.5", "0", "-3"},
      {"0.125", "2", "0.13"},
      {"1.999", "2", "2.00"},
      {"1.5", "3", "1.5"},
      {"2.45", "1", "2.5"},
      {"1.234", "2", "1.23"},
      {"-1.234", "2", "-1.23"},
      {"-0.005", "2", "-0.01"},
      {"0.000", "1", "0.0"},
      {"7", "0", "7"},
      {"1.5", "1.0", "1.5"},
      {"1.5", "-1", "undefined"},
      {"1.5", "0.5", "undefined"},
      {"\"1.5\"", "0", "undefined"},
      {"1.5", "\"0\"", "undefined"},
      {"1.5", "4294967296", "undefined"},
      {"1.5", "4294967295", "1.5"},
      {"79228162514264337593543950335", "0", "79228162514264337593543950335"},
      {"7.9228162514264337593543950335", "0", "8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(fn_round(v(c.x), v(c.digits))), c.want) << c.x << ", " << c.digits;
  }
  // Scale of the result is the digit count when digits were dropped.
  Value r = fn_round(v("1.999"), v("2"));
  EXPECT_EQ(r.as_decimal().scale(), 2u);
}

TEST(NumericBuiltinsTest, UnaryTable) {
  struct Case {
    Value (*f)(Value);
    const char* arg;
    const char* want;
  };
  // fn_sequence keeps the low 64 bits of a 128-bit id, so all ones gives 18446744073709551615,
  // while fn_as_number gives undefined for the same input. Hex text is padded to eight digits and
  // grows when more are needed: 255 gives 0x000000ff, but 1099511627776, which is 2^40, takes
  // eleven digits. A zero fraction still counts as whole, so fn_sequence accepts 2.0 and not 1.5.
  const Case cases[] = {
      {fn_as_number, "3", "3"},
      {fn_as_number, "\"3\"", "undefined"},
      {fn_as_number, "true", "undefined"},
      {fn_as_number, "340282366920938463463374607431768211455", "undefined"},  // 128-bit id
      {fn_as_number, "1e400", "undefined"},                                    // number text
      {fn_sequence, "5", "5"},
      {fn_sequence, "-1", "undefined"},
      {fn_sequence, "1.5", "undefined"},
      {fn_sequence, "2.0", "2"},
      {fn_sequence, "\"5\"", "undefined"},
      {fn_sequence, "340282366920938463463374607431768211455", "18446744073709551615"},
      {fn_kiv_tohexstring, "255", "\"0x000000ff\""},
      {fn_kiv_tohexstring, "0", "\"0x00000000\""},
      {fn_kiv_tohexstring, "1.0", "\"0x00000001\""},
      {fn_kiv_tohexstring, "1099511627776", "\"0x10000000000\""},
      {fn_kiv_tohexstring, "-1", "undefined"},
      {fn_kiv_tohexstring, "340282366920938463463374607431768211455",
       "\"0xffffffffffffffffffffffffffffffff\""},
      {fn_typeof, "null", "\"null\""},
      {fn_typeof, "false", "\"boolean\""},
      {fn_typeof, "1e400", "\"number\""},
      {fn_typeof, "340282366920938463463374607431768211455", "\"number\""},
      {fn_typeof, "\"x\"", "\"string\""},
      {fn_typeof, "[]", "\"array\""},
      {fn_typeof, "{}", "\"object\""},
      {fn_kiv_tonumber, "\"12.50\"", "12.50"},
      {fn_kiv_tonumber, "\"x\"", "undefined"},
      {fn_kiv_tonumber, "true", "undefined"},
      {fn_kiv_tonumber, "7", "7"},
      {fn_kiv_toeventtype, "\"\"", "0"},
      {fn_kiv_toeventtype, "5", "undefined"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.f(v(c.arg))), c.want) << c.arg;
  EXPECT_TRUE(fn_kiv_tohexstring(v("255")).needs_escape());
  // The id has 9 in its upper 64 bits and 7 in its lower ones, so a result of 7 shows that the
  // upper half is dropped.
  EXPECT_TRUE(fn_sequence(Value::uint128((u128(9) << 64) | 7))
                  .as_decimal()
                  .numerically_equal(Decimal::from_u64(7)));
  EXPECT_TRUE(fn_undefined().is_absent());
}

// typeof names the class of every physical form; kiv_tonumber reads a string as exactly one
// JSON number and passes numbers through; kiv_toeventtype is the seed-0 MurmurHash3 of the text.
TEST(NumericBuiltinsTest, TypeofToNumberAndEventTypeOverEveryForm) {
  // Views of these two go into forms, so they need named variables that live until the last check.
  const Value owned_array = v("[1, \"a\"]");
  const Value owned_object = v("{\"a\": 1}");
  struct Form {
    Kind kind;
    Value value;
    const char* type;
  };
  std::vector<Form> forms;
  auto add = [&](Value x, const char* type) {
    // The kind is read before x is moved from, since x cannot be relied on to keep it afterwards.
    const Kind k = x.kind();
    forms.push_back({k, std::move(x), type});
  };
  add(Value::null(), "null");
  add(v("true"), "boolean");
  add(v("1.5"), "number");
  const Value number_text = v("1e400");
  add(number_text.view(), "number");
  add(v("1e400"), "number");
  add(Value::uint128(~u128{0}), "number");
  add(Value::str_view("view", false), "string");
  add(Value::string("inline"), "string");
  // This is the entry meant to supply Kind::Str. If 40 characters were ever stored inline, the
  // coverage loop below would fail.
  add(Value::string(std::string(40, 'o')), "string");
  add(owned_array.view(), "array");
  add(v("[]"), "array");
  add(owned_object.view(), "object");
  add(v("{}"), "object");
  std::vector<Kind> kinds;
  for (Form& f : forms) {
    kinds.push_back(f.kind);
    // The functions take their argument by value, so each call gets a fresh view and f.value stays
    // usable for the next one.
    EXPECT_EQ(show(fn_typeof(f.value.view())), std::string("\"") + f.type + "\"")
        << kind_name(f.kind);
    // Numbers come back unchanged; other non-strings give undefined.
    const Value n = fn_kiv_tonumber(f.value.view());
    if (std::string_view(f.type) == "number") {
      // The comparison is with the kind of the view that was passed, not with f.kind, because
      // viewing an owned value can change its kind, as from Str to StrView.
      EXPECT_EQ(n.kind(), f.value.view().kind());  // passed through unchanged
      EXPECT_TRUE(n == f.value) << kind_name(f.kind);
    } else if (std::string_view(f.type) != "string") {
      EXPECT_TRUE(n.is_absent()) << kind_name(f.kind);
    }
    if (std::string_view(f.type) != "string") {
      EXPECT_TRUE(fn_kiv_toeventtype(f.value.view()).is_absent()) << kind_name(f.kind);
    }
  }
  // Every physical form was covered.
  for (Kind k : {Kind::Null, Kind::Bool, Kind::Decimal, Kind::NumberTextView, Kind::NumberText,
                 Kind::UInt128, Kind::StrView, Kind::InlineStr, Kind::Str, Kind::ObjectView,
                 Kind::Object, Kind::ArrayView, Kind::Array}) {
    // The loop checks just the kinds it names, so a new Kind has to be added both to this list and
    // to forms.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << kind_name(k);
  }

  struct Case {
    Value arg;
    const char* want;
  };
  // The whole text must fit JSON's number grammar, so a space at either end, a plus sign or a hex
  // prefix gives undefined. The scale of 12.50 is kept, and 1e400 comes through with its text
  // unchanged.
  Case to_number[] = {
      {Value::str_view("12.50", false), "12.50"},
      {Value::string("-7"), "-7"},
      {Value::string(std::string("340282366920938463463374607431768211455")),
       "340282366920938463463374607431768211455"},
      {Value::string("1e400"), "1e400"},
      {Value::string("12a"), "undefined"},
      {Value::string("12 "), "undefined"},
      {Value::string(" 12"), "undefined"},
      {Value::string(""), "undefined"},
      {Value::string("+1"), "undefined"},
      {Value::string("0x10"), "undefined"},
  };
  for (Case& c : to_number) {
    // The text is copied out before c.arg is moved, so that a failure message can still show it.
    const std::string text(c.arg.as_str());
    EXPECT_EQ(show(fn_kiv_tonumber(std::move(c.arg))), c.want) << text;
  }

  // The same text appears as a view and as a built string, because the hash must depend on the
  // bytes and not on how they are stored.
  Case event_types[] = {
      {Value::str_view("", false), "0"},
      {Value::string(""), "0"},
      {Value::str_view("The quick brown fox jumps over the lazy dog", false), "776992547"},
      {Value::string(std::string("The quick brown fox jumps over the lazy dog")), "776992547"},
  };
  for (Case& c : event_types) {
    const Value r = fn_kiv_toeventtype(std::move(c.arg));
    EXPECT_EQ(show(r), c.want);
    EXPECT_EQ(r.as_decimal().scale(), 0u);
  }
  EXPECT_EQ(show(fn_kiv_toeventtype(Value::string("inline"))),
            show(fn_kiv_toeventtype(Value::str_view("inline", false))));
}

TEST(NumericBuiltinsTest, MakeId) {
  // The first argument fills the upper 64 bits and the second the lower ones: 1 * 2^64 + 2 =
  // 18446744073709551618.
  EXPECT_EQ(show(fn_make_id(v("1"), v("2"))), "18446744073709551618");
  EXPECT_EQ(fn_make_id(v("1"), v("2")).kind(), Kind::Decimal);
  // 4294967296 is 2^32, so the id is 2^96, one more than the largest decimal,
  // 79228162514264337593543950335. It therefore needs the 128-bit form.
  EXPECT_EQ(fn_make_id(v("4294967296"), v("0")).kind(), Kind::UInt128);
  EXPECT_EQ(show(fn_make_id(v("-1"), v("0"))), "undefined");
  // This is 2^64, one more than a 64-bit half can hold.
  EXPECT_EQ(show(fn_make_id(v("18446744073709551616"), v("0"))), "undefined");
  EXPECT_EQ(show(fn_make_id(v("0"), v("0.5"))), "undefined");
}

// Also checks that the call gives undefined, so a delay that returned a value would fail here. The
// steady clock keeps changes to the system time out of the measurement.
double seconds_of(Value (*f)(Value), Value arg) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(f(std::move(arg)).is_absent());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(NumericBuiltinsTest, DelaySleepsForItsTicks) {
  // A tick is 100 ns, so 500000 ticks make 50 ms.
  EXPECT_GE(seconds_of(fn_delay, v("500000")), 0.05);  // 50 ms
  for (const char* at_once : {"-5", "\"x\"", "1.5", "18446744073709551616", "null"}) {
    EXPECT_LT(seconds_of(fn_delay, v(at_once)), 0.05) << at_once;
  }
}

// A delay that the query text makes as long as it likes must end when the task is cancelled.
TEST(NumericBuiltinsTest, DelayReturnsEarlyWhenTheEvaluatingTaskIsCancelled) {
  runtime::CancellationToken token;
  // std::launch::async forces a separate thread; a deferred call would not start before get(), and
  // wait_for would not report ready. The scope is opened inside the lambda because the current
  // token belongs to the thread that runs fn_delay.
  auto done = std::async(std::launch::async, [&] {
    runtime::CurrentCancellationScope scope(token);
    return seconds_of(fn_delay, v("18446744073709551615"));  // about 58,000 years
  });
  // Gives the worker time to enter its sleep. If it starts later than this, it finds the token
  // already cancelled and the checks still hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  token.cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(done.get(), 2.0);

  // Already cancelled: no sleep at all. The scope ends with the thread's previous token.
  EXPECT_EQ(runtime::current_cancellation(), nullptr);
  {
    runtime::CurrentCancellationScope scope(token);
    EXPECT_EQ(runtime::current_cancellation(), &token);
    // 100000000 ticks would be 10 seconds, so a quick return can come only from the cancelled
    // token.
    EXPECT_LT(seconds_of(fn_delay, v("100000000")), 0.05);
  }
  EXPECT_EQ(runtime::current_cancellation(), nullptr);
}

}  // namespace
}  // namespace oskel::value
