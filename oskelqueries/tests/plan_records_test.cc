// Plan records and plan directives: index predicates and their text, fragment matchers, which
// directives reach select planning, the stops for directives planning must have taken out, and
// the state of a fresh plan.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/testing/namespace_test_objects.h"
#include "oskel/queries/plan/plan_directives.h"
#include "oskel/queries/plan/query_plan.h"

namespace oskel::queries {
namespace {

using runtime::testing::panic_message;

// The parse result is checked on two levels, the outer result and the value inside it, before both
// are unwrapped. The text goes into the failure message so that a bad case in a table can be told
// from its neighbours.
IndexDirective index_directive(std::string_view text) {
  auto read = value::read_index_expression(text);
  EXPECT_TRUE(read && *read) << text;
  return IndexDirective(std::move(**read));
}

// Sends a list of one through `plan_directives` and returns the single plan directive that comes
// back. A directive that ended up among the fills fails here. If the plan list is empty, a default
// `PlanDirective` is returned, because indexing the empty vector would be undefined.
PlanDirective single_plan_directive(IntermediateDirective d) {
  std::vector<IntermediateDirective> list;
  list.push_back(std::move(d));
  PlannedDirectives planned = plan_directives(std::move(list));
  EXPECT_EQ(planned.plan.size(), 1u);
  EXPECT_TRUE(planned.fills.empty());
  return planned.plan.empty() ? PlanDirective() : std::move(planned.plan[0]);
}

TEST(PlanDirectives, IndexPredicatesAndTheirText) {
  // The texts show how the source groups: `&` binds tighter than `|`, so `1|2&3` prints as
  // `(1[1]|(2[1]&3[1]))`, and source parentheses override that, as in the last case. Combined
  // nodes print their own parentheses, while a lone leaf prints none.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a", "a[1]"},
      {"1f&a0", "(1f[1]&a0[1])"},
      {"1|2&3", "(1[1]|(2[1]&3[1]))"},
      {"(1|2)&3", "((1[1]|2[1])&3[1])"},
  };
  for (const auto& [text, shown] : cases) {
    const PlanDirective d = single_plan_directive(index_directive(text));
    // Stops the test on the wrong alternative, since `std::get` on the next line would throw
    // without naming the case.
    ASSERT_TRUE(std::holds_alternative<IndexPlanDirective>(d)) << text;
    EXPECT_EQ(std::get<IndexPlanDirective>(d).predicate.to_text(), shown) << text;
  }
  const IndexPredicate leaf =
      std::get<IndexPlanDirective>(single_plan_directive(index_directive("a"))).predicate;
  EXPECT_EQ(leaf, IndexPredicate::leaf("a"));
  EXPECT_EQ(leaf.numbers, std::vector<uint8_t>{1});
  // The numbers are printed side by side with no separator, so {1, 2} reads `[12]`.
  EXPECT_EQ(IndexPredicate::leaf("a", {1, 2}).to_text(), "a[12]");
  // The numbers take part in equality: the same name with {2} in place of {1} is another
  // predicate.
  EXPECT_NE(leaf, IndexPredicate::leaf("a", {2}));
}

TEST(PlanDirectives, LongIndexChainsNeedNoRecursion) {
  // Large enough that parsing, copying, comparing, printing or destroying the predicate with one
  // stack frame per term would risk exhausting the stack.
  constexpr int kTerms = 50'000;
  std::string text = "1";
  // Odd steps add `|2` and even steps `&3`, giving `1|2&3|2&3` and so on, so both operators occur
  // throughout the chain.
  for (int i = 1; i < kTerms; ++i) text += i % 2 ? "|2" : "&3";
  IndexDirective directive = index_directive(text);
  // It must be taken before the next line moves `directive` away; the last check plans it and
  // expects an equal predicate.
  const IndexDirective copied = directive;  // a deep copy of the parsed predicate
  const PlanDirective d = single_plan_directive(std::move(directive));
  const IndexPredicate& predicate = std::get<IndexPlanDirective>(d).predicate;
  const IndexPredicate copy = predicate;
  EXPECT_EQ(copy, predicate);
  const std::string shown = copy.to_text();
  // A leaf prints exactly one `[`, so counting them shows that no term was lost without spelling
  // out the long text.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '['), kTerms);
  EXPECT_EQ(std::get<IndexPlanDirective>(single_plan_directive(copied)).predicate, predicate);
}

TEST(PlanDirectives, FragmentsBookmarksAndFills) {
  std::vector<IntermediateDirective> list;
  list.emplace_back(FillDirective{{1, std::nullopt}, 0, 10});
  list.emplace_back(FragmentDirective{{"ab+", "^x"}});
  list.emplace_back(BookmarkDirective{7});
  list.emplace_back(FragmentDirective{{"("}});  // does not compile: no matcher, no error
  list.emplace_back(FragmentDirective{});       // nothing to match
  list.emplace_back(FillDirective{{2, 3}, 4, 5});
  PlannedDirectives planned = plan_directives(std::move(list));
  // Six directives go in and the two fills are split off, which leaves four in the plan list.
  ASSERT_EQ(planned.plan.size(), 4u);
  const auto& matcher = std::get<FragmentsPlanDirective>(planned.plan[0]).matcher;
  ASSERT_TRUE(matcher);
  // The result lists positions in the fragment list: `ab+` (0) finds `abb` inside the text and
  // `^x` (1) matches at its start.
  EXPECT_EQ(matcher->matches("xabb"), (std::vector<int>{0, 1}));
  EXPECT_EQ(std::get<BookmarkPlanDirective>(planned.plan[1]).every, 7u);
  // A directive without a usable matcher still keeps its place in the plan, so readers of the
  // variant must test the pointer before using it.
  EXPECT_FALSE(std::get<FragmentsPlanDirective>(planned.plan[2]).matcher);
  EXPECT_FALSE(std::get<FragmentsPlanDirective>(planned.plan[3]).matcher);
  // Fills keep their relative order although other directives stood between them.
  EXPECT_EQ(planned.fills,
            (std::vector<FillDirective>{{{1, std::nullopt}, 0, 10}, {{2, 3}, 4, 5}}));
}

TEST(PlanDirectives, OptionDirectivesMustHaveBeenTakenOut) {
  const std::pair<IntermediateDirective, std::string_view> cases[] = {
      {ImmediateDirective{}, "unexpected `immediate` directive"},
      {InitialDirective{}, "unexpected `initial` directive"},
      {RemoteDirective{}, "unexpected `remote` directive"},
      {NoCacheDirective{}, "unexpected `nocache` directive"},
      {FixedNowDirective{5}, "unexpected `fixed_now` directive"},
      {BackgroundDirective{}, "unexpected `background` directive"},
  };
  for (const auto& [directive, message] : cases) {
    // The bookmark in front is acceptable, so the stop has to come from a directive further down
    // the list. The list is built anew for each case and then moved into the call.
    std::vector<IntermediateDirective> list{BookmarkDirective{1}, directive};
    EXPECT_EQ(panic_message([&] { plan_directives(std::move(list)); }), message);
  }
}

TEST(QueryPlanRecords, FreshPlanAndNestedLayers) {
  const QueryPlan fresh;
  EXPECT_TRUE(std::holds_alternative<NoSourceInput>(fresh.input));
  EXPECT_FALSE(fresh.placement);
  EXPECT_TRUE(fresh.blocks.empty());
  EXPECT_TRUE(fresh.applied_passes.empty());
  EXPECT_FALSE(fresh.analyze);
  EXPECT_EQ(fresh.options, QueryOptions{});
  const PlannedQuery planned;
  EXPECT_EQ(planned.mode, ExecutionMode::Normal);
  EXPECT_FALSE(planned.fixed_now);
  const ReadInput read;
  EXPECT_EQ(read.bounds, IdBounds{});
  EXPECT_FALSE(read.scan_direction);
  EXPECT_FALSE(read.condition_source);

  QueryPlan inner;
  ReadInput source;
  source.source = "stream";
  source.directives.emplace_back(BookmarkPlanDirective{3});
  inner.input = std::move(source);
  inner.blocks.push_back(LimitBlock{});
  inner.placement = Placement{Placement::kSequentialMerge,
                              WindowedPartitioning{1, 10, ScanDirection::Backwards}, 64};
  QueryPlan outer;
  // `inner` is passed as an lvalue and stays usable, so it can be altered below without touching
  // `outer`.
  outer.input = LayerInput(inner);
  outer.options.nocache = true;
  const QueryPlan copy = outer;  // deep: the nested plan is copied
  EXPECT_EQ(copy, outer);
  // The pointers differ while the plans compare equal, so equality looks at the nested plan and
  // not at its address.
  EXPECT_NE(std::get<LayerInput>(copy.input).plan.get(),
            std::get<LayerInput>(outer.input).plan.get());
  EXPECT_TRUE(std::get<LayerInput>(copy.input).plan->placement->sequential());
  // From here `inner` differs from the plan held by `outer` only in this field. `changed` repeats
  // the `nocache` option, so the inequality below can come only from the merge mode inside the
  // nested placement.
  inner.placement->merge_mode = 0;
  QueryPlan changed;
  changed.input = LayerInput(inner);
  changed.options.nocache = true;
  EXPECT_NE(changed, outer);
  EXPECT_EQ(scan_direction_text(ScanDirection::Forwards), "forwards");
  EXPECT_EQ(scan_direction_text(ScanDirection::Backwards), "backwards");
}

}  // namespace
}  // namespace oskel::queries
