// Limit over encoded rows: 20,000 data-frame rows of about 250 bytes each, handed as encoded
// rows through a linked Limit into a sink that copies each row's bytes out, beside one memcpy
// of the same bytes. Bytes per second; goal: the Limit chain at least half of memcpy's rate.
// Beside them, the floor under the chain (the source straight into the sink, and memcpy row by
// row), and the per-row cost of a port's two possible row forms over the same rows.
//
// Run pinned to one core, the chain and its peers alternating:
//   taskset -c 2 build/release/bench/linker_encoded_limit_bench --benchmark_repetitions=5 \
//     --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "oskel/queries/linker/counted_rows.h"
#include "oskel/queries/linker/link.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/value/expr/constant.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/json/row_stream.h"

namespace {

using namespace oskel;

constexpr std::size_t kRows = 20'000;

struct Encoded {
  std::string bytes;                   // every row back to back
  std::vector<std::string_view> rows;  // each row's view into `bytes`
};

const Encoded& encoded() {
  static const Encoded e = [] {
    Encoded out;
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < kRows; ++i) {
      std::vector<value::Value> row;
      row.push_back(expr::Constant::parse_json(std::to_string(i)));
      const std::string text = "\"" + std::string(220, static_cast<char>('a' + i % 26)) + "\"";
      row.push_back(value::Value::absent());
      std::string json = "[" + std::to_string(i) + "," + text + "]";
      row.push_back(expr::Constant::parse_json(std::to_string(i * 7)));
      value::dataframe_write_row(row, out.bytes);
      // A JSON column of a text: written by hand from the layout (type 3, length, text).
      out.bytes.push_back(static_cast<char>(value::kDataFrameJsonColumn));
      const std::uint32_t len = static_cast<std::uint32_t>(json.size());
      for (int b = 0; b < 4; ++b) out.bytes.push_back(static_cast<char>((len >> (8 * b)) & 0xff));
      out.bytes += json;
      ends.push_back(out.bytes.size());
    }
    std::size_t start = 0;
    for (std::size_t end : ends) {
      out.rows.emplace_back(out.bytes.data() + start, end - start);
      start = end;
    }
    return out;
  }();
  return e;
}

// The encoded rows, one per step, borrowed from the shared buffer.
class EncodedSource final : public value::RowStream, public queries::CountedRowSource {
 public:
  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    if (next_ >= rows_.size()) return value::StreamStep::Finished;
    const value::RowAnswer a =
        OSKEL_TRY(sink.push_encoded_row(value::EncodedRow::borrowed(rows_[next_++])));
    return a == value::RowAnswer::Stop ? value::StreamStep::Stop : value::StreamStep::Continue;
  }
  // A source's own loop, as the store's row sources have.
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (next_ < rows_.size()) {
      const value::RowAnswer a =
          OSKEL_TRY(sink.push_encoded_row(value::EncodedRow::borrowed(rows_[next_++])));
      if (a == value::RowAnswer::Stop) break;
    }
    return {};
  }
  // The same loop counting its rows, as the rowset cache's replay does.
  Result<std::uint64_t> run_counted(value::RowSink& sink, std::uint64_t limit) override {
    std::uint64_t pushed = 0;
    while (pushed < limit && next_ < rows_.size()) {
      const value::RowAnswer a =
          OSKEL_TRY(sink.push_encoded_row(value::EncodedRow::borrowed(rows_[next_++])));
      ++pushed;
      if (a == value::RowAnswer::Stop) break;
    }
    return pushed;
  }

 private:
  std::span<const std::string_view> rows_ = encoded().rows;
  std::size_t next_ = 0;
};

struct CopySink final : value::RowSink {
  explicit CopySink(char* o) : out(o) {}
  Result<value::RowAnswer> push_row(std::span<const value::Value>) override {
    ++decoded;
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    std::memcpy(out + at, row.bytes().data(), row.bytes().size());
    at += row.bytes().size();
    return value::RowAnswer::Continue;
  }
  char* out;
  std::size_t at = 0;
  std::size_t decoded = 0;
};

void BM_LimitOverEncodedRows(benchmark::State& state) {
  const Encoded& e = encoded();
  std::vector<char> out(e.bytes.size());
  const queries::QueryRuntime rt{runtime::Namespace::create(),
                                 runtime::RuntimeExecutionContext::standalone(), std::nullopt};
  for (auto _ : state) {
    state.PauseTiming();
    std::deque<queries::Block> blocks;
    blocks.push_back(queries::LimitBlock{3, kRows});
    auto stream = queries::link_select_source(std::make_unique<EncodedSource>(), std::move(blocks),
                                              runtime::TaskDescriptor{}, rt);
    CopySink sink(out.data());
    state.ResumeTiming();
    if (!stream || !(*stream)->run_to_completion(sink) || sink.decoded != 0 ||
        sink.at != e.bytes.size()) {
      state.SkipWithError("failed");
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.bytes.size()));
}
BENCHMARK(BM_LimitOverEncodedRows)->Unit(benchmark::kMicrosecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  const Encoded& e = encoded();
  std::vector<char> out(e.bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), e.bytes.data(), e.bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.bytes.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMicrosecond);

// The floor under the Limit chain: the same source handing the same rows straight to the same
// sink (two calls fewer per row than with Limit between them), and a plain loop copying each row
// with its own memcpy (no calls but the copy's).
void BM_SourceIntoSinkWithoutLimit(benchmark::State& state) {
  const Encoded& e = encoded();
  std::vector<char> out(e.bytes.size());
  for (auto _ : state) {
    state.PauseTiming();
    EncodedSource source;
    CopySink sink(out.data());
    state.ResumeTiming();
    if (!source.run_to_completion(sink) || sink.at != e.bytes.size()) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.bytes.size()));
}
BENCHMARK(BM_SourceIntoSinkWithoutLimit)->Unit(benchmark::kMicrosecond);

void BM_MemcpyRowByRow(benchmark::State& state) {
  const Encoded& e = encoded();
  std::vector<char> out(e.bytes.size());
  for (auto _ : state) {
    std::size_t at = 0;
    for (std::string_view row : e.rows) {
      std::memcpy(out.data() + at, row.data(), row.size());
      at += row.size();
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.bytes.size()));
}
BENCHMARK(BM_MemcpyRowByRow)->Unit(benchmark::kMicrosecond);

// What a port costs per row in each form, for the same rows: today's owned value rows (the sender
// copies the values out, the receiver reads them as they are), and encoded rows (the sender
// encodes, the receiver decodes before a stage reads values).
const std::vector<std::vector<value::Value>>& value_rows() {
  static const std::vector<std::vector<value::Value>> rows = [] {
    std::vector<std::vector<value::Value>> out;
    value::TapePool pool;
    for (std::string_view row : encoded().rows) {
      std::vector<value::Value> values;
      value::TapePool::Cursor cursor = pool.cursor();
      auto decoded = value::dataframe_read_row(row, cursor, values);
      std::vector<value::Value> owned;
      for (const value::Value& v : *decoded) owned.push_back(v.to_owned());
      out.push_back(std::move(owned));
    }
    return out;
  }();
  return rows;
}

void BM_PortRowsAsOwnedValues(benchmark::State& state) {
  const auto& rows = value_rows();
  for (auto _ : state) {
    std::size_t width = 0;
    for (const auto& row : rows) {
      std::vector<value::Value> sent;
      sent.reserve(row.size());
      for (const value::Value& v : row) sent.push_back(v.to_owned());
      width += sent.size();
      benchmark::DoNotOptimize(sent.data());
    }
    benchmark::DoNotOptimize(width);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded().bytes.size()));
}
BENCHMARK(BM_PortRowsAsOwnedValues)->Unit(benchmark::kMicrosecond);

void BM_PortRowsEncoded(benchmark::State& state) {
  const auto& rows = value_rows();
  value::TapePool pool;
  std::vector<value::Value> values;
  for (auto _ : state) {
    std::size_t width = 0;
    for (const auto& row : rows) {
      std::string bytes;
      value::dataframe_write_row(row, bytes);
      value::EncodedRow sent = value::EncodedRow::owned(std::move(bytes));
      values.clear();
      value::TapePool::Cursor cursor = pool.cursor();
      auto decoded = value::dataframe_read_row(sent.bytes(), cursor, values);
      width += decoded ? decoded->size() : 0;
    }
    benchmark::DoNotOptimize(width);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded().bytes.size()));
}
BENCHMARK(BM_PortRowsEncoded)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
