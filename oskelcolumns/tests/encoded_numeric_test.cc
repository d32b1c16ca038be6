// Numeric columns answered on their encoded streams: run-length reduction steps, the plain
// numeric filter, scan and presence reductions, and the delta decoders, over streams written by
// hand from the run layout.

#include <gtest/gtest.h>

#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/columns/encodings/delta_numeric.h"
#include "oskel/columns/encodings/encoded_operations.h"
#include "oskel/columns/encodings/plain_numeric.h"
#include "oskel/columns/read/rle/rle_reductions.h"
#include "support/encoded_streams.h"

namespace oskel::columns {
namespace {

using namespace testing;
using V = ColumnDescriptor::Variant;
using Op = expr::Operator;
using K = NumericKind;

RleRun run_of(bool repeat, std::uint8_t width, std::uint32_t count, const Bytes& payload) {
  RleRun r;
  r.kind = repeat ? RleRunKind::LongRepeat : RleRunKind::Singles;
  r.width = width;
  r.count = count;
  r.payload = payload;
  return r;
}

TEST(RleReductions, StepsWeighRepeatsAndPickPositions) {
  {
    SumAccumulator<K::Unsigned> acc;
    const Bytes v{200};
    ASSERT_TRUE(sum_step(acc, run_of(true, 1, 1000, v), {}, 1000));
    EXPECT_EQ(acc.value, u128{200000});
  }
  {
    SumAccumulator<K::Signed> acc;
    const Bytes v{0xFF, 5, 0xF9};  // -1, 5, -7
    const std::uint64_t positions[] = {0, 2};
    ASSERT_TRUE(sum_step(acc, run_of(false, 1, 3, v), positions, 1));
    EXPECT_EQ(acc.value, i128{-8});
  }
  {
    // value x weight past 128 bits: the flag is set and stays, later steps change nothing.
    SumAccumulator<K::Unsigned> acc;
    Bytes big(16, 0xFF);
    big[12] = big[13] = big[14] = big[15] = 0;  // 2^96 - 1
    ASSERT_TRUE(sum_step(acc, run_of(true, 16, 100, big), {}, UINT64_MAX));
    EXPECT_TRUE(acc.overflow);
    const Bytes one{1};
    ASSERT_TRUE(sum_step(acc, run_of(true, 1, 3, one), {}, 3));
    EXPECT_TRUE(acc.overflow);
  }
  {
    // Width 0: sums add nothing, min from its start becomes 0, a negative max becomes 0.
    SumAccumulator<K::Decimal> sum;
    MinAccumulator<K::Unsigned> min;
    MaxAccumulator<K::Signed> max;
    max.value = -5;
    const Bytes none;
    ASSERT_TRUE(sum_step(sum, run_of(true, 0, 5, none), {}, 5));
    ASSERT_TRUE(min_step(min, run_of(true, 0, 5, none), {}, 5));
    ASSERT_TRUE(max_step(max, run_of(true, 0, 5, none), {}, 5));
    EXPECT_TRUE(sum.has_value);
    EXPECT_TRUE(sum.value.is_zero());
    EXPECT_EQ(min.value, u128{0});
    EXPECT_EQ(max.value, i128{0});
  }
  {
    MinAccumulator<K::Decimal> acc;
    const Bytes v{0xFE};
    ASSERT_TRUE(min_step(acc, run_of(false, 1, 1, v), {}, 1));
    EXPECT_TRUE(acc.value.compare(dec(-2)) == 0);
    Bytes scale29(16, 0);
    scale29[0] = 29;
    scale29[1] = 1;
    auto bad = min_step(acc, run_of(false, 16, 1, scale29), {}, 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unsupported value range");
  }
}

// A stored decimal of width 16 written from the layout: the scale in the low six bits of the
// first byte and the sign in its top bit, the 96-bit coefficient in bytes 1 to 12.
void put_stored_decimal(Bytes& out, u128 coefficient, std::uint8_t scale, bool negative) {
  out.push_back(static_cast<std::uint8_t>(scale | (negative ? 0x80 : 0)));
  for (int k = 0; k < 12; ++k) out.push_back(static_cast<std::uint8_t>(coefficient >> (8 * k)));
  out.insert(out.end(), 3, 0);
}

// Sums of stored decimals over singles runs (every position, or some) equal the decimal additions
// one value after another, with their scales and their overflow: same and mixed scales, signs,
// small integers in the byte form, coefficients at and past 2^95, and partials that reach it.
TEST(RleReductions, DecimalSumsEqualAdditionsValueByValue) {
  struct Value {
    u128 coefficient;
    std::uint8_t scale;
    bool negative;
  };
  const u128 p95 = u128{1} << 95;
  struct Case {
    std::string_view name;
    std::vector<Value> values;
    std::vector<std::uint64_t> positions;  // empty: every value
  };
  std::vector<Case> cases = {
      {"one scale", {{125, 1, false}, {75, 1, false}, {30, 1, true}}, {}},
      {"mixed scales", {{125, 2, false}, {3, 0, false}, {5, 1, false}, {2000, 3, false}}, {}},
      {"signs cancel to zero", {{25, 2, false}, {25, 2, true}, {1, 2, false}, {1, 2, true}}, {}},
      {"small integers", {{5, 0, false}, {5, 0, true}, {120, 0, false}, {125, 1, false}}, {}},
      {"some positions", {{1, 1, false}, {1000, 0, false}, {2, 1, false}, {7, 3, true}}, {0, 2, 3}},
      {"at and past 2^95", {{p95 + 1, 0, false}, {p95, 0, true}, {3, 0, false}}, {}},
      {"partials reach 2^95", {{p95 - 1, 4, false}, {p95 - 1, 4, false}, {5, 4, true}}, {}},
      {"overflow at scale 0", {{p95 - 1, 0, false}, {p95 - 1, 0, false}, {p95 - 1, 0, false}}, {}},
      {"digits dropped past 2^96",
       {{p95 - 1, 10, false}, {p95 - 1, 10, false}, {p95 - 1, 10, false}},
       {}},
  };
  // A long run of one scale crossing 2^95 many times.
  Case many{"many values", {}, {}};
  for (int i = 0; i < 5000; ++i)
    many.values.push_back({(u128{1} << 90) + static_cast<u128>(i), 2, i % 7 == 0});
  cases.push_back(many);

  for (const Case& c : cases) {
    Bytes payload;
    for (const Value& v : c.values) {
      if (v.scale == 0 && v.coefficient <= 127 && !v.negative) {
        // The byte form of a small integer.
        payload.push_back(static_cast<std::uint8_t>(v.coefficient));
        payload.insert(payload.end(), 15, 0);
      } else if (v.scale == 0 && v.coefficient <= 128 && v.negative) {
        payload.push_back(static_cast<std::uint8_t>(-static_cast<int>(v.coefficient)));
        payload.insert(payload.end(), 15, 0);
      } else {
        put_stored_decimal(payload, v.coefficient, v.scale, v.negative);
      }
    }
    // Value after value, as the reducer adds them.
    value::Decimal expected;
    bool overflow = false;
    std::vector<std::uint64_t> picked = c.positions;
    if (picked.empty())
      for (std::uint64_t i = 0; i < c.values.size(); ++i) picked.push_back(i);
    for (std::uint64_t i : picked) {
      const Value& v = c.values[i];
      auto total =
          expected.checked_add(*value::Decimal::from_parts(v.coefficient, v.scale, v.negative));
      if (!total) {
        overflow = true;
        break;
      }
      expected = *total;
    }
    SumAccumulator<K::Decimal> acc;
    const RleRun run = run_of(false, 16, static_cast<std::uint32_t>(c.values.size()), payload);
    ASSERT_TRUE(sum_step(acc, run, picked, 1)) << c.name;
    EXPECT_EQ(acc.overflow, overflow) << c.name;
    if (!overflow) {
      EXPECT_TRUE(acc.value.compare(expected) == 0) << c.name << ": " << acc.value.to_string()
                                                << " against " << expected.to_string();
      EXPECT_EQ(acc.value.scale(), expected.scale()) << c.name;
    }
  }
}

// One span of hand-written streams, read through descriptors over them.
struct Streams {
  TempDir dir;
  StreamSpan span;
  explicit Streams(const std::vector<Bytes>& streams)
      : span(write_streams(dir.file("n.cols"), streams)) {}
  const bytes::ColumnSpanHandle& handle() const { return *span.handle; }
  DataStreamId id(std::size_t i) const { return span.ids[i]; }
  StreamCursor cursor(std::size_t i) const { return cursor_at(*span.handle, span.ids[i]); }
};

std::set<std::uint64_t> filtered(const Streams& s, std::size_t values,
                                 std::optional<std::size_t> presence,
                                 const NumericComparisonPredicate& pred, std::uint64_t rows,
                                 std::string* error = nullptr) {
  std::optional<BitIndexReader> p;
  if (presence) p.emplace(s.cursor(*presence));
  BinSetBuilder out;
  auto r =
      PlainNumericColumn::filter_rows<K::Unsigned>(s.cursor(values), std::move(p), pred, out, rows);
  if (!r) {
    if (error) *error = r.error().message();
    return {};
  }
  return rows_of(RowMask::from_bin_set(std::move(out).finish(), rows));
}

TEST(PlainNumeric, FilterRowsWithAndWithoutPresence) {
  const Streams s({
      repeat(1, 5, 100),      // 0: 100 values of 5
      bits({2, 3, 7}, 8),     // 1: presence
      singles(1, {1, 2, 3}),  // 2
      bits({2}, 8),           // 3: one present row
      singles(1, {9, 9}),     // 4
  });
  EXPECT_EQ(filtered(s, 0, std::nullopt, *numeric_comparison_predicate(Op::Equal, dec(5)), 100),
            range_set(0, 100));
  EXPECT_EQ(filtered(s, 2, 1, *numeric_comparison_predicate(Op::GreaterOrEqual, dec(2)), 8),
            (std::set<std::uint64_t>{3, 7}));
  std::string error;
  filtered(s, 4, 3, *numeric_comparison_predicate(Op::Equal, dec(9)), 8, &error);
  EXPECT_EQ(error, "truncated present stream");
  // More values than rows: corrupt data, not a stop.
  filtered(s, 0, std::nullopt, *numeric_comparison_predicate(Op::Equal, dec(5)), 50, &error);
  EXPECT_EQ(error, "row index is out of range");
}

TEST(PlainNumeric, UnsignedValueWithItsNinetySeventhBitFails) {
  Bytes v = singles(16, {0});
  v[2 + 12] = 1;  // bit 96
  const Streams s({v});
  std::string error;
  filtered(s, 0, std::nullopt, *numeric_comparison_predicate(Op::Equal, dec(1)), 10, &error);
  EXPECT_EQ(error, "unsupported value range");
}

TEST(PlainNumeric, PresenceReductions) {
  const Streams s({bits({5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 20)});
  const RowMask first_ten = rows_mask(20, range_set(0, 10));
  EXPECT_EQ(*count_present(first_ten, 10, s.id(0), s.handle()), 5u);
  // A full mask answers the value count, whatever the presence stream says.
  EXPECT_EQ(*count_present(RowMask::all(20), 77, s.id(0), s.handle()), 77u);
  EXPECT_EQ(*count_present(first_ten, 10, std::nullopt, s.handle()), 10u);
  EXPECT_FALSE(*any_present(RowMask::empty(20), s.id(0), s.handle()));
  EXPECT_FALSE(*any_present(RowMask::empty(20), std::nullopt, s.handle()));
  EXPECT_FALSE(*any_present(rows_mask(20, {0, 1, 15}), s.id(0), s.handle()));
  EXPECT_TRUE(*any_present(rows_mask(20, {0, 1, 14}), s.id(0), s.handle()));
}

TEST(PlainNumeric, ReductionsThroughTheDescriptor) {
  const Streams s({
      concat({repeat(1, 200, 1000), singles(1, {1, 2, 3})}),  // 0: 1,003 values
      bits({1, 3}, 8),                                        // 1
      singles(1, {7, 9}),                                     // 2: the values of rows 1 and 3
  });
  const ColumnDescriptor plain =
      numeric_column(V::UnsignedInteger, std::nullopt, s.id(0), 1003, dec(1), dec(200));
  auto reduce = [&](const ColumnDescriptor& d, ReductionOperation op, const RowMask& m) {
    auto r = d.reduce(op, m, s.handle());
    EXPECT_TRUE(r) << r.error().message();
    return r && r->value ? value::write_json_string(*r->value) : std::string("none");
  };
  EXPECT_EQ(reduce(plain, ReductionOperation::Sum, RowMask::all(1003)), "200006");
  EXPECT_EQ(reduce(plain, ReductionOperation::Count, rows_mask(1003, range_set(0, 10))), "10");
  EXPECT_EQ(reduce(plain, ReductionOperation::Count, RowMask::all(1003)), "1003");
  EXPECT_EQ(reduce(plain, ReductionOperation::AnyDefined, RowMask::empty(1003)), "none");
  // Min over every row without presence is the stored bound, whatever the stream holds.
  const ColumnDescriptor lying =
      numeric_column(V::UnsignedInteger, std::nullopt, s.id(0), 1003, dec(-4), dec(200));
  EXPECT_EQ(reduce(lying, ReductionOperation::Min, RowMask::all(1003)), "-4");
  EXPECT_EQ(reduce(lying, ReductionOperation::Min, rows_mask(1003, range_set(999, 1003))), "1");
  EXPECT_EQ(reduce(plain, ReductionOperation::Max, rows_mask(1003, {1001, 1002})), "3");
  EXPECT_EQ(reduce(plain, ReductionOperation::Sum, rows_mask(1003, {0, 1, 1001})), "402");

  const ColumnDescriptor present =
      numeric_column(V::UnsignedInteger, s.id(1), s.id(2), 2, dec(7), dec(9));
  EXPECT_EQ(reduce(present, ReductionOperation::Min, RowMask::all(8)), "7");
  EXPECT_EQ(reduce(present, ReductionOperation::Sum, rows_mask(8, {0, 3, 4})), "9");
  // A mask of rows without values calls no step: no value.
  EXPECT_EQ(reduce(present, ReductionOperation::Sum, rows_mask(8, {0, 2})), "none");

  auto mean = plain.reduce(ReductionOperation::Mean, RowMask::all(1003), s.handle());
  ASSERT_FALSE(mean);
  EXPECT_EQ(mean.error().message(), "aggregation Mean is not supported");
  auto first = plain.reduce(ReductionOperation::First, RowMask::all(1003), s.handle());
  EXPECT_EQ(first.error().message(), "aggregation ShortCircuiting(First) is not supported");
}

TEST(PlainNumeric, SumReachingTwoToTheNinetySixHasNoValue) {
  Bytes v = concat({singles(16, {0}), singles(16, {0})});
  v[2 + 11] = 0x80;   // 2^95
  v[20 + 11] = 0x80;  // 2^95
  const Streams s({v});
  const ColumnDescriptor d =
      numeric_column(V::UnsignedInteger, std::nullopt, s.id(0), 2, dec(0), dec(0));
  auto r = d.reduce(ReductionOperation::Sum, rows_mask(2, {0, 1}), s.handle());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->has_value());
  auto one = d.reduce(ReductionOperation::Sum, rows_mask(2, {1}), s.handle());
  ASSERT_TRUE(one && one->has_value());
}

std::set<std::uint64_t> delta_rows(const Streams& s, std::size_t values,
                                   std::optional<std::size_t> presence,
                                   const NumericComparisonPredicate& pred, bool monotonic,
                                   std::uint64_t rows, std::string* error = nullptr,
                                   bool dense = false) {
  std::optional<BitIndexReader> p;
  if (presence) p.emplace(s.cursor(*presence));
  BinSetBuilder out;
  auto r = dense ? DenseMonotonicColumn::restrict(s.cursor(values), pred, out, monotonic, rows)
                 : DeltaColumn::restrict<K::Unsigned>(s.cursor(values), std::move(p), pred, out,
                                                      monotonic, rows);
  if (!r) {
    if (error) *error = r.error().message();
    return {};
  }
  return rows_of(RowMask::from_bin_set(std::move(out).finish(), rows));
}

TEST(DeltaNumeric, PlainMonotonicAndPresenceDecoders) {
  const Streams s({
      singles(1, {10, 2, 0, 3}),                            // 0: 10, 12, 12, 15
      concat({singles(8, {UINT64_MAX}), singles(1, {1})}),  // 1
      bits({0, 2}, 8),                                      // 2: 0b0101
      singles(1, {7, 1}),                                   // 3: 7, 8
      bits({0}, 8),                                         // 4: one present row
      concat({singles(1, {3}), repeat(0, 0, 5)}),           // 5: 3 then five equal values
  });
  const auto ge12 = *numeric_comparison_predicate(Op::GreaterOrEqual, dec(12));
  const auto lt12 = *numeric_comparison_predicate(Op::LessThan, dec(12));
  EXPECT_EQ(delta_rows(s, 0, std::nullopt, ge12, false, 4), (std::set<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(delta_rows(s, 0, std::nullopt, ge12, true, 4), range_set(1, 4));
  EXPECT_EQ(delta_rows(s, 0, std::nullopt, lt12, true, 4), range_set(0, 1));
  EXPECT_EQ(delta_rows(s, 0, std::nullopt, *numeric_comparison_predicate(Op::GreaterThan, dec(99)),
                       true, 4),
            (std::set<std::uint64_t>{}));
  EXPECT_EQ(delta_rows(s, 0, std::nullopt, *numeric_comparison_predicate(Op::GreaterThan, dec(0)),
                       true, 4),
            range_set(0, 4));
  std::string error;
  delta_rows(s, 1, std::nullopt, ge12, false, 4, &error, true);
  EXPECT_EQ(error, "delta overflow");
  EXPECT_EQ(delta_rows(s, 3, 2, *numeric_comparison_predicate(Op::Equal, dec(8)), false, 8),
            (std::set<std::uint64_t>{2}));
  delta_rows(s, 3, 4, *numeric_comparison_predicate(Op::GreaterThan, dec(0)), false, 8, &error);
  EXPECT_EQ(error, "truncated present stream");
  EXPECT_EQ(
      delta_rows(s, 5, std::nullopt, *numeric_comparison_predicate(Op::Equal, dec(3)), false, 6),
      range_set(0, 6));
}

// A running delta that leaves its range and a presence stream with fewer present rows than the
// values need are damage of the span the streams were read from: their errors carry the
// corruption category, and the store takes the span for a damaged file.
TEST(DeltaNumeric, ContradictingStreamsHaveTheCorruptionCategory) {
  const Streams s({
      concat({singles(8, {UINT64_MAX}), singles(1, {1})}),  // 0: overflows on its second value
      singles(1, {7, 1}),                                   // 1
      bits({0}, 8),                                         // 2: one present row for two values
  });
  const auto gt0 = *numeric_comparison_predicate(Op::GreaterThan, dec(0));
  BinSetBuilder dense_out, delta_out;
  const auto overflow = DenseMonotonicColumn::restrict(s.cursor(0), gt0, dense_out, false, 4);
  const auto truncated = DeltaColumn::restrict<K::Unsigned>(
      s.cursor(1), BitIndexReader(s.cursor(2)), gt0, delta_out, false, 8);
  ASSERT_FALSE(overflow);
  ASSERT_FALSE(truncated);
  for (const Error& e : {overflow.error(), truncated.error()}) {
    SCOPED_TRACE(e.full_message());
    EXPECT_TRUE(e.root().is(kEncodedDataDomain));
    EXPECT_EQ(e.root().category(), ErrorCategory::kCorruption);
    EXPECT_TRUE(bytes::is_corruption_error(e));
  }
}

}  // namespace
}  // namespace oskel::columns

namespace oskel::columns {
namespace {

// The integer form of a comparison answers as the decimal predicate does, for whole, fractional
// and negative constants.
TEST(PlainNumeric, IntegerComparisonsAgreeWithDecimalPredicates) {
  const value::Decimal constants[] = {testing::dec(-2), *value::Decimal::from_parts(25, 1, true),
                                      testing::dec(0), *value::Decimal::from_parts(25, 1, false),
                                      *value::Decimal::from_parts(300, 2, false)};
  for (const value::Decimal& c : constants) {
    for (expr::Operator op : {expr::Operator::Equal, expr::Operator::NotEqual,
                              expr::Operator::LessThan, expr::Operator::LessOrEqual,
                              expr::Operator::GreaterThan, expr::Operator::GreaterOrEqual}) {
      const auto pred = *numeric_comparison_predicate(op, c);
      const auto ints = *detail::IntegerComparison::of(op, c);
      for (std::int64_t v = -5; v <= 5; ++v)
        EXPECT_EQ(ints(v), pred(testing::dec(v))) << c.to_string() << " " << v;
    }
  }
}

}  // namespace
}  // namespace oskel::columns
