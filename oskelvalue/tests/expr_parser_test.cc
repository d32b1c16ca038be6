/*
 * Runs expression text through the parser and compares the resulting trees, by their sexpr text,
 * or the error messages. raw() stops after parse_expression_tokens, while parsed() and
 * message_of() take the full path of parse_expression, which also rebalances and/or chains and
 * numbers lambda parameters, so one text can give different trees in the two tables. The nesting
 * limit is a process-wide setting that a thread reads at its first parse and then keeps. Tests
 * that set it therefore parse on new threads and put it back to nullopt at the end. The depth
 * metrics are shared as well, so they are checked against earlier readings or lower bounds.
 */
#include <gtest/gtest.h>

#include "expr_test_support.h"
#include "oskel/testing/bounded_stack.h"

#include <string>

#include <thread>

#include "oskel/std/panic.h"
#include "oskel/value/expr/normalize.h"
#include "oskel/value/expr/parameters.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/json_form.h"
#include "oskel/value/expr/rewrite.h"
#include "oskel/value/expr/text_form.h"
#include "oskel/value/expr/tokenizer.h"

namespace oskel::expr {
namespace {

using PE = ParsedExpression;

// Parses on a fresh thread, so that the thread's copy of the nesting limit is read anew.
template <class F>
void on_fresh_thread(F&& f) {
  // The join lets callables capture the caller's locals by reference and makes successive calls
  // run one after another.
  std::thread t(std::forward<F>(f));
  t.join();
}

// A tokenizer failure gets its own prefix, so a table row shows which stage refused the text.
// Parameters are not numbered yet: they print with id 0, and their uses in the body stay plain
// names.
std::string raw(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return "tokenize error: " + tokens.error().message();
  auto r = parse_expression_tokens(*tokens);
  return r ? sexpr(*r) : "error: " + r.error().message();
}

std::string parsed(std::string_view text) {
  auto r = parse_expression(text);
  return r ? sexpr(*r) : "error: " + r.error().message();
}

// The "parsed: " prefix makes a text that wrongly succeeds fail the comparison with its tree on
// show.
std::string message_of(std::string_view text) {
  auto r = parse_expression(text);
  return r ? "parsed: " + sexpr(*r) : r.error().message();
}

TEST(ExpressionParser, ErrorMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A token left over after a complete expression is printed whole, with span, pos and kind; one
  // refused inside a construct is named by its kind alone. In "1 +" the operand is missing, so 1
  // stands as the expression and the + at 2 is left over, whereas in "(1 +)" the same + is refused
  // at 3 because the parenthesis wants RParen. Tokenizer errors for a stray character carry an
  // empty expected list. In the row with accents, 'é' takes three characters but four bytes, so
  // the second literal is at 4.
  const Case cases[] = {
      {"", R"(unexpected end of input, expected ["LParen"])"},
      {"   ", R"(unexpected end of input, expected ["LParen"])"},
      {")", R"(unexpected token RParen at pos 0, expected ["LParen"])"},
      {"1 2",
       R"(unexpected token Token { span: "2", pos: 2, kind: Num } at pos 2, expected ["end of input"])"},
      {"1 +",
       R"(unexpected token Token { span: "+", pos: 2, kind: Plus } at pos 2, expected ["end of input"])"},
      {"(1", R"(unexpected end of input, expected ["RParen"])"},
      {"a.", R"(unexpected end of input, expected ["Identifier"])"},
      {"f(1,)", R"(unexpected token RParen at pos 4, expected ["LParen"])"},
      {"'abc", "unterminated string at pos 0"},
      {"a ! b", "unexpected '!' at pos 2, expected []"},
      {"a like 'x'",
       R"(unexpected token Token { span: "like", pos: 2, kind: Like } at pos 2, expected ["end of input"])"},
      {"if a then b", R"(unexpected end of input, expected ["Else"])"},
      {"let {x: 1} x", R"(unexpected token Identifier at pos 11, expected ["In"])"},
      {"f(a b)", R"(unexpected token Identifier at pos 4, expected ["Comma"])"},
      {"{a 1}", R"(unexpected token Num at pos 3, expected ["Colon"])"},
      {"x.select", R"(unexpected token Select at pos 2, expected ["Identifier"])"},
      {"[1, 2", R"(unexpected end of input, expected ["Comma"])"},
      {"(1 +)", R"(unexpected token Plus at pos 3, expected ["RParen"])"},
      {"f(a,)", R"(unexpected token RParen at pos 4, expected ["LParen"])"},
      {"[1,]", R"(unexpected token RBracket at pos 3, expected ["LParen"])"},
      {"{a: 1,}", R"(unexpected token RBrace at pos 6, expected ["Str", "Identifier"])"},
      {"{1: 2}", R"(unexpected token Num at pos 1, expected ["Str", "Identifier"])"},
      {"- -1", R"(unexpected token Minus at pos 2, expected ["LParen"])"},
      {"-not x", R"(unexpected token Not at pos 1, expected ["LParen"])"},
      {"Count(*)", R"(unexpected token Asterisk at pos 6, expected ["LParen"])"},
      {"count(* , 1)", R"(unexpected token Asterisk at pos 6, expected ["LParen"])"},
      {"sum(distinct a)", R"(unexpected token Distinct at pos 4, expected ["LParen"])"},
      {"a in [1]",
       R"(unexpected token Token { span: "in", pos: 2, kind: In } at pos 2, expected ["end of input"])"},
      {"|x y", R"(unexpected token Identifier at pos 3, expected ["Comma"])"},
      {"|1| x", R"(unexpected token Num at pos 1, expected ["Identifier"])"},
      {"let {x: 1}", R"(unexpected end of input, expected ["In"])"},
      {"let x", R"(unexpected token Identifier at pos 4, expected ["LBrace"])"},
      {"if", R"(unexpected end of input, expected ["LParen"])"},
      {"x[1", R"(unexpected end of input, expected ["RBracket"])"},
      // Positions count characters, lengths of spans bytes (not shown).
      {"'é' 'ü'",
       R"(unexpected token Token { span: "'ü'", pos: 4, kind: Str } at pos 4, expected ["end of input"])"},
      {"f(x) \"", "unexpected '\"' at pos 5, expected []"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

TEST(ExpressionParser, ErrorValueFields) {
  auto r = parse_expression("f(a b)");
  ASSERT_FALSE(r.has_value());
  // The b of "f(a b)" stands at position 4 and is one character long; after the argument a, only a
  // comma would have been named as expected.
  EXPECT_EQ(r.error(), ParseError(UnexpectedToken{"Identifier", 4, 1, {"Comma"}}));
  EXPECT_EQ(
      r.error().debug(),
      R"(UnexpectedToken { description: "Identifier", pos: 4, len: 1, expected: ["Comma"] })");
  // The general Error keeps the ParseError as its detail, so a caller holding only the Error can
  // still get at position and expected tokens.
  Error e = r.error().to_error();
  EXPECT_TRUE(e.is(kParseErrorDomain));
  EXPECT_EQ(e.message(), r.error().message());
  ASSERT_NE(e.detail<ParseError>(), nullptr);
  EXPECT_EQ(*e.detail<ParseError>(), r.error());
}

TEST(ExpressionParser, TreesAsBuilt) {
  struct Case {
    std::string_view text;
    std::string_view tree;
  };
  // Binary operators group to the left, ^ included, so 2 ^ 3 ^ 2 is (2 ^ 3) ^ 2. Prefix - and not
  // bind tighter than any binary operator here but looser than member access: -2^2 negates the 2
  // first, while -a.b negates the member. Only count(distinct a) with exactly one argument becomes
  // count_distinct; with none or two the word is dropped. A repeated object key keeps its last
  // value, and numbers keep their spelling, as in 007 and 1.50.
  const Case cases[] = {
      {"1 + 2 * 3 ^ 2", "Add(1, Multiply(2, Power(3, 2)))"},
      {"2 ^ 3 ^ 2", "Power(Power(2, 3), 2)"},
      {"a - b - c", "Subtract(Subtract(a, b), c)"},
      {"not a = b", "Equal(Not(a), b)"},
      {"not a and b", "And(Not(a), b)"},
      {"-2^2", "Power(Negate(2), 2)"},
      {"-a.b", "Negate(Accessor(a, b))"},
      {"-(1)", "Negate(1)"},
      {"not not x", "Not(Not(x))"},
      {"not -x", "Not(Negate(x))"},
      {"a = b = c", "Equal(Equal(a, b), c)"},
      {"a <> b and c <= d or e >= f",
       "Or(And(NotEqual(a, b), LessOrEqual(c, d)), GreaterOrEqual(e, f))"},
      {"a < b > c", "GreaterThan(LessThan(a, b), c)"},
      {"a % b / c * d", "Multiply(Divide(Modulo(a, b), c), d)"},
      {"a or b or c", "Or(Or(a, b), c)"},
      {"x", "x"},
      {"this()", "this()"},
      {"x['y z']", "Indexer(x, 'y z')"},
      {"count(*)", "count(*)"},
      {"count(distinct a)", "count_distinct(a)"},
      {"count(distinct a, b)", "count(a, b)"},
      {"count(distinct)", "count()"},
      {"count()", "count()"},
      {"'it''s'", "'it''s'"},
      {"''", "''"},
      {"007 + 1.50", "Add(007, 1.50)"},
      {"{b: 1, a: 2, b: 3}", "{a: 2, b: 3}"},
      {"{'x y': 1, \"\": 2}", "tokenize error: unexpected '\"' at pos 11, expected []"},
      {"{'x y': 1}", "{x y: 1}"},
      {"|x, y| x + y", "|$x#0, $y#0| Add(x, y)"},
      {"|| 1", "|| 1"},
      {"|x, x| x", "|$x#0, $x#0| x"},
      {"let {x: 1, 'y': 2} in x + y", "let{$x#0: 1, $y#0: 2} Add(x, y)"},
      {"if a then 1 else 2 + 3", "if(a, 1, Add(2, 3))"},
      {"f(xs, |x| x + 1, y)", "f(xs, |$x#0| Add(x, 1), y)"},
      {"f()", "f()"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"'abc'.x", "Accessor('abc', x)"},
      {"[1, 2][0]", "Indexer([1, 2], 0)"},
      {"f(x).y", "Accessor(f(x), y)"},
      {"(a)[0]", "Indexer(a, 0)"},
      {"{a: 1}.a", "Accessor({a: 1}, a)"},
      {"this().x", "x"},
      {"a(1, 2, 3, 4, 5)", "a(1, 2, 3, 4, 5)"},
      {"true and false or null", "Or(And(true, false), null)"},
      {"@t >= now() - 1", "GreaterOrEqual(@t, Subtract(now(), 1))"},
  };
  for (const Case& c : cases) EXPECT_EQ(raw(c.text), c.tree) << c.text;
  // x.y.z: the member z of the member y of the member x of this().
  EXPECT_EQ(raw("x.y.z"), "Accessor(Accessor(x, y), z)");
}

TEST(ExpressionParser, ArgumentListForms) {
  // Runs past four arguments on purpose: form() equals the count up to 4 and stays there, and the
  // rest go to the tail. Six arguments give form 4 and a tail of 2.
  for (size_t n = 0; n <= 6; ++n) {
    std::string text = "f(";
    for (size_t i = 0; i < n; ++i) text += (i ? ", " : "") + std::to_string(i);
    text += ")";
    auto r = parse_expression(text);
    ASSERT_TRUE(r.has_value()) << text;
    const auto& args = r->as<PE::Call>().args;
    EXPECT_EQ(args.size(), n);
    EXPECT_EQ(args.form(), static_cast<int>(std::min<size_t>(n, 4)));
    EXPECT_EQ(args.tail().size(), n > 4 ? n - 4 : 0);
    // The counter advances inside the callback, so the visit must yield the arguments in text
    // order, tail included.
    size_t i = 0;
    args.for_each(
        [&](const PE& a) { EXPECT_EQ(a.as<Constant>().num_text(), std::to_string(i++)); });
  }
}

// Chains of one operator are flattened, parentheses included, and rebuilt by halving with the odd
// operand on the right: five operands split into two and three. A different operator inside counts
// as one operand, so a and (b or c) and d has three.
TEST(ExpressionParser, ParseExpressionNormalisesAndNumbers) {
  struct Case {
    std::string_view text;
    std::string_view tree;
  };
  // Ids start at 0 for each parse and go to an outer parameter list before the lambdas in its
  // body, and the innermost name wins. With a name repeated in one list, as in |x, x| x, every
  // mention shows the last id, 1. A let value does not see the names of its own block: in let {a:
  // 1, b: a} the second a stays free, and in |a| let {a: a} in a it means the lambda's #0. A bare
  // x is the member x of this(), so this().x resolves to the parameter too, but this(1).x and
  // THIS().x do not.
  const Case cases[] = {
      {"a or b or c", "Or(a, Or(b, c))"},
      {"a or b or c or d", "Or(Or(a, b), Or(c, d))"},
      {"a and (b and c) and d", "And(And(a, b), And(c, d))"},
      {"a and (b or c) and d", "And(a, And(Or(b, c), d))"},
      {"f(a and b and c)", "f(And(a, And(b, c)))"},
      {"a or b or c or d or e", "Or(Or(a, b), Or(c, Or(d, e)))"},
      {"|x, y| x + y", "|$x#0, $y#1| Add($x#0, $y#1)"},
      {"|x| |y| x + y", "|$x#0| |$y#1| Add($x#0, $y#1)"},
      {"|x| (|x| x)", "|$x#0| |$x#1| $x#1"},
      {"|x| f(x, |x| x, x)", "|$x#0| f($x#0, |$x#1| $x#1, $x#0)"},
      {"|x, x| x", "|$x#1, $x#1| $x#1"},
      {"|x| y", "|$x#0| y"},
      {"|x| x.y", "|$x#0| Accessor($x#0, y)"},
      {"|y| x.y", "|$y#0| Accessor(x, y)"},
      {"|x| this().x", "|$x#0| $x#0"},
      {"|x| this(1).x", "|$x#0| Accessor(this(1), x)"},
      {"|x| THIS().x", "|$x#0| Accessor(THIS(), x)"},
      {"let {a: 1, b: a} in b", "let{$a#0: 1, $b#1: a} $b#1"},
      {"let {a: |x| x} in (|y| y + a)", "let{$a#0: |$x#1| $x#1} |$y#2| Add($y#2, $a#0)"},
      {"|a| let {a: a} in a", "|$a#0| let{$a#1: $a#0} $a#1"},
      {"let {} in 1", "let{} 1"},
      {"|p| p and q and p", "|$p#0| And($p#0, And(q, $p#0))"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.tree) << c.text;
}

TEST(ExpressionParser, NumberingCounterIsSharedAndDisjoint) {
  auto tokens = tokenize("|x| |y| x");
  ASSERT_TRUE(tokens.has_value());
  auto first = parse_expression_tokens(*tokens);
  auto second = parse_expression_tokens(*tokens);
  ASSERT_TRUE(first && second);
  // The counter is passed by reference and holds the next free id. From 5, the first tree takes 5
  // and 6, the second 7 and 8, and 9 is left for whoever comes next.
  uint64_t counter = 5;
  auto a = assign_parameter_ids(normalize_parsed(std::move(*first)), counter, nullptr);
  auto b = assign_parameter_ids(normalize_parsed(std::move(*second)), counter, nullptr);
  EXPECT_EQ(sexpr(a), "|$x#5| |$y#6| $x#5");
  EXPECT_EQ(sexpr(b), "|$x#7| |$y#8| $x#7");
  EXPECT_EQ(counter, 9u);

  // No lambdas: unchanged tree, unchanged counter.
  auto plain = parse_expression_tokens(*tokenize("a + f(b)"));
  ASSERT_TRUE(plain);
  // Taken before the move below, which gives the original tree away.
  PE copy = *plain;
  PE numbered = assign_parameter_ids(std::move(*plain), counter, nullptr);
  EXPECT_EQ(numbered, copy);
  EXPECT_EQ(counter, 9u);

  // An enclosing scope resolves names from outside.
  ParameterScope outer{{"z", 42}};
  auto inner = parse_expression_tokens(*tokenize("z + w"));
  // z is found in the outer scope and takes its id 42; w is found nowhere and stays a plain name.
  EXPECT_EQ(sexpr(assign_parameter_ids(std::move(*inner), counter, &outer)), "Add($z#42, w)");
}

// These trees are built by hand with a star where a named parameter belongs. Numbering panics on
// them instead of returning an error, and catch_panic turns the panic into a value whose message
// can be compared.
TEST(ExpressionParser, NumberingStopsOnBrokenTrees) {
  uint64_t counter = 0;
  auto lambda = catch_panic([&] {
    return assign_parameter_ids(PE::lambda({ParsedVariable::star()}, PE()), counter, nullptr);
  });
  ASSERT_FALSE(lambda.has_value());
  EXPECT_EQ(lambda.error().message(), "valid syntax only produces parameters in lambda arg list");
  auto block = catch_panic([&] {
    return assign_parameter_ids(PE::block({{ParsedVariable::star(), PE()}}, PE()), counter,
                                nullptr);
  });
  ASSERT_FALSE(block.has_value());
  EXPECT_EQ(block.error().message(), "valid syntax only produces parameters in lambda arg list");
}

TEST(ExpressionParser, NormaliseLongChainIsBalanced) {
  std::string text = "a0";
  for (int i = 1; i < 1000; ++i) text += " or a" + std::to_string(i);
  auto r = parse_expression(text);
  ASSERT_TRUE(r.has_value());
  // Walk the leftmost and rightmost paths; collect leaves in order.
  std::vector<std::string> leaves;
  size_t max_depth = 0;
  // An explicit stack of pointers into the tree, so the walk itself does not recurse; r has to
  // stay alive and unmoved until it ends.
  std::vector<std::pair<const PE*, size_t>> stack{{&*r, 0}};
  while (!stack.empty()) {
    // Copies the entry, because pop_back destroys the element on the stack.
    auto [n, d] = stack.back();
    stack.pop_back();
    if (n->is_operator_call(Operator::Or)) {
      const auto& args = n->as<PE::Call>().args;
      ASSERT_EQ(args.size(), 2u);
      // The right operand is pushed first so that the left one is popped first, which makes the
      // leaves come out in text order.
      stack.push_back({&args[1], d + 1});
      stack.push_back({&args[0], d + 1});
    } else {
      leaves.push_back(n->as<PE::Accessor>().name);
      max_depth = std::max(max_depth, d);
    }
  }
  ASSERT_EQ(leaves.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(leaves[i], "a" + std::to_string(i));
  // Ten is the least height possible for 1000 leaves, since 2^9 = 512 is too few and 2^10 = 1024
  // is enough. A left-grouped chain would reach 999.
  EXPECT_EQ(max_depth, 10u);
}

TEST(ExpressionParser, BalancedBuilder) {
  // Builds the member n of this(), the form that sexpr prints as a bare name, so the expected
  // trees stay short.
  auto leaf = [](std::string n) {
    return PE::accessor(PE::call(ParsedCallTarget::function("this"), std::vector<PE>{}), n);
  };
  const auto target = ParsedCallTarget::function("j");
  // A single operand comes back as it is, with no call around it. From two on, the left half is
  // rounded down: three split into one and two, five into two and three.
  std::vector<std::pair<int, std::string>> cases = {
      {1, "a"},
      {2, "j(a, b)"},
      {3, "j(a, j(b, c))"},
      {4, "j(j(a, b), j(c, d))"},
      {5, "j(j(a, b), j(c, j(d, e)))"},
  };
  for (auto& [n, want] : cases) {
    std::vector<PE> ops;
    for (int i = 0; i < n; ++i) ops.push_back(leaf(std::string(1, static_cast<char>('a' + i))));
    EXPECT_EQ(sexpr(balanced_binary_from_operands(std::move(ops), target)), want);
  }
  // No operands means no tree to return, so the builder panics here rather than giving an empty
  // result.
  auto r = catch_panic([&] { return balanced_binary_from_operands(std::vector<PE>{}, target); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "internal error: entered unreachable code");
}

TEST(ExpressionParser, NestingLimit) {
  struct Case {
    std::optional<uint64_t> limit;
    std::string_view text;
    bool ok;
  };
  // The whole expression takes one level, and each parenthesis, argument, array item, object
  // value, index, lambda body, branch or let part inside it takes one more. The limit is
  // inclusive: "(1)" needs 2 and passes at 2, "((1))" needs 3 and fails, and 0 refuses even "1". A
  // let inside a then branch needs 3, as the two rows with limits 2 and 3 show.
  const Case cases[] = {
      {2, "((1))", false},
      {2, "(1)", true},
      {2, "f(1)", true},
      {2, "f(g(1))", false},
      {2, "not not not not 1", true},  // prefix `not` is not counted against the limit
      {2, "a.b.c.d + 1 * 2", true},    // nor are postfix and infix chains
      {0, "1", false},
      {1, "1 + 2 * x.y", true},
      {1, "[1]", false},
      {1, "{a: 1}", false},
      {1, "x[0]", false},
      {1, "|x| x", false},
      {1, "if a then b else c", false},
      {1, "let {a: 1} in a", false},
      {2, "if a then let {x: 1} in x else c", false},
      {3, "if a then let {x: 1} in x else c", true},
      {std::nullopt, "((((((((((1))))))))))", true},
  };
  for (const Case& c : cases) {
    // Every row needs a thread of its own, since a thread that has parsed once would go on using
    // the limit of an earlier row.
    on_fresh_thread([&] {
      set_expression_nesting_limit(c.limit);
      const uint64_t overflow_before = expr_depth_overflow_count();
      const uint64_t max_before = expr_depth_max();
      auto r = parse_expression(c.text);
      EXPECT_EQ(r.has_value(), c.ok) << c.text;
      if (!c.ok) {
        EXPECT_EQ(r.error().message(), "maximum expression complexity reached") << c.text;
        // At least one more, since how often a single refused parse counts is left open.
        EXPECT_GE(expr_depth_overflow_count(), overflow_before + 1) << c.text;
      }
      // Without a limit neither metric moves. The exact comparison works because no other thread
      // of this test parses at the same time.
      if (!c.limit) {
        EXPECT_EQ(expr_depth_overflow_count(), overflow_before);
        EXPECT_EQ(expr_depth_max(), max_before);
      } else if (c.ok) {
        EXPECT_GE(expr_depth_max(), 1u);
      }
    });
  }
  on_fresh_thread([] {
    set_expression_nesting_limit(2);
    EXPECT_TRUE(parse_expression("(1)").has_value());
    // "(1)" reaches level 2. The maximum is shared by the process and may already be higher from
    // earlier parses, hence a lower bound.
    EXPECT_GE(expr_depth_max(), 2u);
  });
  // The setting outlives the threads above; left at 2, it would be picked up by any thread that
  // parses for the first time in a later test.
  set_expression_nesting_limit(std::nullopt);
}

TEST(ExpressionParser, OverflowWinsOverOtherErrors) {
  on_fresh_thread([] {
    set_expression_nesting_limit(1);
    // The overflow inside the dropped right operand still decides the result.
    auto r = parse_expression("a + f(1) )");
    ASSERT_FALSE(r.has_value());
    // The argument of f lies on level 2 and breaks the limit of 1. If that were treated as a mere
    // missing operand, the + would be left over and reported as an unexpected token, as for "1 +".
    EXPECT_EQ(r.error(), ParseError(MaximumDepth{}));
  });
  set_expression_nesting_limit(std::nullopt);
}

TEST(ExpressionParser, ThreadKeepsItsFirstLimit) {
  // Set before the thread starts, so that its first parse surely finds no limit.
  set_expression_nesting_limit(std::nullopt);
  on_fresh_thread([] {
    EXPECT_TRUE(parse_expression("((1))").has_value());  // reads "no limit"
    set_expression_nesting_limit(1);
    EXPECT_TRUE(parse_expression("((1))").has_value());  // still no limit on this thread
    // This thread starts after the limit became 1 and has no earlier reading, so it refuses the
    // text that its parent still accepts.
    std::thread([] { EXPECT_FALSE(parse_expression("((1))").has_value()); }).join();
  });
  set_expression_nesting_limit(std::nullopt);
}

// Parses run on many threads at once, sharing only the limit setting and the two metrics.
TEST(ExpressionParser, ConcurrentParsesShareOnlyTheSettingAndMetrics) {
  set_expression_nesting_limit(std::nullopt);
  const uint64_t overflow_before = expr_depth_overflow_count();
  std::vector<std::thread> threads;
  // The workers only count mismatches; one check after the joins reports them. The counter is
  // captured by reference, so all threads must be joined before it goes out of scope.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      // Half of the threads set the limit while others may not have parsed yet, so an odd thread
      // ends up with either no limit or 3, depending on timing.
      if (t % 2 == 0) set_expression_nesting_limit(3);
      for (int i = 0; i < 200; ++i) {
        // Needs exactly three levels, the whole, the argument and the lambda body, so it must
        // parse under either limit. The parameter is #0 every time because numbering starts afresh
        // with each parse.
        auto ok = parse_expression("a = " + std::to_string(i) + " and f(|x| x + 1)");
        if (!ok ||
            sexpr(*ok) != "And(Equal(a, " + std::to_string(i) + "), f(|$x#0| Add($x#0, 1)))") {
          ++wrong;
        }
        auto deep = parse_expression("((((((((1))))))))");
        // Asks for the limit this thread kept, not the shared setting, which another thread may
        // have changed since. Eight parentheses plus the whole make nine levels, so the parse
        // succeeds just when there is no limit or one of at least 9.
        const std::optional<uint64_t> limit = thread_expression_nesting_limit();
        if (deep.has_value() != (!limit || *limit >= 9)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(expr_depth_overflow_count(), overflow_before);
  set_expression_nesting_limit(std::nullopt);
}

TEST(ExpressionParser, MetricDescriptors) {
  auto d = parser_metric_descriptors();
  // Stops the test before the indexing below if the list has another size. The order is part of
  // the check: the overflow counter first, then the maximum.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].name, "QUERY_PARSER_EXPR_DEPTH_OVERFLOW");
  EXPECT_EQ(d[0].kind, runtime::MetricKind::kCounter);
  EXPECT_EQ(d[1].name, "QUERY_PARSER_EXPR_DEPTH_MAX");
  EXPECT_EQ(d[1].kind, runtime::MetricKind::kMax);
  EXPECT_EQ(d[1].value, expr_depth_max());
  // Compared character by character, so the line break and the spaces after it belong to the
  // expected text.
  EXPECT_EQ(d[0].description,
            "An expression passed to the query parser was rejected because of deep nesting, which "
            "would\n       otherwise be at risk of causing stack overflow");
}

// Deep input must be refused with an error value, never exhaust the stack, with or without a
// configured limit.
TEST(ExpressionParser, DeepInputIsRefusedNotFatal) {
  constexpr int kN = 100000;
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    out.reserve(s.size() * n);
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string parens = repeat("(", kN) + "1" + repeat(")", kN);
  const std::string nots = repeat("not ", kN) + "x";
  // Sums, members and indexes do not nest in the text, but each link puts one more level on the
  // left of the tree. They are refused for the height of the tree, not for nested brackets.
  const std::string sums = "1" + repeat("+1", kN);
  const std::string members = "x" + repeat(".y", kN);
  const std::string indexes = "x" + repeat("[0]", kN);
  const std::string calls = repeat("f(", kN) + repeat(")", kN);
  const std::string arrays = repeat("[", kN) + repeat("]", kN);
  const std::string lambdas = repeat("|x| ", kN) + "x";
  const std::string negated_parens = repeat("-(", kN) + "1" + repeat(")", kN);
  const std::string mixed = repeat("a or (", kN) + "b" + repeat(")", kN);
  // The missing closers never come up: the depth is refused on the way down, before the end of the
  // text is reached.
  const std::string unclosed = repeat("(", kN);
  // 1u << 30 lies far above the 100000 repeats, so a configured limit cannot be what refuses these
  // texts. The built-in bounds must do it in both rounds, with the same message.
  for (std::optional<uint64_t> limit :
       {std::optional<uint64_t>(), std::optional<uint64_t>(1u << 30)}) {
    on_fresh_thread([&] {
      set_expression_nesting_limit(limit);
      // Pointers avoid copying these long strings into the list.
      for (const std::string* text : {&parens, &nots, &sums, &members, &indexes, &calls, &arrays,
                                      &lambdas, &negated_parens, &mixed, &unclosed}) {
        auto r = parse_expression(*text);
        // A failed ASSERT leaves only the lambda, which skips the remaining texts for this limit.
        // The prefix of 20 characters keeps the failure output short.
        ASSERT_FALSE(r.has_value()) << text->substr(0, 20);
        EXPECT_EQ(r.error().message(), "maximum expression complexity reached")
            << text->substr(0, 20);
      }
    });
  }
  set_expression_nesting_limit(std::nullopt);
}

TEST(ExpressionParser, LongFlatChainsAreAccepted) {
  // Long `and`/`or` chains are balanced, so they stay within the height bound.
  std::string ors = "a0";
  // Halving 20000 operands gives a tree of only 15 levels, as 2^14 = 16384 is too few leaves and
  // 2^15 is enough. The same number of + signs would be refused.
  for (int i = 1; i < 20000; ++i) ors += " or a" + std::to_string(i % 10);
  auto r = parse_expression(ors);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  // A chain that fails after it was built is released without recursion.
  auto bad = parse_expression(ors + " )");
  ASSERT_FALSE(bad.has_value());

  // Nesting just below the bound parses; the tree converts and is released.
  std::string nested;
  // Opens kMaxParseRecursion - 2 parentheses. Adding on the left instead of subtracting on the
  // right keeps the unsigned arithmetic from wrapping if the bound were tiny.
  for (uint32_t i = 0; i + 2 < kMaxParseRecursion; ++i) nested += "(";
  nested += "1";
  for (uint32_t i = 0; i + 2 < kMaxParseRecursion; ++i) nested += ")";
  EXPECT_TRUE(parse_expression(nested).has_value());

  std::string sums = "1";
  // Adds kMaxTreeHeight - 1 links, which still parse. The next check adds two more, so the result
  // for exactly one more is left open.
  for (uint32_t i = 0; i + 1 < kMaxTreeHeight; ++i) sums += "+1";
  EXPECT_TRUE(parse_expression(sums).has_value());
  EXPECT_FALSE(parse_expression(sums + "+1+1").has_value());
}

// The deepest trees the parser accepts go through every pass on a bounded stack: the bounds keep
// the stack use fixed, whatever the text.
TEST(ExpressionParser, DeepestAcceptedTreesFitABoundedStack) {
  constexpr size_t kStack = 1u << 20;
  // The same depth that LongFlatChainsAreAccepted shows to parse. Changing either bound changes
  // these texts with it, so the stack below must still suffice.
  const uint32_t n = kMaxParseRecursion - 2;
  std::vector<std::string> texts;
  texts.push_back(std::string(n, '(') + "1" + std::string(n, ')'));
  std::string calls;
  for (uint32_t i = 0; i < n; ++i) calls += "f(x, ";
  calls += "1";
  for (uint32_t i = 0; i < n; ++i) calls += ")";
  texts.push_back(calls);
  std::string nots;
  // Prefix not is free under the configured limit but not under the built-in bounds, so its chain
  // is sized from them as well.
  for (uint32_t i = 0; i + 3 < kMaxParseRecursion; ++i) nots += "not ";
  texts.push_back(nots + "x");
  std::string sums = "x";
  for (uint32_t i = 0; i + 3 < kMaxTreeHeight; ++i) sums += "+1";
  texts.push_back(sums);
  std::string lambdas;
  // All names differ and the body uses a0, the outermost, so numbering has to resolve it across
  // all n nested scopes.
  for (uint32_t i = 0; i < n; ++i) lambdas += "|a" + std::to_string(i) + "| ";
  texts.push_back(lambdas + "a0");
  for (const std::string& text : texts) {
    // The trees are created and destroyed inside the callable, so their release has to fit the
    // bounded stack as well as each pass.
    oskel::testing::on_bounded_stack(kStack, [&text] {
      auto parsed = parse_expression(text);
      ASSERT_TRUE(parsed.has_value()) << text.substr(0, 30) << ": " << parsed.error().message();
      // Copy and comparison come first because into_intermediate consumes the parsed tree.
      ParsedExpression copy = *parsed;
      EXPECT_EQ(copy, *parsed);
      auto e = into_intermediate(std::move(*parsed));
      ASSERT_TRUE(e.has_value());
      std::string source;
      EXPECT_TRUE(display_source(*e, source));
      EXPECT_FALSE(to_json(*e).empty());
      Expression renumbered = renumber_parameters(*e);
      // Renumbering may change parameter ids, so only the kind of the root is compared; the point
      // is that the pass gets through the full depth.
      EXPECT_EQ(renumbered.kind(), e->kind());
    });
  }
}

// The function gets the text between the quotes. A doubled quote becomes one, so four become two,
// and a lone quote is kept as it is.
TEST(ExpressionParser, UnescapeStringLiteral) {
  EXPECT_EQ(unescape_string_literal("it''s"), "it's");
  EXPECT_EQ(unescape_string_literal("''''"), "''");
  EXPECT_EQ(unescape_string_literal("a'b"), "a'b");
  EXPECT_EQ(unescape_string_literal(""), "");
}

}  // namespace
}  // namespace oskel::expr
