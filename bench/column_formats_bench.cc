// Column formats: decoding run-length value streams of a real column span, and building column
// spans from records.
//
// - RleDataReader over singles runs of widths 1, 2, 4 and 8, in values per second, beside memcpy
//   of the same values at 8 bytes each (the goal: at least half of memcpy's values per second);
//   widths 3, 5 and 6 beside a hand-written loop that assembles each value byte by byte (goal:
//   at least 0.8 of it).
// - Repeats: runs per second through the run reader for repeats of 3, 18, 2,066 rows (the cost is
//   per run, flat in the run's length).
// - The record column builder in records and document bytes per second, and beside it the
//   column span builder writing the same columns already encoded.
//
// Run pinned to one core:
//   taskset -c 2 build/release/bench/column_formats_bench --benchmark_repetitions=5
//
// Every read of a stream verifies its checksum blocks once: each cursor keeps its own record of
// the blocks it has checked, so every iteration here is a first read. BM_StreamCursorChecksums
// shows that share of the decoding figures; 8-byte singles that fit the buffer are copied into it
// beside those checksums, which is why width 8 costs little more than the checksums alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/read/rle/rle_data_reader.h"
#include "oskel/columns/read/rle/rle_run.h"
#include "oskel/columns/write/encode_column.h"
#include "oskel/columns/write/presence_dedup.h"
#include "oskel/columns/write/record_columns_builder.h"
#include "oskel/json/tape.h"

namespace {

using namespace oskel;
using namespace oskel::columns;
namespace fs = std::filesystem;

constexpr std::size_t kValues = 1 << 20;

fs::path scratch_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "oskel-columns-bench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

// A span holding one stream; the handle and the stream's id.
struct OneStream {
  std::unique_ptr<bytes::ColumnSpanHandle> handle;
  bytes::DataStreamId id;
};

OneStream write_stream(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const fs::path target = scratch_dir() / name;
  auto b = bytes::ColumnSpanBuilder::create(target.string() + ".tmp");
  auto s = b->begin_stream();
  (void)s->write(bytes);
  OneStream out;
  out.id = *std::move(*s).finish();
  (void)b->write_marker_column(bytes::ColumnPath::system("statistics"), 0, 0);
  (void)std::move(*b).finish(target);
  out.handle = std::make_unique<bytes::ColumnSpanHandle>(*bytes::ColumnSpanHandle::open(target));
  return out;
}

// Singles runs of `width` bytes: the stream and the raw values back to back.
struct SinglesStream {
  OneStream span;
  std::vector<std::uint8_t> payload;  // the values without run headers
  std::vector<std::uint64_t> values;
};

const SinglesStream& singles(int width) {
  static std::unique_ptr<SinglesStream> cache[9];
  if (cache[width]) return *cache[width];
  auto s = std::make_unique<SinglesStream>();
  std::mt19937_64 rng(width);
  const std::uint64_t top = width == 8 ? (1ull << 63) : (1ull << (8 * width - 1));
  const std::uint64_t mask = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
  RleValueBuffer b;
  for (std::size_t i = 0; i < kValues; ++i) {
    // Neighbours always differ, and every value needs all `width` bytes.
    std::uint64_t v = ((rng() & mask) | top);
    if (!s->values.empty() && v == s->values.back()) v ^= 1;
    s->values.push_back(v);
    b.push_u64(v);
    for (int k = 0; k < width; ++k) s->payload.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  b.finish();
  s->span = write_stream("singles" + std::to_string(width) + ".cols",
                         encode_rle(Signedness::Unsigned, b));
  cache[width] = std::move(s);
  return *cache[width];
}

void BM_RleDataReaderSingles(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const SinglesStream& s = singles(width);
  std::vector<std::uint64_t> out(4096);
  for (auto _ : state) {
    auto cursor = StreamCursor::open(*s.span.handle, s.span.id);
    RleDataReader reader(std::move(*cursor));
    std::uint64_t sum = 0;
    for (;;) {
      const std::size_t n = *reader.read(out);
      sum += out[0] + out[n > 0 ? n - 1 : 0];
      if (n < out.size()) break;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_RleDataReaderSingles)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(3)->Arg(5)->Arg(6);

// The same stream only taken through the cursor, 16 KiB at a time: the window reads and the
// block checksums, which every first read of a stream pays, without decoding.
void BM_StreamCursorChecksums(benchmark::State& state) {
  const SinglesStream& s = singles(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto cursor = StreamCursor::open(*s.span.handle, s.span.id);
    std::uint64_t sum = 0;
    while (!cursor->at_end()) {
      auto b = *cursor->take(std::min<std::uint64_t>(cursor->left(), 16384));
      sum += b[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_StreamCursorChecksums)->Arg(1)->Arg(8);

// One value at a time through `next`.
void BM_RleDataReaderNext(benchmark::State& state) {
  const SinglesStream& s = singles(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto cursor = StreamCursor::open(*s.span.handle, s.span.id);
    RleDataReader reader(std::move(*cursor));
    std::uint64_t sum = 0;
    while (auto v = *reader.next()) sum += *v;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_RleDataReaderNext)->Arg(1)->Arg(8);

// The same values as 8-byte words copied into the same 4,096-value buffer.
void BM_MemcpyValues(benchmark::State& state) {
  const SinglesStream& s = singles(8);
  std::vector<std::uint64_t> out(4096);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at < kValues; at += out.size()) {
      std::memcpy(out.data(), s.values.data() + at, out.size() * 8);
      benchmark::ClobberMemory();
      sum += out[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_MemcpyValues);

// Values of `width` bytes assembled byte by byte from the bare payload.
void BM_ByteAssembly(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const SinglesStream& s = singles(width);
  std::vector<std::uint64_t> out(4096);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    const std::uint8_t* p = s.payload.data();
    for (std::size_t at = 0; at < kValues; at += out.size()) {
      for (std::size_t i = 0; i < out.size(); ++i, p += width) {
        std::uint64_t v = 0;
        for (int k = 0; k < width; ++k) v |= std::uint64_t{p[k]} << (8 * k);
        out[i] = v;
      }
      benchmark::ClobberMemory();
      sum += out[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_ByteAssembly)->Arg(3)->Arg(5)->Arg(6);

// Repeats of one length, 2-byte values alternating so that no two runs merge.
void BM_RepeatRuns(benchmark::State& state) {
  const std::uint64_t length = static_cast<std::uint64_t>(state.range(0));
  constexpr std::size_t kRuns = 100000;
  static std::unique_ptr<OneStream> streams[3];
  const int slot = length == 3 ? 0 : length == 18 ? 1 : 2;
  if (!streams[slot]) {
    RleValueBuffer b;
    for (std::size_t r = 0; r < kRuns; ++r) b.push_repeated(Decimal::from_u64(300 + r % 2), length);
    b.finish();
    streams[slot] = std::make_unique<OneStream>(write_stream(
        "repeat" + std::to_string(length) + ".cols", encode_rle(Signedness::Unsigned, b)));
  }
  for (auto _ : state) {
    auto cursor = StreamCursor::open(*streams[slot]->handle, streams[slot]->id);
    std::uint64_t sum = 0;
    while (auto run = *read_rle_run(*cursor)) {
      sum += **RleDataReader::repeat_value_u64(run->payload, run->width) * run->count;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRuns));
  state.SetLabel("runs");
}
BENCHMARK(BM_RepeatRuns)->Arg(3)->Arg(18)->Arg(2066);

// Metric records: a steady timestamp, a sequence, dimensions and a few values.
struct Records {
  std::vector<std::string> documents;
  std::size_t bytes = 0;
};

const Records& records() {
  static const Records r = [] {
    Records out;
    std::mt19937_64 rng(3);
    for (int i = 0; i < 50000; ++i) {
      std::string d = "{\"host\":\"web-" + std::to_string(rng() % 20) + "\",\"region\":\"" +
                      (rng() % 2 ? "eu" : "us") + "\",\"cpu\":" + std::to_string(rng() % 10000) +
                      "." + std::to_string(rng() % 100) + ",\"count\":" + std::to_string(i) +
                      ",\"ok\":" + (rng() % 10 ? "true" : "false") +
                      ",\"detail\":{\"path\":\"/api/" + std::to_string(rng() % 500) +
                      "\",\"ms\":" + std::to_string(rng() % 2000) + "}";
      if (i % 7 == 0) d += ",\"error\":\"timeout after " + std::to_string(rng() % 90) + "s\"";
      d += "}";
      out.bytes += d.size();
      out.documents.push_back(std::move(d));
    }
    return out;
  }();
  return r;
}

RecordColumns build_columns(const Records& r) {
  RecordColumnsBuilder builder;
  json::JsonScanner scanner;
  for (std::size_t i = 0; i < r.documents.size(); ++i) {
    const auto scanned = json::parse_json_object_text(r.documents[i], scanner);
    (void)builder.add_record(1000 + i, 630000000000000000ull + 10000000ull * i, scanned);
  }
  return *std::move(builder).finish();
}

void BM_RecordColumnBuilder(benchmark::State& state) {
  const Records& r = records();
  const fs::path target = scratch_dir() / "records.cols";
  std::uint64_t span_bytes = 0;
  for (auto _ : state) {
    RecordColumns columns = build_columns(r);
    fs::remove(target.string() + ".tmp");
    auto b = bytes::ColumnSpanBuilder::create(target.string() + ".tmp");
    PresenceDedupTable dedup;
    (void)write_record_columns(std::move(columns), *b, dedup);
    auto built = std::move(*b).finish(target);
    span_bytes = (*built)->file_length;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * r.documents.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.bytes));
  state.counters["span_bytes"] = static_cast<double>(span_bytes);
}
BENCHMARK(BM_RecordColumnBuilder)->Unit(benchmark::kMillisecond);

// The same columns encoded once; each iteration only writes them into a new span.
void BM_ColumnSpanBuilderEncodedStreams(benchmark::State& state) {
  const Records& r = records();
  RecordColumns columns = build_columns(r);
  std::vector<std::pair<bytes::ColumnPath, EncodedColumnData>> encoded;
  while (auto c = columns.next()) encoded.push_back(std::move(*c));
  const fs::path target = scratch_dir() / "encoded.cols";
  std::uint64_t span_bytes = 0;
  for (auto _ : state) {
    fs::remove(target.string() + ".tmp");
    auto b = bytes::ColumnSpanBuilder::create(target.string() + ".tmp");
    PresenceDedupTable dedup;
    for (auto& [path, data] : encoded) (void)b->write_columns(path, data.column(), dedup);
    auto built = std::move(*b).finish(target);
    span_bytes = (*built)->file_length;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * r.documents.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * span_bytes));
  state.counters["span_bytes"] = static_cast<double>(span_bytes);
}
BENCHMARK(BM_ColumnSpanBuilderEncodedStreams)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
