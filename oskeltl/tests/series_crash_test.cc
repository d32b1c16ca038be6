// Crash safety of the metric series: a child process commits transactions of samples and, between
// them, coalesces the ingest buffers into column spans (generation 0) and merges runs of small
// spans (generation 1), until it is killed with SIGKILL at a random moment. After every kill the
// store passes `oskeltl check`, and `oskeltl exec` finds every sample of every transaction whose
// commit returned, the one transaction cut inside its commit whole or not at all, and nothing
// else, none twice. A full coalescing round then ends with the same samples and a store that
// passes the check again.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "maintenance_test_store.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/oskel/procedures/param_procedures.h"
#include "oskel/oskel/procedures/series_coalesce.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/std/platform/fault.h"
#include "check_after_cut.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// One tick of ids in 100-nanosecond units (the default tick interval of a new store).
constexpr std::uint64_t kTick = 300'000'000;
// Samples of one transaction are numbered n * kPerTransaction + i.
constexpr std::uint64_t kPerTransaction = 100;

void log_line(int fd, const std::string& line) {
  const std::string l = line + "\n";
  // One write per line: a line is in the file whole once the call returns.
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(3);
}

struct Logged {
  std::map<std::uint64_t, std::uint32_t> counts;  // every begun transaction's sample count
  std::set<std::uint64_t> committing, committed;
  std::string last;  // the last line

  void note(const std::string& line) {
    std::istringstream ls(line);
    std::string kind;
    std::uint64_t n = 0;
    ls >> kind >> n;
    if (kind == "B") ls >> counts[n];
    if (kind == "K") committing.insert(n);
    if (kind == "C") committed.insert(n);
    last = line;
  }
};

Logged parse_log(const fs::path& path) {
  Logged out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.note(line);
  return out;
}

// Transaction n writes its samples into tick n + 1; after some of them every tick written so far
// is coalesced and then every due run of spans merged. `note` hears each step as it begins ("B n
// count", "K n" before the commit, "G0", "G1") or ends ("C n", "GE"). False when a step failed.
bool write_series(bytes::Store& store, std::uint32_t seed, std::uint64_t transactions,
                  const std::function<void(const std::string&)>& note) {
  std::mt19937 rng(seed);
  for (std::uint64_t n = 0; n < transactions; ++n) {
    const std::uint32_t count = 1 + rng() % 20;
    note("B " + std::to_string(n) + " " + std::to_string(count));
    runtime::WriteTransaction txn;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t r = n * kPerTransaction + i;
      // A label of three values, a member that is a number in some transactions and a text in
      // others, and a decimal.
      const std::string v = n % 3 == 0 ? "\"v" + std::to_string(r) + "\"" : std::to_string(r);
      const std::string text = "{\"r\":" + std::to_string(r) + ",\"k\":\"t" +
                               std::to_string(i % 3) + "\",\"v\":" + v + ",\"d\":" +
                               std::to_string(i) + ".25}";
      const u128 id = make_u128((n + 1) * kTick + i * 1000, 0);
      auto w = bytes::write_store_record(txn, store.kernel_handle(), nullptr, id,
                                         bytes::StoreFeature::Series, text, id);
      if (!w) return false;
    }
    note("K " + std::to_string(n));
    if (!txn.commit_enlistments()) return false;
    note("C " + std::to_string(n));
    if (rng() % 3 == 0) {
      // Every tick written so far lies below the bound; the next transaction's tick does not.
      note("G0");
      auto gen0 = procedures::coalesce_series_gen0(store, make_u128((n + 2) * kTick, 0),
                                                   /*force=*/true);
      if (!gen0) return false;
      note("G1");
      for (;;) {
        auto gen1 = procedures::coalesce_series_gen1(store);
        if (!gen1) return false;
        if (!*gen1) break;
      }
      note("GE");
    }
  }
  return true;
}

// The child: writes series until the parent kills it.
[[noreturn]] void run_child(const fs::path& lock, const fs::path& log_path, std::uint32_t seed,
                            int ready_fd) {
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) _exit(2);
  auto store = bytes::Store::open(lock, bytes::kOpenStandalone, {});
  if (!store) _exit(4);
  if (::write(ready_fd, "r", 1) != 1) _exit(2);
  const bool ok =
      write_series(**store, seed, 100'000, [fd](const std::string& line) { log_line(fd, line); });
  _exit(ok ? 0 : 5);
}

UtilityRun exec(const fs::path& dir, const std::string& statement) {
  return run_utility({"exec", "s.oskel", "--plain", "-q", statement}, {}, dir);
}

// Every sample number in the store, checked to be there once each.
std::map<std::uint64_t, std::set<std::uint64_t>> stored_samples(const fs::path& dir) {
  std::map<std::uint64_t, std::set<std::uint64_t>> out;
  const UtilityRun rows = exec(dir, "select r from series");
  EXPECT_EQ(rows.status, 0) << rows.err;
  std::istringstream in(rows.out);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    ++lines;
    const std::uint64_t r = std::stoull(line);
    EXPECT_TRUE(out[r / kPerTransaction].insert(r % kPerTransaction).second) << "repeated " << r;
  }
  const UtilityRun count = exec(dir, "select count(*) from series");
  EXPECT_EQ(count.out, std::to_string(lines) + "\n") << count.err;
  return out;
}

// Every committed transaction whole, the one cut in its commit whole or absent, nothing else.
void check_samples(const std::map<std::uint64_t, std::set<std::uint64_t>>& found,
                   const Logged& log) {
  for (const auto& [n, samples] : found) {
    auto it = log.counts.find(n);
    ASSERT_NE(it, log.counts.end()) << "samples of no logged transaction " << n;
    EXPECT_TRUE(log.committing.contains(n)) << "transaction " << n << " left samples unfinished";
    EXPECT_EQ(samples.size(), it->second) << "transaction " << n << " is not whole";
  }
  for (std::uint64_t n : log.committed)
    EXPECT_TRUE(found.contains(n)) << "committed transaction " << n << " is lost";
}

void expect_check_passes(const fs::path& dir, std::string_view when) {
  const UtilityRun check = run_utility({"check", "s.oskel"}, {}, dir);
  EXPECT_EQ(check.status, 0) << when << ": " << check.err;
  EXPECT_EQ(check.out, "No storage problems were found\n") << when;
}

std::size_t files_ending(const fs::path& dir, std::string_view suffix) {
  return names_ending(dir, suffix).size();
}

// A new store in `dir` where three small spans make a run due, so that generation 1 runs every
// few coalescings.
void init_series_store(const fs::path& dir) {
  ASSERT_EQ(run_utility({"init", "s.oskel"}, {}, dir).status, 0);
  auto store = bytes::Store::open(dir / "s.oskel", bytes::kOpenStandalone, {});
  ASSERT_TRUE(store) << store.error().to_error().full_message();
  ASSERT_TRUE(
      procedures::set_store_param(**store, "series_coalesce_gen1_target_column_span_count", 3));
  ASSERT_TRUE((*store)->kernel().close());
}

TEST(SeriesCrash, KilledCoalescingLosesAndDoublesNoSample) {
  const auto started = std::chrono::steady_clock::now();
  std::mt19937 rng(std::random_device{}());
  int rounds = 0, in_gen0 = 0, in_gen1 = 0, in_commit = 0;
  std::size_t most_spans = 0;
  while (rounds < 5 ||
         (std::chrono::steady_clock::now() - started < std::chrono::seconds(20) && rounds < 12)) {
    ++rounds;
    TempDir t;
    const fs::path dir = t.path();
    ASSERT_NO_FATAL_FAILURE(init_series_store(dir));
    const fs::path log_path = dir / "child.log";
    const std::uint32_t seed = rng();
    const auto delay = std::chrono::microseconds(50'000 + rng() % 400'000);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      run_child(dir / "s.oskel", log_path, seed, ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool opened = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (opened) std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);

    SCOPED_TRACE("round " + std::to_string(rounds) + " seed " + std::to_string(seed));
    const Logged log = parse_log(log_path);
    in_gen0 += log.last == "G0";
    in_gen1 += log.last == "G1";
    in_commit += log.last.starts_with("K");
    most_spans = std::max(most_spans, files_ending(dir, ".cols"));

    expect_check_passes(dir, "after the kill");
    const auto found = stored_samples(dir);
    ASSERT_NO_FATAL_FAILURE(check_samples(found, log));

    // Coalescing everything that is left ends in one span (the buffers' samples merged with the
    // spans the child left) with the same samples.
    const UtilityRun all = exec(dir, "exec sp_force_coalesce_all()");
    ASSERT_EQ(all.status, 0) << all.err;
    const UtilityRun next = exec(dir, "exec sp_coalesce_next()");
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, "false\n");
    EXPECT_EQ(stored_samples(dir), found);
    EXPECT_LE(files_ending(dir, ".cols"), 3u);
    expect_check_passes(dir, "after coalescing");
  }
  std::printf("%d rounds: killed %d times in generation 0, %d in generation 1, %d in a commit; "
              "up to %zu spans\n",
              rounds, in_gen0, in_gen1, in_commit, most_spans);
}

// The store's state as a power cut at one sync of a series run leaves it, with the log as it
// stood then.
struct SeriesCutImage {
  fs::path dir;
  Logged log;
};

// Writes `transactions` of series into the store in `dir` in this process, with the power-cut
// model following its syncs and leaving an image at each of `cuts` (counted from 1). Answers how
// many syncs there were.
std::size_t write_series_with_power_cuts(const fs::path& dir, std::uint32_t seed,
                                         std::uint64_t transactions,
                                         const std::set<std::size_t>& cuts, const fs::path& images,
                                         std::vector<SeriesCutImage>& out) {
  PowerCutModel model(dir);
  std::mt19937_64 torn(seed);
  std::mutex mu;
  Logged log;
  {
    platform::ScopedSeamObserver observer([&](const platform::SeamEvent& e) {
      model.follow_cutting(e, cuts, images, torn, out, [&](const fs::path& image) {
        std::lock_guard lock(mu);
        return SeriesCutImage{image, log};
      });
    });
    auto store = bytes::Store::open(dir / "s.oskel", bytes::kOpenStandalone, {});
    EXPECT_TRUE(store) << store.error().to_error().full_message();
    if (store) {
      EXPECT_TRUE(write_series(**store, seed, transactions, [&](const std::string& line) {
        std::lock_guard lock(mu);
        log.note(line);
      }));
      EXPECT_TRUE((*store)->kernel().close());
    }
  }
  EXPECT_EQ(model.lost(), 0u) << "syncs of paths that were gone by then";
  return model.syncs();
}

// A power cut at a spread of syncs of a series run (commits, generation 0 and generation 1
// coalescing) leaves a store that checks clean apart from what a cut leaves behind, with every
// sample of every committed transaction, the transaction cut in its commit whole or absent, and
// nothing twice; a full coalescing of what is left keeps the same samples.
TEST(SeriesPowerCut, CutsLoseNoCommittedSampleAndSplitNoTransaction) {
  constexpr std::uint64_t kTransactions = 60;
  constexpr std::uint32_t kSeed = 9;
  TempDir files;
  std::size_t total = 0;
  {
    TempDir t;
    ASSERT_NO_FATAL_FAILURE(init_series_store(t.path()));
    std::vector<SeriesCutImage> none;
    total = write_series_with_power_cuts(t.path(), kSeed, kTransactions, {}, files.path(), none);
  }
  ASSERT_GT(total, 20u);
  const std::set<std::size_t> cuts = oskel::testing::choose_power_cuts(total, 12, 7);
  TempDir t;
  ASSERT_NO_FATAL_FAILURE(init_series_store(t.path()));
  std::vector<SeriesCutImage> images;
  write_series_with_power_cuts(t.path(), kSeed, kTransactions, cuts, files.path() / "images",
                               images);
  ASSERT_GE(images.size(), std::min<std::size_t>(8, cuts.size()));
  for (const SeriesCutImage& image : images) {
    SCOPED_TRACE(image.dir.filename().string() + " of " + std::to_string(total) +
                 " syncs, the log at \"" + image.log.last + "\"");
    (void)expect_check_passes_after_cut(image.dir, "after the power cut", true);
    const auto found = stored_samples(image.dir);
    ASSERT_NO_FATAL_FAILURE(check_samples(found, image.log));
    const UtilityRun all = exec(image.dir, "exec sp_force_coalesce_all()");
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(stored_samples(image.dir), found);
    ASSERT_FALSE(HasFailure());
  }
  std::printf("%zu power cuts over %zu syncs\n", images.size(), total);
}

}  // namespace
}  // namespace oskel::tl
