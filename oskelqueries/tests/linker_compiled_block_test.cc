// Compiling plan blocks for the linker: every kind's expressions, the refusals that are broken
// planner invariants, and the first failure of a queue.

#include <gtest/gtest.h>

#include "linker_test_support.h"
#include "oskel/queries/linker/compiled_block.h"
#include "oskel/queries/plan/plan_block_json.h"
#include "oskel/std/panic.h"

namespace oskel::queries {
namespace {

using namespace testing;

// Each case pairs a block with the kind it must compile to. Blocks that need an expression or a
// group get a valid one first, because compile_block would otherwise answer an error and there
// would be no kind to compare.
TEST(LinkerCompiledBlock, EveryKindCompilesToItsCompiledKind) {
  SortBlock sort{1, {}, 5};
  // A sort without a key is refused when compiled, so the key is filled in before the block joins
  // the table.
  sort.key.push_back(SortKey{ex("col(0)"), SortDirection::Descending});
  GroupingBlock grouping;
  grouping.key.push_back(ex("col(0)"));
  // A grouping accepts either reducer form as its group: the short-circuiting one here, the plain
  // one in the windowed grouping below.
  grouping.group = short_circuit({reduction(sc(ShortCircuitingOperation::Any), "col(1)")});
  WindowedGroupingBlock windowed;
  windowed.windowed_key = ex("col(0)");
  windowed.group = reducer({reduction(ReductionOperation::Kind::Count, "col(1)")});
  struct Case {
    Block block;
    CompiledBlockKind kind;
  };
  std::vector<Case> cases;
  cases.push_back(
      {reducer({reduction(ReductionOperation::Kind::Sum, "col(0)")}), CompiledBlockKind::Reducer});
  cases.push_back({short_circuit({reduction(sc(ShortCircuitingOperation::First), "col(0)")}),
                   CompiledBlockKind::ShortCircuitingReducer});
  cases.push_back({filter("col(0) > 1"), CompiledBlockKind::Filter});
  cases.push_back({transform({"col(0)", "1"}), CompiledBlockKind::Transform});
  cases.push_back({std::move(sort), CompiledBlockKind::Sort});
  WindowedSortBlock windowed_sort{1, ex("col(0)"), {}, std::nullopt};
  // The windowed key alone is not enough; without at least one entry in other_key this block would
  // be refused.
  windowed_sort.other_key.push_back(SortKey{ex("col(1)"), SortDirection::Ascending});
  cases.push_back({std::move(windowed_sort), CompiledBlockKind::WindowedSort});
  // Distinct compiles with its second field left empty, unlike a sort with an empty key.
  cases.push_back({DistinctBlock{1, {}}, CompiledBlockKind::Distinct});
  cases.push_back({limit(3), CompiledBlockKind::Limit});
  cases.push_back({std::move(grouping), CompiledBlockKind::Grouping});
  cases.push_back({std::move(windowed), CompiledBlockKind::WindowedGrouping});
  cases.push_back({UnnestBlock{1, ex("col(0)")}, CompiledBlockKind::Unnest});
  cases.push_back({GroupedLimitBlock{}, CompiledBlockKind::GroupedLimit});
  cases.push_back({ReverseBlock{1}, CompiledBlockKind::Reverse});
  // Default fill blocks compile even though linking refuses them for their interval: that limit is
  // checked when the chain is linked, not here.
  cases.push_back({FillBlock{}, CompiledBlockKind::Fill});
  cases.push_back({WindowedFillBlock{}, CompiledBlockKind::WindowedFill});
  cases.push_back({MemoizeBlock{2, "key"}, CompiledBlockKind::Memoize});
  for (Case& c : cases) {
    // The block is moved out of its case, so each case can be compiled only once; c.kind is a
    // separate member and stays readable for the checks.
    auto compiled = compile_block(std::move(c.block));
    ASSERT_TRUE(compiled) << compiled_block_kind_name(c.kind);
    EXPECT_EQ(compiled->kind(), c.kind);
  }
}

TEST(LinkerCompiledBlock, CarriedFields) {
  SortBlock sort{1, {}, 5};
  sort.key.push_back(SortKey{ex("col(0)"), SortDirection::Descending});
  auto s = compile_block(std::move(sort));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->as<CompiledSort>().limit, 5u);
  EXPECT_EQ(s->as<CompiledSort>().key.at(0).direction, SortDirection::Descending);
  auto m = compile_block(MemoizeBlock{2, "key"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->as<CompiledMemoize>().computation_key, "key");
  EXPECT_EQ(m->as<CompiledMemoize>().propagated_cols, 2u);
  // The key stays empty here and the grouping still compiles; the rule of at least one key applies
  // to sorts.
  GroupingBlock grouping;
  grouping.group = short_circuit({reduction(sc(ShortCircuitingOperation::Any), "col(1)")});
  auto g = compile_block(std::move(grouping));
  ASSERT_TRUE(g);
  // Both reducer forms compile to the same CompiledGrouping, so this flag is what tells a
  // short-circuiting group from a plain one.
  EXPECT_TRUE(g->as<CompiledGrouping>().short_circuiting);
  EXPECT_EQ(g->as<CompiledGrouping>().reductions.size(), 1u);
}

// Blocks the planner never makes arrive from peers too: each is an error value, never a stop.
TEST(LinkerCompiledBlock, MalformedBlocksAreRefused) {
  // Returns the error message, or "compiled" if the block was accepted, so that the caller's
  // comparison fails as well. It uses EXPECT because a fatal ASSERT returns no value and cannot be
  // used in a lambda that returns a string.
  auto refusal = [](Block b) {
    auto compiled = compile_block(std::move(b));
    EXPECT_FALSE(compiled);
    return compiled ? std::string("compiled") : compiled.error().message();
  };
  GroupingBlock over_sort;
  over_sort.group = Block(SortBlock{});
  EXPECT_EQ(refusal(std::move(over_sort)), "groupings are only supported over reductions");
  WindowedGroupingBlock windowed_over_limit;
  // The windowed key is valid, which leaves the limit used as the group as the only reason to
  // refuse.
  windowed_over_limit.windowed_key = ex("col(0)");
  windowed_over_limit.group = limit(1);
  EXPECT_EQ(refusal(std::move(windowed_over_limit)),
            "windowed groupings are only supported over reductions");
  EXPECT_EQ(
      refusal(short_circuit({reduction(ReductionOperation::Kind::Count, "col(0)")})),
      "cannot produce a short-circuiting reduction from a non-short-circuiting operation (Count)");
  // The operation check also reaches reductions nested in a grouping: the message names Sum, the
  // operation of the inner reducer.
  GroupingBlock grouped_short_circuit;
  grouped_short_circuit.group = short_circuit({reduction(ReductionOperation::Kind::Sum, "col(0)")});
  EXPECT_EQ(
      refusal(std::move(grouped_short_circuit)),
      "cannot produce a short-circuiting reduction from a non-short-circuiting operation (Sum)");
  EXPECT_EQ(refusal(SortBlock{1, {}, 5}), "keys must have at least one operation");
  EXPECT_EQ(refusal(WindowedSortBlock{1, ex("col(0)"), {}, std::nullopt}),
            "keys must have at least one operation");
}

// The same three, as a peer would send them.
TEST(LinkerCompiledBlock, MalformedPeerPlansAreRefused) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"Sort":{"propagated_cols":1,"key":[],"limit":3}})",
       "keys must have at least one operation"},
      {R"({"Grouping":{"key":[{"Variable":{"Column":0}}],"group":{"Limit":{"propagated_cols":1,"limit":1}}}})",
       "groupings are only supported over reductions"},
      {R"({"ShortCircuitingReducer":{"reductions":[{"arguments":[{"Variable":{"Column":0}}],"operation":"Count"}]}})",
       "cannot produce a short-circuiting reduction from a non-short-circuiting operation (Count)"},
  };
  for (const auto& [text, message] : cases) {
    // Parsing must succeed: the JSON is well formed and names known blocks, so the refusal has to
    // come from compile_block and carry the same message as for a block built in memory.
    auto block = block_from_json(text);
    ASSERT_TRUE(block) << text << ": " << block.error().full_message();
    auto compiled = compile_block(std::move(*block));
    ASSERT_FALSE(compiled) << text;
    EXPECT_EQ(compiled.error().message(), message);
  }
}

TEST(LinkerCompiledBlock, FillValuesConvertToReducerOutputs) {
  // The planner's fill values (0 for the counts, true and false for all and any, else absent)
  // and null.
  FillBlock fill{{},
                 0,
                 1,
                 {expr::Constant::null(), expr::Constant::boolean(true),
                  expr::Constant::from_u64(0), std::nullopt, expr::Constant::num("2.5")}};
  auto f = compile_block(std::move(fill));
  ASSERT_TRUE(f) << f.error().full_message();
  const CompiledFillValues& v = f->as<CompiledFill>().fill_values;
  // An absent fill value keeps its place in the list, so five inputs give five outputs and each
  // index still matches its reduction.
  ASSERT_EQ(v.size(), 5u);
  // Null and absent stay distinct: the null constant at index 0 becomes a null value, while the
  // nullopt at index 3 becomes an absent one.
  EXPECT_TRUE(v[0].is_null());
  ASSERT_TRUE(v[1].is_bool());
  EXPECT_TRUE(v[1].as_bool());
  // The unsigned 0 comes out as a decimal, the same type as the 2.5 at index 4.
  ASSERT_TRUE(v[2].is_decimal());
  EXPECT_EQ(expr::testing::show(v[2]), "0");
  EXPECT_TRUE(v[3].is_absent());
  EXPECT_EQ(expr::testing::show(v[4]), "2.5");
  auto empty = compile_block(WindowedFillBlock{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->as<CompiledWindowedFill>().fill_values.empty());
}

TEST(LinkerCompiledBlock, OtherFillValuesAreRefusedWhenCompiled) {
  // Plans come from peers as JSON: a string, an array, an object, or a number no decimal holds
  // is an error value, in either fill block.
  const char* kRefused = "not implemented: only reducer output types currently supported";
  for (std::string_view value : {R"({"Str":"x"})", R"({"Array":[]})", R"({"Object":{}})",
                                 R"({"Num":"340282366920938463463374607431768211455"})"}) {
    for (std::string_view kind : {"Fill", "WindowedFill"}) {
      // The first fill value is null, which is accepted, so only the second can cause the refusal.
      // Four values under two block kinds make eight plans.
      std::string text = "{\"" + std::string(kind) +
                         R"(":{"range":[0,null],"origin":0,"interval":1,"fill_values":[null,)" +
                         std::string(value) + "]";
      // Only the windowed form carries a sort direction, so it is added before the two closing
      // braces end the inner and outer objects.
      if (kind == "WindowedFill") text += R"(,"sort_direction":"Ascending")";
      text += "}}";
      auto block = block_from_json(text);
      ASSERT_TRUE(block) << text << ": " << block.error().full_message();
      auto compiled = compile_block(std::move(*block));
      ASSERT_FALSE(compiled) << text;
      EXPECT_EQ(compiled.error().message(), kRefused);
    }
  }
  EXPECT_FALSE(fill_value_from_constant(expr::Constant::from_str("x")));
  // This checks that the conversion succeeded, not the boolean it holds: false is a valid fill
  // value.
  EXPECT_TRUE(fill_value_from_constant(expr::Constant::boolean(false)));
}

TEST(LinkerCompiledBlock, TheFirstFailureEndsTheQueue) {
  std::deque<Block> blocks;
  blocks.push_back(limit(1));
  blocks.push_back(filter("nosuchfn(col(0))"));
  blocks.push_back(GroupingBlock{});  // would be refused, but is never reached
  auto compiled = compile_blocks(std::move(blocks));
  ASSERT_FALSE(compiled);
  // Compiling the same expression alone supplies the expected message. Equality shows that the
  // queue passes on the filter's own error unchanged, after limit(1) compiled and before the
  // grouping could give a different one.
  auto direct = compile_row_expression(ex("nosuchfn(col(0))"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(compiled.error().message(), direct.error().message());
}

}  // namespace
}  // namespace oskel::queries
