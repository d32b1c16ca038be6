// Rewriting the expressions of plan blocks: the order in which the rewrite sees them, the blocks
// it never touches, and the fields that move over unchanged.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/queries/plan/block_map.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::queries {
namespace {

using expr::Constant;

// Makes a string constant, not a reference to a column, which is why the recorded texts carry
// quotes: `name("c")` is seen as `'c'`.
Expression name(std::string n) { return Expression::constant(Constant::str(std::move(n))); }

// Records the text of every expression it sees and replaces it by a numbered constant, so both
// the order of calls and where each result lands are visible.
struct Recorder {
  std::vector<std::string> seen;
  // The text is pushed before the size is read, so numbering starts at 1: the first expression
  // seen becomes the constant 1, the second 2.
  Expression operator()(Expression e) {
    seen.push_back(expr::to_source(e).value_or("?"));
    return Expression::constant(Constant::from_u64(seen.size()));
  }
};

// The constant the recorder returns for its i-th call, used to write down the expected blocks.
Expression n(uint64_t i) { return Expression::constant(Constant::from_u64(i)); }

Reduction reduction(ReductionOperation op, std::vector<Expression> args) {
  return Reduction{std::move(args), op};
}

TEST(BlockMap, RewriteSeesExpressionsInTheContractOrder) {
  using K = ReductionOperation::Kind;
  // `seen` fixes the order of the calls and `out` where each result lands. A rewrite that visited
  // in the right order but stored results in the wrong fields would pass the first and fail the
  // second.
  struct Case {
    const char* label;
    Block in;
    std::vector<std::string> seen;
    Block out;
  };
  std::vector<Case> cases;
  cases.push_back({"filter", FilterBlock{3, name("c")}, {"'c'"}, FilterBlock{3, n(1)}});
  cases.push_back({"transform",
                   TransformBlock{{name("a"), name("b")}},
                   {"'a'", "'b'"},
                   TransformBlock{{n(1), n(2)}}});
  cases.push_back({"empty transform", TransformBlock{}, {}, TransformBlock{}});
  // The numbers 2 and 7 and the directions are no expressions and must come through unchanged. The
  // second key names no direction on either side, so both take the default.
  cases.push_back(
      {"sort",
       SortBlock{2, {SortKey{name("a"), SortDirection::Descending}, SortKey{name("b")}}, 7},
       {"'a'", "'b'"},
       SortBlock{2, {SortKey{n(1), SortDirection::Descending}, SortKey{n(2)}}, 7}});
  // A count without arguments causes no call and uses up no number, so the percentile gets 1 and 2
  // and the sum 3.
  cases.push_back(
      {"reducer with an argumentless count",
       ReducerBlock{{reduction(K::Count, {}), reduction(K::Percentile, {name("a"), name("b")}),
                     reduction(K::Sum, {name("c")})}},
       {"'a'", "'b'", "'c'"},
       ReducerBlock{{reduction(K::Count, {}), reduction(K::Percentile, {n(1), n(2)}),
                     reduction(K::Sum, {n(3)})}}});
  cases.push_back({"distinct",
                   DistinctBlock{4, {name("a"), name("b")}},
                   {"'a'", "'b'"},
                   DistinctBlock{4, {n(1), n(2)}}});
  // The same recorder goes on into the nested block: the keys take 1 and 2, and the reducer inside
  // continues with 3.
  cases.push_back({"grouping: keys, then the nested reducer",
                   GroupingBlock{{name("k1"), name("k2")},
                                 Block(ReducerBlock{{reduction(K::Max, {name("r")})}})},
                   {"'k1'", "'k2'", "'r'"},
                   GroupingBlock{{n(1), n(2)}, Block(ReducerBlock{{reduction(K::Max, {n(3)})}})}});
  cases.push_back(
      {"grouping nested in a grouping",
       GroupingBlock{{name("a")},
                     Block(GroupingBlock{{name("b")}, Block(FilterBlock{1, name("c")})})},
       {"'a'", "'b'", "'c'"},
       GroupingBlock{{n(1)}, Block(GroupingBlock{{n(2)}, Block(FilterBlock{1, n(3)})})}});
  // The window comes before the other keys. The nested limit holds no expressions and returns as
  // it was.
  cases.push_back(
      {"windowed grouping",
       WindowedGroupingBlock{name("w"), {name("o1"), name("o2")}, Block(LimitBlock{1, 2})},
       {"'w'", "'o1'", "'o2'"},
       WindowedGroupingBlock{n(1), {n(2), n(3)}, Block(LimitBlock{1, 2})}});
  cases.push_back(
      {"windowed sort",
       WindowedSortBlock{5, name("w"), {SortKey{name("o"), SortDirection::Descending}}, 9},
       {"'w'", "'o'"},
       WindowedSortBlock{5, n(1), {SortKey{n(2), SortDirection::Descending}}, 9}});
  cases.push_back(
      {"short-circuiting reducer",
       ShortCircuitingReducerBlock{
           {reduction(ReductionOperation::short_circuiting(ShortCircuitingOperation::Any),
                      {name("a")}),
            reduction(ReductionOperation::short_circuiting(ShortCircuitingOperation::First),
                      {name("b")})}},
       {"'a'", "'b'"},
       ShortCircuitingReducerBlock{
           {reduction(ReductionOperation::short_circuiting(ShortCircuitingOperation::Any), {n(1)}),
            reduction(ReductionOperation::short_circuiting(ShortCircuitingOperation::First),
                      {n(2)})}}});
  cases.push_back({"unnest", UnnestBlock{6, name("e")}, {"'e'"}, UnnestBlock{6, n(1)}});
  cases.push_back(
      {"grouped limit: keys, then values",
       GroupedLimitBlock{{name("k")}, {name("v1"), name("v2")}, 3, SortDirection::Descending},
       {"'k'", "'v1'", "'v2'"},
       GroupedLimitBlock{{n(1)}, {n(2), n(3)}, 3, SortDirection::Descending}});
  // The reference is not const because `c.in` is moved out below. A new recorder for each case
  // restarts the numbering at 1.
  for (Case& c : cases) {
    Recorder r;
    // `r.seen` is read after this call, so the rewrite has to work on `r` itself, also in nested
    // blocks; a copy would keep the record to itself and leave `r.seen` empty.
    Block out = map_expressions(std::move(c.in), r);
    EXPECT_EQ(r.seen, c.seen) << c.label;
    EXPECT_EQ(out, c.out) << c.label;
  }
}

TEST(BlockMap, BlocksWithoutExpressionsComeBackEqualWithoutACall) {
  // Fill values are constants, not expressions, so the rewrite must not see them. The missing
  // value and the null constant are different and both have to survive.
  FillValues fills{Constant::from_u64(0), std::nullopt, Constant::null()};
  std::vector<Block> blocks{
      LimitBlock{2, 10}, ReverseBlock{4}, FillBlock{TimestampRange{5, std::nullopt}, 1, 10, fills},
      WindowedFillBlock{TimestampRange{5, 50}, 1, 10, fills, SortDirection::Descending},
      MemoizeBlock{3, "key"}};
  for (const Block& b : blocks) {
    int calls = 0;
    // The callback returns its argument unchanged, so a wrong call would not show in the result;
    // the counter is what reveals it. `b` is const and is therefore copied, which leaves it intact
    // for the comparison.
    Block out = map_expressions(b, [&](Expression e) {
      ++calls;
      return e;
    });
    EXPECT_EQ(calls, 0) << block_kind_name(b.kind());
    EXPECT_EQ(out, b) << block_kind_name(b.kind());
  }
}

}  // namespace
}  // namespace oskel::queries
