// Verification of optimized plan levels: the index-argument limit, column references against the
// width a block receives, the blocks that must keep (or add one to) that width, and the widths of
// producers, nested levels and blocks it is computed from.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oskel/queries/optimizer/verify_plan.h"
#include "oskel/queries/plan/explain.h"
#include "oskel/std/panic.h"

namespace oskel::queries {
namespace {

using expr::Constant;
using expr::Variable;

// Feeds hand-built plan levels to `verify_plan` and pins down both outcomes: the level comes back
// unchanged, or the program stops with a message that is compared word for word. Most levels come
// from `read_level`, whose read yields a chosen number of columns, and `stop_message` turns a stop
// into a value. Blocks such as `FilterBlock{3, ...}` carry a recorded width as their first field,
// so a case must keep that number in step with the blocks before it unless the mismatch is what it
// tests. The last two tests call the width functions directly.
Expression col(uint64_t i) { return Expression::variable(Variable::column(i)); }
Expression num(uint64_t n) { return Expression::constant(Constant::from_u64(n)); }
Expression gt(Expression a, Expression b) {
  return Expression::call(expr::CallTarget::symbolic(expr::Operator::GreaterThan),
                          expr::Arguments<Expression>::of(std::move(a), std::move(b)));
}

// The projection is the constants 0 to width - 1, so the read's width is exactly `width` and its
// text is predictable: width 2 explains as `projection: [0, 1]`.
QueryPlan read_level(uint64_t width, std::vector<Block> blocks = {}) {
  ReadInput read;
  read.source = "stream";
  for (uint64_t i = 0; i < width; ++i) read.projection.push_back(num(i));
  QueryPlan p;
  p.input = std::move(read);
  p.blocks.assign(blocks.begin(), blocks.end());
  return p;
}

// The message of the stop `verify_plan` makes, or none when the level passes unchanged.
std::optional<std::string> stop_message(const QueryPlan& level) {
  // A broken level makes `verify_plan` panic, which would end the whole test program;
  // `catch_panic` turns that into an error value whose message can be compared.
  auto r = catch_panic([&] { return verify_plan(level); });
  if (r) {
    EXPECT_EQ(*r, level);
    return std::nullopt;
  }
  return r.error().message();
}

IndexPlanDirective index(std::string name) {
  return IndexPlanDirective{IndexPredicate::leaf(std::move(name))};
}

TEST(PlanVerification, IndexArgumentsOfReadsAndDeletes) {
  QueryPlan one = read_level(1);
  // One index directive is within the limit, and the bookmark and fragments directives beside it
  // do not count towards it.
  std::get<ReadInput>(one.input).directives = {index("a"), BookmarkPlanDirective{3},
                                               FragmentsPlanDirective{}};
  EXPECT_EQ(stop_message(one), std::nullopt);

  QueryPlan two = one;
  std::get<ReadInput>(two.input).directives.push_back(index("b"));
  // The only change from the passing level is one more index, so the count alone causes the stop;
  // 2 is already too many.
  EXPECT_EQ(stop_message(two), "Expected less than 2 index args but found 2");

  QueryPlan del;
  // A delete keeps its directives in its own list and falls under the same limit. With three of
  // them the message must report the actual count, not a fixed 2.
  del.input = DeleteInput{"stream", std::nullopt, {index("a"), index("b"), index("c")}, {}, {}};
  EXPECT_EQ(stop_message(del), "Expected less than 2 index args but found 3");
}

TEST(PlanVerification, ColumnReferencesAgainstTheIncomingWidth) {
  // W-1 passes and W stops, in every place a block keeps expressions, the nested group of a
  // grouping included.
  struct Case {
    const char* label;
    std::vector<Block> blocks;
    std::optional<uint64_t> bad;  // the reported column; none when the level passes
  };
  // The recorded width 3 equals the width of the read below, so directly after the read only the
  // column `c` can make this block fail.
  auto filter = [](uint64_t c) { return Block(FilterBlock{3, gt(col(c), num(1))}); };
  // The key stays on column 0, which is valid, so a stop can only come from the reduction inside
  // the nested block.
  auto grouped_sum = [](uint64_t c) {
    return Block(GroupingBlock{
        {col(0)}, Block(ReducerBlock{{Reduction{{col(c)}, ReductionOperation::Kind::Sum}}})});
  };
  // In the case with a transform, the three columns shrink to one, so column 1 is out of range for
  // the filter. That filter also records width 3 instead of 1, yet the column message is expected:
  // references are checked before recorded widths. In the last case columns 6 and 4 are both out
  // of range and the smaller one is reported.
  const std::vector<Case> cases = {
      {"filter on the last column", {filter(2)}, std::nullopt},
      {"filter past the last column", {filter(3)}, 3},
      {"sort key", {SortBlock{3, {SortKey{col(5)}}, std::nullopt}}, 5},
      {"distinct on", {DistinctBlock{3, {col(1), col(4)}}}, 4},
      {"unnest elements", {UnnestBlock{3, col(3)}}, 3},
      {"grouped limit value",
       {GroupedLimitBlock{{col(0)}, {col(3)}, 1, SortDirection::Ascending}},
       3},
      {"windowed sort other key",
       {WindowedSortBlock{3, col(0), {SortKey{col(7)}}, std::nullopt}},
       7},
      {"reduction inside a group", {grouped_sum(2)}, std::nullopt},
      {"reduction inside a group past the width", {grouped_sum(3)}, 3},
      {"windowed group key", {WindowedGroupingBlock{col(9), {}, Block(ReducerBlock{})}}, 9},
      {"the width after a transform", {TransformBlock{{col(2)}}, filter(1)}, 1},
      {"the smallest offending column", {TransformBlock{{col(6), col(4), col(0)}}}, 4},
  };
  for (const Case& c : cases) {
    QueryPlan level = read_level(3, c.blocks);
    std::optional<std::string> message = stop_message(level);
    if (!c.bad) {
      EXPECT_EQ(message, std::nullopt) << c.label;
      continue;
    }
    ASSERT_TRUE(message) << c.label;
    // The incoming width is that of the row the offending block receives.
    size_t at = 0;
    uint64_t incoming = 3;
    for (; at < c.blocks.size(); ++at) {
      // A fresh set for each block keeps the columns of earlier blocks from being held against a
      // later, narrower width.
      std::set<uint64_t> refs;
      block_column_refs(c.blocks[at], refs);
      // The set is sorted, so `lower_bound(incoming)` finds the smallest column that is not below
      // the width. Leaving the loop here keeps `at` and `incoming` at the offending block and the
      // width it receives. For the transform followed by a filter, block 0 refers to column 2 of 3
      // and passes, `incoming` becomes 1, and block 1 stops on column 1.
      if (refs.lower_bound(incoming) != refs.end()) break;
      incoming = block_output_width(c.blocks[at]);
    }
    // Without this check, a case whose columns are all in range would index past the end of
    // `c.blocks` below.
    ASSERT_LT(at, c.blocks.size()) << c.label;
    EXPECT_EQ(*message, "col " + std::to_string(*c.bad) + " >= incoming " +
                            std::to_string(incoming) + ", layer: " + explain_text(level) +
                            ", block: " + block_explain_text(c.blocks[at]))
        << c.label;
  }
}

TEST(PlanVerification, TransformOfOneColumnThenFilterOnColumnOne) {
  // The message written out in full, as it reaches a log.
  QueryPlan level = read_level(2, {TransformBlock{{col(0)}}, FilterBlock{1, gt(col(1), num(1))}});
  EXPECT_EQ(stop_message(level),
            "col 1 >= incoming 1, layer: (filter)\ncondition: col(1) > 1\n(transform)\ncolumns: "
            "[col(0)]\n"
            "(records)\nsource id: stream\nbounds: ..\nprojection: [0, 1]\nprojection source: full "
            "value\n"
            ", block: (filter)\ncondition: col(1) > 1\n");
}

TEST(PlanVerification, BlocksThatKeepOrAddOneToTheWidth) {
  struct Case {
    const char* label;
    std::vector<Block> blocks;
    std::optional<std::string> message;
  };
  // In the messages, left is the width required by the incoming row and right is the block's own
  // output width. An unnest recording 3 puts out 4, so the limit after it must record 4; one
  // recording 4 after three columns needs 3 + 1 = 4 but puts out 5. A fill records no width: it
  // puts out its bucket column plus its fill values, so two values match three columns and one
  // value gives only 2.
  const std::vector<Case> cases = {
      {"unnest and limit recording their widths",
       {UnnestBlock{3, num(1)}, LimitBlock{4, 10}},
       std::nullopt},
      {"unnest recording the width it receives plus one",
       {UnnestBlock{4, num(1)}},
       "assertion `left == right` failed: (unnest)\nelements: 1\n\n  left: 4\n right: 5"},
      {"limit after an unnest recording the unnest's input",
       {UnnestBlock{3, num(1)}, LimitBlock{3, 10}},
       "assertion `left == right` failed: (limit)\nlimit: 10\n\n  left: 4\n right: 3"},
      {"filter",
       {FilterBlock{2, num(1)}},
       "assertion `left == right` failed: (filter)\ncondition: 1\n\n  left: 3\n right: 2"},
      {"reverse",
       {ReverseBlock{4}},
       "assertion `left == right` failed: (reverse)\n\n  left: 3\n right: 4"},
      {"fill of two values after three columns",
       {FillBlock{{0, std::nullopt}, 0, 1, {std::nullopt, std::nullopt}}},
       std::nullopt},
      {"fill of one value after three columns",
       {FillBlock{{0, 10}, 0, 1, {std::nullopt}}},
       "assertion `left == right` failed: (fill)\nrange: 0..10\norigin: 0\ninterval: 1\nfill "
       "values: []\n\n  left: 3\n right: 2"},
      {"memoize",
       {MemoizeBlock{3, "k"}, MemoizeBlock{2, "k"}},
       "assertion `left == right` failed: (memoize)\ncomputation key: k\n\n  left: 3\n right: 2"},
      // Blocks that compute their own rows may change the width freely.
      {"transform, reducer, grouping and grouped limit",
       {TransformBlock{{num(1)}}, ReducerBlock{{Reduction{{}, ReductionOperation::Kind::Count}}},
        GroupingBlock{{col(0), col(0)}, Block(TransformBlock{{col(0)}})},
        GroupedLimitBlock{{col(2)}, {}, 1, SortDirection::Descending}, LimitBlock{1, 1}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stop_message(read_level(3, c.blocks)), c.message) << c.label;
  }
}

TEST(PlanVerification, ProducerWidths) {
  QueryPlan exec;
  exec.input = ExecInput{"sp", {}, 2};
  QueryPlan del;
  del.input = DeleteInput{"stream", std::nullopt, {}, {}, {}};

  // A nested level hands on its last block's width, or its producer's when it has no blocks,
  // through any number of nested levels.
  QueryPlan bare_inner = read_level(4);
  // `outer` reaches the read through two nested levels, neither with blocks, so the read's width 4
  // must pass through both.
  QueryPlan middle;
  middle.input = LayerInput(bare_inner);
  QueryPlan outer;
  outer.input = LayerInput(middle);
  // The read gives four columns but the transform leaves two, so a level over this one must see 2,
  // not 4.
  QueryPlan with_blocks = read_level(4, {TransformBlock{{num(1), num(2)}}});
  QueryPlan over_blocks;
  over_blocks.input = LayerInput(with_blocks);

  EXPECT_EQ(producer_width(read_level(3)), 3u);
  EXPECT_EQ(producer_width(exec), 2u);
  EXPECT_EQ(producer_width(del), 0u);
  EXPECT_EQ(producer_width(QueryPlan{}), 0u);
  EXPECT_EQ(producer_width(outer), 4u);
  EXPECT_EQ(producer_width(over_blocks), 2u);

  // A level without blocks passes whatever its producer; a delete's blocks may refer to nothing.
  EXPECT_EQ(stop_message(del), std::nullopt);
  // The recorded width 0 agrees with the delete's, so the stop can only come from the reference to
  // column 0.
  del.blocks.push_back(FilterBlock{0, gt(col(0), num(1))});
  ASSERT_TRUE(stop_message(del));
  EXPECT_TRUE(stop_message(del)->starts_with("col 0 >= incoming 0, layer: ")) << *stop_message(del);
  // Column 1 is the last of the two columns the nested transform hands on. The condition is then
  // changed in place to column 2, which the nested read has but the transform dropped.
  over_blocks.blocks.push_back(FilterBlock{2, gt(col(1), num(1))});
  EXPECT_EQ(stop_message(over_blocks), std::nullopt);
  over_blocks.blocks.back().as<FilterBlock>().condition = gt(col(2), num(1));
  EXPECT_TRUE(stop_message(over_blocks)->starts_with("col 2 >= incoming 2, layer: "));
}

TEST(PlanVerification, BlockOutputWidths) {
  using K = ReductionOperation::Kind;
  // The reductions need no arguments here, since only their number enters a block's width.
  const Reduction count{{}, K::Count};
  struct Case {
    const char* label;
    Block block;
    uint64_t width;
  };
  // Nested widths add up: a grouping with one key around a grouping with one key and one reduction
  // gives 1 + (1 + 1) = 3. Sort, windowed sort and distinct give back their recorded width, an
  // unnest adds one to it, and the windowed fill gives its bucket plus two fill values.
  const std::vector<Case> cases = {
      {"grouping: keys plus its group",
       GroupingBlock{{col(0), col(1)}, Block(ReducerBlock{{count, count, count}})}, 5},
      {"grouping in a grouping",
       GroupingBlock{{col(0)}, Block(GroupingBlock{{col(1)}, Block(ReducerBlock{{count}})})}, 3},
      {"windowed grouping: other keys, the windowed key, its group",
       WindowedGroupingBlock{col(0), {col(1), col(2)}, Block(ShortCircuitingReducerBlock{{count}})},
       4},
      {"transform", TransformBlock{{col(0), col(0)}}, 2},
      {"short-circuiting reducer", ShortCircuitingReducerBlock{{count, count}}, 2},
      {"unnest", UnnestBlock{6, col(0)}, 7},
      {"windowed fill",
       WindowedFillBlock{{}, 0, 1, {std::nullopt, Constant::null()}, SortDirection::Ascending}, 3},
      {"grouped limit", GroupedLimitBlock{{col(0)}, {col(1), col(2)}, 3, SortDirection::Ascending},
       3},
      {"sort", SortBlock{9, {}, 1}, 9},
      {"windowed sort", WindowedSortBlock{8, col(0), {}, std::nullopt}, 8},
      {"distinct", DistinctBlock{7, {}}, 7},
  };
  for (const Case& c : cases) EXPECT_EQ(block_output_width(c.block), c.width) << c.label;
}

}  // namespace
}  // namespace oskel::queries
