// The optimizer's pass list and its runner: the list itself, the `initial`, `immediate` and
// parallelism rules, levels rewritten innermost first, the record of the passes that changed a
// plan and its explain section, and the passes built so far (constants, expressions, the
// producer layer split and the final-result level).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/testing/namespace_test_objects.h"
#include "optimizer_test_support.h"
#include "oskel/queries/optimizer/optimizer_passes.h"
#include "oskel/queries/optimizer/passes.h"
#include "oskel/queries/plan/explain.h"
#include "oskel/queries/plan/planning.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/runtime/capabilities/available_parallelism.h"
#include "oskel/runtime/capabilities/flags.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/optimizer/optimize.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::queries {
namespace {

using namespace testing;

using expr::Constant;
using expr::Variable;
using runtime::testing::TestObject;

// A namespace with "stream" (partition-aware), "plain" (no metadata), "pinned" (partition-aware,
// and its final step must stay where it is) and, when asked, a pool of that parallelism.
runtime::NamespaceHandle store(std::optional<uint64_t> parallelism = 4) {
  // The namespace is built afresh on each call, so a test that needs another pool size or none at
  // all gets its own registrations and shares nothing with an earlier store.
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  EXPECT_TRUE(
      ns->register_object(std::make_shared<TestObject>("stream", [](runtime::CapabilityRequest& r) {
        runtime::provide_partition_aware_metadata(r);
      })));
  EXPECT_TRUE(ns->register_object(std::make_shared<TestObject>("plain")));
  EXPECT_TRUE(
      ns->register_object(std::make_shared<TestObject>("pinned", [](runtime::CapabilityRequest& r) {
        runtime::provide_partition_aware_metadata(r);
        runtime::provide_require_immediate(r);
      })));
  // Passing nullopt registers no pool at all, which is a different case from a pool of one; the
  // runner tests expect both to give a serial run.
  if (parallelism) {
    EXPECT_TRUE(ns->register_object(
        std::make_shared<TestObject>("pool", [n = *parallelism](runtime::CapabilityRequest& r) {
          // The count is copied into both lambdas because the registered object lives on in the
          // namespace after this function has returned, when a reference to the parameter would
          // dangle.
          r.provide<runtime::AvailableParallelismMetadata>(
              [n] { return runtime::AvailableParallelism{n}; });
        })));
  }
  return ns;
}

// Builds a read that yields two columns, a and b. The literal 2 in blocks placed directly over
// such a read is this width, so changing the projection here would make those plans fail
// verification.
ReadInput read(std::string name, std::optional<std::string> condition = std::nullopt,
               std::optional<ScanDirection> direction = std::nullopt) {
  ReadInput r;
  r.source = std::move(name);
  // Without a condition text the field stays empty, which the producer split treats differently
  // from a present condition when a scan direction is also set.
  if (condition) r.condition = parse(*condition);
  r.projection = {parse("a"), parse("b")};
  r.scan_direction = direction;
  return r;
}

// Pins both the order of the list and which entries are the same object. Three names occur twice,
// and the second occurrence has to be the first object run again, not a second instance of the
// same class.
TEST(OptimizerPassList, NamesInRunOrderAndSharedObjects) {
  const std::vector<std::string_view> names = {
      "simplify constants",
      "convert `id()`-derived ordering to producer scan direction",
      "drop unreferenced columns",
      "propagate constant columns",
      "convert `kiv_id(id())` comparisons into `id()` comparisons",
      "convert `id()` comparisons to producer bounds",
      "switch `last()` to `first()` with backwards scan direction",
      "optimize windowed operations",
      "parallelize reducer",
      "parallelize producer layer",
      "convert empty grouping to distinct",
      "identify short-circuiting reducers",
      "collapse adjacent transforms",
      "push filter down",
      "copy limited sort to parallel layer",
      "propagate limit to parallel layer",
      "drop identity transforms",
      "push filter down",
      "create fragments",
      "optimize expressions",
      "compute parallel channel capacity",
      "detect cacheable time slicing",
      "detect cacheable aggregation",
      "drop unreferenced columns",
      "choose expression equality indexes",
      "compute record source columns",
      "asynchronously compute the final result",
      "compute parallel channel capacity",
  };
  // This has to be a fatal assertion: the loop below indexes both lists with one counter and would
  // run past the end of the shorter one if the sizes differed.
  ASSERT_EQ(OPTIMIZER_PASSES.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(OPTIMIZER_PASSES[i]->name(), names[i]) << i + 1;
  // The function pass() counts from 1 while OPTIMIZER_PASSES counts from 0, so pass(14) is the
  // entry at index 13. Here 14 and 18 are the two "push filter down" entries.
  EXPECT_EQ(&pass(18), &pass(14));
  EXPECT_EQ(&pass(24), &pass(3));
  EXPECT_EQ(&pass(28), &pass(21));
  // Every other entry is an object of its own.
  for (size_t i = 1; i <= 28; ++i) {
    for (size_t j = i + 1; j <= 28; ++j) {
      // Skips exactly the three shared pairs asserted above. A new repeated entry in the list
      // needs its pair added here as well as a line above.
      if ((i == 14 && j == 18) || (i == 3 && j == 24) || (i == 21 && j == 28)) continue;
      EXPECT_NE(&pass(i), &pass(j)) << i << " " << j;
    }
  }
}

TEST(OptimizerPassRunner, InitialSkipsEveryPassAndTheVerification) {
  auto ns = store();
  // A plan every full pass would change, with a block that fails verification.
  QueryPlan p = level(read("stream", "make_id(1, 2) > a"), {TransformBlock{{parse("col(7) > 1")}}});
  // The flags are given by position, and the third one is `initial`; a change in the order of the
  // fields would silently turn this into another test.
  QueryOptions initial{false, false, true, false};
  QueryPlan out;
  // The last argument asks for the applied passes to be recorded, so the empty list checked next
  // shows that no pass changed the plan, not that recording was off.
  ASSERT_NO_THROW(out = run_optimizer_passes(p, *ns, initial, true));
  EXPECT_TRUE(out.applied_passes.empty());
  EXPECT_EQ(out.options, initial);
  // The runner stores the directives in the plan it returns, while p still has default options.
  // They are reset so that the comparison covers the rest of the plan, including the col(7) that
  // does not fit the two columns of the read.
  out.options = {};
  EXPECT_EQ(out, p);

  // Without `initial` the same plan reaches the verification.
  EXPECT_THROW(run_optimizer_passes(p, *ns, QueryOptions{}, false), Panic);
}

// Checks the three ways to a serial run, and a pool of two as the smallest one that allows
// parallel work. Each case goes through the whole pass list, so a pass that ignored the serial
// setting would show up as a changed plan.
TEST(OptimizerPassRunner, SerialRunsLeaveTheLayerPassesInert) {
  // A read that the producer split and the final-result level would both change.
  const QueryPlan p = level(read("stream", "a > 1"), {TransformBlock{{col(1)}}});
  struct Case {
    const char* label;
    bool immediate;
    std::optional<uint64_t> parallelism;
    bool serial;
  };
  const std::vector<Case> cases = {
      {"immediate", true, 4, true},
      {"a pool of one thread", false, 1, true},
      {"no pool", false, std::nullopt, true},
      {"a pool of two threads", false, 2, false},
  };
  for (const Case& c : cases) {
    auto ns = store(c.parallelism);
    QueryOptions directives;
    directives.immediate = c.immediate;
    EXPECT_EQ(optimizer_options(directives, *ns).serial, c.serial) << c.label;
    QueryPlan out = run_optimizer_passes(p, *ns, directives, true);
    // A run that is serial for want of threads is recorded as immediate too, although the
    // directives did not ask for it. With a pool of one, directives.immediate is false and
    // out.options.immediate is true.
    EXPECT_TRUE(out.options.immediate == c.serial) << c.label;
    out.options = {};
    if (c.serial) {
      EXPECT_EQ(out, p) << c.label;
    } else {
      // Two entries are expected because the passes build on each other: pass 10 puts the read in
      // a level below, then pass 27 puts a new root above the remaining transform.
      EXPECT_EQ(out.applied_passes,
                (std::vector<std::string>{"parallelize producer layer",
                                          "asynchronously compute the final result"}))
          << c.label;
    }
  }
  // Each of the three, called on its own with `serial`, changes nothing.
  auto ns = store();
  // Passes 9 and 10 are checked through both entry points, the one for levels and the one for the
  // root, since a rewrite in either would reach the plan during a run.
  for (size_t number : {9, 10}) {
    EXPECT_EQ(pass(number).rewrite_with_options(p, *ns, kSerial), p) << number;
    EXPECT_EQ(pass(number).rewrite_root(p, *ns, kSerial), p) << number;
  }
  EXPECT_EQ(pass(27).rewrite_root(p, *ns, kSerial), p);
  EXPECT_EQ(pass(27).rewrite_with_options(p, *ns, kParallel), p);  // its work is on the root only
}

// A pass that numbers the levels in the order it rewrites them (in the capacity of each level's
// placement) and notes, for a nested level, the number its inner level already had.
class LevelRecorder final : public OptimizerPass {
 public:
  std::string_view name() const override { return "record levels"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace&) const override {
    std::optional<uint64_t> inner;
    // A level over a read has no level below and records nullopt. For a nested level the placement
    // below is read before its own is replaced, so the value shows whether the inner level was
    // rewritten first.
    if (const auto* layer = std::get_if<LayerInput>(&level.input)) {
      if (layer->plan->placement) inner = layer->plan->placement->channel_capacity;
    }
    // The entry is added before the number is taken, so numbers start at 1 and equal the count of
    // rewrites so far. They continue over later runs of the same object.
    seen.push_back({level.blocks.size(), inner});
    // Any earlier placement is overwritten, so after several runs a level holds its latest number.
    // The other two members are fillers that the tests do not look at.
    level.placement = Placement{0, NoPartitioning{}, seen.size()};
    return level;
  }
  QueryPlan rewrite_root(QueryPlan plan, runtime::Namespace&,
                         const OptimizerOptions&) const override {
    size_t depth = 1;
    // Follows the layer inputs down from the root and stops at the first input that is not a
    // layer. Three levels mean two hops, so depth ends at 3; a plan without nesting gives 1.
    for (const QueryPlan* p = &plan; const auto* layer = std::get_if<LayerInput>(&p->input);
         p = layer->plan.get()) {
      ++depth;
    }
    root_depths.push_back(depth);
    return plan;
  }
  struct Seen {
    size_t blocks;
    std::optional<uint64_t> inner;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  // Both records are mutable because the pass interface is const, and they are what the test reads
  // after the run. They are not cleared between runs.
  mutable std::vector<Seen> seen;
  mutable std::vector<size_t> root_depths;
};

TEST(OptimizerPassRunner, LevelsAreRewrittenInnermostFirst) {
  auto ns = store();
  // Three levels told apart by their block counts: root 1, middle 2, innermost 0.
  QueryPlan p = nested(nested(level(read("plain")), {LimitBlock{2, 5}, LimitBlock{2, 4}}),
                       {LimitBlock{2, 3}});
  LevelRecorder recorder;
  // The same object is listed twice on purpose: its counter runs on, so the second run can be told
  // from the first by its numbers 4 to 6.
  const OptimizerPass* passes[] = {&recorder, &recorder};
  QueryPlan out = run_passes(p, *ns, QueryOptions{}, false, passes);

  using Seen = LevelRecorder::Seen;
  // In the second run the middle level sees 4 and the root sees 5, not the 1 and 2 of the first
  // run. This shows that each level is handed the freshly rewritten level below it and not a stale
  // copy.
  EXPECT_EQ(recorder.seen, (std::vector<Seen>{{0, std::nullopt},
                                              {2, 1},
                                              {1, 2},  // first run
                                              {0, std::nullopt},
                                              {2, 4},
                                              {1, 5}}));  // second run
  // The root hook ran once per listed pass and was given the whole plan, with both inner levels
  // attached, rather than being called for each level.
  EXPECT_EQ(recorder.root_depths, (std::vector<size_t>{3, 3}));
  // The levels are back in place, each holding the number of its last rewrite.
  EXPECT_EQ(out.placement->channel_capacity, 6u);
  const QueryPlan& middle = *std::get<LayerInput>(out.input).plan;
  EXPECT_EQ(middle.placement->channel_capacity, 5u);
  EXPECT_EQ(middle.blocks.size(), 2u);
  EXPECT_EQ(std::get<LayerInput>(middle.input).plan->placement->channel_capacity, 4u);
  EXPECT_EQ(std::get<LayerInput>(middle.input).plan->input, PlanInput(read("plain")));
}

// Every failing case has one wrong block, at a different depth, so each level's check is exercised
// alone. The widths are 2 in the innermost level and 1 from the middle transform upwards.
TEST(OptimizerPassRunner, EveryLevelIsVerifiedWithTheWidthOfTheLevelBelow) {
  auto ns = store();
  // Three levels; the read yields 2 columns, the middle level's transform 1.
  auto plan_of = [](Block innermost, Block middle, Block root) {
    return nested(nested(level(read("plain"), {std::move(innermost)}),
                         {TransformBlock{{col(0)}}, std::move(middle)}),
                  {std::move(root)});
  };
  struct Case {
    const char* label;
    QueryPlan plan;
    // When empty, the plan is expected to verify. Otherwise the panic message must begin with this
    // text, in which left is the width that arrives and right the width the block states.
    std::optional<std::string> message_start;
  };
  const std::vector<Case> cases = {
      {"consistent",
       plan_of(FilterBlock{2, parse("col(1) > 1")}, LimitBlock{1, 3}, ReverseBlock{1}),
       std::nullopt},
      {"innermost", plan_of(FilterBlock{2, parse("col(2) > 1")}, LimitBlock{1, 3}, ReverseBlock{1}),
       "col 2 >= incoming 2, layer: (filter)\ncondition: col(2) > 1\n(records)\n"},
      {"middle", plan_of(FilterBlock{2, parse("col(1) > 1")}, LimitBlock{2, 3}, ReverseBlock{1}),
       "assertion `left == right` failed: (limit)\nlimit: 3\n\n  left: 1\n right: 2"},
      {"root", plan_of(FilterBlock{2, parse("col(1) > 1")}, LimitBlock{1, 3}, ReverseBlock{2}),
       "assertion `left == right` failed: (reverse)\n\n  left: 1\n right: 2"},
  };
  for (const Case& c : cases) {
    // The pass list is empty, so a panic can come from the verification alone. It also shows that
    // plans are verified even when no pass is there to change them.
    auto r = catch_panic([&] { return run_passes(c.plan, *ns, QueryOptions{}, false, {}); });
    if (!c.message_start) {
      EXPECT_TRUE(r) << c.label;
      continue;
    }
    // Stops the test here if nothing was thrown, because the error read below exists only in the
    // failed result.
    ASSERT_FALSE(r) << c.label;
    EXPECT_TRUE(r.error().message().starts_with(*c.message_start)) << c.label << "\n"
                                                                   << r.error().message();
  }
}

// Appends a reverse block every time it runs.
class AlwaysChanges final : public OptimizerPass {
 public:
  std::string_view name() const override { return "always"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace&) const override {
    // The stated width 2 matches the read used in the test, so the growing plan keeps passing
    // verification. Two runs leave two reverse blocks, since nothing here looks for an earlier
    // one.
    level.blocks.push_back(ReverseBlock{2});
    return level;
  }
};

// Appends a sort block when the level has none.
class ChangesOnce final : public OptimizerPass {
 public:
  std::string_view name() const override { return "once"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace&) const override {
    // The search makes the second run a no-op: it returns the level as it came, so the runner must
    // not list the pass again.
    for (const Block& b : level.blocks) {
      if (b.is<SortBlock>()) return level;
    }
    level.blocks.push_back(SortBlock{2, {}, std::nullopt});
    return level;
  }
};

// A pass that leaves every plan unchanged: never listed as applied.
class IdentityPass final : public OptimizerPass {
 public:
  // The name is kept as a view and not copied, so the text given here must outlive the pass. A
  // string literal does; a temporary string would not.
  explicit IdentityPass(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }

 private:
  std::string_view name_;
};

TEST(OptimizerPassRunner, AppliedPassesAreListedOncePerRunThatChangedThePlan) {
  auto ns = store();
  const AlwaysChanges always;
  const ChangesOnce once;
  const IdentityPass identity("identity");
  // The first "once" adds a sort and the second finds it, while both "always" runs add a reverse.
  // That gives three listed names for five runs and 1 + 2 = 3 blocks.
  const OptimizerPass* passes[] = {&once, &always, &identity, &once, &always};
  const QueryPlan p = level(read("plain"));

  QueryPlan tracked = run_passes(p, *ns, QueryOptions{}, true, passes);
  EXPECT_EQ(tracked.applied_passes, (std::vector<std::string>{"once", "always", "always"}));
  EXPECT_EQ(tracked.blocks.size(), 3u);

  QueryPlan untracked = run_passes(p, *ns, QueryOptions{}, false, passes);
  EXPECT_TRUE(untracked.applied_passes.empty());
  // The list is copied over so that the comparison can show that everything else is equal:
  // recording the passes must not influence what they do.
  untracked.applied_passes = tracked.applied_passes;
  EXPECT_EQ(untracked, tracked);

  // The list is kept on the root even when a pass puts a new level above it, and an explained
  // `explain analyze` keeps its flag there too.
  QueryPlan analyzed = level(read("plain"));
  analyzed.analyze = true;
  // Pass 27 comes last so that the root which "once" changed is no longer the root at the end. The
  // list and the flag then have to move up to the new one.
  const OptimizerPass* with_root[] = {&once, &pass(27)};
  QueryPlan out = run_passes(analyzed, *ns, QueryOptions{}, true, with_root);
  EXPECT_EQ(out.applied_passes,
            (std::vector<std::string>{"once", "asynchronously compute the final result"}));
  EXPECT_TRUE(out.analyze);
  const QueryPlan& old_root = *std::get<LayerInput>(out.input).plan;
  // The flag and the list must be moved, not copied. If the old root kept either, the plan would
  // carry them at two levels.
  EXPECT_FALSE(old_root.analyze);
  EXPECT_TRUE(old_root.applied_passes.empty());
}

// Calls pass 10 directly, outside the runner, so that the options of each case are exactly those
// given and no other pass touches the plan.
TEST(OptimizerPasses, ParallelizeProducerLayer) {
  auto ns = store();
  struct Case {
    const char* label;
    PlanInput input;
    OptimizerOptions options;
    std::optional<Placement> inner;  // none: the level is unchanged
  };
  // A scan direction changes the result. With a condition, the order must survive the split, so
  // the inner level gets a sequential merge and incremental partitioning in that direction;
  // without a condition the pass leaves the level alone. With no direction the partitioning is
  // unconstrained, and the channel capacity stays unset in every split case.
  const std::vector<Case> cases = {
      {"condition, no direction", read("stream", "a > 1"), kParallel,
       Placement{0, UnconstrainedPartitioning{}, std::nullopt}},
      {"neither condition nor direction", read("stream"), kParallel,
       Placement{0, UnconstrainedPartitioning{}, std::nullopt}},
      {"condition and a direction", read("stream", "a > 1", ScanDirection::Backwards), kParallel,
       Placement{Placement::kSequentialMerge, IncrementalPartitioning{ScanDirection::Backwards},
                 std::nullopt}},
      {"a direction without condition", read("stream", std::nullopt, ScanDirection::Forwards),
       kParallel, std::nullopt},
      {"a source that is not partition-aware", read("plain", "a > 1"), kParallel, std::nullopt},
      {"a source that is not registered", read("nosuch", "a > 1"), kParallel, std::nullopt},
      {"background", read("stream", "a > 1"), kBackground, std::nullopt},
      {"serial", read("stream", "a > 1"), kSerial, std::nullopt},
      {"a delete", DeleteInput{"stream", parse("a > 1"), {}, {}, {}}, kParallel, std::nullopt},
      {"a procedure", ExecInput{"stream", {}, 2}, kParallel, std::nullopt},
  };
  // Both blocks would be visible if they moved down with the read, so comparing them afterwards
  // proves that the split takes the input and nothing else.
  const std::vector<Block> blocks = {FilterBlock{2, parse("col(0) > 2")}, TransformBlock{{col(1)}}};
  for (const Case& c : cases) {
    const QueryPlan in = level(c.input, blocks);
    QueryPlan out = pass(10).rewrite_with_options(in, *ns, c.options);
    if (!c.inner) {
      EXPECT_EQ(out, in) << c.label;
      continue;
    }
    // The outer level keeps every block and stays serial; the inner one holds the read alone.
    EXPECT_EQ(out.placement, std::nullopt) << c.label;
    EXPECT_EQ(out.blocks, in.blocks) << c.label;
    // A fatal check, because std::get on the next line throws when the input is not a layer.
    ASSERT_TRUE(std::holds_alternative<LayerInput>(out.input)) << c.label;
    const QueryPlan& inner = *std::get<LayerInput>(out.input).plan;
    EXPECT_EQ(inner.input, c.input) << c.label;
    EXPECT_TRUE(inner.blocks.empty()) << c.label;
    EXPECT_EQ(inner.placement, c.inner) << c.label;
    // The split plan still verifies.
    EXPECT_NO_THROW(run_passes(out, *ns, QueryOptions{}, false, {})) << c.label;
  }
  // A level that is already parallel is left as it is.
  QueryPlan parallel = level(read("stream", "a > 1"));
  // Having a placement at all, even a default one, is what marks the level as parallel here. The
  // read itself is one that the first case shows being split.
  parallel.placement = Placement{};
  EXPECT_EQ(pass(10).rewrite_with_options(parallel, *ns, kParallel), parallel);
}

TEST(OptimizerPasses, ComputeFinalResultAsynchronously) {
  auto ns = store();
  // Both wrapped outcomes add a new root. They differ in the old root: Wrapped leaves it as it
  // was, and WrappedParallel also gives it a placement.
  enum class Outcome { Unchanged, Wrapped, WrappedParallel };
  struct Case {
    const char* label;
    QueryPlan plan;
    OptimizerOptions options;
    Outcome outcome;
  };
  const std::vector<Block> blocks = {TransformBlock{{col(0)}}};
  // The input of the root decides. Reads and deletes are wrapped unless their source requires to
  // stay immediate, and an unregistered source does not prevent it. Procedures and plans without a
  // source are left alone. A root over a nested level needs blocks of its own, and the
  // partition-aware source further down does not give it a placement in the background.
  const std::vector<Case> cases = {
      {"a read", level(read("plain"), blocks), kParallel, Outcome::Wrapped},
      {"a read of an unregistered source", level(read("nosuch")), kParallel, Outcome::Wrapped},
      {"a read of a source that stays immediate", level(read("pinned"), blocks), kParallel,
       Outcome::Unchanged},
      {"a delete", level(DeleteInput{"plain", std::nullopt, {}, {}, {}}), kParallel,
       Outcome::Wrapped},
      {"a delete of a source that stays immediate",
       level(DeleteInput{"pinned", std::nullopt, {}, {}, {}}), kParallel, Outcome::Unchanged},
      {"a procedure", level(ExecInput{"plain", {}, 1}, blocks), kParallel, Outcome::Unchanged},
      {"no source", level(NoSourceInput{}, {TransformBlock{{parse("1")}}}), kParallel,
       Outcome::Unchanged},
      {"a nested level without blocks", nested(level(read("plain"), blocks)), kParallel,
       Outcome::Unchanged},
      {"a nested level with blocks", nested(level(read("plain")), blocks), kParallel,
       Outcome::Wrapped},
      {"serial", level(read("plain"), blocks), kSerial, Outcome::Unchanged},
      {"background over a partition-aware source", level(read("stream"), blocks), kBackground,
       Outcome::WrappedParallel},
      {"background over another source", level(read("plain"), blocks), kBackground,
       Outcome::Wrapped},
      {"background over a nested level", nested(level(read("stream")), blocks), kBackground,
       Outcome::Wrapped},
  };
  for (const Case& c : cases) {
    QueryPlan out = pass(27).rewrite_root(c.plan, *ns, c.options);
    if (c.outcome == Outcome::Unchanged) {
      EXPECT_EQ(out, c.plan) << c.label;
      continue;
    }
    // A new serial root without blocks over the old root.
    EXPECT_EQ(out.placement, std::nullopt) << c.label;
    EXPECT_TRUE(out.blocks.empty()) << c.label;
    ASSERT_TRUE(std::holds_alternative<LayerInput>(out.input)) << c.label;
    // The expected inner level is the input plan itself with at most its placement changed, so a
    // lost block or a changed input fails the comparison as well.
    QueryPlan expected = c.plan;
    if (c.outcome == Outcome::WrappedParallel)
      expected.placement = Placement{0, NoPartitioning{}, std::nullopt};
    EXPECT_EQ(*std::get<LayerInput>(out.input).plan, expected) << c.label;
  }
}

TEST(OptimizerPasses, SimplifyConstantsMakeId) {
  // The first argument is the high 64 bits and the second the low 64 bits, so make_id(1, 2) is 1 *
  // 18446744073709551616 + 2. A float without a fraction counts as a whole number. A fraction, a
  // negative value, a value above 18446744073709551615, a string or a column leaves the call as
  // written.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"make_id(0, 5)", "5"},
      {"make_id(1, 2)", "18446744073709551618"},
      {"make_id(2.0, 0)", "36893488147419103232"},
      // High halves from 2^32 on make a wide id.
      {"make_id(4294967296, 0)", "79228162514264337593543950336"},
      {"make_id(18446744073709551615, 18446744073709551615)",
       "340282366920938463463374607431768211455"},
      {"make_id(1.5, 0)", "make_id(1.5, 0)"},
      {"make_id(-1, 0)", "make_id(-1, 0)"},
      {"make_id(0, 18446744073709551616)", "make_id(0, 18446744073709551616)"},
      {"make_id('1', 0)", "make_id('1', 0)"},
      {"make_id(a, 0)", "make_id(a, 0)"},
      // Children first: the inner call becomes a constant before its parent is looked at.
      {"make_id(make_id(0, 3), 1) + 1", "55340232221128654849 + 1"},
  };
  for (const auto& [text, expected] : cases) {
    // The rewritten tree is compared as text, so a call that must stay is checked by printing it
    // back unchanged. In the last case the sum also stays, as this step computes make_id and not
    // the addition around it.
    EXPECT_EQ(source(precompute_constant_make_id(parse(text))), expected) << text;
  }
}

TEST(OptimizerPasses, SimplifyConstantsEveryExpressionOfEveryLevel) {
  auto ns = store();
  // A date-time text is computed before `make_id` is, so an id built from it becomes constant.
  QueryPlan inner = level(read("stream", "id() > make_id(kiv_datetime('2020-01-01T00:00:00Z'), 5)"),
                          {FilterBlock{2, parse("col(0) = make_id(0, 7)")}});
  // Replaces the default columns a and b with two constant expressions. There must still be two of
  // them, in step with the width of 2 stated by the filter above.
  std::get<ReadInput>(inner.input).projection = {parse("kiv_datetime('2020-01-01T00:00:00Z')"),
                                                 parse("make_id(1, 0)")};
  QueryPlan p = nested(
      inner, {TransformBlock{{parse("kiv_datetime('not a date')"), parse("make_id(col(0), 1)")}}});
  // The nested plan is passed in whole, and the checks below look at both levels, so this call has
  // to reach the inner level as well as the root.
  QueryPlan out = pass(1).rewrite_with_options(p, *ns, kParallel);
  const QueryPlan& in = *std::get<LayerInput>(out.input).plan;
  const ReadInput& r = std::get<ReadInput>(in.input);
  // The date-time becomes 637134336000000000 first, then the id is 637134336000000000 *
  // 18446744073709551616 + 5. In the reverse order make_id would still see a call as its argument
  // and stay.
  EXPECT_EQ(source(*r.condition), "id() > 11753054036764870225717886976000000005");
  EXPECT_EQ(source(r.projection[0]), "637134336000000000");
  EXPECT_EQ(source(r.projection[1]), "18446744073709551616");
  EXPECT_EQ(source(in.blocks[0].as<FilterBlock>().condition), "col(0) = 7");
  // A text that cannot be read as a date-time keeps its call; the pass neither panics nor replaces
  // it with some other value.
  EXPECT_EQ(source(out.blocks[0].as<TransformBlock>().columns[0]), "kiv_datetime('not a date')");
  // The inner level's first column is a constant by now, but this pass treats each expression on
  // its own and does not carry the value up through col(0).
  EXPECT_EQ(source(out.blocks[0].as<TransformBlock>().columns[1]), "make_id(col(0), 1)");

  // Procedure arguments and delete conditions are expressions of their levels too.
  QueryPlan exec = level(ExecInput{"sp", {parse("make_id(0, 9)")}, 0});
  // These inputs have no nested level, so the plain rewrite of a single level is enough.
  EXPECT_EQ(source(std::get<ExecInput>(pass(1).rewrite(exec, *ns).input).arguments[0]), "9");
  QueryPlan del = level(DeleteInput{"stream", parse("id() < make_id(0, 9)"), {}, {}, {}});
  EXPECT_EQ(source(*std::get<DeleteInput>(pass(1).rewrite(del, *ns).input).condition), "id() < 9");
}

TEST(OptimizerPasses, OptimizeExpressionsEveryExpressionOfEveryLevel) {
  auto ns = store();
  QueryPlan p =
      nested(level(read("stream", "a = [1, 2]")), {FilterBlock{2, parse("col(0) = [1, 2]")}});
  QueryPlan out = pass(20).rewrite_with_options(p, *ns, kParallel);
  const QueryPlan& inner = *std::get<LayerInput>(out.input).plan;
  const Expression& condition = *std::get<ReadInput>(inner.input).condition;
  EXPECT_EQ(condition, expr::optimize_expression_tree(parse("a = [1, 2]")));
  // Guards the check above: if the optimizer returned the expression untouched, the equality would
  // hold even for a pass that did nothing. The filter is checked in the same way.
  EXPECT_NE(condition, parse("a = [1, 2]"));
  const Expression& filter = out.blocks[0].as<FilterBlock>().condition;
  EXPECT_EQ(filter, expr::optimize_expression_tree(parse("col(0) = [1, 2]")));
  EXPECT_NE(filter, parse("col(0) = [1, 2]"));
  // Running it again changes nothing.
  EXPECT_EQ(pass(20).rewrite_with_options(out, *ns, kParallel), out);
}

// The explain answer of a statement planned through the front door.
std::string explain(std::string_view query, std::optional<uint64_t> parallelism = 4) {
  // Each query is planned against a new store, so the pool size given here is what decides between
  // a serial and a parallel plan.
  return planned_explain(store(parallelism), query);
}

TEST(OptimizerExplain, ListsThePassesThatChangedThePlan) {
  // The leading newline makes the heading start a line of its own, and the trailing one ties it to
  // the first listed pass.
  const std::string_view heading = "\napplied optimizations:\n";
  const std::vector<std::pair<std::string_view, std::string_view>> changed = {
      // The read moves to a parallel level; nothing is left to compute above it.
      {"explain select a from stream where a > 1", " - parallelize producer layer\n"},
      // With a sort left above the split read, the final result gets a level of its own.
      {"explain select a from stream where a > 1 order by a",
       " - parallelize producer layer\n - asynchronously compute the final result\n"},
      {"explain select a from plain where a > 1", " - asynchronously compute the final result\n"},
      {"explain select make_id(0, 1)", " - simplify constants\n"},
  };
  for (const auto& [query, passes] : changed) {
    const std::string text = explain(query);
    // Matching the heading and the names together at the very end proves that the section comes
    // last and lists exactly these passes; an extra name before, between or after them would break
    // the match.
    EXPECT_TRUE(text.ends_with(std::string(heading) + std::string(passes))) << query << "\n"
                                                                            << text;
  }

  // Nothing changed, or nothing ran: no section at all.
  for (std::string_view query :
       {"explain select 1", "explain select a from stream where a > 1 for immediate",
        "explain select a from stream where a > 1 for initial",
        "explain select make_id(0, 1) for initial"}) {
    const std::string text = explain(query);
    EXPECT_EQ(text.find("applied optimizations"), std::string::npos) << query << "\n" << text;
  }
  // The same query lists the producer split with the default pool of 4. With one thread the run is
  // serial, so the section must vanish without any directive in the query.
  EXPECT_EQ(explain("explain select a from stream where a > 1", 1).find("applied optimizations"),
            std::string::npos);
}

}  // namespace
}  // namespace oskel::queries
