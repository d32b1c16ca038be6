// The shape of a linked chain and how its pass-through steps run: the first operator over the
// source, each later one over the chain so far, a task context per operator and the runtime
// context of the outermost one; refusals before the source gives a row; every vertex input form
// (scalar, port, in-memory select, boxed stream) under the same limits; Filter pulling until a
// row passed, and the per-row and per-step task checks of Filter and Transform.

#include <gtest/gtest.h>

#include <functional>

#include "linker_test_support.h"
#include "oskel/queries/exec/in_memory_select.h"
#include "oskel/queries/exec/vertex_input.h"
#include "oskel/queries/linker/link.h"
#include "oskel/runtime/channel/registry.h"

namespace oskel::queries {
namespace {

using namespace testing;
using Rows = std::vector<std::string>;
using K = ReductionOperation::Kind;

std::vector<std::vector<std::string>> numbers(int n, int from = 0) {
  std::vector<std::vector<std::string>> rows;
  for (int i = from; i < from + n; ++i) rows.push_back({std::to_string(i)});
  return rows;
}

// A runtime whose tasks run the full check at every call, so a cancellation is seen at the next
// check.
QueryRuntime checking_runtime(runtime::CancellationToken token) {
  runtime::RuntimeContextOptions options;
  options.token = std::move(token);
  options.max_check_interval = 1;
  return QueryRuntime{runtime::Namespace::create(),
                      runtime::RuntimeExecutionContext::standalone(options), std::nullopt};
}

TEST(LinkerChainShapes, EmptyListIsTheSourceAndBlocksNestOuterLast) {
  QueryRuntime rt = test_runtime();
  auto source = std::make_unique<FixedRows>(numbers(3));
  value::RowStream* raw = source.get();
  auto bare = link_select_source(std::move(source), {}, runtime::TaskDescriptor{}, rt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->get(), raw);
  // The bare source holds no task context of the linker's.
  EXPECT_EQ((*bare)->runtime_context_of(), nullptr);

  // Filter, Reducer, Transform: Transform over Reducer over Filter over the source.
  source = std::make_unique<FixedRows>(numbers(6));
  raw = source.get();
  auto s = link_select_source(
      std::move(source),
      {filter("col(0) > 1"), reducer({reduction(K::Count, "col(0)")}), transform({"col(0) * 10"})},
      runtime::TaskDescriptor{}, rt);
  ASSERT_TRUE(s);
  value::RowStream* transform_op = s->get();
  value::RowStream* reducer_op = transform_op->inner();
  ASSERT_NE(reducer_op, nullptr);
  value::RowStream* filter_op = reducer_op->inner();
  ASSERT_NE(filter_op, nullptr);
  EXPECT_EQ(filter_op->inner(), raw);
  Collect sink;
  ASSERT_TRUE(transform_op->run_to_completion(sink));
  EXPECT_EQ(sink.rows, Rows{"40"});

  // Each operator answers its own task context's runtime context: three contexts of one runtime.
  const runtime::RuntimeExecutionContext* outer = transform_op->runtime_context_of();
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->inner(), rt.context.inner());
  for (value::RowStream* op : {reducer_op, filter_op}) {
    ASSERT_NE(op->runtime_context_of(), nullptr);
    EXPECT_NE(op->runtime_context_of(), outer);
    EXPECT_EQ(op->runtime_context_of()->inner(), rt.context.inner());
  }
}

// A block the linker refuses (gap filling without an interval has no grid) fails the chain before
// the source gives a row.
TEST(LinkerChainShapes, RefusedBlocksFailBeforeTheSourceGivesARow) {
  QueryRuntime rt = test_runtime();
  struct Case {
    Block block;
    std::string kind;
  };
  std::vector<Case> cases;
  cases.push_back({FillBlock{}, "Fill"});
  cases.push_back({WindowedFillBlock{}, "WindowedFill"});
  for (Case& c : cases) {
    int handed_out = 0;
    auto s = link_select_source(std::make_unique<FixedRows>(numbers(3), &handed_out),
                                {filter("true"), std::move(c.block), limit(1)},
                                runtime::TaskDescriptor{}, rt);
    ASSERT_FALSE(s) << c.kind;
    EXPECT_EQ(s.error().message(), "the interval of a fill block must be at least 1") << c.kind;
    EXPECT_EQ(handed_out, 0) << c.kind;
  }
}

// Records that count how often they were asked for one.
class CountingRecords final : public InMemoryRecords {
 public:
  explicit CountingRecords(int* reads) : reads_(reads) {}
  Result<std::optional<InMemoryRecord>> next() override {
    ++*reads_;
    if (given_ == 5) return std::optional<InMemoryRecord>();
    ++given_;
    return std::optional<InMemoryRecord>(InMemoryRecord{static_cast<u128>(given_), Value::null()});
  }
  Result<std::optional<InMemoryRecord>> next_back() override { return next(); }

 private:
  int* reads_;
  int given_ = 0;
};

Result<std::unique_ptr<value::RowStream>> in_memory(int* reads, std::deque<Block> blocks,
                                                    const QueryRuntime& rt) {
  SelectRequest r;
  r.projection.push_back(ex("id()"));
  return in_memory_select(std::make_unique<CountingRecords>(reads), std::nullopt,
                          runtime::TaskDescriptor{}, rt, std::move(blocks), std::move(r));
}

TEST(LinkerChainShapes, InMemorySelectCompilesItsBlocksBeforeItsSource) {
  QueryRuntime rt = test_runtime();
  int reads = 0;
  auto bad = in_memory(&reads, {limit(2), filter("nosuchfn(col(0))")}, rt);
  EXPECT_FALSE(bad);
  auto refused = in_memory(&reads, {limit(2), FillBlock{}}, rt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the interval of a fill block must be at least 1");
  EXPECT_EQ(reads, 0);
}

// The three vertex input forms and a boxed stream, each under Limit 0 and Limit 2.
class LinkerInputForms : public ::testing::Test {
 protected:
  // A port whose channel already holds `n` rows of one number each and is complete.
  std::unique_ptr<value::RowStream> port(int n, std::deque<Block> blocks) {
    static u128 next_id = 100;
    const u128 id = next_id++;
    EXPECT_TRUE(runtime::ChannelRegistry::register_channel<PortRow>(rt.context, id, false, 64, 1));
    auto sender = runtime::ChannelRegistry::lookup_sender<PortRow>(rt.context, id, 0);
    EXPECT_TRUE(sender);
    for (int i = 0; i < n; ++i) {
      PortRow row;
      row.push_back(expr::testing::json(std::to_string(i)));
      EXPECT_TRUE(sender->send(std::move(row), 32));
    }
    EXPECT_TRUE(sender->complete());
    auto receiver = runtime::ChannelRegistry::lookup_receiver<PortRow>(rt.context, id);
    EXPECT_TRUE(receiver);
    auto s = compile_vertex_input(VertexInputRequest{
        PortVertexInput{}, std::move(blocks), rt, {}, std::move(*receiver), nullptr});
    EXPECT_TRUE(s) << (s ? "" : s.error().full_message());
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<value::RowStream> scalar(std::deque<Block> blocks) {
    auto s = compile_vertex_input(
        VertexInputRequest{ScalarVertexInput{}, std::move(blocks), rt, {}, std::nullopt, nullptr});
    EXPECT_TRUE(s) << (s ? "" : s.error().full_message());
    return s ? std::move(*s) : nullptr;
  }
  QueryRuntime rt = test_runtime();
};

TEST_F(LinkerInputForms, LimitZeroAndTwoOverEveryForm) {
  struct Form {
    std::string name;
    std::function<std::unique_ptr<value::RowStream>(std::deque<Block>)> make;
    Rows two;  // what Limit 2 passes
  };
  int reads = 0;
  std::vector<Form> forms = {
      {"port", [&](std::deque<Block> b) { return port(4, std::move(b)); }, {"0", "1"}},
      {"scalar",
       [&](std::deque<Block> b) {
         b.push_front(transform({"7"}));
         return scalar(std::move(b));
       },
       {"7"}},
      {"in-memory",
       [&](std::deque<Block> b) { return std::move(*in_memory(&reads, std::move(b), rt)); },
       {"1", "2"}},
      {"boxed",
       [&](std::deque<Block> b) {
         // The limit sits over a chain already boxed.
         b.push_front(filter("true"));
         return std::move(*link_select_source(std::make_unique<FixedRows>(numbers(5)), std::move(b),
                                              runtime::TaskDescriptor{}, rt));
       },
       {"0", "1"}},
  };
  for (Form& f : forms) {
    auto zero = f.make({limit(0)});
    ASSERT_NE(zero, nullptr) << f.name;
    Collect none;
    auto step = zero->run_step(none);
    ASSERT_TRUE(step) << f.name;
    EXPECT_EQ(*step, value::StreamStep::Finished) << f.name;
    EXPECT_TRUE(none.rows.empty()) << f.name;

    auto two = f.make({limit(2)});
    ASSERT_NE(two, nullptr) << f.name;
    Collect by_steps;
    auto rows = drain_by_steps(*two, by_steps);
    ASSERT_TRUE(rows) << f.name;
    EXPECT_EQ(*rows, f.two) << f.name;
    auto run = f.make({limit(2)});
    Collect all;
    ASSERT_TRUE(run->run_to_completion(all)) << f.name;
    EXPECT_EQ(all.rows, f.two) << f.name;
    // The pipeline answers the runtime context of the query.
    ASSERT_NE(run->runtime_context_of(), nullptr) << f.name;
    EXPECT_EQ(run->runtime_context_of()->inner(), rt.context.inner()) << f.name;
  }
}

// A stream and a sink written against the former names of the operations.
class FormerNamesRows final : public value::RowStream {
 public:
  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    if (next_ == 3) return value::StreamStep::Finished;
    const Value v = expr::testing::json(std::to_string(next_++));
    const value::RowAnswer a = OSKEL_TRY(sink.push_row(std::span<const Value>(&v, 1)));
    return a == value::RowAnswer::Stop ? value::StreamStep::Stop : value::StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (OSKEL_TRY(run_step(sink)) == value::StreamStep::Continue) {}
    return {};
  }

 private:
  int next_ = 0;
};
struct FormerNamesSink final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const Value> row) override {
    rows.push_back(value::write_json_string(row[0]));
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    ++frames;
    return value::RowAnswer::Continue;
  }
  Rows rows;
  int frames = 0;
};

TEST(LinkerChainShapes, StreamsAndSinksOfTheFormerNamesStillLink) {
  auto s = link_select_source(std::make_unique<FormerNamesRows>(), {filter("col(0) > 0")},
                              runtime::TaskDescriptor{}, test_runtime());
  ASSERT_TRUE(s);
  FormerNamesSink sink;
  ASSERT_TRUE((*s)->run_to_completion(sink));
  EXPECT_EQ(sink.rows, (Rows{"1", "2"}));
  // Either spelling reaches the same operation, on a stream and on a sink.
  FormerNamesRows bare;
  ASSERT_TRUE(bare.run_step(sink));
  EXPECT_EQ(*bare.run_step(sink), value::StreamStep::Continue);
  ASSERT_TRUE(bare.run_to_completion(sink));
  EXPECT_EQ(sink.rows, (Rows{"1", "2", "0", "1", "2"}));
  ASSERT_TRUE(sink.push_encoded_row(value::EncodedRow::borrowed("\x01")));
  EXPECT_EQ(sink.frames, 1);
}

TEST(LinkerPassThroughSteps, FilterPullsUntilARowPassesOrTheUpstreamEnds) {
  // 1,000 rows fail the condition before the first that passes.
  int handed_out = 0;
  auto s =
      link_select_source(std::make_unique<FixedRows>(numbers(1002), &handed_out),
                         {filter("col(0) >= 1000")}, runtime::TaskDescriptor{}, test_runtime());
  ASSERT_TRUE(s);
  Collect sink;
  auto first = (*s)->run_step(sink);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, value::StreamStep::Continue);
  EXPECT_EQ(sink.rows, Rows{"1000"});
  EXPECT_EQ(handed_out, 1001);
  ASSERT_TRUE((*s)->run_step(sink));
  EXPECT_EQ(sink.rows, (Rows{"1000", "1001"}));
  // Nothing passes any more: the next step answers finished, having delivered nothing.
  auto last = (*s)->run_step(sink);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, value::StreamStep::Finished);
  EXPECT_EQ(sink.rows.size(), 2u);

  // No row passes at all: the first step answers finished.
  auto none = link_select_source(std::make_unique<FixedRows>(numbers(1000)), {filter("false")},
                                 runtime::TaskDescriptor{}, test_runtime());
  ASSERT_TRUE(none);
  Collect empty;
  auto only = (*none)->run_step(empty);
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, value::StreamStep::Finished);
  EXPECT_TRUE(empty.rows.empty());
}

// Cancels the token when it has received `after` rows.
struct CancellingSink final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const Value>) override {
    if (++rows == after) token.cancel();
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Stop;
  }
  runtime::CancellationToken token;
  int after = 0;
  int rows = 0;
};

TEST(LinkerPassThroughSteps, CancellationFailsFilterWithinARowAndTransformWithinAStep) {
  {
    CancellingSink sink;
    sink.after = 3;
    QueryRuntime rt = checking_runtime(sink.token);
    int handed_out = 0;
    auto s = link_select_source(std::make_unique<FixedRows>(numbers(10), &handed_out),
                                {filter("true")}, runtime::TaskDescriptor{}, rt);
    ASSERT_TRUE(s);
    auto r = (*s)->run_to_completion(sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(runtime::is_canceled(r.error()));
    // The row after the cancelling one failed its check.
    EXPECT_EQ(sink.rows, 3);
    EXPECT_EQ(handed_out, 4);
  }
  {
    CancellingSink sink;
    sink.after = 1;
    QueryRuntime rt = checking_runtime(sink.token);
    int handed_out = 0;
    auto s = link_select_source(std::make_unique<FixedRows>(numbers(10), &handed_out),
                                {transform({"col(0)"})}, runtime::TaskDescriptor{}, rt);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->run_step(sink));
    auto second = (*s)->run_step(sink);
    ASSERT_FALSE(second);
    EXPECT_TRUE(runtime::is_canceled(second.error()));
    // The failing step did not reach the source.
    EXPECT_EQ(handed_out, 1);
  }
}

}  // namespace
}  // namespace oskel::queries
