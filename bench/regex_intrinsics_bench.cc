// The regular-expression intrinsics beside raw RE2 on the same patterns and lines, in MB/s of
// searched text (10^6 bytes): match vs RE2::PartialMatch, indexofmatch vs RE2::Match with the
// match span, lastindexofmatch vs the same successive RE2::Match loop, replacematch vs
// RE2::GlobalReplace (on a fresh copy of each line, as the intrinsic builds a new string).

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/value/functions/regex_intrinsics.h"

namespace {

using namespace oskel::value;

// Lines are kept as (offset, length) pairs and not as views, because `bytes` reallocates while it
// grows and would leave earlier views dangling. The views from line() last as long as the corpus
// does.
struct Corpus {
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> lines;
  std::string_view line(size_t i) const {
    return std::string_view(bytes).substr(lines[i].first, lines[i].second);
  }
};

// Built once, on the first call, and kept until exit. The fixed seed and plain `%` arithmetic give
// the same text in each run, so figures from separate runs can be compared.
const Corpus& corpus() {
  static const Corpus c = [] {
    std::mt19937_64 rng(5);
    static const char* kWords[] = {
        "request", "completed", "for",           "user=alice", "user=bob",   "order",
        "in",      "GET",       "/api/v1/items", "status=200", "status=503", "timeout",
        "cache",   "hit",       "miss",          "retry",      "worker",     "queue",
        "depth",   "ERROR",     "WARN",          "INFO"};
    Corpus out;
    // The size is tested only between lines, so the text ends with a whole line and may run
    // slightly past 2,000,000 bytes.
    while (out.bytes.size() < 2000000) {
      size_t start = out.bytes.size();
      out.bytes += "2024-05-17T12:34:56.789Z ";
      int words = 8 + static_cast<int>(rng() % 10);
      for (int w = 0; w < words; ++w) {
        // 22 is the number of entries in kWords and must change with the table.
        out.bytes += kWords[rng() % 22];
        // About one word in four is followed by a duration such as " 137ms", which gives the
        // second pattern its matches.
        if (rng() % 4 == 0) out.bytes += " " + std::to_string(rng() % 5000) + "ms";
        out.bytes += ' ';
      }
      // The length includes the trailing space; no newline is stored.
      out.lines.emplace_back(start, out.bytes.size() - start);
    }
    return out;
  }();
  return c;
}

// The benchmark argument indexes this table. The replace benchmarks also rely on entry 2 being the
// one with a capture group.
constexpr const char* kPatterns[] = {"ERROR|WARN", "[0-9]+ms", "user=([a-z]+)"};

// Each body returns a number taken from its result, and the sum goes to DoNotOptimize so that the
// searches can't be dropped as dead code. The sums are not compared between the two sides, so
// bodies may return different things. Patterns are compiled by the callers before the loop, which
// keeps compilation out of the timing.
template <class Body>
void run(benchmark::State& state, Body body) {
  const Corpus& c = corpus();
  uint64_t bytes = 0, sink = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < c.lines.size(); ++i) sink += body(c.line(i));
    bytes += c.bytes.size();
  }
  benchmark::DoNotOptimize(sink);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

CompiledRegex ours(int i) { return std::move(*CompiledRegex::compile(kPatterns[i])); }
// Held by pointer because an RE2 object can be neither copied nor moved.
std::unique_ptr<RE2> raw(int i) { return std::make_unique<RE2>(kPatterns[i]); }

Value S(std::string_view s) { return Value::str_view(s, false); }

void BM_Match_Intrinsic(benchmark::State& s) {
  CompiledRegex re = ours(static_cast<int>(s.range(0)));
  run(s, [&](std::string_view l) { return regex_match(re, S(l)).as_bool() ? 1u : 0u; });
}
void BM_Match_RE2(benchmark::State& s) {
  auto re = raw(static_cast<int>(s.range(0)));
  run(s, [&](std::string_view l) {
    return RE2::PartialMatch(re2::StringPiece(l.data(), l.size()), *re) ? 1u : 0u;
  });
}
void BM_IndexOfMatch_Intrinsic(benchmark::State& s) {
  CompiledRegex re = ours(static_cast<int>(s.range(0)));
  run(s, [&](std::string_view l) { return regex_index_of_match(re, S(l)).is_present() ? 1u : 0u; });
}
void BM_IndexOfMatch_RE2(benchmark::State& s) {
  auto re = raw(static_cast<int>(s.range(0)));
  run(s, [&](std::string_view l) {
    re2::StringPiece m;
    // Asking for one submatch yields just the span of the whole match. A match at offset 0 and no
    // match both return 0, which is harmless because the value only feeds the sum.
    return re->Match(re2::StringPiece(l.data(), l.size()), 0, l.size(), RE2::UNANCHORED, &m, 1)
               ? static_cast<unsigned>(m.data() - l.data())
               : 0u;
  });
}
void BM_LastIndexOfMatch_Intrinsic(benchmark::State& s) {
  CompiledRegex re = ours(static_cast<int>(s.range(0)));
  run(s, [&](std::string_view l) {
    return regex_last_index_of_match(re, S(l)).is_present() ? 1u : 0u;
  });
}
void BM_LastIndexOfMatch_RE2(benchmark::State& s) {
  auto re = raw(static_cast<int>(s.range(0)));
  run(s, [&](std::string_view l) {
    re2::StringPiece text(l.data(), l.size()), m;
    size_t pos = 0, last = 0;
    unsigned found = 0;
    // Matching resumes after each match, with the full text passed each time. On "a 12ms 7ms" the
    // second pattern matches at 2 (pos becomes 6), then at 7 (pos becomes 10), then finds nothing,
    // so `last` is 7 and the body returns 8.
    while (pos <= l.size() && re->Match(text, pos, l.size(), RE2::UNANCHORED, &m, 1)) {
      last = static_cast<size_t>(m.data() - l.data());
      found = 1;
      // An empty match must still move forward by one, or the loop would find it again forever.
      pos = m.empty() ? last + 1 : last + m.size();
    }
    return found + static_cast<unsigned>(last);
  });
}
void BM_ReplaceMatch_Intrinsic(benchmark::State& s) {
  CompiledRegex re = ours(static_cast<int>(s.range(0)));
  // Only pattern 2 has a group to refer to. The intrinsic writes it as $1 where RE2 writes \1, so
  // the two replacement strings must be kept equivalent: both turn "user=bob" into "<bob>".
  const char* repl = s.range(0) == 2 ? "<$1>" : "#";
  run(s, [&](std::string_view l) {
    Value out = regex_replace_match(re, S(l), S(repl));
    return static_cast<unsigned>(out.as_str().size());
  });
}
void BM_ReplaceMatch_RE2(benchmark::State& s) {
  auto re = raw(static_cast<int>(s.range(0)));
  const char* repl = s.range(0) == 2 ? "<\\1>" : "#";
  run(s, [&](std::string_view l) {
    std::string out(l);
    RE2::GlobalReplace(&out, *re, repl);
    return static_cast<unsigned>(out.size());
  });
}

// DenseRange includes both ends, so this runs patterns 0, 1 and 2. A pattern added to kPatterns is
// measured only once these ranges are widened, and both sides of a pair need the same range.
BENCHMARK(BM_Match_Intrinsic)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Match_RE2)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexOfMatch_Intrinsic)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexOfMatch_RE2)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LastIndexOfMatch_Intrinsic)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LastIndexOfMatch_RE2)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceMatch_Intrinsic)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceMatch_RE2)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
