/*
 * Checks the functions that list an object's names, values and entries, measure lengths and look
 * up a member regardless of case, and also the two step templates that evaluate lists of
 * arguments. The templates are fed small Eval closures that ignore their input, which lets a test
 * choose exactly which argument is undefined. Results are compared as JSON text where content
 * matters, and by kind or pointer where ownership does.
 */
#include "oskel/value/functions/object_builtins.h"

#include <gtest/gtest.h>

#include <functional>

#include "oskel/value/json/write.h"
#include "oskel/value/value/members.h"

namespace oskel::value {
namespace {

std::string json(const Value& v) { return write_json_string(v); }

// "b" is inserted first but sorts after the long name, so index 0 is the long name with "x" and
// index 1 is "b" with 2.
Value object_ba() {
  MemberList m;
  m.insert(ShortStr::borrowed("b"), false, Value::decimal(Decimal::from_u64(2)));
  m.insert(ShortStr::owned("a long boxed member name"), false, Value::str("x", false));
  return m.into_value();
}

TEST(ObjectBuiltinsTest, NamesValuesEntries) {
  EXPECT_EQ(json(builtin_names(object_ba())), R"(["a long boxed member name","b"])");
  EXPECT_EQ(json(builtin_values(object_ba())), R"(["x",2])");
  EXPECT_EQ(json(builtin_entries(object_ba())), R"([["a long boxed member name","x"],["b",2]])");
  EXPECT_EQ(json(builtin_names(Value::object(std::vector<Member>{}))), "[]");
  // An object without members gives an empty array, but an argument that is not an object gives
  // undefined.
  for (auto f : {builtin_names, builtin_values, builtin_entries}) {
    EXPECT_TRUE(f(Value::array(std::vector<Value>{})).is_absent());
    EXPECT_TRUE(f(Value::str_view("s", false)).is_absent());
    EXPECT_TRUE(f(Value::null()).is_absent());
  }
  // Owned arguments hand their names and values over; view results borrow the storage.
  Value owned = builtin_entries(object_ba());
  EXPECT_EQ(owned.as_elements()[0].as_elements()[0].kind(), Kind::Str);
  Value source = object_ba();
  Value viewed = builtin_values(source.view());
  EXPECT_EQ(viewed.as_elements()[0].kind(), Kind::StrView);
  EXPECT_EQ(viewed.as_elements()[0].as_str().data(), source.as_members()[0].value.as_str().data());
}

TEST(ObjectBuiltinsTest, Length) {
  // Length counts characters, not bytes: C3 A9 is one character, so these four bytes give 3. The
  // literal is split because "a" and "b" are hex digits and would otherwise be read as part of the
  // \xA9 escape.
  EXPECT_EQ(json(builtin_length(Value::str_view("\xC3\xA9"
                                                "ab",
                                                false))),
            "3");
  // 40 letters and one three-byte character give 41, although the text has 43 bytes.
  EXPECT_EQ(json(builtin_length(Value::str(std::string(40, 'x') + "\xE2\x82\xAC", false))), "41");
  EXPECT_EQ(json(builtin_length(Value::array(std::vector<Value>{}))), "0");
  EXPECT_TRUE(builtin_length(Value::object(std::vector<Member>{})).is_absent());
  EXPECT_TRUE(builtin_length(Value::decimal(Decimal::from_u64(5))).is_absent());
}

TEST(ObjectBuiltinsTest, MemberCi) {
  MemberList m;
  m.insert(ShortStr::borrowed("Name"), false, Value::decimal(Decimal::from_u64(1)));
  m.insert(ShortStr::borrowed("Stra\xC3\x9F"
                              "e"),
           false, Value::boolean(true));
  Value obj = m.into_value();
  EXPECT_EQ(json(builtin_member_ci(obj.view(), Value::str_view("NAME", false))), "1");
  // Simple case folding, one code point to one: 'ß' matches 'ẞ' but never 'SS'.
  EXPECT_TRUE(builtin_member_ci(obj.view(), Value::str_view("STRASSE", false)).is_absent());
  EXPECT_EQ(json(builtin_member_ci(obj.view(), Value::str_view("STRA\xE1\xBA\x9E"
                                                               "E",
                                                               false))),
            "true");
  EXPECT_TRUE(builtin_member_ci(obj.view(), Value::str_view("N\xC4\xB0"
                                                            "ame",
                                                            false))
                  .is_absent());
  EXPECT_TRUE(builtin_member_ci(obj.view(), Value::str_view("other", false)).is_absent());
  EXPECT_TRUE(builtin_member_ci(obj.view(), Value::decimal(Decimal::from_u64(1))).is_absent());
  EXPECT_TRUE(builtin_member_ci(Value::null(), Value::str_view("x", false)).is_absent());
  // This call moves obj away, so it has to stay the last one that uses it.
  EXPECT_EQ(json(builtin_member_ci(std::move(obj), Value::str_view("name", false))), "1");
}

using Eval = std::function<Value(int)>;

TEST(ObjectBuiltinsTest, CallAndArrayLiteralSteps) {
  Eval one = [](int) { return Value::decimal(Decimal::from_u64(1)); };
  Eval undefined = [](int) { return Value::absent(); };
  const Eval fixed[4] = {one, one, one, one};
  // The undefined entry sits in the middle to show that it is left out of the list while the one
  // after it is still passed, giving a size of 2.
  std::vector<Eval> rest = {one, undefined, one};
  // 99 cannot come from a list of three, so it would reveal a callback that never ran.
  size_t list_size = 99;
  Value r = call_step<int>(
      fixed, std::span<const Eval>(rest),
      [&](Value, Value, Value, Value, std::vector<Value> list) {
        list_size = list.size();
        return Value::boolean(true);
      },
      0);
  EXPECT_TRUE(r.is_bool());
  EXPECT_EQ(list_size, 2u);
  // An undefined among the four fixed arguments is not skipped: the callback is not called and the
  // whole call is undefined.
  const Eval fixed_undefined[4] = {one, undefined, one, one};
  bool called = false;
  Value u = call_step<int>(
      fixed_undefined, std::span<const Eval>(rest),
      [&](Value, Value, Value, Value, std::vector<Value>) {
        called = true;
        return Value::null();
      },
      0);
  EXPECT_TRUE(u.is_absent());
  EXPECT_FALSE(called);

  std::vector<Eval> elements = {one, one};
  EXPECT_EQ(json(array_literal_step<int>(std::span<const Eval>(elements), 0)), "[1,1]");
  // Unlike the rest list of a call, an array literal does not drop an undefined element; one of
  // them makes the whole array undefined.
  elements = {one, undefined, one};
  EXPECT_TRUE(array_literal_step<int>(std::span<const Eval>(elements), 0).is_absent());
}

}  // namespace
}  // namespace oskel::value
