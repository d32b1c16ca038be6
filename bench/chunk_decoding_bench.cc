// Decoding column streams into chunks of value runs, per encoding, in values per second: the
// column sources (plain numbers, delta numbers, dense 64-bit deltas, dictionary ids, direct
// texts, split parts) beside a hand-written decode loop over the same stream and `memcpy` of the
// decoded width (8-byte values, 2-byte ids). Repeats of growing length show that a repeat costs
// one run however long it is. Aligned merging of 2 and 8 columns into objects, in merged runs per
// second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/read/chunk/aligned_sources.h"
#include "oskel/columns/read/chunk/column_value_sources.h"
#include "oskel/columns/read/chunk/logical_column_source.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/columns/read/rle/rle_reductions.h"
#include "oskel/columns/read/rle/rle_run.h"

namespace {

using namespace oskel;
using namespace oskel::columns;
using Bytes = std::vector<std::uint8_t>;
using V = ColumnDescriptor::Variant;
using value::Value;

constexpr std::uint64_t kRows = 1u << 20;

std::uint8_t code_of(const auto& table, std::size_t width) {
  for (std::uint8_t c = 0; c < 8; ++c)
    if (table[c] == width) return c;
  std::abort();
}

void append_singles(Bytes& out, std::size_t width, const std::uint64_t* values, std::size_t n) {
  const std::uint32_t header =
      (std::uint32_t{code_of(kSinglesWidths, width)} << 11) | static_cast<std::uint32_t>(n - 1);
  out.push_back(static_cast<std::uint8_t>(header >> 8));
  out.push_back(static_cast<std::uint8_t>(header));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < width; ++k)
      out.push_back(static_cast<std::uint8_t>(values[i] >> (8 * k)));
}

// Every value as singles of `width` bytes.
Bytes singles_stream(std::size_t width, const std::vector<std::uint64_t>& values) {
  Bytes out;
  for (std::size_t at = 0; at < values.size(); at += kMaxSingles)
    append_singles(out, width, values.data() + at,
                   std::min<std::size_t>(kMaxSingles, values.size() - at));
  return out;
}

// `rows` rows as repeats of `len` (19 .. 2,066) rows each, alternating two values of width 2.
Bytes repeat_stream(std::uint32_t len, std::uint64_t rows) {
  Bytes out;
  std::uint64_t v = 0;
  for (std::uint64_t at = 0; at < rows; at += len) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, rows - at));
    if (n < 19) {
      std::vector<std::uint64_t> one(n, v);
      append_singles(out, 2, one.data(), n);
    } else {
      const std::uint32_t c = n - 19;
      out.push_back(static_cast<std::uint8_t>(0x40 | (code_of(kRepeatWidths, 2) << 3) | (c >> 8)));
      out.push_back(static_cast<std::uint8_t>(c));
      out.push_back(static_cast<std::uint8_t>(v));
      out.push_back(0);
    }
    v ^= 1;
  }
  return out;
}

// A bit stream with every row r where r % parts == part set.
Bytes split_bits(std::uint64_t rows, unsigned part, unsigned parts) {
  std::vector<std::uint64_t> bytes((rows + 7) / 8, 0);
  for (std::uint64_t r = part; r < rows; r += parts) bytes[r / 8] |= std::uint64_t{1} << (r % 8);
  return singles_stream(1, bytes);
}

struct Span {
  std::filesystem::path dir;
  std::optional<bytes::ColumnSpanHandle> handle;
  std::vector<DataStreamId> ids;

  explicit Span(const std::vector<Bytes>& streams) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "oskel-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    const auto target = dir / "b.cols";
    auto b = bytes::ColumnSpanBuilder::create(target.string() + ".tmp");
    for (const Bytes& s : streams) {
      auto w = b->begin_stream();
      (void)w->write(s);
      ids.push_back(*std::move(*w).finish());
    }
    (void)b->write_marker_column(bytes::ColumnPath::system("statistics"), 0, 0);
    (void)std::move(*b).finish(target);
    handle.emplace(*bytes::ColumnSpanHandle::open(target));
  }
  ~Span() {
    handle.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
ColumnDescriptor numeric(V v, DataStreamId values) {
  NumericDescriptor d;
  d.values = values;
  d.count = kRows;
  return ColumnDescriptor(v, ColumnDescriptor::Payload(std::in_place_type<NumericDescriptor>, d));
}
ColumnDescriptor dictionary(DataStreamId ids, DataStreamId lengths, DataStreamId text) {
  DictionaryDescriptor d;
  d.offsets = ids;
  d.lengths = lengths;
  d.text = text;
  d.count = kRows;
  return ColumnDescriptor(V::DictionaryString,
                          ColumnDescriptor::Payload(std::in_place_type<DictionaryDescriptor>, d));
}
ColumnDescriptor direct(DataStreamId lengths, DataStreamId text) {
  DirectDescriptor d;
  d.lengths = lengths;
  d.text = text;
  d.count = kRows;
  return ColumnDescriptor(V::DirectString,
                          ColumnDescriptor::Payload(std::in_place_type<DirectDescriptor>, d));
}
ColumnDescriptor split(std::vector<DataStreamId> rows) {
  std::vector<SplitDescriptorPart> parts;
  for (std::size_t i = 0; i < rows.size(); ++i)
    parts.push_back({Value::decimal(value::Decimal::from_u64(i)), rows[i], kRows / rows.size()});
  return ColumnDescriptor(V::Split, ColumnDescriptor::Payload(std::in_place_type<SplitDescriptor>,
                                                              SplitDescriptor{std::move(parts)}));
}
#pragma GCC diagnostic pop

std::vector<std::uint64_t> random_values(std::uint64_t n, std::uint64_t below) {
  std::vector<std::uint64_t> out(n);
  std::uint64_t x = 88172645463325252ull;
  for (auto& v : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = x % below;
  }
  return out;
}

// Drains the source of `column`, counting the rows of its runs.
std::uint64_t read_column(const ColumnDescriptor& column, ColumnSpanReadContext& context,
                          const RowMask& mask) {
  auto source = open_column_chunk_source(column, context, mask);
  if (!source) std::abort();
  ValueChunk chunk(128);
  std::uint64_t rows = 0;
  for (;;) {
    chunk.clear();
    if (!(*source)->fill(chunk)) std::abort();
    if (chunk.empty()) return rows;
    while (!chunk.empty()) rows += chunk.take().row_count;
  }
}

void run_source(benchmark::State& state, const std::vector<Bytes>& streams,
                ColumnDescriptor (*make)(const std::vector<DataStreamId>&)) {
  Span span(streams);
  ColumnSpanReadContext context(*span.handle);
  const ColumnDescriptor column = make(span.ids);
  const RowMask mask = RowMask::all(kRows);
  for (auto _ : state) {
    const std::uint64_t rows = read_column(column, context, mask);
    if (rows != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_PlainNumberSource(benchmark::State& state) {
  run_source(
      state, {singles_stream(8, random_values(kRows, 1ull << 40))},
      [](const std::vector<DataStreamId>& ids) { return numeric(V::UnsignedInteger, ids[0]); });
}
void BM_DeltaNumberSource(benchmark::State& state) {
  run_source(state, {singles_stream(1, random_values(kRows, 200))},
             [](const std::vector<DataStreamId>& ids) {
               return numeric(V::DeltaUnsignedInteger, ids[0]);
             });
}
void BM_DenseDeltaSource(benchmark::State& state) {
  run_source(state, {singles_stream(1, random_values(kRows, 200))},
             [](const std::vector<DataStreamId>& ids) {
               return numeric(V::DenseDeltaUnsignedInteger, ids[0]);
             });
}
std::vector<Bytes> dictionary_streams() {
  std::vector<std::uint64_t> lengths(1000, 8);
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    char b[9];
    std::snprintf(b, sizeof b, "v%07d", i);
    text += b;
  }
  return {singles_stream(2, random_values(kRows, 1000)), singles_stream(1, lengths),
          Bytes(text.begin(), text.end())};
}
void BM_DictionaryIdSource(benchmark::State& state) {
  run_source(state, dictionary_streams(), [](const std::vector<DataStreamId>& ids) {
    return dictionary(ids[0], ids[1], ids[2]);
  });
}
void BM_DirectTextSource(benchmark::State& state) {
  std::vector<std::uint64_t> lengths = random_values(kRows, 12);
  std::uint64_t total = 0;
  for (auto& l : lengths) total += ++l;
  Bytes text(total, 'a');
  run_source(state, {singles_stream(1, lengths), text},
             [](const std::vector<DataStreamId>& ids) { return direct(ids[0], ids[1]); });
}
void BM_SplitSource(benchmark::State& state) {
  run_source(state, {split_bits(kRows, 0, 2), split_bits(kRows, 1, 2)},
             [](const std::vector<DataStreamId>& ids) {
               return split({ids[0], ids[1]});
             });
}
BENCHMARK(BM_PlainNumberSource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaNumberSource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseDeltaSource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictionaryIdSource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectTextSource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitSource)->Unit(benchmark::kMillisecond);

// The hand-written loops: every run read in place, every value converted into a reused array of
// the decoded values.
template <class Convert, class T>
void hand_decode(benchmark::State& state, const Bytes& stream, Convert convert) {
  Span span({stream});
  std::vector<T> out(kRows);
  for (auto _ : state) {
    StreamCursor cursor = *StreamCursor::open(*span.handle, span.ids[0]);
    std::size_t at = 0;
    for (;;) {
      auto run = read_rle_run(cursor);
      if (!run) std::abort();
      if (!*run) break;
      const std::uint8_t* p = (*run)->payload.data();
      const std::size_t w = (*run)->width;
      for (std::uint32_t i = 0; i < (*run)->count; ++i) out[at++] = convert(p + i * w, w);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
void BM_HandDecodeDecimals(benchmark::State& state) {
  hand_decode<decltype([](const std::uint8_t* p, std::size_t w) {
                return *decode_as_decimal<NumericKind::Unsigned>(p, w);
              }),
              value::Decimal>(state, singles_stream(8, random_values(kRows, 1ull << 40)), {});
}
void BM_HandDecodeDeltas(benchmark::State& state) {
  Span span({singles_stream(1, random_values(kRows, 200))});
  std::vector<value::Decimal> out(kRows);
  for (auto _ : state) {
    StreamCursor cursor = *StreamCursor::open(*span.handle, span.ids[0]);
    std::size_t at = 0;
    value::Decimal x;
    for (;;) {
      auto run = read_rle_run(cursor);
      if (!*run) break;
      for (std::uint32_t i = 0; i < (*run)->count; ++i) {
        x = *x.checked_add(
            *decode_as_decimal<NumericKind::Unsigned>((*run)->payload.data() + i, 1));
        out[at++] = x;
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
void BM_HandDecodeIds(benchmark::State& state) {
  hand_decode<decltype([](const std::uint8_t* p, std::size_t w) { return *le_value_to_u16(p, w); }),
              std::uint16_t>(state, singles_stream(2, random_values(kRows, 1000)), {});
}
// The same output as the sources, written by hand: one run of a document value per value, into
// a reused list of 128 runs.
template <class Make>
void hand_decode_runs(benchmark::State& state, const Bytes& stream, Make make) {
  Span span({stream});
  std::vector<ValueRun> out;
  out.reserve(128);
  for (auto _ : state) {
    StreamCursor cursor = *StreamCursor::open(*span.handle, span.ids[0]);
    std::uint64_t row = 0;
    for (;;) {
      auto run = read_rle_run(cursor);
      if (!*run) break;
      const std::uint8_t* p = (*run)->payload.data();
      const std::size_t w = (*run)->width;
      for (std::uint32_t i = 0; i < (*run)->count; ++i) {
        if (out.size() == 128) out.clear();
        out.push_back(ValueRun{row++, 1, make(p + i * w, w)});
      }
    }
    benchmark::DoNotOptimize(out.data());
    out.clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
void BM_HandDecodeDecimalRuns(benchmark::State& state) {
  hand_decode_runs(state, singles_stream(8, random_values(kRows, 1ull << 40)),
                   [](const std::uint8_t* p, std::size_t w) {
                     return Value::decimal(*decode_as_decimal<NumericKind::Unsigned>(p, w));
                   });
}
void BM_HandDecodeIdRuns(benchmark::State& state) {
  std::vector<Value> entries;
  for (int i = 0; i < 1000; ++i) entries.push_back(Value::string("v" + std::to_string(i)));
  hand_decode_runs(state, singles_stream(2, random_values(kRows, 1000)),
                   [&](const std::uint8_t* p, std::size_t w) {
                     return entries[*le_value_to_u16(p, w)].clone();
                   });
}
BENCHMARK(BM_HandDecodeDecimals)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandDecodeDecimalRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandDecodeIdRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandDecodeDeltas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandDecodeIds)->Unit(benchmark::kMillisecond);

// memcpy of the decoded values: kRows values of `width` bytes.
void BM_MemcpyDecodedWidth(benchmark::State& state) {
  const std::size_t bytes = kRows * static_cast<std::size_t>(state.range(0));
  std::vector<char> from(bytes, 1), to(bytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_MemcpyDecodedWidth)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond);

// Repeats of length L: one run each, the cost per run flat in L.
void BM_RepeatRuns(benchmark::State& state) {
  const std::uint32_t len = static_cast<std::uint32_t>(state.range(0));
  const std::uint64_t rows = std::uint64_t{len} * 65536;
  Span span({repeat_stream(len, rows)});
  ColumnSpanReadContext context(*span.handle);
  NumericDescriptor d;
  d.values = span.ids[0];
  d.count = rows;
  const ColumnDescriptor column(
      V::UnsignedInteger, ColumnDescriptor::Payload(std::in_place_type<NumericDescriptor>, d));
  const RowMask mask = RowMask::all(rows);
  for (auto _ : state) {
    const std::uint64_t got = read_column(column, context, mask);
    if (got != rows) state.SkipWithError("wrong row count");
  }
  state.counters["runs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * 65536),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RepeatRuns)->Arg(19)->Arg(256)->Arg(2066)->Unit(benchmark::kMillisecond);

// Runs of `run_len` rows each, a new decimal per run, over [0, rows).
class LongRuns final : public RunSource {
 public:
  LongRuns(std::uint64_t rows, std::uint64_t run_len) : rows_(rows), run_len_(run_len) {}
  Result<bool> fill(ValueChunk& chunk) override {
    while (next_ < rows_ && chunk.has_capacity()) {
      const std::uint64_t n = std::min(run_len_, rows_ - next_);
      chunk.push(next_, n, Value::decimal(value::Decimal::from_u64(next_)));
      next_ += n;
    }
    return next_ == rows_;
  }

 private:
  std::uint64_t rows_, run_len_, next_ = 0;
};

void BM_AlignedObjects(benchmark::State& state) {
  const std::size_t width = static_cast<std::size_t>(state.range(0));
  std::uint64_t merged = 0;
  for (auto _ : state) {
    std::vector<std::pair<std::string, BoxedRunSource>> members;
    for (std::size_t k = 0; k < width; ++k)
      members.emplace_back("m" + std::to_string(k), std::make_unique<LongRuns>(kRows, 64 + 7 * k));
    auto cursors = open_member_cursors(std::move(members));
    ObjectRunSource objects(std::move(cursors->cursors), std::move(cursors->names));
    ValueChunk chunk(128);
    for (;;) {
      chunk.clear();
      if (!objects.fill(chunk)) std::abort();
      if (chunk.empty()) break;
      merged += chunk.len();
    }
  }
  state.counters["runs/s"] =
      benchmark::Counter(static_cast<double>(merged), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AlignedObjects)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
