#include <gtest/gtest.h>

#include "kv_test_support.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/store.h"

// Snapshots handed to reader threads and dropped there while the writer keeps committing: the
// writer changes its snapshot in place only once every other share is gone, and must then see
// everything the readers did with it before they let go.

namespace oskel::bytes {
namespace {

using namespace kvtest;

TEST(KeyValueHandoff, SharesDroppedOnOtherThreadsWhileTheWriterCommits) {
  TempDir dir;
  auto created = KeyValueStore::create(dir.path / "0.kv");
  ASSERT_TRUE(created);
  KeyValueStore store = std::move(*created);
  constexpr int kReaders = 3;
  constexpr int kCommits = 400;

  std::mutex mu;
  std::vector<std::shared_ptr<const KeyValueSnapshot>> mailbox(kReaders);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  auto reader_loop = [&](int me) {
    while (!done.load(std::memory_order_acquire)) {
      std::shared_ptr<const KeyValueSnapshot> snap;
      {
        std::lock_guard lock(mu);
        snap = std::move(mailbox[me]);
      }
      if (!snap) {
        std::this_thread::yield();
        continue;
      }
      // Walk the map, then let go of the share without any lock.
      std::size_t n = 0;
      std::uint64_t last_end = 0;
      for (const auto& [k, loc] : snap->entries) {
        ++n;
        if (loc.range.end > snap->applied) failures.fetch_add(1);
        last_end = loc.range.end;
      }
      if (n > 0 && last_end == 0) failures.fetch_add(1);
      snap.reset();
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) readers.emplace_back(reader_loop, i);

  std::set<std::string> live;
  for (int c = 0; c < kCommits; ++c) {
    auto txn = store.begin();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(txn->put("key" + std::to_string(c % 50), "value" + std::to_string(c)));
    live.insert("key" + std::to_string(c % 50));
    if (c % 7 == 0) {
      ASSERT_TRUE(txn->delete_key("key" + std::to_string((c + 3) % 50)));
      live.erase("key" + std::to_string((c + 3) % 50));
    }
    ASSERT_TRUE(txn->partial_complete());
    auto snap = txn->full_complete();
    {
      std::lock_guard lock(mu);
      mailbox[c % kReaders] = std::move(snap);
    }
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto reader = store.read();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->snapshot().entries.size(), live.size());
}

}  // namespace
}  // namespace oskel::bytes
