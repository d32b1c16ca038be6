/*
 * Exercises expression trees beyond parsing: constants and their conversion to values and text,
 * copying and releasing trees, and the passes that rewrite them. Trees come either from source
 * text, through the parser and into_intermediate, or from small builders when a test needs chosen
 * parameter or column numbers. Results are mostly compared as source text, and by tree equality
 * where a pass should leave its input as it was.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "oskel/std/panic.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/rewrite.h"
#include "oskel/value/expr/text_form.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/value/members.h"

namespace oskel::expr {
namespace {

using E = Expression;
using value::Kind;
using value::Value;

// The text must parse and convert: the checks only record a failure, and both results are
// dereferenced after them.
E ex(std::string_view text) {
  auto p = parse_expression(text);
  EXPECT_TRUE(p.has_value()) << text;
  auto e = into_intermediate(std::move(*p));
  EXPECT_TRUE(e.has_value()) << text;
  return std::move(*e);
}

// A tree that has no source form gives a marker text, so the comparison in the test fails with
// something readable.
std::string src(const E& e) { return to_source(e).value_or("<unwritable>"); }

E num(std::string_view t) { return E::constant(Constant::num(std::string(t))); }
E param(uint64_t n) { return E::variable(Variable::parameter(n)); }
E column(uint64_t n) { return E::variable(Variable::column(n)); }

TEST(ExpressionConstant, ToValue) {
  Value null = Constant::null().to_value();
  EXPECT_EQ(null.kind(), Kind::Null);
  EXPECT_TRUE(Constant::boolean(true).to_value().as_bool());

  // The constant has a name because the value points into its text, as the comparison of data()
  // shows, so it must outlive sv.
  Constant s = Constant::str("it's");
  Value sv = s.to_value();
  EXPECT_EQ(sv.kind(), Kind::StrView);  // borrowed: nothing copied
  EXPECT_EQ(sv.as_str().data(), s.as_str().data());

  Value n = Constant::num("1.50").to_value();
  ASSERT_TRUE(n.is_decimal());
  EXPECT_EQ(n.as_decimal().to_string(), "1.50");
  // Number constants keep their written scale, so equality tells 1.50 from 1.5.
  EXPECT_NE(Constant::num("1.50"), Constant::num("1.5"));

  Value empty_array = Constant::array({}).to_value();
  EXPECT_EQ(empty_array.kind(), Kind::Array);
  EXPECT_EQ(empty_array.as_elements().size(), 0u);
  Value empty_object = Constant::object({}).to_value();
  EXPECT_EQ(empty_object.kind(), Kind::Object);
  EXPECT_EQ(empty_object.as_members().size(), 0u);

  // Five inserts leave four members: the second k replaces the first, so k reads 2. The names come
  // out in byte order, which puts the upper-case B before a.
  Constant::Object members;
  members.insert("b", Constant::num("1"));
  members.insert("a", Constant::str("x"));
  members.insert("B", Constant::null());
  members.insert("k", Constant::num("1"));
  members.insert("k", Constant::num("2"));
  Value obj = Constant::object(std::move(members)).to_value();
  ASSERT_EQ(obj.kind(), Kind::Object);
  std::vector<std::string> names;
  for (const auto& m : obj.as_members()) names.emplace_back(m.name.as_str());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "k"}));
  EXPECT_EQ(value::member_value(obj.as_members(), "k")->as_decimal().to_string(), "2");

  Constant arr_constant = Constant::array({Constant::num("1"), Constant::str("a")});
  Value arr = arr_constant.to_value();
  ASSERT_EQ(arr.as_elements().size(), 2u);
  EXPECT_EQ(arr.kind(), Kind::Array);
  EXPECT_EQ(arr.as_elements()[1].as_str(), "a");
}

TEST(ExpressionConstant, ParseJsonNumbers) {
  struct Case {
    std::string_view text;
    Kind kind;
    std::string_view decimal;  // for decimals
  };
  // Text that is not wholly a number gives an absent value, be it a trailing space, a leading plus
  // or a dot without digits after it. The long integer is 2^128 - 1, which comes back as an
  // unsigned 128-bit value rather than a decimal.
  const Case cases[] = {
      {"0", Kind::Decimal, "0"},
      {"1.50", Kind::Decimal, "1.50"},
      {"-5", Kind::Decimal, "-5"},
      {"1e3", Kind::Decimal, "1000"},
      {"007", Kind::Decimal, "7"},  // leading zeros as the tokenizer keeps them
      {"00.5", Kind::Decimal, "0.5"},
      {"340282366920938463463374607431768211455", Kind::UInt128, ""},
      {"abc", Kind::Absent, ""},  // not a number: undefined, never a crash
      {"", Kind::Absent, ""},
      {"1 ", Kind::Absent, ""},
      {"+1", Kind::Absent, ""},
      {"1.", Kind::Absent, ""},
      {"--1", Kind::Absent, ""},
  };
  for (const Case& c : cases) {
    Value v = Constant::parse_json(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    // as_decimal applies only to the decimal kind; the other rows leave their decimal text empty.
    if (c.kind == Kind::Decimal) {
      EXPECT_EQ(v.as_decimal().to_string(), c.decimal) << c.text;
    }
  }
  // A number with so large an exponent is kept as number text instead of becoming absent.
  EXPECT_TRUE(Constant::parse_json("1e400").is_number_text());
}

TEST(ExpressionConstant, TextForm) {
  // A key is written bare only if it can stand as an identifier: select is a keyword and the other
  // key holds a space, so both are quoted. The keys are written in sorted order, not in the order
  // of the inserts.
  Constant::Object m;
  m.insert("a", Constant::num("1"));
  m.insert("with space", Constant::str("x"));
  m.insert("select", Constant::boolean(false));
  // Within a string only the single quote is escaped, by doubling; newlines and backslashes are
  // written as they are.
  const std::pair<Constant, std::string_view> cases[] = {
      {Constant::null(), "null"},
      {Constant::boolean(true), "true"},
      {Constant::str("it's"), "'it''s'"},
      {Constant::str("a\nb\\c"), "'a\nb\\c'"},
      {Constant::num("1.50"), "1.50"},
      {Constant::from_u64(0), "0"},
      {Constant::from_u64(UINT64_MAX), "18446744073709551615"},
      {Constant::array(
           {Constant::num("1"), Constant::str("a"), Constant::boolean(true), Constant::null()}),
       "[1, 'a', true, null]"},
      {Constant::array({}), "[]"},
      {Constant::object({}), "{}"},
      {Constant::object(m), "{a: 1, 'select': false, 'with space': 'x'}"},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(c.to_text(), want);
}

TEST(ExpressionTree, ArgumentFormsAndIteration) {
  // The form equals the argument count up to three, and 4 stands for four or more. The tail holds
  // what goes beyond the first four: six arguments give form 4 and a tail of two, and for_each
  // must still visit all six in order.
  for (size_t n = 0; n <= 6; ++n) {
    std::vector<E> args;
    for (size_t i = 0; i < n; ++i) args.push_back(num(std::to_string(i)));
    E call = E::call(CallTarget::by_name("f"), std::move(args));
    const auto& a = call.as<E::Call>().args;
    EXPECT_EQ(a.form(), static_cast<int>(std::min<size_t>(n, 4)));
    EXPECT_EQ(a.tail().size(), n > 4 ? n - 4 : 0u);
    std::string order;
    a.for_each([&](const E& x) { order += x.as<Constant>().num_text(); });
    EXPECT_EQ(order, std::string("012345").substr(0, n));
  }
}

TEST(ExpressionTree, CopiesAreDeepAndEqualityStructural) {
  // One text brings together calls, arrays, objects, lambdas, blocks, conditionals and an indexer,
  // so the copy has to be deep for each of them.
  E a = ex("f(x, [1, {k: 'v'}], |y| y + 1, let {z: 2} in z, if a then b else c)[0]");
  E b = a;
  EXPECT_EQ(a, b);
  // Changing the copy leaves the original alone.
  b.as<E::Indexer>().index.as<Constant>().num_text() = "1";
  EXPECT_NE(a, b);
  // Names of parameters are gone after conversion and numbers stand in for them. Numbering runs on
  // across the tree: the lambda's y is $0 and the block's z is $1, though neither scope holds the
  // other.
  EXPECT_EQ(src(a), "f(x, [1, {k: 'v'}], |$0| $0 + 1, let {$1: 2} in $1, if a then b else c)[0]");
  EXPECT_NE(ex("1.0"), ex("1.00"));
  EXPECT_NE(ex("x"), ex("y"));
  // Spacing and redundant parentheses leave no trace in the tree.
  EXPECT_EQ(ex("a  +  (b)"), ex("a+b"));
  // The number alone does not identify a variable: parameter 1 and column 1 differ.
  EXPECT_NE(E::variable(Variable::parameter(1)), E::variable(Variable::column(1)));
}

// Releasing a tree never recurses, so a tree of any depth built by hand is released safely.
TEST(ExpressionTree, DeepTreesAreReleasedWithoutRecursion) {
  // Large enough that a release taking one stack frame or more per level would be likely to
  // overflow the stack.
  constexpr int kDepth = 100000;
  {
    E deep = num("1");
    // Each turn moves the whole tree so far into the first argument of a new call, which adds one
    // level without copying.
    for (int i = 0; i < kDepth; ++i) {
      deep =
          E::call(CallTarget::symbolic(Operator::Add), Arguments<E>::of(std::move(deep), num("1")));
    }
  }
  {
    E deep = num("1");
    for (int i = 0; i < kDepth; ++i) deep = E::accessor(std::move(deep), "m");
    E replaced = num("2");
    deep = std::move(replaced);  // assignment releases the old tree too
    EXPECT_EQ(deep, num("2"));
  }
  {
    // Parsed trees are a type of their own, so their release is checked too, here with each child
    // held in a vector of elements.
    ParsedExpression deep = ParsedExpression::constant(Constant::null());
    for (int i = 0; i < kDepth; ++i) {
      std::vector<ParsedExpression> elements;
      elements.push_back(std::move(deep));
      deep = ParsedExpression::array(std::move(elements));
    }
  }
}

TEST(ExpressionRewrite, RenumberParameters) {
  // |x, y| y with x numbered 5 and y numbered 7: the body's y is seen first.
  E l = E::lambda({Variable::parameter(5), Variable::parameter(7)}, param(7));
  // Numbers are handed out in the order the uses are met, and the body is looked at before the
  // parameter list. So y, numbered 7, becomes 0 and x, numbered 5, becomes 1, and the list reads
  // $1, $0.
  EXPECT_EQ(src(renumber_parameters(l)), "|$1, $0| $0");

  // The same function written with two sets of numbers: unequal as stored, equal once 3 and 9 have
  // become 0 and 1. Renumber both sides before comparing lambdas for meaning.
  E a =
      E::lambda({Variable::parameter(3), Variable::parameter(9)},
                E::call(CallTarget::symbolic(Operator::Add), Arguments<E>::of(param(3), param(9))));
  E b =
      E::lambda({Variable::parameter(0), Variable::parameter(1)},
                E::call(CallTarget::symbolic(Operator::Add), Arguments<E>::of(param(0), param(1))));
  EXPECT_NE(a, b);
  EXPECT_EQ(renumber_parameters(a), renumber_parameters(b));

  E blk = ex("let {a: 1, b: 2} in b + a");
  EXPECT_EQ(src(renumber_parameters(blk)), "let {$1: 1,$0: 2} in $0 + $1");

  E plain = ex("f(x) + 1");
  EXPECT_EQ(renumber_parameters(plain), plain);
}

TEST(ExpressionRewrite, MapColumns) {
  // Columns stand as plain elements, in a lambda's body, in a block's binding and in a block's
  // body, so the pass has to descend into each of these.
  E t = E::array({column(2), E::lambda({Variable::parameter(0)}, column(2)),
                  E::block({{Variable::parameter(1), column(1)}}, column(2)), column(1)});
  std::map<uint64_t, uint64_t> mapping{{2, 0}, {1, 1}};
  EXPECT_EQ(src(map_columns(t, mapping)),
            "[col(0), |$0| col(0), let {$1: col(1)} in col(0), col(1)]");
  E same = ex("a + b");
  EXPECT_EQ(map_columns(same, mapping), same);

  // A column without an entry panics rather than being left alone, so a mapping must cover each
  // column in the tree. Here column 5 meets a mapping that knows only 2.
  auto r = catch_panic([] { return map_columns(column(5), std::map<uint64_t, uint64_t>{{2, 0}}); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "column has no index mapping");
}

TEST(ExpressionRewrite, ReplaceEqualSubtrees) {
  // The replacement holds the target; it is put in place once and never searched again.
  E target = param(0);
  E replacement = E::accessor(param(0), "x");
  E t = E::call(CallTarget::symbolic(Operator::Add),
                Arguments<E>::of(param(0), E::array({param(0), param(1)})));
  EXPECT_EQ(src(replace_equal_subtrees(t, target, replacement)), "$0.x + [$0.x, $1]");
  // Outermost first: a whole matching subtree is replaced before its parts are looked at.
  E sum = ex("a + b");
  E outer = E::call(CallTarget::by_name("f"), std::vector<E>{sum});
  EXPECT_EQ(src(replace_equal_subtrees(outer, sum, num("3"))), "f(3)");
  E untouched = ex("g(c)");
  EXPECT_EQ(replace_equal_subtrees(untouched, sum, num("3")), untouched);
}

TEST(ExpressionRewrite, IndexToAccessor) {
  // Nested indexers with constant string indexes are converted at both levels, turning a['b']['c']
  // into a.b.c. A numeric index or one that is computed names no fixed member, so the two trees
  // further down must come back equal.
  E t = E::indexer(
      E::indexer(E::accessor(E::variable(Variable::this_()), "a"), E::constant(Constant::str("b"))),
      E::constant(Constant::str("c")));
  EXPECT_EQ(src(index_to_accessor(t)), "a.b.c");
  E zero = ex("a[0]");
  EXPECT_EQ(index_to_accessor(zero), zero);
  E non_constant = ex("a[b]");
  EXPECT_EQ(index_to_accessor(non_constant), non_constant);
}

// A scope opened for a block is not seen by its bound nodes, only by its body.
TEST(ExpressionRewrite, BlockScopeReachesOnlyTheBody) {
  // The state counts the blocks whose body encloses a node. Only a block opens a new scope; for
  // other nodes nullopt leaves the outer one in force, and a null pointer means that none is open
  // yet.
  struct ScopeProbe {
    using State = int;
    std::vector<std::pair<std::string, int>> seen;
    std::optional<int> enter_scope(const E& node, const int* outer) {
      if (node.kind() == NodeKind::Block) return (outer ? *outer : 0) + 1;
      return std::nullopt;
    }
    E post_visit(E node, const int* scope) {
      // A bare name that nothing binds is an accessor on this(), so x, y and z each leave one
      // record here.
      if (const auto* a = node.get_if<E::Accessor>())
        seen.emplace_back(a->name, scope ? *scope : 0);
      return node;
    }
  };
  ScopeProbe probe;
  E t = ex("let {a: x} in let {b: y} in z");
  E out = rewrite(t, probe);
  EXPECT_EQ(out, t);
  // x is bound outside either body and sees 0. y is in the outer block's body but only in the
  // inner block's binding, so it sees 1. z is in both bodies and sees 2. The order shows bindings
  // visited before the body.
  const std::vector<std::pair<std::string, int>> want = {{"x", 0}, {"y", 1}, {"z", 2}};
  EXPECT_EQ(probe.seen, want);
}

}  // namespace
}  // namespace oskel::expr
