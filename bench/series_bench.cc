// The metric series, each figure beside its peer on the same data in the same run, the two
// alternating round by round (the best round of each is reported with the ratio):
//
//   write   samples written and committed through `series` (transactions of 1,000) against the
//           same samples written into `stream`;
//   gen0    `sp_force_coalesce_all()` turning the samples' ingest buffers into a column span,
//           against DuckDB's `CREATE TABLE ... AS SELECT * FROM read_json(...)` of the same samples
//           as JSON lines with `SET threads = 1` (bench/series_duckdb.mjs, timed inside node);
//   gen1    generation 1 merging eight column spans into one, against a read + write + fdatasync
//           copy of the same bytes (the copy first in every round: the merge consumes its input);
//   concat  (only when named) generation 1's concatenation and column writing alone on the same
//           eight spans, in process and without the disk: processor time, best of 10 x ROUNDS;
//   reduce  `select count(*), sum(m), max(m) from series` over span rows with the push-down
//           against the same query with the push-down switched off, and DuckDB's figure for the
//           same query over a table of the same values.
//
// MB/s are of 10^6 bytes of the samples' JSON text (gen1: of the spans' bytes). Pin the run to one
// core, which the peer's process inherits:
//
//   NODE_PATH=build/bench-node/node_modules taskset -c 3 build/release/bench/series_bench
//       [SAMPLES [ROWS [ROUNDS [PARTS]]]]
//
// Defaults: 1,000,000 samples, 10,000,000 span rows, 3 rounds, every part; PARTS names the parts
// to run, separated by commas (for profiling one of them, e.g. "gen1" or "reduce"). Without node (or without its DuckDB
// client) the DuckDB figures are reported as missing.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/columns/write/column_concat.h"
#include "oskel/columns/write/presence_dedup.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/tables/series_object.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/value/json/write.h"

#include "run_statement.h"

extern char** environ;

namespace {

using namespace oskel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kTick = 300'000'000;  // 30 s in 100 ns units
constexpr int kTransaction = 1000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "series_bench: %s\n", what.c_str());
  std::exit(1);
}

// With OSKEL_PERF_CTL naming the control fifo of `perf record --control=fifo:PATH -D -1`, the
// profile covers only the timed merge and reductions: "enable" before them, "disable" after.
void perf_control(const char* command) {
  const char* path = std::getenv("OSKEL_PERF_CTL");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY);
  if (fd < 0) return;
  const std::string line = std::string(command) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
  // perf acknowledges on its own fifo, which is not used here: leave it a moment.
  ::usleep(20'000);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Sample n: a decimal measurement, a label of ten, a text of a thousand, a small decimal. Its
// time is 10 ms after sample n - 1.
std::string sample(std::uint64_t n) {
  return "{\"m\":" + std::to_string(n % 100000) + "." + std::to_string(n % 10) +
         ",\"k\":\"host-" + std::to_string(n % 10) + "\",\"v\":\"value " +
         std::to_string(n % 1000) + "\",\"d\":" + std::to_string(n % 7) + "}";
}
u128 sample_id(std::uint64_t n) { return make_u128(kTick + n * 100'000, 0); }

struct Samples {
  std::vector<std::string> texts;
  std::uint64_t bytes = 0;
};
Samples make_samples(std::uint64_t count) {
  Samples s;
  s.texts.reserve(count);
  for (std::uint64_t n = 0; n < count; ++n) {
    s.texts.push_back(sample(n));
    s.bytes += s.texts.back().size();
  }
  return s;
}

fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "oskel-series-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("no temporary folder");
  return tmpl;
}

runtime::NamespaceHandle open_store(const fs::path& path) {
  assembly::StoreNamespaceOptions o;
  o.worker_threads = 2;
  o.store_path = path;
  auto store = assembly::StoreNamespace::open(o);
  if (!store) die("opening the store: " + store.error().message());
  return std::move(*store);
}

struct Sink final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    text.clear();
    for (const value::Value& v : row) text += value::write_json_string(v) + " ";
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Stop;
  }
  std::string text;
};

std::string run(const runtime::NamespaceHandle& store, const std::string& text) {
  Sink sink;
  if (auto ran = bench::run_statement(store, text, sink); !ran) die(ran.error());
  return sink.text;
}

// Writes samples [from, to) into `object` in transactions of 1,000, `later` ticks after their own
// times.
void write(const runtime::NamespaceHandle& store, std::string_view object, const Samples& s,
           std::uint64_t from, std::uint64_t to, std::uint64_t later = 0) {
  auto id = store->resolve_name(object);
  if (!id) die("no object " + std::string(object));
  auto taken = store->take_by_id<runtime::WriteJsonRecordsCapability>(*id);
  if (!taken) die("no writer: " + taken.error().message());
  auto& w = dynamic_cast<bytes::StreamWriteCapability&>(**taken);
  for (std::uint64_t n = from; n < to;) {
    runtime::WriteTransaction txn;
    for (int i = 0; i < kTransaction && n < to; ++i, ++n) {
      auto written = w.write_validating(txn, s.texts[n % s.texts.size()],
                                          sample_id(n) + make_u128(later * kTick, 0));
      if (!written) die("write: " + written.error().message());
    }
    if (auto c = txn.commit_enlistments(); !c) die("commit: " + c.error().message());
  }
}

// The peer script's answer: its first output line, or none when it cannot run.
std::optional<std::string> run_node(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> all{"node", std::string(OSKEL_BENCH_DIR) + "/series_duckdb.mjs"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return std::nullopt;
  return text.substr(0, text.find('\n'));
}

std::uint64_t cols_bytes(const fs::path& dir, std::vector<fs::path>* files = nullptr) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".cols") continue;
    total += fs::file_size(e.path());
    if (files) files->push_back(e.path());
  }
  return total;
}

void copy_with_fdatasync(const std::vector<fs::path>& files, const fs::path& target) {
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) die("cannot create the copy");
  std::vector<char> buf(1 << 20);
  for (const fs::path& f : files) {
    const int in = ::open(f.c_str(), O_RDONLY);
    if (in < 0) die("cannot read " + f.string());
    for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) {
      if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) die("short write");
    }
    ::close(in);
  }
  if (::fdatasync(out) != 0) die("fdatasync");
  ::close(out);
}

// Processor time of the whole process (every thread), in seconds.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Best {
  double ours = 1e300;
  double peer = 1e300;
};

void report(const char* name, const Best& b, double units, const char* unit, double bytes) {
  std::printf("%-8s ours %12.0f %s/s %9.1f MB/s | peer %12.0f %s/s %9.1f MB/s | ratio %.2f\n",
              name, units / b.ours, unit, bytes / b.ours / 1e6, units / b.peer, unit,
              bytes / b.peer / 1e6, b.peer / b.ours);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t samples = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::uint64_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000'000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string parts = argc > 4 ? argv[4] : "write,gen0,gen1,reduce";
  auto part = [&](std::string_view name) {
    return ("," + parts + ",").find("," + std::string(name) + ",") != std::string::npos;
  };
  const fs::path dir = temp_dir();
  const Samples s = make_samples(samples);
  std::printf("%llu samples of %.1f MB, %llu span rows, %d rounds\n",
              static_cast<unsigned long long>(samples), static_cast<double>(s.bytes) / 1e6,
              static_cast<unsigned long long>(rows), rounds);

  // The samples as JSON lines for DuckDB.
  const fs::path lines = dir / "samples.json";
  {
    std::ofstream f(lines);
    for (const std::string& t : s.texts) f << t << '\n';
  }

  // write: series against stream.
  Best write_best;
  for (int r = 0; r < rounds && part("write"); ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool series = (side + r) % 2 == 0;
      const fs::path path = dir / ("w" + std::to_string(r) + std::to_string(series));
      fs::create_directories(path);
      auto store = open_store(path / "s.oskel");
      const auto t = Clock::now();
      write(store, series ? "series" : "stream", s, 0, samples);
      const double took = seconds_since(t);
      (series ? write_best.ours : write_best.peer) =
          std::min(series ? write_best.ours : write_best.peer, took);
      assembly::StoreNamespace::close(store);
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
  if (part("write"))
    report("write", write_best, static_cast<double>(samples), "rec", static_cast<double>(s.bytes));

  // gen0: coalescing the buffers against DuckDB's read_json.
  Best gen0_best;
  bool duckdb = true;
  for (int r = 0; r < rounds && part("gen0"); ++r) {
    for (int side = 0; side < 2; ++side) {
      if ((side + r) % 2 == 0) {
        const fs::path path = dir / ("g" + std::to_string(r));
        fs::create_directories(path);
        auto store = open_store(path / "s.oskel");
        write(store, "series", s, 0, samples);
        const auto t = Clock::now();
        run(store, "exec sp_force_coalesce_all()");
        gen0_best.ours = std::min(gen0_best.ours, seconds_since(t));
        if (run(store, "select count(*) from series") != std::to_string(samples) + " ")
          die("gen0 lost records");
        assembly::StoreNamespace::close(store);
        std::error_code ec;
        fs::remove_all(path, ec);
      } else if (duckdb) {
        const fs::path db = dir / ("d" + std::to_string(r) + ".duckdb");
        std::optional<std::string> ms = run_node({"read_json", db.string(), lines.string()});
        if (!ms) {
          duckdb = false;
          continue;
        }
        gen0_best.peer = std::min(gen0_best.peer, std::strtod(ms->c_str(), nullptr) / 1000);
        std::error_code ec;
        fs::remove(db, ec);
      }
    }
  }
  if (!part("gen0")) {
  } else if (duckdb) {
    report("gen0", gen0_best, static_cast<double>(samples), "rec", static_cast<double>(s.bytes));
  } else {
    std::printf("gen0     ours %12.0f rec/s %9.1f MB/s | DuckDB missing\n",
                static_cast<double>(samples) / gen0_best.ours,
                static_cast<double>(s.bytes) / gen0_best.ours / 1e6);
  }

  // gen1: eight spans merged into one, against copying their bytes.
  Best gen1_best;
  double gen1_bytes = 0;
  double gen1_cpu = 0;
  for (int r = 0; r < rounds && part("gen1"); ++r) {
    const fs::path path = dir / ("m" + std::to_string(r));
    fs::create_directories(path);
    auto store = open_store(path / "s.oskel");
    run(store, "exec sp_set_param('series_coalesce_gen1_target_column_span_count', 1000)");
    run(store, "exec sp_set_param('series_coalesce_gen1_sufficient_column_span_size', " +
                   std::to_string(1ull << 40) + ")");
    run(store, "exec sp_set_param('series_coalesce_gen1_target_column_span_size', " +
                   std::to_string(1ull << 40) + ")");
    for (int k = 0; k < 8; ++k) {
      // Each part a tick after the one before: a coalesced tick takes no more samples.
      write(store, "series", s, samples * k / 8, samples * (k + 1) / 8, k);
      run(store, "exec sp_force_coalesce_all()");
    }
    std::vector<fs::path> spans;
    const std::uint64_t bytes = cols_bytes(path, &spans);
    gen1_bytes = static_cast<double>(bytes);
    // The merge consumes its input, so the copy of the same bytes runs first in every round.
    copy_with_fdatasync(spans, path / "copy.bin");
    {
      const auto t = Clock::now();
      copy_with_fdatasync(spans, path / "copy.bin");
      gen1_best.peer = std::min(gen1_best.peer, seconds_since(t));
    }
    {
      run(store, "exec sp_set_param('series_coalesce_gen1_target_column_span_count', 8)");
      const auto t = Clock::now();
      const double cpu = cpu_seconds();
      perf_control("enable");
      run(store, "exec sp_force_coalesce_all()");
      perf_control("disable");
      const double took = seconds_since(t);
      // Beside the wall time: how much of it the processor worked (the rest waits on the disk).
      gen1_cpu = took < gen1_best.ours ? cpu_seconds() - cpu : gen1_cpu;
      gen1_best.ours = std::min(gen1_best.ours, took);
      std::vector<fs::path> after;
      cols_bytes(path, &after);
      if (after.size() != 1) die("gen1 left " + std::to_string(after.size()) + " spans");
      // With OSKEL_BENCH_KEEP naming a folder, the merged span of each round is copied there
      // (round number as its name), for comparing the bytes two builds store.
      if (const char* keep = std::getenv("OSKEL_BENCH_KEEP"))
        fs::copy_file(after[0], fs::path(keep) / ("gen1-" + std::to_string(r) + ".cols"),
                      fs::copy_options::overwrite_existing);
    }
    if (run(store, "select count(*) from series") != std::to_string(samples) + " ")
      die("gen1 lost records");
    assembly::StoreNamespace::close(store);
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  if (part("gen1")) {
    report("gen1", gen1_best, gen1_bytes, "B", gen1_bytes);
    std::printf("gen1     %.0f bytes in %.3f s, %.3f s of it processor time\n", gen1_bytes,
                gen1_best.ours, gen1_cpu);
  }

  // concat: the processor time of generation 1's own work on the same eight spans, in this
  // process and without the disk: their columns concatenated, and the result's columns encoded
  // and written into a file that is then dropped (no sync). The best of many repetitions, which
  // holds steadier than the wall time on a busy machine.
  if (part("concat")) {
    const fs::path path = dir / "c";
    fs::create_directories(path);
    auto store = open_store(path / "s.oskel");
    for (int k = 0; k < 8; ++k) {
      write(store, "series", s, samples * k / 8, samples * (k + 1) / 8, k);
      run(store, "exec sp_force_coalesce_all()");
    }
    std::vector<fs::path> spans;
    const double bytes = static_cast<double>(cols_bytes(path, &spans));
    std::sort(spans.begin(), spans.end());
    std::vector<bytes::ColumnSpanHandle> handles;
    for (const fs::path& f : spans) {
      auto h = bytes::ColumnSpanHandle::open(f);
      if (!h) die("opening a span: " + h.error().to_error().message());
      handles.push_back(std::move(*h));
    }
    std::vector<columns::ConcatSource> sources;
    for (const auto& h : handles) sources.push_back(columns::ConcatSource{&h});
    const auto thread_cpu = [] {
      timespec t{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    double best_concat = 1e300, best_write = 1e300;
    perf_control("enable");
    for (int r = 0; r < 10 * rounds; ++r) {
      const double t0 = thread_cpu();
      auto columns = columns::concat_span_columns(sources);
      if (!columns) die("concat: " + columns.error().cause.message());
      const double t1 = thread_cpu();
      {
        auto builder = bytes::ColumnSpanBuilder::create(path / "out.tmp");
        if (!builder) die("builder: " + builder.error().to_error().message());
        columns::PresenceDedupTable dedup;
        if (auto w = columns::write_record_columns(std::move(*columns), *builder, dedup); !w)
          die("write: " + w.error().message());
      }
      const double t2 = thread_cpu();
      best_concat = std::min(best_concat, t1 - t0);
      best_write = std::min(best_write, t2 - t1);
      std::error_code ec;
      fs::remove(path / "out.tmp", ec);
    }
    perf_control("disable");
    std::printf(
        "concat   %.0f bytes: concatenation %.2f ms, writing %.2f ms, together %.1f MB/s "
        "(processor time of one thread, best of %d)\n",
        bytes, best_concat * 1e3, best_write * 1e3, bytes / (best_concat + best_write) / 1e6,
        10 * rounds);
    handles.clear();
    assembly::StoreNamespace::close(store);
    std::error_code ec;
    fs::remove_all(path, ec);
  }

  // reduce: the push-down against none, over `rows` span rows.
  if (part("reduce")) {
    const fs::path path = dir / "r";
    fs::create_directories(path);
    auto store = open_store(path / "s.oskel");
    write(store, "series", s, 0, rows);
    run(store, "exec sp_force_coalesce_all()");
    const std::string query = "select count(*), sum(m), max(m) from series";
    const std::string expected = run(store, query);
    Best best;
    for (int r = 0; r < rounds; ++r) {
      for (int side = 0; side < 2; ++side) {
        const bool pushed = (side + r) % 2 == 0;
        tables::set_series_push_down(pushed);
        const auto t = Clock::now();
        perf_control(pushed ? "enable" : "disable");
        const std::string got = run(store, query);
        perf_control("disable");
        (pushed ? best.ours : best.peer) = std::min(pushed ? best.ours : best.peer, seconds_since(t));
        if (got != expected) die("the answers differ: " + got + " and " + expected);
      }
    }
    tables::set_series_push_down(true);
    std::printf("reduce   pushed %12.0f rows/s | not pushed %12.0f rows/s | ratio %.2f | %s\n",
                static_cast<double>(rows) / best.ours, static_cast<double>(rows) / best.peer,
                best.peer / best.ours, expected.c_str());
    if (std::optional<std::string> ms = run_node({"reduce", std::to_string(rows), std::to_string(samples)})) {
      const double secs = std::strtod(ms->c_str(), nullptr) / 1000;
      std::printf("reduce   DuckDB %12.0f rows/s (%s)\n", static_cast<double>(rows) / secs,
                  ms->c_str());
    }
    assembly::StoreNamespace::close(store);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
