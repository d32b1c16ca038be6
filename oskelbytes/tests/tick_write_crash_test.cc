// Crash safety of the tick writer: a child process runs a loop of one- and multi-tick
// transactions (committed, aborted or dropped) and is killed at a random moment. After the store
// is opened again (through the store's own open, with no repair of the files beforehand), every
// commit that returned is there whole, nothing of an aborted or unfinished transaction is, and
// the one transaction cut inside its commit is whole or absent, whichever reader reads it; then
// the same ticks take new writes, and a second reopening shows the same.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "tick_store_test_support.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using tickstore::at;
using tickstore::OpenStore;
using tickstore::read_stream;
using tickstore::read_tick_keys;
using tickstore::Stored;

// What the log says of one transaction: begun, in its commit, committed (with the keys the
// writer returned), or aborted/dropped (logged before the abort starts).
struct TxLog {
  bool committing = false;
  bool committed = false;
  bool aborted = false;
  std::uint32_t count = 0;
  std::vector<std::string> keys;
};

void log_line(int fd, const std::string& line) {
  const std::string l = line + "\n";
  // One write per line: a line is in the file whole once the call returns, whatever happens to
  // the process after it.
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(3);
}

std::string tx_text(std::uint64_t n, std::uint32_t i, std::uint32_t count) {
  return "tx" + std::to_string(n) + ":" + std::to_string(i) + "/" + std::to_string(count);
}

// The child: transactions over a handful of ticks until it is killed (or gives up after a
// bound, should the parent be gone).
[[noreturn]] void run_child(const fs::path& store_dir, const fs::path& log_path, std::uint32_t seed,
                            int ready_fd) {
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) _exit(2);
  OpenStore s = OpenStore::open(store_dir);
  // The parent's clock starts once the store is open, so the kill lands in the loop.
  if (::write(ready_fd, "r", 1) != 1) _exit(2);
  std::mt19937 rng(seed);
  for (std::uint64_t n = 0; n < 100'000; ++n) {
    const std::uint32_t ticks = 1 + rng() % 3;
    const std::uint32_t count = ticks + rng() % 5;
    const std::uint32_t base = rng() % 6;
    log_line(fd, "B " + std::to_string(n) + " " + std::to_string(count));
    auto w = TickWriter::create(s.kernel);
    if (!w) _exit(4);
    std::string keys;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t t = (base + i % ticks) * 1000 + rng() % 1000;
      auto key = (*w)->write_record(StoreFeature::Stream, tx_text(n, i, count), at(t));
      if (!key) _exit(5);
      keys += " " + format_u128(*key);
    }
    const std::uint32_t end = rng() % 10;
    if (end < 7) {
      log_line(fd, "K " + std::to_string(n));
      if (!(*w)->commit()) _exit(6);
      log_line(fd, "C " + std::to_string(n) + keys);
    } else {
      log_line(fd, "A " + std::to_string(n));
      if (end < 9 && !(*w)->abort()) _exit(7);
    }
    w->reset();
  }
  _exit(0);
}

std::map<std::uint64_t, TxLog> parse_log(const fs::path& path) {
  std::map<std::uint64_t, TxLog> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    char kind = 0;
    std::uint64_t n = 0;
    ls >> kind >> n;
    TxLog& t = out[n];
    if (kind == 'B') ls >> t.count;
    if (kind == 'K') t.committing = true;
    if (kind == 'C') {
      t.committed = true;
      for (std::string k; ls >> k;) t.keys.push_back(k);
    }
    if (kind == 'A') t.aborted = true;
  }
  return out;
}

// Checks the store's events against the log; the records found of each logged transaction go to
// `found_out`.
void check_store(const std::vector<Stored>& events, const std::map<std::uint64_t, TxLog>& log,
                 std::map<std::uint64_t, std::set<std::uint32_t>>* found_out) {
  std::map<std::uint64_t, std::set<std::uint32_t>> found;
  std::set<std::string> texts;
  for (std::size_t k = 0; k < events.size(); ++k) {
    const Stored& e = events[k];
    ASSERT_FALSE(e.text.starts_with("<error>")) << e.text;
    if (k > 0) {
      ASSERT_LT(events[k - 1].key, e.key);
    }
    ASSERT_TRUE(texts.insert(e.text).second) << "repeated " << e.text;
    unsigned long long n = 0;
    unsigned i = 0, count = 0;
    if (std::sscanf(e.text.c_str(), "tx%llu:%u/%u", &n, &i, &count) != 3) continue;  // later writes
    auto it = log.find(n);
    ASSERT_NE(it, log.end()) << "an event of no logged transaction: " << e.text;
    ASSERT_EQ(count, it->second.count) << e.text;
    if (it->second.committed) {
      // The key the writer returned is the key it is stored under.
      ASSERT_LT(i, it->second.keys.size());
      EXPECT_EQ(format_u128(e.key), it->second.keys[i]) << e.text;
    }
    found[n].insert(i);
  }
  for (const auto& [n, t] : log) {
    const std::size_t have = found.contains(n) ? found.at(n).size() : 0;
    if (t.committed) {
      EXPECT_EQ(have, t.count) << "committed transaction " << n << " is not whole";
    } else if (t.committing) {
      EXPECT_TRUE(have == 0 || have == t.count)
          << "transaction " << n << " cut in its commit has " << have << " of " << t.count;
    } else {
      EXPECT_EQ(have, 0u) << "transaction " << n << (t.aborted ? " (aborted)" : " (unfinished)")
                          << " left events";
    }
  }
  if (found_out) *found_out = std::move(found);
}

// Every event, read forwards by the stream reader; the stream reader backwards and the tick reader
// both ways must find the same.
std::vector<Stored> read_all_ways(Kernel& kernel) {
  std::vector<Stored> events = read_stream(kernel, ReadDirection::Forwards);
  std::vector<Stored> backwards = read_stream(kernel, ReadDirection::Backwards);
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(backwards, events) << "the stream reader's directions differ";
  std::vector<u128> keys;
  for (const Stored& e : events) keys.push_back(e.key);
  EXPECT_EQ(read_tick_keys(kernel, ReadDirection::Forwards), keys) << "the tick reader differs";
  std::vector<u128> tick_back = read_tick_keys(kernel, ReadDirection::Backwards);
  std::reverse(tick_back.begin(), tick_back.end());
  EXPECT_EQ(tick_back, keys) << "the tick reader's directions differ";
  return events;
}

TEST(TickWriteCrash, KilledWritersLeaveOnlyWholeCommits) {
  const auto started = std::chrono::steady_clock::now();
  std::mt19937 rng(std::random_device{}());
  int rounds = 0;
  int cut_in_commit = 0;
  int transactions = 0;
  // About 12 seconds of rounds, at least a few.
  while (rounds < 4 ||
         (std::chrono::steady_clock::now() - started < std::chrono::seconds(12) && rounds < 60)) {
    ++rounds;
    kerneltest::KernelDir dir;
    kerneltest::KernelDir logs;
    const fs::path log_path = logs.path / "tx.log";
    // A first transaction committed before the child starts, so that its ticks have buffers.
    {
      OpenStore s = OpenStore::open(dir.path);
      auto w = TickWriter::create(s.kernel);
      ASSERT_TRUE(w);
      ASSERT_TRUE((*w)->write_record(StoreFeature::Stream, "seed", at(500)));
      ASSERT_TRUE((*w)->commit());
    }
    const std::uint32_t seed = rng();
    // Long enough for the child to get through a few transactions before the kill.
    const auto delay = std::chrono::microseconds(rng() % 150'000);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      run_child(dir.path, log_path, seed, ready[1]);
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
    const auto log = parse_log(log_path);
    for (const auto& [n, t] : log) {
      cut_in_commit += t.committing && !t.committed;
      transactions += 1;
    }
    OpenStore s = OpenStore::open(dir.path);
    std::map<std::uint64_t, std::set<std::uint32_t>> found;
    const auto events = read_all_ways(*s.kernel);
    ASSERT_NO_FATAL_FAILURE(check_store(events, log, &found));
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const Stored& e) { return e.text == "seed"; }),
              1);

    // The ticks the child wrote take new records beside the buffers it left.
    auto w = TickWriter::create(s.kernel);
    ASSERT_TRUE(w);
    std::vector<Stored> added;
    for (std::uint64_t t = 0; t < 9000; t += 450) {
      const std::string text = "after-" + std::to_string(t);
      auto key = (*w)->write_record(StoreFeature::Stream, text, at(t));
      ASSERT_TRUE(key) << key.error().message();
      added.push_back({*key, text});
    }
    ASSERT_TRUE((*w)->commit());
    w->reset();
    s.reopen();
    const auto again = read_all_ways(*s.kernel);
    std::map<std::uint64_t, std::set<std::uint32_t>> found_again;
    ASSERT_NO_FATAL_FAILURE(check_store(again, log, &found_again));
    EXPECT_EQ(found_again, found);  // the cut transaction stays as it was found
    std::set<std::string> texts;
    for (const Stored& e : again) texts.insert(e.text + "@" + format_u128(e.key));
    for (const Stored& a : added) {
      EXPECT_TRUE(texts.contains(a.text + "@" + format_u128(a.key))) << a.text;
    }
    EXPECT_EQ(again.size(), events.size() + added.size());
  }
  std::printf("%d rounds, %d transactions, %d cut inside a commit\n", rounds, transactions,
              cut_in_commit);
}

}  // namespace
}  // namespace oskel::bytes
