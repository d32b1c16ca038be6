#pragma once

// The generated CLEF corpus as a record source for the query benchmarks, and the counters they
// report it with (MB/s of JSON text and records/s).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "clef_corpus.h"
#include "oskel/queries/records/record_select.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace {

// The corpus as a record source: ids 1, 2, ... and the line as the record's text.
struct CorpusSource {
  const Corpus* c;
  std::size_t next_line = 0;
  template <class F>
  oskel::Result<bool> next(F&& consumer) {
    if (next_line >= c->lines.size()) return false;
    const std::string_view line = c->lines[next_line];
    ++next_line;
    OSKEL_TRY(consumer(oskel::queries::RecordInput{oskel::u128(next_line), line}));
    return true;
  }
  oskel::Result<std::optional<oskel::u128>> next_id() {
    if (next_line >= c->lines.size()) return std::optional<oskel::u128>();
    return std::optional<oskel::u128>(oskel::u128(++next_line));
  }
  oskel::Result<void> close() { return {}; }
};

void set_corpus_counters(benchmark::State& state) {
  const auto& c = corpus();
  const double n = static_cast<double>(state.iterations());
  state.counters["MB/s"] =
      benchmark::Counter(n * static_cast<double>(c.bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["records/s"] =
      benchmark::Counter(n * static_cast<double>(c.lines.size()), benchmark::Counter::kIsRate,
                         benchmark::Counter::OneK::kIs1000);
}

}  // namespace
