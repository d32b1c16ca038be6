// Answers on encoded columns against decoding the same column and working per value.
//
// - Restrictions, rows per second: dictionary equality and substring, split presence, a numeric
//   comparison on plain singles, and a range on the sorted delta timestamp column, each with its
//   "Decoded" twin that decodes the column's values and evaluates the same predicate per value
//   into a bin set builder (goals: at least 5x on dictionary and split columns, at least 1x on
//   plain numeric singles, the sorted range flat in the span length).
// - Run-length sum, min and max over a plain numeric column beside std::accumulate (and
//   std::min/max_element) over the decoded native array (goal: at least 0.5x).
// - Bin set AND and OR over bitmap blocks beside memcpy of the same bytes (goal: at least 0.5x):
//   AND into a new set (as `RowMask::and_` makes one) and in place (as `and_assign` narrows a set
//   it does not share), OR in place (as `or_assign`).
//
// Run pinned to one core:
//   taskset -c 2 build/release/bench/encoded_columns_bench
// The C library may copy 128 KiB with `rep movsb`, which some virtual machines run at a tenth of
// the speed of vector moves; GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=100000000 gives
// the memcpy peer its vector copy.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/encodings/encoded_operations.h"
#include "oskel/columns/read/descriptor/descriptor_reader.h"
#include "oskel/columns/read/mask/bin_set_builder.h"
#include "oskel/columns/read/restrict/column_restriction.h"
#include "oskel/columns/read/restrict/masked_runs.h"
#include "oskel/columns/read/rle/bit_stream.h"
#include "oskel/columns/read/rle/rle_data_reader.h"
#include "oskel/columns/write/presence_dedup.h"
#include "oskel/columns/write/record_columns_builder.h"
#include "oskel/json/tape.h"

namespace {

using namespace oskel;
using namespace oskel::columns;
namespace fs = std::filesystem;
using value::Value;

fs::path scratch_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "oskel-encoded-bench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

// A span of `rows` records: "d" one of 64 hosts (a string dictionary), "s" one of three
// states or absent (a split), "n" a random integer (plain numeric singles), and the sorted
// timestamps of the sys column.
struct Span {
  std::unique_ptr<bytes::ColumnSpanHandle> handle;
  std::uint64_t rows = 0;
  ColumnDescriptor descriptor(const bytes::ColumnPath& path) const {
    auto cursor = bytes::ColumnSpanReader::read_column_by_path(*handle, path);
    return std::move(*read_column_descriptor(StreamCursor(std::move(**cursor))));
  }
};

const Span& span_of(std::uint64_t rows) {
  static std::map<std::uint64_t, std::unique_ptr<Span>> cache;
  auto& slot = cache[rows];
  if (slot) return *slot;
  std::mt19937_64 rng(rows);
  RecordColumnsBuilder builder;
  json::JsonScanner scanner;
  static const char* kStates[] = {"ok", "warn", "fail"};
  for (std::uint64_t i = 0; i < rows; ++i) {
    std::string doc = "{\"d\":\"host-" + std::to_string(rng() % 64) + ".example\"";
    if (rng() % 8 != 0) doc += ",\"s\":\"" + std::string(kStates[rng() % 3]) + "\"";
    doc += ",\"n\":" + std::to_string(rng() % 1000000) + "}";
    const json::ScannedJsonText scanned = json::parse_json_object_text(doc, scanner);
    (void)builder.add_record(i, 1000000 + 10 * i, scanned);
  }
  auto columns = std::move(builder).finish();
  const fs::path target = scratch_dir() / ("span" + std::to_string(rows) + ".cols");
  auto b = bytes::ColumnSpanBuilder::create(target.string() + ".tmp");
  PresenceDedupTable dedup;
  (void)write_record_columns(std::move(*columns), *b, dedup);
  (void)std::move(*b).finish(target);
  slot = std::make_unique<Span>();
  slot->handle = std::make_unique<bytes::ColumnSpanHandle>(*bytes::ColumnSpanHandle::open(target));
  slot->rows = rows;
  return *slot;
}

constexpr std::uint64_t kRows = 1 << 18;

void restrict_encoded(benchmark::State& state, const bytes::ColumnPath& path,
                      const ColumnRestriction& r, std::uint64_t rows = kRows) {
  const Span& s = span_of(rows);
  const ColumnDescriptor d = s.descriptor(path);
  std::uint64_t kept = 0;
  for (auto _ : state) {
    RowMask mask = RowMask::all(s.rows);
    if (!d.restrict(r, *s.handle, mask)) state.SkipWithError("restriction failed");
    kept = mask.count();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.rows));
}

// The decoded twin of a dictionary restriction: each row's id decoded, its entry's text made a
// value and tested.
template <class Test>
void restrict_dictionary_decoded(benchmark::State& state, Test&& test) {
  const Span& s = span_of(kRows);
  const ColumnDescriptor d = s.descriptor(bytes::ColumnPath::user({"d"}));
  const DictionaryDescriptor& dict = *d.dictionary();
  std::vector<std::string> entries;
  (void)for_each_dictionary_entry(dict, *s.handle,
                                  [&](std::uint64_t, std::string_view text) -> Result<bool> {
                                    entries.emplace_back(text);
                                    return true;
                                  });
  std::vector<std::uint64_t> ids(s.rows);
  std::uint64_t kept = 0;
  for (auto _ : state) {
    RleDataReader reader(*StreamCursor::open(*s.handle, dict.offsets));
    const std::size_t n = *reader.read(ids);
    BinSetBuilder out;
    for (std::size_t row = 0; row < n; ++row) {
      const Value v = Value::str_view(entries[ids[row]], true);
      if (test(v)) out.push_row_index(row);
    }
    kept = std::move(out).finish().size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.rows));
}

const Value& host_value() {
  static const Value v = Value::string("host-7.example");
  return v;
}

void BM_RestrictDictionaryEqual(benchmark::State& state) {
  restrict_encoded(state, bytes::ColumnPath::user({"d"}),
                   ColumnRestriction::comparison(expr::Operator::Equal, host_value().clone()));
}
BENCHMARK(BM_RestrictDictionaryEqual);

void BM_RestrictDictionaryEqualDecoded(benchmark::State& state) {
  restrict_dictionary_decoded(state, [](const Value& v) { return Value::eq(v, host_value()); });
}
BENCHMARK(BM_RestrictDictionaryEqualDecoded);

void BM_RestrictDictionarySubstring(benchmark::State& state) {
  restrict_encoded(state, bytes::ColumnPath::user({"d"}), ColumnRestriction::substring("st-63."));
}
BENCHMARK(BM_RestrictDictionarySubstring);

void BM_RestrictDictionarySubstringDecoded(benchmark::State& state) {
  restrict_dictionary_decoded(
      state, [](const Value& v) { return text_contains(v, "st-63.", CaseSensitivity::Sensitive); });
}
BENCHMARK(BM_RestrictDictionarySubstringDecoded);

void BM_RestrictSplitPresence(benchmark::State& state) {
  restrict_encoded(state, bytes::ColumnPath::user({"s"}), ColumnRestriction::presence());
}
BENCHMARK(BM_RestrictSplitPresence);

// The decoded twin: every part's rows expanded to one value slot per row, then presence tested
// per row.
void BM_RestrictSplitPresenceDecoded(benchmark::State& state) {
  const Span& s = span_of(kRows);
  const ColumnDescriptor d = s.descriptor(bytes::ColumnPath::user({"s"}));
  const auto& parts = *d.split()->parts();
  std::vector<std::int8_t> part_of(s.rows);
  std::uint64_t kept = 0;
  for (auto _ : state) {
    std::fill(part_of.begin(), part_of.end(), -1);
    for (std::size_t p = 0; p < parts.size(); ++p) {
      BitIndexReader bits(*StreamCursor::open(*s.handle, parts[p].rows));
      while (auto row = *bits.next()) part_of[*row] = static_cast<std::int8_t>(p);
    }
    BinSetBuilder out;
    for (std::uint64_t row = 0; row < s.rows; ++row)
      if (part_of[row] >= 0) out.push_row_index(row);
    kept = std::move(out).finish().size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.rows));
}
BENCHMARK(BM_RestrictSplitPresenceDecoded);

void BM_RestrictNumericGreater(benchmark::State& state) {
  restrict_encoded(state, bytes::ColumnPath::user({"n"}),
                   ColumnRestriction::comparison(expr::Operator::GreaterThan,
                                                 Value::decimal(value::Decimal::from_u64(500000))));
}
BENCHMARK(BM_RestrictNumericGreater);

void BM_RestrictNumericGreaterDecoded(benchmark::State& state) {
  const Span& s = span_of(kRows);
  const ColumnDescriptor d = s.descriptor(bytes::ColumnPath::user({"n"}));
  const auto pred =
      *numeric_comparison_predicate(expr::Operator::GreaterThan, value::Decimal::from_u64(500000));
  std::vector<std::uint64_t> values(s.rows);
  std::uint64_t kept = 0;
  for (auto _ : state) {
    RleDataReader reader(*StreamCursor::open(*s.handle, d.numeric()->values));
    const std::size_t n = *reader.read(values);
    BinSetBuilder out;
    for (std::size_t row = 0; row < n; ++row)
      if (pred(value::Decimal::from_u64(values[row]))) out.push_row_index(row);
    kept = std::move(out).finish().size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.rows));
}
BENCHMARK(BM_RestrictNumericGreaterDecoded);

// A range starting 1,000 rows into the span: the monotonic decoder stops at the boundary, so
// the time per call stays flat as the span grows (rows/s grows with it).
void BM_RestrictSortedTimestampRange(benchmark::State& state) {
  const std::uint64_t rows = static_cast<std::uint64_t>(state.range(0));
  restrict_encoded(
      state, bytes::ColumnPath::system("timestamp"),
      ColumnRestriction::comparison(expr::Operator::GreaterOrEqual,
                                    Value::decimal(value::Decimal::from_u64(1000000 + 10 * 1000))),
      rows);
}
BENCHMARK(BM_RestrictSortedTimestampRange)->Arg(1 << 14)->Arg(1 << 16)->Arg(1 << 18);

void BM_RestrictSortedTimestampRangeDecoded(benchmark::State& state) {
  const std::uint64_t rows = static_cast<std::uint64_t>(state.range(0));
  const Span& s = span_of(rows);
  const ColumnDescriptor d = s.descriptor(bytes::ColumnPath::system("timestamp"));
  const auto pred = *numeric_comparison_predicate(expr::Operator::GreaterOrEqual,
                                                  value::Decimal::from_u64(1000000 + 10 * 1000));
  std::vector<std::uint64_t> deltas(rows);
  for (auto _ : state) {
    RleDataReader reader(*StreamCursor::open(*s.handle, d.numeric()->values));
    const std::size_t n = *reader.read(deltas);
    BinSetBuilder out;
    std::uint64_t x = 0;
    for (std::size_t row = 0; row < n; ++row) {
      x += deltas[row];
      if (pred(value::Decimal::from_u64(x))) out.push_row_index(row);
    }
    benchmark::DoNotOptimize(std::move(out).finish().size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_RestrictSortedTimestampRangeDecoded)->Arg(1 << 14)->Arg(1 << 16)->Arg(1 << 18);

// Run-length reductions on encoded data: a partial mask of every row but one, so that the
// stored bounds do not answer min and max.
void BM_ReduceNumeric(benchmark::State& state) {
  const auto op = static_cast<ReductionOperation>(state.range(0));
  const Span& s = span_of(kRows);
  const ColumnDescriptor d = s.descriptor(bytes::ColumnPath::user({"n"}));
  RowMask mask = RowMask::all(s.rows);
  mask.deselect_range(s.rows - 1, s.rows);
  for (auto _ : state) {
    auto r = d.reduce(op, mask, *s.handle);
    if (!r) state.SkipWithError("reduction failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(reduction_display_text(op)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.rows));
}
BENCHMARK(BM_ReduceNumeric)
    ->Arg(static_cast<int>(ReductionOperation::Sum))
    ->Arg(static_cast<int>(ReductionOperation::Min))
    ->Arg(static_cast<int>(ReductionOperation::Max));

// The same over the decoded native array (the decoding included, as the encoded side pays it).
void BM_ReduceNumericDecodedStd(benchmark::State& state) {
  const auto op = static_cast<ReductionOperation>(state.range(0));
  const Span& s = span_of(kRows);
  const ColumnDescriptor d = s.descriptor(bytes::ColumnPath::user({"n"}));
  std::vector<std::uint64_t> values(s.rows);
  for (auto _ : state) {
    RleDataReader reader(*StreamCursor::open(*s.handle, d.numeric()->values));
    const std::size_t n = *reader.read(values) - 1;
    std::uint64_t r = 0;
    if (op == ReductionOperation::Sum) {
      r = std::accumulate(values.begin(), values.begin() + n, std::uint64_t{0});
    } else if (op == ReductionOperation::Min) {
      r = *std::min_element(values.begin(), values.begin() + n);
    } else {
      r = *std::max_element(values.begin(), values.begin() + n);
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(reduction_display_text(op)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.rows));
}
BENCHMARK(BM_ReduceNumericDecodedStd)
    ->Arg(static_cast<int>(ReductionOperation::Sum))
    ->Arg(static_cast<int>(ReductionOperation::Min))
    ->Arg(static_cast<int>(ReductionOperation::Max));

// Two bin sets of 16 bitmap blocks each (1 Mi rows, half of them members).
const std::pair<BinSet, BinSet>& bitmap_sets() {
  static const auto sets = [] {
    std::mt19937_64 rng(3);
    auto make = [&] {
      BinSetBuilder b;
      std::vector<std::uint8_t> bytes(16 * kBitmapBytes);
      for (auto& x : bytes) x = static_cast<std::uint8_t>(rng());
      b.push_bit_bytes(0, bytes);
      return std::move(b).finish();
    };
    BinSet a = make();
    BinSet b = make();
    return std::pair(std::move(a), std::move(b));
  }();
  return sets;
}

void BM_BinSetAnd(benchmark::State& state) {
  const auto& [a, b] = bitmap_sets();
  for (auto _ : state) {
    BinSet r = BinSet::intersection(a, b);
    benchmark::DoNotOptimize(r.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 16 * kBitmapBytes));
}
BENCHMARK(BM_BinSetAnd);

// The in-place intersection a mask's and_assign runs on a set it does not share: other's blocks
// ANDed into this one's where they lie (after the first run the set is a AND b, which every
// later run recomputes word for word).
void BM_BinSetAndInPlace(benchmark::State& state) {
  const auto& [a, b] = bitmap_sets();
  BinSet acc = a;
  for (auto _ : state) {
    acc.intersect_with(b);
    benchmark::DoNotOptimize(acc.stores().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 16 * kBitmapBytes));
}
BENCHMARK(BM_BinSetAndInPlace);

// The in-place union a mask's or_assign runs: other's blocks ORed into this one's.
void BM_BinSetOr(benchmark::State& state) {
  const auto& [a, b] = bitmap_sets();
  BinSet acc = a;
  for (auto _ : state) {
    acc.unite(b);
    benchmark::DoNotOptimize(acc.stores().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 16 * kBitmapBytes));
}
BENCHMARK(BM_BinSetOr);

// On some machines the C library copies a buffer this large with uncached stores, at memory
// speed; run with GLIBC_TUNABLES=glibc.cpu.x86_non_temporal_threshold=100000000 to compare
// against a copy that stays in the cache.
void BM_BitmapMemcpy(benchmark::State& state) {
  std::vector<std::uint8_t> from(16 * kBitmapBytes, 0x5A);
  std::vector<std::uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_BitmapMemcpy);

}  // namespace

BENCHMARK_MAIN();
