// The explain text of plans, byte for byte: block order, input sections, id bounds, optional
// lines, grouping sections, indentation of nested plans and the applied optimizations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/queries/plan/explain.h"

namespace oskel::queries {
namespace {

using expr::CallTarget;
using expr::Constant;
using expr::Operator;
using expr::Variable;
using K = ReductionOperation::Kind;

// Printed as `col(i)` in the expected texts, so col(0) shows up as `col(0)`.
Expression col(uint64_t i) { return Expression::variable(Variable::column(i)); }
// Takes the number as text, and it is printed without quotes: num("95") gives `95`, while
// Constant::str("a") in the exec case gives `'a'`.
Expression num(std::string t) { return Expression::constant(Constant::num(std::move(t))); }
// A field read off `this`. The renderer leaves `this` out, so member("a") is expected as plain
// `a`.
Expression member(std::string n) {
  return Expression::accessor(Expression::variable(Variable::this_()), std::move(n));
}
Expression gt(Expression a, Expression b) {
  return Expression::call(CallTarget::symbolic(Operator::GreaterThan),
                          expr::Arguments<Expression>::of(std::move(a), std::move(b)));
}
// The operation comes first here, while Reduction itself takes its arguments first.
Reduction red(ReductionOperation o, std::vector<Expression> args) {
  return Reduction{std::move(args), o};
}

// `blocks` go in running order, starting next to the input, and the explain text lists them the
// other way round with the input last. Placement and applied passes keep their defaults, so a test
// that needs them sets them on the returned plan.
QueryPlan plan_of(PlanInput input, std::vector<Block> blocks) {
  QueryPlan p;
  p.input = std::move(input);
  for (Block& b : blocks) p.blocks.push_back(std::move(b));
  return p;
}

// Sets the source alone. The untouched fields still print lines: `bounds: ..`, `projection: []`
// and `projection source: full value`; the scan direction, condition and directives print nothing
// until they are set.
ReadInput read(std::string source) {
  ReadInput r;
  r.source = std::move(source);
  return r;
}

// Each case pairs a hand-built plan with its whole text, so a changed space, line break or line
// order fails it. No parser or planner runs here, which lets a case hold field combinations chosen
// purely for their rendering.
TEST(Explain, GoldenTexts) {
  struct Case {
    const char* label;
    QueryPlan plan;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"select without from", plan_of(NoSourceInput{}, {TransformBlock{{num("1")}}}),
                   "(transform)\ncolumns: [1]\n(scalar)\n"});
  {
    ReadInput r = read("stream");
    r.projection = {member("a")};
    // The filter runs first and so is printed below the sort. With no limit set on the sort there
    // is no `limit:` line.
    cases.push_back(
        {"filter then sort: sort first, then filter, then the input",
         plan_of(r, {FilterBlock{1, gt(col(0), num("1"))},
                     SortBlock{1, {SortKey{col(0), SortDirection::Descending}}, std::nullopt}}),
         "(sort)\nkey: [col(0) desc]\n(filter)\ncondition: col(0) > 1\n"
         "(records)\nsource id: stream\nbounds: ..\nprojection: [a]\nprojection source: full "
         "value\n"});
  }
  {
    ReadInput r = read("s");
    // The bracket tells the bound's kind: an included 10 opens with `[` and an excluded 20 closes
    // with `)`, giving `[10..20)`.
    r.bounds = IdBounds{IdBound{IdBound::Kind::Included, 10}, IdBound{IdBound::Kind::Excluded, 20}};
    r.scan_direction = ScanDirection::Backwards;
    r.condition = gt(member("x"), num("2"));
    r.condition_source = std::vector<std::string>{"x"};
    // An empty list differs from an unset one: this prints `projection source: none`, while a read
    // that leaves the field alone prints `full value`.
    r.projection_source = std::vector<std::string>{};
    // Directives close the section in the order they were pushed, one line each.
    r.directives.push_back(BookmarkPlanDirective{500});
    r.directives.push_back(IndexPlanDirective{IndexPredicate::leaf("ix")});
    cases.push_back(
        {"read with every optional line", plan_of(r, {SortBlock{0, {SortKey{col(0)}}, 5}}),
         "(sort)\nkey: [col(0) asc]\nlimit: 5\n"
         "(records)\nsource id: s\nbounds: [10..20)\nscan direction: backwards\ncondition: x > 2\n"
         "condition source: [x]\nprojection: []\nprojection source: none\nbookmark: 500\nindex: "
         "ix[1]\n"});
  }
  {
    ReadInput r = read("s");
    // The end is 2 to the power 100, too large for 64 bits, so the expected digits hold only if
    // ids are printed at their full 128-bit width.
    r.bounds = IdBounds{IdBound{IdBound::Kind::Excluded, 7},
                        IdBound{IdBound::Kind::Included, u128(1) << 100}};
    cases.push_back(
        {"excluded start, included 128-bit end", plan_of(r, {}),
         "(records)\nsource id: s\nbounds: (7..1267650600228229401496703205376]\nprojection: []\n"
         "projection source: full value\n"});
  }
  {
    DeleteInput d;
    d.source = "s";
    // Only the end is bounded. An open start prints neither bracket nor number, hence `..5]`.
    d.bounds.end = IdBound{IdBound::Kind::Included, 5};
    cases.push_back(
        {"delete without condition still shows its source columns", plan_of(d, {}),
         "(delete records)\nsource id: s\nbounds: ..5]\ncondition source columns: full value\n"});
    // The case above took a copy of `d`, so adding the condition here leaves that one without a
    // condition.
    d.condition = gt(member("x"), num("1"));
    cases.push_back({"delete with condition", plan_of(d, {}),
                     "(delete records)\nsource id: s\nbounds: ..5]\ncondition: x > 1\ncondition "
                     "source columns: full value\n"});
  }
  // The final 2 is the number of output columns. It is part of the plan but has no line in the
  // text.
  cases.push_back(
      {"exec",
       plan_of(ExecInput{"sp_x", {num("1"), Expression::constant(Constant::str("a"))}, 2}, {}),
       "(execute procedure)\nprocedure id: sp_x\narguments: [1, 'a']\n"});
  // A fill element with no value prints as nothing between its commas, while a null constant
  // prints `null`, hence `[0, , null]`. A reducer used as a group stays on the `group:` line, with
  // its operations on the next line and no indentation.
  cases.push_back(
      {"grouping over a reducer, fill with an open end and no-value elements",
       plan_of(NoSourceInput{},
               {GroupingBlock{{col(0)},
                              Block(ReducerBlock{
                                  {red(K::Count, {}), red(K::Percentile, {col(1), num("95")})}})},
                FillBlock{TimestampRange{100, std::nullopt},
                          3,
                          60,
                          {Constant::from_u64(0), std::nullopt, Constant::null()}}}),
       "(fill)\nrange: 100..\norigin: 3\ninterval: 60\nfill values: [0, , null]\n"
       "(grouping)\nkey: [col(0)]\ngroup: reduce\noperations: [count(), percentile(col(1), "
       "95)]\n(scalar)\n"});
  // LimitBlock{2, 3} prints only `limit: 3`; the leading 2 does not appear. The short-circuiting
  // reducer is written inline like a plain one, whereas the limit gets its own indented section.
  cases.push_back(
      {"grouping over a limit is an indented section; short-circuiting group",
       plan_of(NoSourceInput{},
               {GroupingBlock{{col(0), col(1)}, Block(LimitBlock{2, 3})},
                WindowedGroupingBlock{
                    col(0),
                    {col(1)},
                    Block(ShortCircuitingReducerBlock{
                        {red(ReductionOperation::short_circuiting(ShortCircuitingOperation::Any),
                             {col(2)})}})}}),
       "(windowed grouping)\nwindowed key: col(0)\nother keys: [col(1)]\ngroup: short-circuiting "
       "reduce\noperations: [any(col(2))]\n"
       "(grouping)\nkey: [col(0), col(1)]\ngroup:\n    (limit)\n    limit: 3\n(scalar)\n"});
  // The expected text reads from the reducer, which runs last, down to the distinct. The leading
  // numbers of the distinct, unnest, reverse, windowed sort and memoize blocks are left out of the
  // text. In a plain reducer block, a short-circuiting `first` is listed beside an ordinary
  // reduction under the same `(reduce)` heading.
  cases.push_back(
      {"the other block kinds",
       plan_of(
           NoSourceInput{},
           {DistinctBlock{1, {col(0)}}, UnnestBlock{1, member("xs")},
            GroupedLimitBlock{{col(0)}, {col(1)}, 4, SortDirection::Descending}, ReverseBlock{1},
            WindowedSortBlock{
                2, col(0), {SortKey{col(1), SortDirection::Descending}}, std::nullopt},
            WindowedFillBlock{TimestampRange{1, 9}, 0, 2, {}, SortDirection::Descending},
            MemoizeBlock{2, "k#1"},
            ReducerBlock{{red(ReductionOperation::short_circuiting(ShortCircuitingOperation::First),
                              {col(0)}),
                          red(K::KivCountDistinct, {col(0)})}}}),
       "(reduce)\noperations: [first(col(0)), kiv_count_distinct(col(0))]\n"
       "(memoize)\ncomputation key: k#1\n"
       "(windowed fill)\nrange: 1..9\norigin: 0\ninterval: 2\nfill values: []\nsort direction: "
       "desc\n"
       "(windowed sort)\nwindowed key: col(0)\nother key: [col(1) desc]\n"
       "(reverse)\n"
       "(grouped limit)\nkey: [col(0)]\nvalue: [col(1)]\nlimit: 4\ndirection: desc\n"
       "(unnest)\nelements: xs\n"
       "(distinct)\non: [col(0)]\n(scalar)\n"});
  {
    QueryPlan p = plan_of(NoSourceInput{}, {TransformBlock{{num("1")}}});
    // Passes are listed in the order recorded, after the input section and one blank line.
    p.applied_passes = {"fold constants", "drop identity transforms"};
    cases.push_back({"applied optimizations", p,
                     "(transform)\ncolumns: [1]\n(scalar)\n\napplied optimizations:\n - fold "
                     "constants\n - drop identity transforms\n"});
  }
  // The label is printed on a mismatch, and EXPECT lets the remaining cases run after one fails.
  for (Case& c : cases) EXPECT_EQ(explain_text(c.plan), c.text) << c.label;
}

TEST(Explain, NestedLayersIndentEveryLevelAndKeepBlankLinesBare) {
  // Innermost: a read sending incrementally with a capacity.
  QueryPlan inner = plan_of(read("s"), {FilterBlock{0, gt(member("x"), num("1"))}});
  // A placement sits on the sending plan but shows in two places: its merge policy becomes the
  // receiver's `merge:` line, and its partitioning and capacity go under `(send)`. It has to be
  // set before the plan is moved into the layer above.
  inner.placement =
      Placement{Placement::kSequentialMerge, IncrementalPartitioning{ScanDirection::Forwards}, 16};
  // Middle: receives the inner plan, sends windowed.
  QueryPlan middle = plan_of(LayerInput(std::move(inner)), {LimitBlock{0, 9}});
  // A merge policy of 0 reads as `unordered`, and the missing capacity leaves out that line.
  middle.placement =
      Placement{0, WindowedPartitioning{5, 10, ScanDirection::Backwards}, std::nullopt};
  // The outermost plan has no placement and sends to nobody, so its text starts at its own block
  // with no `(send)`.
  QueryPlan outer = plan_of(LayerInput(std::move(middle)), {TransformBlock{{col(0)}}});
  // Each layer adds four spaces to everything below it, so the read, two layers down, is indented
  // by eight.
  EXPECT_EQ(explain_text(outer),
            "(transform)\ncolumns: [col(0)]\n"
            "(receive)\nmerge: unordered\n"
            "    (send)\n    partition: windowed from 5 by 10 backwards\n"
            "    (limit)\n    limit: 9\n"
            "    (receive)\n    merge: sequential\n"
            "        (send)\n        partition: incremental forwards\n        capacity: 16\n"
            "        (filter)\n        condition: x > 1\n"
            "        (records)\n        source id: s\n        bounds: ..\n        projection: []\n"
            "        projection source: full value\n");

  // No partitioning: no merge line and no partition line; an unset placement: a bare send.
  QueryPlan unset = plan_of(NoSourceInput{}, {});
  QueryPlan none = plan_of(NoSourceInput{}, {});
  // The sequential merge is set on purpose: without partitioning it must not show, so this text
  // equals that of the plan with no placement at all.
  none.placement = Placement{Placement::kSequentialMerge, NoPartitioning{}, std::nullopt};
  EXPECT_EQ(explain_text(plan_of(LayerInput(std::move(unset)), {})),
            "(receive)\n    (send)\n    (scalar)\n");
  EXPECT_EQ(explain_text(plan_of(LayerInput(std::move(none)), {})),
            "(receive)\n    (send)\n    (scalar)\n");

  // A memoize key holding a line break leaves a blank line inside an indented group section.
  QueryPlan blank = plan_of(NoSourceInput{}, {GroupingBlock{{}, Block(MemoizeBlock{0, "a\n\nb"})}});
  // Only lines with content get the four spaces. The empty line between `a` and `b` stays empty,
  // with no trailing blanks.
  EXPECT_EQ(
      explain_text(blank),
      "(grouping)\nkey: []\ngroup:\n    (memoize)\n    computation key: a\n\n    b\n(scalar)\n");
}

}  // namespace
}  // namespace oskel::queries
