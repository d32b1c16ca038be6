// What the task listing reads of a runtime execution context: its owners and its running time,
// and the two errors of the object namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "oskel/runtime/context.h"
#include "oskel/runtime/namespace_errors.h"

namespace oskel::runtime {
namespace {

// Sorts the entries by name so that the tests can compare whole snapshots without relying on the
// order in which the context lists its owners.
std::vector<OwnerEntry> sorted_snapshot(const RuntimeExecutionContext& ctx) {
  auto s = ctx->owners_snapshot();
  std::sort(s.begin(), s.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return s;
}

TEST(TaskReadings, OwnersSnapshotKeepsReleasedNames) {
  auto ctx = RuntimeExecutionContext::standalone();
  EXPECT_TRUE(ctx->owners_snapshot().empty());
  // Zero capacity, not just zero size: a snapshot without owners must not have allocated storage.
  EXPECT_EQ(ctx->owners_snapshot().capacity(), 0u);
  // The handles are kept in named variables because an owner counts only while its handle lives; a
  // discarded one would be released at once.
  auto a1 = ctx.add_owner("edge");
  // Held in an optional so that the reset below can release this owner in the middle of the test.
  std::optional<OwnerHandle> b = ctx.add_owner("vertex");
  auto a2 = ctx.add_owner("edge");
  EXPECT_EQ(sorted_snapshot(ctx), (std::vector<OwnerEntry>{{"edge", 2}, {"vertex", 1}}));
  b.reset();
  // The released name stays with count 0; the listing of live owners leaves it out.
  EXPECT_EQ(sorted_snapshot(ctx), (std::vector<OwnerEntry>{{"edge", 2}, {"vertex", 0}}));
  EXPECT_EQ(ctx->owners(), (std::vector<std::pair<std::string, std::size_t>>{{"edge", 2}}));
  // Registering the name again revives its entry.
  auto b2 = ctx.add_owner("vertex");
  EXPECT_EQ(sorted_snapshot(ctx), (std::vector<OwnerEntry>{{"edge", 2}, {"vertex", 1}}));
}

TEST(TaskReadings, RunningTimeByTheWallClock) {
  struct Case {
    std::uint64_t created;
    std::uint64_t now;
    std::optional<RunningTime> expected;
    std::uint64_t ms;
  };
  // Creation and current time are in ticks of 100 ns: 15'000'000 ticks are 1.5 s, split into 1 s
  // and 500'000'000 ns. Milliseconds round down, so 9'999 ticks (999'900 ns) give 0 and 10'000
  // ticks give 1.
  const Case cases[] = {
      {1'000, 1'000 + 15'000'000, RunningTime{1, 500'000'000}, 1'500},
      {1'000, 1'000, RunningTime{0, 0}, 0},
      {0, 9'999, RunningTime{0, 999'900}, 0},
      {0, 10'000, RunningTime{0, 1'000'000}, 1},
      {5, 5 + 36'000'000'000ULL + 1, RunningTime{3'600, 100}, 3'600'000},
      // The clock was set back before the creation time.
      {1'000, 999, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto t = running_time_between(c.created, c.now);
    // Compares the optionals themselves, so the case with no running time is checked here too; its
    // ms value is never read.
    EXPECT_EQ(t, c.expected) << c.created << " " << c.now;
    if (t) {
      EXPECT_EQ(t->milliseconds(), c.ms);
    }
  }
  auto ctx = RuntimeExecutionContext::standalone();
  const auto t = ctx->running_time();
  ASSERT_TRUE(t.has_value());
  // A loose bound for a context created just above: it tolerates a slow machine but catches a
  // wrong unit or starting point.
  EXPECT_LT(t->seconds, 60u);
  EXPECT_GT(ctx->created_ticks(), 0u);
}

TEST(TaskReadings, TaskRowsShowRunningTime) {
  auto tracker = TaskTracker::create({}, std::nullopt, 1);
  auto ctx = tracker->create_context({});
  ASSERT_TRUE(ctx.has_value());
  const auto rows = tracker->task_rows();
  // Must stop the test on failure, since the lines below index the first row.
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].running_time_ms.has_value());
  EXPECT_LT(*rows[0].running_time_ms, 60'000u);
}

TEST(NamespaceErrors, Messages) {
  const Error no_close = namespace_error_no_close_capability();
  EXPECT_EQ(no_close.message(),
            "the object does not provide the oskelruntime::capabilities::close::CloseCapability "
            "capability");
  EXPECT_TRUE(no_close.is(kNamespaceDomain));
  const Error missing = namespace_error_not_registered("sys_tasks");
  EXPECT_EQ(missing.message(), "sys_tasks is not registered");
  // An empty name gets no special treatment, so the message starts with the space.
  EXPECT_EQ(namespace_error_not_registered("").message(), " is not registered");
  EXPECT_EQ(missing.category(), ErrorCategory::kInvalidInput);
  ASSERT_NE(missing.detail<NamespaceError>(), nullptr);
  // The debug form puts the name in quotes, unlike the message.
  EXPECT_EQ(missing.detail<NamespaceError>()->debug(), "NotRegistered { name: \"sys_tasks\" }");
}

}  // namespace
}  // namespace oskel::runtime
