// The eager walk of a costed restriction plan over a real column span: every restriction is
// settled in tree order (from metadata where it decides, else from data), exact ones end their
// item, costs are the fallback columns' bytes, and a group whose mask selects nothing leaves its
// later items untouched.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/columns/restrict/cost.h"
#include "oskel/columns/restrict/processing.h"
#include "support/columnar_expressions.h"
#include "support/run_sources.h"
#include "support/span_partitions.h"

namespace oskel::columns {
namespace {

using testing::expression;
using testing::Record;
using testing::TempDir;
using testing::TestTask;
using Op = expr::Operator;

bytes::ColumnSpanHandle records_span(const TempDir& dir, const std::vector<std::string>& docs) {
  std::vector<Record> records;
  for (std::size_t i = 0; i < docs.size(); ++i) records.push_back({i, 10 + i, docs[i]});
  return testing::write_records(dir.file("span"), records);
}

const std::vector<std::string> kDocs = {R"({"s":"x","t":"p"})", R"({"s":"y"})",
                                        R"({"s":"x","t":"q"})", R"({"t":"p"})", R"({"s":"x"})"};

CostedRestriction entry(const char* column, Restriction r, bool exact) {
  return {{ColumnPathBuf::user({column}), std::move(r), exact}, {}, std::nullopt};
}

// Restrictions are move-only: a list is built one by one.
template <class... R>
std::vector<CostedRestriction> entries(R... r) {
  std::vector<CostedRestriction> out;
  (out.push_back(std::move(r)), ...);
  return out;
}

GroupItem leaf(std::vector<CostedRestriction> restrictions, std::vector<const char*> input) {
  GroupItem item;
  item.leaf.restrictions = std::move(restrictions);
  for (const char* c : input) item.leaf.fallback.input.push_back(ColumnPathBuf::user({c}));
  item.leaf.fallback.expr = expression("true");
  return item;
}

ProcessingNode group(std::uint64_t rows, std::vector<GroupItem> items) {
  ProcessingNode g;
  g.kind = ProcessingNode::Kind::Group;
  g.mask = RowMask::all(rows);
  g.items = std::move(items);
  return g;
}

Restriction equals(const char* text) {
  return Restriction::comparison(Op::Equal, value::Value::string(text));
}

using CKind = CostState<Costing>::Kind;

TEST(RestrictionPlan, RestrictionsApplyInOrderAndExactOnesEndTheirItem) {
  TempDir dir;
  auto span = records_span(dir, kDocs);
  ColumnSpanReadContext context(span);
  TestTask t;
  std::vector<GroupItem> items;
  items.push_back(leaf(
      entries(entry("s", equals("x"), true), entry("t", Restriction::presence(), false)), {"s"}));
  items.push_back(leaf(entries(entry("t", Restriction::presence(), false)), {"t", "nosuch"}));
  ProcessingNode plan = group(kDocs.size(), std::move(items));
  ASSERT_TRUE(apply_restriction_plan(t.task, context, plan));

  // s = 'x' (rows 0, 2, 4), then t present (rows 0, 2): the group's mask.
  EXPECT_EQ(plan.mask.runs(), (std::vector<MaskRun>{{0, 1}, {2, 1}}));
  const LeafItem& first = plan.items[0].leaf;
  EXPECT_TRUE(first.done);
  EXPECT_EQ(first.restrictions[0].state.kind, CKind::Applied);
  EXPECT_EQ(first.restrictions[0].state.payload.kind, Costing::Kind::Data);
  EXPECT_FALSE(first.restrictions[0].constant_time_result);
  // The exact restriction settled the item: the next one was not applied.
  EXPECT_EQ(first.restrictions[1].state.kind, CKind::Uncosted);
  const LeafItem& second = plan.items[1].leaf;
  EXPECT_FALSE(second.done);
  EXPECT_EQ(second.restrictions[0].state.kind, CKind::Applied);

  // Costs: the bytes of the fallback's columns, a missing column adding none.
  auto size_of = [&](const char* c) -> std::uint64_t {
    auto column = context.resolve_logical_column(ColumnPathBuf::user({c}));
    EXPECT_TRUE(column && (*column)->single());
    return column && (*column)->single() ? size_bytes((*column)->single()->descriptor) : 0;
  };
  ASSERT_TRUE(first.state.costed() && second.state.costed());
  EXPECT_EQ(first.state.payload, size_of("s"));
  EXPECT_EQ(second.state.payload, size_of("t"));
  EXPECT_GT(*first.state.payload, 0u);
}

TEST(RestrictionPlan, MetadataDecisionsAndAnEmptiedGroupLeaveLaterItemsUntouched) {
  TempDir dir;
  auto span = records_span(dir, kDocs);
  ColumnSpanReadContext context(span);
  TestTask t;
  std::vector<GroupItem> items;
  // Existence holds on every row without reading; a restriction on a column the span lacks
  // keeps no row, even when inexact.
  items.push_back(leaf(entries(entry("s", Restriction::existence(), false),
                               entry("nosuch", Restriction::presence(), false)),
                       {}));
  items.push_back(leaf(entries(entry("s", equals("x"), true)), {"s"}));
  ProcessingNode plan = group(kDocs.size(), std::move(items));
  ASSERT_TRUE(apply_restriction_plan(t.task, context, plan));

  EXPECT_EQ(plan.mask.kind(), RowMask::Kind::Empty);
  const LeafItem& first = plan.items[0].leaf;
  EXPECT_EQ(first.restrictions[0].constant_time_result, std::optional<bool>(true));
  EXPECT_EQ(first.restrictions[0].state.payload.kind, Costing::Kind::ConstantTime);
  EXPECT_EQ(first.restrictions[1].constant_time_result, std::optional<bool>(false));
  EXPECT_TRUE(first.state.costed());
  EXPECT_EQ(first.state.payload, std::optional<std::uint64_t>(0));
  // The emptied group stopped before its second item: no outcome, no cost.
  const LeafItem& second = plan.items[1].leaf;
  EXPECT_EQ(second.restrictions[0].state.kind, CKind::Uncosted);
  EXPECT_FALSE(second.restrictions[0].constant_time_result);
  EXPECT_EQ(second.state.kind, CostState<std::optional<std::uint64_t>>::Kind::Uncosted);
}

TEST(RestrictionPlan, NestedPlansAndAlternativesNarrowTheirOwnMasks) {
  TempDir dir;
  auto span = records_span(dir, kDocs);
  ColumnSpanReadContext context(span);
  TestTask t;
  ProcessingNode alternatives;
  alternatives.kind = ProcessingNode::Kind::Or;
  {
    std::vector<GroupItem> a;
    a.push_back(leaf(entries(entry("s", equals("y"), true)), {"s"}));
    alternatives.children.push_back(group(kDocs.size(), std::move(a)));
    std::vector<GroupItem> b;
    b.push_back(leaf(entries(entry("t", equals("p"), true)), {"t"}));
    GroupItem nested;
    nested.nested = std::make_unique<ProcessingNode>(group(kDocs.size(), std::move(b)));
    std::vector<GroupItem> outer;
    outer.push_back(std::move(nested));
    outer.push_back(leaf(entries(entry("s", Restriction::presence(), true)), {"s"}));
    alternatives.children.push_back(group(kDocs.size(), std::move(outer)));
  }
  ASSERT_TRUE(apply_restriction_plan(t.task, context, alternatives));
  EXPECT_EQ(alternatives.children[0].mask.runs(), (std::vector<MaskRun>{{1, 1}}));
  // The nested group narrowed its own mask (t = 'p': rows 0, 3); the outer one its own (s
  // present: rows 0, 1, 2, 4). Combining them is the row mask evaluation's.
  const ProcessingNode& outer = alternatives.children[1];
  EXPECT_EQ(outer.items[0].nested->mask.runs(), (std::vector<MaskRun>{{0, 1}, {3, 1}}));
  EXPECT_EQ(outer.mask.runs(), (std::vector<MaskRun>{{0, 3}, {4, 1}}));
  auto combined = evaluate_row_mask(t.task, alternatives);
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->runs(), (std::vector<MaskRun>{{0, 2}}));
}

}  // namespace
}  // namespace oskel::columns
