// Decoding column streams into chunks of value runs, per encoding, in values per second: the
// column sources (plain numbers, delta numbers, dense 64-bit deltas, dictionary ids, direct
// texts, split parts) beside a hand-written decode loop over the same stream that emits the same
// runs (same rows, same value kinds) into the same kind of chunk, drained the same way, and
// `memcpy` of the decoded width (8-byte values, 2-byte ids). Repeats of growing length show that a
// repeat costs one run however long it is. Aligned merging of 2 and 8 columns into objects, in
// merged runs per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/read/chunk/aligned_sources.h"
#include "oskel/columns/read/chunk/column_value_sources.h"
#include "oskel/columns/read/chunk/logical_column_source.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/columns/read/rle/rle_reductions.h"
#include "oskel/columns/read/rle/rle_run.h"
#include "oskel/json/utf8.h"
#include "oskel/std/endian.h"

namespace {

using namespace oskel;
using namespace oskel::columns;
using Bytes = std::vector<std::uint8_t>;
using V = ColumnDescriptor::Variant;
using value::Value;

// 1,048,576 rows, the count that both `run_source` and `hand_loop` demand from every iteration. It
// divides evenly by 8 and by 2, so each split bit stream is exactly 131,072 bytes and each of the
// two parts covers 524,288 rows.
constexpr std::uint64_t kRows = 1u << 20;

// Inverts a width table: the index of the first entry equal to `width`, as the three-bit code that
// run headers carry. A width the table lacks aborts, since no header could express it.
std::uint8_t code_of(const auto& table, std::size_t width) {
  for (std::uint8_t c = 0; c < 8; ++c)
    if (table[c] == width) return c;
  std::abort();
}

void append_singles(Bytes& out, std::size_t width, const std::uint64_t* values, std::size_t n) {
  // The header is 16 bits: the width code from bit 11 up and the count less one in the low eleven
  // bits. So `n` must be 1 .. 2,048; zero would wrap to all ones and spill over the code. With
  // code 3 and n = 300 it is 0x1800 | 0x12B = 0x192B.
  const std::uint32_t header =
      (std::uint32_t{code_of(kSinglesWidths, width)} << 11) | static_cast<std::uint32_t>(n - 1);
  // The header goes high byte first, unlike the values after it, which go low byte first.
  out.push_back(static_cast<std::uint8_t>(header >> 8));
  out.push_back(static_cast<std::uint8_t>(header));
  // Only the low `width` bytes of a value are kept, so the caller must pick a width that holds its
  // largest value: 8 bytes for values below 2^40, one byte for deltas below 200.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < width; ++k)
      out.push_back(static_cast<std::uint8_t>(values[i] >> (8 * k)));
}

// Every value as singles of `width` bytes.
Bytes singles_stream(std::size_t width, const std::vector<std::uint64_t>& values) {
  Bytes out;
  // Full blocks of `kMaxSingles` values, then a shorter one for what remains. The loop condition
  // keeps `n` at least 1 in `append_singles`; no values at all give an empty stream.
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
    // A repeat stores its count less 19, so a shorter tail cannot be written as one and falls back
    // to singles of the same width. `BM_RepeatRuns` asks for a multiple of `len` and has no such
    // tail.
    if (n < 19) {
      std::vector<std::uint64_t> one(n, v);
      append_singles(out, 2, one.data(), n);
    } else {
      // The stored count has eleven bits, three in the first byte and eight in the second. A
      // length of 256 stores 237 (0 and 0xED); 2,066 stores 2,047 (7 and 0xFF), the largest that
      // fits.
      const std::uint32_t c = n - 19;
      out.push_back(static_cast<std::uint8_t>(0x40 | (code_of(kRepeatWidths, 2) << 3) | (c >> 8)));
      out.push_back(static_cast<std::uint8_t>(c));
      // The payload is a single two-byte value, low byte first; `v` is only ever 0 or 1, so the
      // high byte is zero.
      out.push_back(static_cast<std::uint8_t>(v));
      out.push_back(0);
    }
    // Neighbouring repeats differ in value, so no two of them form one longer stretch of equal
    // rows.
    v ^= 1;
  }
  return out;
}

// A bit stream with every row r where r % parts == part set.
Bytes split_bits(std::uint64_t rows, unsigned part, unsigned parts) {
  // Each element holds one byte of the bit stream, widened because `singles_stream` takes 64-bit
  // values. The length rounds up so that a last partial byte still has room.
  std::vector<std::uint64_t> bytes((rows + 7) / 8, 0);
  // Row r is bit r % 8 of byte r / 8, lowest bit first. With two parts, part 0 gets bytes of 0x55
  // and part 1 bytes of 0xAA, so each row belongs to exactly one part.
  for (std::uint64_t r = part; r < rows; r += parts) bytes[r / 8] |= std::uint64_t{1} << (r % 8);
  return singles_stream(1, bytes);
}

// A column span file in its own temporary directory, written from the given streams and held open
// for reading. `ids[i]` is the id of `streams[i]`, an order the descriptor lambdas and
// `open_stream` rely on. The directory lives as long as the object, so cursors and sources over it
// must not outlast it.
struct Span {
  std::filesystem::path dir;
  std::optional<bytes::ColumnSpanHandle> handle;
  std::vector<DataStreamId> ids;

  explicit Span(const std::vector<Bytes>& streams) {
    // A mutable string, because `mkdtemp` replaces the trailing X's in place with the name it
    // chose.
    std::string tmpl = (std::filesystem::temp_directory_path() / "oskel-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    const auto target = dir / "b.cols";
    auto b = bytes::ColumnSpanBuilder::create(target.string() + ".tmp");
    for (const Bytes& s : streams) {
      auto w = b->begin_stream();
      (void)w->write(s);
      // Finishing consumes the writer and yields the stream's id, which must be noted here because
      // descriptors refer to streams by id alone.
      ids.push_back(*std::move(*w).finish());
    }
    (void)b->write_marker_column(bytes::ColumnPath::system("statistics"), 0, 0);
    (void)std::move(*b).finish(target);
    // The handle is optional so that it can be opened only once the file is finished, and released
    // in the destructor before the file goes.
    handle.emplace(*bytes::ColumnSpanHandle::open(target));
  }
  ~Span() {
    // The handle is let go before its file is deleted. The `error_code` overload keeps a failed
    // removal from throwing out of the destructor.
    handle.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The count is fixed at `kRows`, so the stream passed in must decode to exactly that many values;
// `BM_RepeatRuns` needs another count and fills in its own descriptor.
ColumnDescriptor numeric(V v, DataStreamId values) {
  NumericDescriptor d;
  d.values = values;
  d.count = kRows;
  return ColumnDescriptor(v, ColumnDescriptor::Payload(std::in_place_type<NumericDescriptor>, d));
}
// The id stream goes into the descriptor's `offsets` field; `d.count` is the number of rows, not
// of dictionary entries.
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
// Part i stands for the decimal value i and claims an equal share of the rows, so the number of
// parts must divide `kRows` and the bit streams must be split evenly.
ColumnDescriptor split(std::vector<DataStreamId> rows) {
  std::vector<SplitDescriptorPart> parts;
  for (std::size_t i = 0; i < rows.size(); ++i)
    parts.push_back({Value::decimal(value::Decimal::from_u64(i)), rows[i], kRows / rows.size()});
  return ColumnDescriptor(V::Split, ColumnDescriptor::Payload(std::in_place_type<SplitDescriptor>,
                                                              SplitDescriptor{std::move(parts)}));
}
#pragma GCC diagnostic pop

// A xorshift generator with a fixed seed: the same `n` and `below` give the same values on every
// call, which is how a source benchmark and its hand-written loop come to read identical streams.
// Values are 0 .. below - 1, and `below` must not be zero.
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

// Takes every run out of the chunk and empties it: the rows the runs cover.
std::uint64_t drain_rows(ValueChunk& chunk) {
  std::uint64_t rows = 0;
  while (!chunk.empty()) rows += chunk.take().row_count;
  chunk.clear();
  return rows;
}

// Drains the source of `column`, counting the rows of its runs.
std::uint64_t read_column(const ColumnDescriptor& column, ColumnSpanReadContext& context,
                          const RowMask& mask) {
  // A new source for each call, so every benchmark iteration decodes from the first row again,
  // while the context is shared between iterations.
  auto source = open_column_chunk_source(column, context, mask);
  if (!source) std::abort();
  // The same capacity as the chunk in `HandChunk`, so both sides drain equally often for the same
  // runs.
  ValueChunk chunk(128);
  std::uint64_t rows = 0;
  for (;;) {
    const auto exhausted = (*source)->fill(chunk);
    if (!exhausted) std::abort();
    // Drained before the exhausted flag is looked at: the fill that reports the end may also have
    // delivered the last runs, and returning first would lose their rows.
    rows += drain_rows(chunk);
    if (*exhausted) return rows;
  }
}

// Writing the span, opening the context and building the descriptor happen before the state loop
// and are not timed; opening the source is. `make` is a plain function pointer, so the lambdas
// passed for it cannot capture anything.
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
  // One item is one row, so the reported items per second are values per second, comparable with
  // `hand_loop` and the memcpy figures.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_PlainNumberSource(benchmark::State& state) {
  run_source(
      state, {singles_stream(8, random_values(kRows, 1ull << 40))},
      [](const std::vector<DataStreamId>& ids) { return numeric(V::UnsignedInteger, ids[0]); });
}
// Deltas of at most 199 over 1,048,576 rows sum to at most 208,666,624, far below the overflow
// limits that the hand-written loops check.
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
    // The letter and seven digits make eight characters, and the ninth byte takes the terminator.
    // Every entry thus matches the length of 8 in `lengths`.
    char b[9];
    std::snprintf(b, sizeof b, "v%07d", i);
    text += b;
  }
  // Ids, lengths, text: both `BM_DictionaryIdSource` and `BM_HandDictionaryIds` pick the streams
  // by this position. Ids stay below 1,000, the number of entries.
  return {singles_stream(2, random_values(kRows, 1000)), singles_stream(1, lengths),
          Bytes(text.begin(), text.end())};
}
void BM_DictionaryIdSource(benchmark::State& state) {
  run_source(state, dictionary_streams(), [](const std::vector<DataStreamId>& ids) {
    return dictionary(ids[0], ids[1], ids[2]);
  });
}
std::vector<Bytes> direct_streams() {
  std::vector<std::uint64_t> lengths = random_values(kRows, 12);
  std::uint64_t total = 0;
  // The increment comes before the sum, so lengths run from 1 to 12, none is empty, and the text
  // stream has exactly the bytes the lengths add up to.
  for (auto& l : lengths) total += ++l;
  return {singles_stream(1, lengths), Bytes(total, 'a')};
}
void BM_DirectTextSource(benchmark::State& state) {
  run_source(state, direct_streams(),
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

// The hand-written loops: the stream's runs read in place and every value converted and pushed
// as its run into a chunk of 128 runs, drained like the sources' chunks.

// The little-endian value of 1, 2, 4 or 8 bytes.
std::uint64_t le_value(const std::uint8_t* p, std::size_t w) {
  // With a width passed as a compile-time constant the switch can fold to a single load. Other
  // widths reach the default and abort.
  switch (w) {
    case 1: return p[0];
    case 2: return load_u16_le(p);
    case 4: return load_u32_le(p);
    case 8: return load_u64_le(p);
    default: std::abort();
  }
}

// Pushes a run, its value built in place, draining a full chunk first.
struct HandChunk {
  ValueChunk chunk{128};
  std::uint64_t rows = 0;
  template <class Make>
  void push(std::uint64_t start, std::uint64_t count, Make&& make) {
    // Making room before the push means the push always finds space; a chunk filled by the last
    // push stays undrained until `finish`.
    if (!chunk.has_capacity()) rows += drain_rows(chunk);
    chunk.push_made(start, count, make);
  }
  // Adds the rows still in the chunk without storing the sum back in `rows`, so it is called once,
  // after the last push.
  std::uint64_t finish() { return rows + drain_rows(chunk); }
};

// Walks the runs of one stream: `each(row, count, bytes, width, repeat)` per run, the machine
// widths as constants.
template <class Each>
void for_each_run(StreamCursor cursor, Each&& each) {
  std::uint64_t row = 0;
  for (;;) {
    // Two layers to unwrap: a failed read aborts, while a successful read without a run is the
    // normal end of the stream.
    auto run = read_rle_run(cursor);
    if (!run) std::abort();
    if (!*run) return;
    const RleRun& r = **run;
    const std::uint8_t* p = r.payload.data();
    // Each machine width gets its own instantiation of `each`, so the per-value loop inside does
    // not have to branch on the width. Any other width is passed as a run-time number.
    switch (r.width) {
      case 1: each(row, r.count, p, std::integral_constant<std::size_t, 1>{}, r.is_repeat()); break;
      case 2: each(row, r.count, p, std::integral_constant<std::size_t, 2>{}, r.is_repeat()); break;
      case 4: each(row, r.count, p, std::integral_constant<std::size_t, 4>{}, r.is_repeat()); break;
      case 8: each(row, r.count, p, std::integral_constant<std::size_t, 8>{}, r.is_repeat()); break;
      default: each(row, r.count, p, std::size_t{r.width}, r.is_repeat()); break;
    }
    // A repeat advances by all the rows it covers, though its payload holds a single value.
    row += r.count;
  }
}

// The counterpart of `run_source`. `loop` runs once per iteration with an empty `HandChunk` and
// has to open its own cursors and start its running values anew, because nothing is rewound
// between iterations.
template <class Loop>
void hand_loop(benchmark::State& state, const std::vector<Bytes>& streams, Loop loop) {
  Span span(streams);
  for (auto _ : state) {
    HandChunk out;
    loop(span, out);
    const std::uint64_t rows = out.finish();
    if (rows != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
StreamCursor open_stream(const Span& span, std::size_t i) {
  return *StreamCursor::open(*span.handle, span.ids[i]);
}

void BM_HandPlainNumbers(benchmark::State& state) {
  hand_loop(
      state, {singles_stream(8, random_values(kRows, 1ull << 40))},
      [](const Span& span, HandChunk& out) {
        for_each_run(open_stream(span, 0), [&](std::uint64_t row, std::uint32_t n,
                                               const std::uint8_t* p, auto w, bool repeat) {
          auto value = [&](std::uint32_t i) {
            return Value::decimal(value::Decimal::from_u64_parts(le_value(p + i * w, w), 0, false));
          };
          // A repeat has one value in its payload, so it becomes one run of n rows; singles become
          // n runs of one row.
          if (repeat) return out.push(row, n, [&] { return value(0); });
          for (std::uint32_t i = 0; i < n; ++i) out.push(row + i, 1, [&] { return value(i); });
        });
      });
}
// The integer running value in 128-bit arithmetic, refusing a magnitude of 2^96.
void BM_HandDeltaNumbers(benchmark::State& state) {
  hand_loop(
      state, {singles_stream(1, random_values(kRows, 200))}, [](const Span& span, HandChunk& out) {
        // Declared outside the callback because the running total carries on from one encoded run
        // to the next.
        u128 x = 0;
        for_each_run(open_stream(span, 0), [&](std::uint64_t row, std::uint32_t n,
                                               const std::uint8_t* p, auto w, bool repeat) {
          // A repeated delta still changes the total on each row, so it cannot become a single
          // run: delta 3 over four rows after 10 gives 13, 16, 19, 22. Only the read offset stays
          // at 0.
          for (std::uint32_t i = 0; i < n; ++i) {
            x += le_value(p + (repeat ? 0 : i * w), w);
            if (x >> 96 != 0) std::abort();
            out.push(row + i, 1, [&] {
              return Value::decimal(x >> 64 == 0 ? value::Decimal::from_u64_parts(
                                                       static_cast<std::uint64_t>(x), 0, false)
                                                 : *value::Decimal::from_parts(x, 0, false));
            });
          }
        });
      });
}
void BM_HandDenseDeltas(benchmark::State& state) {
  hand_loop(
      state, {singles_stream(1, random_values(kRows, 200))}, [](const Span& span, HandChunk& out) {
        std::uint64_t x = 0;
        for_each_run(open_stream(span, 0), [&](std::uint64_t row, std::uint32_t n,
                                               const std::uint8_t* p, auto w, bool repeat) {
          for (std::uint32_t i = 0; i < n; ++i) {
            // The dense form keeps its total in 64 bits, so the limit here is a carry out of 64
            // bits, not 2^96.
            if (__builtin_add_overflow(x, le_value(p + (repeat ? 0 : i * w), w), &x)) std::abort();
            out.push(row + i, 1,
                     [&] { return Value::decimal(value::Decimal::from_u64_parts(x, 0, false)); });
          }
        });
      });
}
// The entries are views of the text, as the source's are of the span's text.
void BM_HandDictionaryIds(benchmark::State& state) {
  const std::vector<Bytes> streams = dictionary_streams();
  // The entries below point into this string, so it has to outlive them and stay unchanged. It is
  // built once, before the timed loop.
  const std::string text(streams[2].begin(), streams[2].end());
  std::vector<Value> entries;
  for (std::size_t i = 0; i + 8 <= text.size(); i += 8)
    entries.push_back(Value::str_view(std::string_view(text).substr(i, 8), true));
  hand_loop(state, streams, [&](const Span& span, HandChunk& out) {
    for_each_run(open_stream(span, 0), [&](std::uint64_t row, std::uint32_t n,
                                           const std::uint8_t* p, auto w, bool repeat) {
      auto value = [&](std::uint32_t i) {
        const std::uint64_t id = le_value(p + i * w, w);
        // Checked before indexing, since the id comes straight from the stream.
        if (id >= entries.size()) std::abort();
        const Value& e = entries[id];
        return Value::str_view(e.as_str(), e.needs_escape());
      };
      if (repeat) return out.push(row, n, [&] { return value(0); });
      for (std::uint32_t i = 0; i < n; ++i) out.push(row + i, 1, [&] { return value(i); });
    });
  });
}
// Each row's text taken from the text stream and checked as UTF-8.
void BM_HandDirectTexts(benchmark::State& state) {
  hand_loop(state, direct_streams(), [](const Span& span, HandChunk& out) {
    // Opened once per iteration and moved on by each row's length, so the two streams advance in
    // step: lengths 3 and 5 take bytes 0 .. 2 and then 3 .. 7.
    StreamCursor text = open_stream(span, 1);
    for_each_run(open_stream(span, 0), [&](std::uint64_t row, std::uint32_t n,
                                           const std::uint8_t* p, auto w, bool repeat) {
      for (std::uint32_t i = 0; i < n; ++i) {
        // A repeated length still takes new bytes for each row, so even a repeat yields one run
        // per row here.
        const auto bytes = text.take(le_value(p + (repeat ? 0 : i * w), w));
        if (!bytes) std::abort();
        const std::string_view t(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // A true result means the bytes are not valid UTF-8.
        if (json::validate_utf8(t)) std::abort();
        out.push(row + i, 1, [&] { return Value::str_view(t, true); });
      }
    });
  });
}
// The two parts' bit streams read side by side, a run per stretch of rows of one part.
void BM_HandSplitParts(benchmark::State& state) {
  hand_loop(
      state, {split_bits(kRows, 0, 2), split_bits(kRows, 1, 2)},
      [](const Span& span, HandChunk& out) {
        const value::Decimal values[2] = {value::Decimal::from_u64(0), value::Decimal::from_u64(1)};
        std::vector<std::uint8_t> bits[2];
        // Both bit streams are expanded to plain bytes first, because their encoded runs need not
        // end on the same rows.
        for (std::size_t k = 0; k < 2; ++k) {
          bits[k].reserve(kRows / 8);
          for_each_run(open_stream(span, k), [&](std::uint64_t, std::uint32_t n,
                                                 const std::uint8_t* p, auto, bool repeat) {
            // Indexed by `i` without a width, which holds only for streams of one-byte values, as
            // `split_bits` writes them.
            for (std::uint32_t i = 0; i < n; ++i) bits[k].push_back(p[repeat ? 0 : i]);
          });
        }
        int part = -1;
        std::uint64_t start = 0;
        for (std::uint64_t r = 0; r < kRows; ++r) {
          // Part 0 wins if both bits are set; -1 marks a row that no part claims.
          const int now = (bits[0][r / 8] >> (r % 8)) & 1   ? 0
                          : (bits[1][r / 8] >> (r % 8)) & 1 ? 1
                                                            : -1;
          if (now == part) continue;
          // The finished stretch is pushed before `part` and `start` are overwritten. Row 0 pushes
          // nothing as `part` is still -1; row 1 pushes rows [0, 1) of part 0. Unclaimed stretches
          // are skipped, which would show up as a wrong row count.
          if (part >= 0) out.push(start, r - start, [&] { return Value::decimal(values[part]); });
          part = now;
          start = r;
        }
        // The last stretch has no change of part after it to close it, so it is pushed here.
        if (part >= 0) out.push(start, kRows - start, [&] { return Value::decimal(values[part]); });
      });
}
BENCHMARK(BM_HandPlainNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandDeltaNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandDenseDeltas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandDictionaryIds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandDirectTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandSplitParts)->Unit(benchmark::kMillisecond);

// memcpy of the decoded values: kRows values of `width` bytes.
void BM_MemcpyDecodedWidth(benchmark::State& state) {
  const std::size_t bytes = kRows * static_cast<std::size_t>(state.range(0));
  std::vector<char> from(bytes, 1), to(bytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    // Together with the clobber below, this makes the copied bytes count as used, so the compiler
    // cannot drop the copy.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_MemcpyDecodedWidth)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond);

// Repeats of length L: one run each, the cost per run flat in L.
void BM_RepeatRuns(benchmark::State& state) {
  const std::uint32_t len = static_cast<std::uint32_t>(state.range(0));
  // Always 65,536 repeats per iteration, whatever their length: 1,245,184 rows at length 19 and
  // 135,397,376 at 2,066. Equal times across the arguments therefore mean a cost independent of
  // length.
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
  // Stops when the chunk is full or the rows run out, and resumes at `next_` on the next call.
  // True can come with the call that pushes the last runs; later calls push nothing and return
  // true again.
  Result<bool> fill(ValueChunk& chunk) override {
    while (next_ < rows_ && chunk.has_capacity()) {
      // The last run is cut at the end: 1,048,576 rows in runs of 71 give 14,768 full runs and one
      // of 48.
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
    // Sources are used up by reading, so they are rebuilt in every iteration and their setup is
    // part of the measured time.
    std::vector<std::pair<std::string, BoxedRunSource>> members;
    // Run lengths are 64, 71, 78 and so on up to 113 for the eighth column, so columns seldom
    // change on the same row. With two columns the first changes fall on rows 64, 71, 128 and 142.
    for (std::size_t k = 0; k < width; ++k)
      members.emplace_back("m" + std::to_string(k), std::make_unique<LongRuns>(kRows, 64 + 7 * k));
    auto cursors = open_member_cursors(std::move(members));
    ObjectRunSource objects(std::move(cursors->cursors), std::move(cursors->names));
    ValueChunk chunk(128);
    for (;;) {
      // The runs are counted but not taken out, so the chunk has to be emptied before each fill.
      chunk.clear();
      if (!objects.fill(chunk)) std::abort();
      // The end is recognised by a fill that adds nothing, not by the flag that `fill` returns;
      // the check above it only catches a failure.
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
