// `sp_run_gc`: one collection pass through every provider of "garbage collect", every provider
// run even after failures, the failures joined into one error, and a budget failure that stops
// the run at once.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/runtime/system/sp_run_gc.h"

namespace oskel::runtime {
namespace {

// A provider of "garbage collect" that counts its passes and fails with `error` when given one.
class GcProvider final : public Object {
 public:
  // The counter is shared: a test gives the same one to all its providers and reads the total
  // number of passes from it.
  GcProvider(std::string name, std::optional<std::string> error,
             std::shared_ptr<std::atomic<int>> passes)
      : name_(std::move(name)), error_(std::move(error)), passes_(std::move(passes)) {}
  TypeIdentity type_id() const override { return type_identity("test::GcProvider"); }
  std::string_view name() const override { return name_; }
  // Every request makes a new `Pass` with its own copy of the error and a share of the counter, so
  // a pass does not refer back to its provider.
  void provide(CapabilityRequest& request) const override {
    request.provide<GcCapability>(
        [this] { return std::unique_ptr<GcOperations>(std::make_unique<Pass>(error_, passes_)); });
  }

 private:
  class Pass final : public GcOperations {
   public:
    Pass(std::optional<std::string> error, std::shared_ptr<std::atomic<int>> passes)
        : error_(std::move(error)), passes_(std::move(passes)) {}
    Result<void> collect() override {
      // Counted before the error is returned, so a failed pass counts as well. The tests rely on
      // this to see that a failing provider did run.
      ++*passes_;
      if (error_) return fail(Error::generic(*error_));
      return {};
    }

   private:
    std::optional<std::string> error_;
    std::shared_ptr<std::atomic<int>> passes_;
  };
  std::string name_;
  std::optional<std::string> error_;
  std::shared_ptr<std::atomic<int>> passes_;
};

// Goes through the same capability as any caller and then converts the call into a `GcRun`. No
// pass has run at this point: the providers are called by `run()`. An error here means that the
// call could not be set up, not that a collection failed.
Result<GcRun> start(Namespace& ns, const RuntimeExecutionContext& ctx) {
  auto exec = take_capability<ExecuteCapability>(SpRunGc());
  if (!exec) return fail(std::move(exec).error());
  // The cast is not checked at run time. It holds only as long as the execute capability of
  // `SpRunGc` is an `SpRunGcConversion`.
  return static_cast<SpRunGcConversion&>(**exec).convert(ns, ctx, TaskDescriptor{});
}

TEST(SpRunGcTest, RunsEveryProviderOnceAndJoinsTheirErrors) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> providers;  // each provider's error, if any
    std::optional<std::string> expected;
  };
  // The joined error is a heading line followed by one line for each failure, and each line ends
  // with a newline. With no failure there is no error at all, even when there are no providers.
  const std::vector<Case> cases = {
      {"no provider", {}, std::nullopt},
      {"one clean provider", {std::nullopt}, std::nullopt},
      {"one failing provider", {"pile busy"}, "attempting to GC failed:\npile busy\n"},
  };
  for (const Case& c : cases) {
    NamespaceHandle ns = Namespace::create();
    // A new counter for each case, so the count can be compared directly with the number of
    // providers in that case.
    auto passes = std::make_shared<std::atomic<int>>(0);
    for (std::size_t i = 0; i < c.providers.size(); ++i) {
      ASSERT_TRUE(ns->register_object(std::make_shared<GcProvider>("gc" + std::to_string(i),
                                                                   c.providers[i], passes))
                      .has_value());
    }
    auto run = start(*ns, RuntimeExecutionContext::standalone());
    ASSERT_TRUE(run.has_value()) << c.name;
    Result<void> first = run->run();
    // `!c.expected` is true when the case names no error, so the run must succeed exactly then.
    EXPECT_EQ(first.has_value(), !c.expected) << c.name;
    if (c.expected && !first) {
      EXPECT_EQ(first.error().message(), *c.expected) << c.name;
    }
    EXPECT_EQ(passes->load(), static_cast<int>(c.providers.size())) << c.name;
    // Later runs do nothing.
    EXPECT_TRUE(run->run().has_value()) << c.name;
    // The total has not moved. This holds after a failed run too: with the one failing provider,
    // the second `run()` succeeds, the count stays at 1 and the error is not reported again.
    EXPECT_EQ(passes->load(), static_cast<int>(c.providers.size())) << c.name;
  }
}

TEST(SpRunGcTest, TwoFailingProvidersGiveTwoLinesAndTheCleanOneStillRuns) {
  NamespaceHandle ns = Namespace::create();
  auto passes = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(ns->register_object(std::make_shared<GcProvider>("a", "first failed", passes)));
  // The provider without an error adds no line to the message but still adds one to the count.
  ASSERT_TRUE(ns->register_object(std::make_shared<GcProvider>("b", std::nullopt, passes)));
  ASSERT_TRUE(ns->register_object(std::make_shared<GcProvider>("c", "second failed", passes)));
  auto run = start(*ns, RuntimeExecutionContext::standalone());
  ASSERT_TRUE(run.has_value());
  Result<void> r = run->run();
  ASSERT_FALSE(r.has_value());
  // All three ran, so a failure does not keep the providers after it from being called, whatever
  // their order.
  EXPECT_EQ(passes->load(), 3);
  // Provider order is the cache's (the id map's), so compare the lines as a set.
  const std::string& text = r.error().message();
  const std::string head = "attempting to GC failed:\n";
  // Ends the test if the heading is missing, because the `substr` below throws when the text is
  // shorter than `head`.
  ASSERT_EQ(text.substr(0, head.size()), head);
  const std::string rest = text.substr(head.size());
  EXPECT_TRUE(rest == "first failed\nsecond failed\n" || rest == "second failed\nfirst failed\n")
      << rest;
}

TEST(SpRunGcTest, ABudgetFailureStopsBeforeAnyProvider) {
  NamespaceHandle ns = Namespace::create();
  auto passes = std::make_shared<std::atomic<int>>(0);
  // This provider would fail with "kept" if it were reached, so both the message and the count
  // would show a pass that should not have run.
  ASSERT_TRUE(ns->register_object(std::make_shared<GcProvider>("a", "kept", passes)));
  const RuntimeExecutionContext ctx = RuntimeExecutionContext::standalone();
  // Started while the context is still good. The context fails only afterwards, so it is `run()`
  // that must notice it.
  auto run = start(*ns, ctx);
  ASSERT_TRUE(run.has_value());
  (void)ctx.fail(Error::generic("the query failed"));
  Result<void> r = run->run();
  ASSERT_FALSE(r.has_value());
  // The failure of the context comes back without the heading, which belongs to the joined errors
  // of providers.
  EXPECT_EQ(r.error().message().find("attempting to GC failed"), std::string::npos);
  EXPECT_EQ(passes->load(), 0);
}

TEST(SpRunGcTest, AClosedNamespaceIsTheCallsError) {
  NamespaceHandle ns = Namespace::create();
  ns->close();
  // The error comes from the conversion, before there is a `GcRun`, so a caller has nothing to run
  // on a closed namespace.
  auto run = start(*ns, RuntimeExecutionContext::standalone());
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "attempt to use a closed namespace");
  EXPECT_EQ(describe(SpRunGc()), "sp_run_gc()");
}

}  // namespace
}  // namespace oskel::runtime
