// A delete statement over a stream of events while writers keep committing small transactions,
// through the exports of liboskelc.so (loaded with dlopen), as a host runs them. It answers two
// questions: how long the delete takes on a quiet store and beside the writers, and whether the
// writers wait for it (their transaction latency and commit rate before, during and after the
// delete, and the longest stretch in which no writer committed while it ran).
//
// One store is seeded once (EVENTS events with members D in 0/1 and I in 0..99, spread over the
// SEED_MINUTES minutes before now, written in commits of 1000) and copied, so that every run
// starts from the same files:
//   1. the delete alone;
//   2. WRITERS threads committing transactions of EVENTS_PER_COMMIT events each, stamped now
//      (their events match the delete too), for CONTROL_S seconds without a delete;
//   3. the same writers for WARM_S seconds, then the delete beside them, then WARM_S seconds
//      more.
// With `spans` the seeded store is coalesced into stable spans first (sp_force_coalesce_all), so
// the delete rewrites spans instead of ingest buffers.
//
//   delete_with_writers_bench [EVENTS=50000] [WRITERS=8] [bufs|spans] [EVENTS_PER_COMMIT=10]
//                             [WARM_S=2] [SEED_MINUTES=60] [CONTROL_S=20]
// Run pinned, e.g. taskset -c 12-14 delete_with_writers_bench.

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "oskel.h"
#include "oskelc_exports.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDelete = "delete from stream where D = 1 and I > 10";
constexpr std::string_view kCountMatching = "select count(*) from stream where D = 1 and I > 10";
constexpr std::string_view kCountAll = "select count(*) from stream";

using Exports = oskel::bench::OskelcExports;

Exports& x() {
  static Exports e;
  return e;
}

using oskel::bench::bytes;

std::string last_message() {
  uint8_t buf[1024];
  size_t len = 0;
  OskelResult r = 0;
  if (x().last_result(buf, sizeof buf, &len, &r) != 0) return "(message too long)";
  return std::string(reinterpret_cast<const char*>(buf), len);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "delete_with_writers_bench: %s: %s\n", what.c_str(), last_message().c_str());
  std::exit(1);
}

// 100-nanosecond ticks since 0001-01-01 of the system clock now.
uint64_t now_ticks() {
  constexpr uint64_t kUnixEpoch = 621'355'968'000'000'000ull;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpoch +
         static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() /
                               100);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

OskelStore* open_store(const fs::path& path) {
  OskelLimits l{};
  l.worker_threads = 3;
  OskelStore* store = nullptr;
  const std::string p = path.string();
  if (x().store_open(bytes(p), p.size(), &l, &store) != 0) die("opening " + p);
  return store;
}

// Runs a statement to its end; the first column of its first row, when it has one.
std::string run(OskelStore* store, std::string_view text) {
  OskelCancellationToken* t = nullptr;
  x().token_create(&t);
  OskelQuery* q = nullptr;
  if (x().query_begin(store, bytes(text), text.size(), t, &q) != 0) die(std::string(text));
  x().token_release(t);
  std::string first;
  bool seen = false;
  for (;;) {
    const uint8_t* row = nullptr;
    size_t len = 0;
    const OskelResult r = x().query_next(q, &row, &len);
    if (OSKEL_RESULT_KIND(r) == OSKEL_DONE) break;
    if (r != 0) die(std::string(text));
    if (!seen && len >= 5 && row[0] == 3) {
      uint32_t n;
      std::memcpy(&n, row + 1, 4);
      first.assign(reinterpret_cast<const char*>(row) + 5, n);
    }
    seen = true;
  }
  x().query_end(q);
  return first;
}

std::string event_text(uint64_t n, int d, int i) {
  return "{\"@mt\":\"Request {Path} answered {StatusCode} in {Elapsed} "
         "ms\",\"Path\":\"/api/items/" +
         std::to_string(n % 977) + "\",\"StatusCode\":" + std::to_string(200 + (n % 3) * 100) +
         ",\"Elapsed\":" + std::to_string(n % 250) + ",\"D\":" + std::to_string(d) +
         ",\"I\":" + std::to_string(i) + "}";
}

void seed(const fs::path& path, uint64_t events, uint64_t minutes, bool coalesce) {
  OskelStore* store = open_store(path);
  const uint64_t span = minutes * 60 * 10'000'000ull;
  const uint64_t first = now_ticks() - span;
  const uint64_t step = std::max<uint64_t>(1, span / std::max<uint64_t>(1, events));
  uint8_t key[16];
  for (uint64_t n = 0; n < events;) {
    OskelWriter* w = nullptr;
    if (x().write_begin(store, &w) != 0) die("write_begin");
    for (uint64_t k = 0; k < 1000 && n < events; ++k, ++n) {
      const std::string e = event_text(n, static_cast<int>(n % 2), static_cast<int>((n / 2) % 100));
      if (x().write_put(w, bytes("stream"), 6, OskelId{0, first + n * step}, bytes(e), e.size(),
                        key) != 0) {
        die("write_put");
      }
    }
    if (x().write_commit(w) != 0) die("write_commit");
    x().write_end(w);
  }
  if (coalesce) run(store, "exec sp_force_coalesce_all()");
  x().store_close(store);
}

struct Commit {
  Clock::time_point begin;
  Clock::time_point end;
};

struct Writers {
  Writers(OskelStore* s, uint64_t n) : store(s), per_commit(n) {}
  OskelStore* store;
  uint64_t per_commit;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> failures{0};
  std::mutex mu;
  std::vector<Commit> commits;
  std::vector<std::thread> threads;

  void start(unsigned count) {
    for (unsigned t = 0; t < count; ++t) threads.emplace_back([this, t] { loop(t); });
  }
  void join() {
    stop.store(true);
    for (std::thread& t : threads) t.join();
  }

  void loop(unsigned thread) {
    std::vector<Commit> mine;
    mine.reserve(1 << 16);
    uint8_t key[16];
    for (uint64_t n = 0; !stop.load(std::memory_order_relaxed);) {
      Commit c;
      c.begin = Clock::now();
      OskelWriter* w = nullptr;
      if (x().write_begin(store, &w) != 0) die("write_begin");
      bool ok = true;
      for (uint64_t k = 0; k < per_commit; ++k, ++n) {
        const std::string e = event_text(n * 8 + thread, 1, 50);
        if (x().write_put(w, bytes("stream"), 6, OskelId{0, now_ticks()}, bytes(e), e.size(),
                          key) != 0) {
          ok = false;
          break;
        }
      }
      if (!ok || x().write_commit(w) != 0) {
        if (failures.fetch_add(1) == 0) {
          std::fprintf(stderr, "a writer's transaction failed: %s\n", last_message().c_str());
        }
      }
      x().write_end(w);
      c.end = Clock::now();
      mine.push_back(c);
    }
    std::lock_guard lock(mu);
    commits.insert(commits.end(), mine.begin(), mine.end());
  }
};

// Transaction latencies of the commits that ended in [from, to), with the rate and the longest
// stretch of the window in which no commit ended.
void report(const char* label, std::vector<Commit> all, Clock::time_point from,
            Clock::time_point to) {
  std::vector<double> latency;
  std::vector<Clock::time_point> ends;
  for (const Commit& c : all) {
    if (c.end >= from && c.end < to) {
      latency.push_back(ms(c.end - c.begin));
      ends.push_back(c.end);
    }
  }
  std::sort(latency.begin(), latency.end());
  std::sort(ends.begin(), ends.end());
  // The stretches without a commit, longest first, with where each began in the window.
  std::vector<std::pair<double, double>> gaps;
  Clock::time_point last = from;
  for (Clock::time_point e : ends) {
    gaps.emplace_back(ms(e - last), ms(last - from));
    last = e;
  }
  gaps.emplace_back(ms(to - last), ms(last - from));
  std::sort(gaps.begin(), gaps.end(), std::greater<>());
  const double gap = gaps.front().first;
  const double seconds = ms(to - from) / 1000;
  auto at = [&](double q) {
    if (latency.empty()) return 0.0;
    return latency[std::min(latency.size() - 1, static_cast<std::size_t>(q * latency.size()))];
  };
  std::printf(
      "  %-16s %6zu commits in %7.2f s = %8.1f/s; latency ms median %7.2f p99 %8.2f max %8.2f; "
      "longest stretch without a commit %8.1f ms\n",
      label, latency.size(), seconds, latency.size() / seconds, at(0.5), at(0.99),
      latency.empty() ? 0.0 : latency.back(), gap);
  std::printf("  %-16s stretches of 50 ms or more without a commit:", "");
  std::size_t shown = 0;
  for (const auto& [length, at_ms] : gaps) {
    if (length < 50 || shown == 5) break;
    std::printf(" %.0f ms at +%.0f ms;", length, at_ms);
    ++shown;
  }
  std::printf("%s\n", shown == 0 ? " none" : "");
}

struct Dir {
  fs::path path;
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "oskel-delete-writers-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
    path = tmpl;
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t events = argc > 1 ? std::stoull(argv[1]) : 50'000;
  const unsigned writers = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 8;
  const bool spans = argc > 3 && std::string_view(argv[3]) == "spans";
  const uint64_t per_commit = argc > 4 ? std::stoull(argv[4]) : 10;
  const double warm_s = argc > 5 ? std::stod(argv[5]) : 2;
  const uint64_t minutes = argc > 6 ? std::stoull(argv[6]) : 60;
  const double control_s = argc > 7 ? std::stod(argv[7]) : 20;
  const auto control =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(control_s));
  const auto warm =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warm_s));

  Dir dir;
  const fs::path seeded = dir.path / "seeded";
  fs::create_directory(seeded);
  const auto seed_start = Clock::now();
  seed(seeded / "s.oskel", events, minutes, spans);
  std::printf("seeded %llu events over %llu minutes (%s) in %.0f ms; pid %d\n",
              static_cast<unsigned long long>(events), static_cast<unsigned long long>(minutes),
              spans ? "coalesced into spans" : "ingest buffers", ms(Clock::now() - seed_start),
              static_cast<int>(::getpid()));
  auto copy = [&](const char* name) {
    const fs::path to = dir.path / name;
    fs::copy(seeded, to, fs::copy_options::recursive);
    return to / "s.oskel";
  };

  {
    OskelStore* store = open_store(copy("quiet"));
    const std::string matching = run(store, kCountMatching);
    const auto start = Clock::now();
    run(store, kDelete);
    const double took = ms(Clock::now() - start);
    std::printf("delete alone: %.1f ms (%s matching events; %s left of %s after)\n", took,
                matching.c_str(), run(store, kCountAll).c_str(), std::to_string(events).c_str());
    x().store_close(store);
  }

  {
    // The same writers on the same store without a delete, for as long as a control.
    OskelStore* store = open_store(copy("control"));
    Writers w(store, per_commit);
    w.start(writers);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(control);
    const auto t1 = Clock::now();
    w.join();
    std::printf("%u writers without a delete (%llu events per commit):\n", writers,
                static_cast<unsigned long long>(per_commit));
    report("no delete", w.commits, t0 + warm / 4, t1);
    x().store_close(store);
  }

  {
    OskelStore* store = open_store(copy("busy"));
    Writers w(store, per_commit);
    const auto t0 = Clock::now();
    w.start(writers);
    std::this_thread::sleep_for(warm);
    const auto delete_start = Clock::now();
    std::fprintf(stderr, "delete begins\n");
    run(store, kDelete);
    const auto delete_end = Clock::now();
    std::fprintf(stderr, "delete ends\n");
    std::this_thread::sleep_for(warm);
    const auto t1 = Clock::now();
    w.join();
    std::printf("delete beside %u writers (%llu events per commit): %.1f ms\n", writers,
                static_cast<unsigned long long>(per_commit), ms(delete_end - delete_start));
    report("before delete", w.commits, t0 + warm / 4, delete_start);
    report("during delete", w.commits, delete_start, delete_end);
    report("after delete", w.commits, delete_end, t1);
    std::printf("  writers' failed transactions: %llu; matching events left: %s\n",
                static_cast<unsigned long long>(w.failures.load()),
                run(store, kCountMatching).c_str());
    x().store_close(store);
  }
  return 0;
}
