// The pieces of the metric series searches that need no store: the condition split, the
// argument checks, the computation key and the single-column accessor test, with accessor texts
// parsing back to their member paths.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/columns/read/dimension/accessor_text.h"
#include "oskel/oskel/metric_series/conditions.h"
#include "oskel/oskel/metric_series/search_arguments.h"
#include "oskel/oskel/metric_series/series_search.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::metric_series {
namespace {

using expr::Expression;
using value::Value;

// A parse failure is recorded with EXPECT, since ASSERT needs a function that returns void. The
// caller then gets a default Expression and the test runs on, so later mismatches in the same test
// may only follow from this one.
Expression parse(std::string_view text) {
  auto e = parse_argument_expression(text);
  EXPECT_TRUE(e) << text << ": " << e.error().full_message();
  return e ? std::move(*e) : Expression();
}

// Turns an expression into text so that tests can compare trees as strings. An absent expression
// becomes "-", which lets the case tables write "nothing left" as an ordinary value. A plain
// Expression converts to the optional, so both kinds can be passed.
std::string source(const std::optional<Expression>& e) {
  if (!e) return "-";
  std::string out;
  expr::display_source(*e, out);
  return out;
}

TEST(SeriesSearchConditions, TheDefinitionConjunctsAndTheIdRangeAreSplitOff) {
  auto name = split_definition_condition("$name = 'cpu'");
  ASSERT_TRUE(name) << name.error().full_message();
  EXPECT_FALSE(name->start);
  EXPECT_FALSE(name->end);
  EXPECT_FALSE(name->residual);
  ASSERT_TRUE(name->definition);
  // The definition part comes back wrapped in a Block with bindings, not as the bare comparison.
  // The pointer is checked with ASSERT because the next line dereferences it.
  const auto* block = name->definition->get_if<Expression::Block>();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->bindings.size(), 2u);

  // The ids form a half-open range: `id() >= 100` gives start 100 and `id() < 200` gives end 200,
  // both unchanged. Every conjunct has been taken by the range or the definition, so no residual
  // is left.
  auto both = split_definition_condition("$description = 'x' and id() >= 100 and id() < 200");
  ASSERT_TRUE(both) << both.error().full_message();
  EXPECT_EQ(both->start, u128{100});
  EXPECT_EQ(both->end, u128{200});
  EXPECT_FALSE(both->residual);
  ASSERT_TRUE(both->definition);
  // The split's block parses back to the same condition.
  auto again = split_definition_condition("$description = 'x'");
  ASSERT_TRUE(again);
  // Equal text shows that the id conjuncts leave no trace in the definition block.
  EXPECT_EQ(source(both->definition), source(again->definition));
}

TEST(SeriesSearchConditions, IdComparisonsNarrowTheRange) {
  struct Case {
    const char* text;
    std::optional<u128> start;
    std::optional<u128> end;
    // "-" demands that no residual is left, while nullptr only demands that there is one, whatever
    // its text.
    const char* residual;
  };
  // Inclusive and exclusive comparisons are turned into a half-open range: `id() = 5` gives 5 to 6
  // and `id() > 100` starts at 101. Conjuncts intersect by the largest start and the smallest end,
  // so `id() = 5 and id() = 7` gives max(5, 7) = 7 and min(6, 8) = 6. That inverted range is
  // returned as it is, not as an error. Id comparisons are also found inside nested ands, but not
  // under an or.
  const Case cases[] = {
      {"id() = 5", 5, 6, "-"},
      {"id() = 5 and id() = 7", 7, 6, "-"},
      {"100 <= id()", 100, std::nullopt, "-"},
      {"id() >= 100", 100, std::nullopt, "-"},
      {"id() > 100 and host = 'a'", 101, std::nullopt, nullptr},
      {"id() < 5 or id() > 9", std::nullopt, std::nullopt, nullptr},
      {"host = 'a' and (id() < 50 and (b = 1 and id() >= 10))", 10, 50, nullptr},
  };
  for (const Case& c : cases) {
    auto split = split_search_condition(c.text);
    ASSERT_TRUE(split) << c.text << ": " << split.error().full_message();
    EXPECT_EQ(split->start, c.start) << c.text;
    EXPECT_EQ(split->end, c.end) << c.text;
    if (c.residual != nullptr) {
      EXPECT_EQ(source(split->residual), c.residual) << c.text;
    } else {
      EXPECT_TRUE(split->residual) << c.text;
    }
    // No case here tests `$name` or `$description`, so the definition must stay empty.
    EXPECT_FALSE(split->definition);
  }
  // Taking a bound from one side of an or would drop rows that the other side matches, so the
  // whole condition must stay in the residual. The expected text goes through the same parser and
  // printer, which keeps the printed layout out of the test.
  auto or_stays = split_search_condition("id() < 5 or id() > 9");
  ASSERT_TRUE(or_stays);
  EXPECT_EQ(source(or_stays->residual), source(parse("id() < 5 or id() > 9")));
  EXPECT_FALSE(split_search_condition(""));
  EXPECT_FALSE(split_search_condition("a = "));
}

TEST(SeriesSearchConditions, NestedAndsFlattenLeftToRight) {
  // Only calls with this target are opened up; an operand that is anything else comes out whole.
  const expr::CallTarget target = expr::CallTarget::symbolic(expr::Operator::And);
  const std::vector<std::string> shapes = {"a and b and c and d", "(a and b) and (c and d)",
                                           "a and (b and (c and d))", "((a and b) and c) and d"};
  for (const std::string& shape : shapes) {
    std::vector<std::string> texts;
    for (const Expression& e : flatten_calls(parse(shape), target)) texts.push_back(source(e));
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "d"})) << shape;
  }
}

TEST(SeriesSearchArguments, EachShapeHasItsMessage) {
  std::vector<Value> number_array;
  number_array.push_back(Value::decimal(*value::Decimal::from_parts(1, 0, false)));
  std::vector<Value> text_array;
  text_array.push_back(Value::string("a"));
  // Generic because the readers return different value types. Success becomes "ok", so one string
  // comparison covers both outcomes.
  auto message = [](auto result) {
    return result ? std::string("ok") : result.error().message();
  };
  // The parts are digits, decimal places and a negative flag, so 25 with one place is 2.5.
  const Value two_and_a_half = Value::decimal(*value::Decimal::from_parts(25, 1, false));
  const Value minus_one = Value::decimal(*value::Decimal::from_parts(1, 0, true));
  const Value five = Value::decimal(*value::Decimal::from_parts(5, 0, false));
  // The match is case-sensitive, and a value that is no string or is absent gets the same message
  // as a wrong name.
  EXPECT_EQ(message(check_series_object(Value::string("Series"), "sp_kiv_dimension_search")),
            "the first argument to `sp_kiv_dimension_search` must be `'series'`");
  EXPECT_EQ(message(check_series_object(five, "sp_kiv_dimension_search")),
            "the first argument to `sp_kiv_dimension_search` must be `'series'`");
  EXPECT_EQ(message(check_series_object(Value::absent(), "sp_kiv_definition_search")),
            "the first argument to `sp_kiv_definition_search` must be `'series'`");
  EXPECT_EQ(message(check_series_object(Value::string("series"), "x")), "ok");
  EXPECT_EQ(message(read_required_usize_argument(two_and_a_half, "limit")),
            "`limit` must be `usize`");
  EXPECT_EQ(message(read_required_usize_argument(minus_one, "limit")), "`limit` must be `usize`");
  EXPECT_EQ(message(read_required_usize_argument(Value::string("5"), "limit")),
            "`limit` must be `usize`");
  // For this reader null is a value of the wrong type, and only an absent argument counts as
  // missing.
  EXPECT_EQ(message(read_required_usize_argument(Value::null(), "limit")),
            "`limit` must be `usize`");
  EXPECT_EQ(message(read_required_usize_argument(Value::absent(), "limit")),
            "`limit` is required");
  EXPECT_EQ(*read_required_usize_argument(five, "limit"), 5u);
  EXPECT_EQ(message(read_optional_u128_argument(
                Value::decimal(*value::Decimal::from_parts(15, 1, false)), "range_start")),
            "`range_start` must be `u128`");
  EXPECT_EQ(message(read_optional_u128_argument(minus_one, "range_start")),
            "`range_start` must be `u128`");
  EXPECT_EQ(message(read_optional_u128_argument(Value::string("1"), "range_end")),
            "`range_end` must be `u128`");
  // The star unwraps the result, so this checks the optional inside: null is accepted and means no
  // value.
  EXPECT_FALSE(*read_optional_u128_argument(Value::null(), "range_end"));
  EXPECT_EQ(message(read_required_str_array_argument(Value::null(), "groups")),
            "`groups` must be an array");
  EXPECT_EQ(message(read_required_str_array_argument(Value::absent(), "groups")),
            "`groups` is required");
  EXPECT_EQ(message(read_required_str_array_argument(Value::array(std::move(number_array)),
                                                     "groups")),
            "`groups` must contain only strings");
  EXPECT_EQ(read_required_str_array_argument(Value::array(std::move(text_array)), "groups")->size(),
            1u);
  EXPECT_EQ(message(read_optional_str_argument(five, "condition")), "`condition` must be `str`");
  EXPECT_FALSE(*read_optional_str_argument(Value::absent(), "condition"));
  // Unlike the usize and array readers, the required string reader reports null as missing.
  EXPECT_EQ(message(read_required_str_argument(Value::null(), "accessor")),
            "`accessor` is required");
}

TEST(SeriesSearchKey, TheKeyIsTheChildCallsSourceText) {
  std::vector<Expression> args = {
      Expression::constant(expr::Constant::from_str("series")), parse("undefined()"),
      Expression::constant(expr::Constant::num("200")),
      Expression::constant(expr::Constant::from_str("host = 'a'")),
      Expression::constant(expr::Constant::num("100"))};
  // Zero-based index of the argument that holds condition text, here `host = 'a'`.
  const std::size_t positions[] = {3};
  auto key = search_computation_key("sp_kiv_dimension_search_child", args, positions);
  ASSERT_TRUE(key) << key.error().full_message();
  ASSERT_TRUE(*key);
  // The key holds the condition as a quoted literal, so its inner quotes are doubled.
  EXPECT_EQ(**key,
            "[p{exec sp_kiv_dimension_search_child('series',undefined(),200,'host = ''a''',100)}]");

  // An undefined condition still gives a key.
  args[3] = parse("undefined()");
  key = search_computation_key("sp_kiv_dimension_search_child", args, positions);
  ASSERT_TRUE(key && *key);

  // This condition parses but yields no key: the call succeeds with an empty optional. Callers
  // have to tell that apart from an error.
  args[3] = Expression::constant(expr::Constant::from_str("id() > now()"));
  key = search_computation_key("sp_kiv_dimension_search_child", args, positions);
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);

  // Condition text that does not parse is an error, not merely a missing key.
  args[3] = Expression::constant(expr::Constant::from_str("a ="));
  EXPECT_FALSE(search_computation_key("sp_kiv_dimension_search_child", args, positions));

  // A constant array in the condition's position also gives no key, without an error.
  args[3] = Expression::constant(expr::Constant::array({expr::Constant::num("1")}));
  key = search_computation_key("sp_kiv_dimension_search_child", args, positions);
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
}

TEST(SeriesSearchAccessors, OnlyAPlainMemberPathIsOneColumn) {
  EXPECT_EQ(single_logical_column(parse("a.b")), (std::vector<std::string>{"a", "b"}));
  // Indexing `this()` by a string names a member just as a bare name does, and the space stays
  // inside that one member.
  EXPECT_EQ(single_logical_column(parse("this()['a b']")), (std::vector<std::string>{"a b"}));
  EXPECT_FALSE(single_logical_column(parse("a + b")));
  EXPECT_FALSE(single_logical_column(parse("f(a)")));
  // With no member after it, `this()` names no column.
  EXPECT_FALSE(single_logical_column(parse("this()")));
}

// The paths hold names that need care when written as text, such as spaces, quotes, keywords,
// backslashes and dots. `cpu.usage` must come back as one member, not be split at its dot.
TEST(SeriesSearchAccessors, EveryAccessorTextParsesBackToItsPath) {
  const std::vector<std::vector<std::string>> paths = {
      {"host"}, {"a b"}, {"x", "a b"}, {""}, {"it's"}, {"a", "''", "b"}, {"and"}, {"x", "from"},
      {"q\"q"}, {"@d", "cpu.usage"}, {"ünï", "c\\d"}};
  for (const auto& path : paths) {
    const std::string text = columns::path_accessor_text(path);
    EXPECT_EQ(single_logical_column(parse(text)), path) << text;
  }
}

}  // namespace
}  // namespace oskel::metric_series
