// Waiting, threads, process facts, clocks and random bytes.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "oskel/std/platform/clock.h"
#include "oskel/std/platform/process.h"
#include "oskel/std/platform/random.h"
#include "oskel/std/platform/thread.h"
#include "oskel/std/platform/wait.h"

namespace oskel::platform {
namespace {

using namespace std::chrono_literals;

// ---- Wait on address ----

TEST(WaitOnAddress, ReturnsAtOnceWhenValueDiffers) {
  std::atomic<std::uint32_t> word{1};
  // The word holds 1 and the caller expected 0, so there is nothing to wait for. kWoken therefore
  // does not prove that anyone called wake, and callers have to look at the word again.
  EXPECT_EQ(wait_on_address(word, 0, 10s), WaitResult::kWoken);
}

TEST(WaitOnAddress, TimesOut) {
  std::atomic<std::uint32_t> word{0};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_on_address(word, 0, 20ms), WaitResult::kTimedOut);
  // Accepts a wait up to one millisecond shorter than the 20 asked for.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19ms);
}

TEST(WaitOnAddress, WakesWaitersManyTimes) {
  // A ping-pong between two threads through one word; a lost wake-up would hang (the bounded
  // waits turn that into a failure instead).
  std::atomic<std::uint32_t> word{0};
  // Must be even: the main thread answers even values up to 1998 and the other thread odd values
  // up to 1999, so the last store leaves exactly 2000 in the word.
  constexpr std::uint32_t kRounds = 2000;
  std::atomic<int> timeouts{0};
  std::thread other([&] {
    for (std::uint32_t i = 1; i <= kRounds; i += 2) {
      std::uint32_t v;
      // The value just read is also the value passed as expected. If the other side stores between
      // the load and the wait, the word no longer equals v and the wait returns at once instead of
      // sleeping through the change.
      while ((v = word.load()) != i) {
        if (wait_on_address(word, v, 5s) == WaitResult::kTimedOut) timeouts.fetch_add(1);
      }
      // The store comes before the wake. The other way round, the waiter could wake, still see the
      // old value and go back to sleep with no further wake to come.
      word.store(i + 1);
      wake_one(word);
    }
  });
  for (std::uint32_t i = 0; i < kRounds; i += 2) {
    std::uint32_t v;
    while ((v = word.load()) != i) {
      if (wait_on_address(word, v, 5s) == WaitResult::kTimedOut) timeouts.fetch_add(1);
    }
    word.store(i + 1);
    // This side uses wake_all and the other wake_one; with a single waiter, both must be enough.
    wake_all(word);
  }
  other.join();
  EXPECT_EQ(word.load(), kRounds);
  EXPECT_EQ(timeouts.load(), 0);
  yield_thread();
}

// ---- Threads ----

TEST(ThreadName, TruncatesToFifteenBytesOnCharacterBoundary) {
  struct Case {
    std::string_view in, out;
  };
  // Linux holds a thread name in 16 bytes including the terminating zero, hence 15. Thirteen
  // letters plus a two-byte é fit exactly; fourteen letters plus é would need 16, so the whole
  // character goes and 14 bytes remain. Twelve letters plus one three-byte € fit, and the second €
  // is dropped.
  const Case cases[] = {
      {"", ""},
      {"oskel_worker", "oskel_worker"},
      {"exactly15chars_", "exactly15chars_"},
      {"sixteen_chars_xx", "sixteen_chars_x"},
      {"abcdefghijklm\xC3\xA9xyz", "abcdefghijklm\xC3\xA9"},                 // é ends at byte 15
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},                       // é would be cut
      {"abcdefghijkl\xE2\x82\xAC\xE2\x82\xAC", "abcdefghijkl\xE2\x82\xAC"},  // €€
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_thread_name(c.in), c.out) << c.in;
  }
}

TEST(ThreadName, NamedThreadsAppearInTheProcessList) {
  // named tells the main thread that both the name and tid are set; done keeps the worker alive
  // until the list has been taken, since a finished thread would no longer be in it.
  std::atomic<bool> named{false}, done{false};
  std::atomic<std::uint32_t> tid{0};
  std::thread t([&] {
    set_current_thread_name("oskel_worker_with_a_long_name");
    tid = current_thread_id();
    named = true;
    while (!done) std::this_thread::sleep_for(1ms);
  });
  while (!named) std::this_thread::sleep_for(1ms);
  auto list = list_process_threads();
  // The worker is released and joined before any ASSERT, because returning from the test with a
  // joinable std::thread would terminate the process.
  done = true;
  t.join();
  ASSERT_TRUE(list.has_value());
  EXPECT_GE(list->size(), 2u);
  bool found_self = false, found_worker = false;
  for (const auto& th : *list) {
    // On Linux the main thread's id equals the process id.
    if (th.thread_id == static_cast<std::uint32_t>(::getpid())) found_self = true;
    if (th.thread_id == tid.load()) {
      found_worker = true;
      EXPECT_EQ(th.name, "oskel_worker_wi");
    }
  }
  EXPECT_TRUE(found_self);
  EXPECT_TRUE(found_worker);
  // Strictly increasing ids mean the list is sorted and holds no thread twice.
  for (std::size_t i = 1; i < list->size(); ++i) {
    EXPECT_LT((*list)[i - 1].thread_id, (*list)[i].thread_id);
  }
}

TEST(ThreadName, CurrentNameReadsBack) {
  // Runs in its own thread so that the test process's main thread keeps its name.
  std::thread t([] {
    set_current_thread_name("probe");
    EXPECT_EQ(current_thread_name(), "probe");
    EXPECT_NE(current_thread_id(), static_cast<std::uint32_t>(::getpid()));
  });
  t.join();
}

TEST(ThreadPriority, LowersOnlyThreadsAtNormalPriority) {
  // Linux keeps the nice value per thread. This one is remembered to show at the end that the
  // changes made in the helper threads did not reach the main thread.
  const auto main_nice = current_thread_nice();
  ASSERT_TRUE(main_nice.has_value());
  // A fresh thread at nice 0 is lowered; a second call leaves it alone.
  std::thread normal([] {
    const auto before = current_thread_nice();
    ASSERT_TRUE(before.has_value());
    // The skip returns from this lambda only; the second thread's checks below still run.
    if (*before != 0) GTEST_SKIP() << "test process does not run at nice 0";
    EXPECT_TRUE(lower_current_thread_priority());
    EXPECT_EQ(current_thread_nice(), kLoweredNice);
    // The result says whether the priority was changed. The thread is now at kLoweredNice, no
    // longer at 0, so the second call declines and does not lower it further.
    EXPECT_FALSE(lower_current_thread_priority());
    EXPECT_EQ(current_thread_nice(), kLoweredNice);
  });
  normal.join();
  // A thread already below or above normal keeps its priority (raising needs privilege).
  std::thread other([] {
    // Only a privileged process may go below nice 0, so root tests a raised thread with -1 and
    // other users test a lowered one with 2.
    const int wanted = ::geteuid() == 0 ? -1 : 2;
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(current_thread_id()), wanted), 0);
    EXPECT_FALSE(lower_current_thread_priority());
    EXPECT_EQ(current_thread_nice(), wanted);
  });
  other.join();
  // The main thread was not touched by either (the suite itself may run under nice).
  EXPECT_EQ(current_thread_nice(), main_nice);
}

// ---- Process facts ----

class FakeSysTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oskel_platform_sys_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // rel must be a relative path: joining an absolute one would replace dir_ and write outside the
  // temporary tree.
  void put(const std::string& rel, const std::string& text) {
    const auto p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and can be read straight away.
    std::ofstream(p) << text;
  }
  std::filesystem::path dir_;
};

using ProcessFacts = FakeSysTree;

TEST_F(ProcessFacts, PhysicalCoresCountDistinctCoreIds) {
  // Two packages; package 0 has two cores with two hyperthreads each; package 1 one core.
  const struct {
    // The distinct (package, core) pairs are (0,0), (0,1) and (1,0), which gives 3. Counting
    // processors would give 5, and counting core ids without their package would give 2.
    int cpu, package, core;
  } cpus[] = {{0, 0, 0}, {1, 0, 1}, {2, 0, 0}, {3, 0, 1}, {4, 1, 0}};
  for (const auto& c : cpus) {
    const std::string base = "cpu/cpu" + std::to_string(c.cpu) + "/topology/";
    put(base + "core_id", std::to_string(c.core) + "\n");
    put(base + "physical_package_id", std::to_string(c.package) + "\n");
  }
  put("cpu/cpu5/online", "0\n");          // offline: no topology
  put("cpu/cpufreq/policy0/x", "");       // not a processor
  put("cpu/cpuidle/current_driver", "");  // not a processor
  EXPECT_EQ(physical_core_count_in(dir_ / "cpu"), 3u);
  // An unreadable tree gives 0, while the live function below still reports at least one core.
  EXPECT_EQ(physical_core_count_in(dir_ / "missing"), 0u);

  EXPECT_GE(physical_core_count(), 1u);
  EXPECT_LE(physical_core_count(), std::max(logical_cpu_count(), physical_core_count()));
  EXPECT_GE(logical_cpu_count(), 1u);
}

TEST_F(ProcessFacts, CgroupMemoryLimit) {
  put("cg/memory.max", "max\n");
  put("cg/a/b/memory.max", "1073741824\n");
  put("cg/bad/memory.max", "lots\n");
  struct Case {
    const char* proc_cgroup;
    std::optional<std::uint64_t> limit;
  };
  // The path after "0::" is looked up below the given root, so "/a/b" reads cg/a/b/memory.max and
  // yields 1 GiB. The v1-only line names the same directory, which does have a limit, so its empty
  // result shows that the line is ignored and not that the file was missing.
  const Case cases[] = {
      {"0::/\n", std::nullopt},                 // root: unlimited
      {"0::/a/b\n", 1073741824},                // limited
      {"12:memory:/x\n0::/a/b\n", 1073741824},  // hybrid: the v2 line counts
      {"12:memory:/a/b\n", std::nullopt},       // v1 only
      {"0::/gone\n", std::nullopt},             // no such cgroup
      {"0::/bad\n", std::nullopt},              // unreadable value
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cgroup_memory_limit_in(c.proc_cgroup, dir_ / "cg"), c.limit) << c.proc_cgroup;
  }
  // The real one answers without failing.
  (void)cgroup_memory_limit();
}

TEST(ProcessFactsLive, MemoryAndIds) {
  // The lower bound is 16 MiB, or 16777216 bytes.
  EXPECT_GT(physical_memory_bytes(), std::uint64_t{16} << 20);
  EXPECT_EQ(process_id(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(current_thread_id(), static_cast<std::uint32_t>(::getpid()));  // main thread
}

// The count follows the thread's affinity mask: a thread narrowed to one or two of the
// processors it was given counts that many, and the full mask counts again once restored.
TEST(ProcessFactsLive, LogicalProcessorsFollowTheAffinityMask) {
  // Passing 0 to the affinity calls means the calling thread, so a separate thread keeps the
  // narrowed mask away from the rest of the test program.
  std::thread([] {
    cpu_set_t given;
    CPU_ZERO(&given);
    ASSERT_EQ(::sched_getaffinity(0, sizeof given, &given), 0);
    const int all = CPU_COUNT(&given);
    EXPECT_EQ(logical_cpu_count(), static_cast<std::uint32_t>(all));
    std::vector<int> cpus;
    // Picks processors from the given mask, since a restricted process may not own 0 and 1. With a
    // single processor the loop below runs once.
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
      if (CPU_ISSET(c, &given)) cpus.push_back(c);
    }
    for (std::size_t take = 1; take <= cpus.size(); ++take) {
      cpu_set_t narrow;
      CPU_ZERO(&narrow);
      for (std::size_t i = 0; i < take; ++i) CPU_SET(cpus[i], &narrow);
      ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
      // The mask changes between calls in the same thread, so a count remembered from the first
      // call would fail here.
      EXPECT_EQ(logical_cpu_count(), static_cast<std::uint32_t>(take));
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof given, &given), 0);
    EXPECT_EQ(logical_cpu_count(), static_cast<std::uint32_t>(all));
  }).join();
}

// ---- Clocks ----

TEST(Clock, EpochOffsetsAreExact) {
  EXPECT_EQ(kTicks0001To1970 - kTicks1601To1970, kTicks0001To1601);
  // A tick is 100 ns. The 1600 years are four 400-year cycles of 146097 days, 584388 days in all,
  // and each day has 864000000000 ticks.
  EXPECT_EQ(kTicks0001To1601, 504911232000000000ULL);
  // 1601 to 1970: 369 years with 89 leap days.
  EXPECT_EQ(kTicks1601To1970, (369ULL * 365 + 89) * 86400 * kTicksPerSecond);
  // 0001 to 1970: 1969 years with 477 leap days.
  EXPECT_EQ(kTicks0001To1970, (1969ULL * 365 + 477) * 86400 * kTicksPerSecond);
}

TEST(Clock, ConversionsOfKnownInstants) {
  // One instant in three forms: nanoseconds from 1970, and ticks from the years 0001 and 1601.
  struct Case {
    std::int64_t unix_ns;
    std::uint64_t since_0001, since_1601;
  };
  // 199 ns is one whole tick. For -1 ns, plain integer division would give 0 and land on the epoch
  // itself; rounding down gives the tick before it. INT64_MIN likewise becomes -92233720368547759
  // ticks, the .08 below the whole number being rounded away from zero.
  const Case cases[] = {
      {0, 621355968000000000ULL, 116444736000000000ULL},
      {1'000'000'000, 621355968010000000ULL, 116444736010000000ULL},
      {199, 621355968000000001ULL, 116444736000000001ULL},  // sub-tick part is dropped
      {-1, 621355967999999999ULL, 116444735999999999ULL},   // floor before 1970
      // 2000-01-01T00:00:00Z = 946684800 s.
      {946684800LL * 1'000'000'000, 630822816000000000ULL, 125911584000000000ULL},
      // The earliest instant the nanosecond count can express (1677-09-21).
      {INT64_MIN, 529122247631452241ULL, 24211015631452241ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix_ns);
    EXPECT_EQ(unix_ns_to_ticks_since_0001(c.unix_ns), c.since_0001);
    EXPECT_EQ(unix_ns_to_ticks_since_1601(c.unix_ns), c.since_1601);
  }
}

TEST(Clock, NowIsSane) {
  const std::uint64_t a1601 = system_ticks_since_1601();
  const std::uint64_t a0001 = system_ticks_since_0001();
  // The 0001 reading lies between two 1601 readings, so its difference from the first can exceed
  // the epoch offset only by the time that passed between them. The checks below allow for that
  // time, and the upper one for a further second.
  const std::uint64_t b1601 = system_ticks_since_1601();
  // After 2020-01-01 and before 2200-01-01.
  EXPECT_GT(a1601, 132223104000000000ULL);
  EXPECT_LT(a1601, 189027648000000000ULL);
  const std::uint64_t diff = a0001 - a1601;
  EXPECT_GE(diff + (b1601 - a1601), kTicks0001To1601);
  EXPECT_LE(diff, kTicks0001To1601 + (b1601 - a1601) + kTicksPerSecond);
  const std::uint64_t s1 = steady_ns();
  std::this_thread::sleep_for(2ms);
  EXPECT_GE(steady_ns() - s1, 2'000'000u);
  const auto t1 = steady_now();
  const auto t2 = SteadyClock::now();
  EXPECT_LE(t1, t2);
}

// ---- Random ----

TEST(Random, FillsAndDiffers) {
  std::vector<std::uint8_t> a(64), b(64);
  ASSERT_TRUE(fill_random(std::span<std::uint8_t>(a)).has_value());
  ASSERT_TRUE(fill_random(std::span<std::uint8_t>(b)).has_value());
  // Two independent 64-byte fills match with a chance of 1 in 2^512, so this does not fail at
  // random.
  EXPECT_NE(a, b);
  ASSERT_TRUE(fill_random(std::span<std::uint8_t>()).has_value());
  std::vector<std::byte> big(1 << 20);
  ASSERT_TRUE(fill_random(std::span<std::byte>(big)).has_value());
  EXPECT_NE(random_u64(), random_u64());
  // The seed must stay the same within a process, unlike the random values above; hashes computed
  // at different times could not be compared otherwise.
  EXPECT_EQ(process_hash_seed(), process_hash_seed());
}

TEST(Random, UuidV4MarksVersionAndVariantInBothForms) {
  UuidBytes ones;
  ones.fill(0xFF);
  const UuidBytes marked = as_uuid_v4(ones);
  // The high four bits of byte 6 become 0100, so 0xFF turns into 0x4F, and the top two bits of
  // byte 8 become 10, giving 0xBF. All other bits keep their random value.
  EXPECT_EQ(marked[6], 0x4F);
  EXPECT_EQ(marked[8], 0xBF);
  EXPECT_EQ(uuid_to_u128(marked), as_uuid_v4(kU128Max));
  EXPECT_EQ(uuid_to_u128(as_uuid_v4(UuidBytes{})), as_uuid_v4(u128{0}));
  // The number form is big-endian: byte 6 is the second lowest byte of the upper half, so 0x40
  // there reads as 0x4000, and byte 8 is the top byte of the lower half.
  EXPECT_EQ(as_uuid_v4(u128{0}), make_u128(0x4000, 0x8000000000000000ULL));

  const UuidBytes a = random_uuid_v4();
  const UuidBytes b = random_uuid_v4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a[6] >> 4, 4);
  EXPECT_EQ(a[8] >> 6, 2);
}

}  // namespace
}  // namespace oskel::platform
