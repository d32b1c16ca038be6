#pragma once

// The accumulators of the twelve reduction kinds, one value type each, fed with the evaluated
// argument of every row and finished once into the reduction's value. Every layer that reduces
// (the reducers and their row stages, the group states, the record row stages, the chunk
// consumers) holds these and evaluates its arguments its own way.
//
// Common rules: an absent value is never counted, summed, compared or held; null is a value.
// Counts finish as decimals of scale 0 (0 for no input); a value that cannot be computed (no
// input, decimal overflow, another number form in a sum, an undecided all/any) finishes absent.
// Held values are owned deep copies. Finishing moves the state out: a finished accumulator
// finishes as an unfed one would, except counts, which keep their count.
//
// The short-circuiting kinds (first, all, any) are decided once no further value can change the
// result; `decided` reads that before a row is applied, so a stage that stops on it reads exactly
// one row past the deciding one.

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "oskel/runtime/growing_array.h"
#include "oskel/value/functions/key_tuple_set.h"
#include "oskel/value/functions/numeric_sum.h"
#include "oskel/value/value/decimal.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

// The value a count finishes with.
Value count_value(std::uint64_t count);

// Rows whose argument is present (null counts).
struct CountAccumulator {
  std::uint64_t count = 0;
  void add(const Value& v) {
    if (v.is_present()) ++count;
  }
  Value finish() const { return count_value(count); }
  CountAccumulator clone() const { return *this; }
};

// Distinct present arguments, one-value keys of a `KeyTupleSet` (1 and 1.0 are one value).
//
// Once the set is large its table misses the cache on nearly every probe, so a short text is
// then hashed, its table place fetched, and the text held back (copied) for a few rows before
// it is inserted; the count does not depend on the order of the inserts.
struct CountDistinctAccumulator {
  KeyTupleSet seen;
  std::uint64_t count = 0;
  // A new key is copied; the caller keeps `v`.
  void add(const Value& v);
  Value finish() {
    settle();
    return count_value(count);
  }
  CountDistinctAccumulator clone() const;

  // Held-back texts start once the set holds this many keys.
  static constexpr std::size_t kHoldFrom = std::size_t{1} << 14;
  struct Held {
    static constexpr unsigned kDepth = 8;
    struct Entry {
      std::uint64_t hash;
      KeyTupleSet::TextKeys::ShortText text;
    };
    Entry entries[kDepth];
    unsigned count = 0;   // entries held
    unsigned oldest = 0;  // once all are held
  };
  std::unique_ptr<Held> held;

 private:
  void insert_held(const Held::Entry& e);
  // Inserts every held text.
  void settle();
};

// As count distinct, but an array argument adds each of its elements as its own key (only the
// top level is flattened; an empty array adds nothing, the array itself is never a key).
void add_flattened(CountDistinctAccumulator& distinct, Value v);
struct KivCountDistinctAccumulator {
  CountDistinctAccumulator distinct;
  void add(Value v) { add_flattened(distinct, std::move(v)); }
  Value finish() { return distinct.finish(); }
  KivCountDistinctAccumulator clone() const { return {distinct.clone()}; }
};

// The checked decimal sum (`NumericSum`).
struct SumAccumulator {
  NumericSum sum;
  void add(Value v) { sum.add(std::move(v)); }
  Value finish() { return sum.take_sum(); }
  SumAccumulator clone() const { return {sum.clone()}; }
};

// The checked decimal sum divided by the count; absent when the division gives no result.
struct MeanAccumulator {
  NumericSum sum;
  void add(Value v) { sum.add(std::move(v)); }
  Value finish();
  MeanAccumulator clone() const { return {sum.clone()}; }
};

// `min` (wanted less) or `max` (wanted greater) by the value order a sort uses
// (`Value::compare`: strings collated, then by their bytes), so `max(s)` is the last value of
// `order by s`; an equal value never replaces the held one, so the earliest of equal extremes
// stays.
struct MinMaxAccumulator {
  Value held = Value::absent();
  std::int8_t wanted = -1;
  static MinMaxAccumulator min() { return {Value::absent(), -1}; }
  static MinMaxAccumulator max() { return {Value::absent(), 1}; }
  void add(Value v);
  Value finish() { return std::exchange(held, Value::absent()); }
  MinMaxAccumulator clone() const { return {held.clone(), wanted}; }
};

// The last present argument.
struct LastAccumulator {
  Value held = Value::absent();
  void add(Value v) {
    if (v.is_present()) held = std::move(v).into_owned_tree();
  }
  Value finish() { return std::exchange(held, Value::absent()); }
  LastAccumulator clone() const { return {held.clone()}; }
};

// The first present argument. Once it holds one the argument need not be evaluated again
// (`wants_value` is false).
struct FirstAccumulator {
  Value held = Value::absent();
  bool decided() const { return held.is_present(); }
  bool wants_value() const { return held.is_absent(); }
  void add(Value v) {
    if (held.is_absent() && v.is_present()) held = std::move(v).into_owned_tree();
  }
  Value finish() { return std::exchange(held, Value::absent()); }
  FirstAccumulator clone() const { return {held.clone()}; }
};

// `all` (deciding value false) or `any` (deciding value true) over the boolean arguments; other
// values change nothing, and once the outcome equals the deciding value it never changes again.
struct AllAnyAccumulator {
  static constexpr std::uint8_t kUndecided = 2;
  bool deciding = false;
  std::uint8_t outcome = kUndecided;
  static AllAnyAccumulator all() { return {false, kUndecided}; }
  static AllAnyAccumulator any() { return {true, kUndecided}; }
  bool decided() const { return outcome == static_cast<std::uint8_t>(deciding); }
  bool wants_value() const { return !decided(); }
  void add(const Value& v) {
    if (!decided() && v.is_bool()) outcome = v.as_bool() ? 1 : 0;
  }
  Value finish() const {
    return outcome == kUndecided ? Value::absent() : Value::boolean(outcome == 1);
  }
  AllAnyAccumulator clone() const { return *this; }
};

struct DecimalNumericLess {
  bool operator()(const Decimal& a, const Decimal& b) const { return a.compare(b) < 0; }
};
// Numerically equal decimals (1 and 1.00) hash alike; seeded per process, as the values come
// from documents.
struct DecimalNumericHash {
  std::size_t operator()(const Decimal& d) const;
};
struct DecimalNumericEqual {
  bool operator()(const Decimal& a, const Decimal& b) const { return a.compare(b) == 0; }
};

// Weighted value counts and the nearest-rank percentile over them. A row adds its weight to its
// value's count and to the total when the value is a decimal and the weight a whole decimal from
// 0 to 2^64 - 1 (a negative zero does not qualify); anything else leaves the state unchanged.
// Values are matched numerically, the first form met being kept. The weights come from the data,
// so a total (or count) past 2^64 - 1 makes the state overflowed and its percentile absent.
//
// Most percentiles are over small non-negative decimals (`Elapsed` in milliseconds with up to
// three decimals), each row once or with the counts of a partial grouping as weights. While
// every value is not negative, has a 64-bit coefficient and fits 64 bits at the largest scale
// met so far, the rows are kept as bare pairs in arrival order: the value as a whole number at
// that common scale (so numerically equal forms are one number) and the weight, with the value's
// own scale and place for its form. The percentile is selected from them at the finish (by rank
// when every weight is 1, by selection otherwise), the earliest of equal values giving the form:
// a row costs an append instead of a hash probe. Any other value, a weight of `kKeptWeightLimit`
// or more, or more than `kRowLimit` rows, moves them into the counts first, in arrival order (so
// the first form met stays first), and from then on every row goes there.
//
// The counts are kept in a hash map and put in value order once, when the percentile is taken.
class PercentileAccumulator {
 public:
  using Counts = std::map<Decimal, std::uint64_t, DecimalNumericLess>;
  // Rows kept as pairs before they move into the counts (16 bytes each).
  static constexpr std::size_t kRowLimit = std::size_t{1} << 20;
  // A kept row's weight is below this; a heavier row moves the rows into the counts.
  static constexpr std::uint64_t kKeptWeightLimit = std::uint64_t{1} << 38;

  // An accumulator that keeps every row in the counts from the start: the reference the kept
  // pairs are checked against.
  static PercentileAccumulator counts_only() {
    PercentileAccumulator acc;
    acc.mode_ = Mode::Counts;
    return acc;
  }

  void add(const Value& value, const Value& weight) {
    // The common row (a partial grouping's value and count at the root): kept at once.
    if (value.is_decimal() && weight.is_decimal()) {
      const Decimal w = weight.as_decimal();
      if (w.flags() == 0 && w.hi() == 0 && keep_at_scale(value.as_decimal(), w.lo())) return;
    }
    add_general(value, weight);
  }
  // A row of weight 1 (the percentile without a weight argument).
  void add_unit(const Value& value);
  // The smallest value at or below which at least p percent of the total weight lies; p above
  // 100 answers as 100, all weights 0 answer the smallest value. Absent when p is not a decimal
  // or not above zero, when nothing was counted, on overflow. Consumes the counts.
  Value finish(const Value& p);
  PercentileAccumulator clone() const { return *this; }

  std::uint64_t total() const { return total_; }
  // The counts in value order (a copy).
  Counts counts() const;
  bool overflowed() const { return overflowed_; }
  // Whether the rows are still kept as pairs.
  bool keeps_rows() const { return mode_ != Mode::Counts; }

 private:
  enum class Mode : std::uint8_t { Empty, Rows, Counts };
  // Sixteen bytes, so that a million of them (a partial grouping's rows at the root) take fewer
  // pages and the selection moves less: the weight, the arrival order and the value's own scale
  // share one word (the limits above keep each in its bits, and the total of the kept weights
  // below 2^58).
  struct Kept {
    std::uint64_t number;  // the value at the common scale
    std::uint64_t packed;  // weight << 26 | place << 6 | scale
    std::uint64_t weight() const { return packed >> 26; }
    std::uint32_t place() const { return static_cast<std::uint32_t>(packed >> 6) & 0xFFFFFu; }
    std::uint32_t scale() const { return static_cast<std::uint32_t>(packed) & 0x3Fu; }
    static Kept make(std::uint64_t number, std::uint64_t weight, std::size_t place,
                     std::uint32_t scale) {
      return Kept{number, weight << 26 | static_cast<std::uint64_t>(place) << 6 | scale};
    }
  };
  static_assert(kRowLimit <= (std::size_t{1} << 20) && Decimal::kMaxScale < 64);
  bool keep(const Decimal& d, std::uint64_t w);
  // As `keep` for a row that is kept at the common scale as it stands: a non-negative value of
  // 64 bits at that scale, with rows kept already, none of them or the total near its limit.
  // False (nothing changed) for any other row.
  bool keep_at_scale(const Decimal& d, std::uint64_t w) {
    if (mode_ != Mode::Rows || d.flags() != kept_scale_ << 16 || d.hi() != 0) return false;
    if (rows_.size() >= kRowLimit || w >= kKeptWeightLimit || overflowed_) return false;
    std::uint64_t total;
    if (__builtin_add_overflow(total_, w, &total)) return false;
    total_ = total;
    const std::uint64_t number = d.lo();
    kept_max_ = number > kept_max_ ? number : kept_max_;
    rows_.push_back(Kept::make(number, w, rows_.size(), kept_scale_));
    unit_weights_ &= w == 1;
    return true;
  }
  void add_general(const Value& value, const Value& weight);
  // The kept rows grow without copying (a partial grouping's root keeps a million of them).
  using KeptRows = runtime::GrowingArray<Kept>;
  // The earliest row of the number `select_number` picks, none when the rows weigh less than
  // the rank; every number is at most `max`.
  static std::optional<Kept> weighted_select(KeptRows& rows, std::uint64_t rank, std::uint64_t max);
  static std::optional<std::uint64_t> select_number(KeptRows& rows, std::uint64_t rank);
  void add_counted(const Decimal& d, std::uint64_t w);
  void move_rows_to_counts();
  // The value a kept row was, in its own form.
  Decimal kept_value(const Kept& k) const;

  boost::unordered_flat_map<Decimal, std::uint64_t, DecimalNumericHash, DecimalNumericEqual>
      counts_;
  KeptRows rows_;
  std::uint64_t total_ = 0;
  std::uint32_t kept_scale_ = 0;  // the common scale
  std::uint64_t kept_max_ = 0;    // the largest kept number
  Mode mode_ = Mode::Empty;
  // Every kept row weighs 1.
  bool unit_weights_ = true;
  bool overflowed_ = false;
};

// The accumulator of one reduction, whatever its kind.
using Accumulator =
    std::variant<CountAccumulator, CountDistinctAccumulator, KivCountDistinctAccumulator,
                 SumAccumulator, MeanAccumulator, MinMaxAccumulator, PercentileAccumulator,
                 LastAccumulator, FirstAccumulator, AllAnyAccumulator>;

Accumulator clone_accumulator(const Accumulator& a);

}  // namespace oskel::value
