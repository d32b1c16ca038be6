#pragma once

// The run sources of single physical columns: decoded runs (chunk_value_decoder.h) become runs of
// document values, one kind of source per column encoding.
//
// Plain numbers and dictionary ids are decoded for the selected rows only, and keep the decoder's
// runs: a value repeated over many rows is one run. Delta-encoded numbers and direct texts are
// decoded for every present row and the source applies the mask: every difference is added and
// every text stepped over, but only selected rows are emitted (texts of other rows are never
// parsed). A mask source gives one fixed value on every selected row.
//
// The first chunk of decoded runs is decoded when a source is opened (so that a column that cannot
// be read fails there); the runs after it go straight from the decoder into the caller's chunk,
// each value built in its slot, wherever the rows are all selected (numbers and dictionary ids
// under any mask).
//
// String values borrow the span's mapped bytes (dictionary entries and row texts alike): they
// stay valid while the span's reading context lives.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/columns/encodings/delta_numeric.h"
#include "oskel/columns/read/chunk/chunk_value_decoder.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/chunk/run_source.h"
#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/columns/read/stream/stream_cursor.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

// "offset is missing from dictionary".
Error dictionary_offset_missing();

// The runs after the first chunk are decoded straight into the caller's chunk through one of
// these emitters (`PushDecodedRun`), each value built where it is stored.

// A copy of a value for another run: decimals and borrowed strings in line, the rest cloned.
[[gnu::always_inline]] inline value::Value copy_value(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::Decimal: return value::Value::decimal(v.as_decimal());
    case value::Kind::StrView: return value::Value::str_view(v.as_str(), v.needs_escape());
    default: return v.clone();
  }
}

// A copy of a value that owns nothing (a decimal or a borrowed string): its bytes, as
// `Value::clone` copies such a value, without a look at its kind.
[[gnu::always_inline]] inline value::Value copy_unowned(const value::Value& v) {
  value::Value out;
  std::memcpy(static_cast<void*>(&out), static_cast<const void*>(&v), sizeof out);
  return out;
}
// Whether every value is a decimal or a borrowed string (`copy_unowned` copies them).
bool all_unowned(const std::vector<value::Value>& values);

// A decimal per run.
struct DecimalValueRuns : EmitFailure {
  [[gnu::always_inline]] std::uint64_t operator()(ValueChunk& chunk, std::uint64_t start,
                                                  std::uint64_t count, value::Decimal d) {
    chunk.push_made(start, count, [&] { return value::Value::decimal(d); });
    return count;
  }
};

// A dictionary entry per run, by id: borrowed strings are copied as the view they are, in line;
// other entries are cloned.
struct DictionaryEntryRuns : EmitFailure {
  DictionaryEntryRuns(const std::vector<value::Value>* e, bool u) : entries(e), unowned(u) {}
  const std::vector<value::Value>* entries;
  bool unowned;  // every entry is copied as its bytes (`all_unowned`)
  [[gnu::always_inline]] std::uint64_t operator()(ValueChunk& chunk, std::uint64_t start,
                                                  std::uint64_t count, std::uint16_t id) {
    if (id >= entries->size()) [[unlikely]]
      return failed(dictionary_offset_missing());
    const value::Value& entry = (*entries)[id];
    chunk.push_made(
        start, count, [&]() __attribute__((always_inline)) { return copy_value(entry); });
    return count;
  }
  // A stretch of `n` ids of `W` bytes on rows from `row`, one run each: the entries and the
  // chunk's end are held in registers for the whole stretch, and entries that own nothing are
  // copied without a look at their kind.
  template <std::size_t W>
  requires(W == 1 || W == 2)
      [[gnu::always_inline]] bool singles(ValueChunk& chunk, const std::uint8_t* at,
                                          std::uint64_t row, std::uint64_t n) {
    const value::Value* e = entries->data();
    const std::size_t size = entries->size();
    ValueChunk::Appender out(chunk);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint16_t id = IdValues::fixed<W>(at + i * W);
      if (id >= size) [[unlikely]] {
        failed(dictionary_offset_missing());
        return false;
      }
      const value::Value& entry = e[id];
      if (unowned) {
        out.push_made(
            row + i, 1, [&]() __attribute__((always_inline)) { return copy_unowned(entry); });
      } else {
        out.push_made(
            row + i, 1, [&]() __attribute__((always_inline)) { return copy_value(entry); });
      }
    }
    return true;
  }
};

template <NumericKind K>
class NumberValueSource final : public RunSource {
 public:
  explicit NumberValueSource(DecodedRuns<DecimalValues<K>> runs) : runs_(std::move(runs)) {}
  Result<bool> fill(ValueChunk& chunk) override {
    while (runs_.buffered()) {
      if (!chunk.has_capacity()) return false;
      auto run = runs_.take();
      chunk.push_made(run.start_row, run.row_count,
                      [&] { return value::Value::decimal(run.item); });
    }
    DecimalValueRuns emit;
    return runs_.decode_rest_into(chunk, emit);
  }

 private:
  DecodedRuns<DecimalValues<K>> runs_;
};

// The entries of a dictionary by id: parsed documents for the any kind (each run gets a copy),
// borrowed strings for the string kind.
class DictionaryValueSource final : public RunSource {
 public:
  DictionaryValueSource(DecodedRuns<IdValues> ids, std::vector<value::Value> entries)
      : ids_(std::move(ids)), entries_(std::move(entries)), unowned_(all_unowned(entries_)) {}
  Result<bool> fill(ValueChunk& chunk) override;

  // The ids themselves and the entries they index, for readers that group rows by id instead of
  // taking a value per run.
  DecodedRuns<IdValues>& ids() { return ids_; }
  const std::vector<value::Value>& entries() const { return entries_; }

 private:
  DecodedRuns<IdValues> ids_;
  std::vector<value::Value> entries_;
  bool unowned_;
};

// The value readers of dictionary columns (`DictionaryString` and `DictionaryAny`): the ids of
// the selected rows are opened over the mask, every entry is loaded once (documents parsed,
// strings validated as UTF-8), and the first chunk of ids is decoded.
struct DictionaryColumn {
  static Result<std::unique_ptr<DictionaryValueSource>> open_value_reader(
      const ColumnDescriptor& column, const bytes::ColumnSpanHandle& span, const RowMask& mask);
  // Decodes the first chunk of ids and hands the reader out with the loaded entries.
  static Result<std::unique_ptr<DictionaryValueSource>> start_value_chunks(
      ChunkValueDecoder<IdValues> ids, std::vector<value::Value> entries);
};

// The running value of a delta column over the rows the mask selects. `Running` is
// `IntegerDelta<K>`, `detail::DecimalDelta<K>` or `DenseDelta`; the differences are decoded for
// every present row.
template <class Running, class Conv>
class DeltaValueSource final : public RunSource {
 public:
  DeltaValueSource(DecodedRuns<Conv> differences, RowMask mask)
      : differences_(std::move(differences)),
        mask_(std::move(mask)),
        traversal_(mask_.traversal()) {}
  Result<bool> fill(ValueChunk& chunk) override;

 private:
  DecodedRuns<Conv> differences_;
  RowMask mask_;
  MaskTraversal traversal_;
  Running x_;
  std::uint64_t next_row_ = 0;
  std::optional<RowRange> range_;
};

// The running value of the integer kinds in 128-bit arithmetic: the same sums and the same
// overflow (a magnitude of 2^96 or more) as the decimal running value, without a decimal
// addition per row.
template <NumericKind K>
struct IntegerDelta {
  static constexpr i128 kLimit = i128(1) << 96;
  i128 x = 0;

  static bool is_zero(const value::Decimal& d) { return d.is_zero(); }
  static i128 signed_of(const value::Decimal& d) {
    const i128 m = static_cast<i128>(d.coefficient());
    return d.negative() ? -m : m;
  }
  Result<void> add(const value::Decimal& d) {
    x += signed_of(d);
    if (x >= kLimit || x <= -kLimit) [[unlikely]]
      return fail(detail::delta_overflow());
    return {};
  }
  // x + d × n, the product tested as well.
  Result<void> add_times(const value::Decimal& d, std::uint64_t n) {
    if (d.is_zero() || n == 0) return {};
    const u128 magnitude = d.coefficient();
    if (magnitude > static_cast<u128>(kLimit - 1) / n) return fail(detail::delta_overflow());
    const i128 product = static_cast<i128>(magnitude * n);
    x += d.negative() ? -product : product;
    if (x >= kLimit || x <= -kLimit) return fail(detail::delta_overflow());
    return {};
  }
  value::Decimal current() const {
    const bool negative = x < 0;
    const u128 magnitude = static_cast<u128>(negative ? -x : x);
    if (magnitude >> 64 == 0) [[likely]]
      return value::Decimal::from_u64_parts(static_cast<std::uint64_t>(magnitude), 0, negative);
    return *value::Decimal::from_parts(magnitude, 0, negative);
  }
};

template <NumericKind K>
struct DeltaRunning {
  using T = IntegerDelta<K>;
};
template <>
struct DeltaRunning<NumericKind::Decimal> {
  using T = detail::DecimalDelta<NumericKind::Decimal>;
};

template <NumericKind K>
using DeltaNumberValueSource = DeltaValueSource<typename DeltaRunning<K>::T, DecimalValues<K>>;
// The dense kind's 64-bit running value, its decimal made in line.
struct DenseDelta : detail::U64Delta {
  value::Decimal current() const { return value::Decimal::from_u64_parts(x, 0, false); }
};
using DeltaU64ValueSource = DeltaValueSource<DenseDelta, U64Values>;

// Every row selected: each difference is added and each row gets its running value.
template <class Running>
struct EveryRowDeltas : EmitFailure {
  explicit EveryRowDeltas(Running* running) : x(running) {}
  Running* x;
  template <class D>
  [[gnu::always_inline]] std::uint64_t operator()(ValueChunk& chunk, std::uint64_t start,
                                                  std::uint64_t count, D d) {
    if (Running::is_zero(d)) {
      chunk.push_made(start, count, [&] { return value::Value::decimal(x->current()); });
      return count;
    }
    const std::uint64_t n = std::min(count, chunk.room());
    for (std::uint64_t j = 0; j < n; ++j) {
      if (auto added = x->add(d); !added) [[unlikely]]
        return failed(std::move(added).error());
      chunk.push_made(start + j, 1, [&] { return value::Value::decimal(x->current()); });
    }
    return n;
  }
};

template <class Running, class Conv>
Result<bool> DeltaValueSource<Running, Conv>::fill(ValueChunk& chunk) {
  const std::uint64_t len = mask_.row_count();
  while (chunk.has_capacity()) {
    // Every row selected and the first chunk's differences used up: the rest are decoded
    // straight into the chunk.
    if (mask_.kind() == RowMask::Kind::All && !differences_.buffered()) {
      EveryRowDeltas<Running> emit(&x_);
      return differences_.decode_rest_into(chunk, emit);
    }
    if (!range_) {
      if (next_row_ >= len) return true;
      range_ = mask_.traverse_checked(traversal_, next_row_, len);
      if (!range_) return true;
    }
    const std::uint64_t s = range_->start;
    const std::uint64_t e = range_->end;
    // No further difference: no further row has a value.
    if (!OSKEL_TRY(differences_.ready())) return true;
    auto& run = differences_.peek();
    if (run.start_row >= e) {
      next_row_ = e;
      range_.reset();
      continue;
    }
    if (run.end_row() <= s) {
      OSKEL_TRY(x_.add_times(run.item, run.row_count));
      next_row_ = run.end_row();
      (void)differences_.take();
      continue;
    }
    if (run.start_row < s) {
      const std::uint64_t before = s - run.start_row;
      OSKEL_TRY(x_.add_times(run.item, before));
      run.start_row = s;
      run.row_count -= before;
      continue;
    }
    const std::uint64_t m = run.start_row;
    std::uint64_t n = std::min(e - m, run.row_count);
    if (Running::is_zero(run.item)) {
      chunk.push(m, n, value::Value::decimal(x_.current()));
    } else {
      n = std::min(n, chunk.room());
      for (std::uint64_t j = 0; j < n; ++j) {
        OSKEL_TRY(x_.add(run.item));
        chunk.push(m + j, 1, value::Value::decimal(x_.current()));
      }
    }
    if (n == run.row_count) {
      (void)differences_.take();
    } else {
      run.start_row += n;
      run.row_count -= n;
    }
    next_row_ = m + n;
  }
  return false;
}

// Direct texts: each present row has its own text of its run's length in the text stream, taken
// in row order; selected rows are parsed (`json`) or validated as UTF-8 and borrowed.
// Every row selected: each row's text is taken and made a value.
struct EveryRowTexts : EmitFailure {
  EveryRowTexts(StreamCursor* t, bool j) : text(t), json(j) {}
  StreamCursor* text;
  bool json;
  // Defined beside the one decoding that calls it.
  [[gnu::always_inline]] inline std::uint64_t operator()(ValueChunk& chunk, std::uint64_t start,
                                                         std::uint64_t count, std::uint64_t length);
};

class TextValueSource final : public RunSource {
 public:
  TextValueSource(DecodedRuns<U64Values> lengths, StreamCursor text, RowMask mask, bool json)
      : lengths_(std::move(lengths)),
        text_(std::move(text)),
        mask_(std::move(mask)),
        traversal_(mask_.traversal()),
        json_(json) {}
  Result<bool> fill(ValueChunk& chunk) override;

 private:
  DecodedRuns<U64Values> lengths_;
  StreamCursor text_;
  RowMask mask_;
  MaskTraversal traversal_;
  bool json_;
};

// The stretches of selected rows of a mask, ascending: the whole row count for an all-rows mask,
// a partial mask's straight from its bin set, one read ahead so that stretches continuing into
// the next block are joined (and cut at the row count).
class MaskStretches {
 public:
  explicit MaskStretches(RowMask mask) : mask_(std::move(mask)) {
    if (mask_.kind() == RowMask::Kind::Partial) ranges_.emplace(mask_.bins()->ranges());
  }
  MaskStretches(MaskStretches&&) noexcept = default;

  // The next stretch into `start` and `end`; false when none is left. (Plain fields rather than
  // an optional range: a range returned through memory is read back wider than it was written.)
  bool next(std::uint64_t& start, std::uint64_t& end);
  // No stretch is left.
  bool finished() const { return done_ && !has_ahead_; }

 private:
  // The bin set's next range into the read-ahead fields.
  bool pull();

  RowMask mask_;
  std::optional<BinSet::Ranges> ranges_;
  std::uint64_t ahead_start_ = 0;
  std::uint64_t ahead_end_ = 0;
  bool has_ahead_ = false;
  bool done_ = false;
};

// One fixed value on every selected row: one run per stretch of selected rows.
class MaskValueSource final : public RunSource {
 public:
  MaskValueSource(value::Value value, RowMask mask)
      : value_(std::move(value)), stretches_(std::move(mask)) {}
  Result<bool> fill(ValueChunk& chunk) override;

 private:
  value::Value value_;
  MaskStretches stretches_;
};

// The parts of a split column, each a fixed value on its own rows, as one source in row order:
// the part whose next stretch comes first gives the next run. Parts whose rows meet are corrupt
// data ("unexpected collision between interleaved cursors").
class SplitValueSource final : public RunSource {
 public:
  struct Part {
    value::Value value;
    RowMask rows;
  };
  explicit SplitValueSource(std::vector<Part> parts);
  Result<bool> fill(ValueChunk& chunk) override;

 private:
  struct Cursor {
    value::Value value;
    MaskStretches stretches;
    std::uint64_t start = 0;  // the next stretch, when `live`
    std::uint64_t end = 0;
    bool live = false;
  };
  // Parts whose rows are all bin sets (up to kMaxWordParts of them) are walked a block and a
  // 64-row word at a time, every part's word side by side: a word's runs come from its set
  // bits, one part per stretch.
  static constexpr std::size_t kMaxWordParts = 16;
  struct WordPart {
    const BinSet* set = nullptr;
    std::size_t store = 0;                 // the next store not yet walked
    const std::uint64_t* words = nullptr;  // the current block's words (zeros when it has none)
    std::vector<std::uint64_t> expanded;   // a list store's members as words
  };
  struct WordWalk {
    std::vector<RowMask> masks;  // hold the parts' bin sets
    std::vector<WordPart> parts;
    std::uint64_t row_count = 0;
    std::uint64_t high = 0;  // the current block's first row
    std::size_t word = 0;
    unsigned bit = 0;
    bool in_block = false;
    bool done = false;
    bool pending = false;  // a stretch not yet handed on, which the next may continue
    std::size_t pending_part = 0;
    std::uint64_t pending_start = 0;
    std::uint64_t pending_end = 0;
  };
  // `N` is the number of parts when it is fixed at compile time (the common two), 0 for any.
  template <std::size_t N>
  Result<bool> fill_words(ValueChunk& chunk);
  bool enter_next_block();
  void leave_block();

  std::vector<Cursor> parts_;
  std::optional<WordWalk> walk_;
};

// The run source of one physical column over the rows the mask selects, by the descriptor's
// variant: numbers, delta numbers (the dense kind in 64-bit arithmetic), dictionaries, direct
// texts, and split columns (one mask source per part, interleaved). A stream that cannot be opened
// or a first chunk that cannot be decoded is that error.
Result<BoxedRunSource> open_column_chunk_source(const ColumnDescriptor& column,
                                                ColumnSpanReadContext& context,
                                                const RowMask& mask);

}  // namespace oskel::columns
