// Restrictions evaluated on encoded columns: numeric bounds and per-row filters, split parts,
// dictionaries through their entries, direct texts row by row; hand-written streams where the
// layout matters, spans written from records where the encoder's choice does.

#include <gtest/gtest.h>

#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/columns/encodings/encoded_operations.h"
#include "oskel/columns/read/restrict/column_restriction.h"
#include "oskel/columns/read/split/split_column.h"
#include "oskel/std/platform/io_error.h"
#include "support/encoded_streams.h"

namespace oskel::columns {
namespace {

using namespace testing;
using V = ColumnDescriptor::Variant;
using Op = expr::Operator;
using R = ColumnRestriction;
using value::Value;

constexpr auto kIns = CaseSensitivity::Insensitive;

// The directory is declared before the span because members are built in that order: the span's
// file is written into it. Destruction runs backwards, so the span goes first.
struct Streams {
  TempDir dir;
  StreamSpan span;
  explicit Streams(const std::vector<Bytes>& streams)
      : span(write_streams(dir.file("r.cols"), streams)) {}
  const bytes::ColumnSpanHandle& handle() const { return *span.handle; }
  // The index is the stream's position in the list given to the constructor, which is why the
  // tests number their streams in comments.
  DataStreamId id(std::size_t i) const { return span.ids[i]; }
};

Value num(std::int64_t v) { return Value::decimal(dec(v)); }

// The rows kept, or the error's message.
struct Outcome {
  // Both arguments have defaults, so an empty pair of braces in the tables below means no rows and
  // no error.
  Outcome(std::set<std::uint64_t> r = {}, std::string e = {})
      : rows(std::move(r)), error(std::move(e)) {}
  std::set<std::uint64_t> rows;
  std::string error;
  bool operator==(const Outcome&) const = default;
};
// Lets a failed comparison print the rows and the message instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{";
  for (auto r : o.rows) os << r << " ";
  return os << "} " << o.error;
}

// The mask is taken by value, so the caller's mask can serve many cases. On an error the rows are
// reported as empty, whatever the failed call left in the mask.
Outcome restricted(const ColumnDescriptor& d, const R& r, const bytes::ColumnSpanHandle& span,
                   RowMask mask) {
  auto done = d.restrict(r, span, mask);
  if (!done) return {{}, done.error().message()};
  return {rows_of(mask), ""};
}

TEST(NumericRestrictions, BoundsPruneAndRowsFilter) {
  const Streams s({
      bits({1, 2, 4, 6}, 8),     // 0: presence
      singles(1, {3, 5, 7, 9}),  // 1: values of rows 1, 2, 4, 6
  });
  // The descriptor states four values and the bounds 3 and 9, which match the streams. Range
  // restrictions are answered from these bounds.
  const ColumnDescriptor d =
      numeric_column(V::UnsignedInteger, s.id(0), s.id(1), 4, dec(3), dec(9));
  const RowMask all = RowMask::all(8);
  const auto present = std::set<std::uint64_t>{1, 2, 4, 6};
  struct Case {
    R r;
    Outcome want;
  };
  // Two kinds of result show here. Existence, produces, substring and range keep all eight rows,
  // even those without a value, or none: Range(LessThan, 4) keeps all because the minimum 3 is
  // below 4. Presence, type and comparison select single rows: at least 4 leaves 5, 7 and 9 in
  // rows 2, 4 and 6. Against a string, a number counts as unequal and as less.
  const Case cases[] = {
      {R::existence(), {range_set(0, 8)}},
      {R::produces(JsonValueTypes::of(JsonValueType::Number)), {range_set(0, 8)}},
      {R::produces(JsonValueTypes::of(JsonValueType::String)), {}},
      {R::substring("3"), {}},
      {R::presence(), {present}},
      {R::type(JsonValueTypes::of(JsonValueType::Number)), {present}},
      {R::type(JsonValueTypes::of(JsonValueType::Null)), {}},
      {R::range(Op::LessThan, num(3)), {}},
      {R::range(Op::LessThan, num(4)), {range_set(0, 8)}},
      {R::range(Op::LessOrEqual, num(3)), {range_set(0, 8)}},
      {R::range(Op::GreaterThan, num(9)), {}},
      {R::range(Op::GreaterOrEqual, num(9)), {range_set(0, 8)}},
      {R::range(Op::Equal, num(10)), {}},
      {R::range(Op::NotEqual, num(3)), {range_set(0, 8)}},
      {R::range(Op::Add, num(5)),
       {{}, "unsupported range restriction Range(Add, Dec(5), Sensitive)"}},
      {R::comparison(Op::GreaterOrEqual, num(3)), {present}},
      {R::comparison(Op::GreaterOrEqual, num(4)), {{2, 4, 6}}},
      {R::comparison(Op::LessThan, num(3)), {}},
      {R::comparison(Op::Equal, num(7)), {{4}}},
      {R::comparison(Op::Equal, num(7), kIns), {{4}}},
      {R::comparison(Op::NotEqual, num(7)), {{1, 2, 6}}},
      {R::comparison(Op::Equal, Value::string("abc")), {}},
      {R::comparison(Op::NotEqual, Value::string("abc")), {present}},
      {R::comparison(Op::LessThan, Value::string("abc")), {present}},
      {R::comparison(Op::Multiply, num(1)),
       {{}, "unsupported comparison Comparison(Multiply, Dec(1), Sensitive)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restricted(d, c.r, s.handle(), all), c.want) << c.r.debug_text();
    // An already empty mask stays empty; unsupported restrictions still fail.
    const Outcome empty = restricted(d, c.r, s.handle(), RowMask::empty(8));
    EXPECT_TRUE(empty.rows.empty());
    // The error must not depend on the mask: an operator that isn't supported is reported even
    // when there is no row left to test.
    EXPECT_EQ(empty.error, c.want.error);
  }
  // Within a partial mask only its rows remain.
  EXPECT_EQ(
      restricted(d, R::comparison(Op::GreaterThan, num(4)), s.handle(), rows_mask(8, {0, 2, 6})),
      (Outcome{{2, 6}, ""}));
  // Range(NotEqual) empties only when both bounds equal the value.
  const ColumnDescriptor constant =
      numeric_column(V::UnsignedInteger, s.id(0), s.id(1), 4, dec(3), dec(3));
  // The stream still holds 3, 5, 7 and 9, but the stated bounds are both 3. The mask is emptied
  // all the same, which shows that a range trusts the bounds and doesn't look at the values.
  EXPECT_EQ(restricted(constant, R::range(Op::NotEqual, num(3)), s.handle(), all), Outcome{});
}

TEST(NumericRestrictions, DeltaColumnsUseTheirDecoders) {
  // The stream holds differences, with the first value as the start: 10, 2, 0, 3 decode to 10, 12,
  // 12, 15.
  const Streams s({singles(1, {10, 2, 0, 3})});
  // Without a presence stream every row has a value, so value i belongs to row i.
  const ColumnDescriptor sorted =
      numeric_column(V::DenseDeltaUnsignedInteger, std::nullopt, s.id(0), 4, dec(10), dec(15),
                     Monotonicity::WeaklyIncreasing);
  EXPECT_EQ(
      restricted(sorted, R::comparison(Op::GreaterOrEqual, num(12)), s.handle(), RowMask::all(4)),
      (Outcome{{1, 2, 3}, ""}));
  const ColumnDescriptor plain =
      numeric_column(V::DeltaUnsignedInteger, std::nullopt, s.id(0), 4, dec(10), dec(15));
  // The same bytes under the other delta variant, with no monotonicity stated: the two rows
  // holding 12 must both be found.
  EXPECT_EQ(restricted(plain, R::comparison(Op::Equal, num(12)), s.handle(), RowMask::all(4)),
            (Outcome{{1, 2}, ""}));
}

// A split of parts 1 (rows 0..9) and 3 (rows 10..14), and one of a single constant.
struct SplitFixture {
  // Each stream is a bitmap of the rows in its part, lowest bit first. FF 03 covers rows 0 to 9,
  // 00 7C sets bits 2 to 6 of the second byte, rows 10 to 14, and 00 10 sets row 12 alone.
  Streams s{{singles(1, {0xFF, 0x03}), singles(1, {0x00, 0x7C}), singles(1, {0x00, 0x10})}};
  // Zero means no third part. Any other number adds a part with that value on the third bitmap,
  // whose row 12 also lies in the part of value 3.
  SplitDescriptor parts(std::uint64_t extra_part_value = 0) const {
    std::vector<SplitDescriptorPart> p;
    // A part is its value, the stream of its rows and the number of those rows; the count has to
    // agree with the bits set in the stream.
    p.push_back({num(1), s.id(0), 10});
    p.push_back({num(3), s.id(1), 5});
    if (extra_part_value != 0)
      p.push_back({num(static_cast<std::int64_t>(extra_part_value)), s.id(2), 1});
    return SplitDescriptor{std::move(p)};
  }
};

TEST(SplitRestrictions, PartsChooseTheirRows) {
  const SplitFixture f;
  const ColumnDescriptor d(V::Split, f.parts());
  const RowMask all = RowMask::all(20);  // rows 15 .. 19 are in no part
  struct Case {
    R r;
    Outcome want;
  };
  // A comparison is decided once for each part's value, and the rows of the matching parts are
  // joined: above 0 takes both parts, rows 0 to 14. Existence, produces, range and substring keep
  // all 20 rows or none, so rows 15 to 19 survive there. Ignoring case is accepted for Equal but
  // refused for LessThan.
  const Case cases[] = {
      {R::existence(), {range_set(0, 20)}},
      {R::presence(), {range_set(0, 15)}},
      {R::produces(JsonValueTypes::of(JsonValueType::Number)), {range_set(0, 20)}},
      {R::produces(JsonValueTypes::of(JsonValueType::Bool)), {}},
      {R::type(JsonValueTypes::of(JsonValueType::Number)), {range_set(0, 15)}},
      {R::comparison(Op::Equal, num(3)), {range_set(10, 15)}},
      {R::comparison(Op::Equal, num(3), kIns), {range_set(10, 15)}},
      {R::comparison(Op::GreaterThan, num(0)), {range_set(0, 15)}},
      {R::comparison(Op::LessThan, num(3), kIns),
       {{}, "unsupported restriction Comparison(LessThan, Dec(3), Insensitive)"}},
      {R::range(Op::Equal, num(2)), {}},
      {R::range(Op::LessThan, num(2)), {range_set(0, 20)}},
      {R::substring("1"), {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(restricted(d, c.r, f.s.handle(), all), c.want) << c.r.debug_text();

  // The single form has one value for all its rows and names no stream. With null as the value it
  // matches the type Null and no other type asked here.
  SplitDescriptor one{SplitDescriptor::Single{Value::null(), 20}};
  const ColumnDescriptor null_constant(V::Split, std::move(one));
  EXPECT_EQ(restricted(null_constant, R::type(JsonValueTypes::of(JsonValueType::Null)),
                       f.s.handle(), all),
            (Outcome{range_set(0, 20), ""}));
  EXPECT_EQ(restricted(null_constant, R::type(JsonValueTypes::of(JsonValueType::Number)),
                       f.s.handle(), all),
            Outcome{});
}

TEST(SplitColumns, ReductionsAndDistinctValues) {
  const SplitFixture f;
  const SplitDescriptor parts = f.parts();
  // Calls the split's own reduction directly, without the column descriptor, and shows the result
  // as text in the same three forms: error, none or JSON.
  auto reduce = [&](const SplitDescriptor& d, ReductionOperation op, const RowMask& m) {
    auto r = SplitColumn::reduce(d, op, m, f.s.handle());
    if (!r) return "error: " + r.error().message();
    return r->value ? value::write_json_string(*r->value) : std::string("none");
  };
  using O = ReductionOperation;
  EXPECT_EQ(reduce(parts, O::Count, RowMask::all(15)), "15");
  // Each value is weighted by its selected rows: 10 times 1 plus 5 times 3 is 25.
  EXPECT_EQ(reduce(parts, O::Sum, RowMask::all(15)), "25");
  // The end is exclusive, so this is rows 8 to 11, two from each part. The sum is 2 times 1 plus 2
  // times 3, or 8.
  const RowMask middle = rows_mask(15, range_set(8, 12));
  EXPECT_EQ(reduce(parts, O::Count, middle), "4");
  EXPECT_EQ(reduce(parts, O::Sum, middle), "8");
  EXPECT_EQ(reduce(parts, O::Min, middle), "1");
  EXPECT_EQ(reduce(parts, O::Max, middle), "3");
  EXPECT_EQ(reduce(parts, O::First, middle), "1");
  EXPECT_EQ(reduce(parts, O::Last, middle), "3");
  // Rows 15 to 19 are selected but belong to no part, so the count stays at 15.
  EXPECT_EQ(reduce(parts, O::Count, RowMask::all(20)), "15");
  EXPECT_EQ(reduce(parts, O::AnyDefined, RowMask::all(20)), "true");
  EXPECT_EQ(reduce(parts, O::AnyDefined, rows_mask(20, {16, 17})), "none");
  for (O op : {O::Mean, O::Percentile, O::CountDistinct, O::All, O::Any})
    EXPECT_EQ(reduce(parts, op, RowMask::all(15)),
              "error: split does not support " + std::string(reduction_display_text(op)));

  // The value is 2.5, held as the digits 25 with a scale of 1. Four rows sum to 10.0, and the text
  // shows that the scale is kept.
  SplitDescriptor single{
      SplitDescriptor::Single{Value::decimal(*value::Decimal::from_parts(25, 1, false)), 4}};
  const RowMask four = rows_mask(10, {1, 2, 3, 4});
  EXPECT_EQ(reduce(single, O::Sum, four), "10.0");
  EXPECT_EQ(reduce(single, O::Count, four), "4");
  EXPECT_EQ(reduce(single, O::Min, four), "2.5");
  EXPECT_EQ(reduce(single, O::AnyDefined, four), "true");
  // With nothing selected Count is 0, a real value, while Sum and First have none.
  EXPECT_EQ(reduce(single, O::Count, RowMask::empty(10)), "0");
  EXPECT_EQ(reduce(single, O::Sum, RowMask::empty(10)), "none");
  EXPECT_EQ(reduce(single, O::First, RowMask::empty(10)), "none");
  SplitDescriptor text{SplitDescriptor::Single{Value::string("abc"), 4}};
  // A text can't be summed and gives none without an error, yet Max works, since it only has to
  // return the one value.
  EXPECT_EQ(reduce(text, O::Sum, four), "none");
  EXPECT_EQ(reduce(text, O::Max, four), "\"abc\"");

  // A part of another number form makes the sum have no value.
  SplitDescriptor mixed = f.parts();
  // Index 1 of the form is the list of parts. Only the second part's number form changes; both
  // parts have selected rows in the middle mask, so the sum has to combine the two forms.
  std::get<1>(mixed.form)[1].value = Value::uint128(3);
  EXPECT_EQ(reduce(mixed, O::Sum, middle), "none");

  // Parts 1, 3 and a second part of value 1: two distinct values, whatever the mask.
  SplitDescriptor repeated = f.parts(1);
  EXPECT_EQ(SplitColumn::distinct_count(repeated), 2u);
  // Rows 0 and 10 select the values 1 and 3, and row 12 also reaches the repeated part of value 1,
  // which must not be listed twice.
  auto distinct = SplitColumn::distinct_values(repeated, rows_mask(20, {0, 10, 12}), f.s.handle());
  ASSERT_TRUE(distinct);
  EXPECT_EQ(distinct->size(), 2u);
  // Only an empty selection gives an empty list here, even though the column itself has values.
  EXPECT_TRUE(SplitColumn::distinct_values(repeated, RowMask::empty(20), f.s.handle())->empty());
}

// Entries a, b, c, e and rows: 0 a, 1 b, 2 -, 3 c, 4 b, 5 e, 6 a, 7 b.
struct DictionaryFixture {
  // Must stay ahead of the span: the constructor passes the directory to write while it builds the
  // span.
  TempDir dir;
  bytes::ColumnSpanHandle span;
  explicit DictionaryFixture(const std::vector<std::string>& values) : span(write(dir, values)) {}
  static bytes::ColumnSpanHandle write(const TempDir& dir, const std::vector<std::string>& values) {
    std::vector<Record> records;
    for (std::size_t i = 0; i < values.size(); ++i)
      records.push_back(
          {i, 100 + i, values[i].empty() ? "{\"o\":1}" : "{\"s\":\"" + values[i] + "\"}"});
    return write_records(dir.file("d.cols"), records);
  }
  ColumnDescriptor column() const { return *descriptor_of(span, ColumnPath::user({"s"})); }
};

TEST(DictionaryRestrictions, EntriesDecideThenIdsSelect) {
  const DictionaryFixture f({"a", "b", "", "c", "b", "e", "a", "b"});
  const ColumnDescriptor d = f.column();
  // The expectations below, above all the error messages, belong to this encoding, so the test
  // ends if the writer chose another.
  ASSERT_EQ(d.variant(), V::DictionaryString);
  const RowMask all = RowMask::all(8);
  struct Case {
    R r;
    Outcome want;
  };
  // A comparison is tested on the entries and then carried over to the rows: "b" matches one entry
  // and so rows 1, 4 and 7, while "d" matches none. Row 2 has no value and fails even NotEqual. A
  // substring only prunes: E without case matches an entry and keeps all eight rows, row 2
  // included.
  const Case cases[] = {
      {R::comparison(Op::Equal, Value::string("b")), {{1, 4, 7}}},
      {R::comparison(Op::Equal, Value::string("d")), {}},
      {R::comparison(Op::Equal, Value::string("B"), kIns), {{1, 4, 7}}},
      {R::comparison(Op::NotEqual, Value::string("b")), {{0, 3, 5, 6}}},
      {R::comparison(Op::GreaterThan, Value::string("b")), {{3, 5}}},
      {R::comparison(Op::LessThan, Value::string("b"), kIns),
       {{}, "unsupported restriction Comparison(LessThan, Str(\"b\"), Insensitive)"}},
      {R::presence(), {{0, 1, 3, 4, 5, 6, 7}}},
      {R::type(JsonValueTypes::of(JsonValueType::String)), {{0, 1, 3, 4, 5, 6, 7}}},
      {R::type(JsonValueTypes::of(JsonValueType::Null)),
       {{}, "unsupported type restriction on dictionary column"}},
      {R::produces(JsonValueTypes::of(JsonValueType::Null)), {}},
      {R::range(Op::Equal, Value::string("b")), {{}, "range restriction is not supported"}},
      {R::substring("z"), {}},
      {R::substring("E", kIns), {range_set(0, 8)}},
      {R::substring("E"), {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(restricted(d, c.r, f.span, all), c.want) << c.r.debug_text();
  // The mask has rows 0, 4, 5 and 7. Row 1 also holds b but was not selected, so it must not come
  // back.
  EXPECT_EQ(restricted(d, R::comparison(Op::Equal, Value::string("b")), f.span,
                       rows_mask(8, {0, 4, 5, 7})),
            (Outcome{{4, 7}, ""}));
  EXPECT_EQ(restricted(d, R::comparison(Op::Equal, Value::string("b")), f.span, RowMask::empty(8)),
            Outcome{});
}

TEST(DictionaryRestrictions, SubstringPruningNeverDropsAMatchingRow) {
  // A match across two entries (xa|by) only keeps rows.
  const DictionaryFixture across({"xa", "by", "q1", "q2", "xa"});
  // No single value contains ab, yet all rows stay. That is allowed, because pruning may keep too
  // much and the rows are still to be tested.
  EXPECT_EQ(restricted(across.column(), R::substring("ab"), across.span, RowMask::all(5)),
            (Outcome{range_set(0, 5), ""}));
  // No entry holds a z in either case, nor does any pair of neighbours, so here the mask can be
  // emptied.
  EXPECT_EQ(restricted(across.column(), R::substring("Z", kIns), across.span, RowMask::all(5)),
            Outcome{});
  // Ignoring case, the entries are tested with the query's own folding: the Kelvin sign holds k,
  // the long s holds S.
  const DictionaryFixture folded({"\\u212Aelvin", "bo\\u017F", "q1", "q2", "q1"});
  ASSERT_EQ(folded.column().variant(), V::DictionaryString);
  // Plain ASCII folding would miss these: k must match the Kelvin sign and S the long s, neither
  // of which is an ASCII letter. Dropping the rows would lose a match for good, as a pruned row is
  // not looked at again.
  for (const char* needle : {"k", "K", "kELVIN", "S", "BOS"}) {
    const R r = R::substring(needle, kIns);
    // The query keeps a row whose value contains the needle: so must the pruning.
    EXPECT_EQ(restricted(folded.column(), r, folded.span, RowMask::all(5)),
              (Outcome{range_set(0, 5), ""}))
        << needle;
  }
}

TEST(DirectRestrictions, EveryRowsTextIsTakenOnlySelectedOnesTested) {
  const DictionaryFixture f({"one", "two", "", "three", "four", "five", "six"});
  const ColumnDescriptor d = f.column();
  // Six different texts in seven rows are stored directly, with row 2 lacking one. From there on a
  // row's number and its text's position differ by one.
  ASSERT_EQ(d.variant(), V::DirectString);
  // Only the last row is selected, so the reading has to pass the five texts before it. Losing
  // count at the missing row 2 would test the wrong text.
  EXPECT_EQ(
      restricted(d, R::comparison(Op::Equal, Value::string("six")), f.span, rows_mask(7, {6})),
      (Outcome{{6}, ""}));
  EXPECT_EQ(
      restricted(d, R::comparison(Op::Equal, Value::string("TWO"), kIns), f.span, RowMask::all(7)),
      (Outcome{{1}, ""}));
  // In text order only "three" and "two" come after "six", and they sit in rows 3 and 1.
  EXPECT_EQ(
      restricted(d, R::comparison(Op::GreaterThan, Value::string("six")), f.span, RowMask::all(7)),
      (Outcome{{3, 1}, ""}));
  EXPECT_EQ(restricted(d, R::presence(), f.span, RowMask::all(7)),
            (Outcome{{0, 1, 3, 4, 5, 6}, ""}));
  // Direct texts refuse a substring outright, where a dictionary would prune by its entries. The
  // caller gets an error and no narrowed mask to rely on.
  EXPECT_EQ(restricted(d, R::substring("o"), f.span, RowMask::all(7)).error,
            "unsupported restriction Substring(\"o\", Sensitive) in direct column");
  EXPECT_EQ(restricted(d, R::type(JsonValueTypes::of(JsonValueType::Null)), f.span, RowMask::all(7))
                .error,
            "unsupported type restriction in direct column");
}

TEST(DictionaryRestrictions, ARunPastTheRowCountIsCorruptData) {
  // One run of 20 ids, all 0, then a single entry of length 1 with the text a.
  const Streams s({repeat(1, 0, 20), singles(1, {1}), Bytes{'a'}});
  DictionaryDescriptor dict;
  dict.offsets = s.id(0);
  dict.lengths = s.id(1);
  dict.text = s.id(2);
  // The count agrees with the run of 20, so streams and descriptor fit together. The conflict
  // comes only from the mask, which has 10 rows.
  dict.count = 20;
  dict.cardinality = 1;
  dict.types = {JsonValueType::String};
  const ColumnDescriptor d(V::DictionaryString, std::move(dict));
  RowMask mask = RowMask::all(10);
  // The value has to match the entry, so that the ids are really needed and the overlong run is
  // met.
  auto r = d.restrict(R::comparison(Op::Equal, Value::string("a")), s.handle(), mask);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "corrupted run ending at 20 is past the column's underlying count of 10");
  // The same error is classified in three ways: by the category of its root, by its I/O kind and
  // by the store's own corruption test. All three have to agree, so that a caller using any one of
  // them sees corrupt data and not an unsupported operation.
  EXPECT_EQ(r.error().root().category(), ErrorCategory::kCorruption);
  EXPECT_EQ(io_error_kind(r.error()), IoErrorKind::InvalidData);
  EXPECT_TRUE(bytes::is_corruption_error(r.error()));
}

}  // namespace
}  // namespace oskel::columns
