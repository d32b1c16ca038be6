/*
 * Checks the process's memory limit, its thread listing and the lowering of thread priority
 * against what the platform calls and /proc report. The limits and the priority counter are also
 * published in process-wide metrics that tests share, so a test sets a metric first or compares it
 * with an earlier reading. For the listing, ParkedThread supplies threads with known names and ids
 * that stay alive during the walks.
 */
#include "oskel/runtime/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "oskel/runtime/metrics.h"
#include "oskel/std/platform/process.h"
#include "oskel/std/platform/thread.h"

namespace oskel::runtime {
namespace {

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty string.
std::string read_text(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ProcessTest, MemoryLimitIsTheConfiguredOneElseWhatTheProcessMayHave) {
  auto& metrics = RuntimeMetrics::get();
  const std::uint64_t physical = platform::physical_memory_bytes();
  ASSERT_GT(physical, 0u);

  // Cleared first, because an earlier call in this process may already have stored the total.
  metrics.memory_platform_total_bytes.store(0);
  EXPECT_EQ(platform_memory_limit(123'456'789), 123'456'789u);
  // The physical total is recorded even when a limit was configured.
  EXPECT_EQ(metrics.memory_platform_total_bytes.load(), physical);

  const auto cgroup = platform::cgroup_memory_limit();
  // The smaller one counts: a cgroup limit of 2 GiB on an 8 GiB machine gives 2 GiB, while one of
  // 16 GiB, or none, gives 8 GiB.
  const std::uint64_t expected = cgroup && *cgroup < physical ? *cgroup : physical;
  EXPECT_EQ(platform_memory_limit(std::nullopt), expected);
}

TEST(ProcessTest, LimitIsRecordedAndPublishedWithoutTouchingTheProcessCgroup) {
  auto& metrics = RuntimeMetrics::get();
  const std::string cgroup_before = read_text("/proc/self/cgroup");

  auto plain = PlatformProcess::open(std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE((*plain)->has_memory_limit());
  EXPECT_EQ((*plain)->memory_limit(), std::nullopt);
  ASSERT_TRUE((*plain)->set_memory_limit(64 << 20).has_value());
  EXPECT_TRUE((*plain)->has_memory_limit());
  EXPECT_EQ((*plain)->memory_limit(), 64u << 20);
  EXPECT_EQ(metrics.memory_platform_limit_bytes.load(), 64u << 20);

  // Opening with a limit publishes it at once, replacing the 64 MiB stored above. The ull suffix
  // is needed because 3 << 30 does not fit in a 32-bit int.
  auto limited = PlatformProcess::open(3ull << 30);
  ASSERT_TRUE(limited.has_value());
  EXPECT_TRUE((*limited)->has_memory_limit());
  EXPECT_EQ((*limited)->memory_limit(), 3ull << 30);
  EXPECT_EQ(metrics.memory_platform_limit_bytes.load(), 3ull << 30);
  EXPECT_EQ((*limited)->cgroup_memory_limit(), platform::cgroup_memory_limit());

  EXPECT_EQ(read_text("/proc/self/cgroup"), cgroup_before);
}

// A thread that names itself, reports its id and waits until released.
class ParkedThread {
 public:
  explicit ParkedThread(std::string name) {
    thread_ = std::thread([this, name] {
      // The name is set before the id is stored, so once the constructor sees a nonzero id the
      // name is in place too.
      platform::set_current_thread_name(name);
      {
        std::lock_guard lock(mu_);
        tid_ = platform::current_thread_id();
      }
      cv_.notify_all();
      std::unique_lock lock(mu_);
      // The predicate covers a release_ set before this wait begins, when the notification would
      // otherwise be missed.
      cv_.wait(lock, [&] { return release_; });
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return tid_ != 0; });
  }
  ~ParkedThread() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Needs no lock: the id is written once, before the constructor returns.
  std::uint32_t tid() const { return tid_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint32_t tid_ = 0;
  bool release_ = false;
  std::thread thread_;
};

TEST(ProcessTest, NativeThreadsListsThisProcessThreadsWithNames) {
  ParkedThread a("oskel_probe_a");
  ParkedThread b("oskel_probe_b");
  auto process = PlatformProcess::open(std::nullopt);
  ASSERT_TRUE(process.has_value());

  auto it = (*process)->native_threads();
  ASSERT_TRUE(it.has_value());
  // Threads may start and end during a walk, so the iterator promises no count.
  EXPECT_EQ(it->size_hint().first, 0u);
  EXPECT_EQ(it->size_hint().second, std::nullopt);
  std::size_t count = 0;
  bool saw_main = false, saw_a = false, saw_b = false;
  while (auto item = it->next()) {
    ASSERT_TRUE(item->has_value());
    // The first star opens the optional, which is empty at the end of the walk, and the second
    // opens the result for this one thread.
    const NativeThread& t = **item;
    ++count;
    saw_main |= t.thread_id == platform::current_thread_id();
    saw_a |= t.thread_id == a.tid() && t.name == "oskel_probe_a";
    saw_b |= t.thread_id == b.tid() && t.name == "oskel_probe_b";
  }
  EXPECT_GE(count, 3u);
  EXPECT_TRUE(saw_main && saw_a && saw_b);
  // Exhausted stays exhausted.
  EXPECT_FALSE(it->next().has_value());
  EXPECT_EQ(it->advance_by(5), 0u);

  // advance_by and nth skip items of a fresh walk.
  auto walk = (*process)->native_threads();
  ASSERT_TRUE(walk.has_value());
  // advance_by returns how many items it skipped, so this leaves exactly one, provided the set of
  // threads has not changed since the count.
  EXPECT_EQ(walk->advance_by(count - 1), count - 1);
  auto last = walk->next();
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(walk->next().has_value());
  auto again = (*process)->native_threads();
  EXPECT_FALSE(again->nth(count + 10).has_value());
  auto third = (*process)->native_threads();
  // nth counts from zero, so count - 1 is the last thread.
  EXPECT_TRUE(third->nth(count - 1).has_value());
}

TEST(ProcessTest, OnlyThreadsAtNormalPriorityAreLowered) {
  auto& counter = RuntimeMetrics::get().thread_pool_thread_deprioritize;
  struct Case {
    int start_nice;
    int end_nice;
    std::uint64_t counted;
  };
  const Case cases[] = {{0, platform::kLoweredNice, 1}, {3, 3, 0}, {-2, -2, 0}};
  for (const Case& c : cases) {
    std::optional<int> end;
    bool skipped = false;
    const std::uint64_t before = counter.load();
    // Each case gets its own thread, because on Linux the nice value belongs to a thread and
    // lowering it again needs privileges.
    std::thread t([&] {
      if (setpriority(PRIO_PROCESS, platform::current_thread_id(), c.start_nice) != 0) {
        skipped = true;  // raising the priority needs privileges
        return;
      }
      lower_thread_priority();
      end = platform::current_thread_nice();
    });
    t.join();
    if (skipped) continue;
    EXPECT_EQ(end, c.end_nice) << "from " << c.start_nice;
    // The counter is shared by the whole process, so only its change is compared.
    EXPECT_EQ(counter.load() - before, c.counted) << "from " << c.start_nice;
  }
}

}  // namespace
}  // namespace oskel::runtime
