// A second, independent look at the expression front end: exact messages of the tokenizer and
// the parser, operator precedence and associativity, and parameter numbering across nested
// lambdas and `let` blocks. Expectations are worked out by hand from the language's rules, not
// from the code.

#include <gtest/gtest.h>

#include "expr_test_support.h"

#include <string>

#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/text_form.h"
#include "oskel/value/expr/tokenizer.h"

namespace oskel::expr {
namespace {

using PE = ParsedExpression;

// The grammar's own tree, before normalisation and numbering.
std::string as_built(std::string_view text) {
  // Runs the tokenizer and the token parser as separate steps, because `parse_expression` would
  // also balance chains of `or` and `and` and number the parameters, hiding the shape the grammar
  // gave.
  auto tokens = tokenize(text);
  if (!tokens) return "error: " + tokens.error().message();
  // Parameters are not numbered yet at this point: each binding prints as `#0`, and its uses in
  // the body still print as plain names.
  auto r = parse_expression_tokens(*tokens);
  return r ? sexpr(*r) : "error: " + r.error().message();
}

// Takes the full route, so chains are balanced and parameters carry their final numbers. Compare
// with `as_built` for the tree before those steps.
std::string numbered(std::string_view text) {
  auto r = parse_expression(text);
  return r ? sexpr(*r) : "error: " + r.error().message();
}

// For texts expected to fail. One that parses after all comes back with its tree behind "parsed:
// ", so the failed comparison shows what was accepted.
std::string message(std::string_view text) {
  auto r = parse_expression(text);
  return r ? "parsed: " + sexpr(*r) : r.error().message();
}

// Shared by the tables below; `want` is a tree, an error message or a source text, depending on
// the helper the test calls.
struct TextCase {
  std::string_view text;
  std::string_view want;
};

// From loosest to tightest the levels are `or`, `and`, the comparisons, `+` and `-`, then `*`, `/`
// and `%`, then `^`, the prefix operators, and last member access and indexing. Binary operators
// of one level group to the left, `^` included, so `a ^ b ^ c` is `(a ^ b) ^ c`. A changed level
// or direction would silently alter the meaning of filters that still parse.
TEST(ExpressionReviewGrammar, PrecedenceAndAssociativity) {
  // Traced for `a - b * c ^ d - e`: `c ^ d` binds first, its product with `b` next, and then the
  // two subtractions run left to right. `not` is as tight as the minus sign, so `not a + b` is
  // `(not a) + b`. The last part of an `if`, a lambda or a `let` takes all it can: in `1 + if a
  // then b else c + d` the sum `c + d` belongs to the else branch. The result of a call cannot be
  // called again, so the second parenthesis in `f(a, b)(c)` is left over.
  const TextCase cases[] = {
      {"a or b and c", "Or(a, And(b, c))"},
      {"a and b or c", "Or(And(a, b), c)"},
      {"a and b or c and d or e", "Or(Or(And(a, b), And(c, d)), e)"},
      {"a or not b and c", "Or(a, And(Not(b), c))"},
      {"a = b and c < d", "And(Equal(a, b), LessThan(c, d))"},
      {"a + b = c * d", "Equal(Add(a, b), Multiply(c, d))"},
      {"a < b = c > d", "GreaterThan(Equal(LessThan(a, b), c), d)"},
      {"a <= b >= c <> d", "NotEqual(GreaterOrEqual(LessOrEqual(a, b), c), d)"},
      {"a - b + c", "Add(Subtract(a, b), c)"},
      {"a - b - c - d", "Subtract(Subtract(Subtract(a, b), c), d)"},
      {"a * b + c * d", "Add(Multiply(a, b), Multiply(c, d))"},
      {"a / b * c % d", "Modulo(Multiply(Divide(a, b), c), d)"},
      {"a - b * c ^ d - e", "Subtract(Subtract(a, Multiply(b, Power(c, d))), e)"},
      {"a % b ^ c", "Modulo(a, Power(b, c))"},
      {"a ^ b * c", "Multiply(Power(a, b), c)"},
      {"a * b ^ c", "Multiply(a, Power(b, c))"},
      {"a ^ b ^ c ^ d", "Power(Power(Power(a, b), c), d)"},
      {"-a ^ b", "Power(Negate(a), b)"},
      {"a ^ -b", "Power(a, Negate(b))"},
      {"-2 * 3", "Multiply(Negate(2), 3)"},
      {"2 * -3", "Multiply(2, Negate(3))"},
      {"1 - -1", "Subtract(1, Negate(1))"},
      {"not a ^ b", "Power(Not(a), b)"},
      {"not a + b", "Add(Not(a), b)"},
      {"a + not b", "Add(a, Not(b))"},
      {"not not a = b", "Equal(Not(Not(a)), b)"},
      {"not -a.b", "Not(Negate(Accessor(a, b)))"},
      {"-a.b[0]", "Negate(Indexer(Accessor(a, b), 0))"},
      {"-f(x).y", "Negate(Accessor(f(x), y))"},
      {"a.b ^ c.d", "Power(Accessor(a, b), Accessor(c, d))"},
      {"(a or b) and c", "And(Or(a, b), c)"},
      {"a * (b + c)", "Multiply(a, Add(b, c))"},
      {"(a + b).c[d]", "Indexer(Accessor(Add(a, b), c), d)"},
      {"1 + if a then b else c + d", "Add(1, if(a, b, Add(c, d)))"},
      {"if a then b + 1 else c", "if(a, Add(b, 1), c)"},
      {"if a or b then c else d or e", "if(Or(a, b), c, Or(d, e))"},
      {"not if a then b else c and d", "Not(if(a, b, And(c, d)))"},
      {"a + |x| x + 1", "Add(a, |$x#0| Add(x, 1))"},
      {"a = let {x: 1} in x or b", "Equal(a, let{$x#0: 1} Or(x, b))"},
      {"[a or b, c = d][e + 1]", "Indexer([Or(a, b), Equal(c, d)], Add(e, 1))"},
      {"{k: a and b}.k", "Accessor({k: And(a, b)}, k)"},
      {"f(a, b)(c)",
       "error: unexpected token Token { span: \"(\", pos: 7, kind: LParen } at pos "
       "7, expected [\"end of input\"]"},
  };
  // The source text is added to the failure, as two rows may expect similar trees.
  for (const TextCase& c : cases) EXPECT_EQ(as_built(c.text), c.want) << c.text;
}

// Fixes the full wording, including positions and the list of expected kinds. Positions count
// characters from 0, not bytes, so a letter or an emoji of several bytes moves the position by
// one. Errors of the tokenizer come before those of the parser, because the whole text is cut into
// tokens first.
TEST(ExpressionReviewGrammar, Messages) {
  // Traced for `'😀' + 'ü' ! 1`: the first string covers 0 to 2, the plus is at 4, the second
  // string covers 6 to 8, and so `!` is at 10. In `'abc''` the two last quotes are one escaped
  // quote, which leaves the string that began at 0 open. In `a + * b` the parser goes back to
  // before the `+`, so the error names the plus at 2 and not the star at 4. The row with a longer
  // raw-string delimiter needs it because its text contains a parenthesis followed by a quote.
  const TextCase cases[] = {
      // Tokenizer: characters, not bytes, and the character in its quoted debug form.
      {"12x", R"(unexpected 'x' at pos 2, expected ["digit"])"},
      {"1.5x", R"(unexpected 'x' at pos 3, expected ["digit"])"},
      {"1e5", R"(unexpected 'e' at pos 1, expected ["digit"])"},
      {"1'a'", R"(unexpected '\'' at pos 1, expected ["digit"])"},
      {"1_", R"(unexpected '_' at pos 1, expected ["digit"])"},
      {"1²", R"(unexpected '²' at pos 1, expected ["digit"])"},
      {"'é' #", "unexpected '#' at pos 4, expected []"},
      {"'😀' + 'ü' ! 1", "unexpected '!' at pos 10, expected []"},
      {"²x", "unexpected '²' at pos 0, expected []"},
      {"a \\ b", R"(unexpected '\\' at pos 2, expected [])"},
      {"a \x01", R"(unexpected '\u{1}' at pos 2, expected [])"},
      {"a != b", "unexpected '!' at pos 2, expected []"},
      {"'abc''", "unterminated string at pos 0"},
      {"x + 'é", "unterminated string at pos 4"},
      {"'é' + 'a", "unterminated string at pos 6"},
      // Nothing can start here: only the parenthesis is expected.
      {"not", R"(unexpected end of input, expected ["LParen"])"},
      {"-", R"(unexpected end of input, expected ["LParen"])"},
      {"(", R"(unexpected end of input, expected ["LParen"])"},
      {"()", R"(unexpected token RParen at pos 1, expected ["LParen"])"},
      {"f(", R"(unexpected end of input, expected ["LParen"])"},
      {"x[", R"(unexpected end of input, expected ["LParen"])"},
      {"|x| ", R"(unexpected end of input, expected ["LParen"])"},
      {"{a: }", R"(unexpected token RBrace at pos 4, expected ["LParen"])"},
      {"count(*", R"(unexpected token Asterisk at pos 6, expected ["LParen"])"},
      {"- (1) + -",
       R"(unexpected token Token { span: "+", pos: 6, kind: Plus } at pos 6, expected ["end of input"])"},
      // Lists want their comma; the closing token is not listed.
      {"f(1", R"(unexpected end of input, expected ["Comma"])"},
      {"f(a, b c)", R"(unexpected token Identifier at pos 7, expected ["Comma"])"},
      {"{a: 1 b: 2}", R"(unexpected token Identifier at pos 6, expected ["Comma"])"},
      {"|x", R"(unexpected end of input, expected ["Comma"])"},
      {"|x,| x", R"(unexpected token Bar at pos 3, expected ["Identifier"])"},
      // Keys merge the expected kinds of their two alternatives.
      {"{", R"(unexpected end of input, expected ["Str", "Identifier"])"},
      {"let {1: 2} in x", R"(unexpected token Num at pos 5, expected ["Str", "Identifier"])"},
      {"{select: 1}", R"(unexpected token Select at pos 1, expected ["Str", "Identifier"])"},
      {"let {x 1} in x", R"(unexpected token Num at pos 7, expected ["Colon"])"},
      {"if a b", R"(unexpected token Identifier at pos 5, expected ["Then"])"},
      {"if a then b c", R"(unexpected token Identifier at pos 12, expected ["Else"])"},
      {"x[1 2]", R"(unexpected token Num at pos 4, expected ["RBracket"])"},
      {"a.1", R"(unexpected token Num at pos 2, expected ["Identifier"])"},
      {"a..b", R"(unexpected token Dot at pos 2, expected ["Identifier"])"},
      {"a.and", R"(unexpected token And at pos 2, expected ["Identifier"])"},
      {"|select| 1", R"(unexpected token Select at pos 1, expected ["Identifier"])"},
      // A failed right operand is dropped; the error shows where the enclosing rule stops.
      {"a and or b",
       R"(unexpected token Token { span: "and", pos: 2, kind: And } at pos 2, expected ["end of input"])"},
      {"a + * b",
       R"(unexpected token Token { span: "+", pos: 2, kind: Plus } at pos 2, expected ["end of input"])"},
      {"a * b + ",
       R"(unexpected token Token { span: "+", pos: 6, kind: Plus } at pos 6, expected ["end of input"])"},
      {"(a and )", R"(unexpected token And at pos 3, expected ["RParen"])"},
      {"f(a <= )", R"(unexpected token LessOrEqual at pos 4, expected ["Comma"])"},
      // Left-over tokens in their debug form; positions in characters.
      {"'ü' ü",
       R"(unexpected token Token { span: "ü", pos: 4, kind: Identifier } at pos 4, expected ["end of input"])"},
      {"'😀' )",
       R"~(unexpected token Token { span: ")", pos: 4, kind: RParen } at pos 4, expected ["end of input"])~"},
      {"1 'a\"b'",
       R"(unexpected token Token { span: "'a\"b'", pos: 2, kind: Str } at pos 2, expected ["end of input"])"},
      {"1 'a\\b'",
       R"(unexpected token Token { span: "'a\\b'", pos: 2, kind: Str } at pos 2, expected ["end of input"])"},
      {"1 'it''s'",
       R"(unexpected token Token { span: "'it''s'", pos: 2, kind: Str } at pos 2, expected ["end of input"])"},
      {"x\u3000<=\u00a0y >=",
       R"(unexpected token Token { span: ">=", pos: 7, kind: GreaterOrEqual } at pos 7, expected ["end of input"])"},
      {"a not in [1]",
       R"(unexpected token Token { span: "not", pos: 2, kind: Not } at pos 2, expected ["end of input"])"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(message(c.text), c.want) << c.text;
}

// Numbers are handed out in one running count over the whole expression and are not reused by
// sibling scopes, so two parameters with the same name stay apart. A name is looked up from the
// innermost scope outwards, and one that no scope binds stays a plain member name.
TEST(ExpressionReviewGrammar, ParameterNumberingAcrossNestedScopes) {
  // Traced for the first row: `f` and `g` get 0 and 1 on entry, then `x` gets 2 and `y` gets 3.
  // The `f` inside the second lambda stays a plain name, since a bound node does not see the names
  // of its own block. For the same reason `x + 1` in the third row reads the outer `x`, number 0,
  // while the body reads number 1. With `x` bound twice both bindings show the later number, 1. An
  // inner `p` hides the outer one, hence `$p#3` in the row with two lambdas over `p`.
  const TextCase cases[] = {
      // Binding names are numbered on entering the block, before its bound nodes.
      {"let {f: |x| x, g: |y| f} in g", "let{$f#0: |$x#2| $x#2, $g#1: |$y#3| f} $g#1"},
      {"let {a: 1} in let {b: a} in |c| a + b + c",
       "let{$a#0: 1} let{$b#1: $a#0} |$c#2| Add(Add($a#0, $b#1), $c#2)"},
      {"|x| let {x: x + 1, y: x} in x + y",
       "|$x#0| let{$x#1: Add($x#0, 1), $y#2: $x#0} Add($x#1, $y#2)"},
      {"let {x: 1, x: 2} in x", "let{$x#1: 1, $x#1: 2} $x#1"},
      {"[|a| a, |b| b, |a| a]", "[|$a#0| $a#0, |$b#1| $b#1, |$a#2| $a#2]"},
      {"if (|a| a) then |b| b else |c| c", "if(|$a#0| $a#0, |$b#1| $b#1, |$c#2| $c#2)"},
      // Object members are walked in name order, not source order.
      {"{z: |a| a, b: |c| c}", "{b: |$c#0| $c#0, z: |$a#1| $a#1}"},
      {"f(|a| a)[|b| b]", "Indexer(f(|$a#0| $a#0), |$b#1| $b#1)"},
      // Chains are balanced before numbering; the order of the terms is kept.
      {"(|a| a) or (|b| b) or (|c| c)", "Or(|$a#0| $a#0, Or(|$b#1| $b#1, |$c#2| $c#2))"},
      // A parameter is visible in nested lambdas, blocks, conditions and member values.
      {"|p| {k: p, l: [p]}", "|$p#0| {k: $p#0, l: [$p#0]}"},
      {"|p| if p then let {q: p} in q else p.m",
       "|$p#0| if($p#0, let{$q#1: $p#0} $q#1, Accessor($p#0, m))"},
      {"|p| |q| let {r: p} in |p| p + q + r",
       "|$p#0| |$q#1| let{$r#2: $p#0} |$p#3| Add(Add($p#3, $q#1), $r#2)"},
      // A name outside every scope that binds it stays a member of the input.
      {"(|x| x) + x", "Add(|$x#0| $x#0, x)"},
      {"let {x: x} in x", "let{$x#0: x} $x#0"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(numbered(c.text), c.want) << c.text;
}

// The same numbers reach the intermediate form and its text.
TEST(ExpressionReviewGrammar, NumberedParametersInTheTextForm) {
  // The text form drops the names and keeps the numbers, so a wrong number would now point at
  // another variable. In the second row the outer `x` is `$0` and the one bound by the block is
  // `$1`; the body adds `$1` and `$2`.
  const TextCase cases[] = {
      {"let {f: |x| x, g: |y| f} in g", "let {$0: |$2| $2,$1: |$3| f} in $1"},
      {"|x| let {x: x + 1, y: x} in x + y", "|$0| let {$1: $0 + 1,$2: $0} in $1 + $2"},
      {"|a, b| f(|c| a + c, b)", "|$0, $1| f(|$2| $0 + $2, $1)"},
  };
  for (const TextCase& c : cases) {
    auto parsed = parse_expression(c.text);
    // Stops the test here, because the next step moves the parsed tree out of the result.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    auto e = into_intermediate(std::move(*parsed));
    ASSERT_TRUE(e.has_value()) << c.text;
    // A tree without a text form becomes a visible placeholder and fails the comparison instead of
    // being read as an empty result.
    EXPECT_EQ(to_source(*e).value_or("<unwritable>"), c.want) << c.text;
  }
}

}  // namespace
}  // namespace oskel::expr
