// The operations on encoded columns: dictionary distinct values, reductions by encoding, the
// logical-column forms, their diagnostic spans, and a differential test: for random columns
// written through the record column builder, every restriction and reduction on encoded data
// equals the same computed on the rows' own values, for full, partial and empty masks.

#include <gtest/gtest.h>

#include <random>

#include "oskel/columns/encodings/encoded_operations.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "support/encoded_streams.h"

namespace oskel::columns {
namespace {

using namespace testing;
using V = ColumnDescriptor::Variant;
using Op = expr::Operator;
using R = ColumnRestriction;
using O = ReductionOperation;
using value::Value;

// The index is both the record's first field and the row, and 100 + i is its timestamp. An empty
// text still writes a record, with only "o" in it, so row i exists but has no value at x. Other
// texts are pasted in as raw JSON, so a string must bring its own quotes.
std::vector<Record> records_of(const std::vector<std::string>& json_values) {
  std::vector<Record> out;
  for (std::size_t i = 0; i < json_values.size(); ++i)
    out.push_back(
        {i, 100 + i, json_values[i].empty() ? "{\"o\":1}" : "{\"x\":" + json_values[i] + "}"});
  return out;
}

// Drains the iterator into a set, so neither order nor repeats of the same value can make a
// comparison fail. JSON text keeps types apart: the number 1 gives 1, the string gives "1" with
// quotes.
std::set<std::string> texts(DistinctValues d) {
  std::set<std::string> out;
  while (auto v = d.next()) out.insert(value::write_json_string(*v));
  return out;
}

// Folds the three outcomes of a reduction into one comparable text: a failure, a success without a
// value, and a value. A string value is written with its JSON quotes, so it can't be mistaken for
// the bare word none.
std::string shown(const Result<ReductionValue>& r) {
  if (!r) return "error: " + r.error().message();
  return r->value ? value::write_json_string(*r->value) : std::string("none");
}

TEST(EncodedOperations, DictionaryDistinctValues) {
  TempDir dir;
  // Ids: a 0, b 1, c 2, e 3; row 2 has no value.
  auto span = write_records(dir.file("d.cols"), records_of({"\"a\"", "\"b\"", "", "\"c\"", "\"b\"",
                                                            "\"e\"", "\"a\"", "\"c\""}));
  // The descriptor is dereferenced unchecked, which holds because at least one record has an x.
  // The assertion on the variant then matters, since the results below differ by encoding.
  const ColumnDescriptor d = *descriptor_of(span, ColumnPath::user({"x"}));
  ASSERT_EQ(d.variant(), V::DictionaryString);
  // An empty mask gives an empty set of values and not an error.
  EXPECT_EQ(texts(*d.distinct(RowMask::empty(8), span)), (std::set<std::string>{}));
  EXPECT_EQ(texts(*d.distinct(RowMask::all(8), span)),
            (std::set<std::string>{"\"a\"", "\"b\"", "\"c\"", "\"e\""}));
  // Rows 3 and 7 both hold c, so two selected rows give one distinct value and the entries a, b
  // and e stay out.
  EXPECT_EQ(texts(*d.distinct(rows_mask(8, {3, 7}), span)), (std::set<std::string>{"\"c\""}));
  // Row 2 is selected but has no value, so it adds nothing, not even a null.
  EXPECT_EQ(texts(*d.distinct(rows_mask(8, {2}), span)), (std::set<std::string>{}));
  // Rows 0 to 5 already reach all four entries, though rows 6 and 7 are left out.
  EXPECT_EQ(texts(*d.distinct(rows_mask(8, {0, 1, 2, 3, 4, 5}), span)),
            (std::set<std::string>{"\"a\"", "\"b\"", "\"c\"", "\"e\""}));
  // The count takes neither mask nor span: it is the number of entries in the whole column,
  // whatever rows a caller selects.
  EXPECT_EQ(d.distinct_count(), 4u);

  // Reductions of dictionaries and direct texts.
  EXPECT_EQ(shown(d.reduce(O::Count, rows_mask(8, {1, 2, 3}), span)), "2");
  // A sum over a dictionary of strings succeeds without a value, while Min on the same column is
  // an error. Callers have to tell these two outcomes apart.
  EXPECT_EQ(shown(d.reduce(O::Sum, RowMask::all(8), span)), "none");
  EXPECT_EQ(shown(d.reduce(O::Min, RowMask::all(8), span)),
            "error: aggregation Min is not supported");
  // Mixing numbers and strings with repeats yields a dictionary of any type. There the sum is
  // refused with an error, unlike the none of the string dictionary above.
  auto numbers =
      write_records(dir.file("j.cols"), records_of({"1", "\"a\"", "2", "\"b\"", "1", "2"}));
  const ColumnDescriptor j = *descriptor_of(numbers, ColumnPath::user({"x"}));
  ASSERT_EQ(j.variant(), V::DictionaryAny);
  EXPECT_EQ(shown(j.reduce(O::Sum, RowMask::all(6), numbers)),
            "error: aggregation Sum is not supported");
  // Rows 0, 2 and 4 hold 1, 2 and 1; the strings in the odd rows must not show up.
  EXPECT_EQ(texts(*j.distinct(rows_mask(6, {0, 2, 4}), numbers)),
            (std::set<std::string>{"1", "2"}));
  // Three strings without a repeat are stored as direct texts. This encoding has its own error
  // messages, and it can't list distinct values.
  auto direct = write_records(dir.file("t.cols"), records_of({"\"p\"", "\"q\"", "\"r\""}));
  const ColumnDescriptor t = *descriptor_of(direct, ColumnPath::user({"x"}));
  ASSERT_EQ(t.variant(), V::DirectString);
  EXPECT_EQ(shown(t.reduce(O::AnyDefined, RowMask::all(3), direct)), "true");
  // AnyDefined answers true or has no value; with no row selected it is none, not false.
  EXPECT_EQ(shown(t.reduce(O::AnyDefined, RowMask::empty(3), direct)), "none");
  EXPECT_EQ(shown(t.reduce(O::Max, RowMask::all(3), direct)), "error: unsupported reduction");
  EXPECT_EQ(t.distinct(RowMask::all(3), direct).error().message(), "unsupported get distinct");
}

// Records the spans opened on the thread.
struct RecordingSink final : EncodingSpanSink {
  // One list for the three kinds of event, so that their relative order can be checked: an error
  // must land between the open and the close of its own span.
  std::vector<std::string> events;
  // Builds "open name @target" and adds " property=value" only when a property is given, which is
  // how the distinct spans below end right after their target.
  void open(std::string_view name, std::string_view target, std::string_view property,
            std::string_view value) override {
    events.push_back(
        "open " + std::string(name) + " @" + std::string(target) +
        (property.empty() ? "" : " " + std::string(property) + "=" + std::string(value)));
  }
  void record_error(std::string_view message) override {
    events.push_back("error=" + std::string(message));
  }
  void close() override { events.push_back("close"); }
};

TEST(EncodedOperations, LogicalColumnsAndTracedSpans) {
  TempDir dir;
  // Field n is a number in both rows, 5 and 7. Field a is a number in row 0 and an object in row
  // 1, so its logical column can't be served by one encoded column.
  auto span = write_records(dir.file("l.cols"), {{1, 10, R"({"a":1,"n":5,"x":{"y":"s"}})"},
                                                 {2, 11, R"({"a":{"b":2,"c":{"d":true}},"n":7})"}});
  ColumnSpanReadContext context(span);
  const auto n = *context.resolve_logical_column(ColumnPath::user({"n"}));
  const auto a = *context.resolve_logical_column(ColumnPath::user({"a"}));
  // No record has a q, yet resolving it succeeds: a missing column is a logical column too, and
  // the operations below must accept it.
  const auto missing = *context.resolve_logical_column(ColumnPath::user({"q"}));
  RecordingSink sink;
  // Installing a sink returns the one it replaces, so nullptr shows that none was set before this
  // test.
  EXPECT_EQ(set_encoding_span_sink(&sink), nullptr);

  EXPECT_EQ(shown(reduce_encoded_column(RowMask::all(2), O::Sum, *n, span)), "12");
  // The restriction narrows the mask in place. Of the values 5 and 7 only 7 is above 6, which
  // leaves row 1.
  RowMask mask = RowMask::all(2);
  ASSERT_TRUE(restrict_encoded_column(*n, R::comparison(Op::GreaterThan, Value::decimal(dec(6))),
                                      span, mask));
  EXPECT_EQ(rows_of(mask), (std::set<std::uint64_t>{1}));
  // Distinct values of a missing column succeed with a result marked as not exact, so the caller
  // must not take it for the full answer.
  auto none = distinct_encoded_column(RowMask::all(2), *missing, span);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->exact);
  // The merged column fails instead of returning partial values; the error also has to reach the
  // sink, as the expected events show.
  auto merged = distinct_encoded_column(RowMask::all(2), *a, span);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "logical unsupported get distinct");
  EXPECT_EQ(shown(reduce_encoded_column(RowMask::all(2), O::Mean, *n, span)),
            "error: aggregation Mean is not supported");

  // The sink is a local object, so it has to be uninstalled before the test returns. The returned
  // pointer proves that the same sink stayed in place throughout.
  EXPECT_EQ(set_encoding_span_sink(nullptr), &sink);
  // Five calls give five spans in call order, each closed before the next opens. Failing calls add
  // their error inside the span and still close it. A restriction's debug text serves both as part
  // of the name and as the property's value.
  const std::vector<std::string> want = {
      "open reduce sum @oskelcolumns::encodings operation=sum",
      "close",
      "open restrict Comparison(GreaterThan, Dec(6), Sensitive) @oskelcolumns::encodings "
      "restriction=Comparison(GreaterThan, Dec(6), Sensitive)",
      "close",
      "open distinct @oskelcolumns::encodings",
      "close",
      "open distinct @oskelcolumns::encodings",
      "error=logical unsupported get distinct",
      "close",
      "open reduce mean @oskelcolumns::encodings operation=mean",
      "error=aggregation Mean is not supported",
      "close",
  };
  EXPECT_EQ(sink.events, want);
  // Without a sink nothing is recorded and the answers are the same.
  EXPECT_EQ(shown(reduce_encoded_column(RowMask::all(2), O::Count, *missing, span)), "0");
  // Asking for presence on a missing column is not an error: it succeeds and empties the mask.
  RowMask gone = RowMask::all(2);
  ASSERT_TRUE(restrict_encoded_column(*missing, R::presence(), span, gone));
  EXPECT_TRUE(gone.selects_none());
  // This form gets no span and no mask, so it can only answer what is known without reading data.
  // A missing column is known to fail a presence test; for n the answer stays open, as nullopt.
  EXPECT_EQ(restrict_in_constant_time(*missing, R::presence()), false);
  EXPECT_EQ(restrict_in_constant_time(*n, R::presence()), std::nullopt);
}

// ---- differential --------------------------------------------------------------------------

// One random column: its rows' values (none for a row without one) and their JSON texts.
struct RandomColumn {
  // Both vectors are indexed by row and must grow together. A row without a value is nullopt here
  // and an empty text in json.
  std::vector<std::optional<Value>> values;
  std::vector<std::string> json;
};

// The flavour picks the kind and spread of values, and with them the encoding the writer is likely
// to choose. The value and its JSON text are made side by side, so the expected results never
// depend on reading the column back.
RandomColumn random_column(std::mt19937_64& rng, int flavour, std::size_t rows) {
  RandomColumn c;
  const bool sparse = rng() % 2 == 0;
  const std::uint64_t spread = flavour == 0 ? 3 : flavour == 1 ? 40 : 1000;
  std::uint64_t clock = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    // Half of the columns are sparse, and in those about one row in four has no value. Both
    // vectors still get an entry, or later rows would shift.
    if (sparse && rng() % 4 == 0) {
      c.values.emplace_back();
      c.json.emplace_back();
      continue;
    }
    // Stretches of one value make repeats.
    const bool same = i > 0 && c.values.back() && rng() % 3 == 0;
    switch (flavour) {
      case 0:
      case 1:
      case 2: {  // integers, some negative: numeric (plain or delta), or a split
        // Flavours 0 and 1 give 0 to 2 and 0 to 39; flavour 2 gives -200 to 799, so it is the one
        // with negative integers.
        std::int64_t v = static_cast<std::int64_t>(rng() % spread) - (flavour == 2 ? 200 : 0);
        // The current row has not been added yet, so back() is the previous row, which same has
        // checked for a value. Integers this small pass through a double unchanged.
        if (same) v = static_cast<std::int64_t>(c.values.back()->as_decimal().to_double());
        c.values.emplace_back(Value::decimal(dec(v)));
        c.json.push_back(std::to_string(v));
        break;
      }
      case 3: {  // sorted timestamps-like values: delta, monotonic
        // Steps of 0, 1 or 2 keep the values from ever falling and produce repeats without using
        // same.
        clock += rng() % 3;
        c.values.emplace_back(Value::decimal(value::Decimal::from_u64(clock)));
        c.json.push_back(std::to_string(clock));
        break;
      }
      case 4: {  // decimals
        // The digits 0 to 499 with a scale of 2 give magnitudes from 0.00 to 4.99; 125 with the
        // sign set is -1.25.
        const std::uint64_t m = rng() % 500;
        const auto d = *value::Decimal::from_parts(m, 2, rng() % 2 == 0);
        c.values.emplace_back(Value::decimal(d));
        c.json.push_back(d.to_string());
        break;
      }
      default: {  // strings: a split, a dictionary or direct texts by the pool's size
        // Pools of 3, 12 and 100000 go from heavy repetition to almost none. Outside flavour 5
        // about one text in five ends in X, so v1x and v1X can both occur and case-insensitive
        // comparisons have something to tell apart.
        const std::uint64_t pool = flavour == 5 ? 3 : flavour == 6 ? 12 : 100000;
        std::string s =
            "v" + std::to_string(rng() % pool) + (flavour != 5 && rng() % 5 == 0 ? "X" : "x");
        // Flavour 7 is kept out of the repeats, since its purpose is a column of nearly distinct
        // texts.
        if (same && flavour != 7 && c.values.back()->is_string())
          s = std::string(c.values.back()->as_str());
        c.values.emplace_back(Value::string(s));
        c.json.push_back("\"" + s + "\"");
        break;
      }
    }
  }
  return c;
}

// Kind 0 selects every row, 1 none, 2 about half and any other kind about one in nine. With few
// rows a random mask can also come out empty.
RowMask random_mask(std::mt19937_64& rng, std::uint64_t rows, int kind) {
  if (kind == 0) return RowMask::all(rows);
  if (kind == 1) return RowMask::empty(rows);
  std::set<std::uint64_t> s;
  for (std::uint64_t r = 0; r < rows; ++r)
    if (rng() % (kind == 2 ? 2 : 9) == 0) s.insert(r);
  return rows_mask(rows, s);
}

bool type_matches(const Value& v, JsonValueTypes t) { return t.contains(json_value_type_of(v)); }

TEST(EncodedOperations, DifferentialAgainstTheRowsOwnValues) {
  // A fixed seed gives the same columns and masks on every run, so a failing round can be
  // repeated.
  std::mt19937_64 rng(2050);
  TempDir dir;
  std::set<V> seen_variants;
  for (int round = 0; round < 40; ++round) {
    // Forty rounds over eight flavours give each flavour five columns of different lengths and
    // sparseness.
    const int flavour = round % 8;
    const std::size_t rows = 1 + rng() % 3000;
    const RandomColumn user = random_column(rng, flavour, rows);
    // The sys timestamps: sorted, stored as differences.
    RandomColumn stamps;
    std::vector<Record> records;
    std::uint64_t clock = 1000;
    for (std::size_t i = 0; i < rows; ++i) {
      // Steps of 0 to 3 keep the timestamps sorted with some repeats. Every row has one, so this
      // column covers the case without missing values.
      clock += rng() % 4;
      stamps.values.emplace_back(Value::decimal(value::Decimal::from_u64(clock)));
      records.push_back(
          {i, clock, user.json[i].empty() ? "{\"o\":1}" : "{\"x\":" + user.json[i] + "}"});
    }
    auto span = write_records(dir.file("r" + std::to_string(round) + ".cols"), records);
    for (int which = 0; which < 2; ++which) {
      const RandomColumn& c = which == 0 ? user : stamps;
      // The user's column may be absent, but the same span always gives the timestamp column as
      // the second subject of the same checks.
      auto descriptor = descriptor_of(
          span, which == 0 ? ColumnPath::user({"x"}) : ColumnPath::system("timestamp"));
      if (!descriptor) continue;  // every row without a value: no column
      const ColumnDescriptor& d = *descriptor;
      seen_variants.insert(d.variant());
      const bool numeric = d.numeric() != nullptr;
      // The delta variants are left out here although they are numeric; below, their sums and
      // extremes are not compared.
      const bool plain = d.variant() == V::UnsignedInteger || d.variant() == V::SignedInteger ||
                         d.variant() == V::SignedDecimal;

      // Constants: values of the column and values between them.
      std::vector<Value> constants;
      // Picks that hit a row without a value are dropped, so this adds between zero and four
      // constants. The two fixed ones below ensure that each column meets both a number and a
      // string, whatever its own type.
      for (int k = 0; k < 4; ++k) {
        const auto& v = c.values[rng() % rows];
        if (v) constants.push_back(v->clone());
      }
      constants.push_back(Value::decimal(dec(17)));
      constants.push_back(Value::string("v1x"));

      for (int mask_kind = 0; mask_kind < 4; ++mask_kind) {
        const RowMask mask = random_mask(rng, rows, mask_kind);
        const std::set<std::uint64_t> selected = rows_of(mask);
        const std::string where = "round " + std::to_string(round) + " mask " +
                                  std::to_string(mask_kind) + " variant " +
                                  std::to_string(static_cast<int>(d.variant()));
        // For restrictions that filter exactly. Each call narrows its own copy of the mask, so the
        // next one starts from the same selection. A row without a value is never expected, not
        // even for NotEqual. An unsupported restriction is skipped, because which ones are
        // supported depends on the encoding.
        auto expect_rows = [&](const R& r, auto&& keep) {
          RowMask m = mask;
          auto done = d.restrict(r, span, m);
          if (!done) return;  // unsupported on this encoding
          std::set<std::uint64_t> want;
          for (std::uint64_t row : selected)
            if (c.values[row] && keep(*c.values[row])) want.insert(row);
          EXPECT_EQ(rows_of(m), want) << where << " " << r.debug_text();
        };
        // For restrictions that only prune: they may keep rows that don't match but must never
        // lose one that does. Removing just some of the rows is a failure too, since the mask may
        // only stay whole or become empty.
        auto expect_pruned = [&](const R& r, auto&& may) {
          RowMask m = mask;
          auto done = d.restrict(r, span, m);
          if (!done) return;
          const std::set<std::uint64_t> got = rows_of(m);
          bool any = false;
          for (std::uint64_t row : selected) any = any || (c.values[row] && may(*c.values[row]));
          // Unchanged when a selected row may pass; otherwise unchanged or emptied.
          if (any || !got.empty()) {
            EXPECT_EQ(got, selected) << where << " " << r.debug_text();
          }
        };
        expect_rows(R::presence(), [](const Value&) { return true; });
        expect_rows(R::type(JsonValueTypes::of(JsonValueType::Number)),
                    [](const Value& v) { return v.is_decimal(); });
        expect_pruned(R::existence(), [](const Value&) { return true; });
        expect_pruned(R::produces(JsonValueTypes::of(JsonValueType::String)), [](const Value& v) {
          return type_matches(v, JsonValueTypes::of(JsonValueType::String));
        });
        for (const Value& k : constants) {
          for (Op op : {Op::Equal, Op::NotEqual, Op::LessThan, Op::LessOrEqual, Op::GreaterThan,
                        Op::GreaterOrEqual}) {
            expect_rows(R::comparison(op, k.clone()), [&](const Value& v) {
              return compare_values(v, op, k, CaseSensitivity::Sensitive);
            });
            // The same predicate as for the comparison, held to the weaker rule: a range may keep
            // every row as soon as one could match.
            expect_pruned(R::range(op, k.clone()), [&](const Value& v) {
              return compare_values(v, op, k, CaseSensitivity::Sensitive);
            });
          }
          expect_rows(R::comparison(Op::Equal, k.clone(), CaseSensitivity::Insensitive),
                      [&](const Value& v) {
                        return compare_values(v, Op::Equal, k, CaseSensitivity::Insensitive);
                      });
        }
        // X is searched both ways because a text such as v1x contains it only when case is
        // ignored.
        for (auto [text, cs] : {std::pair{"1", CaseSensitivity::Sensitive},
                                std::pair{"X", CaseSensitivity::Sensitive},
                                std::pair{"X", CaseSensitivity::Insensitive}}) {
          expect_pruned(R::substring(text, cs),
                        [&](const Value& v) { return text_contains(v, text, cs); });
        }

        // Reductions.
        std::uint64_t present = 0;
        std::optional<value::Decimal> sum, min, max;
        bool sum_ok = true;
        for (std::uint64_t row : selected) {
          if (!c.values[row]) continue;
          ++present;
          // Strings count as present but have no part in the sum or the extremes.
          if (!c.values[row]->is_decimal()) continue;
          const value::Decimal x = c.values[row]->as_decimal();
          sum = sum ? sum->checked_add(x) : x;
          sum_ok = sum_ok && sum.has_value();
          if (!min || x.compare(*min) < 0) min = x;
          if (!max || x.compare(*max) > 0) max = x;
        }
        EXPECT_EQ(shown(d.reduce(O::Count, mask, span)), std::to_string(present)) << where;
        EXPECT_EQ(shown(d.reduce(O::AnyDefined, mask, span)), present ? "true" : "none") << where;
        if (plain || d.split()) {
          // Numbers are normalized on both sides, so that 10.0 and 10 compare equal; the scale of
          // a result is not under test here.
          auto number = [](const std::optional<value::Decimal>& x) {
            return x ? value::write_json_string(Value::decimal(x->normalized()))
                     : std::string("none");
          };
          auto normal = [](const Result<ReductionValue>& r) {
            if (!r || !r->value || !r->value->is_decimal()) return shown(r);
            return value::write_json_string(Value::decimal(r->value->as_decimal().normalized()));
          };
          // A split may hold strings, whose Min and Max would be strings while the expected values
          // here are only numeric. Such columns have no sum, and that keeps them out.
          if (numeric || (d.split() && sum)) {
            EXPECT_EQ(normal(d.reduce(O::Sum, mask, span)), number(sum)) << where;
            EXPECT_EQ(normal(d.reduce(O::Min, mask, span)), number(min)) << where;
            EXPECT_EQ(normal(d.reduce(O::Max, mask, span)), number(max)) << where;
          }
        }
      }
    }
  }
  // The rounds reach every encoding the writers choose for these values.
  for (V v : {V::SignedInteger, V::SignedDecimal, V::DenseDeltaUnsignedInteger, V::DictionaryString,
              V::DirectString, V::Split})
    EXPECT_TRUE(seen_variants.contains(v)) << static_cast<int>(v) << " of " << [&] {
      // The list is built only when the check fails, to show which variants the rounds did reach.
      std::string all;
      for (V s : seen_variants) all += std::to_string(static_cast<int>(s)) + " ";
      return all;
    }();
}

}  // namespace
}  // namespace oskel::columns

namespace oskel::columns {
namespace {

// Streams of real columns with bytes flipped and cut (their checksums intact, their contents
// corrupt): every restriction and reduction ends with a value or an error, never a stop.
TEST(EncodedOperations, CorruptedStreamsGiveErrorValues) {
  std::mt19937_64 rng(404);
  TempDir dir;
  std::vector<std::string> values;
  // Every seventh row is empty, other odd rows are spread over 0 to 999 and other even rows rise
  // slowly. Row 1 gives 37, row 2 gives 0 and row 20 gives 2.
  for (int i = 0; i < 300; ++i)
    values.push_back(i % 7 == 0 ? ""
                     : i % 2    ? std::to_string(i * 37 % 1000)
                                : std::to_string(i / 10));
  std::vector<std::string> texts;
  // Every fifth row is empty and the rest use only the nine texts t0 to t8, so the strings repeat
  // enough for a dictionary.
  for (int i = 0; i < 300; ++i)
    texts.push_back(i % 5 == 0 ? "" : "\"t" + std::to_string(i % 9) + "\"");
  auto numbers = write_records(dir.file("n.cols"), records_of(values));
  auto strings = write_records(dir.file("s.cols"), records_of(texts));
  const ColumnDescriptor n = *descriptor_of(numbers, ColumnPath::user({"x"}));
  const ColumnDescriptor s = *descriptor_of(strings, ColumnPath::user({"x"}));
  // Both presence streams are dereferenced below, so the test must end here if the writer left one
  // out.
  ASSERT_TRUE(n.numeric() && n.numeric()->presence);
  ASSERT_TRUE(s.dictionary() && s.dictionary()->presence);
  const Bytes presence = stream_bytes(numbers, *n.numeric()->presence);
  const Bytes nvalues = stream_bytes(numbers, n.numeric()->values);
  const Bytes ids = stream_bytes(strings, s.dictionary()->offsets);
  const Bytes lengths = stream_bytes(strings, s.dictionary()->lengths);
  const Bytes text = stream_bytes(strings, s.dictionary()->text);
  const Bytes spresence = stream_bytes(strings, *s.dictionary()->presence);

  // Works on a copy, so the original bytes serve every round. It flips one bit, cuts the stream to
  // a shorter length, possibly zero, or overwrites one byte. An empty stream is returned as it is,
  // because the modulo by its size would divide by zero.
  auto damage = [&](Bytes b) {
    if (b.empty()) return b;
    switch (rng() % 3) {
      case 0: b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      case 1: b.resize(rng() % b.size()); break;
      default: b[rng() % b.size()] = static_cast<std::uint8_t>(rng()); break;
    }
    return b;
  };
  // Both columns get the whole list, so numbers are also compared with strings and a substring is
  // also asked of a numeric column.
  std::vector<R> restrictions;
  restrictions.push_back(R::presence());
  restrictions.push_back(R::comparison(Op::GreaterThan, Value::decimal(dec(300))));
  restrictions.push_back(R::comparison(Op::Equal, Value::decimal(dec(5))));
  restrictions.push_back(R::comparison(Op::Equal, Value::string("t3")));
  restrictions.push_back(
      R::comparison(Op::NotEqual, Value::string("t3"), CaseSensitivity::Insensitive));
  restrictions.push_back(R::substring("t", CaseSensitivity::Insensitive));
  int errors = 0;
  for (int round = 0; round < 60; ++round) {
    // Exactly one of the six streams is damaged in a round, so the other five still decode and the
    // reading gets as far as the bad one.
    const int which = static_cast<int>(rng() % 6);
    StreamSpan raw = write_streams(
        dir.file("c" + std::to_string(round) + ".cols"),
        {which == 0 ? damage(presence) : presence, which == 1 ? damage(nvalues) : nvalues,
         which == 2 ? damage(ids) : ids, which == 3 ? damage(lengths) : lengths,
         which == 4 ? damage(text) : text, which == 5 ? damage(spresence) : spresence});
    // The descriptors are copies with only their stream ids replaced, in the order the streams
    // were written above. Counts and bounds still describe the undamaged column, so damaged bytes
    // can contradict them.
    NumericDescriptor nd = *n.numeric();
    nd.presence = raw.ids[0];
    nd.values = raw.ids[1];
    DictionaryDescriptor dd = *s.dictionary();
    dd.offsets = raw.ids[2];
    dd.lengths = raw.ids[3];
    dd.text = raw.ids[4];
    dd.presence = raw.ids[5];
    const ColumnDescriptor columns[] = {ColumnDescriptor(n.variant(), nd),
                                        ColumnDescriptor(s.variant(), dd)};
    for (const ColumnDescriptor& d : columns) {
      for (int mask_kind = 0; mask_kind < 3; ++mask_kind) {
        // Kind 1 would be the empty mask, which selects nothing to read, so the sparse kind 3
        // takes its place.
        const RowMask mask = random_mask(rng, 300, mask_kind == 1 ? 3 : mask_kind);
        for (const R& r : restrictions) {
          RowMask m = mask;
          // Results are tallied and not compared, because damaged bytes may still decode to some
          // other valid value.
          if (!d.restrict(r, *raw.handle, m)) ++errors;
        }
        for (O op : {O::Count, O::AnyDefined, O::Sum, O::Min, O::Max})
          if (!d.reduce(op, mask, *raw.handle)) ++errors;
        if (d.dictionary() && !d.distinct(mask, *raw.handle)) ++errors;
      }
    }
  }
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace oskel::columns
