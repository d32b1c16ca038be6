// A full sync of many small files makes them durable together: one sync of the store's directory
// and one checkpoint commit for the batch instead of a directory sync and a checkpoint commit per
// file, and still every fetched file is synced, and the directory after it, before the store's
// metadata names it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "oskel/std/platform/fault.h"
#include "replication_pump_support.h"
#include "tick_store_test_support.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<Store> open_store(const fs::path& dir, std::uint8_t mode) {
  auto store = Store::open(dir / "s.oskel", mode, tickstore::tick_params());
  if (!store) {
    ADD_FAILURE() << store.error().to_error().full_message();
    std::abort();
  }
  return std::move(*store);
}

TEST(ReplicationSyncBatches, ManySmallFilesBecomeDurableTogether) {
  constexpr int kFiles = 120;
  kerneltest::KernelDir leader_dir;
  kerneltest::KernelDir follower_dir;
  auto leader = open_store(leader_dir.path, kOpenStandalone);
  auto follower = open_store(follower_dir.path, kOpenClustered);
  ASSERT_TRUE(follower->follow(leader->instance_id()));
  // One commit per tick: as many ingest buffers.
  for (int i = 0; i < kFiles; ++i) {
    auto w = TickWriter::create(leader->kernel_handle());
    ASSERT_TRUE(w);
    const std::uint64_t t = 1000 * static_cast<std::uint64_t>(i) + 5;
    ASSERT_TRUE((*w)->write_record(StoreFeature::Stream, "{\"n\":" + std::to_string(i) + "}",
                                   tickstore::at(t)));
    ASSERT_TRUE((*w)->commit());
  }

  const fs::path dir = fs::absolute(follower_dir.path).lexically_normal();
  const std::uint64_t commits_before = StoreMetrics::get().keyvalues_transaction_commit.get();
  std::vector<platform::SeamEvent> events;
  {
    platform::ScopedSeamLog log;
    const pump::ExchangeResult r = pump::exchange(*leader, *follower);
    ASSERT_EQ(r.failure, "");
    ASSERT_TRUE(r.full_sync);
    events = log.events();
  }
  const std::uint64_t commits = StoreMetrics::get().keyvalues_transaction_commit.get() -
                                commits_before;
  EXPECT_EQ(tickstore::read_stream(follower->kernel()), tickstore::read_stream(leader->kernel()));

  auto normal = [](const std::string& p) { return fs::absolute(p).lexically_normal(); };
  std::vector<fs::path> fetched;
  {
    auto view = follower->kernel().read();
    ASSERT_TRUE(view);
    for (const auto& [range, bufs] : view->model().stream.ticks().by_range()) {
      for (const IngestBufModel& b : bufs) fetched.push_back(fs::absolute(b.path).lexically_normal());
    }
    view->complete();
  }
  ASSERT_EQ(fetched.size(), static_cast<std::size_t>(kFiles));

  std::size_t directory_syncs = 0;
  std::ptrdiff_t last_file_sync = -1;
  std::ptrdiff_t directory_sync_after = -1;
  std::ptrdiff_t last_metadata_sync = -1;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const platform::SeamEvent& e = events[i];
    if (e.op != platform::FaultOp::kSync) continue;
    const fs::path p = normal(e.path);
    if (p == dir) {
      ++directory_syncs;
      if (last_file_sync >= 0 && directory_sync_after < last_file_sync) {
        directory_sync_after = static_cast<std::ptrdiff_t>(i);
      }
    } else if (std::find(fetched.begin(), fetched.end(), p) != fetched.end()) {
      last_file_sync = static_cast<std::ptrdiff_t>(i);
    } else if (p.string().find(".metadata") != std::string::npos) {
      last_metadata_sync = static_cast<std::ptrdiff_t>(i);
    }
  }
  // Few syncs of the directory and few checkpoint commits, not one of each per file.
  EXPECT_LT(directory_syncs, 10u);
  EXPECT_LT(commits, 10u);
  // Every fetched file was synced, then the directory, before the metadata commit named them.
  for (const fs::path& f : fetched) {
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [&](const platform::SeamEvent& e) {
                              return e.op == platform::FaultOp::kSync && normal(e.path) == f;
                            }))
        << f;
  }
  ASSERT_GE(last_file_sync, 0);
  EXPECT_GT(directory_sync_after, last_file_sync);
  EXPECT_GT(last_metadata_sync, directory_sync_after);
}

}  // namespace
}  // namespace oskel::bytes
