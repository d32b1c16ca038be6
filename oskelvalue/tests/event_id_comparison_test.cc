#include "oskel/value/expr/event_id_comparison.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/rewrite.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::expr {
namespace {

using E = Expression;

E convert(std::string_view text) {
  auto p = parse_expression(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().message());
  if (!p) return E();
  auto e = into_intermediate(std::move(*p));
  EXPECT_TRUE(e.has_value()) << text;
  return e ? std::move(*e) : E();
}

std::string source(const E& e) { return to_source(e).value_or("<unwritable>"); }

// The step itself: the replacement is `id() = <decimal>` built from scratch, and the walker is
// told not to descend into it.
TEST(KivIdComparison, ZeroIdBecomesANumberComparison) {
  auto [node, descend] =
      rewrite_kiv_id_comparison(convert("kiv_id(id()) = 'event-00000000000000000000000000000000'"));
  EXPECT_FALSE(descend);
  const auto* call = node.get_if<E::Call>();
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE(call->target.is_symbolic(Operator::Equal));
  ASSERT_EQ(call->args.size(), 2u);
  const auto* var = call->args[0].get_if<Variable>();
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(var->form(), Variable::Form::Id);
  const auto* num = call->args[1].get_if<Constant>();
  ASSERT_NE(num, nullptr);
  ASSERT_TRUE(num->is_num());
  EXPECT_EQ(num->num_text(), "0");
  EXPECT_EQ(node, convert("id() = 0"));
}

struct Case {
  std::string_view text;
  std::string_view want;  // the source text of the result
};

TEST(KivIdComparison, EventIdTextsBecomeTheirNumbers) {
  const Case cases[] = {
      // The low half alone: a decimal on the way.
      {"kiv_id(id()) = 'event-00000000000000000100000000000000'", "id() = 1"},
      // Both halves (high 0x0123456789abcdef, low 0x0011223344556677): a 128-bit integer.
      {"kiv_id(id()) = 'event-89abcdef456701237766554433221100'",
       "id() = 1512366075204170928972419503379277431"},
      {"kiv_id(id()) = 'event-89ABCDEF456701237766554433221100'",
       "id() = 1512366075204170928972419503379277431"},
      // The largest id: 39 digits.
      {"kiv_id(id()) = 'event-ffffffffffffffffffffffffffffffff'",
       "id() = 340282366920938463463374607431768211455"},
  };
  for (const Case& c : cases) {
    auto [node, descend] = rewrite_kiv_id_comparison(convert(c.text));
    EXPECT_EQ(source(node), c.want) << c.text;
    EXPECT_FALSE(descend) << c.text;
  }
}

// Every other shape and every text that is not an event id is returned as it was, and the
// walker goes on into its children.
TEST(KivIdComparison, OtherShapesAndTextsAreLeftAsWritten) {
  const std::string_view cases[] = {
      // Operands swapped.
      "'event-00000000000000000000000000000000' = kiv_id(id())",
      // Another operator.
      "kiv_id(id()) <> 'event-00000000000000000000000000000000'",
      "kiv_id(id()) < 'event-00000000000000000000000000000000'",
      // kiv_id of something other than the record id.
      "kiv_id(this()) = 'event-00000000000000000000000000000000'",
      "kiv_id(x) = 'event-00000000000000000000000000000000'",
      "kiv_id(5) = 'event-00000000000000000000000000000000'",
      // Another function of the id.
      "kiv_arrived(id()) = 'event-00000000000000000000000000000000'",
      // 37 and 39 characters.
      "kiv_id(id()) = 'event-0000000000000000000000000000000'",
      "kiv_id(id()) = 'event-000000000000000000000000000000000'",
      // Without the prefix, with an upper-case one, with a non-digit among the last 32.
      "kiv_id(id()) = 'evint-00000000000000000000000000000000'",
      "kiv_id(id()) = 'EVENT-00000000000000000000000000000000'",
      "kiv_id(id()) = 'event-0000000000000000000000000000000g'",
      "kiv_id(id()) = 'event-+0000000000000000000000000000000'",
      // Not a string literal.
      "kiv_id(id()) = 0",
      "kiv_id(id()) = x",
      // A plain id comparison is already what the rewrite makes.
      "id() = 0",
  };
  for (std::string_view text : cases) {
    const E before = convert(text);
    auto [node, descend] = rewrite_kiv_id_comparison(before);
    EXPECT_EQ(node, before) << text;
    EXPECT_TRUE(descend) << text;
  }
}

// The function name is compared byte for byte.
TEST(KivIdComparison, FunctionNameIsCaseSensitive) {
  for (std::string_view name : {"KIV_ID", "Kiv_id", "kiv_id "}) {
    const E before = E::call(
        CallTarget::symbolic(Operator::Equal),
        Arguments<E>::of(E::call(CallTarget::by_name(std::string(name)),
                                 Arguments<E>::of(E::variable(Variable::id()))),
                         E::constant(Constant::str("event-00000000000000000000000000000000"))));
    auto [node, descend] = rewrite_kiv_id_comparison(before);
    EXPECT_EQ(node, before) << name;
    EXPECT_TRUE(descend) << name;
  }
}

// Over a whole tree: unchanged nodes have their children tried, a replaced one is kept as made.
TEST(KivIdComparison, WholeTreeRewritesEveryMatchingComparison) {
  const Case cases[] = {
      {"x = 1 and kiv_id(id()) = 'event-00000000000000000000000000000000'",
       "(x = 1) and (id() = 0)"},
      {"kiv_id(id()) = 'event-00000000000000000100000000000000' or "
       "kiv_id(id()) = 'event-00000000000000000200000000000000'",
       "(id() = 1) or (id() = 2)"},
      {"if kiv_id(id()) = 'event-00000000000000000000000000000000' then 1 else "
       "kiv_id(id()) = 'nope'",
       "if id() = 0 then 1 else kiv_id(id()) = 'nope'"},
      {"[kiv_id(id()) = 'event-00000000000000000000000000000000']", "[id() = 0]"},
      {"'event-00000000000000000000000000000000' = kiv_id(id())",
       "'event-00000000000000000000000000000000' = kiv_id(id())"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source(convert_kiv_id_comparisons(convert(c.text))), c.want) << c.text;
  }
}

// The walker visits a node before its children and does not walk into a replacement: the
// rewritten comparison is one visit, the same shape left as written is four (the comparison,
// kiv_id, id() and the literal).
TEST(KivIdComparison, ReplacementIsNotWalkedAgain) {
  struct CountingStep {
    KivIdComparisonRewrite step;
    int visits = 0;
    std::pair<E, bool> pre_visit(E node) {
      ++visits;
      return step.pre_visit(std::move(node));
    }
  };
  struct Walk {
    std::string_view text;
    int visits;
  };
  const Walk cases[] = {
      {"kiv_id(id()) = 'event-00000000000000000000000000000000'", 1},
      {"kiv_id(id()) = 'event-0000000000000000000000000000000'", 4},
      {"not (kiv_id(id()) = 'event-00000000000000000000000000000000')", 2},
  };
  for (const Walk& c : cases) {
    CountingStep counting;
    rewrite(convert(c.text), counting);
    EXPECT_EQ(counting.visits, c.visits) << c.text;
  }
}

}  // namespace
}  // namespace oskel::expr
