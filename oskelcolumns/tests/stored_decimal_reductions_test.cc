// Sums, minima and maxima of stored decimals read straight from their bytes, against the same
// reductions over values decoded one by one with `decode_stored_decimal` and combined with decimal
// arithmetic value after value (a repeat's value times its selected rows).

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "oskel/columns/encodings/encoded_operations.h"
#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/columns/read/rle/rle_reductions.h"
#include "oskel/value/json/write.h"
#include "support/encoded_streams.h"

namespace oskel::columns {
namespace {

using namespace testing;
using K = NumericKind;
using value::Decimal;

// A stored decimal of `width` (2 .. 16) bytes from the layout: the scale in the low six bits of
// the first byte and the sign in its top bit, the coefficient little-endian from byte 1.
void put_form(Bytes& out, std::size_t width, u128 coefficient, std::uint8_t scale, bool negative) {
  out.push_back(static_cast<std::uint8_t>(scale | (negative ? 0x80 : 0)));
  for (std::size_t k = 1; k < width; ++k)
    out.push_back(static_cast<std::uint8_t>(coefficient >> (8 * (k - 1))));
}

// What the value-by-value reduction reads: the bytes zero-extended to 16 and decoded.
Result<Decimal> reference_decode(const std::uint8_t* p, std::size_t w) {
  if (w == 0) return Decimal();
  std::uint8_t buf[16] = {};
  std::memcpy(buf, p, w > 16 ? 16 : w);
  return decode_stored_decimal(std::span<const std::uint8_t, 16>(buf, 16));
}

struct Reference {
  Decimal sum;
  bool sum_overflow = false;
  bool any = false;
  std::optional<Decimal> min;
  std::optional<Decimal> max;
};

struct Step {
  RleRun run;
  Bytes payload;
  std::vector<std::uint64_t> positions;  // empty: a repeat's one value
  std::uint64_t weight = 1;
};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

  // One value of `width` bytes: a byte integer, a form of a few scales (mostly one, so that
  // stretches are long; ties from a small pool), coefficients up to what the width holds, and
  // rarely a bad form.
  void value(Bytes& out, std::size_t width) {
    if (width == 0) return;
    const std::uint64_t kind = below(100);
    if (width == 1 || kind < 10) {
      const auto b = static_cast<std::uint8_t>(below(256));
      out.push_back(b);
      out.insert(out.end(), width - 1, 0);
      const auto v = static_cast<std::int8_t>(b);
      if (pool_.size() < 8 && below(10) == 0)
        pool_.push_back({static_cast<u128>(v < 0 ? -v : v), 0, v < 0});
      return;
    }
    if (kind < 20 && !pool_.empty()) {
      // A tie: the same number, at its own scale or at a larger one (1.5, 1.50) when that fits.
      Tie t = pool_[below(pool_.size())];
      const std::size_t bits = std::min<std::size_t>(8 * (width - 1), 96);
      for (std::uint64_t more = below(3); more > 0 && t.scale < 28; --more) {
        if (t.coefficient * 10 >> bits != 0) break;
        t.coefficient *= 10;
        ++t.scale;
      }
      if (t.coefficient >> bits == 0) {
        put_form(out, width, t.coefficient, t.scale, t.negative);
        return;
      }
    }
    static constexpr std::uint8_t kScales[] = {0, 1, 2, 3, 6, 18, 28};
    std::uint8_t scale = below(4) == 0 ? kScales[below(7)] : scale_;
    const std::size_t bits = std::min<std::size_t>(8 * (width - 1), 96);
    u128 c = 0;
    const std::uint64_t size = below(10);
    if (size < 4) {
      c = below(1000000);
    } else if (size < 8) {
      c = (u128{rng_()} << 64 | rng_()) >> (128 - 1 - below(bits));
    } else if (bits == 96) {
      // Near 2^95 and 2^96: sums that cross the stretch bound, round or overflow.
      c = (u128{1} << (95 + below(2))) - 1 - below(3);
    } else {
      c = (u128{1} << bits) - 1;
    }
    if (bits < 96) c &= (u128{1} << bits) - 1;
    const bool negative = below(3) == 0;
    std::uint8_t head_extra = below(50) == 0 ? 0x40 : 0;  // an unused bit, ignored
    if (below(400) == 0) scale = static_cast<std::uint8_t>(29 + below(35));  // bad scale
    Bytes v;
    put_form(v, width, c, scale, negative);
    v[0] |= head_extra;
    if (width >= 14 && below(300) == 0) v[13] = 1;  // bad high bytes
    if (pool_.size() < 8 && below(20) == 0 && scale <= 28 && c != 0)
      pool_.push_back({c, scale, negative});
    out.insert(out.end(), v.begin(), v.end());
  }

  Step step() {
    Step s;
    if (below(4) == 0) {
      static constexpr std::uint8_t kWidths[] = {0, 1, 2, 3, 4, 6, 8, 16};
      s.run.kind = RleRunKind::LongRepeat;
      s.run.width = kWidths[below(8)];
      s.run.count = static_cast<std::uint32_t>(3 + below(2064));
      value(s.payload, s.run.width);
      s.weight = 1 + below(below(2) == 0 ? 3 : s.run.count);
    } else {
      static constexpr std::uint8_t kWidths[] = {1, 2, 3, 4, 5, 6, 8, 16};
      s.run.kind = RleRunKind::Singles;
      s.run.width = kWidths[below(8)];
      s.run.count = static_cast<std::uint32_t>(1 + below(below(4) == 0 ? 2048 : 40));
      for (std::uint32_t i = 0; i < s.run.count; ++i) value(s.payload, s.run.width);
      const std::uint64_t pick = below(3);
      if (pick == 0) {
        for (std::uint64_t i = 0; i < s.run.count; ++i) s.positions.push_back(i);
      } else if (pick == 1) {
        const std::uint64_t a = below(s.run.count);
        const std::uint64_t b = a + below(s.run.count - a);
        for (std::uint64_t i = a; i <= b; ++i) s.positions.push_back(i);
      } else {
        for (std::uint64_t i = 0; i < s.run.count; ++i)
          if (below(3) == 0) s.positions.push_back(i);
        if (s.positions.empty()) s.positions.push_back(below(s.run.count));
      }
    }
    return s;
  }

  void new_column() {
    pool_.clear();
    scale_ = static_cast<std::uint8_t>(below(4));
  }

 private:
  struct Tie {
    u128 coefficient;
    std::uint8_t scale;
    bool negative;
  };
  std::mt19937_64 rng_;
  std::vector<Tie> pool_;
  std::uint8_t scale_ = 1;
};

// The step's selected values decoded one by one; the first bad value's error.
Result<std::vector<Decimal>> reference_values(const Step& s) {
  std::vector<Decimal> out;
  const std::size_t w = s.run.width;
  if (s.positions.empty()) {
    out.push_back(OSKEL_TRY(reference_decode(s.payload.data(), w)));
  } else {
    for (std::uint64_t p : s.positions)
      out.push_back(OSKEL_TRY(reference_decode(s.payload.data() + p * w, w)));
  }
  return out;
}

std::string text(const Decimal& d) {
  return d.to_string() + " (scale " + std::to_string(d.scale()) + (d.negative() ? ", -" : "") + ")";
}

// Random columns of runs, each reduced run by run into the three accumulators; after every run
// the accumulators hold exactly the reference's values (coefficient, scale and sign), the same
// overflow, and a bad value fails both with the same message.
TEST(StoredDecimalReductions, RunsReduceAsValueByValue) {
  Generator g(20261220);
  int overflows = 0;
  int failures = 0;
  int mixed = 0;
  for (int column = 0; column < 600; ++column) {
    g.new_column();
    SumAccumulator<K::Decimal> sum;
    MinAccumulator<K::Decimal> min;
    MaxAccumulator<K::Decimal> max;
    Reference ref;
    const std::uint64_t runs = 1 + g.below(12);
    for (std::uint64_t r = 0; r < runs; ++r) {
      Step s = g.step();
      s.run.payload = s.payload;
      const std::span<const std::uint64_t> positions(s.positions);
      const auto values = reference_values(s);
      const bool sum_reads = !ref.sum_overflow && s.run.width != 0;
      const Result<void> got_sum = sum_step(sum, s.run, positions, s.weight);
      const Result<void> got_min = min_step(min, s.run, positions, s.weight);
      const Result<void> got_max = max_step(max, s.run, positions, s.weight);
      if (!values) {
        ++failures;
        const std::string want = values.error().message();
        if (sum_reads) {
          ASSERT_FALSE(got_sum) << column;
          EXPECT_EQ(got_sum.error().message(), want);
        }
        ASSERT_FALSE(got_min);
        ASSERT_FALSE(got_max);
        EXPECT_EQ(got_min.error().message(), want);
        EXPECT_EQ(got_max.error().message(), want);
        break;
      }
      ASSERT_TRUE(got_sum) << got_sum.error().message();
      ASSERT_TRUE(got_min) << got_min.error().message();
      ASSERT_TRUE(got_max) << got_max.error().message();
      ref.any = true;
      std::uint32_t first_scale = (*values)[0].scale();
      for (const Decimal& v : *values) {
        if (v.scale() != first_scale) ++mixed, first_scale = v.scale();
        if (!ref.min || v.compare(*ref.min) < 0) ref.min = v;
        if (!ref.max || v.compare(*ref.max) >= 0) ref.max = v;
      }
      if (!ref.sum_overflow && s.run.width != 0) {
        if (s.positions.empty()) {
          auto product = (*values)[0].checked_mul(Decimal::from_u64(s.weight));
          auto total = product ? ref.sum.checked_add(*product) : std::nullopt;
          ref.sum_overflow = !total;
          if (total) ref.sum = *total;
        } else {
          for (const Decimal& v : *values) {
            auto total = ref.sum.checked_add(v);
            if (!total) {
              ref.sum_overflow = true;
              break;
            }
            ref.sum = *total;
          }
        }
      }
      ASSERT_EQ(sum.overflow, ref.sum_overflow) << column << "/" << r;
      if (!ref.sum_overflow) {
        ASSERT_TRUE(sum.value.identical(ref.sum))
            << column << "/" << r << ": " << text(sum.value) << " against " << text(ref.sum);
      }
      ASSERT_TRUE(min.value.identical(*ref.min))
          << column << "/" << r << ": " << text(min.value) << " against " << text(*ref.min);
      ASSERT_TRUE(max.value.identical(*ref.max))
          << column << "/" << r << ": " << text(max.value) << " against " << text(*ref.max);
    }
    overflows += ref.sum_overflow ? 1 : 0;
  }
  // The generator reaches the cases it is for.
  EXPECT_GT(overflows, 10);
  EXPECT_GT(failures, 10);
  EXPECT_GT(mixed, 100);
}

// Numerically equal values at other scales: a minimum keeps the first of them, a maximum takes
// the last, inside one run and between runs.
TEST(StoredDecimalReductions, TiesKeepTheFirstMinimumAndTheLastMaximum) {
  struct Form {
    u128 coefficient;
    std::uint8_t scale;
    bool negative;
  };
  struct Case {
    std::string_view name;
    std::vector<std::vector<Form>> runs;
    std::string min;  // Decimal::to_string
    std::string max;
  };
  const std::vector<Case> cases = {
      {"one run", {{{15, 1, false}, {150, 2, false}, {1500, 3, false}}}, "1.5", "1.500"},
      {"the tie after a larger scale",
       {{{150, 2, false}, {3, 1, true}, {15, 1, false}}},
       "-0.3",
       "1.5"},
      {"between runs", {{{150, 2, false}}, {{15, 1, false}}, {{1500, 3, false}}}, "1.50", "1.500"},
      {"negative ties", {{{20, 1, true}, {2000, 3, true}}, {{200, 2, true}}}, "-2.0", "-2.00"},
      {"a byte integer and its forms",
       {{{7, 0, false}, {70, 1, false}}, {{700, 2, false}, {7, 0, false}}},
       "7",
       "7"},
  };
  for (const Case& c : cases) {
    MinAccumulator<K::Decimal> min;
    MaxAccumulator<K::Decimal> max;
    std::vector<Bytes> payloads;
    for (const std::vector<Form>& run : c.runs) {
      Bytes payload;
      for (const Form& f : run) {
        if (f.scale == 0 && f.coefficient < 128 && !f.negative) {
          payload.push_back(static_cast<std::uint8_t>(f.coefficient));
          payload.insert(payload.end(), 3, 0);
        } else {
          put_form(payload, 4, f.coefficient, f.scale, f.negative);
        }
      }
      RleRun r;
      r.kind = RleRunKind::Singles;
      r.width = 4;
      r.count = static_cast<std::uint32_t>(run.size());
      r.payload = payload;
      std::vector<std::uint64_t> every(run.size());
      for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
      ASSERT_TRUE(min_step(min, r, every, 1));
      ASSERT_TRUE(max_step(max, r, every, 1));
    }
    EXPECT_EQ(min.value.to_string(), c.min) << c.name;
    EXPECT_EQ(max.value.to_string(), c.max) << c.name;
  }
}

// One column written by hand: singles of 4-byte and 16-byte forms, byte integers, a repeat and a
// presence stream, reduced through its descriptor over masks that make the reductions read the
// runs; and columns with no values.
TEST(StoredDecimalReductions, HandWrittenColumnThroughItsDescriptor) {
  Bytes values;
  // Singles of width 4: 12.5, -3 (a byte integer), 1.50, -0.07.
  values.push_back(3u << 3);  // singles code 3 (4 bytes), count 4
  values.push_back(3);
  values.insert(values.end(), {0x01, 0x7D, 0x00, 0x00});
  values.insert(values.end(), {0xFD, 0x00, 0x00, 0x00});
  values.insert(values.end(), {0x02, 0x96, 0x00, 0x00});
  values.insert(values.end(), {0x82, 0x07, 0x00, 0x00});
  // A repeat of 30 copies of 2.5 (width 3: code 3).
  values.insert(values.end(), {static_cast<std::uint8_t>(0x40 | (3u << 3)), 30 - 19});
  values.insert(values.end(), {0x01, 0x19, 0x00});
  // Singles of width 16: 2^70 at scale 2 and -(2^70 + 1) at scale 2.
  values.insert(values.end(), {static_cast<std::uint8_t>(7u << 3), 1});
  put_form(values, 16, u128{1} << 70, 2, false);
  put_form(values, 16, (u128{1} << 70) + 1, 2, true);
  // 36 values over 40 rows: rows 2, 5, 7 and 39 hold none.
  std::set<std::uint64_t> present;
  for (std::uint64_t r = 0; r < 40; ++r)
    if (r != 2 && r != 5 && r != 7 && r != 39) present.insert(r);
  std::vector<std::uint64_t> bitmap(5, 0);
  for (std::uint64_t r : present) bitmap[r / 8] |= std::uint64_t{1} << (r % 8);
  const Bytes presence = singles(1, bitmap);
  const Bytes empty;
  const Bytes no_rows = singles(1, {0, 0, 0, 0, 0});

  TempDir dir;
  StreamSpan span = write_streams(dir.file("n.cols"), {values, presence, no_rows});
  const ColumnDescriptor column = numeric_column(ColumnDescriptor::Variant::SignedDecimal,
                                                 span.ids[1], span.ids[0], 36, dec(-100), dec(100));
  auto reduce = [&](const ColumnDescriptor& d, ReductionOperation op, const RowMask& m) {
    auto r = d.reduce(op, m, *span.handle);
    EXPECT_TRUE(r) << r.error().message();
    return r && r->value ? value::write_json_string(*r->value) : std::string("none");
  };
  using Op = ReductionOperation;
  // Every row: 12.5 - 3 + 1.50 - 0.07 + 30 x 2.5 + 2^70 / 100 - (2^70 + 1) / 100.
  EXPECT_EQ(reduce(column, Op::Sum, RowMask::all(40)), "85.92");
  EXPECT_EQ(reduce(column, Op::Min, RowMask::all(40)), "-11805916207174113034.25");
  EXPECT_EQ(reduce(column, Op::Max, RowMask::all(40)), "11805916207174113034.24");
  // Rows 0 .. 9 hold 12.5, -3, (none), 1.50, -0.07, (none), 2.5, (none), 2.5, 2.5.
  EXPECT_EQ(reduce(column, Op::Sum, rows_mask(40, range_set(0, 10))), "18.43");
  EXPECT_EQ(reduce(column, Op::Min, rows_mask(40, range_set(0, 10))), "-3");
  EXPECT_EQ(reduce(column, Op::Max, rows_mask(40, range_set(0, 10))), "12.5");
  // 1.50 keeps its scale.
  EXPECT_EQ(reduce(column, Op::Max, rows_mask(40, {3, 4})), "1.50");
  EXPECT_EQ(reduce(column, Op::Sum, rows_mask(40, {2, 5, 7})), "none");
  // A column without values, with and without a presence stream.
  StreamSpan none = write_streams(dir.file("e.cols"), {empty, no_rows});
  const ColumnDescriptor all_null = numeric_column(ColumnDescriptor::Variant::SignedDecimal,
                                                   none.ids[1], none.ids[0], 0, dec(0), dec(0));
  const ColumnDescriptor no_values = numeric_column(ColumnDescriptor::Variant::SignedDecimal,
                                                    std::nullopt, none.ids[0], 0, dec(0), dec(0));
  for (Op op : {Op::Sum, Op::Min, Op::Max}) {
    auto a = all_null.reduce(op, rows_mask(40, range_set(0, 20)), *none.handle);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_FALSE(a->has_value());
    auto b = no_values.reduce(op, RowMask::empty(40), *none.handle);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_FALSE(b->has_value());
  }
}

}  // namespace
}  // namespace oskel::columns
