// Decoding the value streams of real column spans into chunks: the chunk value decoder over masks
// and presence streams, the value sources of every encoding, and corrupt streams, which answer an
// error value and never stop the program.

#include "oskel/columns/read/chunk/chunk_value_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/columns/read/chunk/column_value_sources.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/std/platform/io_error.h"
#include "support/chunk_runs.h"
#include "support/encoded_streams.h"

namespace oskel::columns {
namespace {

using namespace testing;
using V = ColumnDescriptor::Variant;

// A span of hand-written streams: [0] data, [1] presence (when given), further streams after.
struct Streams {
  TempDir dir;
  StreamSpan span;
  explicit Streams(const std::vector<Bytes>& streams)
      : span(write_streams(dir.file("d.cols"), streams)) {}
  StreamCursor cursor(std::size_t i) const { return cursor_at(*span.handle, span.ids[i]); }
  DataStreamId id(std::size_t i) const { return span.ids[i]; }
};

template <class Conv>
ChunkValueDecoder<Conv> decoder(const Streams& s, RowMask mask, bool presence = false) {
  std::optional<BitRunReader> p;
  if (presence) p.emplace(s.cursor(1));
  return ChunkValueDecoder<Conv>(s.cursor(0), std::move(p), std::move(mask));
}

template <class T>
std::string show_run(const RowRun<T>& r) {
  if constexpr (std::is_same_v<T, value::Decimal>) {
    return std::to_string(r.start_row) + "+" + std::to_string(r.row_count) + "=" +
           r.item.to_string();
  } else {
    return std::to_string(r.start_row) + "+" + std::to_string(r.row_count) + "=" +
           std::to_string(r.item);
  }
}

// Every decoded run, one chunk of `capacity` after another; an error ends the list.
template <class Conv>
std::vector<std::string> decode_all(ChunkValueDecoder<Conv> d, std::uint64_t capacity = 256) {
  std::vector<std::string> out;
  Chunk<typename Conv::T> chunk(capacity);
  for (;;) {
    chunk.clear();
    auto finished = d.decode_into(chunk);
    while (!chunk.empty()) out.push_back(show_run(chunk.take()));
    if (!finished) {
      out.push_back("error: " + finished.error().message());
      return out;
    }
    if (*finished) return out;
  }
}

using Unsigned = DecimalValues<NumericKind::Unsigned>;
using Strs = std::vector<std::string>;

TEST(ChunkValueDecoder, RunsArePlacedOnPresentSelectedRows) {
  Streams s({concat({repeat(1, 7, 4), singles(1, {1, 2})})});
  EXPECT_EQ(decode_all(decoder<Unsigned>(s, RowMask::all(6))), (Strs{"0+4=7", "4+1=1", "5+1=2"}));
  EXPECT_EQ(decode_all(decoder<Unsigned>(s, rows_mask(6, {1, 2, 5}))), (Strs{"1+2=7", "5+1=2"}));
  // An empty mask reads nothing, not even a damaged stream.
  Streams junk({Bytes{0x3F}});
  EXPECT_EQ(decode_all(decoder<Unsigned>(junk, RowMask::empty(6))), Strs{});

  // Presence 0b0110_1100: present ranges [2, 4) and [5, 7).
  Streams p({repeat(1, 9, 4), singles(1, {0x6C})});
  EXPECT_EQ(decode_all(decoder<Unsigned>(p, RowMask::all(8), true)), (Strs{"2+2=9", "5+2=9"}));
  EXPECT_EQ(decode_all(decoder<IdValues>(p, rows_mask(8, {3, 5}), true)), (Strs{"3+1=9", "5+1=9"}));

  // Width 0 repeats are the value 0 in every instance.
  Streams zero({repeat(0, 0, 5)});
  EXPECT_EQ(decode_all(decoder<Unsigned>(zero, RowMask::all(5))), Strs{"0+5=0"});
  EXPECT_EQ(decode_all(decoder<U64Values>(zero, RowMask::all(5))), Strs{"0+5=0"});
  EXPECT_EQ(decode_all(decoder<IdValues>(zero, RowMask::all(5))), Strs{"0+5=0"});

  // Signed and stored-decimal values.
  Streams neg({singles(1, {0xFF, 5})});
  EXPECT_EQ(decode_all(decoder<DecimalValues<NumericKind::Signed>>(neg, RowMask::all(2))),
            (Strs{"0+1=-1", "1+1=5"}));
}

TEST(ChunkValueDecoder, AFullChunkStopsAndTheNextCallContinues) {
  std::vector<std::uint64_t> values(300);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = i % 200;
  Streams s({singles(1, values)});
  auto d = decoder<Unsigned>(s, RowMask::all(300));
  Chunk<value::Decimal> chunk(256);
  auto first = d.decode_into(chunk);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_EQ(chunk.len(), 256u);
  // A call on a full chunk only says so.
  auto again = d.decode_into(chunk);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  chunk.clear();
  auto second = d.decode_into(chunk);
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
  ASSERT_EQ(chunk.len(), 44u);
  EXPECT_EQ(show_run(chunk.peek()), "256+1=56");

  // Capacity 1 under a partial mask: one run per call.
  Streams r({concat({repeat(1, 3, 10), singles(1, {4, 5})})});
  EXPECT_EQ(decode_all(decoder<Unsigned>(r, rows_mask(12, {0, 1, 5, 6, 7, 11})), 1),
            (Strs{"0+2=3", "5+3=3", "11+1=5"}));
}

TEST(ChunkValueDecoder, StreamsThatContradictTheColumnAreErrors) {
  // A repeat may end at the row count, not past it.
  Streams fits({repeat(1, 1, 8)});
  EXPECT_EQ(decode_all(decoder<Unsigned>(fits, RowMask::all(8))), Strs{"0+8=1"});
  Streams past({repeat(1, 1, 10)});
  {
    Chunk<value::Decimal> chunk(4);
    auto r = decoder<Unsigned>(past, RowMask::all(8)).decode_into(chunk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "corrupted run ending at 10 is past the column's underlying count of 8");
    EXPECT_EQ(r.error().root().category(), ErrorCategory::kCorruption);
    EXPECT_EQ(io_error_kind(r.error()), IoErrorKind::InvalidData);
    EXPECT_TRUE(bytes::is_corruption_error(r.error()));
  }
  // Singles past the row count are the same corruption, under every mask kind.
  Streams extra({singles(1, {1, 2, 3})});
  for (const RowMask& m : {RowMask::all(2), rows_mask(2, {0})}) {
    Chunk<value::Decimal> chunk(8);
    auto r = decoder<Unsigned>(extra, m).decode_into(chunk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "corrupted run ending at 3 is past the column's underlying count of 2");
    EXPECT_EQ(r.error().root().category(), ErrorCategory::kCorruption);
    EXPECT_EQ(io_error_kind(r.error()), IoErrorKind::InvalidData);
    EXPECT_TRUE(bytes::is_corruption_error(r.error()));
  }
  // The presence stream runs out while values remain.
  Streams few({repeat(1, 5, 3), singles(1, {0x01})});
  {
    auto out = decode_all(decoder<Unsigned>(few, RowMask::all(8), true));
    EXPECT_EQ(out, (Strs{"0+1=5", "error: presence reader exhausted unexpectedly"}));
  }
  // Ids of any width are read value by value and must fit 16 bits.
  Streams wide({concat({singles(4, {7}), singles(8, {65535})})});
  EXPECT_EQ(decode_all(decoder<IdValues>(wide, RowMask::all(2))), (Strs{"0+1=7", "1+1=65535"}));
  Streams too_wide({singles(4, {70000})});
  EXPECT_EQ(decode_all(decoder<IdValues>(too_wide, RowMask::all(1))),
            Strs{"error: value is not representable in `u16`"});
}

TEST(ChunkValueDecoder, TheFirstChunkTellsWhetherTheColumnHasValuesForTheMask) {
  Streams s({repeat(1, 9, 4), singles(1, {0x6C})});
  auto none = fill_chunk_values_from_reader(decoder<Unsigned>(s, rows_mask(8, {0, 1, 4}), true));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->finished());
  auto some = fill_chunk_values_from_reader(decoder<Unsigned>(s, rows_mask(8, {0, 6}), true));
  ASSERT_TRUE(some);
  EXPECT_FALSE(some->finished());
  ASSERT_TRUE(*some->ready());
  EXPECT_EQ(show_run(some->take()), "6+1=9");
  EXPECT_FALSE(*some->ready());
  EXPECT_TRUE(some->finished());
}

// --- value sources over descriptors -----------------------------------------------------------

struct Column {
  Streams streams;
  ColumnSpanReadContext context;
  explicit Column(const std::vector<Bytes>& s) : streams(s), context(*streams.span.handle) {}
  std::vector<std::string> read(const ColumnDescriptor& d, const RowMask& mask,
                                std::uint64_t capacity = 128) {
    return drain(open_column_chunk_source(d, context, mask), capacity);
  }
};

ColumnDescriptor numbers(V v, std::optional<DataStreamId> presence, DataStreamId values,
                         std::uint64_t count) {
  return numeric_column(v, presence, values, count, dec(0), dec(0));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
ColumnDescriptor dictionary(V v, std::optional<DataStreamId> presence, DataStreamId offsets,
                            DataStreamId lengths, DataStreamId text) {
  DictionaryDescriptor d;
  d.presence = presence;
  d.offsets = offsets;
  d.lengths = lengths;
  d.text = text;
  return ColumnDescriptor(
      v, ColumnDescriptor::Payload(std::in_place_type<DictionaryDescriptor>, std::move(d)));
}
ColumnDescriptor direct(V v, std::optional<DataStreamId> presence, DataStreamId lengths,
                        DataStreamId text) {
  DirectDescriptor d;
  d.presence = presence;
  d.lengths = lengths;
  d.text = text;
  return ColumnDescriptor(
      v, ColumnDescriptor::Payload(std::in_place_type<DirectDescriptor>, std::move(d)));
}
#pragma GCC diagnostic pop

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ColumnValueSources, NumbersKeepTheirRuns) {
  Column c({concat({repeat(1, 7, 4), singles(1, {1, 2})})});
  const auto d = numbers(V::UnsignedInteger, std::nullopt, c.streams.id(0), 6);
  EXPECT_EQ(c.read(d, RowMask::all(6)), (Strs{"0+4=7", "4+1=1", "5+1=2"}));
  EXPECT_EQ(c.read(d, rows_mask(6, {1, 2, 5})), (Strs{"1+2=7", "5+1=2"}));
  EXPECT_EQ(c.read(d, RowMask::empty(6)), Strs{});
}

TEST(ColumnValueSources, DeltaColumnsAddTheDifferencesOfUnselectedRows) {
  // Values 10, 12, 12, 15 as the differences 10, 2, 0, 3.
  Column c({singles(1, {10, 2, 0, 3}), concat({singles(1, {5}), repeat(1, 0, 3)})});
  for (V v : {V::DeltaUnsignedInteger, V::DenseDeltaUnsignedInteger, V::DeltaSignedInteger}) {
    const auto d = numbers(v, std::nullopt, c.streams.id(0), 4);
    EXPECT_EQ(c.read(d, rows_mask(4, {2, 3})), (Strs{"2+1=12", "3+1=15"}));
    EXPECT_EQ(c.read(d, RowMask::all(4)), (Strs{"0+1=10", "1+1=12", "2+1=12", "3+1=15"}));
    EXPECT_EQ(c.read(d, RowMask::all(4), 1), (Strs{"0+1=10", "1+1=12", "2+1=12", "3+1=15"}));
    // A zero difference keeps its run.
    const auto fives = numbers(v, std::nullopt, c.streams.id(1), 4);
    EXPECT_EQ(c.read(fives, RowMask::all(4)), (Strs{"0+1=5", "1+3=5"}));
    EXPECT_EQ(c.read(fives, rows_mask(4, {0, 2, 3})), (Strs{"0+1=5", "2+2=5"}));
  }
  // Through a presence stream: rows 1, 3 and 4 hold 10, 12 and 12.
  Column p({singles(1, {10, 2, 0}), singles(1, {0x1A})});
  const auto d = numbers(V::DeltaUnsignedInteger, p.streams.id(1), p.streams.id(0), 3);
  EXPECT_EQ(p.read(d, rows_mask(6, {0, 3, 4, 5})), (Strs{"3+1=12", "4+1=12"}));
  // The running sum leaves 64 bits.
  Column big({singles(8, {UINT64_MAX, 1})});
  EXPECT_EQ(big.read(numbers(V::DenseDeltaUnsignedInteger, std::nullopt, big.streams.id(0), 2),
                     RowMask::all(2)),
            (Strs{"0+1=18446744073709551615", "error: delta overflow"}));
}

TEST(ColumnValueSources, DictionariesMapIdsToTheirEntries) {
  // Ids 0, 0, 0, 1, 2 and 5 over the entries "a", "bc" and, for documents, {"k":1}.
  Column c({concat({repeat(1, 0, 3), singles(1, {1, 2, 5})}), singles(1, {3, 4, 7}),
            text_bytes(R"("a""bc"{"k":1})"), singles(1, {1, 2}), text_bytes("abc")});
  const auto strings = dictionary(V::DictionaryString, std::nullopt, c.streams.id(0),
                                  c.streams.id(3), c.streams.id(4));
  EXPECT_EQ(c.read(strings, rows_mask(6, {1, 2, 3})), (Strs{"1+2=\"a\"", "3+1=\"bc\""}));
  EXPECT_EQ(c.read(strings, rows_mask(6, {4})), (Strs{"error: offset is missing from dictionary"}));
  const auto any =
      dictionary(V::DictionaryAny, std::nullopt, c.streams.id(0), c.streams.id(1), c.streams.id(2));
  EXPECT_EQ(c.read(any, rows_mask(6, {0, 4})), (Strs{"0+1=\"a\"", "4+1={\"k\":1}"}));
  EXPECT_EQ(c.read(any, RowMask::all(6)), (Strs{"0+3=\"a\"", "3+1=\"bc\"", "4+1={\"k\":1}",
                                                "error: offset is missing from dictionary"}));
}

TEST(ColumnValueSources, DirectTextsAreParsedOnSelectedRowsOnly) {
  // Row texts "a", "{x", "bb" (the second is no JSON document).
  Column c({singles(1, {3, 2, 3}), text_bytes(R"("a"{x"b")")});
  const auto any = direct(V::DirectAny, std::nullopt, c.streams.id(0), c.streams.id(1));
  EXPECT_EQ(c.read(any, rows_mask(3, {0, 2})), (Strs{"0+1=\"a\"", "2+1=\"b\""}));
  EXPECT_EQ(c.read(any, RowMask::all(3)).back().substr(0, 6), "error:");
  const auto strings = direct(V::DirectString, std::nullopt, c.streams.id(0), c.streams.id(1));
  EXPECT_EQ(c.read(strings, rows_mask(3, {1})), (Strs{"1+1=\"{x\""}));
  // A repeat of one length gives each row its own text.
  Column r({repeat(1, 1, 3), text_bytes("xyz"), singles(1, {0x0D})});
  const auto rep = direct(V::DirectString, r.streams.id(2), r.streams.id(0), r.streams.id(1));
  EXPECT_EQ(r.read(rep, RowMask::all(4)), (Strs{"0+1=\"x\"", "2+1=\"y\"", "3+1=\"z\""}));
  Column bad({singles(1, {1}), Bytes{0xC3}});
  EXPECT_EQ(bad.read(direct(V::DirectString, std::nullopt, bad.streams.id(0), bad.streams.id(1)),
                     RowMask::all(1))
                .back()
                .substr(0, 6),
            "error:");
}

TEST(ColumnValueSources, AMaskSourceGivesItsValueOnEverySelectedRow) {
  auto read = [](const RowMask& m) {
    MaskValueSource s(value::Value::boolean(false), m);
    return drain(s);
  };
  EXPECT_EQ(read(RowMask::all(5)), Strs{"0+5=false"});
  EXPECT_EQ(read(rows_mask(10, {1, 2, 7})), (Strs{"1+2=false", "7+1=false"}));
  EXPECT_EQ(read(RowMask::empty(10)), Strs{});
  EXPECT_EQ(read(RowMask::all(0)), Strs{});
}

// --- long columns against a reading of every row ---------------------------------------------

// One value per row, and which rows share a run: rows of one group next to each other that the
// mask selects form one run.
struct NaiveRows {
  std::vector<std::string> values;
  std::vector<std::uint64_t> groups;

  std::vector<std::string> runs(const RowMask& mask) const {
    const std::set<std::uint64_t> selected = rows_of(mask);
    std::vector<std::string> out;
    std::uint64_t start = 0, count = 0;
    auto flush = [&] {
      if (count)
        out.push_back(std::to_string(start) + "+" + std::to_string(count) + "=" + values[start]);
      count = 0;
    };
    for (std::uint64_t r = 0; r < values.size(); ++r) {
      if (!selected.contains(r)) {
        flush();
        continue;
      }
      if (count && start + count == r && groups[r] == groups[start]) {
        ++count;
        continue;
      }
      flush();
      start = r;
      count = 1;
    }
    flush();
    return out;
  }
};

// A stream of `rows` values below 100 as repeats and singles of random widths; `value[r]` and
// `repeat_of[r]` (0 for singles rows, else the repeat's number) for every row.
Bytes random_stream(std::mt19937_64& rng, std::uint64_t rows, std::vector<std::uint64_t>& value,
                    std::vector<std::uint64_t>& repeat_of, std::uint64_t below = 100) {
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  const std::size_t widths[] = {1, 2, 4, 8};
  Bytes out;
  std::uint64_t repeats = 0;
  while (value.size() < rows) {
    const std::size_t w = widths[pick(0, 3)];
    const std::uint64_t left = rows - value.size();
    if (left >= 3 && pick(0, 2) == 0) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(pick(3, 300), left));
      const std::uint64_t v = pick(0, 3) == 0 ? 0 : pick(0, below - 1);
      out = concat({out, repeat(w, v, n)});
      ++repeats;
      for (std::uint32_t i = 0; i < n; ++i) {
        value.push_back(v);
        repeat_of.push_back(repeats);
      }
    } else {
      std::vector<std::uint64_t> vs(std::min<std::uint64_t>(pick(1, 60), left));
      for (auto& v : vs) {
        v = pick(0, below - 1);
        value.push_back(v);
        repeat_of.push_back(0);
      }
      out = concat({out, singles(w, vs)});
    }
  }
  return out;
}

std::vector<RowMask> random_masks(std::mt19937_64& rng, std::uint64_t rows) {
  std::vector<RowMask> masks = {RowMask::all(rows)};
  for (int density : {2, 20, 200}) {
    std::set<std::uint64_t> selected;
    std::uint64_t r = std::uniform_int_distribution<std::uint64_t>(0, 5)(rng);
    while (r < rows) {
      const std::uint64_t n = std::uniform_int_distribution<std::uint64_t>(1, density)(rng);
      for (std::uint64_t i = r; i < std::min(rows, r + n); ++i) selected.insert(i);
      r += n + std::uniform_int_distribution<std::uint64_t>(1, density)(rng);
    }
    masks.push_back(rows_mask(rows, selected));
  }
  return masks;
}

// Columns longer than the first decoded chunk (numbers, delta kinds, dictionary ids, direct texts)
// read through every mask kind and several chunk capacities give the runs a reading of every row
// gives.
TEST(ColumnValueSources, LongColumnsEqualAReadingOfEveryRow) {
  std::mt19937_64 rng(0xc01);
  constexpr std::uint64_t kRows = 6000;
  std::vector<std::uint64_t> value, repeat_of;
  const Bytes numbers_stream = random_stream(rng, kRows, value, repeat_of);
  std::vector<std::uint64_t> lengths, length_repeat;
  const Bytes lengths_stream = random_stream(rng, kRows, lengths, length_repeat, 4);
  std::string text;
  std::vector<std::string> row_text;
  for (std::uint64_t r = 0; r < kRows; ++r) {
    std::string t;
    for (std::uint64_t i = 0; i < lengths[r]; ++i) t += static_cast<char>('a' + (r + i) % 26);
    row_text.push_back(t);
    text += t;
  }
  std::vector<std::uint64_t> entry_lengths;
  std::string entries;
  for (int i = 0; i < 100; ++i) {
    const std::string e = "e" + std::to_string(i);
    entry_lengths.push_back(e.size());
    entries += e;
  }
  Column c({numbers_stream, lengths_stream, text_bytes(text), singles(1, entry_lengths),
            text_bytes(entries)});

  NaiveRows plain, dict, direct_texts;
  std::map<V, NaiveRows> deltas;
  std::uint64_t sum = 0;
  for (std::uint64_t r = 0; r < kRows; ++r) {
    const std::uint64_t own = 1'000'000 + r;
    plain.values.push_back(std::to_string(value[r]));
    plain.groups.push_back(repeat_of[r] ? repeat_of[r] : own);
    dict.values.push_back("\"e" + std::to_string(value[r]) + "\"");
    dict.groups.push_back(plain.groups.back());
    direct_texts.values.push_back("\"" + row_text[r] + "\"");
    direct_texts.groups.push_back(own);
    sum += value[r];
    for (V v : {V::DeltaUnsignedInteger, V::DenseDeltaUnsignedInteger, V::DeltaSignedInteger}) {
      deltas[v].values.push_back(std::to_string(sum));
      deltas[v].groups.push_back(repeat_of[r] && value[r] == 0 ? repeat_of[r] : own);
    }
  }

  std::vector<std::pair<ColumnDescriptor, const NaiveRows*>> columns;
  columns.emplace_back(numbers(V::UnsignedInteger, std::nullopt, c.streams.id(0), kRows), &plain);
  columns.emplace_back(numbers(V::SignedInteger, std::nullopt, c.streams.id(0), kRows), &plain);
  for (auto& [v, naive] : deltas)
    columns.emplace_back(numbers(v, std::nullopt, c.streams.id(0), kRows), &naive);
  columns.emplace_back(dictionary(V::DictionaryString, std::nullopt, c.streams.id(0),
                                  c.streams.id(3), c.streams.id(4)),
                       &dict);
  columns.emplace_back(direct(V::DirectString, std::nullopt, c.streams.id(1), c.streams.id(2)),
                       &direct_texts);
  const std::vector<RowMask> masks = random_masks(rng, kRows);
  for (std::size_t k = 0; k < columns.size(); ++k) {
    for (std::size_t m = 0; m < masks.size(); ++m) {
      const std::vector<std::string> expected = columns[k].second->runs(masks[m]);
      for (std::uint64_t capacity : {1, 7, 128}) {
        SCOPED_TRACE("column " + std::to_string(k) + " mask " + std::to_string(m) + " capacity " +
                     std::to_string(capacity));
        EXPECT_EQ(c.read(columns[k].first, masks[m], capacity), expected);
      }
    }
  }

  // A running sum leaving its range far past the first chunk is the overflow error: 96 bits
  // (two differences of 2^95, 16 bytes wide) and, for the dense kind, 64 bits.
  const Bytes ones = singles(1, std::vector<std::uint64_t>(1000, 1));
  Bytes wide = singles(16, {0, 0});
  wide[2 + 11] = 0x80;
  wide[2 + 16 + 11] = 0x80;
  Column over({concat({ones, wide}), concat({ones, singles(8, {UINT64_MAX})})});
  const std::pair<V, std::size_t> overflows[] = {
      {V::DeltaUnsignedInteger, 0}, {V::DeltaSignedInteger, 0}, {V::DenseDeltaUnsignedInteger, 1}};
  for (auto [v, stream] : overflows) {
    const std::uint64_t rows = 1002 - stream;
    const auto got =
        over.read(numbers(v, std::nullopt, over.streams.id(stream), rows), RowMask::all(rows));
    ASSERT_EQ(got.size(), rows);
    EXPECT_EQ(got[999], "999+1=1000");
    EXPECT_EQ(got.back(), "error: delta overflow");
  }
}

// Dictionary columns far longer than the first chunk of ids, every row selected or not: ids of
// one and two bytes (read a stretch at a time) and of four, repeats between them, over entries
// that are borrowed strings, numbers, or documents that own their members; an id past the
// entries far beyond the first chunk keeps the runs before it and is the missing-offset error.
TEST(ColumnValueSources, DictionaryIdsPastTheFirstChunkGiveTheirEntries) {
  std::mt19937_64 rng(0xd1c7);
  constexpr std::uint64_t kRows = 7000;
  constexpr std::uint64_t kEntries = 300;
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  // The ids: stretches of singles of width 1 (ids below 256), 2 and 4, and repeats.
  std::vector<std::uint64_t> ids, groups;
  Bytes id_stream;
  while (ids.size() < kRows) {
    const std::uint64_t left = kRows - ids.size();
    const std::size_t w = std::array<std::size_t, 4>{1, 2, 2, 4}[pick(0, 3)];
    const std::uint64_t below = w == 1 ? 256 : kEntries;
    if (left >= 3 && pick(0, 3) == 0) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(pick(3, 40), left));
      const std::uint64_t id = pick(0, below - 1);
      id_stream = concat({id_stream, repeat(w, id, n)});
      for (std::uint32_t i = 0; i < n; ++i) {
        ids.push_back(id);
        groups.push_back(ids.size() * 2);  // one group for the repeat's rows
      }
      for (std::uint32_t i = 1; i < n; ++i)
        groups[groups.size() - n + i] = groups[groups.size() - n];
    } else {
      std::vector<std::uint64_t> vs(std::min<std::uint64_t>(pick(1, 300), left));
      for (auto& v : vs) {
        v = pick(0, below - 1);
        ids.push_back(v);
        groups.push_back(ids.size() * 2 + 1);
      }
      id_stream = concat({id_stream, singles(w, vs)});
    }
  }
  // Three kinds of entries: strings, numbers, and documents mixing objects, numbers and strings.
  std::vector<std::vector<std::string>> entry_sets(3);
  for (std::uint64_t i = 0; i < kEntries; ++i) {
    entry_sets[0].push_back("\"e" + std::to_string(i) + "\"");
    entry_sets[1].push_back(std::to_string(i * 7));
    entry_sets[2].push_back(i % 3 == 0   ? "{\"k\":" + std::to_string(i) + "}"
                            : i % 3 == 1 ? std::to_string(i)
                                         : "\"s" + std::to_string(i) + "\"");
  }
  std::vector<Bytes> streams = {id_stream};
  for (const auto& set : entry_sets) {
    std::vector<std::uint64_t> lengths;
    std::string text;
    for (const std::string& e : set) {
      lengths.push_back(e.size());
      text += e;
    }
    streams.push_back(singles(1, lengths));
    streams.push_back(text_bytes(text));
  }
  // The same ids with one past the entries at row 5,000.
  std::vector<std::uint64_t> bad(ids.begin(), ids.end());
  bad[5000] = kEntries;
  Bytes bad_stream;
  for (std::size_t at = 0; at < bad.size(); at += 100)
    bad_stream =
        concat({bad_stream,
                singles(2, std::vector<std::uint64_t>(
                               bad.begin() + at, bad.begin() + std::min(bad.size(), at + 100)))});
  streams.push_back(bad_stream);
  Column c(streams);
  const std::vector<RowMask> masks = random_masks(rng, kRows);
  for (std::size_t set = 0; set < entry_sets.size(); ++set) {
    const V kind = set == 0 ? V::DictionaryString : V::DictionaryAny;
    // Strings of the string kind are written as the entries' texts without their quotes.
    const auto d = dictionary(kind, std::nullopt, c.streams.id(0), c.streams.id(1 + 2 * set),
                              c.streams.id(2 + 2 * set));
    NaiveRows naive;
    naive.groups = groups;
    for (std::uint64_t r = 0; r < kRows; ++r) {
      const std::string& e = entry_sets[set][ids[r]];
      naive.values.push_back(set == 0 ? "\"\\\"" + e.substr(1, e.size() - 2) + "\\\"\"" : e);
    }
    for (std::size_t m = 0; m < masks.size(); ++m) {
      const std::vector<std::string> expected = naive.runs(masks[m]);
      for (const std::uint64_t capacity : {1, 2, 3, 128}) {
        SCOPED_TRACE("entries " + std::to_string(set) + " mask " + std::to_string(m) +
                     " capacity " + std::to_string(capacity));
        EXPECT_EQ(c.read(d, masks[m], capacity), expected);
      }
    }
    const auto broken = dictionary(kind, std::nullopt, c.streams.id(7), c.streams.id(1 + 2 * set),
                                   c.streams.id(2 + 2 * set));
    for (const std::uint64_t capacity : {1, 3, 128}) {
      const Strs got = c.read(broken, RowMask::all(kRows), capacity);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), "error: offset is missing from dictionary") << capacity;
      if (capacity == 1) {
        ASSERT_EQ(got.size(), 5001u);
        EXPECT_EQ(got[4999].substr(0, 7), "4999+1=");
      }
    }
  }
}

// A split column's parts over more than one block of rows: one run per stretch of a part's rows,
// stretches of different parts apart however they meet; parts that share a row are corrupt.
// Parts read a word at a time: a stretch crossing words and the block boundary is one run, a
// sparse part (a list of rows) beside a dense one (a bitmap), any chunk capacity, and parts
// that meet on a row are corrupt data.
TEST(ColumnValueSources, SplitPartsOfBinSetsJoinStretchesAcrossWordsAndBlocks) {
  constexpr std::uint64_t kRows = 140'000;
  std::set<std::uint64_t> dense;
  for (std::uint64_t r = 0; r < 71; ++r) dense.insert(r);
  for (std::uint64_t r = 200; r < 4'000; r += 2) dense.insert(r);
  for (std::uint64_t r = 65'530; r < 65'546; ++r) dense.insert(r);
  dense.insert(kRows - 1);
  const std::set<std::uint64_t> sparse = {71, 73, 75, 127, 128, 65'546, 100'000};
  auto parts = [&](std::set<std::uint64_t> second) {
    std::vector<SplitValueSource::Part> out;
    out.push_back({value::Value::decimal(value::Decimal::from_u64(1)), rows_mask(kRows, dense)});
    out.push_back(
        {value::Value::decimal(value::Decimal::from_u64(2)), rows_mask(kRows, std::move(second))});
    return out;
  };
  Strs want = {"0+71=1", "71+1=2", "73+1=2", "75+1=2", "127+2=2"};
  for (std::uint64_t r = 200; r < 4'000; r += 2) want.push_back(std::to_string(r) + "+1=1");
  for (const char* run : {"65530+16=1", "65546+1=2", "100000+1=2", "139999+1=1"})
    want.push_back(run);
  for (const std::uint64_t capacity : {1, 2, 3, 128}) {
    SplitValueSource source(parts(sparse));
    EXPECT_EQ(drain(source, capacity), want) << capacity;
  }
  std::set<std::uint64_t> meeting = sparse;
  meeting.insert(3'000);
  SplitValueSource clashing(parts(meeting));
  const Strs got = drain(clashing);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "error: unexpected collision between interleaved cursors");
}

// Split parts laid out against the 64-row words and 65,536-row blocks they are read by: whole
// words of one part, words of no part, a part's stretch running over many words or into the next
// block (one run), stretches of two parts meeting at a word or block edge (two runs), one part's
// stretches apart by a block of no rows (two runs), more than two parts, row counts inside a
// word, every chunk capacity. The answer is the runs of a walk over every row.
TEST(ColumnValueSources, SplitPartsOverWholeWordsAndEdgesGiveTheRunsOfEveryRow) {
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* name;
    std::uint64_t rows;
    std::vector<Ranges> parts;  // each part's rows as [start, end) ranges
  };
  constexpr std::uint64_t B = kBinBlockRows;
  std::vector<Case> cases = {
      {"whole words of one part, in turn", 640, {{{0, 64}, {128, 320}}, {{64, 128}, {320, 640}}}},
      {"words of no part between", 2000, {{{0, 10}, {640, 700}}, {{1990, 2000}}}},
      {"one stretch over many words and the block edge",
       3 * B,
       {{{100, B + 200}}, {{B + 200, B + 201}, {2 * B + 5, 2 * B + 6}}}},
      {"parts meeting at word edges", 256, {{{0, 64}, {65, 127}}, {{64, 65}, {127, 256}}}},
      {"parts meeting at the block edge", 2 * B, {{{B - 64, B}}, {{B, B + 64}}}},
      {"a sparse part's stretch into a dense block",
       2 * B,
       {{{B - 6, B}, {B, 2 * B - 3}}, {{2 * B - 3, 2 * B}}}},
      {"one part apart by a block of no rows",
       3 * B,
       {{{B - 64, B}, {2 * B, 2 * B + 28}}, {{5, 6}}}},
      {"every row in turn, three parts",
       400,
       {{{0, 1}, {3, 4}, {6, 7}, {9, 10}, {300, 400}},
        {{1, 2}, {4, 5}, {7, 8}},
        {{2, 3}, {5, 6}, {8, 9}}}},
      {"sixteen parts of four rows in one word", 64, {}},
      {"a row count inside a word", 1000, {{{900, 1000}}, {{0, 900}}}},
      {"rows of a part past the row count", 1000, {{{960, 1024}}, {{0, 10}}}},
      {"a single row in each of two blocks", 2 * B + 1, {{{0, 1}}, {{2 * B, 2 * B + 1}}}},
  };
  for (std::uint64_t p = 0; p < 16; ++p) cases[8].parts.push_back({{4 * p, 4 * p + 4}});
  for (const Case& c : cases) {
    std::vector<int> owner(c.rows, -1);
    std::vector<std::set<std::uint64_t>> rows(c.parts.size());
    for (std::size_t p = 0; p < c.parts.size(); ++p)
      for (auto [start, end] : c.parts[p])
        for (std::uint64_t r = start; r < end; ++r) {
          rows[p].insert(r);
          if (r < c.rows) owner[r] = static_cast<int>(p);
        }
    Strs want;
    for (std::uint64_t r = 0; r < c.rows;) {
      std::uint64_t e = r + 1;
      while (e < c.rows && owner[e] == owner[r]) ++e;
      if (owner[r] >= 0)
        want.push_back(std::to_string(r) + "+" + std::to_string(e - r) + "=" +
                       std::to_string(owner[r] + 1));
      r = e;
    }
    for (const std::uint64_t capacity : {1, 2, 3, 128}) {
      std::vector<SplitValueSource::Part> parts;
      for (std::size_t p = 0; p < rows.size(); ++p)
        parts.push_back(
            {value::Value::decimal(value::Decimal::from_u64(p + 1)), rows_mask(c.rows, rows[p])});
      SplitValueSource source(std::move(parts));
      EXPECT_EQ(drain(source, capacity), want) << c.name << ", capacity " << capacity;
    }
  }
  // Written out: the whole words in turn and the stretch across the block edge.
  auto two = [](std::uint64_t rows, std::set<std::uint64_t> first, std::set<std::uint64_t> second) {
    std::vector<SplitValueSource::Part> parts;
    parts.push_back({value::Value::decimal(value::Decimal::from_u64(1)), rows_mask(rows, first)});
    parts.push_back({value::Value::decimal(value::Decimal::from_u64(2)), rows_mask(rows, second)});
    return parts;
  };
  SplitValueSource words(two(640, range_set(0, 64), range_set(64, 640)));
  EXPECT_EQ(drain(words, 1), (Strs{"0+64=1", "64+576=2"}));
  SplitValueSource edge(two(2 * B, range_set(B - 3, B + 3), range_set(B + 3, B + 4)));
  EXPECT_EQ(drain(edge, 1), (Strs{"65533+6=1", "65539+1=2"}));
}

TEST(ColumnValueSources, SplitPartsGiveTheirStretchesInRowOrder) {
  std::mt19937_64 rng(0x5b11);
  constexpr std::uint64_t kRows = 140'000;
  std::vector<int> part_of(kRows, -1);
  for (std::uint64_t r = 0; r < kRows;) {
    const std::uint64_t n = std::uniform_int_distribution<std::uint64_t>(1, 4000)(rng);
    const int part = static_cast<int>(std::uniform_int_distribution<int>(-1, 2)(rng));
    for (std::uint64_t i = r; i < std::min(kRows, r + n); ++i) part_of[i] = part;
    r += n;
  }
  // Rows 65,530 .. 65,545 in part 0 whatever the draw: a stretch across the block boundary.
  for (std::uint64_t r = 65'530; r < 65'546; ++r) part_of[r] = 0;
  std::vector<Bytes> streams;
  NaiveRows naive;
  for (int part = 0; part < 3; ++part) {
    std::vector<std::uint64_t> bytes(kRows / 8, 0);
    for (std::uint64_t r = 0; r < kRows; ++r)
      if (part_of[r] == part) bytes[r / 8] |= std::uint64_t{1} << (r % 8);
    streams.push_back(singles(1, std::vector<std::uint64_t>(bytes.begin(), bytes.begin() + 2048)));
    for (std::size_t at = 2048; at < bytes.size(); at += 2048)
      streams.back() = concat(
          {streams.back(),
           singles(1, std::vector<std::uint64_t>(
                          bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 2048)))});
  }
  // A part meeting part 1 on one row.
  std::vector<std::uint64_t> clash(kRows / 8, 0);
  for (std::uint64_t r = 0; r < kRows; ++r)
    if (part_of[r] == 1) {
      clash[r / 8] |= std::uint64_t{1} << (r % 8);
      break;
    }
  streams.push_back(
      concat({singles(1, std::vector<std::uint64_t>(clash.begin(), clash.begin() + 2048))}));
  for (std::size_t at = 2048; at < clash.size(); at += 2048)
    streams.back() = concat(
        {streams.back(),
         singles(1, std::vector<std::uint64_t>(
                        clash.begin() + at, clash.begin() + std::min(clash.size(), at + 2048)))});
  for (std::uint64_t r = 0; r < kRows; ++r) {
    naive.values.push_back(part_of[r] < 0 ? "" : std::to_string(part_of[r]));
    naive.groups.push_back(static_cast<std::uint64_t>(part_of[r] + 1));
  }
  Column c(streams);
  auto split_of = [&](std::vector<std::size_t> ids) {
    std::vector<SplitDescriptorPart> parts;
    for (std::size_t i = 0; i < ids.size(); ++i)
      parts.push_back({value::Value::decimal(value::Decimal::from_u64(i == 3 ? 9 : i)),
                       c.streams.id(ids[i]), 0});
    return ColumnDescriptor(V::Split, ColumnDescriptor::Payload(std::in_place_type<SplitDescriptor>,
                                                                SplitDescriptor{std::move(parts)}));
  };
  const ColumnDescriptor split = split_of({0, 1, 2});
  for (const RowMask& mask : random_masks(rng, kRows)) {
    std::set<std::uint64_t> rows = rows_of(mask);
    std::erase_if(rows, [&](std::uint64_t r) { return part_of[r] < 0; });
    const auto expected = naive.runs(rows_mask(kRows, rows));
    for (std::uint64_t capacity : {1, 128}) EXPECT_EQ(c.read(split, mask, capacity), expected);
  }
  const auto clashing = c.read(split_of({0, 1, 2, 3}), RowMask::all(kRows));
  ASSERT_FALSE(clashing.empty());
  EXPECT_EQ(clashing.back(), "error: unexpected collision between interleaved cursors");
}

TEST(ColumnValueSources, CutOrCorruptedStreamsAnswerErrors) {
  std::vector<std::uint64_t> values;
  for (int i = 0; i < 40; ++i) values.push_back(static_cast<std::uint64_t>(i * 37 % 300));
  const Bytes data = concat({repeat(2, 300, 30), singles(2, values), repeat(0, 0, 5)});
  const Bytes lengths = concat({repeat(1, 2, 20), singles(1, {1, 3, 0, 2})});
  const Bytes text = text_bytes(std::string(50, 'a'));
  std::mt19937 rng(51);
  for (int round = 0; round < 200; ++round) {
    Bytes d = data, l = lengths;
    Bytes& target = round % 2 ? d : l;
    if (round % 3 == 0) {
      target.resize(rng() % target.size());
    } else {
      target[rng() % target.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    if (target.empty()) target.push_back(0x80);
    Column c(
        {d, l, text, singles(1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03})});
    const RowMask masks[] = {RowMask::all(75), rows_mask(75, {0, 3, 31, 70, 74})};
    for (const RowMask& m : masks) {
      for (V v : {V::UnsignedInteger, V::SignedDecimal, V::DeltaSignedInteger,
                  V::DenseDeltaUnsignedInteger}) {
        (void)c.read(numbers(v, std::nullopt, c.streams.id(0), 75), m);
        (void)c.read(numbers(v, c.streams.id(3), c.streams.id(0), 75), m);
      }
      (void)c.read(dictionary(V::DictionaryAny, std::nullopt, c.streams.id(0), c.streams.id(1),
                              c.streams.id(2)),
                   m);
      (void)c.read(direct(V::DirectAny, c.streams.id(3), c.streams.id(1), c.streams.id(2)), m);
      (void)c.read(direct(V::DirectString, std::nullopt, c.streams.id(0), c.streams.id(2)), m);
    }
  }
}

// Split parts whose bit streams are cut or have a byte changed at random offsets: the source
// answers an error value or runs inside the column's rows, in row order and apart, at any chunk
// capacity and under any mask.
TEST(ColumnValueSources, SplitPartsOverCutOrCorruptedBitStreamsStayInsideTheColumn) {
  constexpr std::uint64_t kRows = 300;
  std::vector<std::uint64_t> first((kRows + 7) / 8, 0), second((kRows + 7) / 8, 0);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    if (r < 100 ? r % 3 == 0 : r >= 160 && r < 240) first[r / 8] |= std::uint64_t{1} << (r % 8);
    if (r < 100 ? r % 3 == 1 : r >= 240) second[r / 8] |= std::uint64_t{1} << (r % 8);
  }
  const Bytes bits[] = {
      concat({singles(1, first)}),
      concat({repeat(1, 0, 5),
              singles(1, std::vector<std::uint64_t>(second.begin() + 5, second.end()))})};
  std::mt19937 rng(0x5c17);
  std::uint64_t errors = 0;
  for (int round = 0; round < 300; ++round) {
    Bytes streams[] = {bits[0], bits[1]};
    Bytes& target = streams[round % 2];
    if (round % 3 == 0) {
      target.resize(rng() % target.size());
    } else {
      target[rng() % target.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    if (target.empty()) target.push_back(0x80);
    Column c({streams[0], streams[1]});
    std::vector<SplitDescriptorPart> parts;
    parts.push_back({value::Value::decimal(value::Decimal::from_u64(1)), c.streams.id(0), 0});
    parts.push_back({value::Value::decimal(value::Decimal::from_u64(2)), c.streams.id(1), 0});
    const ColumnDescriptor split(V::Split,
                                 ColumnDescriptor::Payload(std::in_place_type<SplitDescriptor>,
                                                           SplitDescriptor{std::move(parts)}));
    for (const RowMask& mask : {RowMask::all(kRows), rows_mask(kRows, range_set(50, 280))}) {
      for (const std::uint64_t capacity : {1, 128}) {
        const Strs got = c.read(split, mask, capacity);
        std::uint64_t next = 0;
        for (const std::string& run : got) {
          if (run.starts_with("error: ")) {
            ++errors;
            EXPECT_EQ(&run, &got.back());
            break;
          }
          const std::uint64_t start = std::stoull(run);
          const std::uint64_t count = std::stoull(run.substr(run.find('+') + 1));
          EXPECT_GE(start, next) << run;
          EXPECT_GE(count, 1u) << run;
          EXPECT_LE(start + count, kRows) << run;
          next = start + count;
        }
      }
    }
  }
  EXPECT_GT(errors, 0u);
}

}  // namespace
}  // namespace oskel::columns
