// The syntax tree: the two whole-statement walks (normalisation and parameter numbering), what
// they leave alone, and statements as values (copies, comparison, release of long explain chains).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "oskel/queries/uql/parse_query.h"
#include "oskel/value/expr/tokenizer.h"

namespace oskel::queries {
namespace {

// Checks what happens to a statement after its grammar has been read. One helper returns the
// finished tree from parse_query, the other stops at parse_statement_tokens and returns the tree
// before the walks, so a test can show which changes the walks make. The walk tests compare
// printed expressions clause by clause, and the last test builds an explain chain by hand to
// exercise statements as values.
Statement parse_ok(std::string_view text) {
  auto r = parse_query(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : Statement();
}

// Leaves out the normalising and numbering walks, so the grouping is the one the grammar itself
// produced. A failure is recorded with EXPECT because ASSERT needs a function that returns void.
Statement parse_raw(std::string_view text) {
  auto tokens = expr::tokenize(text);
  EXPECT_TRUE(tokens.has_value());
  auto r = parse_statement_tokens(*tokens);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? std::move(*r) : Statement();
}

// Follows the explain chain in a loop down to the statement it wraps, which has to be a select.
// The reference points into s, so s must outlive it.
const SelectStatement& innermost_select(const Statement& s) {
  const Statement* t = &s;
  while (t->is<ExplainStatement>()) t = t->as<ExplainStatement>().query.get();
  return t->as<SelectStatement>();
}

TEST(StatementWalks, NormaliseEveryVisitedClauseButNotDirectives) {
  // Three operands are the fewest that show regrouping: with two, left and right nesting look the
  // same.
  const std::string text =
      "select a or b or c from s lateral a and b and c where a or b or c group by a or b or c "
      "having a and b and c order by a or b or c for d(a or b or c)";
  const Statement raw = parse_raw(text);
  const SelectStatement& r = raw.as<SelectStatement>();
  // The grammar groups to the left. This makes the right-grouped results below evidence of the
  // walk and not of the parser.
  EXPECT_EQ(parsed_expression_debug(*r.where_clause), "Or(Or(a, b), c)");

  const Statement done = parse_ok(text);
  const SelectStatement& s = done.as<SelectStatement>();
  // Index 1, because the named stream s is the first entry of the from clause.
  EXPECT_EQ(parsed_expression_debug(std::get<LateralCrossJoin>(s.from_clause[1]).expression),
            "And(a, And(b, c))");
  EXPECT_EQ(parsed_expression_debug(std::get<Column>(s.select[0]).value), "Or(a, Or(b, c))");
  EXPECT_EQ(parsed_expression_debug(*s.where_clause), "Or(a, Or(b, c))");
  EXPECT_EQ(parsed_expression_debug(s.group_by[0]), "Or(a, Or(b, c))");
  EXPECT_EQ(parsed_expression_debug(*s.having), "And(a, And(b, c))");
  EXPECT_EQ(parsed_expression_debug(s.order_by[0].key), "Or(a, Or(b, c))");
  // Directive arguments reach planning exactly as parsed.
  EXPECT_EQ(parsed_expression_debug(s.directives[0].args[0]), "Or(Or(a, b), c)");
}

// One counter serves the whole statement, in visiting order: lateral joins, columns, where,
// group keys, having, order keys. Directive arguments get no numbers.
TEST(StatementWalks, ParameterNumbersFollowTheVisitingOrder) {
  // Every parameter has its own letter, so a number in the output can be traced to its clause. The
  // lateral join gets 0 although the select list is written before it.
  const Statement s = parse_ok(
      "select |c| c, x from s lateral |l| l where let {w: 1} in w group by |g| g having |h| h "
      "order by |o| o for d(|q| q)");
  // Uses of a parameter carry the number of its binding, for let as well as for lambdas, and the
  // free name x stays bare. In the directive the parameter prints as $q#0 while its use stays a
  // plain q, since the walk never went there.
  EXPECT_EQ(
      statement_debug(s),
      "Select(SelectStatement { from_clause: [Named(\"s\"), LateralCrossJoin(|$l#0| $l#0)], "
      "select: [Column(Column { label: None, value: |$c#1| $c#1 }), Column(Column { label: None, "
      "value: x })], where_clause: Some(let {$w#2: 1} in $w#2), group_by: [|$g#3| $g#3], "
      "having: Some(|$h#4| $h#4), distinct: false, order_by: [OrderingKey(|$o#5| $o#5, "
      "Ascending)], "
      "directives: [Directive { name: \"d\", args: [|$q#0| q] }], limit: None })");

  // Each statement starts its own counter at 0.
  const Statement again = parse_ok("select |c| c");
  EXPECT_EQ(parsed_expression_debug(std::get<Column>(innermost_select(again).select[0]).value),
            "|$c#0| $c#0");

  // The arguments of one exec share a counter, so the second lambda gets 1 and does not start
  // again at 0.
  const Statement exec = parse_ok("exec p(|a| a, |b| b)");
  EXPECT_EQ(statement_debug(exec),
            R"(Exec(ExecStatement { procedure: "p", arguments: [|$a#0| $a#0, |$b#1| $b#1] }))");
  const Statement del = parse_ok("delete from s where let {a: 1} in a for d(a or b or c)");
  EXPECT_EQ(
      statement_debug(del),
      R"(Delete(DeleteStatement { from: "s", where_clause: Some(let {$a#0: 1} in $a#0), directives: [Directive { name: "d", args: [Or(Or(a, b), c)] }] }))");
}

TEST(StatementWalks, DescendThroughNestedExplains) {
  // The first explain has no analyze and the second has it, so the flags must differ by level. The
  // explains use up no numbers: the lambda in the second column still gets 0.
  const Statement s = parse_ok("explain explain analyze select a or b or c, |x| x");
  ASSERT_TRUE(s.is<ExplainStatement>());
  EXPECT_FALSE(s.as<ExplainStatement>().analyze);
  const Statement& inner = *s.as<ExplainStatement>().query;
  ASSERT_TRUE(inner.is<ExplainStatement>());
  EXPECT_TRUE(inner.as<ExplainStatement>().analyze);
  const SelectStatement& sel = innermost_select(s);
  EXPECT_EQ(parsed_expression_debug(std::get<Column>(sel.select[0]).value), "Or(a, Or(b, c))");
  EXPECT_EQ(parsed_expression_debug(std::get<Column>(sel.select[1]).value), "|$x#0| $x#0");
}

TEST(StatementValues, CopiesCompareAndReleaseLongExplainChains) {
  // Far longer than any parse accepts: copies, comparison, the diagnostic form and release go
  // down the chain without recursion.
  constexpr int kDepth = 200000;
  Statement chain = parse_ok("select 1");
  // Built from the inside out, with the flag alternating. The innermost explain (i = 0) gets true
  // and the outermost (i = 199999) gets false.
  for (int i = 0; i < kDepth; ++i)
    chain = Statement(ExplainStatement(std::move(chain), i % 2 == 0));
  Statement copy = chain;
  EXPECT_EQ(copy, chain);
  Statement* deepest = &copy;
  while (deepest->is<ExplainStatement>()) deepest = deepest->as<ExplainStatement>().query.get();
  // Changes 1 to 2 at the very bottom, so the comparison can only see the difference after passing
  // every explain above it.
  std::get<Column>(deepest->as<SelectStatement>().select[0]).value =
      ParsedExpression::constant(expr::Constant::num("2"));
  EXPECT_NE(copy, chain);
  copy.as<ExplainStatement>().analyze = !copy.as<ExplainStatement>().analyze;
  EXPECT_NE(copy, chain);

  const std::string debug = statement_debug(chain);
  EXPECT_EQ(debug.rfind("Explain(ExplainStatement { query: Explain(", 0), 0u);
  // The flag is printed after the nested query, so the text ends with the two outermost levels: i
  // = 199998 gives true, then i = 199999 gives false. An odd kDepth would swap them.
  const std::string_view tail = ", analyze: true }), analyze: false })";
  EXPECT_EQ(debug.substr(debug.size() - tail.size()), tail);
  Statement moved = std::move(chain);
  chain = std::move(moved);  // the old value is released in place
  EXPECT_TRUE(chain.is<ExplainStatement>());
}

}  // namespace
}  // namespace oskel::queries
