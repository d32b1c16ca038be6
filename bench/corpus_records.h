#pragma once

// The generated CLEF corpus as a record source for the query benchmarks, the counters they
// report it with (MB/s of JSON text and records/s), and the pieces they share: expression text,
// a standalone query runtime, counting and collecting sinks, the scan of one member.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clef_corpus.h"
#include "oskel/queries/linker/link.h"
#include "oskel/queries/records/record_select.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"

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

oskel::expr::Expression parse(std::string_view text) {
  return std::move(
      *oskel::expr::into_intermediate(std::move(*oskel::expr::parse_expression(text))));
}

oskel::queries::QueryRuntime query_runtime() {
  return oskel::queries::QueryRuntime{oskel::runtime::Namespace::create(),
                                      oskel::runtime::RuntimeExecutionContext::standalone(),
                                      std::nullopt};
}

// Counts the rows handed to it, in either form.
struct CountSink final : oskel::value::RowSink {
  std::size_t rows = 0;
  oskel::Result<oskel::value::RowAnswer> push_row(std::span<const oskel::value::Value>) override {
    ++rows;
    return oskel::value::RowAnswer::Continue;
  }
  oskel::Result<oskel::value::RowAnswer> push_encoded_row(oskel::value::EncodedRow&&) override {
    ++rows;
    return oskel::value::RowAnswer::Continue;
  }
};

// Keeps owned copies of the values of every row.
struct CollectSink final : oskel::value::RowSink {
  std::vector<oskel::value::Value> values;
  oskel::Result<oskel::value::RowAnswer> push_row(
      std::span<const oskel::value::Value> row) override {
    for (const oskel::value::Value& v : row) values.push_back(v.to_owned());
    return oskel::value::RowAnswer::Continue;
  }
  oskel::Result<oskel::value::RowAnswer> push_encoded_row(oskel::value::EncodedRow&&) override {
    return oskel::value::RowAnswer::Continue;
  }
};

// The record scan of the corpus projecting one top-level member.
std::unique_ptr<oskel::value::RowStream> member_scan(
    const oskel::runtime::RuntimeExecutionContext& rt, const char* member) {
  oskel::queries::SelectRequest request;
  request.sparse_accessors = std::vector<std::vector<std::string>>{{member}};
  request.projection.push_back(parse("col(0)"));
  auto read = oskel::queries::compile_record_read(request);
  return std::move(*oskel::queries::make_record_stream(
      CorpusSource{&corpus()}, std::move(*read),
      std::make_unique<oskel::runtime::TaskExecutionContext>(rt, oskel::runtime::TaskDescriptor{}),
      std::nullopt));
}

// The values of a member, read out of the records once.
const std::vector<oskel::value::Value>& member_values(const char* member) {
  static std::map<std::string, std::vector<oskel::value::Value>> cache;
  auto& values = cache[member];
  if (values.empty()) {
    oskel::queries::QueryRuntime rt = query_runtime();
    CollectSink sink;
    (void)member_scan(rt.context, member)->run_to_completion(sink);
    values = std::move(sink.values);
  }
  return values;
}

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
