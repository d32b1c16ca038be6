// One statement over an existing store, opened as `oskeltl exec` opens it (rowset cache on) but
// with the worker threads and the maximum active jobs the host may configure: with N workers the
// store gets N worker threads and N active-job slots, so N partitions are read at once (by
// default a store runs max(5, cores / 3) jobs at once whatever its worker threads). The answer's
// rows go to standard output, values joined by ", " as `oskeltl exec --plain` prints them; the
// open and each run's wall time go to standard error in milliseconds. Runs after the first use a
// store without a rowset cache, so every run reads the span again. The close (which releases the
// span's mapping) is timed too.
//
//   store_query_workers STORE WORKERS STATEMENT [RUNS=1]
//   store_query_workers --cores N
// WORKERS 0 opens the store with the defaults (workers = physical cores, active jobs
// max(5, cores / 3)); the time of a whole process, start and store open included, is what a
// caller measures around it. On a shared machine the cores a run gets depend on the other work:
// --cores N prints how many cores N threads get right now (N times the time one thread takes for
// a fixed piece of arithmetic, over the time N threads take for it together), the ceiling of any
// speed-up measured beside it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/value/json/write.h"

#include "run_statement.h"

namespace {

using namespace oskel;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_query_workers: %s\n", what.c_str());
  std::exit(1);
}

struct Rows final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i != 0) line += ", ";
      if (!row[i].is_null()) line += value::write_json_string(row[i]);
    }
    lines.push_back(std::move(line));
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Stop;
  }
  std::vector<std::string> lines;
};

std::vector<std::string> run(const runtime::NamespaceHandle& store, const std::string& text) {
  Rows sink;
  if (auto ran = bench::run_statement(store, text, sink); !ran) die(ran.error());
  return std::move(sink.lines);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

runtime::NamespaceHandle open(const char* path, std::uint64_t workers, bool rowset_cache) {
  assembly::StoreNamespaceOptions o;
  o.store_path = path;
  o.rowset_cache = rowset_cache;
  o.network_transport = false;
  if (workers != 0) {
    o.worker_threads = workers;
    o.max_active_jobs = workers;
  }
  auto store = assembly::StoreNamespace::open(o);
  if (!store) die(std::string("opening the store: ") + store.error().message());
  return std::move(*store);
}

// A fixed piece of arithmetic that the compiler cannot fold: about 0.1 s on one core.
std::uint64_t spin() {
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 60'000'000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

// The seconds `threads` threads take to do one piece each, side by side.
double spin_seconds(unsigned threads) {
  std::vector<std::uint64_t> sinks(threads);
  std::vector<std::thread> running;
  const auto start = Clock::now();
  for (unsigned t = 0; t < threads; ++t) running.emplace_back([&sinks, t] { sinks[t] = spin(); });
  for (std::thread& t : running) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint64_t all = 0;
  for (std::uint64_t s : sinks) all ^= s;
  if (all == 1) std::fputs("", stderr);  // keeps the results alive
  return seconds;
}

int cores(unsigned threads) {
  // The best of three each, alternating, so a passing burst of other work counts less.
  double one = 1e9;
  double many = 1e9;
  for (int round = 0; round < 3; ++round) {
    one = std::min(one, spin_seconds(1));
    many = std::min(many, spin_seconds(threads));
  }
  std::printf("%.2f\n", threads * one / many);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--cores") == 0) {
    return cores(static_cast<unsigned>(std::max(1, std::atoi(argv[2]))));
  }
  if (argc < 4 || argc > 5) die("usage: store_query_workers STORE WORKERS STATEMENT [RUNS=1]");
  const std::uint64_t workers = std::strtoull(argv[2], nullptr, 10);
  const int runs = argc == 5 ? std::max(1, std::atoi(argv[4])) : 1;
  const std::string text = argv[3];
  const auto opening = Clock::now();
  runtime::NamespaceHandle store = open(argv[1], workers, true);
  std::fprintf(stderr, "open %.3f ms\n", ms_since(opening));
  const auto first = Clock::now();
  const std::vector<std::string> answer = run(store, text);
  std::fprintf(stderr, "run 1 %.3f ms\n", ms_since(first));
  if (runs > 1) {
    assembly::StoreNamespace::close(store);
    store = open(argv[1], workers, false);
    for (int r = 2; r <= runs; ++r) {
      const auto at = Clock::now();
      if (run(store, text) != answer) die("the answer changed between runs");
      std::fprintf(stderr, "run %d %.3f ms\n", r, ms_since(at));
    }
  }
  const auto closing = Clock::now();
  assembly::StoreNamespace::close(store);
  store.release();
  std::fprintf(stderr, "close %.3f ms\n", ms_since(closing));
  for (const std::string& line : answer) std::printf("%s\n", line.c_str());
  return 0;
}
