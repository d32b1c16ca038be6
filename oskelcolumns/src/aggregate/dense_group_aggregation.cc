#include "oskel/columns/aggregate/dense_group_aggregation.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/columns/read/chunk/chunk_value_decoder.h"
#include "oskel/columns/read/chunk/column_value_sources.h"
#include "oskel/columns/read/chunk/run_cursor.h"
#include "oskel/std/panic.h"
#include "oskel/std/u128.h"
#include "oskel/value/functions/group_update.h"
#include "oskel/value/functions/inline_list.h"

namespace oskel::columns {

using value::Decimal;
using value::Value;

MergeStep merge_step_of(ColumnReductionOperation op) {
  switch (op) {
    case ColumnReductionOperation::Count: return {GroupedReduction::Count};
    case ColumnReductionOperation::Sum: return {GroupedReduction::Sum};
    case ColumnReductionOperation::Min: return {GroupedReduction::Min};
    case ColumnReductionOperation::Max: return {GroupedReduction::Max};
    case ColumnReductionOperation::Last: return {GroupedReduction::Last};
    case ColumnReductionOperation::First: return {GroupedReduction::First};
    case ColumnReductionOperation::AnyDefined: return {GroupedReduction::Count, true};
    default: panic("not implemented: unsupported reduction operation");
  }
}

bool dense_grouping_applies(std::span<const CompiledColumnExpression> keys, const RowMask& mask) {
  return keys.size() == 1 && mask.row_count() < (std::uint64_t{1} << 32);
}

namespace {

// Row marks in a block's group numbers, above every group number.
constexpr std::uint32_t kUnselected = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kNoKey = kUnselected - 1;
// Key values that are whole numbers below this are numbered through an array, not the map.
constexpr std::uint64_t kDirectKeyLimit = std::uint64_t{1} << 20;
constexpr std::uint64_t kCursorRuns = 1024;

Value integer_value(i128 v) {
  const std::optional<Decimal> d = Decimal::from_i128(v);
  if (!d) panic("a stored integer reaches 2^96");
  return Value::decimal(*d);
}

constexpr i128 kTwo64 = static_cast<i128>(1) << 64;

// The whole number a decimal key equals, when it is one in [0, kDirectKeyLimit): every decimal
// numerically equal to it (as `Value::eq` compares decimals) gives the same answer, so an array
// slot stands for exactly one key of the map.
std::optional<std::uint64_t> small_whole_number(Decimal d) {
  if (d.scale() != 0) d = d.normalized();
  if (d.scale() != 0 || d.hi() != 0 || d.lo() >= kDirectKeyLimit) return std::nullopt;
  if (d.negative() && !d.is_zero()) return std::nullopt;
  return d.lo();
}

// The group numbers of key values, in order of first appearance, with each group's key value
// (borrowed forms kept as they came: they live as long as the read context).
class GroupNumbering {
 public:
  std::uint32_t of(const Value& v) {
    if (v.is_decimal()) {
      if (const std::optional<std::uint64_t> n = small_whole_number(v.as_decimal())) {
        const std::size_t i = static_cast<std::size_t>(*n);
        if (i >= direct_.size())
          direct_.resize(std::max<std::size_t>(i + 1, std::min<std::size_t>(
                                                          2 * direct_.size(), kDirectKeyLimit)),
                         kUnselected);
        if (direct_[i] == kUnselected) direct_[i] = add(v);
        return direct_[i];
      }
    }
    const std::span<const Value> key(&v, 1);
    auto it = map_.find(key);
    if (it != map_.end()) return it->second;
    const std::uint32_t g = add(v);
    map_.emplace(value::InlineList::owned_copy_of(key), g);
    return g;
  }
  std::uint32_t of_integer(i128 v) {
    if (v >= 0 && v < static_cast<i128>(kDirectKeyLimit)) {
      const std::size_t i = static_cast<std::size_t>(v);
      if (i < direct_.size() && direct_[i] != kUnselected) return direct_[i];
    }
    return of(integer_value(v));
  }
  std::uint32_t absent() {
    if (absent_ == kUnselected) absent_ = add(Value::absent());
    return absent_;
  }
  std::size_t size() const { return keys_.size(); }
  const Value& key(std::size_t g) const { return keys_[g]; }

 private:
  std::uint32_t add(const Value& v) {
    keys_.push_back(v.is_present() ? v.clone() : Value::absent());
    return static_cast<std::uint32_t>(keys_.size() - 1);
  }

  std::vector<Value> keys_;
  std::vector<std::uint32_t> direct_;
  boost::unordered_flat_map<value::InlineList, std::uint32_t, value::GroupKeyHash,
                            value::InlineListEq>
      map_;
  std::uint32_t absent_ = kUnselected;
};

// Hands `each(start, count, item)` the parts of the runs below `end` and keeps the rest buffered.
template <class Runs, class Each>
Result<void> runs_below(Runs& runs, std::uint64_t end, Each&& each) {
  while (OSKEL_TRY(runs.ready())) {
    auto& run = runs.peek();
    if (run.start_row >= end) return {};
    if (run.end_row() > end) {
      const std::uint64_t n = end - run.start_row;
      OSKEL_TRY(each(run.start_row, n, run.item));
      run.start_row = end;
      run.row_count -= n;
      return {};
    }
    OSKEL_TRY(each(run.start_row, run.row_count, run.item));
    OSKEL_TRY(runs.advance());
  }
  return {};
}

// A run cursor in the shape `runs_below` reads.
class CursorRuns {
 public:
  explicit CursorRuns(RunCursor cursor) : cursor_(std::move(cursor)) {}
  Result<bool> ready() const { return !cursor_.finished(); }
  ValueRun& peek() { return cursor_.peek(); }
  Result<void> advance() {
    OSKEL_TRY(cursor_.take());
    return {};
  }
  template <class Each>
  Result<void> rows_below(std::uint64_t end, Each&& each) {
    return runs_below(*this, end, each);
  }
  // The first row of the next run, none when the cursor is finished.
  std::optional<std::uint64_t> next_row() const {
    if (cursor_.finished()) return std::nullopt;
    return cursor_.start_row();
  }

 private:
  RunCursor cursor_;
};

// A dictionary column's ids in the same shape.
class IdRuns {
 public:
  explicit IdRuns(std::unique_ptr<DictionaryValueSource> source) : source_(std::move(source)) {}
  Result<bool> ready() { return source_->ids().ready(); }
  RowRun<std::uint16_t>& peek() { return source_->ids().peek(); }
  Result<void> advance() {
    (void)source_->ids().take();
    return {};
  }
  const std::vector<Value>& entries() const { return source_->entries(); }
  template <class Each>
  Result<void> rows_below(std::uint64_t end, Each&& each) {
    return runs_below(*this, end, each);
  }

 private:
  std::unique_ptr<DictionaryValueSource> source_;
};

// The values of the integer encodings as whole numbers, without a decimal or a document value
// per run: the widths of the machine integers directly, the others through the decimal
// decoding (the same numbers `DecimalValues` gives).
template <NumericKind K>
struct IntegerValues {
  using T = i128;
  static constexpr std::uint64_t kCapacity = 1024;
  // A value of at most 8 bytes, in registers (no result object to go through memory).
  template <std::size_t W>
  static T narrow(const std::uint8_t* p) {
    static_assert(W <= 8);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < W; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    if constexpr (K == NumericKind::Unsigned) {
      return static_cast<i128>(v);
    } else {
      if (W > 0 && W < 8 && (p[W - 1] & 0x80) != 0) v |= ~std::uint64_t{0} << (8 * (W % 8));
      return static_cast<i128>(static_cast<std::int64_t>(v));
    }
  }
  static Result<T> convert(const std::uint8_t* p, std::size_t w) {
    switch (w) {
      case 0: return narrow<0>(p);
      case 1: return narrow<1>(p);
      case 2: return narrow<2>(p);
      case 3: return narrow<3>(p);
      case 4: return narrow<4>(p);
      case 5: return narrow<5>(p);
      case 6: return narrow<6>(p);
      case 7: return narrow<7>(p);
      case 8: return narrow<8>(p);
      default: break;
    }
    const Decimal d = OSKEL_TRY(decode_as_decimal<K>(p, w));
    const i128 c = static_cast<i128>(d.coefficient());
    return d.negative() ? -c : c;
  }
};

// An integer column's runs in the shape `runs_below` reads.
class IntegerRuns {
 public:
  using Unsigned = DecodedRuns<IntegerValues<NumericKind::Unsigned>>;
  using Signed = DecodedRuns<IntegerValues<NumericKind::Signed>>;
  explicit IntegerRuns(std::variant<Unsigned, Signed> runs) : runs_(std::move(runs)) {}
  Result<bool> ready() {
    return std::visit([](auto& r) { return r.ready(); }, runs_);
  }
  RowRun<i128>& peek() {
    return std::visit([](auto& r) -> RowRun<i128>& { return r.peek(); }, runs_);
  }
  Result<void> advance() {
    std::visit([](auto& r) { (void)r.take(); }, runs_);
    return {};
  }
  template <class Each>
  Result<void> rows_below(std::uint64_t end, Each&& each) {
    return runs_below(*this, end, each);
  }

 private:
  std::variant<Unsigned, Signed> runs_;
};

template <NumericKind K>
Result<DecodedRuns<IntegerValues<K>>> open_integers(const NumericDescriptor& d,
                                                    const bytes::ColumnSpanHandle& span,
                                                    const RowMask& mask) {
  StreamCursor data = OSKEL_TRY(StreamCursor::open(span, d.values));
  std::optional<BitRunReader> present;
  if (d.presence) present.emplace(OSKEL_TRY(StreamCursor::open(span, *d.presence)));
  return fill_chunk_values_from_reader(
      ChunkValueDecoder<IntegerValues<K>>(std::move(data), std::move(present), mask));
}

// The runs of a column whose every row has a value (no presence stream), read for a mask that
// selects every row: the run-length data go straight into the caller's loop, one call per repeat
// and per single value, with no chunk in between. The faults are the chunk decoder's.
template <class Conv>
class EveryRowRuns {
 public:
  using T = typename Conv::T;
  EveryRowRuns(StreamCursor data, std::uint64_t rows) : data_(std::move(data)), rows_(rows) {}

  // Hands `each(row, count, value)` the rows below `end` in order (fewer when the column ends).
  template <class Each>
  Result<void> rows_below(std::uint64_t end, Each&& each) {
    return batches_below(end, each, [&](std::uint64_t first, std::span<const T> values) {
      for (std::size_t i = 0; i < values.size(); ++i) OSKEL_TRY(each(first + i, 1, values[i]));
      return Result<void>{};
    });
  }

  // The same, with the single values of a stretch decoded together and handed to
  // `batch(first row, values)` in one call.
  template <class Each, class Batch>
  Result<void> batches_below(std::uint64_t end, Each&& each, Batch&& batch) {
    while (row_ < end) {
      if (left_ == 0) {
        if (!OSKEL_TRY(next_run())) return {};
        continue;
      }
      const std::uint64_t n = std::min(left_, end - row_);
      if (repeat_) {
        OSKEL_TRY(each(row_, n, value_));
      } else {
        if (n > singles_.left())
          return fail(EncodedDataError::make(EncodedDataError::Kind::SinglesWithoutValue));
        buffer_.resize(static_cast<std::size_t>(n));
        if (!decode_narrow(n))
          for (std::uint64_t i = 0; i < n; ++i)
            buffer_[i] = OSKEL_TRY(Conv::convert(singles_.next_bytes(), width_));
        OSKEL_TRY(batch(row_, std::span<const T>(buffer_)));
      }
      row_ += n;
      left_ -= n;
    }
    return {};
  }

  // Decodes n single values of a width of at most 8 bytes into the buffer, a loop per width;
  // false (nothing done) for other widths and for value kinds without a narrow form.
  bool decode_narrow(std::uint64_t n) {
    if constexpr (requires(const std::uint8_t* p) { Conv::template narrow<1>(p); }) {
      auto run = [&]<std::size_t W>() {
        for (std::uint64_t i = 0; i < n; ++i)
          buffer_[i] = Conv::template narrow<W>(singles_.next_bytes());
        return true;
      };
      switch (width_) {
        case 1: return run.template operator()<1>();
        case 2: return run.template operator()<2>();
        case 3: return run.template operator()<3>();
        case 4: return run.template operator()<4>();
        case 5: return run.template operator()<5>();
        case 6: return run.template operator()<6>();
        case 7: return run.template operator()<7>();
        case 8: return run.template operator()<8>();
        default: return false;
      }
    } else {
      (void)n;
      return false;
    }
  }

  // After the last row: data left for rows past the column's end are a corrupt run.
  Result<void> finish() {
    if (left_ == 0 && !OSKEL_TRY(next_run())) return {};
    return fail(corrupted_run_error(repeat_ ? row_ + left_ : row_ + 1, rows_));
  }

 private:
  Result<bool> next_run() {
    for (;;) {
      if (ended_) return false;
      const std::optional<RleRun> run = OSKEL_TRY(read_rle_run(data_));
      if (!run) {
        ended_ = true;
        return false;
      }
      width_ = run->width;
      repeat_ = run->is_repeat();
      left_ = run->count;
      if (repeat_) {
        if (width_ > 0 && run->payload.size() < width_)
          return fail(EncodedDataError::make(EncodedDataError::Kind::RepeatWithoutValue));
        value_ = OSKEL_TRY(Conv::convert(run->payload.data(), width_));
        if (row_ + left_ > rows_) return fail(corrupted_run_error(row_ + left_, rows_));
      } else {
        singles_ = WidthValues(run->payload.first(run->payload.size() / width_ * width_), width_);
        if (left_ > 0 && row_ >= rows_) return fail(corrupted_run_error(row_ + 1, rows_));
        if (row_ + left_ > rows_) return fail(corrupted_run_error(rows_ + 1, rows_));
      }
      if (left_ > 0) return true;
    }
  }

  StreamCursor data_;
  std::uint64_t rows_;
  std::uint64_t row_ = 0;
  std::uint64_t left_ = 0;
  bool repeat_ = false;
  bool ended_ = false;
  std::size_t width_ = 0;
  T value_{};
  WidthValues singles_;
  std::vector<T> buffer_;
};

using UnsignedValues = IntegerValues<NumericKind::Unsigned>;
using SignedValues = IntegerValues<NumericKind::Signed>;

// One reader of a key's or an argument's rows: values of any column or expression, dictionary
// ids, or whole numbers of an integer column, through the chunk decoder or straight from the data.
using AnyRuns = std::variant<CursorRuns, IdRuns, IntegerRuns, EveryRowRuns<IdValues>,
                             EveryRowRuns<UnsignedValues>, EveryRowRuns<SignedValues>>;

template <class Each>
Result<void> rows_below(AnyRuns& runs, std::uint64_t end, Each&& each) {
  return std::visit([&](auto& r) { return r.rows_below(end, each); }, runs);
}

template <class Each, class Batch>
Result<void> batches_below(AnyRuns& runs, std::uint64_t end, Each&& each, Batch&& batch) {
  return std::visit(
      [&](auto& r) -> Result<void> {
        if constexpr (requires { r.batches_below(end, each, batch); })
          return r.batches_below(end, each, batch);
        else
          return r.rows_below(end, each);
      },
      runs);
}

Result<void> finish_runs(AnyRuns& runs) {
  return std::visit(
      [](auto& r) -> Result<void> {
        if constexpr (requires { r.finish(); })
          return r.finish();
        else
          return {};
      },
      runs);
}

// Whether the column's values can be read straight from its data: no presence stream and every
// row selected.
bool every_row(const std::optional<DataStreamId>& presence, const RowMask& mask) {
  return !presence && mask.kind() == RowMask::Kind::All;
}

// The runs of a plain column stored in one of the two plain integer encodings, or none.
Result<std::optional<AnyRuns>> open_integer_column(const CompiledColumnExpression& e,
                                                   ColumnSpanReadContext& context,
                                                   const RowMask& mask) {
  if (!e.is_plain_column || e.input.size() != 1) return std::optional<AnyRuns>();
  SharedLogicalColumn column = OSKEL_TRY(context.resolve_logical_column(e.input.front()));
  const LogicalColumn::Single* single = column->single();
  if (single == nullptr) return std::optional<AnyRuns>();
  using V = ColumnDescriptor::Variant;
  const ColumnDescriptor& d = single->descriptor;
  const bool is_unsigned = d.variant() == V::UnsignedInteger;
  if (!is_unsigned && d.variant() != V::SignedInteger) return std::optional<AnyRuns>();
  const NumericDescriptor& n = *d.numeric();
  std::optional<AnyRuns> out;
  if (every_row(n.presence, mask)) {
    StreamCursor data = OSKEL_TRY(StreamCursor::open(context.span(), n.values));
    if (is_unsigned)
      out.emplace(std::in_place_type<EveryRowRuns<UnsignedValues>>, std::move(data),
                  mask.row_count());
    else
      out.emplace(std::in_place_type<EveryRowRuns<SignedValues>>, std::move(data),
                  mask.row_count());
  } else if (is_unsigned) {
    out.emplace(std::in_place_type<IntegerRuns>,
                OSKEL_TRY(open_integers<NumericKind::Unsigned>(n, context.span(), mask)));
  } else {
    out.emplace(std::in_place_type<IntegerRuns>,
                OSKEL_TRY(open_integers<NumericKind::Signed>(n, context.span(), mask)));
  }
  return out;
}

Result<CursorRuns> open_runs(BoxedRunSource source) {
  return CursorRuns(OSKEL_TRY(RunCursor::open(std::move(source), 0, kCursorRuns)));
}

// The per-group states of one reduction.
struct DenseReduction {
  const ReductionSpec* spec = nullptr;
  MergeStep merge;
  // The argument's runs; `integers` when they are an integer column's numbers.
  std::optional<AnyRuns> argument;
  bool integers = false;
  // Count and any-defined.
  std::vector<std::uint64_t> counts;
  // Sums: whole numbers below 2^64 in exact arithmetic until the group meets any other value;
  // from then on the general state (a checked decimal sum) takes every value in row order.
  std::vector<i128> sums;
  std::vector<std::uint8_t> summed;
  std::vector<GroupedState> states;
  std::vector<std::uint8_t> general;
  // Minimum, maximum, first and last of an integer column.
  std::vector<i128> kept;
  std::vector<std::uint8_t> has;

  void resize(std::size_t groups) {
    if (merge.reduction == GroupedReduction::Count) {
      counts.resize(groups, 0);
      return;
    }
    if (merge.reduction == GroupedReduction::Sum) {
      sums.resize(groups, 0);
      summed.resize(groups, 0);
      general.resize(groups, 0);
    } else if (integers) {
      kept.resize(groups, 0);
      has.resize(groups, 0);
      return;
    }
    states.resize(groups);
  }

  // One more row for the group of each of `count` rows from `group` on.
  void count_rows(const std::uint32_t* group, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i)
      if (group[i] < kNoKey) ++counts[group[i]];
  }

  // `v` becomes the kept value of each selected row's group for which `take` holds.
  template <class Take>
  void keep_where(const std::uint32_t* group, std::uint64_t count, i128 v, Take take) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint32_t g = group[i];
      if (g >= kNoKey || !take(g)) continue;
      kept[g] = v;
      has[g] = 1;
    }
  }

  // The rows from `group` on hold the integers `values`, one row each.
  void update_integers(const std::uint32_t* group, std::span<const i128> values) {
    const std::size_t n = values.size();
    switch (merge.reduction) {
      case GroupedReduction::Count:
        count_rows(group, n);
        return;
      case GroupedReduction::Sum:
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint32_t g = group[i];
          const i128 v = values[i];
          if (g >= kNoKey) continue;
          if (general[g] || v <= -kTwo64 || v >= kTwo64) {
            update_integer(group + i, 1, v);
            continue;
          }
          sums[g] += v;
          summed[g] = 1;
        }
        return;
      default:
        for (std::size_t i = 0; i < n; ++i) update_integer(group + i, 1, values[i]);
        return;
    }
  }

  // The rows [start, start + count) of an integer argument hold `v`.
  void update_integer(const std::uint32_t* group, std::uint64_t count, i128 v) {
    switch (merge.reduction) {
      case GroupedReduction::Count:
        count_rows(group, count);
        return;
      case GroupedReduction::Sum:
        if (v <= -kTwo64 || v >= kTwo64) {
          update(group, count, integer_value(v));
          return;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
          const std::uint32_t g = group[i];
          if (g >= kNoKey) continue;
          if (general[g]) {
            states[g].sum.add(integer_value(v));
            continue;
          }
          sums[g] += v;
          summed[g] = 1;
        }
        return;
      case GroupedReduction::Min:
        keep_where(group, count, v, [&](std::uint32_t g) { return !has[g] || v < kept[g]; });
        return;
      case GroupedReduction::Max:
        keep_where(group, count, v, [&](std::uint32_t g) { return !has[g] || v > kept[g]; });
        return;
      case GroupedReduction::First:
        keep_where(group, count, v, [&](std::uint32_t g) { return !has[g]; });
        return;
      case GroupedReduction::Last:
        keep_where(group, count, v, [](std::uint32_t) { return true; });
        return;
    }
  }

  // The rows [start, start + count) hold `v`; `group` has their group numbers from `start` on.
  void update(const std::uint32_t* group, std::uint64_t count, const Value& v) {
    if (!v.is_present()) return;
    switch (merge.reduction) {
      case GroupedReduction::Count:
        count_rows(group, count);
        return;
      case GroupedReduction::Sum:
        if (v.is_decimal()) {
          const Decimal d = v.as_decimal();
          if (d.scale() == 0 && d.hi() == 0) {
            const i128 c = d.negative() ? -static_cast<i128>(d.lo()) : static_cast<i128>(d.lo());
            for (std::uint64_t i = 0; i < count; ++i) {
              const std::uint32_t g = group[i];
              if (g >= kNoKey) continue;
              if (general[g]) {
                states[g].sum.add(v.clone());
                continue;
              }
              sums[g] += c;
              summed[g] = 1;
            }
            return;
          }
        }
        break;
      default: break;
    }
    // One state update per stretch of rows of one group, weighted by its rows.
    std::uint64_t i = 0;
    while (i < count) {
      const std::uint32_t g = group[i];
      std::uint64_t j = i + 1;
      while (j < count && group[j] == g) ++j;
      if (g < kNoKey) {
        if (merge.reduction == GroupedReduction::Sum && !general[g]) to_general(g);
        update_grouped_state(merge.reduction, states[g], v.clone(), j - i);
      }
      i = j;
    }
  }

  // The group's sum goes on in the general state from here, starting from the whole numbers
  // summed so far: their running sums were exact and never reached 2^96 (fewer than 2^32 rows
  // of values below 2^64), as in row order.
  void to_general(std::uint32_t g) {
    general[g] = 1;
    if (!summed[g]) return;
    if (const std::optional<Decimal> d = Decimal::from_i128(sums[g]))
      states[g].sum.add(Value::decimal(*d));
    else
      panic("a sum of fewer than 2^32 whole numbers below 2^64 reached 2^96");
    sums[g] = 0;
    summed[g] = 0;
  }

  Value take_result(std::size_t g) {
    switch (merge.reduction) {
      case GroupedReduction::Count:
        if (merge.any_defined) return counts[g] > 0 ? Value::boolean(true) : Value::absent();
        return Value::decimal(Decimal::from_u64(counts[g]));
      case GroupedReduction::Sum: {
        if (general[g]) return states[g].take_result(GroupedReduction::Sum);
        if (!summed[g]) return Value::absent();
        const std::optional<Decimal> d = Decimal::from_i128(sums[g]);
        return d ? Value::decimal(*d) : Value::absent();
      }
      default:
        if (integers) return has[g] ? integer_value(kept[g]) : Value::absent();
        return states[g].take_result(merge.reduction);
    }
  }
};

// The key's reader, and for a dictionary column its entries and the group of each id.
struct KeyRuns {
  std::optional<AnyRuns> runs;
  std::vector<Value> entries;
  std::vector<std::uint32_t> group_of_id;
};

Result<KeyRuns> open_key(const CompiledColumnExpression& key, ColumnSpanReadContext& context,
                         const RowMask& mask) {
  KeyRuns out;
  if (key.is_plain_column && key.input.size() == 1) {
    SharedLogicalColumn column = OSKEL_TRY(context.resolve_logical_column(key.input.front()));
    if (const LogicalColumn::Single* single = column->single()) {
      using V = ColumnDescriptor::Variant;
      const ColumnDescriptor& d = single->descriptor;
      if (d.variant() == V::DictionaryString || d.variant() == V::DictionaryAny) {
        auto source = OSKEL_TRY(DictionaryColumn::open_value_reader(d, context.span(), mask));
        for (const Value& e : source->entries()) out.entries.push_back(e.clone());
        out.group_of_id.assign(out.entries.size(), kUnselected);
        if (every_row(d.dictionary()->presence, mask))
          out.runs.emplace(std::in_place_type<EveryRowRuns<IdValues>>,
                           OSKEL_TRY(StreamCursor::open(context.span(), d.dictionary()->offsets)),
                           mask.row_count());
        else
          out.runs.emplace(std::in_place_type<IdRuns>, std::move(source));
        return out;
      }
    }
  }
  if (auto integers = OSKEL_TRY(open_integer_column(key, context, mask))) {
    out.runs.emplace(std::move(*integers));
    return out;
  }
  out.runs.emplace(
      OSKEL_TRY(open_runs(OSKEL_TRY(open_column_expression(key, std::nullopt, context, mask)))));
  return out;
}

Result<void> dense_body(runtime::TaskExecutionContext& task, ColumnSpanReadContext& context,
                        const CompiledColumnExpression& key, const RowMask& mask,
                        std::size_t specs, std::span<const ReductionSpec* const> incremental_specs,
                        bool keys_only, ColumnGroupTable& table) {
  if (!keys_only && incremental_specs.empty()) return {};
  if (mask.selects_none()) return {};
  KeyRuns key_runs = OSKEL_TRY(open_key(key, context, mask));
  CursorRuns selected =
      OSKEL_TRY(open_runs(std::make_unique<MaskValueSource>(Value::boolean(true), mask)));
  std::vector<DenseReduction> reductions(incremental_specs.size());
  for (std::size_t i = 0; i < incremental_specs.size(); ++i) {
    DenseReduction& r = reductions[i];
    r.spec = incremental_specs[i];
    r.merge = merge_step_of(incremental_specs[i]->operation);
    if (auto integers = OSKEL_TRY(open_integer_column(r.spec->argument, context, mask))) {
      r.argument.emplace(std::move(*integers));
      r.integers = true;
    } else {
      r.argument.emplace(OSKEL_TRY(
          open_runs(OSKEL_TRY(open_column_expression(r.spec->argument, std::nullopt, context, mask)))));
    }
  }

  GroupNumbering numbering;
  std::vector<std::uint32_t> group(static_cast<std::size_t>(kDenseGroupBlockRows));
  const std::uint64_t rows = mask.row_count();
  std::uint64_t begin = 0;
  while (begin < rows) {
    // Blocks start at a selected row: stretches the mask leaves out cost nothing.
    const std::optional<std::uint64_t> next = selected.next_row();
    if (!next) break;
    begin = std::max(begin, *next);
    const std::uint64_t end = std::min(rows, begin + kDenseGroupBlockRows);
    OSKEL_TRY(task.check_budget());
    std::uint32_t* g = group.data();
    std::fill(g, g + (end - begin), kUnselected);
    OSKEL_TRY(runs_below(selected, end, [&](std::uint64_t s, std::uint64_t n, const Value&) {
      std::fill(g + (s - begin), g + (s - begin + n), kNoKey);
      return Result<void>{};
    }));
    auto key_batch = [&](std::uint64_t s, const auto& values) -> Result<void> {
      using T = typename std::decay_t<decltype(values)>::value_type;
      std::uint32_t* out = g + (s - begin);
      if constexpr (std::is_same_v<T, std::uint16_t>) {
        for (std::size_t i = 0; i < values.size(); ++i) {
          const std::uint16_t id = values[i];
          if (id >= key_runs.entries.size()) return fail(dictionary_offset_missing());
          std::uint32_t& known = key_runs.group_of_id[id];
          if (known == kUnselected) known = numbering.of(key_runs.entries[id]);
          out[i] = known;
        }
      } else {
        for (std::size_t i = 0; i < values.size(); ++i) out[i] = numbering.of_integer(values[i]);
      }
      return {};
    };
    OSKEL_TRY(batches_below(
        *key_runs.runs, end, [&](std::uint64_t s, std::uint64_t n, const auto& v) -> Result<void> {
          using T = std::decay_t<decltype(v)>;
          std::uint32_t of = kNoKey;
          if constexpr (std::is_same_v<T, std::uint16_t>) {
            if (v >= key_runs.entries.size()) return fail(dictionary_offset_missing());
            std::uint32_t& known = key_runs.group_of_id[v];
            if (known == kUnselected) known = numbering.of(key_runs.entries[v]);
            of = known;
          } else if constexpr (std::is_same_v<T, i128>) {
            of = numbering.of_integer(v);
          } else {
            if (v.is_present()) of = numbering.of(v);
          }
          if (n == 1)
            g[s - begin] = of;
          else
            std::fill(g + (s - begin), g + (s - begin + n), of);
          return {};
        },
        key_batch));
    const std::uint32_t absent = kNoKey;
    for (std::uint64_t r = 0; r < end - begin; ++r)
      if (g[r] == absent) g[r] = numbering.absent();
    for (DenseReduction& reduction : reductions) {
      reduction.resize(numbering.size());
      auto each = [&](std::uint64_t s, std::uint64_t n, const auto& v) -> Result<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, i128>)
          reduction.update_integer(g + (s - begin), n, v);
        else if constexpr (std::is_same_v<T, Value>)
          reduction.update(g + (s - begin), n, v);
        else
          panic("an argument read as dictionary ids");
        return {};
      };
      auto batch = [&](std::uint64_t s, const auto& values) -> Result<void> {
        using T = typename std::decay_t<decltype(values)>::value_type;
        if constexpr (std::is_same_v<T, i128>)
          reduction.update_integers(g + (s - begin), values);
        else
          panic("an argument read as dictionary ids");
        return {};
      };
      OSKEL_TRY(batches_below(*reduction.argument, end, each, batch));
    }
    begin = end;
  }
  OSKEL_TRY(finish_runs(*key_runs.runs));
  for (DenseReduction& reduction : reductions) OSKEL_TRY(finish_runs(*reduction.argument));

  table.reserve(table.size() + numbering.size());
  for (std::size_t gi = 0; gi < numbering.size(); ++gi) {
    GroupValues& values =
        group_slots(table.entry(std::span<const Value>(&numbering.key(gi), 1)), specs);
    for (DenseReduction& reduction : reductions)
      values.at(static_cast<std::size_t>(reduction.spec->slot)) = reduction.take_result(gi);
  }
  return {};
}

}  // namespace

Result<void> move_integer_specs_to_dense_grouping(ColumnSpanReadContext& context,
                                                  CardinalityPlan& plan) {
  std::vector<const ReductionSpec*> kept;
  bool moved = false;
  for (const ReductionSpec* spec : plan.mask_specs) {
    const ColumnReductionOperation op = spec->operation;
    bool integer = false;
    if ((op == ColumnReductionOperation::Count || op == ColumnReductionOperation::Sum ||
         op == ColumnReductionOperation::Min || op == ColumnReductionOperation::Max) &&
        spec->argument.is_plain_column && spec->argument.input.size() == 1) {
      SharedLogicalColumn column =
          OSKEL_TRY(context.resolve_logical_column(spec->argument.input.front()));
      if (const LogicalColumn::Single* single = column->single()) {
        using V = ColumnDescriptor::Variant;
        integer = single->descriptor.variant() == V::UnsignedInteger ||
                  single->descriptor.variant() == V::SignedInteger;
      }
    }
    if (integer) {
      plan.incremental_specs.push_back(spec);
      moved = true;
    } else {
      kept.push_back(spec);
    }
  }
  if (!moved) return {};
  plan.mask_specs = std::move(kept);
  std::sort(plan.incremental_specs.begin(), plan.incremental_specs.end(),
            [](const ReductionSpec* a, const ReductionSpec* b) { return a->slot < b->slot; });
  return {};
}

Result<void> aggregate_dense_groups(runtime::TaskExecutionContext& task,
                                    ColumnSpanReadContext& context,
                                    std::span<const CompiledColumnExpression> keys,
                                    const RowMask& mask, std::size_t specs,
                                    std::span<const ReductionSpec* const> incremental_specs,
                                    bool keys_only, ColumnGroupTable& table) {
  if (!dense_grouping_applies(keys, mask)) panic("the dense grouping does not apply");
  return dense_body(task, context, keys.front(), mask, specs, incremental_specs, keys_only, table);
}

}  // namespace oskel::columns
