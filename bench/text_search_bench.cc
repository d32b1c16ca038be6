// Case-insensitive search, in MB/s of searched text (10^6 bytes): contains_ci and indexof_ci
// over each line of a contiguous corpus of log lines, beside libc's memmem (exact case) on the
// same lines and pattern. Patterns without k or s take the byte search on any text; with k or s
// the byte search needs ASCII text, and non-ASCII text goes through the character walk (which
// must find the Kelvin sign for k and the long s for s).

#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/value/functions/text_functions.h"

namespace {

using namespace oskel::value;

struct Corpus {
  std::string bytes;                             // all lines, back to back
  std::vector<std::pair<size_t, size_t>> lines;  // offset, length
  std::string_view line(size_t i) const {
    return std::string_view(bytes).substr(lines[i].first, lines[i].second);
  }
};

Corpus make_corpus(bool non_ascii) {
  std::mt19937_64 rng(3);
  static const char* kWords[] = {"request", "completed", "for",        "user",          "order",
                                 "in",      "ms",        "GET",        "/api/v1/items", "status",
                                 "200",     "timeout",   "Disk",       "cache",         "hit",
                                 "miss",    "retry",     "connection", "closed",        "by",
                                 "peer",    "worker",    "started",    "queue",         "depth"};
  static const char* kAccented[] = {"caf\xC3\xA9", "M\xC3\xBCller", "r\xC3\xA9sum\xC3\xA9"};
  Corpus c;
  while (c.bytes.size() < 4000000) {
    size_t start = c.bytes.size();
    c.bytes += "2024-05-17T12:34:56.789Z ";
    int words = 8 + static_cast<int>(rng() % 10);
    for (int w = 0; w < words; ++w) {
      size_t k = rng() % 25;
      // The two searched words are rare.
      if ((k == 11 || k == 12) && rng() % 8 != 0) k = 0;
      if (non_ascii && rng() % 6 == 0) {
        c.bytes += kAccented[rng() % 3];
      } else {
        c.bytes += kWords[k];
      }
      c.bytes += ' ';
    }
    c.lines.emplace_back(start, c.bytes.size() - start);
  }
  return c;
}

const Corpus& ascii_corpus() {
  static const Corpus c = make_corpus(false);
  return c;
}
const Corpus& mixed_corpus() {
  static const Corpus c = make_corpus(true);
  return c;
}

template <class Search>
void run(benchmark::State& state, const Corpus& c, std::string_view pattern, Search search) {
  uint64_t bytes = 0, hits = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < c.lines.size(); ++i) hits += search(c.line(i), pattern) ? 1 : 0;
    bytes += c.bytes.size();
  }
  benchmark::DoNotOptimize(hits);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["hits/pass"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

bool contains_ci(std::string_view line, std::string_view pattern) {
  return fn_contains_ci(Value::str_view(line, false), Value::str_view(pattern, false)).as_bool();
}
bool indexof_ci(std::string_view line, std::string_view pattern) {
  return fn_indexof_ci(Value::str_view(line, false), Value::str_view(pattern, false)).is_present();
}
bool memmem_exact(std::string_view line, std::string_view pattern) {
  return memmem(line.data(), line.size(), pattern.data(), pattern.size()) != nullptr;
}

// Pattern without k or s ("TIMEOUT") and with them ("disk").
void BM_Ascii_NoKS_ContainsCi(benchmark::State& s) {
  run(s, ascii_corpus(), "TIMEOUT", contains_ci);
}
void BM_Ascii_NoKS_IndexOfCi(benchmark::State& s) { run(s, ascii_corpus(), "TIMEOUT", indexof_ci); }
void BM_Ascii_NoKS_Memmem(benchmark::State& s) { run(s, ascii_corpus(), "timeout", memmem_exact); }
void BM_Ascii_KS_ContainsCi(benchmark::State& s) { run(s, ascii_corpus(), "disk", contains_ci); }
void BM_Ascii_KS_IndexOfCi(benchmark::State& s) { run(s, ascii_corpus(), "disk", indexof_ci); }
void BM_Ascii_KS_Memmem(benchmark::State& s) { run(s, ascii_corpus(), "Disk", memmem_exact); }
void BM_NonAscii_NoKS_ContainsCi(benchmark::State& s) {
  run(s, mixed_corpus(), "TIMEOUT", contains_ci);
}
void BM_NonAscii_NoKS_Memmem(benchmark::State& s) {
  run(s, mixed_corpus(), "timeout", memmem_exact);
}
void BM_NonAscii_KS_ContainsCi(benchmark::State& s) { run(s, mixed_corpus(), "disk", contains_ci); }
void BM_NonAscii_KS_Memmem(benchmark::State& s) { run(s, mixed_corpus(), "Disk", memmem_exact); }

BENCHMARK(BM_Ascii_NoKS_ContainsCi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ascii_NoKS_IndexOfCi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ascii_NoKS_Memmem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ascii_KS_ContainsCi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ascii_KS_IndexOfCi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ascii_KS_Memmem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NonAscii_NoKS_ContainsCi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NonAscii_NoKS_Memmem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NonAscii_KS_ContainsCi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NonAscii_KS_Memmem)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
