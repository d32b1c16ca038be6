// Query text to statements: the tree each statement form builds, and the exact message of each
// way a statement fails to parse.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "oskel/queries/uql/parse_query.h"

namespace oskel::queries {
namespace {

// Runs query text through parse_query and compares the outcome, as text, with what each query
// should give. Two small helpers print a result, one meant for queries that should parse and one
// for queries that should fail, and a third builds the long expected text of a select. Two tables
// drive most of the checks, one of trees and one of error messages, and the last tests look at a
// broken operand and at the fields inside error values. The comparisons are exact, so a change in
// the spacing or field order of the printed form fails here too.
std::string parsed(std::string_view text) {
  auto r = parse_query(text);
  return r ? statement_debug(*r) : "error: " + r.error().message();
}

// The counterpart for queries expected to fail. The "parsed: " prefix keeps an accepted query from
// matching an expected message, and the printed tree shows what the parser made of it.
std::string message(std::string_view text) {
  auto r = parse_query(text);
  return r ? "parsed: " + statement_debug(*r) : r.error().message();
}

// A select with every field at its empty value except the ones given.
std::string select_debug(std::string_view from, std::string_view select, std::string_view rest = "",
                         std::string_view where = "None") {
  // The pieces are joined in the order the printed form uses: from, select, where, then the
  // remaining fields. Each argument goes in verbatim, so a present where clause has to arrive
  // already wrapped, as in "Some(GreaterThan(a, 1))".
  std::string s = "Select(SelectStatement { from_clause: [";
  s += from;
  s += "], select: [";
  s += select;
  s += "], where_clause: ";
  s += where;
  // A given rest replaces the whole tail, not single fields: it must start with ", group_by" and
  // bring its own closing " })". With select_debug("", "Star") the default tail is used and the
  // text ends in "limit: None })".
  s += rest.empty()
           ? ", group_by: [], having: None, distinct: false, order_by: [], directives: [], "
             "limit: None })"
           : rest;
  return s;
}

// Each form appears at least once, along with the shapes that are easy to break: a bare select
// with empty lists, optional clauses left out, and explains inside explains.
TEST(StatementGrammar, BuildsEachStatementForm) {
  struct Case {
    std::string_view text;
    // Owns its text, because select_debug and the concatenations below return temporaries that a
    // string_view would outlive. The query itself is a literal and can stay a view.
    std::string expected;
  };
  // Some rules these rows pin down: a trailing comma after the last column is accepted and adds no
  // column; a name keeps its case; an order key without a direction is Ascending; the limit keeps
  // its digits as written, so 007 stays "007"; a directive reads the same with empty parentheses
  // as with none, both giving args: []. In the nested explain, analyze belongs only to the explain
  // it follows, so the outer one prints true and the inner one false.
  const Case cases[] = {
      {"select", select_debug("", "")},
      {"select a, from stream",
       select_debug(R"(Named("stream"))", "Column(Column { label: None, value: a })")},
      {"select *", select_debug("", "Star")},
      {"select Stream as Label from MyStream",
       select_debug(R"(Named("MyStream"))",
                    R"(Column(Column { label: Some("Label"), value: Stream }))")},
      {"select distinct a as b, *, 1 from stream lateral x.y lateral z where a > 1 group by a, b "
       "having count(*) > 2 order by a desc, b asc, c limit 10 for no_cache, "
       "fixed_now('2020-01-01')",
       select_debug(
           R"(Named("stream"), LateralCrossJoin(x.y), LateralCrossJoin(z))",
           R"(Column(Column { label: Some("b"), value: a }), Star, Column(Column { label: None, value: 1 }))",
           ", group_by: [a, b], having: Some(GreaterThan(count(*), 2)), distinct: true, "
           "order_by: [OrderingKey(a, Descending), OrderingKey(b, Ascending), "
           "OrderingKey(c, Ascending)], directives: [Directive { name: \"no_cache\", args: [] }, "
           "Directive { name: \"fixed_now\", args: ['2020-01-01'] }], limit: "
           "Some(ConstantNum(\"10\")) })",
           "Some(GreaterThan(a, 1))")},
      {"select * from stream limit 007",
       select_debug(R"(Named("stream"))", "Star",
                    ", group_by: [], having: None, distinct: false, order_by: [], directives: [], "
                    "limit: Some(ConstantNum(\"007\")) })")},
      {"select * from stream for name(), other(1, x)",
       select_debug(
           R"(Named("stream"))", "Star",
           ", group_by: [], having: None, distinct: false, order_by: [], directives: "
           "[Directive { name: \"name\", args: [] }, Directive { name: \"other\", args: [1, x] }], "
           "limit: None })")},
      {"delete from stream",
       R"(Delete(DeleteStatement { from: "stream", where_clause: None, directives: [] }))"},
      {"delete from Stream where x = 1 for no_cache",
       R"(Delete(DeleteStatement { from: "Stream", where_clause: Some(Equal(x, 1)), directives: [Directive { name: "no_cache", args: [] }] }))"},
      {"exec p()", R"(Exec(ExecStatement { procedure: "p", arguments: [] }))"},
      {"exec p(1, 'a', x + 1)",
       R"(Exec(ExecStatement { procedure: "p", arguments: [1, 'a', Add(x, 1)] }))"},
      {"explain analyze explain select 1",
       "Explain(ExplainStatement { query: Explain(ExplainStatement { query: " +
           select_debug("", "Column(Column { label: None, value: 1 })") +
           ", analyze: false }), analyze: true })"},
      {"explain delete from s",
       R"(Explain(ExplainStatement { query: Delete(DeleteStatement { from: "s", where_clause: None, directives: [] }), analyze: false }))"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

// Messages come in two shapes. A failure inside a clause names just the token kind, as in
// "unexpected token Num at pos 12", while text left over after a complete statement prints the
// whole token with span, position and kind, and expects "end of input".
TEST(StatementGrammar, FailureMessagesByteForByte) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Keywords are case-sensitive, so SELECT and Order read as identifiers. Leading blanks count
  // towards the position, which puts from at 2 in "  from x". Where an expression is required but
  // missing, the expected list is just "LParen". The two argument lists differ: after an argument,
  // a stray token makes a directive ask for "Comma" but exec ask for "RParen". For the accented
  // rows, 'ééé' takes 5 characters from position 7, so limit starts at 13 and x at 19; counted in
  // bytes, x would be at 22.
  const Case cases[] = {
      {"", R"(unexpected end of input, expected ["Explain", "Select", "Delete", "Exec"])"},
      {"   ", R"(unexpected end of input, expected ["Explain", "Select", "Delete", "Exec"])"},
      {"SELECT * FROM stream",
       R"(unexpected token Identifier at pos 0, expected ["Explain", "Select", "Delete", "Exec"])"},
      {"  from x",
       R"(unexpected token From at pos 2, expected ["Explain", "Select", "Delete", "Exec"])"},
      {"select * from stream limit 10 where x",
       R"(unexpected token Token { span: "where", pos: 30, kind: Where } at pos 30, expected ["end of input"])"},
      {"select * from stream order x", R"(unexpected token Identifier at pos 27, expected ["By"])"},
      {"select * from stream group x", R"(unexpected token Identifier at pos 27, expected ["By"])"},
      {"select * from stream order by", R"(unexpected end of input, expected ["LParen"])"},
      {"select * from", R"(unexpected end of input, expected ["Identifier"])"},
      {"select * from select", R"(unexpected token Select at pos 14, expected ["Identifier"])"},
      {"select a as 1 from stream", R"(unexpected token Num at pos 12, expected ["Identifier"])"},
      {"select * from stream limit x",
       R"(unexpected token Identifier at pos 27, expected ["Num"])"},
      {"select * from stream limit", R"(unexpected end of input, expected ["Num"])"},
      {"select * from stream for", R"(unexpected end of input, expected ["Identifier"])"},
      {"select * from stream for a,", R"(unexpected end of input, expected ["Identifier"])"},
      {"select * from stream for name(1 2)",
       R"(unexpected token Num at pos 32, expected ["Comma"])"},
      {"select * from stream for name(1,)",
       R"(unexpected token RParen at pos 32, expected ["LParen"])"},
      {"select * from stream where x Order by y",
       R"(unexpected token Token { span: "Order", pos: 29, kind: Identifier } at pos 29, expected ["end of input"])"},
      // The clauses come in one order only.
      {"select * from stream limit 1 order by x",
       R"(unexpected token Token { span: "order", pos: 29, kind: Order } at pos 29, expected ["end of input"])"},
      // A column that does not read ends the select list before it; the rest fails later.
      {"select , from s",
       R"(unexpected token Token { span: ",", pos: 7, kind: Comma } at pos 7, expected ["end of input"])"},
      {"exec p(1 2)", R"(unexpected token Num at pos 9, expected ["RParen"])"},
      {"exec p(1,)", R"(unexpected token RParen at pos 9, expected ["LParen"])"},
      {"exec p(,)", R"(unexpected token Comma at pos 7, expected ["RParen"])"},
      {"exec p", R"(unexpected end of input, expected ["LParen"])"},
      {"exec 1", R"(unexpected token Num at pos 5, expected ["Identifier"])"},
      {"delete stream", R"(unexpected token Identifier at pos 7, expected ["From"])"},
      {"delete from s where", R"(unexpected end of input, expected ["LParen"])"},
      {"explain", R"(unexpected end of input, expected ["Explain", "Select", "Delete", "Exec"])"},
      {"explain analyze analyze",
       R"(unexpected token Analyze at pos 16, expected ["Explain", "Select", "Delete", "Exec"])"},
      {"explain select 1 1",
       R"(unexpected token Token { span: "1", pos: 17, kind: Num } at pos 17, expected ["end of input"])"},
      // Positions count characters, not bytes.
      {"select 'ééé' limit x", R"(unexpected token Identifier at pos 19, expected ["Num"])"},
      {"select 'ééé' 2",
       R"(unexpected token Token { span: "2", pos: 13, kind: Num } at pos 13, expected ["end of input"])"},
      {"select 'abc", "unterminated string at pos 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.text), c.message) << c.text;
}

// The operand after an infix operator that does not read is left out of the expression, which
// ends before the operator; the statement then fails on that operator.
TEST(StatementGrammar, BrokenOperandEndsTheColumnBeforeItsOperator) {
  // By the time the plus is refused, "select a" already stands as a complete statement, so the
  // plus at position 9 is reported as leftover text and the from behind it is never mentioned.
  EXPECT_EQ(
      message("select a + from stream"),
      R"(unexpected token Token { span: "+", pos: 9, kind: Plus } at pos 9, expected ["end of input"])");
}

// Callers can read the parts of an error without taking its message apart; this checks the values
// behind the text, including the different units of pos and len.
TEST(StatementGrammar, ErrorValuesCarryTheirFields) {
  // The ô makes the word an ordinary identifier instead of the from keyword, and a label needs as,
  // so it is left over after "select a". It is 4 characters long but 5 bytes in UTF-8, which tells
  // the two units apart.
  auto r = parse_query("select a frôm");
  ASSERT_FALSE(r.has_value());
  // Fatal on purpose: the accessor on the next line is meant for this kind of error only.
  ASSERT_TRUE(r.error().is<expr::UnexpectedToken>());
  const expr::UnexpectedToken t = r.error().unexpected_token();
  EXPECT_EQ(t.pos, 9u);
  EXPECT_EQ(t.len, 5u);  // bytes
  // The same text that the message places between "unexpected token" and "at pos" for leftover
  // input.
  EXPECT_EQ(t.description, R"(Token { span: "frôm", pos: 9, kind: Identifier })");
  EXPECT_EQ(t.expected, std::vector<std::string>{"end of input"});

  auto empty = parse_query("");
  ASSERT_TRUE(empty.error().is<expr::UnexpectedEnd>());
  // The order matters, since vectors compare element by element. The extra parentheses keep the
  // preprocessor from splitting the braced list at its commas into several macro arguments.
  EXPECT_EQ(empty.error().unexpected_end().expected,
            (std::vector<std::string>{"Explain", "Select", "Delete", "Exec"}));

  // A character that cannot be read gives an error kind of its own, not UnexpectedToken.
  auto bad_char = parse_query("select #");
  ASSERT_FALSE(bad_char.has_value());
  EXPECT_TRUE(bad_char.error().is<expr::UnexpectedChar>()) << bad_char.error().message();
}

}  // namespace
}  // namespace oskel::queries
