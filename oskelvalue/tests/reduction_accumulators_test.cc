// The reduction accumulators, kind by kind: the value each finishes with over a run of
// arguments (absent ones among them), the short-circuit decisions, the state copies, the byte
// order of min and max, and the weighted nearest-rank percentile with its weight rules.

#include "oskel/value/functions/reduction_accumulators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/testing/reduction_cases.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"

namespace oskel::value {
namespace {

// "absent" is the absent value, "#text" a number held as text, anything else JSON.
Value cell(std::string_view text) {
  if (text == "absent") return Value::absent();
  if (text.starts_with("#")) return Value::number_text(text.substr(1));
  return std::move(*parse_json_bytes(text)).into_owned_tree();
}

std::string show(const Value& v) { return v.is_absent() ? "absent" : write_json_string(v); }

template <class Acc>
std::string run(Acc acc, const std::vector<std::string_view>& inputs) {
  for (auto t : inputs) acc.add(cell(t));
  return show(acc.finish());
}

// The shared case table, through the accumulators themselves.
TEST(ReductionAccumulators, EveryKindOverItsCases) {
  for (const oskel::testing::ReductionCase& c : oskel::testing::reduction_cases()) {
    const std::string_view k = c.kind;
    std::string got;
    if (k == "count") got = run(CountAccumulator{}, c.inputs);
    if (k == "count_distinct") got = run(CountDistinctAccumulator{}, c.inputs);
    if (k == "kiv_count_distinct") got = run(KivCountDistinctAccumulator{}, c.inputs);
    if (k == "sum") got = run(SumAccumulator{}, c.inputs);
    if (k == "mean") got = run(MeanAccumulator{}, c.inputs);
    if (k == "min") got = run(MinMaxAccumulator::min(), c.inputs);
    if (k == "max") got = run(MinMaxAccumulator::max(), c.inputs);
    if (k == "last") got = run(LastAccumulator{}, c.inputs);
    if (k == "first") got = run(FirstAccumulator{}, c.inputs);
    if (k == "all") got = run(AllAnyAccumulator::all(), c.inputs);
    if (k == "any") got = run(AllAnyAccumulator::any(), c.inputs);
    EXPECT_EQ(got, c.expected) << c.kind << " over " << oskel::testing::reduction_inputs(c);
  }
}

TEST(ReductionAccumulators, MinKeepsTheEarliestOfEqualExtremes) {
  MinMaxAccumulator min = MinMaxAccumulator::min();
  for (auto t : {"3", "1.0", "1"}) min.add(cell(t));
  EXPECT_EQ(min.held.as_decimal().to_string(), "1.0");
}

TEST(ReductionAccumulators, DecisionsComeOneRowLate) {
  FirstAccumulator first;
  EXPECT_FALSE(first.decided());
  first.add(Value::absent());
  EXPECT_FALSE(first.decided());
  first.add(cell("5"));
  EXPECT_TRUE(first.decided());  // the row after 5 is the one that stops
  EXPECT_FALSE(first.wants_value());

  AllAnyAccumulator all = AllAnyAccumulator::all();
  all.add(cell("true"));
  EXPECT_FALSE(all.decided());
  all.add(cell("false"));
  EXPECT_TRUE(all.decided());
  all.add(cell("true"));
  EXPECT_EQ(show(all.finish()), "false");
}

// Past the size where short texts are held back for a few rows, the distinct count still equals
// a plain set's: texts arrive as views into one buffer that is overwritten after every row, of
// 0, 24 and 25 bytes (either side of the held length), repeated, beside numbers and a text
// that equals a number's digits; a clone taken with texts held back counts them too, and a clone
// taken from the clone after its finish answers the same.
TEST(ReductionAccumulators, DistinctCountsOfManyTextsEqualAPlainSet) {
  std::mt19937_64 rng(45);
  CountDistinctAccumulator acc;
  std::set<std::string> texts;
  std::set<std::uint64_t> numbers;
  std::string buffer;
  const auto add_text = [&](std::string text) {
    buffer = text;
    acc.add(Value::str_view(buffer, false));
    buffer.assign(buffer.size(), '#');
    texts.insert(std::move(text));
  };
  std::optional<CountDistinctAccumulator> midway;
  std::size_t midway_want = 0;
  for (int i = 0; i < 60000; ++i) {
    const std::uint64_t k = rng() % 40000;
    switch (rng() % 8) {
      case 0: add_text(std::string(24, 'a') + std::to_string(k)); break;  // longer than held
      case 1: {
        std::string t = "/api/" + std::to_string(k);
        t.resize(24, '-');
        add_text(t);
        break;
      }
      case 2:
        acc.add(Value::decimal(Decimal::from_u64(k)));
        numbers.insert(k);
        break;
      case 3: add_text(std::to_string(k)); break;  // the digits of a number, as a text
      case 4: add_text(""); break;
      default: add_text("/api/orders/" + std::to_string(k)); break;
    }
    if (i == 45001) {
      midway = acc.clone();
      midway_want = texts.size() + numbers.size();
    }
  }
  ASSERT_TRUE(midway.has_value());
  EXPECT_EQ(show(midway->finish()), std::to_string(midway_want));
  EXPECT_EQ(show(midway->clone().finish()), std::to_string(midway_want));
  EXPECT_EQ(show(acc.finish()), std::to_string(texts.size() + numbers.size()));
}

TEST(ReductionAccumulators, ClonesCopyTheCurrentState) {
  CountAccumulator count;
  count.add(cell("1"));
  count.add(cell("2"));
  EXPECT_EQ(show(count.clone().finish()), "2");

  Accumulator distinct = CountDistinctAccumulator{};
  std::get<CountDistinctAccumulator>(distinct).add(cell("\"a\""));
  Accumulator copy = clone_accumulator(distinct);
  std::get<CountDistinctAccumulator>(distinct).add(cell("\"b\""));
  std::get<CountDistinctAccumulator>(copy).add(cell("\"a\""));
  EXPECT_EQ(show(std::get<CountDistinctAccumulator>(copy).finish()), "1");
  EXPECT_EQ(show(std::get<CountDistinctAccumulator>(distinct).finish()), "2");

  Accumulator sum = SumAccumulator{};
  std::get<SumAccumulator>(sum).add(cell("1.5"));
  Accumulator sum_copy = clone_accumulator(sum);
  EXPECT_EQ(show(std::get<SumAccumulator>(sum_copy).finish()), "1.5");
  EXPECT_EQ(show(std::get<SumAccumulator>(sum).finish()), "1.5");
}

TEST(ValueOrder, ByCategoryThenBytes) {
  const char* ascending[] = {"null",  "false", "true",  "-1",        "1",        "1.5",
                             "#1e3",  "\"B\"", "\"a\"", "\"ab\"",    "[]",       "[1]",
                             "[1,2]", "[2]",   "{}",    "{\"A\":2}", "{\"a\":1}"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_TRUE(Value::order(cell(ascending[i]), cell(ascending[i + 1])) < 0)
        << ascending[i] << " before " << ascending[i + 1];
    EXPECT_TRUE(Value::order(cell(ascending[i + 1]), cell(ascending[i])) > 0);
  }
  EXPECT_TRUE(Value::order(cell("1"), cell("1.00")) == 0);
  EXPECT_TRUE(Value::order(Value::uint128(u128(1) << 100), cell("#1")) > 0);
  EXPECT_TRUE(Value::order(Value::uint128(u128(1) << 100), cell("#1e31")) < 0);
  EXPECT_TRUE(Value::order(cell("1"), Value::uint128(0)) < 0);  // decimals before 128-bit
}

struct Weighted {
  const char* value;
  const char* weight;
};

std::string percentile(const std::vector<Weighted>& rows, const char* p) {
  PercentileAccumulator acc;
  for (const Weighted& r : rows) acc.add(cell(r.value), cell(r.weight));
  return show(acc.finish(cell(p)));
}

std::vector<Weighted> ones(int from, int to) {
  static std::vector<std::string> texts;
  texts.reserve(1000);
  std::vector<Weighted> out;
  for (int i = from; i <= to; ++i) {
    texts.push_back(std::to_string(i));
    out.push_back({texts.back().c_str(), "1"});
  }
  return out;
}

TEST(PercentileAccumulator, NearestRankOverWeightedValues) {
  struct Case {
    std::vector<Weighted> rows;
    const char* p;
    const char* expected;
  };
  const std::vector<Weighted> four = ones(1, 4);
  const std::vector<Weighted> ten = ones(1, 10);
  const std::vector<Weighted> sevens = {{"7", "3"}, {"9", "1"}};
  const char* two63 = "9223372036854775808";
  const Case cases[] = {
      {four, "50", "2"},
      {four, "75", "3"},
      {four, "100", "4"},
      {four, "1", "1"},
      {four, "150", "4"},  // above 100 answers as 100
      {ten, "90", "9"},
      {ten, "91", "10"},
      {sevens, "75", "7"},
      {sevens, "76", "9"},
      {{{"2.50", "1"}, {"2.5", "1"}}, "50", "2.50"},  // the first form met is kept
      {{{"1", "1.5"}, {"2", "-1"}, {"3", "-0"}, {"4", "18446744073709551616"}, {"5", "2.0"}},
       "1",
       "5"},                                              // only 5 counts, twice
      {{{"3", "0"}, {"1", "0"}, {"2", "0"}}, "50", "1"},  // all weights 0: the smallest value
      {four, "0", "absent"},
      {four, "-5", "absent"},
      {four, "-0", "absent"},
      {four, "\"50\"", "absent"},
      {four, "null", "absent"},
      {four, "absent", "absent"},
      {{}, "50", "absent"},
      {{{"\"x\"", "1"}, {"#1", "1"}, {"null", "1"}}, "50", "absent"},
      {{{"1", two63}, {"2", two63}}, "50", "absent"},  // the total passes 2^64 - 1
      {{{"1", two63}, {"1", two63}}, "50", "absent"},
      {{{"1", "18446744073709551615"}, {"2", "0"}}, "100", "1"},
  };
  for (const Case& c : cases) {
    std::string rows;
    for (const Weighted& r : c.rows) rows += std::string(r.value) + "x" + r.weight + " ";
    EXPECT_EQ(percentile(c.rows, c.p), c.expected) << "p" << c.p << " over " << rows;
  }
}

TEST(PercentileAccumulator, FinishingConsumesTheCountsAndClonesAreIndependent) {
  PercentileAccumulator acc;
  acc.add(cell("1"), cell("1"));
  acc.add(cell("2"), cell("1"));
  PercentileAccumulator copy = acc.clone();
  EXPECT_EQ(show(acc.finish(cell("100"))), "2");
  EXPECT_TRUE(acc.counts().empty());
  EXPECT_EQ(show(acc.finish(cell("100"))), "absent");
  EXPECT_EQ(show(copy.finish(cell("50"))), "1");
}

// Numerically equal values are one entry under the first form met, small and wide coefficients
// alike, zero of either sign included; the entries come out in value order.
TEST(PercentileAccumulator, NumericallyEqualFormsAreOneEntry) {
  PercentileAccumulator acc;
  const char* rows[] = {"1.50",
                        "1.5",
                        "-0",
                        "0",
                        "2",
                        "2.000",
                        "100000000000000000000000.0",
                        "100000000000000000000000",
                        "-3",
                        "1E1",
                        "10"};
  for (const char* v : rows) acc.add(cell(v), cell("1"));
  std::vector<std::string> seen;
  for (const auto& [v, n] : acc.counts()) seen.push_back(v.to_string() + ":" + std::to_string(n));
  EXPECT_EQ(seen, (std::vector<std::string>{"-3:1", "0:2", "1.50:2", "2:2", "10:2",
                                            "100000000000000000000000.0:2"}));
  EXPECT_EQ(acc.total(), 11u);
  EXPECT_EQ(show(acc.finish(cell("50"))), "2");
}

// The counts as "value:count" in value order, each value in the form it was kept in.
std::vector<std::string> shown(const PercentileAccumulator::Counts& counts) {
  std::vector<std::string> out;
  for (const auto& [v, n] : counts) out.push_back(v.to_string() + ":" + std::to_string(n));
  return out;
}

// The rows kept as bare pairs against the counts they stand for: every case is run through a
// fresh accumulator (pairs while the values have one form) and through one that keeps counts
// from the start, with and without the unit-weight entry, and the percentiles must agree.
TEST(PercentileAccumulator, KeptRowsAnswerAsTheCounts) {
  struct Case {
    const char* name;
    std::vector<Weighted> rows;
  };
  const char* two63 = "9223372036854775808";
  std::vector<Case> cases = {
      {"nothing", {}},
      {"one value", {{"2.500", "1"}}},
      {"one scale, unit weights", {{"3.000", "1"}, {"1.250", "1"}, {"2.000", "1"}, {"1.250", "1"}}},
      {"one scale, counts as weights", {{"3.000", "4"}, {"1.250", "2"}, {"2.000", "1"}}},
      {"weights with a scale", {{"3.000", "4.0"}, {"1.250", "2.00"}, {"2.000", "1"}}},
      {"zero weights", {{"3.000", "0"}, {"1.000", "0"}, {"2.000", "0"}}},
      {"some zero weights", {{"3.000", "0"}, {"1.000", "2"}, {"2.000", "0"}}},
      {"skipped weights", {{"1", "1.5"}, {"2", "-1"}, {"3", "-0"}, {"4", "null"}, {"5", "2"}}},
      {"not decimals", {{"\"x\"", "1"}, {"#1", "1"}, {"null", "1"}, {"7", "1"}}},
      {"a second scale later", {{"1.50", "1"}, {"2.00", "1"}, {"1.5", "1"}, {"0.1", "3"}}},
      {"a second scale first", {{"1.5", "1"}, {"1.50", "1"}, {"2.00", "1"}}},
      {"a negative value later", {{"1", "1"}, {"2", "1"}, {"-3", "1"}, {"4", "1"}}},
      {"zero and negative zero", {{"0.0", "1"}, {"-0.0", "1"}, {"1.0", "1"}}},
      {"a wide coefficient later",
       {{"1", "1"}, {"100000000000000000000000", "1"}, {"5", "2"}}},
      {"the largest 64-bit coefficient", {{"18446744073709551615", "1"}, {"1", "1"}}},
      {"total past 2^64 - 1", {{"1", two63}, {"2", two63}, {"3", "1"}}},
      {"total past 2^64 - 1, then another scale", {{"1", two63}, {"2", two63}, {"3.0", "1"}}},
      {"the largest total", {{"1", "18446744073709551615"}, {"2", "0"}}},
      {"the heaviest weight a kept row takes", {{"2", "274877906943"}, {"1", "3"}, {"3", "1"}}},
      {"a weight past what a kept row takes",
       {{"2", "1"}, {"1.0", "274877906944"}, {"1", "2"}, {"3", "1"}}},
      {"a heavy weight first", {{"2.0", "274877906944"}, {"2", "1"}, {"1", "1"}}},
      {"finer scales later", {{"1.5", "1"}, {"2", "1"}, {"1.25", "1"}, {"1.50", "1"}, {"2.0", "1"}}},
      {"finer scales, weighted", {{"1.5", "2"}, {"2", "1"}, {"1.25", "3"}, {"1.50", "1"}}},
      {"coarser scales later", {{"1.125", "1"}, {"2", "1"}, {"1.1", "2"}, {"2.000", "1"}}},
      {"a finer scale that does not fit", {{"18446744073709551615", "1"}, {"0.5", "1"}}},
      {"a coarser scale that does not fit", {{"0.5", "1"}, {"18446744073709551615", "1"}}},
      {"zeros at every scale",
       {{"0", "1"}, {"0.0000000000000000000000001", "1"}, {"0.00", "1"}, {"0", "1"}}},
      {"zeros, then a scale past 10^19", {{"0", "1"}, {"0.0000000000000000000000001", "1"}, {"5", "1"}}},
  };
  // Many rows of few values, one value of another form at the end.
  static std::vector<std::string> texts;
  texts.reserve(200);
  Case many{"many rows", {}};
  for (int i = 0; i < 2000; ++i) {
    if (texts.size() < 100) texts.push_back(std::to_string(i % 100) + ".5");
    many.rows.push_back({texts[static_cast<std::size_t>(i % 100)].c_str(), i % 7 == 0 ? "3" : "1"});
  }
  cases.push_back(many);
  many.name = "many rows, then another form";
  many.rows.push_back({"0.25", "1"});
  cases.push_back(many);
  const char* ps[] = {"1",  "25", "50",          "75",   "90", "95", "99", "99.9", "100",
                      "150", "0", "0.000000001", "-5", "\"50\"", "33.333333333333333333333333333"};
  for (const Case& c : cases) {
    for (const char* p : ps) {
      PercentileAccumulator reference = PercentileAccumulator::counts_only();
      PercentileAccumulator kept;
      PercentileAccumulator unit;
      bool unit_weights = true;
      for (const Weighted& r : c.rows) {
        reference.add(cell(r.value), cell(r.weight));
        kept.add(cell(r.value), cell(r.weight));
        unit_weights &= std::string_view(r.weight) == "1";
        if (unit_weights) unit.add_unit(cell(r.value));
      }
      EXPECT_FALSE(reference.keeps_rows());
      EXPECT_EQ(kept.total(), reference.total()) << c.name;
      EXPECT_EQ(kept.overflowed(), reference.overflowed()) << c.name;
      EXPECT_EQ(shown(kept.counts()), shown(reference.counts())) << c.name;
      const std::string want = show(reference.clone().finish(cell(p)));
      EXPECT_EQ(show(kept.clone().finish(cell(p))), want) << c.name << " p" << p;
      if (unit_weights) {
        EXPECT_EQ(show(unit.finish(cell(p))), want) << c.name << " p" << p;
      }
    }
  }
}

// Weighted kept rows are answered by selection: over many shapes of input (one value, few values
// with many ties, every value distinct, ascending, descending and organ-pipe orders, one value
// far above the rest, zero weights, two forms of one number; enough rows that they are first
// narrowed to a range of numbers, and too few) the answer equals the counts' answer. The same
// rows are also counted per value in several partitions (some of them empty), as a split
// grouping does, and the merged weighted counts answer as the unit rows do.
TEST(PercentileAccumulator, WeightedSelectionAnswersAsTheCountsAndTheUnitRows) {
  std::mt19937_64 rng(47);
  struct Shape {
    const char* name;
    std::size_t rows;
    std::uint64_t values;  // distinct numbers drawn from
    int order;             // 0 random, 1 ascending, 2 descending, 3 organ pipe
  };
  const Shape shapes[] = {
      {"one row", 1, 1, 0},           {"one value", 300, 1, 0},
      {"two values", 301, 2, 0},      {"ties", 5000, 10, 0},
      {"mostly distinct", 20000, 1000000, 0}, {"ascending", 4000, 4000, 1},
      {"descending", 4000, 4000, 2},  {"organ pipe", 4001, 4001, 3},
      {"ascending ties", 4000, 7, 1},
      // One number far above the others: nearly every row in the lowest range of numbers.
      {"one far value", 6000, 3000, 4},
  };
  const char* ps[] = {"0.001", "1", "25", "50", "95", "99", "99.99", "100", "150"};
  const auto text = [](std::uint64_t n) {
    return std::to_string(n / 1000) + "." + std::to_string(1000 + n % 1000).substr(1);
  };
  for (const Shape& shape : shapes) {
    std::vector<std::uint64_t> numbers(shape.rows);
    for (std::uint64_t& n : numbers) n = rng() % shape.values * 7 + 200;
    if (shape.order == 1) std::sort(numbers.begin(), numbers.end());
    if (shape.order == 2) std::sort(numbers.rbegin(), numbers.rend());
    if (shape.order == 3) {
      std::sort(numbers.begin(), numbers.end());
      std::reverse(numbers.begin() + static_cast<std::ptrdiff_t>(numbers.size() / 2),
                   numbers.end());
    }
    if (shape.order == 4) numbers[numbers.size() / 2] = std::uint64_t{1} << 50;
    for (int weights = 0; weights < 3; ++weights) {
      // 0: counts 1 to 3; 1: counts 0 to 2 (zeros among them); 2: all zero but the last.
      std::vector<std::uint64_t> w(numbers.size());
      for (std::size_t i = 0; i < w.size(); ++i) {
        w[i] = weights == 0 ? 1 + rng() % 3 : weights == 1 ? rng() % 3 : 0;
      }
      if (weights == 2) w.back() = 2;
      for (const char* p : ps) {
        PercentileAccumulator reference = PercentileAccumulator::counts_only();
        PercentileAccumulator kept;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
          // Every fifth row of an even number is written with one more zero: the same number.
          std::string v = text(numbers[i]);
          if (i % 5 == 0 && numbers[i] % 2 == 0) v += "0";
          const Value weight = Value::decimal(Decimal::from_u64(w[i]));
          reference.add(cell(v), weight);
          kept.add(cell(v), weight);
        }
        ASSERT_TRUE(kept.keeps_rows()) << shape.name;
        EXPECT_EQ(show(kept.finish(cell(p))), show(reference.finish(cell(p))))
            << shape.name << " weights " << weights << " p" << p;
      }
    }
    for (const std::size_t parts : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
      // Rows go to the partitions in runs; partition 1 of 3 and 8 is left empty.
      std::vector<std::map<std::uint64_t, std::uint64_t>> counted(parts);
      for (std::size_t i = 0; i < numbers.size(); ++i) {
        std::size_t part = i * parts / numbers.size();
        if (parts > 1 && part == 1) part = 0;
        ++counted[part][numbers[i]];
      }
      for (const char* p : ps) {
        PercentileAccumulator unsplit;
        for (const std::uint64_t n : numbers) unsplit.add_unit(cell(text(n)));
        PercentileAccumulator merged;
        for (const auto& part : counted) {
          for (const auto& [n, c] : part) {
            merged.add(cell(text(n)), Value::decimal(Decimal::from_u64(c)));
          }
        }
        EXPECT_EQ(show(merged.finish(cell(p))), show(unsplit.finish(cell(p))))
            << shape.name << " in " << parts << " partitions, p" << p;
      }
    }
  }
}

// The form of a kept answer is its earliest row's, however late that row came: the number's first
// form arrives just before row 2^19 and a second form just after, with other rows around them.
TEST(PercentileAccumulator, KeptRowsKeepTheEarliestFormAtLatePlaces) {
  const std::size_t late = std::size_t{1} << 19;
  for (const char* weight : {"1", "3", "unit"}) {
    PercentileAccumulator kept;
    PercentileAccumulator reference = PercentileAccumulator::counts_only();
    const bool unit = std::string_view(weight) == "unit";
    const Value w = cell(unit ? "1" : weight);
    for (std::size_t i = 0; i < late + 40; ++i) {
      const Value v = cell(i == late - 1 ? "7.50" : i == late ? "7.5" : i % 2 ? "1.25" : "3");
      if (unit) {
        kept.add_unit(v);
      } else {
        kept.add(v, w);
      }
      reference.add(v, w);
    }
    ASSERT_TRUE(kept.keeps_rows()) << weight;
    for (const char* p : {"100", "50", "99.9999"}) {
      EXPECT_EQ(show(kept.clone().finish(cell(p))), show(reference.clone().finish(cell(p))))
          << weight << " p" << p;
    }
    EXPECT_EQ(show(kept.finish(cell("100"))), "7.50") << weight;
  }
}

// Rows of one form stay pairs until the limit, whether of unit weight or weighted; the row past it
// moves them into the counts, and the answer does not change.
TEST(PercentileAccumulator, KeptRowsMoveIntoTheCountsPastTheLimit) {
  for (const char* weight : {"unit", "1", "2"}) {
    const bool unit = std::string_view(weight) == "unit";
    const std::uint64_t w = unit ? 1 : std::stoull(weight);
    PercentileAccumulator kept;
    PercentileAccumulator reference = PercentileAccumulator::counts_only();
    const Value values[] = {cell("1.5"), cell("2.5"), cell("0.5")};
    const Value one = cell(unit ? "1" : weight);
    const auto add = [&](const Value& v) {
      if (unit) {
        kept.add_unit(v);
      } else {
        kept.add(v, one);
      }
      reference.add(v, one);
    };
    for (std::size_t i = 0; i < PercentileAccumulator::kRowLimit; ++i) add(values[i % 3]);
    EXPECT_TRUE(kept.keeps_rows()) << weight;
    add(values[0]);
    EXPECT_FALSE(kept.keeps_rows()) << weight;
    EXPECT_EQ(kept.total(), (PercentileAccumulator::kRowLimit + 1) * w) << weight;
    EXPECT_EQ(shown(kept.counts()), shown(reference.counts())) << weight;
    EXPECT_EQ(show(kept.clone().finish(cell("50"))), "1.5") << weight;
    EXPECT_EQ(show(kept.finish(cell("34"))), "1.5") << weight;
    EXPECT_EQ(show(reference.finish(cell("34"))), "1.5") << weight;
  }
}

}  // namespace
}  // namespace oskel::value
