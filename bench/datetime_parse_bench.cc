// Date-time text parsing in values per second: the engine's parse cascade against
// howardhinnant-date's `date::parse` on the same corpus, in the same run. Two forms: RFC 3339 with
// a seven-digit fraction and an offset ("2024-01-02T03:04:05.1234567+02:00", the cascade's first
// attempt) and the plain form without an offset ("2024-01-02 03:04:05", reached after the RFC
// attempts and two plain formats fail). The two sides run alternately, round after round; the
// closing summary gives each side's median and the ratio.
//
//   taskset -c 2 build/release/bench/datetime_parse_bench [--benchmark_min_time=0.2s]
//   DATETIME_BENCH_ROUNDS=5 (default)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <date/date.h>

#include "oskel/value/value/date_time.h"

namespace {

using oskel::value::parse_date_time_ticks;

// Ticks are 100 ns long; 1970-01-01 lies 719,162 days after 0001-01-01, and 719,162 *
// 864,000,000,000 ticks per day gives this offset.
constexpr int64_t kUnixEpochTicks = 621'355'968'000'000'000;
constexpr size_t kCorpusSize = 4096;

struct Corpus {
  std::vector<std::string> texts;
  size_t bytes = 0;
};

// Pads to two digits, 7 becoming "07". It holds for 0 to 99; from 100 on the first character would
// no longer be a digit.
std::string two(int v) {
  char b[3] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), 0};
  return b;
}

Corpus make_corpus(bool with_offset) {
  // Fixed seeds give the same texts in every run, so figures from separate runs stay comparable.
  std::mt19937_64 rng(with_offset ? 3339 : 8601);
  Corpus c;
  for (size_t i = 0; i < kCorpusSize; ++i) {
    // Instants between 1970 and 2100.
    const int64_t secs = static_cast<int64_t>(rng() % 4'102'444'800ULL);
    // Splitting the instant at its day boundary gives the calendar date from the day and the clock
    // time from the remainder.
    const date::sys_seconds tp{std::chrono::seconds{secs}};
    const auto day = date::floor<date::days>(tp);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<std::chrono::seconds> tod{tp - day};
    std::string s = std::to_string(static_cast<int>(ymd.year())) + "-" +
                    two(static_cast<int>(static_cast<unsigned>(ymd.month()))) + "-" +
                    two(static_cast<int>(static_cast<unsigned>(ymd.day())));
    s += with_offset ? "T" : " ";
    s += two(static_cast<int>(tod.hours().count())) + ":" +
         two(static_cast<int>(tod.minutes().count())) + ":" +
         two(static_cast<int>(tod.seconds().count()));
    if (with_offset) {
      char frac[16];
      // Seven digits match one tick exactly, so no reading has to round. Leading zeros are kept:
      // 42 becomes ".0000042".
      std::snprintf(frac, sizeof frac, ".%07u", static_cast<unsigned>(rng() % 10'000'000));
      s += frac;
      // The draw is 0 to 112, so this is -56 to 56 quarter hours, and 56 * 15 = 840 minutes is
      // 14:00.
      const int quarter = static_cast<int>(rng() % 113) - 56;  // -14:00 .. +14:00
      // The sign is taken off before the split, because two() needs non-negative parts: -5
      // quarters become 75 minutes, written "-01:15".
      const int minutes = quarter < 0 ? -quarter * 15 : quarter * 15;
      s += quarter < 0 ? "-" : "+";
      s += two(minutes / 60) + ":" + two(minutes % 60);
    }
    // The size has to be read before the text is moved away on the next line.
    c.bytes += s.size();
    c.texts.push_back(std::move(s));
  }
  return c;
}

// Built on the first call and kept until exit, so the benchmark lambdas can use it without
// capturing anything. main's check calls it before any timing, which keeps generation out of the
// measured loops.
const Corpus& rfc3339_corpus() {
  static const Corpus c = make_corpus(true);
  return c;
}
const Corpus& plain_corpus() {
  static const Corpus c = make_corpus(false);
  return c;
}

// The library's reading of one text as ticks since 0001-01-01, or -1.
int64_t library_ticks(std::istringstream& in, const std::string& text, const char* format) {
  // The previous text can leave the end-of-file or fail bit set, and with either still set the
  // next extraction would fail.
  in.clear();
  in.str(text);
  date::sys_time<std::chrono::nanoseconds> tp;
  in >> date::parse(format, tp);
  if (in.fail()) return -1;
  // Nanoseconds divided by 100 are ticks. Corpus instants come out near 6 * 10^17, so -1 cannot be
  // mistaken for one of them.
  return kUnixEpochTicks + tp.time_since_epoch().count() / 100;
}

// %Ez takes an offset with a colon, and the parse applies it, so the result is in UTC like the
// engine's.
constexpr const char* kRfc3339Format = "%FT%T%Ez";
constexpr const char* kPlainFormat = "%Y-%m-%d %H:%M:%S";

void run_ours(benchmark::State& state, const Corpus& corpus) {
  int64_t sum = 0;
  for (auto _ : state) {
    for (const std::string& s : corpus.texts) sum += parse_date_time_ticks(s).value_or(-1);
    // Nothing else uses the parsed values, so without this the compiler could drop the work being
    // measured.
    benchmark::DoNotOptimize(sum);
  }
  // This also creates the items_per_second counter that SummaryReporter collects.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.texts.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
}

void run_library(benchmark::State& state, const Corpus& corpus, const char* format) {
  // One stream serves all texts, so the cost of constructing it is not charged to each value.
  std::istringstream in;
  int64_t sum = 0;
  for (auto _ : state) {
    for (const std::string& s : corpus.texts) sum += library_ticks(in, s, format);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.texts.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
}

// Both sides must read every text as the same instant, or the figures compare nothing.
bool same_readings() {
  std::istringstream in;
  size_t mismatches = 0;
  for (auto [corpus, format] :
       {std::pair{&rfc3339_corpus(), kRfc3339Format}, std::pair{&plain_corpus(), kPlainFormat}}) {
    for (const std::string& s : corpus->texts) {
      // The fallback differs from the library's -1, so a text that both sides reject still counts
      // as a mismatch.
      const int64_t ours = parse_date_time_ticks(s).value_or(-2);
      const int64_t theirs = library_ticks(in, s, format);
      // The count goes up for each differing text, over both forms together, but just the first
      // five are printed.
      if (ours != theirs && ++mismatches <= 5) {
        std::fprintf(stderr, "mismatch: '%s' ours %lld library %lld\n", s.c_str(),
                     static_cast<long long>(ours), static_cast<long long>(theirs));
      }
    }
  }
  std::fprintf(stderr, "check: %zu texts per form, %zu mismatches\n", kCorpusSize, mismatches);
  return mismatches == 0;
}

// Collects items per second by benchmark family for the closing medians.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      // Cuts the round tag: "ours/rfc3339/3" is filed under "ours/rfc3339", so the rounds of one
      // side and form gather in one list.
      const std::string family = name.substr(0, name.rfind('/'));
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[family].push_back(it->second.value);
    }
  }
  void Summary() const {
    // Takes a copy, so sorting leaves the collected order alone. With an even count it picks the
    // upper middle value: of 1, 2, 3, 4 it returns 3.
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    for (auto [form, corpus] :
         {std::pair{"rfc3339", &rfc3339_corpus()}, std::pair{"plain", &plain_corpus()}}) {
      // These keys must stay in step with the names main registers, less the round tag.
      const double ours = median(rates_.at(std::string("ours/") + form));
      const double theirs = median(rates_.at(std::string("date_parse/") + form));
      // The mean text length turns values per second into bytes per second; both sides share it,
      // so the ratio is the same in either unit. A ratio above 1 means the engine is faster.
      const double bytes_per_value = static_cast<double>(corpus->bytes) / corpus->texts.size();
      std::fprintf(stdout,
                   "%-8s medians: ours %.3f M values/s (%.1f MB/s), date::parse %.3f M values/s "
                   "(%.1f MB/s), ratio %.2fx\n",
                   form, ours / 1e6, ours * bytes_per_value / 1e6, theirs / 1e6,
                   theirs * bytes_per_value / 1e6, ours / theirs);
    }
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // Runs before anything is timed; a single mismatch ends the program with status 1.
  if (!same_readings()) return 1;
  int rounds = 5;
  // atoi gives 0 for text that is not a number, so "abc", "0" and negative values all lead to one
  // round.
  if (const char* env = std::getenv("DATETIME_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  // Benchmarks run in the order they are registered, so registering all four once per round is
  // what makes the sides alternate and spreads slow drift of the machine over both.
  for (int r = 0; r < rounds; ++r) {
    const std::string tag = "/" + std::to_string(r);
    benchmark::RegisterBenchmark(("ours/rfc3339" + tag).c_str(),
                                 [](benchmark::State& s) { run_ours(s, rfc3339_corpus()); });
    benchmark::RegisterBenchmark(("date_parse/rfc3339" + tag).c_str(), [](benchmark::State& s) {
      run_library(s, rfc3339_corpus(), kRfc3339Format);
    });
    benchmark::RegisterBenchmark(("ours/plain" + tag).c_str(),
                                 [](benchmark::State& s) { run_ours(s, plain_corpus()); });
    benchmark::RegisterBenchmark(("date_parse/plain" + tag).c_str(), [](benchmark::State& s) {
      run_library(s, plain_corpus(), kPlainFormat);
    });
  }
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, since the medians come from the rates gathered in ReportRuns.
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
