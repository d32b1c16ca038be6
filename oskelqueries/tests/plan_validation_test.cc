// Validation of intermediate statements: one case per message, the order in which checks run
// when a statement breaks several, and statements that pass.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "oskel/testing/namespace_test_objects.h"
#include "oskel/queries/plan/validation.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/runtime/capabilities/stored_procedure_metadata.h"
#include "oskel/value/expr/parser.h"

namespace oskel::queries {
namespace {

using runtime::testing::TestObject;

// Makes an object that answers capability requests with stored procedure metadata carrying the
// given arity. The arity is captured by value because the callback is kept by the object and runs
// after this function has returned.
std::shared_ptr<TestObject> procedure(std::string name, uint64_t arity) {
  return std::make_shared<TestObject>(std::move(name), [arity](runtime::CapabilityRequest& r) {
    runtime::provide_stored_procedure_metadata(r, {arity, 1});
  });
}

class Validation : public ::testing::Test {
 protected:
  // Registers one plain object and two procedures. The arities 1 and 0 let the tests reach both
  // the singular and the plural wording of the argument count message.
  Validation() {
    // `stream` is created without a callback, so it offers no procedure metadata. That is why
    // `exec stream(1)` is answered like a name that is not registered at all.
    EXPECT_TRUE(ns_->register_object(std::make_shared<TestObject>("stream")));
    EXPECT_TRUE(ns_->register_object(procedure("sp_one", 1)));
    EXPECT_TRUE(ns_->register_object(procedure("sp_none", 0)));
  }

  // The validator's answer for a query that parses and converts.
  std::optional<std::string> validate(std::string_view text) {
    auto parsed = parse_query(text);
    EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().message());
    // The placeholder equals no expected message, so a query that fails to parse cannot pass for
    // one that validation accepted. Returning here also keeps the error result from being
    // unwrapped.
    if (!parsed) return "(parse failure)";
    auto converted = into_intermediate_statement(std::move(*parsed), *ns_);
    EXPECT_TRUE(converted) << text << ": " << (converted ? "" : converted.error().message());
    // Uses its own placeholder, so the output tells which of the two earlier stages failed.
    if (!converted) return "(conversion failure)";
    // An empty optional means the statement is valid. The namespace is passed along because `exec`
    // looks its procedure up there.
    return validate_statement(*converted, *ns_);
  }

  // Created before the constructor body runs, and a new one for each test, so registrations do not
  // carry over from one test to another.
  runtime::NamespaceHandle ns_ = runtime::Namespace::create();
};

// Holds views, so it suits string literals only. The table in `EveryMessage` has queries joined at
// run time and therefore owns them as `std::string`.
struct Case {
  std::string_view query;
  std::string_view message;
};

TEST_F(Validation, EveryMessage) {
  static constexpr std::string_view kBookmarkColumns = "timestamp(id()), sequence(id()), this()";
  // This has exactly the columns that `for bookmark` demands but no `order by`, so a bookmark
  // added to it breaks just the ordering rule.
  const std::string bookmark_select = "select " + std::string(kBookmarkColumns) + " from stream";
  // Groups with origin 0 and width 10. The last two arguments of `fill` are compared with these,
  // so `fill(0, null, 0, 10)` fits and `fill(0, null, 0, 20)` does not.
  const std::string fill_group =
      "select count(*) from stream group by interval(0, 10, timestamp(id()))";
  // An empty message marks a query that must pass. The pair of fill cases holds the same two
  // directives in both orders: with the fitting one first the query is valid, with the other first
  // it is refused, so later fills are not checked. Names are case sensitive, which makes `Length`
  // unknown. A set function has to match a joined call including its argument: `unnest(b)` is
  // refused when only `unnest(a)` is joined. For `interval(0, a, ...)` the width is no constant,
  // and that is reported as a mismatch with the fill.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      // Function names and arities.
      {"select length(a, b) from stream", "function `length` expects 1 argument"},
      {"select substring(a) from stream", "function `substring` expects 3 arguments"},
      {"select match(a) from stream", "function `match` expects 2 arguments"},
      {"select count(a, b) from stream", "function `count` expects 1 argument"},
      {"select percentile(a) from stream", "function `percentile` expects 3 arguments"},
      {"select bottom(a) from stream", "function `bottom` expects 2 arguments"},
      {"select a from stream lateral unnest(a, b)", "function `unnest` expects 1 argument"},
      {"select nosuch(a) from stream", "function `nosuch` is unknown"},
      {"select Length(a) from stream", "function `Length` is unknown"},
      // Argument kinds.
      {"select percentile(a, b) from stream",
       "second argument to function `percentile` must be a number"},
      {"select top(a, b) from stream", "second argument to function `top` must be a number"},
      {"select bottom(a, this()) from stream",
       "second argument to function `bottom` must be a number"},
      // Select checks, in their order.
      {"select a from stream having a > 1",
       "a `having` clause can only appear in aggregate queries"},
      {"select distinct a from stream order by b",
       "`order by` clauses in `select distinct` queries can only refer to columns in the `select` "
       "list"},
      {"select a", "scalar queries cannot refer to record fields including `this()` or `id()`"},
      {"select 1 where id() > 3",
       "scalar queries cannot refer to record fields including `this()` or `id()`"},
      {"select b from stream group by a",
       "in aggregate queries, `select` columns can only refer to group keys or aggregate "
       "functions"},
      {"select count(*) from stream having a > 1",
       "in aggregate queries, `having` clauses can only refer to group keys or aggregate "
       "functions"},
      {"select count(*) from stream group by a order by b",
       "in aggregate queries, `order by` keys can only refer to group keys or aggregate functions"},
      // A set function over a key is still one value per element, not per group.
      {"select unnest(a), count(*) from stream lateral unnest(a) group by a",
       "in aggregate queries, `select` columns can only refer to group keys or aggregate "
       "functions"},
      {"select count(*) from stream lateral unnest(a) group by a having unnest(a) = 1",
       "in aggregate queries, `having` clauses can only refer to group keys or aggregate "
       "functions"},
      {"select count(*) from stream lateral unnest(a) group by a order by unnest(a)",
       "in aggregate queries, `order by` keys can only refer to group keys or aggregate functions"},
      {"select col(0) from stream",
       "supported sources do not expose raw columns directly, so `col(n)` cannot appear in "
       "queries"},
      {"select a from stream lateral a",
       "the `from ... lateral` clause only accepts set functions"},
      {"select unnest(a) from stream",
       "set functions must be declared in a `from ... lateral` clause"},
      {"select unnest(b) from stream lateral unnest(a)",
       "set functions must be declared in a `from ... lateral` clause"},
      {"select top(a, 2), count(*) from stream",
       "when `top()` or `bottom()` appears, it must be the only aggregation in the query"},
      {"select top(a, 2), bottom(a, 2) from stream",
       "when `top()` or `bottom()` appears, it must be the only aggregation in the query"},
      {"select top(a, 2), top(b, 2) from stream",
       "all occurrences of `top()` or `bottom()` must have the same arguments"},
      {"select bottom(a, 2) from stream order by bottom(a, 3)",
       "all occurrences of `top()` or `bottom()` must have the same arguments"},
      {"select distinct a from stream for bookmark(1)",
       "`for bookmark` is not compatible with `distinct` clauses"},
      {"select count(*) from stream group by a for bookmark(1)",
       "`for bookmark` is not compatible with `group by` clauses"},
      {"select count(*) from stream having count(*) > 1 for bookmark(1)",
       "`for bookmark` is not compatible with `having` clauses"},
      {"select a from stream limit 5 for bookmark(1)",
       "`for bookmark` is not compatible with `limit` clauses"},
      {"select 1 for bookmark(1)",
       "`for bookmark` may only be used on queries that select from a single source"},
      {"select unnest(a) from stream lateral unnest(a) for bookmark(1)",
       "`for bookmark` may only be used on queries that select from a single source"},
      {bookmark_select + " for bookmark(1)",
       "`for bookmark` may only be used with `order by` clauses over `id()`"},
      {bookmark_select + " order by id(), a for bookmark(1)",
       "`for bookmark` may only be used with `order by` clauses over `id()`"},
      {"select timestamp(id()), sequence(id()), this(), a from stream order by id() for "
       "bookmark(1)",
       "`for bookmark` may only be used on queries that select exactly `timestamp(id()), "
       "sequence(id()), this()`"},
      {"select sequence(id()), timestamp(id()), this() from stream order by id() for bookmark(1)",
       "`for bookmark` may only be used on queries that select exactly `timestamp(id()), "
       "sequence(id()), this()`"},
      {"select count(*) from stream group by a for fill(0, null, 0, 10)",
       "`fill()` can only be used in queries that `group by interval(..)`"},
      {"select 1 for fill(0, null, 0, 10)",
       "`fill()` can only be used in queries that `group by interval(..)`"},
      {"select count(*) from stream group by interval(0, 10, id()) for fill(0, null, 0, 10)",
       "`fill()` can only be used in queries that `group by interval(..)`"},
      {"select count(*) from stream group by interval(1, 10, timestamp(id())) for fill(0, null, 0, "
       "10)",
       "the origin and interval arguments to the `fill` directive must match the `interval` "
       "grouping"},
      {"select count(*) from stream group by interval(0, a, timestamp(id())) for fill(0, null, 0, "
       "10)",
       "the origin and interval arguments to the `fill` directive must match the `interval` "
       "grouping"},
      {fill_group + " for fill(0, null, 0, 10), fill(0, null, 0, 20)",
       ""},  // the first fill counts
      {fill_group + " for fill(0, null, 0, 20), fill(0, null, 0, 10)",
       "the origin and interval arguments to the `fill` directive must match the `interval` "
       "grouping"},
      {"select count(*) from stream group by count(a)",
       "aggregate functions are not permitted in `group by` clauses"},
      {"select count(*) from stream where count(a) > 1",
       "aggregate functions are not permitted in `where` clauses"},
      {"select count(sum(a)) from stream",
       "aggregate functions cannot appear in arguments to other aggregate functions"},
      {"select count(*) from stream order by max(1 + min(a))",
       "aggregate functions cannot appear in arguments to other aggregate functions"},
      // Delete.
      {"delete from stream where length(a, b)", "function `length` expects 1 argument"},
      {"delete from stream where count(a) > 1",
       "aggregate functions are not permitted in this context"},
      {"delete from stream where unnest(a)", "set functions are not permitted in this context"},
      // Exec.
      {"exec sp_one(length(a, b))", "function `length` expects 1 argument"},
      {"exec nothere(1)", "the procedure `nothere` does not exist"},
      {"exec stream(1)", "the procedure `stream` does not exist"},
      {"exec sp_one(1, 2)", "the procedure `sp_one` requires 1 argument"},
      {"exec sp_none(1)", "the procedure `sp_none` requires 0 arguments"},
      {"exec sp_one(count(a))", "aggregate functions are not permitted in this context"},
      {"exec sp_one(unnest(a))", "set functions are not permitted in this context"},
      {"exec sp_one(a)",
       "`exec` queries cannot refer to record fields including `this()` or `id()`"},
      {"exec sp_one(id())",
       "`exec` queries cannot refer to record fields including `this()` or `id()`"},
      // An explain with analyze is validated as the statement it wraps.
      {"explain analyze explain analyze select length(a, b) from stream",
       "function `length` expects 1 argument"},
  };
  for (const auto& [query, message] : cases) {
    // `value_or("")` turns an accepted query into the empty string, so passing and failing cases
    // can share the table.
    EXPECT_EQ(validate(query).value_or(""), message) << query;
  }
}

// Pins the order of the checks, so moving one in the validator shows up here. Arguments are
// visited before the call around them: in `nosuch(length(a, b))` the inner arity is reported. The
// select list comes before `where`. Names and arities of the whole statement come before argument
// kinds, so `length(a, b)` wins over the earlier `percentile(a, b, 1)`. Argument kinds in turn
// come before the scalar check, as `percentile(1, this(), 1)` without a source shows.
TEST_F(Validation, TheFirstFailedCheckDecides) {
  // Each query breaks two checks; the earlier one is reported.
  const Case cases[] = {
      {"select nosuch(length(a, b)) from stream", "function `length` expects 1 argument"},
      {"select nosuch(a) from stream where length(a, b)", "function `nosuch` is unknown"},
      {"select percentile(a, b, 1), length(a, b) from stream",
       "function `length` expects 1 argument"},
      {"select percentile(1, this(), 1)",
       "second argument to function `percentile` must be a number"},
      {"select distinct a from stream having a order by b",
       "a `having` clause can only appear in aggregate queries"},
      {"select distinct 1 order by this().a",
       "`order by` clauses in `select distinct` queries can only refer to columns in the `select` "
       "list"},
      {"select col(0), a",
       "scalar queries cannot refer to record fields including `this()` or `id()`"},
      {"select b, col(0) from stream group by a",
       "in aggregate queries, `select` columns can only refer to group keys or aggregate "
       "functions"},
      {"select count(*) from stream group by a having b order by b",
       "in aggregate queries, `having` clauses can only refer to group keys or aggregate "
       "functions"},
      {"select col(0), unnest(a) from stream",
       "supported sources do not expose raw columns directly, so `col(n)` cannot appear in "
       "queries"},
      {"select a from stream lateral a lateral unnest(b) where unnest(c)",
       "the `from ... lateral` clause only accepts set functions"},
      {"select unnest([1]), top(a, 2), count(*) from stream",
       "set functions must be declared in a `from ... lateral` clause"},
      {"select top(a, 2), top(b, 2), count(*) from stream",
       "when `top()` or `bottom()` appears, it must be the only aggregation in the query"},
      {"select top(a, 2), top(b, 2) from stream limit 1 for bookmark(1)",
       "all occurrences of `top()` or `bottom()` must have the same arguments"},
      {"select count(*) from stream group by a for fill(0, null, 0, 10), bookmark(1)",
       "`for bookmark` is not compatible with `group by` clauses"},
      {"select distinct a from stream group by a having count(*) limit 1 for bookmark(1)",
       "`for bookmark` is not compatible with `distinct` clauses"},
      {"select count(*) from stream where count(b) > 1 group by a for fill(0, null, 0, 10)",
       "`fill()` can only be used in queries that `group by interval(..)`"},
      {"select count(*) from stream where count(b) > 1 group by count(a)",
       "aggregate functions are not permitted in `group by` clauses"},
      {"select count(sum(a)) from stream where count(b) > 1",
       "aggregate functions are not permitted in `where` clauses"},
      {"delete from stream where count(unnest(a)) and length(a, b)",
       "function `length` expects 1 argument"},
      {"delete from stream where count(unnest(a))",
       "aggregate functions are not permitted in this context"},
      {"exec nothere(length(a, b))", "function `length` expects 1 argument"},
      {"exec sp_one(count(a), id())", "the procedure `sp_one` requires 1 argument"},
      {"exec sp_one(count(this()))", "aggregate functions are not permitted in this context"},
  };
  // The later rows go on with the order. A bookmark is checked before a fill even when the fill is
  // written first, and among the clauses a bookmark refuses, `distinct` is named first. The fill
  // check precedes the search for misplaced aggregates, which goes through `group by`, then
  // `where`, then nested arguments. For `delete`, functions come first, then aggregates, then set
  // functions. For `exec`, functions come before the procedure's existence, and its arity before
  // the aggregate check: `sp_one(count(a), id())` is refused for having two arguments.
  for (const Case& c : cases) EXPECT_EQ(validate(c.query).value_or(""), c.message) << c.query;
}

// Guards against checks that refuse too much; many of these queries are close neighbours of
// refused ones in the tables above.
TEST_F(Validation, ValidStatements) {
  // Some pairs are worth comparing. `unnest(a)` may be selected when the query groups by
  // `unnest(a)` itself, but not when it groups by a. `a + 1` is fine under `group by a`, because
  // it is built from the key. `bottom(a, 2)` may appear twice as long as the arguments agree. A
  // `delete` takes `for bookmark(1)` without the ordering and column rules that a select has to
  // meet, and `exec` accepts computed arguments such as `1 + 2` that read no record.
  const std::string_view valid[] = {
      "select 1",
      "select a, length(a) from stream where a > 1 order by b desc limit 3",
      "select a, a + 1, count(*) from stream group by a having a > 1 order by a",
      "select count(*), percentile(a, 50), sum(b) from stream",
      "select a from stream order by b",
      "select distinct a, b from stream order by b",
      "select unnest(a) from stream lateral unnest(a) where unnest(a) > 1",
      "select unnest(a), count(unnest(a)) from stream lateral unnest(a) group by unnest(a) "
      "having unnest(a) > 1 order by unnest(a)",
      "select bottom(a, 2) from stream order by bottom(a, 2)",
      "select top(this(), 5) from stream",
      "select timestamp(id()), sequence(id()), this() from stream order by id() desc for "
      "bookmark(10)",
      "select count(*) from stream group by interval(0, 10, timestamp(id())) for fill(0, null, 0, "
      "10)",
      "select coalesce(a, 1), every([1], |x| x > 0), isdefined(b) from stream",
      "delete from stream",
      "delete from stream where a = 1 for bookmark(1)",
      "exec sp_one(1 + 2)",
      "exec sp_none()",
      "explain analyze select 1",
  };
  // Compares with `std::nullopt` directly, so the placeholders that `validate` returns for a
  // failed parse or conversion count as failures too.
  for (std::string_view q : valid) EXPECT_EQ(validate(q), std::nullopt) << q;
}

// A walk that stopped at some fixed depth, or ran out of stack, would miss the fault at the bottom
// or crash here.
TEST_F(Validation, TheDeepestAcceptedExpressionsConvertAndValidate) {
  // Nested calls as deep as the parser accepts, in every clause the walks visit; the innermost
  // call is the one at fault, so each walk has to reach the bottom.
  auto nested = [](size_t depth, std::string_view inner) {
    std::string text;
    // Wraps the inner text `depth` times: depth 2 around `a` gives `length(length(a))`. `length`
    // takes one argument, so the wrapping itself breaks no arity rule.
    for (size_t i = 0; i < depth; ++i) text += "length(";
    text += inner;
    text.append(depth, ')');
    return text;
  };
  // The parser's limit is only the starting point. The next line lowers the depth one step at a
  // time until a whole query parses, so the test follows the parser if its limit or its way of
  // counting changes.
  size_t depth = expr::kMaxParseRecursion;
  while (depth > 0 && !parse_query("select " + nested(depth, "a") + " from stream")) --depth;
  // Without this bound the search could sink to a trivial depth and the checks below would still
  // pass while testing little. It also ensures that `depth - 1` does not wrap around, as `size_t`
  // is unsigned.
  ASSERT_GT(depth, expr::kMaxParseRecursion / 2);
  // One wrapper fewer makes room for the inner call. If the search ended at 100, this would be 99
  // times `length` around `substring(a)`, again 100 nested calls. `substring` expects three
  // arguments and gets one, so the fault lies at the very bottom.
  const std::string deep = nested(depth - 1, "substring(a)");
  EXPECT_EQ(validate("select " + deep + " from stream"),
            "function `substring` expects 3 arguments");
  // The select list is the constant 1 and has no fault, so the message can only come from the walk
  // over `where`.
  EXPECT_EQ(validate("select 1 from stream where " + deep),
            "function `substring` expects 3 arguments");
  // b is not the group key, and the calls around it are valid, so the check of `order by` keys
  // must descend to the bare field before it can refuse the key.
  EXPECT_EQ(
      validate("select count(*) from stream group by a order by " + nested(depth - 1, "b")),
      "in aggregate queries, `order by` keys can only refer to group keys or aggregate functions");
  // `count(a)` has the right arity, so the function check finds nothing in the whole nest and the
  // later search for aggregates has to go down just as far.
  EXPECT_EQ(validate("delete from stream where " + nested(depth - 1, "count(a)")),
            "aggregate functions are not permitted in this context");
  // The nest is a single argument, which fits `sp_one`. The existence, arity, aggregate and set
  // function checks therefore pass, and the search for record references is the one that must
  // reach `id()`.
  EXPECT_EQ(validate("exec sp_one(" + nested(depth - 1, "id()") + ")"),
            "`exec` queries cannot refer to record fields including `this()` or `id()`");
}

}  // namespace
}  // namespace oskel::queries
