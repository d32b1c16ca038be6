// `oskeltl generate` against the same documents written through the C interface writer, in the
// same run on fresh stores, alternating (the median of the ROUNDS rounds' ratios, and the best
// round of each side):
//   - generation alone: the documents and ids built in memory as `generate` builds them
//     (events/s);
//   - the C interface writer: those documents with their ids, in transactions of 50,000, into a
//     store made by `oskeltl init` (events/s; store open and close included);
//   - `oskeltl generate` of the same count over the same hour into a fresh store (events/s, the
//     whole process);
// then on the generated store, coalesced once, `oskeltl bench -q "select count(*) from stream"
// -r 20`: its "tp (events)" beside E ÷ the median time of the same query through the C interface
// cursor (from after the begin until the last row is read, 20 runs, the element `bench` takes for
// its 50th percentile). One count takes about a millisecond, so the two alternate TP_ROUNDS
// times and the median of the rounds' ratios is the figure.
//
//   build/release/bench/generate_bench [EVENTS=1000000] [ROUNDS=3] [WORK=/tmp/oskel_generate]
//                                      [TP_ROUNDS=15]
// Pin it (taskset) to compare like with like; the work folder should be on the disk under test.

#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "oskel.h"
#include "oskelc_exports.h"
#include "oskel/tl/command/generate_command.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kStart = "2026-01-01T00:00:00Z";
constexpr const char* kEnd = "2026-01-01T01:00:00Z";
constexpr std::size_t kTransaction = 50'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "generate_bench: %s\n", what.c_str());
  std::exit(1);
}

using Exports = oskel::bench::OskelcExports;

using oskel::bench::bytes;

// User and system CPU seconds of this process (`RUSAGE_SELF`) or of its waited-for children.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

std::string shell_output(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) die("cannot run: " + command);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (pclose(p) != 0) die("failed: " + command);
  return out;
}

struct Document {
  oskel::u128 id;
  std::string text;
};

std::vector<Document> generate_in_memory(std::uint64_t count, std::int64_t start,
                                         std::int64_t end) {
  // As `generate` makes them: each document in one reused text, then copied at its length.
  oskel::tl::GeneratedDocuments documents("stream");
  std::vector<Document> out;
  out.reserve(count);
  std::string scratch;
  for (std::uint64_t i = 0; i < count; ++i) {
    scratch.clear();
    if (!documents.next(scratch)) die("generating");
    out.push_back(Document{oskel::tl::generated_record_id(i, count, start, end), scratch});
  }
  return out;
}

fs::path fresh_store(const fs::path& work, const std::string& name) {
  const fs::path dir = work / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path store = dir / "s.oskel";
  run(std::string(OSKELTL_BINARY) + " init '" + store.string() + "' > /dev/null");
  return store;
}

double write_through_c(Exports& x, const fs::path& store, const std::vector<Document>& docs) {
  const std::string path = store.string();
  OskelLimits limits{};
  const auto t = Clock::now();
  OskelStore* s = nullptr;
  if (x.store_open(bytes(path), path.size(), &limits, &s) != 0) die("store open");
  uint8_t key[16];
  for (std::size_t at = 0; at < docs.size(); at += kTransaction) {
    OskelWriter* w = nullptr;
    if (x.write_begin(s, &w) != 0) die("write begin");
    const std::size_t end = std::min(docs.size(), at + kTransaction);
    for (std::size_t i = at; i < end; ++i) {
      const OskelId id{static_cast<uint64_t>(docs[i].id), static_cast<uint64_t>(docs[i].id >> 64)};
      if (x.write_put(w, bytes("stream"), 6, id, bytes(docs[i].text), docs[i].text.size(), key) !=
          0) {
        die("write put");
      }
    }
    if (x.write_commit(w) != 0) die("write commit");
    x.write_end(w);
  }
  if (x.store_close(s) != 0) die("store close");
  return seconds_since(t);
}

double generate_process(const fs::path& store, std::uint64_t count) {
  const auto t = Clock::now();
  run(std::string(OSKELTL_BINARY) + " generate '" + store.string() + "' -s " + kStart + " -e " +
      kEnd + " -c " + std::to_string(count) + " > /dev/null");
  return seconds_since(t);
}

// The median time of `count(*)` through the cursor from its begin to its end (every row read),
// `runs` runs on one open store after one untimed run: `bench` likewise runs a case once untimed
// and times the run apart from the start (compile, plan, schedule) that the begin does.
double cursor_count_median(Exports& x, const fs::path& store, int runs, std::uint64_t expected) {
  const std::string path = store.string();
  const std::string q = "select count(*) from stream";
  OskelLimits limits{};
  OskelStore* s = nullptr;
  if (x.store_open(bytes(path), path.size(), &limits, &s) != 0) die("store open");
  std::vector<double> times;
  for (int r = 0; r <= runs; ++r) {
    OskelCancellationToken* token = nullptr;
    if (x.token_create(&token) != 0) die("token");
    OskelQuery* query = nullptr;
    if (x.query_begin(s, bytes(q), q.size(), token, &query) != 0) die("query begin");
    const auto t = Clock::now();
    const uint8_t* row = nullptr;
    size_t len = 0;
    std::string first;
    while (x.query_next(query, &row, &len) == 0) {
      if (first.empty()) first.assign(reinterpret_cast<const char*>(row), len);
    }
    // The clock stops once the last row is read: `bench` releases its query outside the timed
    // interval too.
    if (r > 0) times.push_back(seconds_since(t));
    x.query_end(query);
    x.token_release(token);
    if (first.find(std::to_string(expected)) == std::string::npos) die("cursor count: " + first);
  }
  x.store_close(s);
  // The element `bench` reports at its default 50th percentile: index runs × 0.5 − 1 (of 20 runs
  // the tenth smallest), else the smallest.
  std::sort(times.begin(), times.end());
  const std::size_t at = static_cast<std::size_t>(static_cast<double>(runs) * 0.5) - 1;
  return at < times.size() ? times[at] : times.front();
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The "tp (events)" cell of the one case `oskeltl bench` printed.
double bench_events_throughput(const std::string& out) {
  const std::size_t row = out.find("│ 1 ");
  if (row == std::string::npos) die("no result row in:\n" + out);
  std::vector<std::string> cells;
  std::size_t at = row;
  for (int i = 0; i < 6; ++i) {
    const std::size_t next = out.find("│", at + 1);
    if (next == std::string::npos) die("short result row");
    cells.push_back(out.substr(at + 3, next - at - 3));
    at = next;
  }
  return std::strtod(cells[4].c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path work = argc > 3 ? fs::path(argv[3]) : fs::path("/tmp/oskel_generate");
  const int tp_rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 15;
  fs::create_directories(work);
  Exports x;
  const auto ticks_start = oskel::tl::datetime_text_to_ticks(kStart);
  const auto ticks_end = oskel::tl::datetime_text_to_ticks(kEnd);
  if (!ticks_start || !ticks_end) die("range");

  double gen_best = 1e30, c_best = 1e30, tl_best = 1e30;
  std::uint64_t doc_bytes = 0;
  std::vector<double> write_ratios;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    std::vector<Document> docs = generate_in_memory(events, *ticks_start, *ticks_end);
    const double gen = seconds_since(t);
    gen_best = std::min(gen_best, gen);
    doc_bytes = 0;
    for (const Document& d : docs) doc_bytes += d.text.size();
    const fs::path c_store = fresh_store(work, "c");
    const double c_cpu = cpu_seconds(RUSAGE_SELF);
    const double c = write_through_c(x, c_store, docs);
    const double c_used = cpu_seconds(RUSAGE_SELF) - c_cpu;
    c_best = std::min(c_best, c);
    docs.clear();
    const fs::path tl_store = fresh_store(work, "tl");
    const double tl_cpu = cpu_seconds(RUSAGE_CHILDREN);
    const double tl = generate_process(tl_store, events);
    const double tl_used = cpu_seconds(RUSAGE_CHILDREN) - tl_cpu;
    tl_best = std::min(tl_best, tl);
    write_ratios.push_back(c / tl);
    // CPU seconds beside the wall-clock ones: where they agree and the wall clock does not, the
    // core was shared.
    std::printf(
        "round %d: generation %.3f s, C writer %.3f s (CPU %.3f s), oskeltl generate %.3f s "
        "(CPU %.3f s): %.2fx\n",
        r + 1, gen, c, c_used, tl, tl_used, c / tl);
  }
  const double e = static_cast<double>(events);
  std::printf("%llu events, %.1f MB of documents, best of %d\n",
              static_cast<unsigned long long>(events), static_cast<double>(doc_bytes) / 1e6,
              rounds);
  std::printf("generation alone:        %10.0f events/s (%.3f s)\n", e / gen_best, gen_best);
  std::printf("C interface writer:      %10.0f events/s (%.3f s)\n", e / c_best, c_best);
  std::printf("oskeltl generate:        %10.0f events/s (%.3f s)  %.2fx the C writer\n",
              e / tl_best, tl_best, c_best / tl_best);
  std::printf("generation ÷ write rate: %.1fx\n", c_best / gen_best);
  std::printf("oskeltl generate ÷ C writer, median of the rounds' ratios: %.2fx\n",
              median_of(write_ratios));

  // Both readers see the same settled store: coalesced once before either runs.
  const fs::path generated = work / "tl" / "s.oskel";
  run(std::string(OSKELTL_BINARY) + " exec '" + generated.string() +
      "' --plain -q 'exec sp_force_coalesce_all()' > /dev/null");
  // One `count(*)` takes about a millisecond, so one median of 20 runs moves with the machine's
  // load by tens of percent: both sides are measured TP_ROUNDS times, alternating.
  std::vector<double> tps, rates;
  for (int r = 0; r < tp_rounds; ++r) {
    const std::string out =
        shell_output(std::string(OSKELTL_BINARY) + " bench '" + generated.string() +
                     "' -q 'select count(*) from stream' -r 20 2>&1");
    tps.push_back(bench_events_throughput(out));
    rates.push_back(e / cursor_count_median(x, generated, 20, events));
    std::printf(
        "round %d: oskeltl bench tp (events) %12.0f events/s, C cursor E ÷ median %12.0f "
        "events/s, ratio %.2f\n",
        r + 1, tps.back(), rates.back(), tps.back() / rates.back());
  }
  // A process whose core (or its other hardware thread) is shared for a while runs the whole of
  // its count up to twice as slowly, so one round's figure of either side is in one of two
  // states. The two sides of a round run back to back, so the median of the rounds' ratios is
  // the figure; the best round of each side is shown beside it.
  std::vector<double> ratios;
  for (std::size_t r = 0; r < tps.size(); ++r) ratios.push_back(tps[r] / rates[r]);
  const double tp = *std::max_element(tps.begin(), tps.end());
  const double rate = *std::max_element(rates.begin(), rates.end());
  std::printf("oskeltl bench tp (events): %12.0f events/s (best of %d rounds)\n", tp, tp_rounds);
  std::printf("C cursor E ÷ median:       %12.0f events/s (best of %d rounds)  ratio %.2f\n", rate,
              tp_rounds, tp / rate);
  std::printf("tp ÷ (E ÷ median), median of the rounds' ratios: %.2f\n", median_of(ratios));
  return 0;
}
