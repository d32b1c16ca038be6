#include "oskel/runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "oskel/runtime/errors.h"
#include "oskel/runtime/metrics.h"
#include "oskel/runtime/task_context.h"

namespace oskel::runtime {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

std::shared_ptr<TaskTracker> make_tracker() { return TaskTracker::create({}, 8 * kGiB, 16); }

RuntimeContextOptions with_id(u128 id) {
  RuntimeContextOptions o;
  o.id = id;
  return o;
}

RuntimeContextOptions with_limits(std::optional<std::uint64_t> interval,
                                  std::optional<std::uint64_t> limit = std::nullopt) {
  RuntimeContextOptions o;
  o.max_check_interval = interval;
  o.working_set_limit = limit;
  return o;
}

RuntimeContextOptions with_token(CancellationToken token) {
  RuntimeContextOptions o;
  o.token = std::move(token);
  return o;
}

RuntimeContextOptions with_description(std::string d) {
  RuntimeContextOptions o;
  o.description = std::move(d);
  return o;
}

TaskTrackerOptions tracker_options(std::uint64_t interval, std::uint64_t limit) {
  TaskTrackerOptions o;
  o.max_check_interval = interval;
  o.working_set_limit = limit;
  return o;
}

TaskDescriptor task_of(std::uint64_t id) {
  TaskDescriptor d;
  d.task_id = TaskId{id};
  return d;
}

TEST(TaskTracker, DefaultsComeFromMemoryAndWorkerThreads) {
  struct Case {
    std::optional<std::uint64_t> memory;
    std::uint64_t threads;
    TaskTrackerOptions options;
    std::uint64_t limit;
    std::uint64_t interval;
  };
  const Case cases[] = {
      {8 * kGiB, 16, {}, 209'715'200, 13001},     // 512 MiB clamped to 200 MiB
      {1 * kGiB, 32, {}, 52'428'800, 13001},      // 32 MiB raised to 50 MiB
      {100 * kMiB, 0, {}, 100 * kMiB, 13001},     // 0 threads divide by 1
      {std::nullopt, 4, {}, 209'715'200, 13001},  // no memory limit
      {1 * kGiB, 8, tracker_options(7, 5), 5, 7},
  };
  for (const Case& c : cases) {
    auto tracker = TaskTracker::create(c.options, c.memory, c.threads);
    EXPECT_EQ(tracker->default_working_set_limit(), c.limit);
    EXPECT_EQ(tracker->default_max_check_interval(), c.interval);
    auto ctx = tracker->create_context({});
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ((*ctx)->working_set_limit(), c.limit);
    EXPECT_EQ((*ctx)->max_check_interval(), c.interval);
  }
  auto standalone = RuntimeExecutionContext::standalone();
  EXPECT_EQ(standalone->working_set_limit(), 209'715'200u);
  EXPECT_EQ(standalone->max_check_interval(), 13001u);
  RuntimeContextOptions o = with_limits(3, 4);
  o.description = "d";
  auto chosen = RuntimeExecutionContext::standalone(o);
  EXPECT_EQ(chosen->max_check_interval(), 3u);
  EXPECT_EQ(chosen->working_set_limit(), 4u);
  EXPECT_EQ(chosen->description(), "d");
}

TEST(TaskTracker, RandomIdsAreVersion4Uuids) {
  auto tracker = make_tracker();
  auto a = tracker->create_context({});
  auto b = tracker->create_context({});
  ASSERT_TRUE(a && b);
  const u128 id = (*a)->task_id();
  EXPECT_NE(id, (*b)->task_id());
  EXPECT_EQ((u128_high(id) >> 12) & 0xF, 4u);  // version nibble
  EXPECT_EQ(u128_low(id) >> 62, 2u);           // variant bits 10
}

TEST(RuntimeExecutionContext, FirstFailureWins) {
  auto ctx = RuntimeExecutionContext::standalone();
  EXPECT_FALSE(ctx.check_canceled().has_value());

  Error first = ctx.fail(Error::generic("disk on fire"));
  EXPECT_EQ(first.message(), "the task failed");
  EXPECT_TRUE(first.is(kRuntimeDomain, static_cast<int>(RuntimeErrc::kPoisoned)));
  ASSERT_TRUE(first.has_cause());
  EXPECT_EQ(first.cause().message(), "disk on fire");
  EXPECT_TRUE(ctx.token().is_cancelled());

  Error second = ctx.fail(Error::generic("second failure"));
  EXPECT_EQ(second.message(), "the task failed");
  EXPECT_EQ(second.cause().message(), "disk on fire");

  auto seen = ctx.check_canceled();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->full_message(), "the task failed: disk on fire");
  EXPECT_FALSE(is_canceled(*seen));
}

TEST(RuntimeExecutionContext, OutsideCancellationIsReportedAsCanceled) {
  CancellationToken host;
  auto ctx = RuntimeExecutionContext::standalone(with_token(host));
  EXPECT_FALSE(ctx.check_canceled().has_value());
  const std::uint64_t samples = RuntimeMetrics::get().task_sample_canceled.load();
  host.cancel();
  auto seen = ctx.check_canceled();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->message(), "an operation was canceled");
  EXPECT_TRUE(is_canceled(*seen));
  EXPECT_EQ(RuntimeMetrics::get().task_sample_canceled.load(), samples + 1);
  // A failure after the cancellation is still kept and reported from then on.
  (void)ctx.fail(Error::generic("late"));
  EXPECT_EQ(ctx.check_canceled()->full_message(), "the task failed: late");
}

TEST(RuntimeExecutionContext, EndingContextCancelsASharedToken) {
  CancellationToken host;
  {
    auto ctx = RuntimeExecutionContext::standalone(with_token(host));
    auto copy = ctx;
    EXPECT_FALSE(host.is_cancelled());
  }
  EXPECT_TRUE(host.is_cancelled());
  EXPECT_EQ(host.debug_string(), "CancellationToken(true)");
}

struct RecordingRegistry : ChannelRegistryState {
  explicit RecordingRegistry(std::atomic<int>& released) : released(released) {}
  ~RecordingRegistry() override { released.fetch_add(1); }
  std::atomic<int>& released;
};

TEST(RuntimeExecutionContext, FailureReleasesRegisteredChannelsOnce) {
  std::atomic<int> released{0};
  auto ctx = RuntimeExecutionContext::standalone();
  ctx->with_channel_registry([&](std::unique_ptr<ChannelRegistryState>& table) {
    table = std::make_unique<RecordingRegistry>(released);
  });
  (void)ctx.fail(Error::generic("x"));
  EXPECT_EQ(released.load(), 1);
  ctx->with_channel_registry(
      [](std::unique_ptr<ChannelRegistryState>& table) { EXPECT_EQ(table, nullptr); });
  (void)ctx.fail(Error::generic("y"));
  EXPECT_EQ(released.load(), 1);

  // A context that ends releases its table as well.
  std::atomic<int> released2{0};
  {
    auto other = RuntimeExecutionContext::standalone();
    other->with_channel_registry([&](std::unique_ptr<ChannelRegistryState>& table) {
      table = std::make_unique<RecordingRegistry>(released2);
    });
  }
  EXPECT_EQ(released2.load(), 1);
}

// A task that meets a channel abandoned by a failing context asks the token whether the context
// failed: the token must already be set when the channels go, or that task reports the
// abandonment instead of the failure that caused it.
struct TokenWatchingRegistry : ChannelRegistryState {
  explicit TokenWatchingRegistry(const CancellationToken& token, std::optional<bool>& seen)
      : token(token), seen(seen) {}
  ~TokenWatchingRegistry() override { seen = token.is_cancelled(); }
  CancellationToken token;
  std::optional<bool>& seen;
};

TEST(RuntimeExecutionContext, ChannelsAreAbandonedOnlyAfterTheFailureCancelledTheToken) {
  auto ctx = RuntimeExecutionContext::standalone();
  std::optional<bool> cancelled_when_released;
  ctx->with_channel_registry([&](std::unique_ptr<ChannelRegistryState>& table) {
    table = std::make_unique<TokenWatchingRegistry>(ctx.token(), cancelled_when_released);
  });
  (void)ctx.fail(Error::generic("the block failed"));
  ASSERT_TRUE(cancelled_when_released.has_value());
  EXPECT_TRUE(*cancelled_when_released);
  EXPECT_EQ(ctx.check_canceled()->full_message(), "the task failed: the block failed");
}

TEST(TaskTracker, CloseCancelsLiveContextsAndRefusesNewOnes) {
  auto tracker = make_tracker();
  auto a = tracker->create_context({});
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(tracker->close().has_value());
  EXPECT_TRUE(tracker->is_closed());
  EXPECT_TRUE(a->token().is_cancelled());
  EXPECT_EQ(a->check_canceled()->message(), "an operation was canceled");
  // Entries stay; the context is still found while it lives.
  EXPECT_TRUE(tracker->lookup((*a)->task_id()).has_value());

  CancellationToken host;
  auto refused = tracker->create_context(with_token(host));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the runtime has been shut down");
  EXPECT_FALSE(host.is_cancelled());  // refused before any context was built: only released
  EXPECT_TRUE(tracker->close().has_value());
}

TEST(TaskTracker, DuplicateIdIsRefusedWithoutHarmingTheFirstContext) {
  auto tracker = make_tracker();
  const u128 id = make_u128(0xAAAA, 0xBBBB);
  auto created = tracker->create_context(with_id(id));
  ASSERT_TRUE(created.has_value());
  std::optional<RuntimeExecutionContext> first = std::move(*created);

  CancellationToken passed;
  RuntimeContextOptions again = with_id(id);
  again.token = passed;
  auto second = tracker->create_context(again);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "attempt to add multiple tasks with the same id");
  EXPECT_TRUE(passed.is_cancelled());  // the refused context ended and cancelled its token

  // The refused context ended with the same id; it must not have removed the first one's entry.
  auto found = tracker->lookup(id);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->inner(), first->inner());
  EXPECT_FALSE(first->token().is_cancelled());
  EXPECT_EQ(tracker->entry_count(), 1u);

  found.reset();
  first.reset();
  EXPECT_FALSE(tracker->lookup(id).has_value());
  EXPECT_EQ(tracker->entry_count(), 0u);
  auto reused = tracker->create_context(with_id(id));
  ASSERT_TRUE(reused.has_value());
  EXPECT_TRUE(tracker->lookup(id).has_value());
}

TEST(TaskTracker, ListShowsOnlyLiveContexts) {
  auto tracker = make_tracker();
  auto a = tracker->create_context(with_description("a"));
  std::optional<RuntimeExecutionContext> b = tracker->create_context(with_description("b")).value();
  EXPECT_EQ(tracker->list().size(), 2u);
  b.reset();
  auto live = tracker->list();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]->description(), "a");

  auto owner = a->add_owner("host");
  a->token().cancel();
  auto rows = tracker->task_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].task_id, (*a)->task_id());
  EXPECT_EQ(rows[0].description, "a");
  EXPECT_EQ(rows[0].working_set_limit_bytes, 209'715'200u);
  EXPECT_TRUE(rows[0].is_canceled);
  EXPECT_EQ(rows[0].owners, (std::vector<std::pair<std::string, std::size_t>>{{"host", 1}}));
}

TEST(RuntimeExecutionContext, OwnersCountLiveHandlesPerName) {
  using Owners = std::vector<std::pair<std::string, std::size_t>>;
  auto ctx = RuntimeExecutionContext::standalone();
  auto a1 = ctx.add_owner("edge");
  auto a2 = ctx.add_owner("edge");
  {
    auto b = ctx.add_owner("vertex");
    EXPECT_EQ(ctx->owners(), (Owners{{"edge", 2}, {"vertex", 1}}));
  }
  EXPECT_EQ(ctx->owners(), (Owners{{"edge", 2}}));
  a2.rename("vertex");
  EXPECT_EQ(a2.name(), "vertex");
  EXPECT_EQ(ctx->owners(), (Owners{{"edge", 1}, {"vertex", 1}}));
  a2.rename("vertex");  // same name: nothing happens
  EXPECT_EQ(ctx->owners(), (Owners{{"edge", 1}, {"vertex", 1}}));
  { OwnerHandle moved = std::move(a1); }
  EXPECT_EQ(ctx->owners(), (Owners{{"vertex", 1}}));
}

// Owner names are the tasks' labels: equal labels share one text while any handle holds it, a
// released label's entry is replaced by the next handle of that name, and setting the label a
// handle already has changes nothing.
TEST(RuntimeExecutionContext, LabelsShareOneTextPerName) {
  auto ctx = RuntimeExecutionContext::standalone();
  auto a = ctx.add_owner("edges::server::incoming_edges");
  auto b = ctx.add_owner("edges::server::incoming_edges");
  EXPECT_EQ(&a.name(), &b.name());
  const std::string* shared = &a.name();
  b.rename("edges::server::incoming_edges");
  EXPECT_EQ(&b.name(), shared);
  {
    auto c = ctx.add_owner("vertexes::server::remote_tasks");
    EXPECT_NE(&c.name(), shared);
  }
  // The released label's entry is dead: the next handle makes a new text and takes its place.
  auto d = ctx.add_owner("vertexes::server::remote_tasks");
  EXPECT_EQ(d.name(), "vertexes::server::remote_tasks");
  b.rename("vertexes::server::remote_tasks");
  EXPECT_EQ(&b.name(), &d.name());
  using Owners = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(ctx->owners(),
            (Owners{{"edges::server::incoming_edges", 1}, {"vertexes::server::remote_tasks", 2}}));
  // Other contexts keep tables of their own.
  auto other = RuntimeExecutionContext::standalone();
  auto e = other.add_owner("edges::server::incoming_edges");
  EXPECT_NE(&e.name(), shared);
}

// Many units of work at once: tasks of shared contexts fail, get cancelled and check their
// budgets concurrently, while contexts are created, looked up, listed and dropped under reused ids.
TEST(RuntimeExecutionContextStress, ConcurrentFailuresCancellationsAndIdReuse) {
  auto tracker = make_tracker();
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> wrong_first{0};
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};

  // One shared context whose tasks race to fail it: all must see the same first failure.
  auto shared_created = tracker->create_context(with_limits(4));
  ASSERT_TRUE(shared_created.has_value());
  std::optional<RuntimeExecutionContext> shared = std::move(*shared_created);
  std::vector<std::optional<Error>> seen(kThreads);

  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      std::mt19937_64 rng(static_cast<std::uint64_t>(t));
      TaskExecutionContext task(*shared, task_of(std::uint64_t(t % 3) + 1));
      for (int round = 0; round < kRounds; ++round) {
        // Contexts with ids from a small set, so ids are reused while others end.
        const u128 id = make_u128(0, rng() % 4 + 1);
        auto created = tracker->create_context(with_id(id));
        if (created) {
          TaskExecutionContext own(*created, task_of(1));
          for (int i = 0; i < 20; ++i) {
            if (!own.check_budget()) break;
          }
          if (rng() % 3 == 0) (void)created->fail(Error::generic("own failure"));
          if (rng() % 5 == 0) created->token().cancel();
          own.record_minimum(rng() % 100);
          // While this context lives, its id finds exactly it: neither a newer context nor an
          // older one that ended with the same id may have taken or removed its entry.
          auto again = tracker->lookup(id);
          if (!again || again->inner() != created->inner()) wrong_first.fetch_add(1);
        } else if (created.error().message() != "attempt to add multiple tasks with the same id") {
          wrong_first.fetch_add(1);
        }
        (void)tracker->list();
        auto r = task.check_budget();
        if (!r) {
          seen[t] = r.error();
        } else if (round == kRounds / 2 + t) {
          (void)shared->fail(Error::generic("failure " + std::to_string(t)));
        }
      }
      auto last = shared->check_canceled();
      if (last) seen[t] = last;
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();

  EXPECT_EQ(wrong_first.load(), 0);
  auto failure = (*shared)->failure();
  ASSERT_TRUE(failure.has_value());
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(seen[t].has_value()) << t;
    EXPECT_EQ(seen[t]->full_message(), failure->full_message()) << t;
  }
  shared.reset();
  // Every context has ended; every entry is gone.
  EXPECT_EQ(tracker->entry_count(), 0u);
  EXPECT_TRUE(tracker->list().empty());
}

// Contexts are created, looked up and dropped while the tracker closes: every create that
// succeeded before the close ends up cancelled, every create after it fails.
TEST(RuntimeExecutionContextStress, CloseRacesWithCreates) {
  for (int round = 0; round < 20; ++round) {
    auto tracker = make_tracker();
    std::atomic<bool> closed{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    std::vector<std::vector<RuntimeExecutionContext>> kept(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          const bool closed_before = closed.load();
          auto c = tracker->create_context(with_id(make_u128(t, i % 8)));
          if (c) {
            if (closed_before) bad.fetch_add(1);
            if (i % 4 == 0) kept[t].push_back(*c);
            (void)tracker->lookup(make_u128(t, (i + 1) % 8));
          } else if (c.error().message() != "the runtime has been shut down" &&
                     c.error().message() != "attempt to add multiple tasks with the same id") {
            bad.fetch_add(1);
          } else if (closed_before && c.error().message() != "the runtime has been shut down") {
            bad.fetch_add(1);  // after the close, nothing gets as far as the id check
          }
        }
      });
    }
    std::this_thread::yield();
    EXPECT_TRUE(tracker->close().has_value());
    closed.store(true);
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    for (const auto& list : kept) {
      for (const auto& c : list) EXPECT_TRUE(c.token().is_cancelled());
    }
    kept.clear();
    EXPECT_EQ(tracker->entry_count(), 0u);
  }
}

}  // namespace
}  // namespace oskel::runtime
