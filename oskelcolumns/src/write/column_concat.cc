#include "oskel/columns/write/column_concat.h"

#include <boost/unordered/unordered_flat_set.hpp>
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "oskel/columns/eval/column_expression_conversion.h"
#include "oskel/columns/read/chunk/column_value_sources.h"
#include "oskel/columns/read/descriptor/column_data_error.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/columns/read/rle/rle_data_reader.h"
#include "oskel/columns/restrict/processing.h"
#include "oskel/std/platform/random.h"
#include "oskel/value/json/write.h"

namespace oskel::columns {

namespace {

constexpr std::uint64_t kRunsPerChunk = 256;

std::unexpected<ConcatFailure> failed(Error cause, std::optional<std::size_t> source) {
  return std::unexpected(ConcatFailure{std::move(cause), source});
}

std::string display(const ColumnPathBuf& path) {
  if (path.kind == ColumnPathBuf::Kind::System) {
    if (path.name == kTimestampColumn) return "timestamp(id())";
    if (path.name == kSequenceColumn) return "sequence(id())";
    return "sys('" + path.name + "')";
  }
  std::string out = "this";
  for (const std::string& s : path.path) {
    out += '.';
    out += s;
  }
  return out;
}

// The descriptor of the column at exactly `path` (null when the span has no such column), held
// by the context's resolution of the path.
struct FoundColumn {
  SharedLogicalColumn owner;
  const ColumnDescriptor* descriptor = nullptr;
};
Result<FoundColumn> column_at(ColumnSpanReadContext& context, const ColumnPathBuf& path) {
  FoundColumn out{OSKEL_TRY(context.resolve_logical_column(path)), nullptr};
  if (const LogicalColumn::Single* single = out.owner->single())
    out.descriptor = &single->descriptor;
  if (const LogicalColumn::Merged* merged = out.owner->merged(); merged && merged->exact)
    out.descriptor = &*merged->exact;
  return out;
}

// Calls f(start_row, count, value) for every run of the column over all `rows` rows.
template <class F>
Result<void> for_each_run(const ColumnDescriptor& column, ColumnSpanReadContext& context,
                          std::uint64_t rows, F&& f) {
  const RowMask mask = RowMask::all(rows);
  BoxedRunSource source = OSKEL_TRY(open_column_chunk_source(column, context, mask));
  ValueChunk chunk(kRunsPerChunk);
  for (;;) {
    chunk.clear();
    const bool exhausted = OSKEL_TRY(source->fill(chunk));
    while (!chunk.empty()) {
      ValueRun run = chunk.take();
      OSKEL_TRY(f(run.start_row, run.row_count, run.item));
    }
    if (exhausted) return {};
  }
}

std::optional<std::uint64_t> as_u64(const value::Value& v) {
  if (v.is_uint128()) {
    const u128 x = v.as_uint128();
    if (x > UINT64_MAX) return std::nullopt;
    return static_cast<std::uint64_t>(x);
  }
  if (!v.is_decimal()) return std::nullopt;
  const Decimal stored = v.as_decimal();
  // Keys are written as whole numbers: only another form needs normalising.
  if (stored.scale() == 0 && !stored.negative()) {
    if (stored.coefficient() > UINT64_MAX) return std::nullopt;
    return static_cast<std::uint64_t>(stored.coefficient());
  }
  const Decimal d = stored.normalized();
  if (d.scale() != 0 || (d.negative() && !d.is_zero())) return std::nullopt;
  if (d.coefficient() > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(d.coefficient());
}

// Appends x + s, x + 2s, .. (x - s, .. when `down`) for `count` rows, none of which leaves 64 bits.
void add_steps(std::vector<std::uint64_t>& out, std::uint64_t x, std::uint64_t s, bool down,
               std::uint64_t count) {
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(count));
  std::uint64_t* p = out.data() + at;
  const std::uint64_t step = down ? 0 - s : s;  // wrapping: the sums stay in range
  for (std::size_t k = 0; k < count; ++k) p[k] = x + step * (k + 1);
}

// The values of an integer delta key column, summed as its reader sums them (`IntegerDelta`),
// each of which must be a whole number below 2^64; past `expected` values only the count goes on.
template <NumericKind K>
Result<void> read_integer_deltas(ColumnSpanReadContext& context, const NumericDescriptor& d,
                                 std::uint64_t expected, const ColumnPathBuf& path,
                                 std::vector<std::uint64_t>& out) {
  StreamCursor data = OSKEL_TRY(StreamCursor::open(context.span(), d.values));
  std::optional<BitRunReader> present;
  if (d.presence) present.emplace(OSKEL_TRY(StreamCursor::open(context.span(), *d.presence)));
  DecodedRuns<DecimalValues<K>> runs =
      OSKEL_TRY(fill_chunk_values_from_reader(ChunkValueDecoder<DecimalValues<K>>(
          std::move(data), std::move(present), RowMask::all(expected))));
  IntegerDelta<K> running;
  const auto current = [&]() -> Result<std::uint64_t> {
    if (running.x < 0 || running.x > static_cast<i128>(UINT64_MAX))
      return fail(ColumnDataError::incompatible_value(display(path)).to_error());
    return static_cast<std::uint64_t>(running.x);
  };
  bool over = false;
  while (OSKEL_TRY(runs.ready())) {
    const RowRun<Decimal> run = runs.take();
    if (over || out.size() + run.row_count > expected) {
      over = true;
      continue;
    }
    if (run.item.is_zero()) {
      out.insert(out.end(), static_cast<std::size_t>(run.row_count), OSKEL_TRY(current()));
      continue;
    }
    // The sums move one way: when the last is in range, so is every one before it, and they are
    // added up here without a check each. Otherwise row by row, to the first fault.
    if (IntegerDelta<K> end = running; end.add_times(run.item, run.row_count) && end.x >= 0 &&
                                       end.x <= static_cast<i128>(UINT64_MAX) &&
                                       run.item.coefficient() <= UINT64_MAX) {
      const auto step = static_cast<std::uint64_t>(run.item.coefficient());
      add_steps(out, static_cast<std::uint64_t>(running.x), step, run.item.negative(),
                run.row_count);
      running = end;
      continue;
    }
    for (std::uint64_t k = 0; k < run.row_count; ++k) {
      OSKEL_TRY(running.add(run.item));
      out.push_back(OSKEL_TRY(current()));
    }
  }
  if (over) out.resize(static_cast<std::size_t>(expected + 1));
  return {};
}

// One `sys` key column of a source: exactly `expected` unsigned integers, in row order, into `out`
// (emptied first; its memory is reused from source to source).
Result<void> read_key_column(ColumnSpanReadContext& context, std::string_view name,
                             std::uint64_t expected, std::vector<std::uint64_t>& out) {
  const ColumnPathBuf path = ColumnPathBuf::system(std::string(name));
  const FoundColumn column = OSKEL_TRY(column_at(context, path));
  if (!column.descriptor) return fail(ColumnDataError::missing_column(display(path)).to_error());
  out.clear();
  out.reserve(static_cast<std::size_t>(expected));
  if (column.descriptor->variant() == ColumnDescriptor::Variant::DenseDeltaUnsignedInteger) {
    // Differences in 64-bit arithmetic, added up here as the column's reader adds them.
    StreamCursor data =
        OSKEL_TRY(StreamCursor::open(context.span(), column.descriptor->numeric()->values));
    DecodedRuns<U64Values> runs = OSKEL_TRY(fill_chunk_values_from_reader(
        ChunkValueDecoder<U64Values>(std::move(data), std::nullopt, RowMask::all(expected))));
    detail::U64Delta running;
    bool over = false;
    while (OSKEL_TRY(runs.ready())) {
      const RowRun<std::uint64_t> run = runs.take();
      if (over || out.size() + run.row_count > expected) {
        over = true;
        continue;
      }
      if (run.item == 0) {
        out.insert(out.end(), static_cast<std::size_t>(run.row_count), running.x);
        continue;
      }
      // Without overflow at the run's end there is none before it.
      if (std::uint64_t end = 0; !__builtin_mul_overflow(run.item, run.row_count, &end) &&
                                 !__builtin_add_overflow(running.x, end, &end)) {
        add_steps(out, running.x, run.item, false, run.row_count);
        running.x = end;
        continue;
      }
      for (std::uint64_t k = 0; k < run.row_count; ++k) {
        OSKEL_TRY(running.add(run.item));
        out.push_back(running.x);
      }
    }
    if (over) out.resize(static_cast<std::size_t>(expected + 1));
  } else if (column.descriptor->variant() == ColumnDescriptor::Variant::DeltaUnsignedInteger) {
    OSKEL_TRY(read_integer_deltas<NumericKind::Unsigned>(context, *column.descriptor->numeric(),
                                                         expected, path, out));
  } else if (column.descriptor->variant() == ColumnDescriptor::Variant::DeltaSignedInteger) {
    OSKEL_TRY(read_integer_deltas<NumericKind::Signed>(context, *column.descriptor->numeric(),
                                                       expected, path, out));
  } else {
    OSKEL_TRY(for_each_run(
        *column.descriptor, context, expected,
        [&](std::uint64_t, std::uint64_t count, const value::Value& v) -> Result<void> {
          const std::optional<std::uint64_t> n = as_u64(v);
          if (!n) return fail(ColumnDataError::incompatible_value(display(path)).to_error());
          if (out.size() + count > expected) {
            out.resize(static_cast<std::size_t>(expected + 1));
            return {};
          }
          out.insert(out.end(), static_cast<std::size_t>(count), *n);
          return {};
        }));
  }
  if (out.size() != expected)
    return fail(ColumnDataError::value_count(expected, display(path), out.size()).to_error());
  return {};
}

struct PathHash {
  std::uint64_t seed;
  std::size_t operator()(const UserColumnPath& path) const noexcept {
    std::uint64_t h = seed ^ path.size();
    for (const std::string& s : path) h = XXH3_64bits_withSeed(s.data(), s.size(), h) ^ s.size();
    return static_cast<std::size_t>(h);
  }
};

// What one source gives: its rows [first, first + kept) of `rows`.
struct SourceRows {
  std::uint64_t rows = 0;
  std::uint64_t first = 0;
  std::uint64_t kept = 0;
};

// Values for consecutive rows of one column, collected to go in with one call. A run of at most
// `kBatchedCopies` rows joins as that many copies (pushing copies one by one is pushing the run).
constexpr std::uint64_t kBatchedCopies = 16;
template <class T>
class Batch {
 public:
  static constexpr std::size_t kSize = 1024;
  bool follows(std::uint64_t row) const { return values_.empty() || row == row_ + values_.size(); }
  bool full() const { return values_.size() >= kSize; }
  void add(std::uint64_t row, const T& v, std::uint64_t copies) {
    if (values_.empty()) {
      values_.reserve(kSize + kBatchedCopies);
      row_ = row;
    }
    if (copies == 1) {
      values_.push_back(v);
    } else {
      values_.insert(values_.end(), static_cast<std::size_t>(copies), v);
    }
  }
  // Hands the values over to f(first row, values) and empties the batch.
  template <class F>
  Result<void> flush(F&& f) {
    if (values_.empty()) return {};
    Result<void> done = f(row_, std::span<const T>(values_));
    values_.clear();
    return done;
  }

 private:
  std::vector<T> values_;
  std::uint64_t row_ = 0;
};

// Pushes `count` copies of the node at `row` into the column, starting it when it has none.
Result<void> push_run(std::optional<ColumnBuffer>& buffer, std::uint64_t row, std::uint64_t count,
                      const JsonInput& node) {
  if (buffer) return buffer->push_repeated(row, count, node);
  buffer.emplace(OSKEL_TRY(ColumnBuffer::create(row, node)));
  return buffer->push_repeated(row + 1, count - 1, node);
}

// A decimal read from a numeric column: into a numbers column as it is, into a text column as its
// JSON text (what pushing the value read back would give).
Result<void> push_decimal_run(std::optional<ColumnBuffer>& buffer, std::uint64_t row,
                              std::uint64_t count, const Decimal& d, std::string& text) {
  JsonInput number{json::JsonTapeKind::Number, {}};
  number.decimal = &d;
  if (buffer && buffer->form() != 0) {
    text = value::write_json_string(value::Value::decimal(d));
    number.source = text;
  }
  return push_run(buffer, row, count, number);
}

// The runs of a source column, rows [first, end) of it landing at `offset` + (row - first).
// A number goes into a numbers column as the decimal it was read as; its text is written only
// for a column that holds texts.
Result<void> push_value_runs(RunSource& source, std::uint64_t first, std::uint64_t end,
                             std::uint64_t offset, std::optional<ColumnBuffer>& buffer,
                             std::string& text, Decimal& decimal) {
  ValueChunk chunk(kRunsPerChunk);
  for (;;) {
    chunk.clear();
    const bool exhausted = OSKEL_TRY(source.fill(chunk));
    while (!chunk.empty()) {
      ValueRun run = chunk.take();
      const std::uint64_t from = std::max(run.start_row, first);
      const std::uint64_t to = std::min(run.start_row + run.row_count, end);
      if (from >= to) continue;
      const value::Value& v = run.item;
      const std::uint64_t row = offset + (from - first);
      if (v.is_decimal() && (!buffer || buffer->form() == 0)) {
        OSKEL_TRY(push_decimal_run(buffer, row, to - from, v.as_decimal(), text));
        continue;
      }
      OSKEL_TRY(push_run(buffer, row, to - from, input_of(v, text, decimal)));
    }
    if (exhausted) return {};
  }
}

// The runs of a plain numeric column, straight from its decoder: no document value is made.
template <NumericKind K>
Result<void> push_number_runs(const NumericDescriptor& d, const bytes::ColumnSpanHandle& span,
                              std::uint64_t rows, std::uint64_t first, std::uint64_t end,
                              std::uint64_t offset, std::optional<ColumnBuffer>& buffer,
                              std::string& text) {
  StreamCursor data = OSKEL_TRY(StreamCursor::open(span, d.values));
  std::optional<BitRunReader> present;
  if (d.presence) present.emplace(OSKEL_TRY(StreamCursor::open(span, *d.presence)));
  DecodedRuns<DecimalValues<K>> runs = OSKEL_TRY(fill_chunk_values_from_reader(
      ChunkValueDecoder<DecimalValues<K>>(std::move(data), std::move(present),
                                          RowMask::all(rows))));
  // Short runs into a numbers column go in as one batch of rows (`push_numbers`, the pushes
  // one by one in the same order); anything else goes in on its own after the batch.
  Batch<Decimal> batch;
  const auto push_numbers = [&](std::uint64_t at, std::span<const Decimal> values) {
    return buffer->push_numbers(at, values);
  };
  while (OSKEL_TRY(runs.ready())) {
    const RowRun<Decimal> run = runs.take();
    const std::uint64_t from = std::max(run.start_row, first);
    const std::uint64_t to = std::min(run.start_row + run.row_count, end);
    if (from >= to) continue;
    const std::uint64_t row = offset + (from - first);
    if (buffer && buffer->form() == 0 && to - from <= kBatchedCopies) {
      if (!batch.follows(row)) OSKEL_TRY(batch.flush(push_numbers));
      batch.add(row, run.item, to - from);
      if (batch.full()) OSKEL_TRY(batch.flush(push_numbers));
      continue;
    }
    OSKEL_TRY(batch.flush(push_numbers));
    OSKEL_TRY(push_decimal_run(buffer, row, to - from, run.item, text));
  }
  return batch.flush(push_numbers);
}

// Reads a numeric column's value stream whole into `values`, when the column can go as one
// batch into `buffer`: no presence stream, the target empty or a numbers column, some rows
// kept, and exactly one value a row. False otherwise, having pushed nothing.
bool read_every_row(const NumericDescriptor& d, const bytes::ColumnSpanHandle& span,
                    std::uint64_t rows, std::uint64_t first, std::uint64_t end,
                    const std::optional<ColumnBuffer>& buffer,
                    std::vector<std::uint64_t>& values) {
  if (d.presence || (buffer && buffer->form() != 0) || first >= end) return false;
  Result<StreamCursor> cursor = StreamCursor::open(span, d.values);
  if (!cursor) return false;
  RleDataReader reader(std::move(*cursor));
  // One slot more than the rows, so that a stream holding more values than rows is seen.
  values.resize(static_cast<std::size_t>(rows + 1));
  const Result<std::size_t> got = reader.read(std::span(values.data(), values.size()));
  return got && *got == rows;
}

// An unsigned integer column with a value on every row, read as 64-bit integers many at a time
// and pushed into a numbers column in one batch, as its decimals pushed one by one would go.
// False, having pushed nothing, when the column is not of that shape (a presence stream, a
// value of 2^64 or more, a stream that does not hold exactly one value per row, a text column):
// the general path then reads it and reports any fault.
Result<bool> push_whole_number_rows(const NumericDescriptor& d, const bytes::ColumnSpanHandle& span,
                                    std::uint64_t rows, std::uint64_t first, std::uint64_t end,
                                    std::uint64_t offset, std::optional<ColumnBuffer>& buffer,
                                    std::string& text, std::vector<std::uint64_t>& values) {
  if (!read_every_row(d, span, rows, first, end, buffer, values)) return false;
  std::uint64_t row = offset;
  std::span<const std::uint64_t> kept(values.data() + first, static_cast<std::size_t>(end - first));
  if (!buffer) {
    // A number starts a numbers column.
    OSKEL_TRY(push_decimal_run(buffer, row, 1, Decimal::from_u64(kept[0]), text));
    kept = kept.subspan(1);
    ++row;
  }
  OSKEL_TRY(buffer->push_whole_numbers(row, kept));
  return true;
}

// The same for a decimal column whose values' forms fit 8 bytes, carried as those forms: false
// also when a form is not the one the value is written with (the general path then reads the
// value it stands for, or reports the fault).
Result<bool> push_decimal_form_rows(const NumericDescriptor& d, const bytes::ColumnSpanHandle& span,
                                    std::uint64_t rows, std::uint64_t first, std::uint64_t end,
                                    std::uint64_t offset, std::optional<ColumnBuffer>& buffer,
                                    std::string& text, std::vector<std::uint64_t>& forms) {
  if (!read_every_row(d, span, rows, first, end, buffer, forms)) return false;
  bool canonical = true;
  for (std::size_t i = 0; i < rows; ++i) canonical &= canonical_decimal_form(forms[i]);
  if (!canonical) return false;
  std::uint64_t row = offset;
  std::span<const std::uint64_t> kept(forms.data() + first, static_cast<std::size_t>(end - first));
  if (!buffer) {
    // A number starts a numbers column.
    OSKEL_TRY(push_decimal_run(buffer, row, 1, decimal_of_form(kept[0]), text));
    kept = kept.subspan(1);
    ++row;
  }
  OSKEL_TRY(buffer->push_decimal_forms(row, kept));
  return true;
}

// The runs of a dictionary column by id. Each entry is taken in as a node once, at its first
// row; while the target stays an open dictionary of the same form, later rows of that id push the
// target's index of it directly, as pushing the entry again would.
Result<void> push_dictionary_runs(DictionaryValueSource& source, const DictionaryDescriptor& d,
                                  const bytes::ColumnSpanHandle& span, std::uint64_t first,
                                  std::uint64_t end, std::uint64_t offset,
                                  std::optional<ColumnBuffer>& buffer) {
  struct Entry {
    bool made = false;
    std::string text;
    Decimal decimal;
    JsonInput node;
  };
  const std::vector<value::Value>& entries = source.entries();
  std::vector<Entry> nodes(entries.size());  // never resized: the nodes view their own texts
  constexpr std::int64_t kUnknown = -1;
  std::vector<std::int64_t> target(entries.size(), kUnknown);
  std::size_t target_form = 0;
  Batch<std::uint64_t> batch;
  const auto push_indexes = [&](std::uint64_t at, std::span<const std::uint64_t> indexes) {
    return buffer->push_indexes(at, indexes);
  };
  // Rows [from, to) of the source holding entry `id`.
  const auto take = [&](std::uint64_t from, std::uint64_t to, std::uint64_t id) -> Result<void> {
    if (id >= entries.size()) return fail(dictionary_offset_missing());
    const std::uint64_t row = offset + (from - first);
    // Index pushes change neither the form nor the entries: the test holds for the whole batch.
    if (buffer && target[id] != kUnknown && buffer->form() == target_form &&
        buffer->dictionary_open()) {
      if (to - from > kBatchedCopies) {
        OSKEL_TRY(batch.flush(push_indexes));
        return buffer->push_index_repeated(row, to - from,
                                           static_cast<std::uint32_t>(target[id]));
      }
      if (!batch.follows(row)) OSKEL_TRY(batch.flush(push_indexes));
      batch.add(row, static_cast<std::uint64_t>(target[id]), to - from);
      if (batch.full()) OSKEL_TRY(batch.flush(push_indexes));
      return {};
    }
    OSKEL_TRY(batch.flush(push_indexes));
    Entry& e = nodes[id];
    if (!e.made) {
      e.node = input_of(entries[id], e.text, e.decimal);
      if (e.node.decimal != nullptr) e.node.decimal = &e.decimal;
      e.made = true;
    }
    OSKEL_TRY(push_run(buffer, row, to - from, e.node));
    const std::optional<std::uint32_t> index = buffer->last_index();
    if (!index) return {};
    if (buffer->form() != target_form) {
      std::fill(target.begin(), target.end(), kUnknown);
      target_form = buffer->form();
    }
    target[id] = *index;
    return {};
  };
  DecodedRuns<IdValues>& ids = source.ids();
  if (d.presence) {
    while (OSKEL_TRY(ids.ready())) {
      const RowRun<std::uint16_t> run = ids.take();
      const std::uint64_t from = std::max(run.start_row, first);
      const std::uint64_t to = std::min(run.start_row + run.row_count, end);
      if (from < to) OSKEL_TRY(take(from, to, run.item));
    }
    return batch.flush(push_indexes);
  }
  // Every row holds a value: row r holds the stream's value r, read many at a time. The source
  // has decoded its first ids already; this reads the stream from its start.
  // A stretch of ids the target already holds, while it stays an open dictionary of the same
  // form, goes in as one push of their target indexes.
  RleDataReader reader(OSKEL_TRY(StreamCursor::open(span, d.offsets)));
  std::vector<std::uint64_t> values(2048);
  std::vector<std::uint64_t> indexes(values.size());
  for (std::uint64_t row = 0; row < end;) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(values.size(), end - row));
    const std::size_t got = OSKEL_TRY(reader.read(std::span(values.data(), want)));
    std::size_t i =
        row >= first ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(got, first - row));
    while (i < got) {
      std::size_t j = i;
      if (buffer && buffer->form() == target_form && buffer->dictionary_open()) {
        for (; j < got; ++j) {
          const std::uint64_t id = values[j];
          if (id >= target.size() || target[id] == kUnknown) break;
          indexes[j - i] = static_cast<std::uint64_t>(target[id]);
        }
      }
      const std::uint64_t at = row + i;
      if (j > i) {
        OSKEL_TRY(batch.flush(push_indexes));
        OSKEL_TRY(buffer->push_indexes(offset + (at - first), std::span(indexes.data(), j - i)));
        i = j;
        continue;
      }
      OSKEL_TRY(take(at, at + 1, values[i]));
      ++i;
    }
    row += got;
    if (got < want) break;
  }
  return batch.flush(push_indexes);
}

}  // namespace

JsonInput input_of(const value::Value& v, std::string& text, Decimal& decimal) {
  if (v.is_null()) return JsonInput::null();
  if (v.is_bool()) return JsonInput::boolean_value(v.as_bool());
  if (v.is_string()) {
    text = quote_json_string(v.as_str());
    return JsonInput::string(text, text.find('\\') != std::string::npos);
  }
  text = value::write_json_string(v);
  if (v.is_object()) return JsonInput{json::JsonTapeKind::Object, text};
  if (v.is_array()) return JsonInput{json::JsonTapeKind::Array, text};
  JsonInput number = JsonInput::number(text);
  if (v.is_decimal()) {
    decimal = v.as_decimal();
    number.decimal = &decimal;
  }
  return number;
}

Result<RecordColumns, ConcatFailure> concat_span_columns(std::span<const ConcatSource> sources) {
  std::vector<std::unique_ptr<ColumnSpanReadContext>> contexts;
  contexts.reserve(sources.size());
  for (const ConcatSource& s : sources)
    contexts.push_back(std::make_unique<ColumnSpanReadContext>(*s.span));

  // Row counts.
  std::vector<SourceRows> counts(sources.size());
  const ColumnPathBuf statistics = ColumnPathBuf::system(std::string(kStatisticsColumn));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto column = bytes::ColumnSpanReader::read_column_by_path(*sources[i].span, statistics);
    if (!column) return failed(column.error().to_error(), i);
    if (!*column) return failed(ColumnDataError::missing_column("sys_statistics").to_error(), i);
    auto rows = column_span_row_count(*sources[i].span);
    if (!rows) return failed(std::move(rows).error(), i);
    counts[i].rows = *rows;
  }

  // Keys, and the stretch of each source's rows its kept id range holds.
  RecordColumnsBuilder out;
  std::vector<std::uint64_t> timestamps;
  std::vector<std::uint64_t> sequences;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (auto read = read_key_column(*contexts[i], kTimestampColumn, counts[i].rows, timestamps);
        !read)
      return failed(std::move(read).error(), i);
    if (auto read = read_key_column(*contexts[i], kSequenceColumn, counts[i].rows, sequences);
        !read)
      return failed(std::move(read).error(), i);
    bool started = false;
    for (std::uint64_t r = 0; r < counts[i].rows; ++r) {
      const u128 id = make_u128(timestamps[r], sequences[r]);
      if (id < sources[i].start || id >= sources[i].end) {
        if (started) break;
        continue;
      }
      if (!started) {
        started = true;
        counts[i].first = r;
      }
      ++counts[i].kept;
    }
    const auto first = static_cast<std::size_t>(counts[i].first);
    const auto kept = static_cast<std::size_t>(counts[i].kept);
    if (auto added = out.add_key_rows(std::span(sequences).subspan(first, kept),
                                      std::span(timestamps).subspan(first, kept));
        !added)
      return failed(std::move(added).error(), i);
  }

  // Document columns: every `usr` path of any source, each over every source in turn.
  boost::unordered_flat_set<UserColumnPath, PathHash> paths(0, PathHash{platform::random_u64()});
  std::vector<UserColumnPath> order;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto visited = bytes::visit_series_columns(
        *sources[i].span, ColumnPathBuf::user({}),
        [&](const ColumnPathBuf& path, std::optional<bytes::ColumnSpanReader>& reader)
            -> Result<bool> {
          if (reader && path.kind == ColumnPathBuf::Kind::Path && !path.path.empty() &&
              paths.insert(path.path).second)
            order.push_back(path.path);
          return true;
        });
    if (!visited) return failed(visited.error().to_error(), i);
  }
  std::string text;
  Decimal decimal;
  std::vector<std::uint64_t> scratch;
  for (const UserColumnPath& segments : order) {
    const ColumnPathBuf path = ColumnPathBuf::user(segments);
    std::optional<ColumnBuffer> buffer;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const SourceRows& c = counts[i];
      auto pushed = [&]() -> Result<void> {
        if (c.kept == 0) return {};
        const FoundColumn column = OSKEL_TRY(column_at(*contexts[i], path));
        if (!column.descriptor) return {};
        const ColumnDescriptor& descriptor = *column.descriptor;
        const std::uint64_t end = c.first + c.kept;
        const bytes::ColumnSpanHandle& span = *sources[i].span;
        using V = ColumnDescriptor::Variant;
        switch (descriptor.variant()) {
          case V::UnsignedInteger:
            if (OSKEL_TRY(push_whole_number_rows(*descriptor.numeric(), span, c.rows, c.first, end,
                                                 offset, buffer, text, scratch)))
              return {};
            return push_number_runs<NumericKind::Unsigned>(*descriptor.numeric(), span, c.rows,
                                                           c.first, end, offset, buffer, text);
          case V::SignedInteger:
            return push_number_runs<NumericKind::Signed>(*descriptor.numeric(), span, c.rows,
                                                         c.first, end, offset, buffer, text);
          case V::SignedDecimal:
            if (OSKEL_TRY(push_decimal_form_rows(*descriptor.numeric(), span, c.rows, c.first, end,
                                                 offset, buffer, text, scratch)))
              return {};
            return push_number_runs<NumericKind::Decimal>(*descriptor.numeric(), span, c.rows,
                                                          c.first, end, offset, buffer, text);
          default: break;
        }
        const RowMask mask = RowMask::all(c.rows);
        BoxedRunSource source = OSKEL_TRY(open_column_chunk_source(descriptor, *contexts[i], mask));
        if (descriptor.dictionary() != nullptr) {
          if (auto* ids = dynamic_cast<DictionaryValueSource*>(source.get()))
            return push_dictionary_runs(*ids, *descriptor.dictionary(), span, c.first, end,
                                        offset, buffer);
        }
        return push_value_runs(*source, c.first, end, offset, buffer, text, decimal);
      }();
      if (!pushed) return failed(std::move(pushed).error(), i);
      offset += c.kept;
    }
    if (buffer) {
      if (auto added = out.add_column(segments, std::move(*buffer)); !added)
        return failed(std::move(added).error(), std::nullopt);
    }
  }
  auto finished = std::move(out).finish();
  if (!finished) return failed(std::move(finished).error(), std::nullopt);
  return std::move(*finished);
}

}  // namespace oskel::columns
