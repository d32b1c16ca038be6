// Crash safety of `oskeltl ingest`: the utility is killed with SIGKILL at a spread of moments
// (opening the store, writing and committing batches, coalescing on the way after a day of
// events, the final coalescing) and the store it leaves is then opened by the utility. Every run
// leaves whole batches of 1,000 lines from the start of its file, at least those whose progress
// line was printed, each event equal to its input line and none twice; `oskeltl check` finds
// nothing but, at most, an ingest buffer's last block cut short; the store exports and takes
// further ingests. A second file is then ingested into the non-empty store and killed the same
// way, and ingested again to its end.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "maintenance_test_store.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/std/platform/fault.h"
#include "oskel/tl/clef/clef_document.h"
#include "oskel/tl/clef/clef_ingest.h"
#include "oskel/tl/clef/clef_time.h"
#include "oskel/tl/console/statement_execution.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/value.h"
#include "check_after_cut.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = kClefIngestBatchLines;
// Events of one file; every kDayLines lines the time jumps by a day, so that the ingest coalesces
// on the way as well as at its end.
constexpr std::size_t kLines = 20'000;
constexpr std::size_t kDayLines = 4'000;
constexpr int kRounds = 4;

// An event's instant and the compact JSON of its other members, in name order: what an export
// must give back for it.
std::string event_key(std::string_view line) {
  auto parsed = value::parse_json_bytes(line);
  if (!parsed) return "unparsable: " + std::string(line);
  std::vector<std::pair<std::string, std::string>> members;
  std::string at;
  for (const value::Member& m : parsed->as_members()) {
    if (m.name.as_str() == "@t") {
      auto instant = parse_clef_date_time(m.value.as_str());
      if (!instant) return "bad @t: " + std::string(line);
      at = std::to_string(instant_to_ticks(*instant).value_or(0));
      continue;
    }
    members.emplace_back(std::string(m.name.as_str()), value::write_json_string(m.value));
  }
  std::sort(members.begin(), members.end());
  std::string key = at;
  for (const auto& [name, json] : members) key += "|" + name + "=" + json;
  return key;
}

// A file of events with the distinct ids first_id, first_id + 1, ...: most in the form the
// ingest copies member by member, some with escapes and levels that take the other path, and
// instants 10 ms apart with a jitter that sometimes goes backwards.
struct InputFile {
  fs::path path;
  std::uint64_t first_id = 0;
  std::vector<std::string> keys;  // by id - first_id
  // The exported line of each event once it was found equal to its input line.
  mutable std::vector<std::string> exported;
  // batch_ends[k]: bytes of the first k * kBatch lines (the last entry is the file's size).
  std::vector<std::uint64_t> batch_ends;
};

InputFile write_input(const fs::path& path, std::uint64_t first_id, std::uint64_t seed) {
  InputFile in{path, first_id, {}, {}, {0}};
  std::mt19937_64 rng(seed);
  std::string text;
  for (std::size_t i = 0; i < kLines; ++i) {
    const std::uint64_t ms = (i / kDayLines) * 86'400'000 + (i % kDayLines) * 10 + rng() % 15;
    const std::uint64_t s = ms / 1000;
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "2024-01-%02uT%02u:%02u:%02u.%03u%04u%s",
                  static_cast<unsigned>(2 + s / 86'400), static_cast<unsigned>(s / 3600 % 24),
                  static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60),
                  static_cast<unsigned>(ms % 1000), static_cast<unsigned>(rng() % 10'000),
                  i % 9 == 0 ? "+00:00" : "Z");
    const std::uint64_t id = first_id + i;
    std::string line = std::string("{\"@t\":\"") + stamp + "\",\"@mt\":\"Order {Id} took {Ms} ms\"";
    if (i % 7 == 0) {
      line += ",\"@l\":\"Error\",\"@m\":\"q \\\"x\\\" \\\\ \xC3\xA9\\n\",\"@x\":\"boom\\n  at X\"";
    }
    // Three decimals, the last not 0: a number the store gives back as written.
    char ms_text[16];
    std::snprintf(ms_text, sizeof ms_text, "%u.%03u", static_cast<unsigned>(rng() % 500),
                  static_cast<unsigned>(rng() % 100 * 10 + 1 + rng() % 9));
    line += ",\"Id\":" + std::to_string(id) + ",\"Ms\":" + ms_text + ",\"Host\":\"api-" +
            std::to_string(i % 3) + "\",\"Tags\":[\"a\",\"b" + std::to_string(rng() % 5) +
            "\"],\"Req\":{\"Path\":\"/api/orders/" + std::to_string(rng() % 100'000) +
            "\",\"Ok\":" + (rng() % 2 ? "true" : "false") + "}}";
    in.keys.push_back(event_key(line));
    in.exported.emplace_back();
    text += line;
    text += '\n';
    if ((i + 1) % kBatch == 0 || i + 1 == kLines) in.batch_ends.push_back(text.size());
  }
  std::ofstream(path, std::ios::binary) << text;
  return in;
}

// Where a kill landed, as seen from outside: before the first progress line, between two of them
// (coalescing when the coalescer's threads ran), after the last, or not at all.
enum class Phase { Opening, Writing, CoalescingOnTheWay, FinalCoalescing, Finished };
constexpr const char* kPhaseNames[] = {"opening", "writing", "coalescing on the way",
                                       "final coalescing", "finished"};

struct KilledIngest {
  Phase phase = Phase::Opening;
  std::string out, err;
  int exit_status = -1;  // when it finished before the kill
  std::string last_progress;
};

// Whether the process runs a coalescing: its reading threads live only as long as one.
bool coalescing_now(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "stream coalesce") return true;
  }
  return false;
}

// When to kill an ingest: `delay` after its first progress line of at least `percent` (0: after
// its start).
struct KillPlan {
  double percent = 0;
  std::chrono::microseconds delay{0};
};

// Runs `oskeltl ingest` on the store in `dir` and kills it as planned unless it ends before. Its
// standard error is a terminal, where it draws its progress.
KilledIngest ingest_killed(const fs::path& dir, const fs::path& input, const KillPlan& plan) {
  ChildTerminal terminal;
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    terminal.attach_in_child(2);
    ::dup2(out_pipe[1], 1);
    for (int fd : {out_pipe[0], out_pipe[1]}) ::close(fd);
    exec_utility({"ingest", "s.oskel", "-i", input.string()}, dir);
  }
  ::close(out_pipe[1]);
  const int err_fd = terminal.master;
  KilledIngest run;
  std::optional<Clock::time_point> deadline;
  if (plan.percent == 0) deadline = Clock::now() + plan.delay;
  bool out_open = true, err_open = true, killed = false, coalescing = false;
  std::size_t scanned = 0;
  char buf[4096];
  while (out_open || err_open) {
    int timeout = -1;
    if (!killed && deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        coalescing = coalescing_now(pid);
        ::kill(pid, SIGKILL);
        killed = true;
        continue;
      }
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    if (::poll(fds, 2, timeout) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // The terminal's side answers EIO once the child has closed its last descriptor.
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        (i == 0 ? out_open : err_open) = false;
        ::close(fds[i].fd);
      } else {
        (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(r));
      }
    }
    const std::vector<std::string> drawn = drawn_progress(run.err);
    for (; !deadline && scanned < drawn.size(); ++scanned) {
      if (std::stod(drawn[scanned]) >= plan.percent) deadline = Clock::now() + plan.delay;
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) std::abort();
  const std::vector<std::string> drawn = drawn_progress(run.err);
  if (!drawn.empty()) run.last_progress = drawn.back();
  if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
    run.phase = Phase::Finished;
  } else if (run.last_progress.empty()) {
    run.phase = Phase::Opening;
  } else if (run.last_progress == "100%") {
    run.phase = Phase::FinalCoalescing;
  } else {
    run.phase = coalescing ? Phase::CoalescingOnTheWay : Phase::Writing;
  }
  return run;
}

// The progress line printed after the first `lines` lines of `in`, as a number.
double progress_after(const InputFile& in, std::size_t lines) {
  const std::size_t k = (lines + kBatch - 1) / kBatch;
  char text[32];
  std::snprintf(
      text, sizeof text, "%.0f",
      static_cast<double>(in.batch_ends[k]) / static_cast<double>(in.batch_ends.back()) * 100.0);
  return std::stod(text);
}

// A kill at a random moment of one of the phases: early (opening the store, the first batches),
// after a random batch, about the coalescing after a day's last batch, during the final
// coalescing.
KillPlan random_kill(const InputFile& in, std::mt19937_64& rng) {
  using us = std::chrono::microseconds;
  switch (rng() % 4) {
    case 0: return {0, us(rng() % 400'000)};
    case 1: return {static_cast<double>(1 + rng() % 99), us(rng() % 30'000)};
    case 2: {
      const std::size_t day = 1 + rng() % (kLines / kDayLines - 1);
      return {progress_after(in, day * kDayLines - kBatch), us(rng() % 80'000)};
    }
    default: return {100, us(rng() % 150'000)};
  }
}

// The fewest lines the run's last progress line says are committed.
std::size_t acknowledged_lines(const InputFile& in, const KilledIngest& run) {
  if (run.last_progress.empty()) return 0;
  const double size = static_cast<double>(in.batch_ends.back());
  for (std::size_t k = 1; k < in.batch_ends.size(); ++k) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f%%",
                  static_cast<double>(in.batch_ends[k]) / size * 100.0);
    if (std::stod(text) >= std::stod(run.last_progress)) return std::min(k * kBatch, kLines);
  }
  ADD_FAILURE() << "progress beyond the file: " << run.last_progress;
  return kLines;
}

UtilityRun utility(const fs::path& dir, std::vector<std::string> args) {
  return run_utility(args, {}, dir);
}

// The exported events of each input file, as counts by position in the file; each exported
// event must be one of the input events as written.
std::vector<std::vector<int>> stored_events(const fs::path& dir,
                                            const std::vector<const InputFile*>& inputs) {
  std::vector<std::vector<int>> counts;
  for (const InputFile* in : inputs) counts.emplace_back(in->keys.size(), 0);
  const UtilityRun exported = utility(dir, {"export", "s.oskel"});
  EXPECT_EQ(exported.status, 0) << exported.err;
  std::istringstream lines(exported.out);
  std::size_t total = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    ++total;
    auto parsed = value::parse_json_bytes(line);
    const value::Value* id = nullptr;
    if (parsed && parsed->is_object()) {
      for (const value::Member& m : parsed->as_members()) {
        if (m.name.as_str() == "Id") id = &m.value;
      }
    }
    if (id == nullptr) {
      ADD_FAILURE() << "an exported event without an id: " << line;
      continue;
    }
    const std::uint64_t n = std::stoull(value::write_json_string(*id));
    bool known = false;
    for (std::size_t f = 0; f < inputs.size() && !known; ++f) {
      if (n < inputs[f]->first_id || n - inputs[f]->first_id >= kLines) continue;
      known = true;
      const std::size_t i = n - inputs[f]->first_id;
      std::string& seen = inputs[f]->exported[i];
      if (line != seen) {
        EXPECT_EQ(event_key(line), inputs[f]->keys[i]) << "event " << n << " changed";
        seen = line;
      }
      ++counts[f][i];
    }
    EXPECT_TRUE(known) << "an event of no input: " << line;
  }
  const UtilityRun count =
      utility(dir, {"exec", "s.oskel", "--plain", "-q", "select count(*) from stream"});
  EXPECT_EQ(count.status, 0) << count.err;
  EXPECT_EQ(count.out, std::to_string(total) + "\n");
  return counts;
}

// The lines stored of a killed run: a whole number of batches from the start of its file, each
// event once, at least the acknowledged ones, all when the run finished.
std::size_t check_killed_run(const std::vector<int>& counts, const InputFile& in,
                             const KilledIngest& run) {
  const std::size_t stored =
      static_cast<std::size_t>(std::find(counts.begin(), counts.end(), 0) - counts.begin());
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(counts[i], i < stored ? 1 : 0) << "event " << in.first_id + i;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(stored % kBatch == 0 || stored == kLines) << stored << " lines stored";
  EXPECT_GE(stored, acknowledged_lines(in, run)) << "committed batches lost";
  if (run.phase == Phase::Finished) {
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(stored, kLines);
  }
  return stored;
}

void expect_check_passes(const fs::path& dir, std::string_view when) {
  const UtilityRun check = utility(dir, {"check", "s.oskel"});
  EXPECT_EQ(check.status, 0) << when << ": " << check.out << check.err;
  EXPECT_EQ(check.out, "No storage problems were found\n") << when;
}

TEST(IngestCrash, KilledIngestsLeaveWholeBatchesAndTheStoreTakesMore) {
  // Each repetition of the test (--gtest_repeat) takes other seeds and delays.
  static std::uint64_t repetition = 0;
  const std::uint64_t first_round = repetition++ * kRounds;
  TempDir files;
  const InputFile first = write_input(files.path() / "first.clef", 0, 11);
  const InputFile second = write_input(files.path() / "second.clef", 1'000'000, 12);
  std::mt19937_64 rng(first_round + 1);
  std::map<Phase, int> phases;
  int cut_blocks = 0;
  for (std::uint64_t round = first_round; round < first_round + kRounds; ++round) {
    TempDir t;
    const fs::path dir = t.path();
    ASSERT_EQ(utility(dir, {"init", "s.oskel"}).status, 0);
    const KillPlan first_kill = random_kill(first, rng);
    const KillPlan second_kill = random_kill(second, rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", kills after " +
                 std::to_string(first_kill.percent) + "% + " +
                 std::to_string(first_kill.delay.count()) + " us and " +
                 std::to_string(second_kill.percent) + "% + " +
                 std::to_string(second_kill.delay.count()) + " us");

    const KilledIngest a = ingest_killed(dir, first.path, first_kill);
    ++phases[a.phase];
    SCOPED_TRACE(std::string("first kill ") + kPhaseNames[static_cast<int>(a.phase)] + " after \"" +
                 a.last_progress + "\"");
    cut_blocks += expect_check_passes_after_cut(dir, "after the first kill");
    const auto after_a = stored_events(dir, {&first, &second});
    const std::size_t stored_a = check_killed_run(after_a[0], first, a);
    EXPECT_EQ(std::count(after_a[1].begin(), after_a[1].end(), 0), kLines);
    ASSERT_FALSE(HasFailure());

    const KilledIngest b = ingest_killed(dir, second.path, second_kill);
    ++phases[b.phase];
    SCOPED_TRACE(std::string("second kill ") + kPhaseNames[static_cast<int>(b.phase)] +
                 " after \"" + b.last_progress + "\"");
    cut_blocks += expect_check_passes_after_cut(dir, "after the second kill");
    const auto after_b = stored_events(dir, {&first, &second});
    EXPECT_EQ(after_b[0], after_a[0]) << "the second ingest changed the first one's events";
    const std::size_t stored_b = check_killed_run(after_b[1], second, b);
    ASSERT_FALSE(HasFailure());

    // The same file again, to its end: the events of the killed run twice, the others once.
    const UtilityRun again = utility(dir, {"ingest", "s.oskel", "-i", second.path.string()});
    ASSERT_EQ(again.status, 0) << again.err;
    // Progress is drawn only on a terminal: standard output, here a pipe, carries none.
    EXPECT_EQ(again.out, "") << again.out;
    const auto after_again = stored_events(dir, {&first, &second});
    EXPECT_EQ(after_again[0], after_a[0]);
    for (std::size_t i = 0; i < kLines; ++i) {
      EXPECT_EQ(after_again[1][i], i < stored_b ? 2 : 1) << "event " << second.first_id + i;
      if (HasFailure()) break;
    }
    expect_check_passes(dir, "after the full ingest");
    ASSERT_FALSE(HasFailure()) << stored_a << " and " << stored_b << " lines stored";
  }
  std::string hit;
  for (const auto& [phase, n] : phases) {
    hit += " " + std::string(kPhaseNames[static_cast<int>(phase)]) + " " + std::to_string(n);
  }
  std::printf("%d rounds, kills by phase:%s; %d left a block cut short\n", kRounds, hit.c_str(),
              cut_blocks);
}

// A small event, second `second` of 2024-01-02, all in the first tick of that day.
std::string small_event(std::uint64_t id, int second) {
  char line[96];
  std::snprintf(line, sizeof line,
                "{\"@t\":\"2024-01-02T00:00:%02d.5Z\",\"@mt\":\"e {Id}\",\"Id\":%llu}", second,
                static_cast<unsigned long long>(id));
  return line;
}

// How often each id is in the store's export.
std::map<std::uint64_t, int> exported_ids(const fs::path& dir) {
  std::map<std::uint64_t, int> ids;
  const UtilityRun exported = utility(dir, {"export", "s.oskel"});
  EXPECT_EQ(exported.status, 0) << exported.err;
  std::istringstream lines(exported.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("\"Id\":");
    if (at == std::string::npos) {
      ADD_FAILURE() << line;
      continue;
    }
    ++ids[std::stoull(line.substr(at + 5))];
  }
  return ids;
}

// What a kill between a block's records and its end marker leaves: an ingest buffer whose last
// block is cut. Its records stay out of the store, also after an ingest into the same tick, which
// starts a new buffer rather than appending after the cut block (its end marker would commit the
// cut records with it); a repair cuts the block away.
TEST(IngestCrash, ACutBlockStaysOutWhenTheSameTickIsIngestedAgain) {
  TempDir t;
  const fs::path dir = t.path();
  ASSERT_EQ(utility(dir, {"init", "s.oskel"}).status, 0);
  {
    auto store = bytes::Store::open(dir / "s.oskel", bytes::kOpenStandalone, {});
    ASSERT_TRUE(store) << store.error().to_error().full_message();
    // Two transactions of three events: two blocks of one buffer.
    for (std::uint64_t first : {1, 4}) {
      runtime::WriteTransaction txn;
      for (std::uint64_t id = first; id < first + 3; ++id) {
        auto document = ClefMinusDocument::parse(small_event(id, static_cast<int>(id)));
        ASSERT_TRUE(document);
        auto event = StoredEvent::from_clef(*document, 0);
        ASSERT_TRUE(event);
        const u128 key = make_u128(event->ticks, 0);
        ASSERT_TRUE(bytes::write_store_record(txn, (*store)->kernel_handle(), nullptr, key,
                                              bytes::StoreFeature::Stream, event->payload, key));
      }
      ASSERT_TRUE(txn.commit_enlistments());
    }
    ASSERT_TRUE((*store)->kernel().close());
  }
  const auto ticks = names_ending(dir, ".tick");
  ASSERT_EQ(ticks.size(), 1u);
  {
    // The second block loses its end marker.
    std::string bytes;
    {
      std::ifstream in(dir / ticks[0], std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(static_cast<unsigned char>(bytes.back()), 0xCC);
    bytes.pop_back();
    std::ofstream(dir / ticks[0], std::ios::binary | std::ios::trunc) << bytes;
  }
  EXPECT_TRUE(expect_check_passes_after_cut(dir, "with the cut block"));
  const std::map<std::uint64_t, int> committed = {{1, 1}, {2, 1}, {3, 1}};
  EXPECT_EQ(exported_ids(dir), committed);
  {
    // A repair of a copy cuts the block away and keeps the committed events.
    TempDir copy;
    fs::copy(dir, copy.path(), fs::copy_options::recursive);
    const UtilityRun repaired = utility(copy.path(), {"repair", "s.oskel"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_TRUE(repaired.out.starts_with("The following storage problems were repaired:\n"))
        << repaired.out;
    expect_check_passes(copy.path(), "after the repair");
    EXPECT_EQ(exported_ids(copy.path()), committed);
  }

  {
    std::ofstream out(dir / "more.clef", std::ios::binary);
    for (std::uint64_t id = 7; id < 10; ++id) out << small_event(id, static_cast<int>(id)) << "\n";
  }
  const UtilityRun ingested = utility(dir, {"ingest", "s.oskel", "-i", "more.clef"});
  ASSERT_EQ(ingested.status, 0) << ingested.err;
  const std::map<std::uint64_t, int> all = {{1, 1}, {2, 1}, {3, 1}, {7, 1}, {8, 1}, {9, 1}};
  EXPECT_EQ(exported_ids(dir), all);
  const UtilityRun count =
      utility(dir, {"exec", "s.oskel", "--plain", "-q", "select count(*) from stream"});
  EXPECT_EQ(count.out, "6\n") << count.err;
  expect_check_passes(dir, "after the ingest");
}

// The progress lines an in-process ingest printed so far, read from whatever thread a sync runs on.
class ProgressLines : public std::streambuf {
 public:
  std::string last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    std::lock_guard lock(mu_);
    if (c == '\n') {
      last_ = std::exchange(line_, {});
    } else {
      line_ += static_cast<char>(c);
    }
    return c;
  }

 private:
  mutable std::mutex mu_;
  std::string line_, last_;
};

// An ingest in this process with the model following its syncs; at the chosen syncs (counted
// from 1) the folder is left as a power cut just before that sync would leave it, with the
// progress printed by then. Answers how many syncs there were.
struct PowerCutImage {
  fs::path dir;
  std::string last_progress;
};

std::size_t ingest_with_power_cuts(const fs::path& dir, const InputFile& in,
                                   const std::set<std::size_t>& cuts, const fs::path& images,
                                   std::vector<PowerCutImage>& out) {
  PowerCutModel model(dir);
  std::mt19937_64 rng(cuts.size());
  ProgressLines lines;
  std::ostream progress(&lines);
  {
    platform::ScopedSeamObserver observer([&](const platform::SeamEvent& e) {
      model.follow_cutting(e, cuts, images, rng, out, [&](const fs::path& image) {
        return PowerCutImage{image, lines.last()};
      });
    });
    Result<void> ingested = ingest_clef_into_store(dir / "s.oskel", "stream", in.path, progress);
    EXPECT_TRUE(ingested) << ingested.error().full_message();
  }
  EXPECT_EQ(model.lost(), 0u) << "syncs of paths that were gone by then";
  return model.syncs();
}

// A power cut at a spread of syncs of an ingest (opening the store, committing batches,
// coalescing on the way and at the end) leaves a store that opens and checks clean, apart from
// an ingest buffer's last block cut short, with whole batches from the start of the file, each
// event once and equal to its input line, at least those whose progress line was printed; the
// store takes the file again.
TEST(IngestPowerCut, EveryCutLeavesTheAcknowledgedBatchesAndAStoreThatOpens) {
  TempDir files;
  const InputFile in = write_input(files.path() / "events.clef", 0, 21);
  // A first ingest counts the syncs, so that the cuts spread over a whole run.
  std::size_t total = 0;
  {
    TempDir t;
    ASSERT_EQ(utility(t.path(), {"init", "s.oskel"}).status, 0);
    std::vector<PowerCutImage> none;
    total = ingest_with_power_cuts(t.path(), in, {}, files.path(), none);
  }
  ASSERT_GT(total, 20u);
  const std::set<std::size_t> cuts = oskel::testing::choose_power_cuts(total, 14, 5);
  TempDir t;
  ASSERT_EQ(utility(t.path(), {"init", "s.oskel"}).status, 0);
  std::vector<PowerCutImage> images;
  ingest_with_power_cuts(t.path(), in, cuts, files.path() / "images", images);
  ASSERT_GE(images.size(), std::min<std::size_t>(10, cuts.size()));
  for (std::size_t i = 0; i < images.size(); ++i) {
    const PowerCutImage& image = images[i];
    SCOPED_TRACE(image.dir.filename().string() + " of " + std::to_string(total) +
                 " syncs, after \"" + image.last_progress + "\"");
    (void)expect_check_passes_after_cut(image.dir, "after the power cut", true);
    KilledIngest run;
    run.phase = Phase::Writing;
    run.last_progress = image.last_progress;
    const auto counts = stored_events(image.dir, {&in});
    const std::size_t stored = check_killed_run(counts[0], in, run);
    ASSERT_FALSE(HasFailure()) << stored << " lines stored";
    if (i % 4 == 1) {
      // A repair clears what the cut left and keeps every event.
      const UtilityRun repaired = utility(image.dir, {"repair", "s.oskel"});
      ASSERT_EQ(repaired.status, 0) << repaired.out << repaired.err;
      expect_check_passes(image.dir, "after the repair");
      EXPECT_EQ(stored_events(image.dir, {&in}), counts);
      ASSERT_FALSE(HasFailure());
    }
    if (i % 4 != 0) continue;
    // The store takes more: the file again, to its end.
    const UtilityRun again = utility(image.dir, {"ingest", "s.oskel", "-i", in.path.string()});
    ASSERT_EQ(again.status, 0) << again.err;
    const auto after = stored_events(image.dir, {&in});
    for (std::size_t e = 0; e < kLines; ++e) {
      EXPECT_EQ(after[0][e], e < stored ? 2 : 1) << "event " << e;
      if (HasFailure()) break;
    }
  }
  std::printf("%zu power cuts over %zu syncs\n", images.size(), total);
}

// Statements that rewrite a store made by an ingest, each run in this process to its end: a
// coalescing of everything, two deletes and an index declared and built between them, then the
// head of the stream (its first two days) reclaimed.
std::vector<std::string> rewrites() {
  const auto third_day = parse_clef_date_time("2024-01-04T00:00:00Z");
  const u128 bound = make_u128(instant_to_ticks(*third_day).value_or(0), 0);
  return {
      "exec sp_force_coalesce_all()",
      "delete from stream where Host = 'api-1'",
      "exec sp_declare_index(26, 'stream', 'bitmap', 'true', 'Id < 5000')",
      "exec sp_update_next_index()",
      "exec sp_update_next_index()",
      "exec sp_update_next_index()",
      "delete from stream where @l = 'Error'",
      "exec sp_reclaim_storage('stream', null, " + format_u128(bound) + ", null, null)",
  };
}

// What a cut left, with how many of the statements had returned by then.
struct RewriteCutImage {
  fs::path dir;
  std::size_t done = 0;
};

std::size_t rewrite_with_power_cuts(const fs::path& dir, const std::set<std::size_t>& cuts,
                                    const fs::path& images, std::vector<RewriteCutImage>& out) {
  PowerCutModel model(dir);
  std::mt19937_64 rng(cuts.size() + 1);
  std::atomic<std::size_t> done{0};
  {
    platform::ScopedSeamObserver observer([&](const platform::SeamEvent& e) {
      model.follow_cutting(e, cuts, images, rng, out, [&](const fs::path& image) {
        return RewriteCutImage{image, done.load()};
      });
    });
    assembly::StoreNamespaceOptions options;
    options.store_path = dir / "s.oskel";
    auto store = assembly::StoreNamespace::open(options);
    EXPECT_TRUE(store) << store.error().full_message();
    if (store) {
      for (const std::string& statement : rewrites()) {
        Result<void> ran = execute_statement(*store, statement);
        EXPECT_TRUE(ran) << statement << ": " << ran.error().full_message();
        done.fetch_add(1);
      }
      assembly::StoreNamespace::close(*store);
      store->release();
    }
  }
  // And a cut once every statement has returned and the store is closed: what they made durable.
  if (!cuts.empty()) {
    RewriteCutImage image{images / "cut-after-the-last", done.load()};
    model.leave_image(image.dir);
    out.push_back(std::move(image));
  }
  EXPECT_EQ(model.lost(), 0u) << "syncs of paths that were gone by then";
  return model.syncs();
}

// Power cuts while statements rewrite an ingested store (coalescing, deletes, an index built, the
// head reclaimed):
// every image opens and checks clean apart from what a cut leaves; an event that no delete picks
// is there once, as written; one that a finished delete picked is gone; one that the delete
// running at the cut picks is there once or gone.
TEST(IngestPowerCut, RewritingStatementsLoseNoEventTheyKeepAndBringNoneBack) {
  TempDir files;
  const InputFile in = write_input(files.path() / "events.clef", 0, 31);
  const auto ingested_store = [&](const fs::path& dir) {
    ASSERT_EQ(utility(dir, {"init", "s.oskel"}).status, 0);
    const UtilityRun ingested = utility(dir, {"ingest", "s.oskel", "-i", in.path.string()});
    ASSERT_EQ(ingested.status, 0) << ingested.err;
  };
  std::size_t total = 0;
  {
    TempDir t;
    ASSERT_NO_FATAL_FAILURE(ingested_store(t.path()));
    std::vector<RewriteCutImage> none;
    total = rewrite_with_power_cuts(t.path(), {}, files.path(), none);
  }
  ASSERT_GT(total, 5u);
  const std::set<std::size_t> cuts = oskel::testing::choose_power_cuts(total, 12, 3);
  TempDir t;
  ASSERT_NO_FATAL_FAILURE(ingested_store(t.path()));
  std::vector<RewriteCutImage> images;
  rewrite_with_power_cuts(t.path(), cuts, files.path() / "images", images);
  ASSERT_GE(images.size(), std::min<std::size_t>(3, cuts.size()));
  // The statement of each delete, and whether an event of the file is one it picks.
  const auto picks = [](std::size_t statement, std::size_t event) {
    if (statement == 1) return event % 3 == 1;
    if (statement == 6) return event % 7 == 0;
    if (statement == 7) return event < 2 * kDayLines;
    return false;
  };
  const std::size_t statements = rewrites().size();
  for (const RewriteCutImage& image : images) {
    SCOPED_TRACE(image.dir.filename().string() + " of " + std::to_string(total) + " syncs, " +
                 std::to_string(image.done) + " statements done");
    (void)expect_check_passes_after_cut(image.dir, "after the power cut", true);
    const auto counts = stored_events(image.dir, {&in});
    for (std::size_t e = 0; e < kLines; ++e) {
      bool gone = false, maybe = false;
      for (std::size_t s = 0; s < statements; ++s) {
        if (!picks(s, e)) continue;
        gone = gone || s < image.done;
        maybe = maybe || s == image.done;
      }
      if (gone) {
        EXPECT_EQ(counts[0][e], 0) << "event " << e << " came back";
      } else if (maybe) {
        EXPECT_LE(counts[0][e], 1) << "event " << e;
      } else {
        EXPECT_EQ(counts[0][e], 1) << "event " << e << " lost";
      }
      if (HasFailure()) break;
    }
    ASSERT_FALSE(HasFailure());
  }
  std::printf("%zu power cuts over %zu syncs\n", images.size(), total);
}

}  // namespace
}  // namespace oskel::tl
