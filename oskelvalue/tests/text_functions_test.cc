/*
 * Runs the bodies of the text functions on arguments written as JSON text and compares the results
 * as JSON text, with an absent result spelled undefined. One wrapper for each argument count puts
 * the different signatures behind a single call shape, so that one table can drive them all.
 * Further tests cover what JSON text cannot show: texts with no bytes behind them, the kind of the
 * resulting string, borrowed pointers and the escape flag. The last test finds functions by name
 * in the builtin catalogue and evaluates them through a call step, which checks the wiring as well
 * as the bodies.
 */
#include "oskel/value/functions/text_functions.h"

#include "oskel/value/functions/builtin_catalogue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"

namespace oskel::value {
namespace {

// Arguments from JSON text ("undefined" is not an argument: bodies never see it).
Value J(std::string_view json) {
  // A text that does not parse is reported as a failure but yields null, so the remaining cases
  // still run.
  auto v = parse_json_bytes(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? std::move(*v) : Value::null();
}

// An absent value gets a bare word that cannot be confused with a string of the same letters,
// because the writer would put quotes around that string.
std::string show(const Value& v) { return v.is_absent() ? "undefined" : write_json_string(v); }

using Fn1 = Value (*)(Value);
using Fn2 = Value (*)(Value, Value);
using Fn3 = Value (*)(Value, Value, Value);

// One row of the table. The call takes the arguments by reference and moves them out, so an
// argument vector serves for a single call only.
struct Case {
  const char* name;
  std::function<Value(std::vector<Value>&)> call;
  std::vector<const char*> args;
  const char* expected;  // JSON text of the result, or "undefined"
};

// The wrappers index the vector without checking its size, so a row must list at least as many
// arguments as its wrapper passes on: one for f1, two for f2 and three for f3.
std::function<Value(std::vector<Value>&)> f1(Fn1 f) {
  return [f](std::vector<Value>& a) { return f(std::move(a[0])); };
}
std::function<Value(std::vector<Value>&)> f2(Fn2 f) {
  return [f](std::vector<Value>& a) { return f(std::move(a[0]), std::move(a[1])); };
}
std::function<Value(std::vector<Value>&)> f3(Fn3 f) {
  return
      [f](std::vector<Value>& a) { return f(std::move(a[0]), std::move(a[1]), std::move(a[2])); };
}

TEST(TextFunctionsTest, Table) {
  // The rows for substring fix its limits on "hello". A start equal to the length, 5, gives an
  // empty text, while 6 gives undefined. A length past the end is cut off, so 3 and 10 give "lo",
  // and a null length means the rest of the text. A number such as 1.0 is accepted as an integer,
  // but 1.5, -1 and a start of 18446744073709551616, which is 2 to the 64th, are not.
  // Case-insensitive comparison maps single characters to single characters, so the sharp s never
  // equals "SS".
  const Case cases[] = {
      {"concat", f2(fn_concat), {"\"ab\"", "\"cd\""}, "\"abcd\""},
      {"concat", f2(fn_concat), {"\"ab\"", "1"}, "undefined"},
      {"concat", f2(fn_concat), {"\"\"", "\"\""}, "\"\""},
      {"concat", f2(fn_concat), {"\"a\\\"\"", "\"b\""}, "\"a\\\"b\""},
      {"concat", f2(fn_concat), {"\"0123456789\"", "\"abcdefghij\""}, "\"0123456789abcdefghij\""},
      {"contains", f2(fn_contains), {"\"abc\"", "\"\""}, "true"},
      {"contains", f2(fn_contains), {"\"\"", "\"\""}, "true"},
      {"contains", f2(fn_contains), {"\"\"", "\"a\""}, "false"},
      {"contains", f2(fn_contains), {"\"abc\"", "\"bc\""}, "true"},
      {"contains", f2(fn_contains), {"\"abc\"", "\"B\""}, "false"},
      {"contains", f2(fn_contains), {"1", "\"1\""}, "undefined"},
      {"contains_ci", f2(fn_contains_ci), {"\"Stra\\u00dfe\"", "\"STRASSE\""}, "false"},
      {"contains_ci",
       f2(fn_contains_ci),
       {"\"\\u03a3\\u03af\\u03c3\\u03c5\\u03c6\\u03bf\\u03c2\"", "\"\\u03a3\\u038a\\u03a3\""},
       "true"},
      {"contains_ci", f2(fn_contains_ci), {"\"caf\\u00e9 \\u212a\"", "\"k\""}, "true"},
      {"contains_ci", f2(fn_contains_ci), {"\"caf\\u00e9 \\u017f\"", "\"S\""}, "true"},
      {"contains_ci", f2(fn_contains_ci), {"\"\\u0130\"", "\"i\""}, "false"},
      {"startswith", f2(fn_startswith), {"\"abc\"", "\"\""}, "true"},
      {"startswith", f2(fn_startswith), {"\"ab\"", "\"abc\""}, "false"},
      {"startswith_ci", f2(fn_startswith_ci), {"\"ABc\"", "\"ab\""}, "true"},
      {"endswith", f2(fn_endswith), {"\"abc\"", "\"\""}, "true"},
      {"endswith", f2(fn_endswith), {"\"abc\"", "\"bc\""}, "true"},
      {"endswith_ci", f2(fn_endswith_ci), {"\"fileTXT\"", "\"txt\""}, "true"},
      {"endswith_ci", f2(fn_endswith_ci), {"\"file\"", "null"}, "undefined"},
      {"indexof", f2(fn_indexof), {"\"h\\u00e9llo\"", "\"l\""}, "2"},
      {"indexof", f2(fn_indexof), {"\"abc\"", "\"x\""}, "undefined"},
      {"indexof", f2(fn_indexof), {"\"abc\"", "\"\""}, "0"},
      {"indexof", f2(fn_indexof), {"\"\"", "\"\""}, "0"},
      {"indexof_ci", f2(fn_indexof_ci), {"\"xAbxab\"", "\"AB\""}, "1"},
      {"indexof_ci", f2(fn_indexof_ci), {"\"\\u00e9\\u212a\"", "\"k\""}, "1"},
      {"indexof_ci", f2(fn_indexof_ci), {"\"abc\"", "\"\""}, "0"},
      {"lastindexof", f2(fn_lastindexof), {"\"abcabc\"", "\"bc\""}, "4"},
      {"lastindexof", f2(fn_lastindexof), {"\"abc\"", "\"\""}, "3"},
      {"lastindexof", f2(fn_lastindexof), {"\"abc\"", "\"x\""}, "undefined"},
      {"lastindexof_ci", f2(fn_lastindexof_ci), {"\"aXbx\"", "\"X\""}, "3"},
      {"lastindexof_ci", f2(fn_lastindexof_ci), {"\"aaa\"", "\"AA\""}, "1"},
      {"lastindexof_ci", f2(fn_lastindexof_ci), {"\"abc\"", "\"\""}, "3"},
      {"replace", f3(fn_replace), {"\"aaa\"", "\"aa\"", "\"b\""}, "\"ba\""},
      {"replace", f3(fn_replace), {"\"ab\"", "\"\"", "\"-\""}, "\"-a-b-\""},
      {"replace", f3(fn_replace), {"\"\"", "\"\"", "\"-\""}, "\"-\""},
      {"replace", f3(fn_replace), {"\"\\u00e9t\"", "\"\"", "\"-\""}, "\"-\\u00e9-t-\""},
      {"replace", f3(fn_replace), {"\"abc\"", "\"x\"", "\"y\""}, "\"abc\""},
      {"replace", f3(fn_replace), {"\"abc\"", "\"b\"", "1"}, "undefined"},
      {"replace_ci", f3(fn_replace_ci), {"\"AaA\"", "\"a\"", "\"-\""}, "\"---\""},
      {"replace_ci", f3(fn_replace_ci), {"\"abc\"", "\"\"", "\"-\""}, "\"-a-b-c-\""},
      {"replace_ci",
       f3(fn_replace_ci),
       {"\"Stra\\u00dfe\"", "\"SS\"", "\"x\""},
       "\"Stra\\u00dfe\""},
      {"substring", f3(fn_substring), {"\"hello\"", "1", "3"}, "\"ell\""},
      {"substring", f3(fn_substring), {"\"hello\"", "1", "null"}, "\"ello\""},
      {"substring", f3(fn_substring), {"\"hello\"", "5", "null"}, "\"\""},
      {"substring", f3(fn_substring), {"\"hello\"", "6", "null"}, "undefined"},
      {"substring", f3(fn_substring), {"\"hello\"", "3", "10"}, "\"lo\""},
      {"substring", f3(fn_substring), {"\"hello\"", "-1", "2"}, "undefined"},
      {"substring", f3(fn_substring), {"\"hello\"", "1.5", "2"}, "undefined"},
      {"substring", f3(fn_substring), {"\"hello\"", "0", "\"2\""}, "undefined"},
      {"substring", f3(fn_substring), {"\"hello\"", "1.0", "2"}, "\"el\""},
      {"substring", f3(fn_substring), {"\"hello\"", "1", "0"}, "\"\""},
      {"substring", f3(fn_substring), {"\"hello\"", "1", "1.5"}, "undefined"},
      {"substring", f3(fn_substring), {"\"hello\"", "18446744073709551616", "1"}, "undefined"},
      {"substring", f3(fn_substring), {"\"hello\"", "0", "18446744073709551615"}, "\"hello\""},
      {"substring", f3(fn_substring), {"\"\\u65e5\\u672c\\u8a9e\"", "1", "1"}, "\"\\u672c\""},
      {"substring", f3(fn_substring), {"5", "0", "1"}, "undefined"},
      {"tolower", f1(fn_tolower), {"\"\\u00c0B\""}, "\"\\u00e0b\""},
      {"tolower", f1(fn_tolower), {"\"\\u0130\""}, "\"i\""},
      {"toupper", f1(fn_toupper), {"\"\\u00df\""}, "\"\\u00df\""},
      {"toupper", f1(fn_toupper), {"\"stra\\u00dfe\""}, "\"STRA\\u00dfE\""},
      {"tolower", f1(fn_tolower), {"5"}, "undefined"},
      {"eq_ci", f2(fn_eq_ci), {"\"ABC\"", "\"abc\""}, "true"},
      {"eq_ci", f2(fn_eq_ci), {"\"ABC\"", "\"abcd\""}, "false"},
      {"eq_ci", f2(fn_eq_ci), {"\"\\u03c3\"", "\"\\u03c2\""}, "true"},
      {"eq_ci", f2(fn_eq_ci), {"\"\\u212a\"", "\"k\""}, "true"},
      {"eq_ci", f2(fn_eq_ci), {"\"\\u0130\"", "\"i\""}, "false"},
      {"eq_ci", f2(fn_eq_ci), {"\"Stra\\u00dfe\"", "\"STRASSE\""}, "false"},
      {"eq_ci", f2(fn_eq_ci), {"\"true\"", "true"}, "false"},
      {"eq_ci", f2(fn_eq_ci), {"1", "1.0"}, "true"},
      {"eq_ci", f2(fn_eq_ci), {"null", "null"}, "true"},
      {"eq_ci", f2(fn_eq_ci), {"\"1\"", "1"}, "false"},
      {"eq_ci", f2(fn_eq_ci), {"[\"a\"]", "[\"A\"]"}, "false"},
      {"ne_ci", f2(fn_ne_ci), {"\"a\"", "\"A\""}, "false"},
      {"ne_ci", f2(fn_ne_ci), {"1", "2"}, "true"},
  };
  for (const auto& c : cases) {
    std::vector<Value> args;
    // The trace carries the function name and the arguments, because many rows share a name and it
    // alone would not identify a failing one.
    std::string trace = c.name;
    for (const char* a : c.args) {
      args.push_back(J(a));
      trace += std::string(" ") + a;
    }
    SCOPED_TRACE(trace);
    std::string_view want = c.expected;
    std::string expected = want == "undefined" ? "undefined" : show(J(want));
    EXPECT_EQ(show(c.call(args)), expected);
  }
}

// An empty text, also one with no bytes behind it at all (as a column's empty dictionary entry
// reads), is a valid text and a valid pattern for every search.
TEST(TextFunctionsTest, EmptyTextsWithoutBytesAreSearched) {
  // A default string_view has a null data pointer and length zero, unlike "", which points at a
  // terminator. The searches must not depend on that pointer.
  const Value bare = Value::str_view(std::string_view(), false);
  const Value a = Value::str_view("a", false);
  struct Search {
    const char* name;
    Fn2 f;
    const char* empty_in_empty;  // f("", "")
    const char* a_in_empty;      // f("", "a")
    const char* empty_in_a;      // f("a", "")
  };
  // Only the two lastindexof functions answer 1 for an empty pattern in "a": the last empty match
  // lies after the final character, so its position is the length of the text.
  const Search searches[] = {
      {"contains", fn_contains, "true", "false", "true"},
      {"contains_ci", fn_contains_ci, "true", "false", "true"},
      {"startswith", fn_startswith, "true", "false", "true"},
      {"startswith_ci", fn_startswith_ci, "true", "false", "true"},
      {"endswith", fn_endswith, "true", "false", "true"},
      {"endswith_ci", fn_endswith_ci, "true", "false", "true"},
      {"indexof", fn_indexof, "0", "undefined", "0"},
      {"indexof_ci", fn_indexof_ci, "0", "undefined", "0"},
      {"lastindexof", fn_lastindexof, "0", "undefined", "1"},
      {"lastindexof_ci", fn_lastindexof_ci, "0", "undefined", "1"},
  };
  // The bodies take their arguments by value, so each call gets new views and the two source
  // values stay usable for the next row.
  for (const Search& s : searches) {
    EXPECT_EQ(show(s.f(bare.view(), bare.view())), s.empty_in_empty) << s.name;
    EXPECT_EQ(show(s.f(bare.view(), a.view())), s.a_in_empty) << s.name;
    EXPECT_EQ(show(s.f(a.view(), bare.view())), s.empty_in_a) << s.name;
  }
  // With no text to search, the pattern "a" matches nothing and the result stays empty. An empty
  // pattern still matches once, at position 0, and so gives a single "b".
  EXPECT_EQ(show(fn_replace(bare.view(), a.view(), Value::str_view("b", false))), "\"\"");
  EXPECT_EQ(show(fn_replace(bare.view(), bare.view(), Value::str_view("b", false))), "\"b\"");
}

TEST(TextFunctionsTest, ResultFormsAndEscapeFlags) {
  // concat: the flag of either side; inline up to 15 bytes.
  Value plain = fn_concat(Value::str_view("ab", false), Value::str_view("cd", false));
  // The four bytes of "abcd" fit inline. The longer case below joins ten and six bytes, and
  // sixteen is one more than the inline form holds, so its kind is Str.
  EXPECT_EQ(plain.kind(), Kind::InlineStr);
  EXPECT_FALSE(plain.needs_escape());
  // Only the left text has the flag set. Losing it in the join would let the writer put out the
  // quote character without a backslash.
  Value quoted = fn_concat(Value::str_view("a\"", true), Value::str_view("b", false));
  EXPECT_TRUE(quoted.needs_escape());
  EXPECT_EQ(write_json_string(quoted), "\"a\\\"b\"");
  Value longer = fn_concat(Value::str_view("0123456789", false), Value::str_view("abcdef", false));
  EXPECT_EQ(longer.kind(), Kind::Str);
  // substring: a view of a view, with its flag; a copy of an owned text.
  std::string storage = "hello world";
  // The result points into storage, six bytes from its start, so storage has to outlive the piece.
  // The flag is carried over from the whole text, even though "world" itself contains nothing to
  // escape.
  Value piece = fn_substring(Value::str_view(storage, true), J("6"), Value::null());
  EXPECT_EQ(piece.kind(), Kind::StrView);
  EXPECT_EQ(piece.as_str().data(), storage.data() + 6);
  EXPECT_TRUE(piece.needs_escape());
  // The owned source ends with the call, so a view into it would dangle and the result needs bytes
  // of its own. Start 2 and length 4 pick "long", which is short enough for the inline form.
  Value copied = fn_substring(Value::str("a long owned text here", false), J("2"), J("4"));
  EXPECT_EQ(copied.kind(), Kind::InlineStr);
  EXPECT_EQ(copied.as_str(), "long");
  // replace always sets the flag and always answers a new string.
  Value replaced = fn_replace(Value::str_view("abc", false), Value::str_view("x", false),
                              Value::str_view("y", false));
  // The flag is set although "x" does not occur and the text comes back unchanged, so a true flag
  // does not prove that the text contains something to escape.
  EXPECT_TRUE(replaced.needs_escape());
  EXPECT_EQ(replaced.kind(), Kind::InlineStr);
  EXPECT_TRUE(fn_replace_ci(Value::str_view("abc", false), Value::str_view("x", false),
                            Value::str_view("y", false))
                  .needs_escape());
  // tolower / toupper keep the text's flag.
  EXPECT_FALSE(fn_toupper(Value::str_view("abc", false)).needs_escape());
  EXPECT_TRUE(fn_tolower(Value::str_view("A\"", true)).needs_escape());
}

// The catalogue calls these bodies: every text entry answers through a call step.
TEST(TextFunctionsTest, CatalogueEntriesCallTheBodies) {
  // The rows repeat a few cases of the table above, at least one for each function, because the
  // aim here is that a name leads to the right body and not to cover every edge again.
  struct Call {
    const char* name;
    std::vector<const char*> args;
    const char* expected;
  };
  const Call calls[] = {
      {"concat", {"\"a\"", "\"b\""}, "\"ab\""},
      {"contains", {"\"abc\"", "\"b\""}, "true"},
      {"contains_ci", {"\"aKb\"", "\"\\u212a\""}, "true"},
      {"endswith", {"\"abc\"", "\"c\""}, "true"},
      {"endswith_ci", {"\"abc\"", "\"C\""}, "true"},
      {"eq_ci", {"\"\\u03c3\"", "\"\\u03c2\""}, "true"},
      {"indexof", {"\"h\\u00e9llo\"", "\"l\""}, "2"},
      {"indexof_ci", {"\"abc\"", "\"C\""}, "2"},
      {"lastindexof", {"\"abab\"", "\"ab\""}, "2"},
      {"lastindexof_ci", {"\"aaa\"", "\"AA\""}, "1"},
      {"ne_ci", {"\"a\"", "\"B\""}, "true"},
      {"replace", {"\"aaa\"", "\"aa\"", "\"b\""}, "\"ba\""},
      {"replace_ci", {"\"abc\"", "\"\"", "\"-\""}, "\"-a-b-c-\""},
      {"startswith", {"\"abc\"", "\"ab\""}, "true"},
      {"startswith_ci", {"\"abc\"", "\"AB\""}, "true"},
      {"substring", {"\"hello\"", "1", "3"}, "\"ell\""},
      {"tolower", {"\"\\u0130\""}, "\"i\""},
      {"toupper", {"\"stra\\u00dfe\""}, "\"STRA\\u00dfE\""},
  };
  auto catalogue = builtin_function_catalogue();
  // The arguments are constant steps and need nothing from a row, so the slots stay empty.
  ValueSlots slots;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    // The pointer refers to an entry of the catalogue, which must therefore stay alive until the
    // call step has been built.
    const BuiltinFunction* entry = nullptr;
    for (const auto& f : catalogue) {
      if (f.name == c.name) entry = &f;
    }
    // Both checks end the test at once: a missing name would otherwise be dereferenced on the next
    // line, and a wrong arity would build a step with an argument count the body does not expect.
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->arity, c.args.size());
    std::vector<EvalStep> args;
    for (const char* a : c.args) args.push_back(constant_step(J(a)));
    EvalStep step = make_builtin_call_step(entry->implementation(), std::move(args));
    // There is no special case for undefined in this loop, so each expected text in the rows has
    // to be valid JSON.
    EXPECT_EQ(show(step.evaluate(slots)), show(J(c.expected)));
  }
}

}  // namespace
}  // namespace oskel::value
