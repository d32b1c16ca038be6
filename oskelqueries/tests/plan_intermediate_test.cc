// The intermediate statement: what the conversion builds from parsed queries, every message it
// refuses a query with, which failure wins when several parts are bad, and the rewrites later
// planning stages apply to it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "oskel/testing/namespace_test_objects.h"
#include "oskel/queries/plan/intermediate_plan.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/runtime/capabilities/this_members_metadata.h"

namespace oskel::queries {
namespace {

using expr::Aggregation;
using expr::CallTarget;
using expr::Constant;
using runtime::testing::TestObject;

// `events` lists the members b and a (in that order); `stream` lists none.
runtime::NamespaceHandle test_namespace() {
  // The two objects differ in one capability: `events` can answer `select *`, while on `stream`
  // the same query is refused, which the message tests rely on.
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  EXPECT_TRUE(
      ns->register_object(std::make_shared<TestObject>("events", [](runtime::CapabilityRequest& r) {
        // The order b, a is not alphabetical on purpose for the checks: a star expansion that
        // sorted the members would give a, b and fail the test of listed order.
        r.provide<runtime::ThisMembersMetadata>([] { return std::vector<std::string>{"b", "a"}; });
      })));
  EXPECT_TRUE(ns->register_object(std::make_shared<TestObject>("stream")));
  return ns;
}

// The helpers build on each other: `convert` parses and converts, `select` and `message` call it
// and expect success and failure in turn, and `expression` goes through `select`. Expected trees
// thus mostly come from the same conversion as the tested ones, so a comparison shows that two
// texts mean the same, not what the tree looks like.
class IntermediatePlan : public ::testing::Test {
 protected:
  Result<IntermediateStatement> convert(std::string_view text) {
    auto parsed = parse_query(text);
    EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().message());
    // EXPECT_TRUE records the failure but does not leave the function, so this return is what
    // keeps the next line from dereferencing a result that holds an error.
    if (!parsed) return fail(Error::generic("parse"));
    return into_intermediate_statement(std::move(*parsed), *ns_);
  }
  // Takes only texts of select queries: `std::get` throws if the node holds another kind of
  // statement. A failed conversion is recorded and answered with an empty statement, so callers
  // that index into `select` or `from` should check the size first.
  IntermediateSelectStatement select(std::string_view text) {
    auto r = convert(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
    if (!r) return {};
    return std::get<IntermediateSelectStatement>(std::move(r->node));
  }
  // The reverse of `select`: a query that converts is the failure here. It then yields an empty
  // string, which matches none of the messages expected in the tables, so the row fails there as
  // well.
  std::string message(std::string_view text) {
    auto r = convert(text);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().message();
  }
  // The expression form of a standalone expression text.
  Expression expression(std::string_view text) {
    // The text becomes the one item of a select without a source, so it must be a single item: `a,
    // b` would give two and fail the size check. Names such as `a` still convert, because the
    // conversion does not ask for a source to read them from.
    auto s = select(std::string("select ") + std::string(text));
    EXPECT_EQ(s.select.size(), 1u);
    return s.select.empty() ? Expression() : s.select[0];
  }

  // gtest builds a new fixture for each test, so each test gets a namespace of its own.
  // Conversions borrow it by reference.
  runtime::NamespaceHandle ns_ = test_namespace();
};

// Builds the tree by hand, without the parser, so that the star test has an expected value
// independent of how `this().b` is read.
Expression member_of_this(std::string name) {
  return Expression::accessor(Expression::variable(expr::Variable::this_()), std::move(name));
}

TEST_F(IntermediatePlan, EveryConversionMessage) {
  // The second half of the message is taken from the index reader itself, so the row that uses it
  // checks the prefix and that the reader's words pass through, without fixing those words here.
  const std::string index_error = "could not parse a predicate index expression: " +
                                  value::read_index_expression("(").error().message();
  struct Case {
    std::string_view query;
    std::string message;
  };
  // Several rows sit just past a bound. 18446744073709551616 is 2^64, one more than the largest
  // limit or timestamp accepted, and 4294967296 is 2^32, one more than the largest `bookmark`
  // count. The largest accepted values themselves, 2^64-1 and 2^32-1, appear in the SelectParts
  // and Directives tests.
  const Case cases[] = {
      {"select * from stream lateral unnest(x)",
       "`select *` syntax is only supported with a single named `from` source"},
      {"select *", "`select *` syntax is only supported with a single named `from` source"},
      {"select * from stream", "the `stream` object does not support `select *` syntax"},
      {"select * from missing", "the `missing` object does not support `select *` syntax"},
      {"select a from stream limit 1.5", "limits must be integers representable in 64 bits"},
      {"select a from stream limit 18446744073709551616",
       "limits must be integers representable in 64 bits"},
      {"select a from stream for fill(1, 2, 3)", "`fill` requires 4 arguments"},
      {"select a from stream for fill(-1, null, 0, 10)",
       "the argument to `fill` must be an unsigned numeric value"},
      {"select a from stream for fill(0, 1.5, 0, 10)",
       "the argument to `fill` must be an unsigned numeric value"},
      {"select a from stream for fill(0, null, 'x', 10)",
       "the argument to `fill` must be an unsigned numeric value"},
      {"select a from stream for fill(0, null, 0, 18446744073709551616)",
       "the argument to `fill` is too big to be a valid timestamp"},
      {"select a from stream for fixed_now(1, 2)",
       "`fixed_now` must be given a single numeric argument"},
      {"select a from stream for fixed_now('x')",
       "the argument to `fixed_now` must be an unsigned numeric value"},
      {"select a from stream for fixed_now(100000000000000000000000000000000000000000)",
       "the argument to `fixed_now` is too big to be a valid timestamp"},
      {"select a from stream for index", "`index` must be given a single string argument"},
      {"select a from stream for index('a', 'b')",
       "`index` must be given a single string argument"},
      {"select a from stream for index(1)", "the argument to `index` must be a string value"},
      {"select a from stream for index('')", "failed to parse predicate index expression"},
      {"select a from stream for index('(')", index_error},
      {"select a from stream for remote(1)", "`remote` does not accept any arguments"},
      {"select a from stream for initial(1)", "`initial` does not accept any arguments"},
      {"select a from stream for no_cache(1)", "`no_cache` does not accept any arguments"},
      {"select a from stream for immediate(1)", "`immediate` does not accept any arguments"},
      {"select a from stream for background(1)", "`background` does not accept any arguments"},
      {"select a from stream for bookmark", "`bookmark` must be given a single numeric argument"},
      {"select a from stream for bookmark(1, 2)",
       "`bookmark` must be given a single numeric argument"},
      {"select a from stream for bookmark(4294967296)",
       "the argument to `bookmark` must be a numeric value"},
      {"select a from stream for bookmark(1.5)",
       "the argument to `bookmark` must be a numeric value"},
      {"select a from stream for bookmark('1')",
       "the argument to `bookmark` must be a numeric value"},
      // Readers page by this count, so 0 is refused like any other unusable value.
      {"select a from stream for bookmark(0)",
       "the argument to `bookmark` must be a numeric value"},
      {"select a from stream for fragment", "fragment must be given at least one string argument"},
      {"select a from stream for nocache", "unrecognized directive `nocache`"},
      {"select a from stream for No_Cache", "unrecognized directive `No_Cache`"},
      {"delete from stream for fill(1)", "`fill` requires 4 arguments"},
      // Failures of the expression conversion pass through unchanged.
      {"select col(x) from stream", "the `col()` function requires a single integer argument"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.query), c.message) << c.query;
}

TEST_F(IntermediatePlan, TheFirstFailureInConversionOrderWins) {
  // Each query fixes the failure the one before it reported: select items, ordering keys,
  // limit, from items, where, group keys, having, directives.
  struct Case {
    std::string_view query;
    std::string_view message;
  };
  // The `col()` message is the same wherever the call stands, so the rows have to be read
  // together. In the third, the ordering key and four later parts hold `col(x)`; in the fourth
  // only the key is repaired and the limit is reported. So lateral, where, group and having come
  // after the limit, and the third row's failure was the ordering key's. The two rows with
  // `nocache` and `fill(1)` swap their order to show that directives are converted left to right.
  const Case cases[] = {
      {"select *, col(x) from stream lateral col(x) where col(x) group by col(x) having col(x) "
       "order by col(x) limit 1.5 for nocache",
       "`select *` syntax is only supported with a single named `from` source"},
      {"select col(x) from stream lateral col(x) where col(x) group by col(x) having col(x) "
       "order by col(x) limit 1.5 for nocache",
       "the `col()` function requires a single integer argument"},
      {"select a from stream lateral col(x) where col(x) group by col(x) having col(x) "
       "order by col(x) limit 1.5 for nocache",
       "the `col()` function requires a single integer argument"},
      {"select a from stream lateral col(x) where col(x) group by col(x) having col(x) "
       "order by a limit 1.5 for nocache",
       "limits must be integers representable in 64 bits"},
      {"select a from stream lateral col(x) where b group by a having col(x) order by a limit 1 "
       "for nocache",
       "the `col()` function requires a single integer argument"},
      {"select a from stream where b group by a having b for nocache, fill(1)",
       "unrecognized directive `nocache`"},
      {"select a from stream for fill(1), nocache", "`fill` requires 4 arguments"},
      {"delete from stream where col(x) for nocache",
       "the `col()` function requires a single integer argument"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.query), c.message) << c.query;
}

TEST_F(IntermediatePlan, SelectStarExpandsTheListedMembersInOrder) {
  IntermediateSelectStatement s = select("select * from events");
  // ASSERT ends the test on a wrong count, so the indexing below cannot run past the end of the
  // vector.
  ASSERT_EQ(s.select.size(), 2u);
  EXPECT_EQ(s.select[0], member_of_this("b"));
  EXPECT_EQ(s.select[1], member_of_this("a"));
  EXPECT_EQ(s.select, select("select this().b, this().a from events").select);
  // A star among other columns expands in its place.
  EXPECT_EQ(select("select 1, *, 2 from events").select.size(), 4u);
}

TEST_F(IntermediatePlan, SelectParts) {
  // Each clause appears once so that a mix-up between fields shows: where and having hold
  // different conditions, and the ordering keys differ in both expression and direction.
  IntermediateSelectStatement s = select(
      "select distinct a as x, count(*) from events lateral unnest(c) where a > 1 group by a "
      "having count(*) > 2 "
      "order by a desc, b limit 10");
  EXPECT_EQ(s.select, select("select a, count(*) from events").select);  // labels dropped
  ASSERT_EQ(s.from.size(), 2u);
  EXPECT_EQ(std::get<ReadFrom>(s.from[0]).name, "events");
  EXPECT_EQ(std::get<LateralFrom>(s.from[1]).expression, expression("unnest(c)"));
  EXPECT_EQ(s.where_clause, expression("a > 1"));
  EXPECT_EQ(s.group_by, std::vector<Expression>{expression("a")});
  EXPECT_EQ(s.having, expression("count(*) > 2"));
  ASSERT_EQ(s.order_by.size(), 2u);
  EXPECT_EQ(s.order_by[0].direction, SortDirection::Descending);
  // `b` is written without a direction, so this is the default, not something taken from the text.
  EXPECT_EQ(s.order_by[1].direction, SortDirection::Ascending);
  EXPECT_EQ(s.order_by[1].expression, expression("b"));
  EXPECT_EQ(s.limit, 10u);
  // The conversion leaves this at 0 even though the query has a lateral source.
  EXPECT_EQ(s.incoming_cols, 0u);
  EXPECT_TRUE(s.distinct);
  // 2^64-1 is the largest limit that converts; one more is refused with the message about 64 bits.
  EXPECT_EQ(select("select a from events limit 18446744073709551615").limit, UINT64_MAX);
  // A missing limit stays an empty optional, distinct from a limit of 0.
  EXPECT_FALSE(select("select 1").limit);
}

TEST_F(IntermediatePlan, Directives) {
  // Directives are kept in the order written, repeats included: two `fill` and two `bookmark` stay
  // separate entries and are not merged. `initial()` with empty parentheses counts as having no
  // arguments, like the bare names beside it.
  IntermediateSelectStatement s = select(
      "select a from stream for fill(5, null, 1, 10), fill(0, 7, 2, 3), bookmark(1), "
      "bookmark(4294967295), "
      "fixed_now(18446744073709551615), fragment(1, 'x', 'y'), fragment(2), index('1f&a'), "
      "background, "
      "initial(), no_cache, immediate, remote");
  std::vector<IntermediateDirective> expected;
  // The arguments of `fill` are start, end, origin and interval, so `fill(5, null, 1, 10)` has the
  // open range from 5, origin 1 and interval 10. Null is accepted for the end; as the start or
  // origin, a value that is not an unsigned number is refused.
  expected.emplace_back(FillDirective{{5, std::nullopt}, 1, 10});
  expected.emplace_back(FillDirective{{0, 7}, 2, 3});
  expected.emplace_back(BookmarkDirective{1});
  expected.emplace_back(BookmarkDirective{4294967295u});
  expected.emplace_back(FixedNowDirective{UINT64_MAX});
  // Arguments that are not strings are dropped: `fragment(1, 'x', 'y')` keeps x and y.
  // `fragment(2)` therefore leaves an empty list and still converts, while `fragment` with no
  // argument at all is an error.
  expected.emplace_back(FragmentDirective{{"x", "y"}});
  expected.emplace_back(FragmentDirective{});
  expected.emplace_back(IndexDirective{std::move(*value::read_index_expression("1f&a").value())});
  expected.emplace_back(BackgroundDirective{});
  expected.emplace_back(InitialDirective{});
  expected.emplace_back(NoCacheDirective{});
  expected.emplace_back(ImmediateDirective{});
  expected.emplace_back(RemoteDirective{});
  EXPECT_EQ(s.directives, expected);
  // The names identify the kind alone, so both fills read "Fill" whatever their arguments, and
  // they are not the spelling used in queries: `fixed_now` gives "FixedNow".
  std::vector<std::string_view> names;
  for (const IntermediateDirective& d : s.directives) names.push_back(directive_name(d));
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "Fill", "Fill", "Bookmark", "Bookmark", "FixedNow", "Fragment", "Fragment",
                       "Index", "Background", "Initial", "NoCache", "Immediate", "Remote"}));
}

TEST_F(IntermediatePlan, DeleteExecAndExplain) {
  auto del = convert("delete from stream where a = 1 for bookmark(3)");
  ASSERT_TRUE(del);
  // A reference into `del`, which must therefore outlive `d`. The ASSERT above has to come first,
  // since a failed result has no node to refer to.
  const auto& d = std::get<IntermediateDeleteStatement>(del->node);
  EXPECT_EQ(d.from, "stream");
  EXPECT_EQ(d.where_clause, expression("a = 1"));
  EXPECT_EQ(d.directives, std::vector<IntermediateDirective>{BookmarkDirective{3}});

  // The procedure is only named here; whether it exists is validation's question.
  auto exec = convert("exec sp_unknown(1, -2, a)");
  ASSERT_TRUE(exec);
  const auto& e = std::get<IntermediateExecStatement>(exec->node);
  EXPECT_EQ(e.procedure, "sp_unknown");
  EXPECT_EQ(e.arguments,
            (std::vector<Expression>{expression("1"), expression("-2"), expression("a")}));

  // Each `explain analyze` wraps one more statement, so two of them must be unwrapped through
  // `inner` before the select is reached.
  auto explained = convert("explain analyze explain analyze select 1");
  ASSERT_TRUE(explained);
  const auto& outer = std::get<IntermediateExplainStatement>(explained->node);
  const auto& inner = std::get<IntermediateExplainStatement>(outer.inner->node);
  EXPECT_EQ(std::get<IntermediateSelectStatement>(inner.inner->node).select,
            select("select 1").select);

  // A plain explain never reaches the conversion: planning renders it instead.
  auto plain = convert("explain select 1");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with("unsupported query type: Explain("))
      << plain.error().message();
}

TEST_F(IntermediatePlan, DiagnosticForm) {
  EXPECT_EQ(
      intermediate_select_debug(select("select 1")),
      "IntermediateSelectStatement { incoming_cols: 0, from: [], select: [1], where_clause: None, "
      "group_by: [], having: None, distinct: false, order_by: [], limit: None, directives: [] }");
  // The form shows the converted values, not the query text: `count(*)` prints as `count(true)`,
  // the null end of `fill` as `None`, and `bookmark(5)` as `every: 5`. The comparison is exact, so
  // renaming or reordering a printed field breaks this test.
  EXPECT_EQ(intermediate_select_debug(select("select distinct a, 2 from events lateral unnest(b) "
                                             "where a > 1 group by a having count(*) > 0 "
                                             "order by a desc limit 3 for fill(1, null, 0, 10), "
                                             "bookmark(5), index('1f'), fixed_now(7), "
                                             "fragment('x'), no_cache")),
            "IntermediateSelectStatement { incoming_cols: 0, from: [Read(\"events\"), "
            "LateralCrossJoin(unnest(b))], "
            "select: [a, 2], where_clause: Some(a > 1), group_by: [a], having: Some(count(true) > "
            "0), distinct: true, "
            "order_by: [OrderingKey { expression: a, direction: Descending }], limit: Some(3), "
            "directives: "
            "[Fill { range: TimestampRange { start: 1, end: None }, origin: 0, interval: 10 }, "
            "Bookmark { every: 5 }, "
            "Index(\"1f\"), FixedNow(7), Fragment([\"x\"]), NoCache] }");
}

TEST_F(IntermediatePlan, BottomCallsBecomeTopDesc) {
  // Seven `bottom` calls: one with two arguments in each of the six parts (select, lateral, where,
  // group, having, order), and `bottom(b)` with a single argument. The six are to be rewritten.
  IntermediateSelectStatement s = select(
      "select bottom(a, 3), bottom(b) from events lateral unnest(bottom(c, 1)) where bottom(d, 2) "
      "group by bottom(e, 2) having bottom(f, 2) order by bottom(g, 2)");
  IntermediateSelectStatement rewritten = rewrite_bottom_calls(s);
  int bottoms = 0;
  int top_descs = 0;
  // The outer walk yields the expressions of each part, the inner one the nodes below them. Both
  // are needed: the lateral `bottom` is an argument of `unnest`, so looking at the top node alone
  // would count five rewritten calls, not six.
  for_each_select_expression(rewritten, [&](const Expression& e) {
    for_each_node(e, [&](const Expression& n) {
      if (const auto* c = n.get_if<Expression::Call>();
          c && c->target.form() == CallTarget::Form::Aggregate) {
        bottoms += c->target.aggregation() == Aggregation::Bottom;
        top_descs += c->target.aggregation() == Aggregation::TopDesc;
      }
      return true;
    });
  });
  EXPECT_EQ(top_descs, 6);
  EXPECT_EQ(bottoms, 1);  // the one-argument call stays
  // Puts the old target back in the first item alone. That it then equals the original shows the
  // rewrite changed nothing but the target, while the statement as a whole still differs through
  // the other five calls.
  rewritten.select[0].as<Expression::Call>().target = CallTarget::aggregate(Aggregation::Bottom);
  EXPECT_NE(rewritten, s);  // the other expressions were rewritten too
  EXPECT_EQ(rewritten.select[0], s.select[0]);
}

TEST_F(IntermediatePlan, OrderSensitiveAggregations) {
  struct Case {
    std::string_view query;
    std::optional<bool> expected;
  };
  // Three answers are possible: nothing when no aggregation depends on order, false when `first`,
  // `last` or `top` is present, true when `bottom` is. In the last row `first` and `bottom` meet
  // and true wins, although `bottom` stands in the where clause. The row before it has the call
  // nested inside a sum.
  const Case cases[] = {
      {"select count(*), sum(a) from events", std::nullopt},
      {"select last(a) from events", false},
      {"select a from events order by first(b)", false},
      {"select top(a, 2) from events", false},
      {"select a from events having 1 + bottom(a, 2)", true},
      {"select first(a) from events where bottom(a, 1)", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(order_sensitive_aggregations(select(c.query)), c.expected) << c.query;
}

TEST_F(IntermediatePlan, CompileFragments) {
  // An empty list is not an error: the result succeeds and holds no set, so callers have to test
  // both the result and its content, as the ASSERT below does.
  EXPECT_FALSE(compile_fragments({}).value());
  auto set = compile_fragments({"ab+c", "^x"});
  ASSERT_TRUE(set && *set);
  // The patterns are searched for anywhere in the text: `ab+c` finds "abbc" after the x, and `^x`
  // holds at the start. The numbers are positions in the list given to `compile_fragments`.
  EXPECT_EQ((*set)->matches("xabbc"), (std::vector<int>{0, 1}));
  // One unreadable pattern fails the whole list, even though `a` would compile.
  EXPECT_FALSE(compile_fragments({"a", "("}));
}

}  // namespace
}  // namespace oskel::queries
