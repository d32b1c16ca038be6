// The host's open arguments as the store's open options: zero limits leave the store's defaults,
// the coalescing span is always given (0 is a span of zero), and a clustered open's settings.

#include "store_handle.h"

#include <gtest/gtest.h>

#include <chrono>

namespace oskel::c {
namespace {

using namespace std::chrono_literals;

TEST(StoreOptions, ZeroLimitsLeaveTheDefaultsButTheCoalescingSpanIsZero) {
  OskelLimits zero{};
  const auto o = store_options(zero, "/d/stem.oskel");
  EXPECT_FALSE(o.memory_limit);
  EXPECT_FALSE(o.worker_threads);
  EXPECT_FALSE(o.query_working_set_limit);
  EXPECT_FALSE(o.max_active_jobs);
  EXPECT_FALSE(o.lower_thread_priority);
  EXPECT_FALSE(o.job_queue_timeout);
  EXPECT_FALSE(o.rowset_cache_size);
  EXPECT_TRUE(o.rowset_cache);
  // A span of zero, not the store's default span.
  ASSERT_TRUE(o.coalesce_duration);
  EXPECT_EQ(*o.coalesce_duration, 0ns);
  EXPECT_EQ(o.store_path, "/d/stem.oskel");
  EXPECT_FALSE(o.cluster);
}

TEST(StoreOptions, NonzeroLimitsAreUsedUnchanged) {
  OskelLimits l{};
  l.memory_limit = 1ull << 33;
  l.deprioritize_threads = 2;
  l.worker_threads = 3;
  l.query_memory_budget = 60u << 20;
  l.max_active_jobs = 7;
  l.coalesce_time_ms = 1500;
  const auto o = store_options(l, "s.oskel");
  EXPECT_EQ(o.memory_limit, 1ull << 33);
  EXPECT_TRUE(o.lower_thread_priority);
  EXPECT_EQ(o.worker_threads, 3u);
  EXPECT_EQ(o.query_working_set_limit, 60u << 20);
  EXPECT_EQ(o.max_active_jobs, 7u);
  EXPECT_EQ(*o.coalesce_duration, 1500ms);
  // A span too long for the nanosecond clock is held at the longest one.
  l.coalesce_time_ms = ~0ull;
  EXPECT_EQ(*store_options(l, "s.oskel").coalesce_duration, std::chrono::nanoseconds::max());
}

TEST(StoreOptions, ClusterSettings) {
  const std::uint8_t key[] = {0xff, 0x00, 0x80};
  ClusterArguments a;
  a.path = "/d/stem.oskel";
  a.leader_job_delay_ms = 25;
  a.listen_endpoint = "";
  a.listen_pfx_path = "";
  a.listen_pfx_password = "";
  a.authentication_key = key;
  auto s = cluster_settings(a);
  EXPECT_EQ(s.store_path, "/d/stem.oskel");
  EXPECT_EQ(s.listen_endpoint, "");  // an empty endpoint stays an empty text
  EXPECT_FALSE(s.listen_pfx_path);   // empty: absent
  EXPECT_FALSE(s.listen_pfx_password);
  EXPECT_EQ(s.authentication_key, (std::vector<std::uint8_t>{0xff, 0x00, 0x80}));
  EXPECT_EQ(s.leader_job_delay_ms, 25u);
  a.listen_pfx_path = "/c/node.pfx";
  a.listen_pfx_password = "pw";
  s = cluster_settings(a);
  EXPECT_EQ(s.listen_pfx_path, "/c/node.pfx");
  EXPECT_EQ(s.listen_pfx_password, "pw");
}

}  // namespace
}  // namespace oskel::c
