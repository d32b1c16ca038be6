#include "oskel/value/functions/reduction_accumulators.h"

#include <algorithm>
#include <cstring>
#include <bit>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/value/functions/group_update.h"
#include "oskel/value/value/decimal_order.h"

namespace oskel::value {

namespace {

// A whole decimal from 0 to 2^64 - 1, whatever its scale; a negative zero does not qualify.
std::optional<std::uint64_t> weight_of(const Value& v) {
  if (!v.is_decimal()) return std::nullopt;
  const Decimal d = v.as_decimal();
  if (d.negative()) return std::nullopt;
  if (d.trunc().compare(d) != 0) return std::nullopt;
  const auto whole = d.to_u128();
  if (!whole || *whole > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(*whole);
}

// The weight of a row: whole decimals written without a scale are read directly.
std::optional<std::uint64_t> fast_weight_of(const Value& v) {
  if (v.is_decimal()) {
    const Decimal d = v.as_decimal();
    if (d.flags() == 0 && d.hi() == 0) return d.lo();
  }
  return weight_of(v);
}

}  // namespace

Value count_value(std::uint64_t count) { return Value::decimal(Decimal::from_u64(count)); }

void CountDistinctAccumulator::insert_held(const Held::Entry& e) {
  if (!seen.text_keys().insert_short(e.text, e.hash)) ++count;
}

void CountDistinctAccumulator::settle() {
  if (!held) return;
  for (unsigned i = 0; i < held->count; ++i) insert_held(held->entries[i]);
  held->count = 0;
  held->oldest = 0;
}

CountDistinctAccumulator CountDistinctAccumulator::clone() const {
  CountDistinctAccumulator copy{seen.clone(), count, nullptr};
  if (held) {
    for (unsigned i = 0; i < held->count; ++i) copy.insert_held(held->entries[i]);
  }
  return copy;
}

void CountDistinctAccumulator::add(const Value& v) {
  if (v.is_absent()) return;
  if (v.is_string() && v.as_str().size() <= KeyTupleSet::TextKeys::kInline &&
      (held || seen.size() >= kHoldFrom)) {
    if (!held) held = std::make_unique<Held>();
    const std::string_view text = v.as_str();
    KeyTupleSet::TextKeys& texts = seen.text_keys();
    Held::Entry e;
    e.text = KeyTupleSet::TextKeys::ShortText::of(text);
    e.hash = KeyTupleSet::TextKeys::hash(e.text);
    texts.prefetch(e.hash);
    if (held->count < Held::kDepth) {
      held->entries[held->count++] = e;
      return;
    }
    Held::Entry& oldest = held->entries[held->oldest];
    insert_held(oldest);
    oldest = e;
    held->oldest = (held->oldest + 1) % Held::kDepth;
    return;
  }
  // Most rows repeat a key already seen: probe with the value as it came (often a view into
  // the record) and copy it only when it is new.
  if (!seen.insert_if_absent(std::span<const Value>(&v, 1))) ++count;
}

void add_flattened(CountDistinctAccumulator& distinct, Value v) {
  if (v.is_absent()) return;
  if (!v.is_array()) {
    distinct.add(v);
    return;
  }
  // An element is copied only when it is a new key, before the array is dropped.
  for (const Value& element : v.as_elements()) distinct.add(element);
}

Value MeanAccumulator::finish() {
  Value mean = sum.count() == 0 ? Value::absent() : numeric_mean(sum);
  sum = NumericSum();
  return mean;
}

void MinMaxAccumulator::add(Value v) {
  if (v.is_absent()) return;
  if (held.is_present()) {
    const std::strong_ordering o = Value::compare(v, held);
    const bool replaces = wanted < 0 ? o < 0 : o > 0;
    if (!replaces) return;
  }
  held = std::move(v).into_owned_tree();
}

namespace {

// v * 10^shift when it fits 64 bits.
std::optional<std::uint64_t> scaled_up(std::uint64_t v, std::uint32_t shift) {
  if (shift >= std::size(kPow10u64)) return v == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
  std::uint64_t out;
  if (__builtin_mul_overflow(v, kPow10u64[shift], &out)) return std::nullopt;
  return out;
}

}  // namespace

// The smallest number whose rows, with every row of a smaller number, weigh at least `rank`
// (the smallest number when `rank` is 0); none when the rows weigh less. Three-way partitions
// around a median of three narrow the range to the side holding that number, so the rows are
// reordered; a range that does not shrink fast enough is sorted instead.
std::optional<std::uint64_t> PercentileAccumulator::select_number(KeptRows& rows,
                                                                  std::uint64_t rank) {
  if (rows.empty()) return std::nullopt;
  if (rank == 0) {
    return std::min_element(rows.begin(), rows.end(),
                            [](const Kept& a, const Kept& b) { return a.number < b.number; })
        ->number;
  }
  auto lo = rows.begin();
  auto hi = rows.end();
  std::uint64_t need = rank;  // the weight still to pass within [lo, hi)
  int budget = 2 * (std::bit_width(rows.size()) + 1);
  while (hi - lo > 16 && budget-- > 0) {
    const auto mid = lo + (hi - lo) / 2;
    const std::uint64_t a = lo->number, b = mid->number, c = (hi - 1)->number;
    const std::uint64_t pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    const auto less_end =
        std::partition(lo, hi, [pivot](const Kept& k) { return k.number < pivot; });
    const auto equal_end =
        std::partition(less_end, hi, [pivot](const Kept& k) { return k.number == pivot; });
    std::uint64_t less = 0;
    for (auto it = lo; it != less_end; ++it) less += it->weight();
    if (less >= need) {
      hi = less_end;
      continue;
    }
    need -= less;
    std::uint64_t equal = 0;
    for (auto it = less_end; it != equal_end; ++it) equal += it->weight();
    if (equal >= need) return pivot;
    need -= equal;
    lo = equal_end;
  }
  std::sort(lo, hi, [](const Kept& x, const Kept& y) { return x.number < y.number; });
  std::uint64_t running = 0;
  for (auto it = lo; it != hi; ++it) {
    running += it->weight();
    if (running >= need) return it->number;
  }
  return std::nullopt;
}

// Many rows (a partial grouping's at the root) are first narrowed to those of one range of
// numbers by one pass counting the weight of each range: the ranges are in number order, so the
// number sought is in the first range where the running weight reaches the rank, and is the one
// its rows select at the rank less the weight before the range. Every row of that number is in
// the range, so its earliest row is found there.
std::optional<PercentileAccumulator::Kept> PercentileAccumulator::weighted_select(
    KeptRows& rows, std::uint64_t rank, std::uint64_t max) {
  constexpr std::size_t kNarrowedFrom = 4096;
  constexpr unsigned kRangeBits = 12;
  const auto earliest = [](const KeptRows& of, std::uint64_t number) {
    const Kept* first = nullptr;
    for (const Kept& r : of) {
      if (r.number == number && (first == nullptr || r.place() < first->place())) first = &r;
    }
    return *first;
  };
  if (rank > 0 && rows.size() >= kNarrowedFrom) {
    const unsigned bits = static_cast<unsigned>(std::bit_width(max));
    const unsigned shift = bits > kRangeBits ? bits - kRangeBits : 0;
    std::vector<std::uint64_t> weights((max >> shift) + 1, 0);
    bool bounded = true;
    for (const Kept& k : rows) {
      if (k.number > max) [[unlikely]] {
        bounded = false;
        break;
      }
      weights[k.number >> shift] += k.weight();
    }
    if (bounded) {
      // The counted weights total at most 2^64 - 1, so no range's sum wraps.
      std::uint64_t need = rank;
      std::size_t range = 0;
      for (; range < weights.size() && weights[range] < need; ++range) need -= weights[range];
      if (range == weights.size()) return std::nullopt;
      KeptRows in_range;
      for (const Kept& k : rows) {
        if ((k.number >> shift) == range) in_range.push_back(k);
      }
      const std::optional<std::uint64_t> number = select_number(in_range, need);
      if (!number) return std::nullopt;
      return earliest(in_range, *number);
    }
  }
  const std::optional<std::uint64_t> number = select_number(rows, rank);
  if (!number) return std::nullopt;
  return earliest(rows, *number);
}

Decimal PercentileAccumulator::kept_value(const Kept& k) const {
  const std::uint32_t shift = kept_scale_ - k.scale();
  const std::uint64_t c = shift >= std::size(kPow10u64) ? 0 : k.number / kPow10u64[shift];
  return Decimal::from_u64_parts(c, k.scale(), false);
}

bool PercentileAccumulator::keep(const Decimal& d, std::uint64_t w) {
  if (d.negative() || d.hi() != 0) return false;
  if (rows_.size() >= kRowLimit || w >= kKeptWeightLimit) return false;
  const std::uint32_t scale = d.scale();
  if (mode_ == Mode::Empty) {
    kept_scale_ = scale;
    mode_ = Mode::Rows;
  } else if (scale > kept_scale_) {
    // A finer value: every kept number moves to its scale, when the largest still fits.
    const std::uint32_t shift = scale - kept_scale_;
    const std::optional<std::uint64_t> max = scaled_up(kept_max_, shift);
    if (!max) return false;
    // (Past 10^19 only zeros fit, and they stay zero.)
    if (shift < std::size(kPow10u64)) {
      for (Kept& k : rows_) k.number *= kPow10u64[shift];
    }
    kept_max_ = *max;
    kept_scale_ = scale;
  }
  const std::optional<std::uint64_t> number = scaled_up(d.lo(), kept_scale_ - scale);
  if (!number) return false;
  kept_max_ = std::max(kept_max_, *number);
  // As in the counts, a weight that overflows the total (and every one after it) is not
  // counted, though its value is kept.
  std::uint64_t counted = 0;
  if (!overflowed_) {
    if (__builtin_add_overflow(total_, w, &total_)) {
      overflowed_ = true;
    } else {
      counted = w;
    }
  }
  rows_.push_back(Kept::make(*number, counted, rows_.size(), scale));
  unit_weights_ &= counted == 1;
  return true;
}

void PercentileAccumulator::move_rows_to_counts() {
  // In arrival order, so the first form met is the one the counts keep. The total already holds
  // the counted weights, and no count exceeds it.
  for (const Kept& k : rows_) counts_.try_emplace(kept_value(k), 0).first->second += k.weight();
  rows_.release();
  mode_ = Mode::Counts;
}

void PercentileAccumulator::add_counted(const Decimal& d, std::uint64_t w) {
  auto [it, inserted] = counts_.try_emplace(d, 0);
  if (overflowed_) return;
  if (__builtin_add_overflow(total_, w, &total_) ||
      __builtin_add_overflow(it->second, w, &it->second)) {
    overflowed_ = true;
  }
}

void PercentileAccumulator::add_general(const Value& value, const Value& weight) {
  if (!value.is_decimal()) return;
  const std::optional<std::uint64_t> w = fast_weight_of(weight);
  if (!w) return;
  const Decimal d = value.as_decimal();
  if (mode_ != Mode::Counts) {
    if (keep(d, *w)) return;
    move_rows_to_counts();
  }
  add_counted(d, *w);
}

void PercentileAccumulator::add_unit(const Value& value) {
  if (!value.is_decimal()) return;
  const Decimal d = value.as_decimal();
  if (mode_ != Mode::Counts) {
    if (keep(d, 1)) return;
    move_rows_to_counts();
  }
  add_counted(d, 1);
}

PercentileAccumulator::Counts PercentileAccumulator::counts() const {
  Counts out(counts_.begin(), counts_.end());
  for (const Kept& k : rows_) out.try_emplace(kept_value(k), 0).first->second += k.weight();
  return out;
}

std::size_t DecimalNumericHash::operator()(const Decimal& d) const {
  u128 c = d.coefficient();
  if (c == 0) return GroupKeyHash::mix(0);
  std::uint32_t scale = d.scale();
  // Trailing zeros of the coefficient are dropped with the scale, so 1.50 and 1.5 hash alike;
  // most coefficients fit 64 bits, where the division is a multiplication.
  if ((c >> 64) == 0) {
    std::uint64_t small = static_cast<std::uint64_t>(c);
    while (scale > 0 && small % 10 == 0) {
      small /= 10;
      --scale;
    }
    c = small;
  } else {
    while (scale > 0 && c % 10 == 0) {
      c /= 10;
      --scale;
    }
  }
  const std::uint64_t lo = static_cast<std::uint64_t>(c);
  const std::uint64_t hi = static_cast<std::uint64_t>(c >> 64);
  std::uint64_t h = lo * 0x9e3779b97f4a7c15ULL;
  h ^= (hi + (static_cast<std::uint64_t>(scale) << 1) + (d.negative() ? 1 : 0)) *
       0xc2b2ae3d27d4eb4fULL;
  return GroupKeyHash::mix(h ^ (h >> 29));
}

Value PercentileAccumulator::finish(const Value& p) {
  KeptRows rows;
  rows.swap(rows_);
  std::vector<std::pair<Decimal, std::uint64_t>> counts(counts_.begin(), counts_.end());
  counts_ = {};
  if (!p.is_decimal()) return Value::absent();
  const Decimal percent = p.as_decimal();
  if (percent.is_zero() || percent.negative()) return Value::absent();
  if (overflowed_) return Value::absent();
  const Decimal total = Decimal::from_u64(total_);
  const std::optional<Decimal> fraction = percent.checked_div(Decimal::from_u64(100));
  if (!fraction) return Value::absent();
  const std::optional<Decimal> target = fraction->checked_mul(total);
  if (!target) return Value::absent();
  if (mode_ == Mode::Rows && unit_weights_) {
    // Each row weighs 1, so the walk below would stop at the k-th smallest value, k the first
    // whole count reaching the target, or the total when that comes first.
    const Decimal whole = target->trunc();
    const auto whole_rank = whole.to_u128();
    std::uint64_t k = UINT64_MAX;
    if (whole_rank && *whole_rank < UINT64_MAX) {
      k = static_cast<std::uint64_t>(*whole_rank) + (whole.compare(*target) != 0 ? 1 : 0);
    }
    if (k == 0) k = 1;
    if (total_ > 0 && total_ < k) k = total_;
    if (k > rows.size()) return Value::absent();
    const auto nth = rows.begin() + static_cast<std::ptrdiff_t>(k - 1);
    std::nth_element(rows.begin(), nth, rows.end(),
                     [](const Kept& a, const Kept& b) { return a.number < b.number; });
    // The value's form is that of its earliest row.
    const Kept* first = &*nth;
    for (const Kept& r : rows) {
      if (r.number == nth->number && r.place() < first->place()) first = &r;
    }
    return Value::decimal(kept_value(*first));
  }
  if (mode_ == Mode::Rows) {
    // The walk below stops at the first run of equal numbers where the running weight reaches
    // the target or the total; the running weight is whole, so that is the first run where it
    // reaches the rank min(ceil(target), total). The run is found by selection, not by sorting
    // every row, and its earliest row gives the form.
    std::uint64_t rank = 0;
    if (total_ > 0) {
      rank = total_;
      const Decimal whole = target->trunc();
      const auto whole_rank = whole.to_u128();
      if (whole_rank && *whole_rank < total_) {
        rank = static_cast<std::uint64_t>(*whole_rank) + (whole.compare(*target) != 0 ? 1 : 0);
      }
    }
    const std::optional<Kept> first = weighted_select(rows, rank, kept_max_);
    if (!first) return Value::absent();
    return Value::decimal(kept_value(*first));
  }
  std::sort(counts.begin(), counts.end(),
            [](const auto& a, const auto& b) { return DecimalNumericLess{}(a.first, b.first); });
  Decimal running;
  for (const auto& [v, w] : counts) {
    const std::optional<Decimal> next = running.checked_add(Decimal::from_u64(w));
    if (!next) return Value::absent();
    running = *next;
    if (running.compare(*target) >= 0 || running.compare(total) == 0) return Value::decimal(v);
  }
  return Value::absent();
}

Accumulator clone_accumulator(const Accumulator& a) {
  return std::visit([](const auto& acc) -> Accumulator { return acc.clone(); }, a);
}

}  // namespace oskel::value
