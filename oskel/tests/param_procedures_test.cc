// Changing a store parameter from a query, and returning a draining store to writable.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "oskel/bytes/store/kernel/transactions/params_writer.h"
#include "oskel/oskel/procedures/param_procedures.h"
#include "procedure_test_support.h"

namespace oskel::procedures {
namespace {

using bytes::StoreError;
using testing::call;
using testing::TestStore;

// Tick interval a fresh TestStore holds; the refusal cases compare against it to show nothing was
// written. The count sits in the high 64 bits, so the plain 2, 7 or 10 written below are far
// smaller than one unit of it.
constexpr u128 kDefaultTick = make_u128(300'000'000, 0);

// Each call checks its arguments in order and changes the store only when the whole parameter
// write commits.
TEST(ParamProcedures, SetParamChecksArgumentsThenWrites) {
  // `name` and `value` are expression texts compiled by `call`, so a string argument carries its
  // own quotes: `'tick_interval'` is a string, `1` a number. An empty `error` means the call
  // succeeds.
  struct Case {
    std::string name;
    std::string value;
    std::string error;
    u128 tick_after;
  };
  const std::string first = "the first argument to `sp_set_param` must be the parameter name";
  const std::string second = "the second argument to `sp_set_param` must an id or unsigned integer";
  const std::string refused = "error setting a store parameter";
  // A decimal passes when its value is whole: 2.0 is stored as 2, while 2.5 is refused. In the
  // `null` row both arguments are bad and the first one's message is expected, which pins the
  // order of the checks.
  const std::vector<Case> cases = {
      {"'tick_interval'", "2.0", "", 2},
      {"'tick_interval'", "7", "", 7},
      {"'tick_interval'", "'2'", second, kDefaultTick},
      {"'tick_interval'", "2.5", second, kDefaultTick},
      {"'tick_interval'", "-1", second, kDefaultTick},
      {"'tick_interval'", "null", second, kDefaultTick},
      {"1", "2", first, kDefaultTick},
      {"null", "'tick_interval'", first, kDefaultTick},
      // Every coalescer and truncation divides by the interval.
      {"'tick_interval'", "0", refused, kDefaultTick},
      {"'no_such_param'", "1", refused, kDefaultTick},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ", " + c.value);
    // A new store for each case, so an interval written by one cannot pass for the default in the
    // next.
    TestStore store;
    auto procedure = make_sp_set_param(store.handle());
    auto outcome = call(*procedure, {c.name, c.value});
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_TRUE(outcome.rows.empty());
    EXPECT_EQ(store.params().tick_interval, c.tick_after);
  }
}

TEST(ParamProcedures, RefusalsKeepTheirKindsAndCauses) {
  TestStore store;
  // Called without the procedure, to see the typed error: the outer kind is SetParam, and the
  // cause from the parameter write stays in its chain.
  auto zero = set_store_param(*store, "tick_interval", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), StoreError::Kind::SetParam);
  const Error e = zero.error().to_error();
  EXPECT_TRUE(e.contains(bytes::kParamsWriteDomain,
                         static_cast<int>(bytes::ParamsWriteError::Kind::Invalid)));

  // A first good write gives the field a known value, so the refusal below must leave 42. The wide
  // value is 2^64, whose low 64 bits are 0, so a silently narrowed write would show too.
  ASSERT_TRUE(set_store_param(*store, "coalesce_gen0_dormant_secs", 42));
  EXPECT_EQ(store.params().coalesce_gen0_dormant_secs, 42u);
  // A value wider than its parameter.
  auto wide = set_store_param(*store, "coalesce_gen0_dormant_secs", make_u128(1, 0));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), StoreError::Kind::SetParam);
  EXPECT_EQ(store.params().coalesce_gen0_dormant_secs, 42u);
}

// A parameter write never waits for a running maintenance, and leaves nothing locked behind.
TEST(ParamProcedures, SetParamFailsAtOnceWhileMaintenanceRuns) {
  TestStore store;
  auto procedure = make_sp_set_param(store.handle());
  {
    bytes::BeginMaintenance maintenance = store.kernel().begin_maintenance();
    ASSERT_TRUE(maintenance.running());
    auto outcome = call(*procedure, {"'tick_interval'", "10"});
    EXPECT_EQ(outcome.error(), "maintenance is already running");
    EXPECT_TRUE(outcome.result.error().contains(
        bytes::kStoreDomain, static_cast<int>(StoreError::Kind::MaintenanceAlreadyRunning)));
    // Maintenance has to end here, or the calls after this block would meet the same refusal.
    std::move(maintenance).take().complete_locked();
  }
  EXPECT_EQ(store.params().tick_interval, kDefaultTick);
  // Refused writes released both transactions: the next one begins and commits.
  ASSERT_EQ(call(*procedure, {"'tick_interval'", "0"}).error(), "error setting a store parameter");
  EXPECT_EQ(call(*procedure, {"'tick_interval'", "10"}).error(), "");
  EXPECT_EQ(store.params().tick_interval, 10u);
  // Beginning maintenance again shows that the committed write released it as well.
  auto maintenance = store.kernel().begin_maintenance();
  EXPECT_TRUE(maintenance.running());
}

TEST(ParamProcedures, MakeWritable) {
  TestStore store;
  auto procedure = make_sp_make_writable(store.handle());
  // Writable already: nothing to do, no row.
  auto writable = call(*procedure, {});
  EXPECT_EQ(writable.error(), "");
  EXPECT_TRUE(writable.rows.empty());

  ASSERT_TRUE(store.kernel().begin_drain());
  // Proves the drain took hold; otherwise the procedure would again have nothing to do and the
  // write after it would prove nothing.
  EXPECT_FALSE(store.kernel().begin_write());
  EXPECT_EQ(call(*procedure, {}).error(), "");
  auto write = store.kernel().begin_write();
  ASSERT_TRUE(write);
  write->complete();

  // Draining can be undone, closing cannot: the same call now fails with the MakeWritable kind in
  // its error chain.
  ASSERT_TRUE(store.kernel().close());
  auto closed = call(*procedure, {});
  EXPECT_EQ(closed.error(), "failed to make the store writable");
  EXPECT_TRUE(closed.result.error().contains(bytes::kStoreDomain,
                                             static_cast<int>(StoreError::Kind::MakeWritable)));
}

}  // namespace
}  // namespace oskel::procedures
