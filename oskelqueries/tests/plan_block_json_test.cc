// Plan blocks in their JSON form: the round trip of every kind, texts written by hand from the
// layout, the object and array forms of records, and every way a text is refused.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "oskel/queries/plan/plan_block_json.h"
#include "oskel/value/expr/json_form.h"

namespace oskel::queries {
namespace {

using expr::Constant;

// The JSON form of column(0) is {"Variable":{"Column":0}}, the shape that the texts written by
// hand below spell out.
Expression column(uint64_t i) { return Expression::variable(expr::Variable::column(i)); }
// The number is given as text and is a string in JSON too: num("7") is what {"Num":"7"} reads to.
Expression num(std::string text) { return Expression::constant(Constant::num(std::move(text))); }
Expression greater(Expression a, Expression b) {
  return Expression::call(expr::CallTarget::symbolic(expr::Operator::GreaterThan),
                          expr::Arguments<Expression>::of(std::move(a), std::move(b)));
}

// The operation comes first here, but the record holds its arguments first, and the array form
// [[],"Count"] follows the record's order. A plain Kind converts to ReductionOperation at the
// call, so callers pass either a Kind or the result of short_circuiting().
Reduction reduction(ReductionOperation op, std::vector<Expression> args) {
  return Reduction{std::move(args), op};
}

// One block of every kind, with nested blocks, optional parts present and absent, and each
// enumeration value somewhere.
std::vector<Block> sample_blocks() {
  // The round trip, array form and truncation tests all draw on this list. The first two keep one
  // flag for each block kind and fail if a flag stays false, so a new kind needs a sample here.
  std::vector<Block> b;
  b.emplace_back(FilterBlock{3, greater(column(0), num("1.50"))});
  // The quote, backslash and newline in the constant make the writer escape and the reader undo
  // it, inside an expression nested in the block.
  b.emplace_back(TransformBlock{{column(1), Expression::constant(Constant::str("a\"b\\c\n"))}});
  b.emplace_back(SortBlock{
      2,
      {SortKey{column(0), SortDirection::Descending}, SortKey{column(1), SortDirection::Ascending}},
      100});
  b.emplace_back(SortBlock{2, {SortKey{column(0), SortDirection::Descending}}, std::nullopt});
  // Argument lists of none, two and one, with both shapes of operation: a bare name, and the
  // short-circuiting one that carries a payload.
  b.emplace_back(
      ReducerBlock{{reduction(ReductionOperation::Kind::Count, {}),
                    reduction(ReductionOperation::Kind::Percentile, {column(0), num("95")}),
                    reduction(ReductionOperation::short_circuiting(ShortCircuitingOperation::Any),
                              {column(2)})}});
  b.emplace_back(DistinctBlock{4, {column(0), column(3)}});
  b.emplace_back(GroupingBlock{
      {column(0)}, Block(ReducerBlock{{reduction(ReductionOperation::Kind::Sum, {column(1)})}})});
  // An empty key and a grouping directly inside a grouping, whose innermost reducer has no
  // reductions.
  b.emplace_back(
      GroupingBlock{{}, Block(GroupingBlock{{column(1)}, Block(ShortCircuitingReducerBlock{})})});
  b.emplace_back(WindowedGroupingBlock{
      column(0),
      {column(1), column(2)},
      Block(ShortCircuitingReducerBlock{{reduction(
          ReductionOperation::short_circuiting(ShortCircuitingOperation::First), {column(1)})}})});
  b.emplace_back(WindowedSortBlock{
      5, column(0), {SortKey{column(2), SortDirection::Ascending}}, std::nullopt});
  // A limit of 0 is a present value and must not come back as the absent limit of the block above.
  b.emplace_back(WindowedSortBlock{5, column(0), {}, 0});
  b.emplace_back(ShortCircuitingReducerBlock{
      {reduction(ReductionOperation::short_circuiting(ShortCircuitingOperation::All), {column(0)}),
       reduction(ReductionOperation::Kind::Last, {column(1)})}});
  b.emplace_back(LimitBlock{2, 10});
  // The largest count a u64 holds must survive exactly. One more, 18446744073709551616, is among
  // the refused texts.
  b.emplace_back(LimitBlock{0, UINT64_MAX});
  b.emplace_back(UnnestBlock{1, column(0)});
  b.emplace_back(GroupedLimitBlock{{column(0)}, {column(1)}, 3, SortDirection::Descending});
  b.emplace_back(ReverseBlock{7});
  // Three fill values that are easy to confuse: absent, the null constant and the number 0. Each
  // must come back as itself, and the range's missing end must stay missing.
  b.emplace_back(FillBlock{TimestampRange{10, std::nullopt},
                           0,
                           5,
                           {std::nullopt, Constant::null(), Constant::num("0")}});
  b.emplace_back(FillBlock{TimestampRange{10, 20}, 3, 5, {}});
  b.emplace_back(WindowedFillBlock{TimestampRange{0, 1000},
                                   1,
                                   2,
                                   {Constant::str("x"), std::nullopt},
                                   SortDirection::Descending});
  // The last two bytes are one UTF-8 character, so the key mixes escaped quotes with text outside
  // ASCII.
  b.emplace_back(MemoizeBlock{6, "key \"with\" quotes \xc3\xa9"});
  // These are the operations that no block above uses. Count, Sum, Percentile, Last and the
  // short-circuiting ones already appear.
  for (ReductionOperation::Kind k :
       {ReductionOperation::Kind::CountDistinct, ReductionOperation::Kind::KivCountDistinct,
        ReductionOperation::Kind::Min, ReductionOperation::Kind::Max,
        ReductionOperation::Kind::Mean}) {
    b.emplace_back(ReducerBlock{{reduction(k, {column(0)})}});
  }
  return b;
}

// A failure is recorded with EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value. The default block returned then lets the caller's comparison run on.
Block read_ok(std::string_view text) {
  auto r = block_from_json(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : Block();
}

// A text that is accepted by mistake gives "read: " and the block written back. No expected
// message starts that way, so the comparison fails and shows what was read.
std::string read_error(std::string_view text) {
  auto r = block_from_json(text);
  return r ? "read: " + block_to_json(*r) : r.error().message();
}

TEST(PlanBlockJson, EveryKindRoundTrips) {
  const std::vector<Block> blocks = sample_blocks();
  // Indexed by the numeric value of the kind, which must therefore run from 0 to kBlockKindCount -
  // 1.
  bool kinds[kBlockKindCount] = {};
  for (const Block& b : blocks) {
    kinds[static_cast<int>(b.kind())] = true;
    const std::string text = block_to_json(b);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: a
    // limit block must begin with {"Limit":{.
    EXPECT_EQ(text.rfind("{\"" + std::string(block_kind_name(b.kind())) + "\":{", 0), 0u) << text;
    EXPECT_EQ(read_ok(text), b) << text;
    // Comparing the text as well gives a check that does not lean on the equality of blocks.
    EXPECT_EQ(block_to_json(read_ok(text)), text);
  }
  for (bool seen : kinds) EXPECT_TRUE(seen);

  // The list form: an array of blocks.
  std::string list;
  serialize_block_list_json(blocks, list);
  auto back = block_list_from_json(list);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, blocks);
  // Whitespace around and inside an empty array is accepted, and the result is an empty list
  // rather than an error.
  EXPECT_EQ(block_list_from_json(" [ ] ").value(), std::vector<Block>{});
}

// The written form of a block with its record turned into the array of its field values.
std::string as_array_form(std::string_view text) {
  // Walks the written text with the plan reader and copies each member's value unchanged, dropping
  // the names: {"Limit":{"propagated_cols":2,"limit":10}} becomes {"Limit":[2,10]}. This relies on
  // the writer giving members in field order and writing absent ones as null, since a value's
  // place is all that identifies it in an array. Nested records keep their object form.
  json::JsonPullReader r = make_plan_json_reader(text);
  auto head = r.begin_variant(block_kind_names());
  EXPECT_TRUE(head.has_value());
  std::string out = "{\"" + std::string(block_kind_names()[head->index]) + "\":[";
  EXPECT_TRUE(r.expect_object_begin().has_value());
  bool first = true;
  while (true) {
    auto name = r.next_member();
    EXPECT_TRUE(name.has_value());
    // The first test ends the loop on a reader error, the second at the end of the object. Testing
    // the error first also keeps an error result from being dereferenced.
    if (!name || !*name) break;
    // The offset is taken once the name has been consumed, so it marks the start of the value.
    // Skipping the value moves the reader to its end, and the two offsets cut the value out of the
    // same text the reader was built on.
    const size_t start = r.offset();
    EXPECT_TRUE(r.skip_value().has_value());
    if (!first) out += ',';
    first = false;
    out += text.substr(start, r.offset() - start);
  }
  // The reader stops after the record, so the closers of the new array and of the outer object are
  // added by hand.
  return out + "]}";
}

TEST(PlanBlockJson, EveryKindReadsFromTheArrayForm) {
  bool kinds[kBlockKindCount] = {};
  for (const Block& b : sample_blocks()) {
    kinds[static_cast<int>(b.kind())] = true;
    const std::string text = as_array_form(block_to_json(b));
    EXPECT_EQ(text.rfind("{\"" + std::string(block_kind_name(b.kind())) + "\":[", 0), 0u) << text;
    EXPECT_EQ(read_ok(text), b) << text;
  }
  for (bool seen : kinds) EXPECT_TRUE(seen);
  // Pins the helper's own output on one block, so the loop above is known to feed the reader real
  // arrays of values.
  EXPECT_EQ(as_array_form(block_to_json(LimitBlock{2, 10})), R"({"Limit":[2,10]})");
}

// Texts written by hand from the layout.
TEST(PlanBlockJson, WrittenFormByHand) {
  struct Case {
    Block block;
    std::string_view text;
  };
  const std::string col0 = R"({"Variable":{"Column":0}})";
  // Sort keys and timestamp ranges are written as two-element arrays, while reductions are objects
  // with names. In the memoize text the raw literal holds the JSON escapes \" and \n, whereas the
  // block beside it holds a real quote and a real newline.
  const Case cases[] = {
      {LimitBlock{2, 10}, R"({"Limit":{"propagated_cols":2,"limit":10}})"},
      {SortBlock{1, {SortKey{column(0), SortDirection::Descending}}, std::nullopt},
       R"({"Sort":{"propagated_cols":1,"key":[[{"Variable":{"Column":0}},"Descending"]],"limit":null}})"},
      {FillBlock{TimestampRange{10, std::nullopt}, 0, 5, {std::nullopt, Constant::null()}},
       R"({"Fill":{"range":[10,null],"origin":0,"interval":5,"fill_values":[null,"Null"]}})"},
      {ReducerBlock{{reduction(ReductionOperation::Kind::Count, {}),
                     reduction(ReductionOperation::short_circuiting(ShortCircuitingOperation::Any),
                               {column(0)})}},
       R"({"Reducer":{"reductions":[{"arguments":[],"operation":"Count"},{"arguments":[{"Variable":{"Column":0}}],"operation":{"ShortCircuiting":"Any"}}]}})"},
      {TransformBlock{}, R"({"Transform":{"columns":[]}})"},
      {GroupingBlock{{column(0)}, Block(ReducerBlock{})},
       R"({"Grouping":{"key":[{"Variable":{"Column":0}}],"group":{"Reducer":{"reductions":[]}}}})"},
      {GroupedLimitBlock{{}, {column(0)}, 1, SortDirection::Ascending},
       R"({"GroupedLimit":{"key":[],"value":[{"Variable":{"Column":0}}],"limit":1,"direction":"Ascending"}})"},
      {WindowedFillBlock{
           TimestampRange{1, 2}, 3, 4, {Constant::boolean(true)}, SortDirection::Descending},
       R"({"WindowedFill":{"range":[1,2],"origin":3,"interval":4,"fill_values":[{"Bool":true}],"sort_direction":"Descending"}})"},
      {MemoizeBlock{0, "a\"\n"}, R"({"Memoize":{"propagated_cols":0,"computation_key":"a\"\n"}})"},
      {UnnestBlock{2, column(0)},
       R"({"Unnest":{"incoming_cols":2,"elements":{"Variable":{"Column":0}}}})"},
  };
  // Writer and reader are each held to the fixed text. A round trip alone would still pass if both
  // changed their layout together.
  for (const Case& c : cases) {
    EXPECT_EQ(block_to_json(c.block), c.text);
    EXPECT_EQ(read_ok(c.text), c.block) << c.text;
  }
}

// A fill value list tells an absent value (JSON null) from the null constant (the string
// "Null"), which is a present value.
TEST(PlanBlockJson, AbsentFillValueIsNotTheNullConstant) {
  const Block b = read_ok(
      R"({"Fill":{"range":[0,null],"origin":0,"interval":1,"fill_values":[null,"Null",{"Num":"7"}]}})");
  const FillValues& v = b.as<FillBlock>().fill_values;
  // Must stop the test on failure, because the elements are indexed next. The same goes for the
  // check before v[1] is dereferenced.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_FALSE(v[0].has_value());
  ASSERT_TRUE(v[1].has_value());
  EXPECT_TRUE(v[1]->is_null());
  EXPECT_EQ(v[2], Constant::num("7"));
  EXPECT_FALSE(b.as<FillBlock>().range.end.has_value());
  // Equality has to tell the two apart as well, otherwise the round trip tests could not notice
  // one turning into the other.
  EXPECT_NE(Block(FillBlock{{}, 0, 0, {std::nullopt}}),
            Block(FillBlock{{}, 0, 0, {Constant::null()}}));
}

// Members in any order, unknown ones skipped, whitespace between tokens; the array form gives
// every field in field order.
TEST(PlanBlockJson, RecordsReadFromObjectsAndArrays) {
  const Block limit = LimitBlock{2, 10};
  // The unknown member holds an array with an object inside, so ignoring it means stepping over a
  // whole nested value, not a single token.
  for (std::string_view text : {
           R"({"Limit":{"limit":10,"extra":[1,{"a":null}],"propagated_cols":2}})",
           " { \"Limit\" :\t{ \"propagated_cols\" : 2 ,\r\n \"limit\" : 10 } } ",
           R"({"Limit":[2,10]})",
       }) {
    EXPECT_EQ(read_ok(text), limit) << text;
  }
  // A sort without its bound: the member may be left out of the object, not of the array.
  const Block unbounded = SortBlock{1, {}, std::nullopt};
  EXPECT_EQ(read_ok(R"({"Sort":{"propagated_cols":1,"key":[]}})"), unbounded);
  // An array identifies fields by place, so the absent limit needs its null. The shorter [1,[]] is
  // refused with "invalid length 2".
  EXPECT_EQ(read_ok(R"({"Sort":[1,[],null]})"), unbounded);
  // The limit is left out here too. The expected block also shows that a default Expression equals
  // the null constant.
  EXPECT_EQ(
      read_ok(
          R"({"WindowedSort":{"propagated_cols":1,"windowed_key":{"Constant":"Null"},"other_key":[]}})"),
      Block(WindowedSortBlock{1, Expression(), {}, std::nullopt}));
  // From the outside in, the brackets are the block's record, its list of reductions, the first
  // reduction and that reduction's empty arguments. The second reduction is an object with its
  // members swapped, so both forms may mix in one list.
  EXPECT_EQ(read_ok(R"({"Reducer":[[[[],"Count"],{"operation":"Sum","arguments":[]}]]})"),
            Block(ReducerBlock{{reduction(ReductionOperation::Kind::Count, {}),
                                reduction(ReductionOperation::Kind::Sum, {})}}));
  // Enumeration values without payload also come as {"Name":null}.
  EXPECT_EQ(read_ok(R"({"Reducer":{"reductions":[{"arguments":[],"operation":{"Count":null}}]}})"),
            Block(ReducerBlock{{reduction(ReductionOperation::Kind::Count, {})}}));
  EXPECT_EQ(
      read_ok(
          R"({"GroupedLimit":{"key":[],"value":[],"limit":1,"direction":{"Descending":null}}})"),
      Block(GroupedLimitBlock{{}, {}, 1, SortDirection::Descending}));
}

// The expectation text of every record, in its type error and in its array form's length error.
TEST(PlanBlockJson, ExpectationTextsOfEveryRecord) {
  struct Case {
    std::string_view variant;
    std::string_view length_text;
  };
  const Case cases[] = {
      {"Filter", "struct FilterBlock with 2 elements"},
      {"Transform", "struct TransformBlock with 1 element"},
      {"Sort", "struct SortBlock with 3 elements"},
      {"Reducer", "struct ReducerBlock with 1 element"},
      {"Distinct", "struct DistinctBlock with 2 elements"},
      {"Grouping", "struct GroupingBlock with 2 elements"},
      {"WindowedGrouping", "struct WindowedGroupingBlock with 3 elements"},
      {"WindowedSort", "struct WindowedSortBlock with 4 elements"},
      {"ShortCircuitingReducer", "struct ShortCircuitingReducerBlock with 1 element"},
      {"Limit", "struct LimitBlock with 2 elements"},
      {"Unnest", "struct UnnestBlock with 2 elements"},
      {"GroupedLimit", "struct GroupedLimitBlock with 4 elements"},
      {"Reverse", "struct ReverseBlock with 1 element"},
      {"Fill", "struct FillBlock with 4 elements"},
      {"WindowedFill", "struct WindowedFillBlock with 5 elements"},
      {"Memoize", "struct MemoizeBlock with 2 elements"},
  };
  for (const Case& c : cases) {
    // Cutting the length text at " with" leaves the name used in the type error, such as "struct
    // LimitBlock", so one table entry serves both messages.
    const std::string record(c.length_text.substr(0, c.length_text.find(" with")));
    const std::string variant(c.variant);
    // The type error points at the first character of the value. In {"Limit":"x"} the name has 5
    // letters and 4 characters of punctuation surround it, so the value starts at column 10, which
    // is 5 + 5.
    EXPECT_EQ(read_error("{\"" + variant + "\":\"x\"}"), "invalid type: string \"x\", expected " +
                                                             record + " at line 1 column " +
                                                             std::to_string(variant.size() + 5));
    // The length error points at the closing bracket, one column after the opening one: column 11
    // for {"Limit":[]}.
    EXPECT_EQ(read_error("{\"" + variant + "\":[]}"),
              "invalid length 0, expected " + std::string(c.length_text) + " at line 1 column " +
                  std::to_string(variant.size() + 6));
  }
  // Reductions, sort keys and timestamp ranges.
  const std::string reducer = R"({"Reducer":{"reductions":[)";
  // The prefix is 26 characters long, so the value under test starts at column 27. Changing a
  // prefix shifts every column expected after it.
  EXPECT_EQ(read_error(reducer + "7]}}"),
            "invalid type: integer `7`, expected struct Reduction at line 1 column 27");
  // The inner brackets are the arguments and the operation is missing, so one element was read
  // when the bracket at column 30 closed the reduction.
  EXPECT_EQ(read_error(reducer + "[[]]]}}"),
            "invalid length 1, expected struct Reduction with 2 elements at line 1 column 30");
  const std::string sort = R"({"Sort":{"propagated_cols":1,"limit":null,"key":[)";
  // Unlike a reduction, a sort key has no object form, so even an empty object is a type error.
  EXPECT_EQ(read_error(sort + "{}]}}"),
            "invalid type: map, expected tuple struct SortKey at line 1 column 50");
  const std::string null_constant = R"({"Constant":"Null"})";
  EXPECT_EQ(read_error(sort + "[" + null_constant + "]]}}"),
            "invalid length 1, expected tuple struct SortKey with 2 elements at line 1 column 70");
  // Too many elements is not a length error: the reader has its two values, expects the closing
  // bracket and reports the extra element's own position as trailing characters.
  EXPECT_EQ(read_error(sort + "[" + null_constant + ",\"Ascending\",1]]}}"),
            "trailing characters at line 1 column 83");
  // Members may come in any order, so the range is put last, which leaves the value under test at
  // the end of a fixed prefix.
  const std::string fill = R"({"Fill":{"origin":0,"interval":1,"fill_values":[],"range":)";
  EXPECT_EQ(read_error(fill + "5}}"),
            "invalid type: integer `5`, expected a tuple of size 2 at line 1 column 59");
  EXPECT_EQ(read_error(fill + "[5]}}"),
            "invalid length 1, expected a tuple of size 2 at line 1 column 61");
  EXPECT_EQ(read_error(fill + "[5,null,6]}}"), "trailing characters at line 1 column 67");
}

TEST(PlanBlockJson, RefusedTexts) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The column depends on the kind of error. A missing field is reported at the record's closing
  // brace, a repeated one at its second value even if both values agree, and a bad count at the
  // start of its value. Counts must be written as integers: 1e3 is refused although it is whole,
  // and 18446744073709551616, one past the u64 range, is reported as floating point. A negative
  // integer is an invalid value rather than an invalid type.
  const Case cases[] = {
      // The block itself.
      {R"(5)", "expected value at line 1 column 1"},
      {R"("Filter")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"({"filter":{}})",
       "unknown variant `filter`, expected one of `Filter`, `Transform`, `Sort`, `Reducer`, "
       "`Distinct`, "
       "`Grouping`, `WindowedGrouping`, `WindowedSort`, `ShortCircuitingReducer`, `Limit`, "
       "`Unnest`, "
       "`GroupedLimit`, `Reverse`, `Fill`, `WindowedFill`, `Memoize` at line 1 column 2"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"Reverse":{"propagated_cols":1},"Limit":{}})", "expected value at line 1 column 33"},
      {R"({"Reverse":{"propagated_cols":1}} x)", "trailing characters at line 1 column 35"},
      // Fields.
      {R"({"Limit":{"propagated_cols":2}})", "missing field `limit` at line 1 column 30"},
      {R"({"Limit":{"limit":1}})", "missing field `propagated_cols` at line 1 column 20"},
      {R"({"Limit":{"limit":1,"propagated_cols":2,"limit":1}})",
       "duplicate field `limit` at line 1 column 49"},
      {R"({"Limit":[2,10,11]})", "trailing characters at line 1 column 16"},
      {R"({"Sort":[1,[]]})",
       "invalid length 2, expected struct SortBlock with 3 elements at line 1 column 14"},
      // Counts.
      {R"({"Reverse":{"propagated_cols":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 31"},
      {R"({"Reverse":{"propagated_cols":1.5}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 31"},
      {R"({"Reverse":{"propagated_cols":1e3}})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 31"},
      {R"({"Reverse":{"propagated_cols":18446744073709551616}})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 31"},
      {R"({"Reverse":{"propagated_cols":"1"}})",
       "invalid type: string \"1\", expected u64 at line 1 column 31"},
      {R"({"Sort":{"propagated_cols":1,"key":[],"limit":-2}})",
       "invalid value: integer `-2`, expected u64 at line 1 column 47"},
      // Enumerations.
      {R"({"GroupedLimit":{"key":[],"value":[],"limit":1,"direction":"ascending"}})",
       "unknown variant `ascending`, expected `Ascending` or `Descending` at line 1 column 60"},
      {R"({"Reducer":{"reductions":[{"arguments":[],"operation":"ShortCircuiting"}]}})",
       "invalid type: unit variant, expected newtype variant at line 1 column 72"},
      {R"({"Reducer":{"reductions":[{"arguments":[],"operation":{"ShortCircuiting":"Some"}}]}})",
       "unknown variant `Some`, expected one of `First`, `All`, `Any` at line 1 column 74"},
      {R"({"Reducer":{"reductions":[{"arguments":[],"operation":"Top"}]}})",
       "unknown variant `Top`, expected one of `Count`, `CountDistinct`, `KivCountDistinct`, "
       "`Sum`, `Min`, "
       "`Max`, `Mean`, `Percentile`, `Last`, `ShortCircuiting` at line 1 column 55"},
      {R"({"Reducer":{"reductions":[{"arguments":[],"operation":{"Count":1}}]}})",
       "invalid type: integer `1`, expected unit at line 1 column 64"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// Every array and object counts against the reader's depth limit, inside expressions and nested
// blocks too; deep input is an error value.
TEST(PlanBlockJson, NestingCountsAgainstTheDepthLimit) {
  std::string groups;
  // The objects are never closed, so the text is also incomplete. Checking the message below shows
  // that the reader stopped because of the depth and did not run to the end of the input.
  for (int i = 0; i < 100000; ++i) groups += R"({"Grouping":{"key":[],"group":)";
  auto r = block_from_json(groups);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("recursion limit exceeded"), std::string::npos)
      << r.error().message();

  // Within the limit, nested groupings read and write like any other block.
  Block nested = ReducerBlock{};
  // Each round builds a grouping around the moved block and then assigns it back, giving 30
  // groupings around one reducer. The key differs at each level, so a lost or swapped level would
  // break the equality.
  for (int i = 0; i < 30; ++i) nested = GroupingBlock{{column(i)}, std::move(nested)};
  EXPECT_EQ(read_ok(block_to_json(nested)), nested);

  // Blocks nest up to their own limit, well within the depth limit.
  Block deepest = ReducerBlock{};
  // Runs kMaxNestedBlocks - 1 times. With the reducer at the centre that makes exactly
  // kMaxNestedBlocks blocks: a limit of 4 would mean three groupings and one reducer.
  for (uint32_t i = 0; i + 1 < kMaxNestedBlocks; ++i)
    deepest = GroupingBlock{{column(i)}, std::move(deepest)};
  EXPECT_EQ(read_ok(block_to_json(deepest)), deepest);
  // One more grouping passes the limit. The writer still produces the text and the refusal comes
  // from the reader, with the same message as for depth. This moves from deepest, so it has to
  // come after the round trip above.
  auto inside = block_from_json(block_to_json(Block(GroupingBlock{{}, std::move(deepest)})));
  ASSERT_FALSE(inside.has_value());
  EXPECT_NE(inside.error().message().find("recursion limit exceeded"), std::string::npos);
}

// Truncated and corrupted texts are error values.
TEST(PlanBlockJson, TruncatedAndCorruptedTextsAreErrors) {
  std::string list;
  serialize_block_list_json(sample_blocks(), list);
  // Covers each proper prefix, from the empty text to the list without its final bracket. None of
  // them closes the outer array, so none may be accepted.
  for (size_t n = 0; n < list.size(); ++n) {
    auto r = block_list_from_json(std::string_view(list).substr(0, n));
    ASSERT_FALSE(r.has_value()) << n;
    // The cut can fall inside an expression or a nested block, and the error must still belong to
    // the plan block domain.
    EXPECT_TRUE(r.error().is(kPlanBlockJsonDomain));
  }
  // A fixed start value makes the sequence, and so the corrupted texts, the same on every run. The
  // unsigned arithmetic wraps by definition.
  uint32_t state = 12345;
  for (int round = 0; round < 3000; ++round) {
    // Each round starts from the intact list, so damage does not pile up and a text differs from
    // it in at most three places.
    std::string broken = list;
    for (int k = 0; k < 3; ++k) {
      state = state * 1664525u + 1013904223u;
      // The low bits of such a generator repeat after short periods, so they are shifted out
      // before the remainder is taken.
      const size_t at = (state >> 8) % broken.size();
      state = state * 1664525u + 1013904223u;
      // The characters are mostly JSON punctuation and pieces of numbers and literals, which reach
      // further into the reader than random bytes would. The literal has 19 characters, so index
      // 19 is its terminating NUL and a NUL byte can be written too.
      broken[at] = "{}[],:\"0-9.enNulx\\ "[(state >> 8) % 20];
    }
    auto r = block_list_from_json(broken);
    // A changed text may still be valid, for example when a digit replaces a digit, so acceptance
    // is no failure. What was accepted must then survive being written and read again.
    if (r) {
      std::string again;
      serialize_block_list_json(*r, again);
      EXPECT_EQ(block_list_from_json(again).value(), *r);
    }
  }
}

}  // namespace
}  // namespace oskel::queries
