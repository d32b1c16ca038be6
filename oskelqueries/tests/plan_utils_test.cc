// The plan utilities the optimizer calls: member paths from `this()`, the message expression,
// the cacheable-aggregation test over block queues and the texts of group keys.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "oskel/queries/plan/plan_utils.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::queries {
namespace {

using expr::CallTarget;
using expr::Constant;
using expr::Variable;

// These helpers build expression trees directly, so the tests depend on no parser.
Expression this_node() { return Expression::variable(Variable::this_()); }
Expression member(Expression base, std::string name) {
  return Expression::accessor(std::move(base), std::move(name));
}
Expression num(std::string t) { return Expression::constant(Constant::num(std::move(t))); }
Expression call(std::string name, std::vector<Expression> args) {
  return Expression::call(CallTarget::by_name(std::move(name)), std::move(args));
}
Expression timestamp_of_id() { return call("timestamp", {Expression::variable(Variable::id())}); }

TEST(PlanUtils, AccessorPathFromThis) {
  // The outermost accessor is `b`, but the path is given from `this()` outwards, so `a` comes
  // first.
  EXPECT_EQ(accessor_path_from_this(member(member(this_node(), "a"), "b")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(accessor_path_from_this(this_node()), std::vector<std::string>{});

  // The path must consist of accessors all the way down to `this()`: an indexer or a call in
  // between, another variable at the root, or no accessor at all is refused.
  std::vector<Expression> refused{
      member(Expression::indexer(this_node(), num("0")), "a"),
      member(call("f", {this_node()}), "a"),
      member(Expression::variable(Variable::id()), "a"),
      num("1"),
  };
  for (Expression& e : refused) {
    // The text is taken before the expression is moved into the call, so that a failure can still
    // name it.
    std::string text = expr::to_source(e).value_or("?");
    try {
      accessor_path_from_this(std::move(e));
      ADD_FAILURE() << text;
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "expr must be an accessor path from `this()`") << text;
    }
  }
}

TEST(PlanUtils, MessageExpression) {
  Expression m = message_expression();
  // The comparison covers argument order too: `@m` comes before `@mt`.
  EXPECT_EQ(m, call("coalesce", {member(this_node(), "@m"), member(this_node(), "@mt")}));
}

TEST(PlanUtils, CacheableAggregation) {
  Block filter = FilterBlock{1, num("1")};
  Block transform = TransformBlock{{num("1")}};
  Block grouping = GroupingBlock{{num("1")}, Block(ReducerBlock{})};
  struct Case {
    std::deque<Block> blocks;
    bool cacheable;
  };
  // A queue needs an aggregating block, so filter with transform is refused. A fill, windowed fill
  // or memoize block refuses it even when an aggregation is present, whether it stands before or
  // after. Sorts, limits, reversal, distinct and unnest do no harm.
  std::vector<Case> cases{
      {{}, false},
      {{filter, grouping}, true},
      {{filter, transform}, false},
      {{grouping, FillBlock{}}, false},
      {{WindowedFillBlock{}, ReducerBlock{}}, false},
      {{ReducerBlock{}, MemoizeBlock{}}, false},
      {{ShortCircuitingReducerBlock{}, SortBlock{}, LimitBlock{}, ReverseBlock{}}, true},
      {{WindowedGroupingBlock{}, DistinctBlock{}, WindowedSortBlock{}, UnnestBlock{},
        GroupedLimitBlock{}},
       true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(blocks_are_cacheable_aggregation(cases[i].blocks), cases[i].cacheable) << i;
  }
}

TEST(PlanUtils, GroupKeyTexts) {
  // An origin matters only modulo the width: 7 and 2 with width 5 both put boundaries at 2, 7 and
  // 12, so both give `#2` and share one text. The rewrite needs whole numbers within 64 bits, a
  // width above zero and `timestamp(id())`; other keys keep their source text.
  std::vector<Expression> keys{
      call("interval", {num("7"), num("5"), timestamp_of_id()}),
      call("interval", {num("2"), num("5"), timestamp_of_id()}),
      call("interval", {num("0"), num("3600"), timestamp_of_id()}),
      call("interval", {num("7"), num("0"), timestamp_of_id()}),  // width 0: plain text
      call("interval", {num("7"), num("5"), call("timestamp", {this_node()})}),  // not of id()
      call("interval", {num("1.5"), num("5"), timestamp_of_id()}),               // origin not whole
      call("interval",
           {num("18446744073709551616"), num("5"), timestamp_of_id()}),  // beyond 64 bits
      member(this_node(), "host"),
  };
  std::vector<std::string> want{
      "interval(#2,5,timestamp(id()))",    "interval(#2,5,timestamp(id()))",
      "interval(#0,3600,timestamp(id()))", expr::to_source(keys[3]).value(),
      expr::to_source(keys[4]).value(),    expr::to_source(keys[5]).value(),
      expr::to_source(keys[6]).value(),    expr::to_source(keys[7]).value(),
  };
  EXPECT_EQ(group_key_texts(keys), want);
  // Pins the plain form literally, since the other plain entries in `want` come from `to_source`
  // itself. It has spaces after the commas, unlike the rewritten form.
  EXPECT_EQ(want[3], "interval(7, 0, timestamp(id()))");
}

}  // namespace
}  // namespace oskel::queries
