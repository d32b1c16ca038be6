// The operator linker: blocks wrapped over a source front block first, limits, the general and
// the short-circuiting reducers, and the refusal of block kinds without an operator.

#include <gtest/gtest.h>

#include "linker_test_support.h"
#include "oskel/queries/exec/execution_error.h"
#include "oskel/queries/linker/link.h"
#include "oskel/queries/linker/queued_streams.h"
#include "oskel/std/panic.h"

namespace oskel::queries {
namespace {

using namespace testing;
using Rows = std::vector<std::string>;
using K = ReductionOperation::Kind;

struct Linked {
  std::unique_ptr<value::RowStream> stream;
  int handed_out = 0;
};

// Links `blocks` over `rows`; the pull count lives beside the stream.
std::unique_ptr<Linked> link(std::vector<std::vector<std::string>> rows, std::deque<Block> blocks) {
  auto l = std::make_unique<Linked>();
  QueryRuntime rt = test_runtime();
  auto s = link_select_source(std::make_unique<FixedRows>(std::move(rows), &l->handed_out),
                              std::move(blocks), runtime::TaskDescriptor{}, rt);
  EXPECT_TRUE(s) << (s ? "" : s.error().full_message());
  if (s) l->stream = std::move(*s);
  return l;
}

Rows run_all(value::RowStream& s) {
  Collect sink;
  auto r = s.run_to_completion(sink);
  EXPECT_TRUE(r) << (r ? "" : r.error().full_message());
  return sink.rows;
}

std::vector<std::vector<std::string>> numbers(int n) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < n; ++i) rows.push_back({std::to_string(i)});
  return rows;
}

TEST(LinkerLink, NoBlocksIsTheSourceItself) {
  auto source = std::make_unique<FixedRows>(numbers(2));
  value::RowStream* raw = source.get();
  auto s = link_select_source(std::move(source), {}, runtime::TaskDescriptor{}, test_runtime());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get(), raw);
}

TEST(LinkerLink, BlocksApplyFrontFirst) {
  // Transform doubles, then the filter sees the doubled values, then the limit.
  auto l = link(numbers(10), {transform({"col(0) * 2"}), filter("col(0) > 5"), limit(3)});
  EXPECT_EQ(run_all(*l->stream), (Rows{"6", "8", "10"}));
  // The limit stopped the source right at its third row.
  EXPECT_EQ(l->handed_out, 6);
}

TEST(LinkerLink, LimitZeroAndTwo) {
  auto zero = link(numbers(5), {limit(0)});
  Collect sink;
  auto first = zero->stream->run_step(sink);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, value::StreamStep::Finished);
  EXPECT_TRUE(sink.rows.empty());
  EXPECT_EQ(zero->handed_out, 0);

  auto two = link(numbers(5), {limit(2)});
  Collect steps;
  auto rows = drain_by_steps(*two->stream, steps);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (Rows{"0", "1"}));
  EXPECT_EQ(two->handed_out, 2);
  // Finished stays finished.
  auto again = two->stream->run_step(steps);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, value::StreamStep::Finished);
}

TEST(LinkerLink, OnlyBooleanTrueHolds) {
  auto l = link({{"1"}, {"\"x\""}, {"true"}, {"null"}, {"-"}, {"false"}}, {filter("col(0)")});
  EXPECT_EQ(run_all(*l->stream), (Rows{"true"}));
}

TEST(LinkerLink, CountCountsNullButNotAbsentAndSumMinMaxMeanLast) {
  auto l = link({{"1"}, {"null"}, {"-"}, {"5"}, {"\"a\""}, {"2"}},
                {reducer({reduction(K::Count, "col(0)"), reduction(K::Sum, "col(0)"),
                          reduction(K::Min, "col(0)"), reduction(K::Max, "col(0)"),
                          reduction(K::Mean, "col(0)"), reduction(K::Last, "col(0)")})});
  // Min and max compare in value order: null below numbers, strings above them.
  EXPECT_EQ(run_all(*l->stream), (Rows{"5 8 null \"a\" 2.6666666666666666666666666667 2"}));
}

TEST(LinkerLink, ReducerOverNoRowsAndStepsAfterItsRow) {
  auto l = link({}, {reducer({reduction(K::Count, "col(0)"), reduction(K::Sum, "col(0)"),
                              reduction(K::Mean, "col(0)")})});
  Collect sink;
  auto first = l->stream->run_step(sink);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, value::StreamStep::Finished);
  EXPECT_EQ(sink.rows, (Rows{"0 - -"}));
  auto second = l->stream->run_step(sink);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, value::StreamStep::Finished);
  EXPECT_EQ(sink.rows.size(), 1u);
}

TEST(LinkerLink, SumOfAnotherNumberFormIsAbsent) {
  // A 128-bit integer is a number but not a decimal: the sum gives up.
  auto l = link({{"1"}, {"340282366920938463463374607431768211455"}, {"2"}},
                {reducer({reduction(K::Sum, "col(0)")})});
  EXPECT_EQ(run_all(*l->stream), (Rows{"-"}));
}

TEST(LinkerLink, FirstShortCircuitsOverAbsentThenSevenThenNine) {
  auto l = link({{"-"}, {"7"}, {"9"}, {"11"}},
                {short_circuit({reduction(sc(ShortCircuitingOperation::First), "col(0)")})});
  EXPECT_EQ(run_all(*l->stream), (Rows{"7"}));
  // The row with 9 answered stop: nothing after it was read.
  EXPECT_EQ(l->handed_out, 3);

  auto none = link({}, {short_circuit({reduction(sc(ShortCircuitingOperation::First), "col(0)")})});
  EXPECT_EQ(run_all(*none->stream), (Rows{"-"}));
}

TEST(LinkerLink, AnyAndAllDecideEarly) {
  auto any = link({{"false"}, {"true"}, {"false"}, {"false"}},
                  {short_circuit({reduction(sc(ShortCircuitingOperation::Any), "col(0)")})});
  EXPECT_EQ(run_all(*any->stream), (Rows{"true"}));
  EXPECT_EQ(any->handed_out, 3);

  auto all = link({{"1"}, {"true"}, {"true"}},
                  {short_circuit({reduction(sc(ShortCircuitingOperation::All), "col(0)")})});
  EXPECT_EQ(run_all(*all->stream), (Rows{"true"}));
  auto empty = link({}, {short_circuit({reduction(sc(ShortCircuitingOperation::All), "col(0)")})});
  EXPECT_EQ(run_all(*empty->stream), (Rows{"-"}));
}

TEST(LinkerLink, SeveralShortCircuitingReductionsStopOnlyWhenAllAreDecided) {
  // `first` is decided by the first row, `any` only by the third: stopping at the second row
  // would answer false for `any`.
  auto l = link({{"1", "false"}, {"2", "false"}, {"3", "true"}, {"4", "false"}, {"5", "false"}},
                {short_circuit({reduction(sc(ShortCircuitingOperation::First), "col(0)"),
                                reduction(sc(ShortCircuitingOperation::Any), "col(1)")})});
  EXPECT_EQ(run_all(*l->stream), (Rows{"1 true"}));
  EXPECT_EQ(l->handed_out, 4);
}

TEST(LinkerLink, BlocksAfterAReducerSeeItsRow) {
  auto l = link(numbers(4), {reducer({reduction(K::Count, "col(0)")}), transform({"col(0) + 1"}),
                             filter("col(0) > 1")});
  EXPECT_EQ(run_all(*l->stream), (Rows{"5"}));
}

TEST(LinkerLink, UnsupportedBlocksAndReductionsAreErrorValues) {
  QueryRuntime rt = test_runtime();
  auto refused = [&](std::deque<Block> blocks) {
    auto s = link_select_source(std::make_unique<FixedRows>(numbers(1)), std::move(blocks),
                                runtime::TaskDescriptor{}, rt);
    EXPECT_FALSE(s);
    return s ? std::string() : s.error().message();
  };
  EXPECT_EQ(refused({limit(1), FillBlock{}}), "the interval of a fill block must be at least 1");
  Reduction two;
  two.arguments.push_back(ex("col(0)"));
  two.arguments.push_back(ex("col(0)"));
  EXPECT_EQ(refused({reducer({two})}),
            "the query engine cannot run a Count reduction of 2 arguments yet");
  // An expression that does not compile is the compiler's error.
  EXPECT_FALSE(link_select_source(std::make_unique<FixedRows>(numbers(1)),
                                  {filter("nosuchfn(col(0))")}, runtime::TaskDescriptor{}, rt));
}

// Every kind through the reducer specialised to it and through the general reducer (the same
// reduction beside a count), each giving the same value.
TEST(LinkerLink, EveryReductionKindAloneAndInAList) {
  struct Case {
    ReductionOperation op;
    std::vector<std::string> arguments;
    std::vector<std::vector<std::string>> rows;
    std::string expected;
  };
  const auto first = sc(ShortCircuitingOperation::First);
  const auto all = sc(ShortCircuitingOperation::All);
  const auto any = sc(ShortCircuitingOperation::Any);
  std::vector<Case> cases = {
      {K::Count, {"col(0)"}, {}, "0"},
      {K::Count, {"col(0)"}, {{"null"}, {"-"}, {"3"}}, "2"},
      {K::CountDistinct, {"col(0)"}, {}, "0"},
      {K::CountDistinct, {"col(0)"}, {{"1"}, {"1"}, {"2"}, {"-"}}, "2"},
      {K::CountDistinct, {"col(0)"}, {{"[1,2]"}, {"[1,2]"}}, "1"},
      // A bare column is read off the row: a cell past a row's end counts nothing, and a count
      // of a computed argument counts as that of its cells.
      {K::CountDistinct, {"col(1)"}, {{"1"}, {"1", "\"a\""}, {"2", "\"a\""}, {"3", "1"}}, "2"},
      {K::CountDistinct, {"col(0) + 0"}, {{"1"}, {"1.0"}, {"2"}, {"-"}}, "2"},
      {K::KivCountDistinct, {"col(0)"}, {{"[1,2]"}, {"[2,3]"}, {"4"}}, "4"},
      {K::KivCountDistinct, {"col(0)"}, {{"[]"}}, "0"},
      {K::KivCountDistinct, {"col(0)"}, {{"[[1],[1]]"}}, "1"},
      {K::Sum, {"col(0)"}, {{"1.5"}, {"2"}, {"\"s\""}}, "3.5"},
      {K::Mean, {"col(0)"}, {{"1.5"}, {"2"}}, "1.75"},
      {K::Sum, {"col(0)"}, {}, "-"},
      {K::Min, {"col(0)"}, {{"3"}, {"1"}, {"1.0"}}, "1"},
      {K::Max, {"col(0)"}, {{"\"s\""}, {"5"}}, "\"s\""},
      {K::Max, {"col(0)"}, {{"2"}, {"null"}}, "2"},
      {K::Max, {"col(0)"}, {{"\"a\""}, {"\"B\""}}, "\"B\""},  // collated, as sorts have it
      {K::Last, {"col(0)"}, {{"1"}, {"2"}, {"-"}}, "2"},
      {first, {"col(0)"}, {{"-"}, {"5"}, {"7"}}, "5"},
      {all, {"col(0)"}, {{"true"}, {"false"}, {"true"}}, "false"},
      {any, {"col(0)"}, {{"null"}}, "-"},
      {K::Percentile, {"col(0)", "50"}, {{"1"}, {"2"}, {"3"}, {"4"}}, "2"},
      {K::Percentile, {"col(0)", "75", "col(1)"}, {{"7", "3"}, {"9", "1"}}, "7"},
      {K::Percentile, {"col(0)", "76", "col(1)"}, {{"7", "3"}, {"9", "1"}}, "9"},
      {K::Percentile,
       {"col(0)", "50", "col(1)"},
       {{"1", "9223372036854775808"}, {"2", "9223372036854775808"}},
       "-"},
      {K::Percentile, {"col(0)", "0"}, {{"1"}}, "-"},
      // Cells past a row's end, and weights that are not whole numbers, count nothing; a value
      // or weight computed by an expression counts as its cell would.
      {K::Percentile, {"col(1)", "50"}, {{"7"}, {"9", "4"}}, "4"},
      {K::Percentile, {"col(0)", "50", "col(2)"}, {{"7", "3"}, {"9", "1", "2"}}, "9"},
      {K::Percentile, {"col(0)", "50", "col(1)"}, {{"7", "1.5"}, {"9", "1"}, {"8", "\"2\""}}, "9"},
      {K::Percentile, {"col(0) + 1", "75", "col(1) * 1"}, {{"7", "3"}, {"9", "1"}}, "8"},
  };
  for (const Case& c : cases) {
    Reduction r;
    r.operation = c.op;
    for (const auto& a : c.arguments) r.arguments.push_back(ex(a));
    const bool short_circuiting = c.op.kind() == K::ShortCircuiting;
    auto block = [&](std::vector<Reduction> list) {
      return short_circuiting ? short_circuit(std::move(list)) : reducer(std::move(list));
    };
    auto alone = link(c.rows, {block({r})});
    ASSERT_TRUE(alone->stream) << c.expected;
    EXPECT_EQ(run_all(*alone->stream), Rows{c.expected}) << "alone, " << c.expected;
    // In a list beside a second reduction of the same kind (a short-circuiting list holds only
    // short-circuiting kinds).
    auto listed = link(c.rows, {block({r, r})});
    EXPECT_EQ(run_all(*listed->stream), Rows{c.expected + " " + c.expected})
        << "listed, " << c.expected;
    if (!short_circuiting) {
      auto with_count = link(c.rows, {reducer({r, reduction(K::Count, "1")})});
      EXPECT_EQ(run_all(*with_count->stream),
                Rows{c.expected + " " + std::to_string(c.rows.size())})
          << "beside a count, " << c.expected;
    }
  }
}

// `first(a), all(b)` through the short-circuiting list: `first` is decided at once, `all` only by
// the second row, and the input ends one row after that.
TEST(LinkerLink, FirstBesideAllReadsUntilBothAreDecided) {
  auto l = link({{"1", "true"}, {"2", "false"}, {"3", "true"}, {"4", "true"}},
                {short_circuit({reduction(sc(ShortCircuitingOperation::First), "col(0)"),
                                reduction(sc(ShortCircuitingOperation::All), "col(1)")})});
  EXPECT_EQ(run_all(*l->stream), (Rows{"1 false"}));
  EXPECT_EQ(l->handed_out, 3);
}

TEST(LinkerLink, SingleEmptyRowRunsBlocksOnce) {
  auto s = link_select_source(single_empty_row_source(), {transform({"1 + 2"})},
                              runtime::TaskDescriptor{}, test_runtime());
  ASSERT_TRUE(s);
  EXPECT_EQ(run_all(**s), (Rows{"3"}));
}

TEST(LinkerLink, CancelledTaskFailsTheReducer) {
  runtime::CancellationToken token;
  runtime::RuntimeContextOptions options;
  options.token = token;
  QueryRuntime rt{runtime::Namespace::create(),
                  runtime::RuntimeExecutionContext::standalone(options), std::nullopt};
  auto s =
      link_select_source(std::make_unique<FixedRows>(numbers(3)),
                         {reducer({reduction(K::Count, "col(0)")})}, runtime::TaskDescriptor{}, rt);
  ASSERT_TRUE(s);
  token.cancel();
  Collect sink;
  EXPECT_FALSE((*s)->run_to_completion(sink));
  EXPECT_TRUE(sink.rows.empty());
}

// The reducers over a queue of upstream streams, as a parallel layer delivers them: every queued
// stream is drained, in the form specialised to one reduction and in the general one; an error
// queued behind a good stream fails the reducer without a row; encoded rows count as rows.
TEST(LinkerLink, ReducersDrainQueuedStreams) {
  QueryRuntime rt = test_runtime();
  auto queue = [&](bool error_behind) {
    auto q = std::make_unique<QueuedStreams>(
        runtime::TaskExecutionContext(rt.context, runtime::TaskDescriptor{}));
    q->push(std::unique_ptr<value::RowStream>(
        std::make_unique<FixedRows>(std::vector<std::vector<std::string>>{{"1"}, {"2"}})));
    q->push(std::unique_ptr<value::RowStream>(std::make_unique<EncodedRows>(
        std::vector<std::string>{EncodedRows::encode({"2"}), EncodedRows::encode({"3"})})));
    if (error_behind) q->push(fail(ExecutionError::unsupported("a broken part").to_error()));
    return q;
  };
  auto run = [&](std::unique_ptr<QueuedStreams> q, std::deque<Block> blocks) {
    auto s = link_select_source(std::move(q), std::move(blocks), runtime::TaskDescriptor{}, rt);
    EXPECT_TRUE(s);
    Collect sink;
    auto r = (*s)->run_to_completion(sink);
    return std::make_pair(r.has_value(), sink.rows);
  };
  EXPECT_EQ(run(queue(false), {reducer({reduction(K::CountDistinct, "col(0)")})}).second,
            Rows{"3"});
  EXPECT_EQ(run(queue(false), {reducer({reduction(K::Count, "col(0)")})}).second, Rows{"4"});
  EXPECT_EQ(run(queue(false),
                {reducer({reduction(K::CountDistinct, "col(0)"), reduction(K::Count, "col(0)")})})
                .second,
            Rows{"3 4"});
  for (auto blocks :
       {std::deque<Block>{reducer({reduction(K::Count, "col(0)")})},
        std::deque<Block>{reducer({reduction(K::Count, "col(0)"), reduction(K::Sum, "col(0)")})}}) {
    auto [ok, rows] = run(queue(true), std::move(blocks));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(rows.empty());
  }
}

// A decided short-circuiting reducer ends the queue: the streams queued behind never run.
TEST(LinkerLink, ShortCircuitStopsTheQueueOfStreams) {
  QueryRuntime rt = test_runtime();
  for (bool listed : {false, true}) {
    int handed[3] = {0, 0, 0};
    auto q = std::make_unique<QueuedStreams>(
        runtime::TaskExecutionContext(rt.context, runtime::TaskDescriptor{}));
    const std::vector<std::vector<std::string>> parts[] = {
        {{"true"}, {"false"}}, {{"false"}}, {{"false"}}};
    for (int i = 0; i < 3; ++i)
      q->push(std::unique_ptr<value::RowStream>(std::make_unique<FixedRows>(parts[i], &handed[i])));
    std::vector<Reduction> list = {reduction(sc(ShortCircuitingOperation::Any), "col(0)")};
    if (listed) list.push_back(reduction(sc(ShortCircuitingOperation::First), "col(0)"));
    auto s = link_select_source(std::move(q), {short_circuit(std::move(list))},
                                runtime::TaskDescriptor{}, rt);
    ASSERT_TRUE(s);
    EXPECT_EQ(run_all(**s), Rows{listed ? "true true" : "true"});
    EXPECT_EQ(handed[0], 2);  // the row after the deciding one answered stop
    EXPECT_EQ(handed[1], 0);
    EXPECT_EQ(handed[2], 0);
  }
}

// A stream that cancels the query once it has handed out `after` rows.
class CancellingRows final : public value::RowStream {
 public:
  CancellingRows(runtime::CancellationToken token, int after) : token_(token), after_(after) {}
  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    if (handed_ == after_) token_.cancel();
    if (handed_ >= 100) return value::StreamStep::Finished;
    ++handed_;
    const Value row[] = {Value::boolean(false)};
    value::RowAnswer a = OSKEL_TRY(sink.push_row(row));
    return a == value::RowAnswer::Stop ? value::StreamStep::Stop : value::StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (OSKEL_TRY(run_step(sink)) == value::StreamStep::Continue) {}
    return {};
  }

 private:
  runtime::CancellationToken token_;
  int after_;
  int handed_ = 0;
};

// Cancellation in the middle of the drain: the error, and no row, in every reducer form.
TEST(LinkerLink, CancellationMidDrainFailsEveryReducerForm) {
  const std::deque<Block> forms[] = {
      {reducer({reduction(K::Count, "col(0)")})},
      {reducer({reduction(K::Count, "col(0)"), reduction(K::Sum, "col(0)")})},
      {short_circuit({reduction(sc(ShortCircuitingOperation::Any), "col(0)")})},
      {short_circuit({reduction(sc(ShortCircuitingOperation::Any), "col(0)"),
                      reduction(sc(ShortCircuitingOperation::All), "col(0)")})},
  };
  for (const auto& blocks : forms) {
    runtime::CancellationToken token;
    runtime::RuntimeContextOptions options;
    options.token = token;
    options.max_check_interval = 1;
    QueryRuntime rt{runtime::Namespace::create(),
                    runtime::RuntimeExecutionContext::standalone(options), std::nullopt};
    auto s = link_select_source(std::make_unique<CancellingRows>(token, 3), blocks,
                                runtime::TaskDescriptor{}, rt);
    ASSERT_TRUE(s);
    Collect sink;
    EXPECT_FALSE((*s)->run_to_completion(sink));
    EXPECT_TRUE(sink.rows.empty());
  }
}

}  // namespace
}  // namespace oskel::queries

#include "oskel/queries/linker/one_shot_procedure.h"

namespace oskel::queries {
namespace {

TEST(LinkerOneShotProcedure, RunsItsBodyOnce) {
  int runs = 0;
  QueryRuntime rt = testing::test_runtime();
  OneShotProcedureStream s(
      runtime::TaskExecutionContext(rt.context, runtime::TaskDescriptor{}),
      [&](runtime::TaskExecutionContext&) -> Result<bool> { return ++runs == 1; });
  testing::Collect sink;
  auto first = s.run_step(sink);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, value::StreamStep::Finished);
  auto second = s.run_step(sink);
  ASSERT_TRUE(second);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(sink.rows, std::vector<std::string>{"true"});

  OneShotProcedureStream failing(
      runtime::TaskExecutionContext(rt.context, runtime::TaskDescriptor{}),
      [](runtime::TaskExecutionContext&) -> Result<bool> {
        return fail(Error::generic("the body failed"));
      });
  EXPECT_FALSE(failing.run_to_completion(sink));
  EXPECT_TRUE(failing.run_to_completion(sink));  // finished: the body is not run again
  EXPECT_EQ(sink.rows.size(), 1u);
}

}  // namespace
}  // namespace oskel::queries

#include "oskel/queries/linker/reductions.h"

namespace oskel::queries {
namespace {

TEST(LinkerReductions, ResultsAndDecisions) {
  using K = ReductionOperation::Kind;
  std::vector<CompiledReduction> list;
  for (ReductionOperation op :
       {ReductionOperation(K::Sum), ReductionOperation(K::Count),
        ReductionOperation::short_circuiting(ShortCircuitingOperation::Any)}) {
    std::vector<expr::CompiledExpression> args;
    args.push_back(compile_row_expression(testing::ex("col(0)")).value());
    list.push_back(CompiledReduction{std::move(args), op});
  }
  auto built = build_reductions(std::move(list));
  ASSERT_TRUE(built);
  auto& r = *built;
  EvaluationEnvironment env;
  auto row = expr::testing::row_of({"2"});
  for (auto& red : r) red->update(env, row);
  EXPECT_EQ(expr::testing::show(r[0]->result()), "2");
  // The sum was taken out: a second result is absent.
  EXPECT_EQ(expr::testing::show(r[0]->result()), "undefined");
  EXPECT_EQ(expr::testing::show(r[1]->result()), "1");
  // `any` over a number saw no boolean: absent, and not decided.
  EXPECT_EQ(expr::testing::show(r[2]->result()), "undefined");
  auto yes = expr::testing::row_of({"true"});
  EXPECT_FALSE(r[2]->update_and_report(env, yes));
  EXPECT_TRUE(r[2]->update_and_report(env, row));
  auto copy = r[2]->boxed_clone();
  EXPECT_EQ(expr::testing::show(copy->result()), "true");
}

}  // namespace
}  // namespace oskel::queries
