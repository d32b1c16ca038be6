// The in-memory select: records read in either direction, kept within the request's id bounds,
// filtered by the condition (only the boolean true passes), projected and linked with the
// vertex's blocks; the record slots and the one-shot contract.

#include <gtest/gtest.h>

#include "linker_test_support.h"
#include "oskel/queries/exec/in_memory_select.h"
#include "oskel/queries/exec/record_expression.h"
#include "oskel/std/panic.h"

namespace oskel::queries {
namespace {

using namespace testing;
using Rows = std::vector<std::string>;

// Records {"a": i, "b": <text of i>} with ids 0 .. n-1; id 3 has "c": 1, id 4 "c": "x", id 5
// "c": true.
std::shared_ptr<const std::vector<InMemoryRow>> table(int n) {
  // Each id equals its index and the value of "a", while "b" holds the same number as text. The
  // special values of "c" exist only if the table is long enough: table(4) has just the 1 at id 3.
  auto rows = std::make_shared<std::vector<InMemoryRow>>();
  for (int i = 0; i < n; ++i) {
    std::string text = "{\"a\":" + std::to_string(i) + ",\"b\":\"" + std::to_string(i) + "\"";
    if (i == 3) text += ",\"c\":1";
    if (i == 4) text += ",\"c\":\"x\"";
    if (i == 5) text += ",\"c\":true";
    rows->push_back(InMemoryRow{static_cast<u128>(i), expr::testing::json(text + "}")});
  }
  return rows;
}

// Direction, bounds and sparse accessors keep their defaults here, so a test that needs others
// sets them on the returned request before handing it over.
SelectRequest request(std::vector<std::string_view> projection,
                      std::optional<std::string_view> condition = {}) {
  SelectRequest r;
  for (auto p : projection) r.projection.push_back(ex(p));
  if (condition) r.condition = ex(*condition);
  return r;
}

// Builds the select, drains it into a sink and returns one string per emitted row, with the
// columns joined by a space, as in "0 0". A failed build is reported as a test failure and gives
// no rows, so a comparison with an empty result cannot hide it.
Rows select(std::shared_ptr<const std::vector<InMemoryRow>> rows, SelectRequest r,
            std::deque<Block> blocks = {}) {
  auto s =
      in_memory_select(std::make_unique<SharedArrayRecords>(std::move(rows)), std::nullopt,
                       runtime::TaskDescriptor{}, test_runtime(), std::move(blocks), std::move(r));
  EXPECT_TRUE(s) << (s ? "" : s.error().full_message());
  if (!s) return {};
  Collect sink;
  auto steps = drain_by_steps(**s, sink);
  EXPECT_TRUE(steps);
  return sink.rows;
}

TEST(SelectInMemory, BackwardsIsForwardsReversed) {
  // Two separate requests are needed because select takes its request by value and each one is
  // moved in.
  SelectRequest f = request({"id()", "a"});
  SelectRequest b = request({"id()", "a"});
  b.direction = ScanDirection::Backwards;
  Rows forwards = select(table(6), std::move(f));
  Rows backwards = select(table(6), std::move(b));
  ASSERT_EQ(forwards.size(), 6u);
  EXPECT_EQ(forwards.front(), "0 0");
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(forwards, backwards);

  // The range of a shared array: [2, 5).
  SharedArrayRecords records(table(6), 2, 5);
  // Both ends draw from one remaining range: 4 is taken from the back, then 2 and 3 from the
  // front, after which neither direction has anything left.
  EXPECT_EQ(records.next_back()->value().id, 4u);
  EXPECT_EQ(records.next()->value().id, 2u);
  EXPECT_EQ(records.next()->value().id, 3u);
  // The end is a successful result holding an empty optional, which keeps it distinct from a read
  // error.
  EXPECT_FALSE(records.next_back()->has_value());
  EXPECT_FALSE(records.next()->has_value());
}

// A number or a string in the condition is neither an error nor a match; the record is just
// dropped, as it is when the field is absent.
TEST(SelectInMemory, OnlyBooleanTrueHolds) {
  // "c" is 1 at id 3, a string at id 4 and true at id 5; elsewhere absent.
  EXPECT_EQ(select(table(7), request({"id()"}, "c")), (Rows{"5"}));
  // The condition reads "a" though only "b" is projected. Ids 5 and 6 pass, and their "b" is text,
  // hence the quotes.
  EXPECT_EQ(select(table(7), request({"b"}, "a >= 5")), (Rows{"\"5\"", "\"6\""}));
}

TEST(SelectInMemory, AnEmptyRangeFinishesAtOnce) {
  // The range [1, 1) of a three-record table holds nothing, so the very first step already reports
  // the end.
  auto s = in_memory_select(std::make_unique<SharedArrayRecords>(table(3), 1, 1), std::nullopt,
                            runtime::TaskDescriptor{}, test_runtime(), {}, request({"a"}));
  ASSERT_TRUE(s);
  Collect sink;
  auto step = (*s)->run_step(sink);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, value::StreamStep::Finished);
  EXPECT_TRUE(sink.rows.empty());
}

TEST(SelectInMemory, WidthIsZeroWhenNothingIsNamed) {
  auto projection = compile_read_projection(RecordReadEnvironment::this_document(), {});
  ASSERT_TRUE(projection);
  EXPECT_EQ(optional_indexes_width(projection->columns), 0u);
  std::vector<Expression> constant;
  constant.push_back(ex("1 + 1"));
  auto p = compile_read_projection(RecordReadEnvironment::this_document(), std::move(constant));
  ASSERT_TRUE(p);
  EXPECT_EQ(optional_indexes_width(p->columns), 0u);
  // The exact text is compared, so a change to the debug format breaks this test too.
  EXPECT_EQ(
      p->columns.debug_string(),
      "CompiledReadRecordsProducerSourceColumns { this_col: None, id_col: None, sparse_cols: [] }");
  // Records that fill no slot still count: two records give two rows of the constant.
  EXPECT_EQ(select(table(2), request({"1 + 1"})), (Rows{"2", "2"}));
}

TEST(SelectInMemory, ConditionAndProjectionNumberTheirOwnSlots) {
  std::vector<Expression> projection;
  // The repeated id() shares one slot, and both the bare field a and this.b are read through the
  // slot of this.
  projection.push_back(ex("[id(), a, this.b, id()]"));
  auto p = compile_read_projection(RecordReadEnvironment::this_document(), std::move(projection));
  ASSERT_TRUE(p);
  // id first, then this: two slots in order of first use.
  EXPECT_EQ(p->columns.id_col, 0u);
  EXPECT_EQ(p->columns.this_col, 1u);
  EXPECT_EQ(optional_indexes_width(p->columns), 2u);
  auto c = compile_read_condition(RecordReadEnvironment::this_document(), ex("a > 1 and a < 5"));
  ASSERT_TRUE(c);
  // Numbering starts again at 0 for the condition, so this has slot 0 here but slot 1 in the
  // projection above.
  EXPECT_EQ(c->columns.this_col, 0u);
  EXPECT_FALSE(c->columns.id_col);
  // Of ids 0 to 3, a > 1 leaves 2 and 3, and id() < 3 then leaves 2, which is printed as both id
  // and a.
  EXPECT_EQ(select(table(4), request({"[id(), a]"}, "a > 1 and id() < 3")), (Rows{"[2,2]"}));
}

TEST(SelectInMemory, IdNumbersNarrowBelowTwoToTheThirtyTwoHighBits) {
  CompiledReadRecordsProducerSourceColumns columns;
  columns.id_col = 0;
  std::vector<Value> slots(1);
  // The high 64 bits are 2^32 - 1, so the id lies below 2^96 and becomes a decimal.
  const u128 narrow = (static_cast<u128>(0xFFFFFFFFu) << 64) | 5;
  write_record_id_and_document(narrow, Value::null(), columns, slots);
  EXPECT_TRUE(slots[0].is_decimal());
  // 2^96 is the first id that is no longer narrowed. The same slot is written again, so the
  // decimal from before has to be replaced.
  const u128 wide = static_cast<u128>(1) << 96;
  write_record_id_and_document(wide, Value::null(), columns, slots);
  EXPECT_TRUE(slots[0].is_uint128());
  EXPECT_EQ(slots[0].as_uint128(), wide);
  // A slot beyond the row is a broken invariant.
  columns.this_col = 3;
  // There is one slot, so index 3 is out of range and must panic instead of writing past the end.
  EXPECT_THROW(write_record_id_and_document(1, Value::null(), columns, slots), Panic);
}

TEST(SelectInMemory, BoundsKeepOnlyTheirRecords) {
  // `where id() = 3` reaches a table that reads id ranges as bounds, without the comparison.
  SelectRequest one = request({"a"});
  // The request has no condition, so the bounds alone must drop the other five records.
  one.bounds = IdBounds{{IdBound::Kind::Included, 3}, {IdBound::Kind::Included, 3}};
  EXPECT_EQ(select(table(6), std::move(one)), (Rows{"3"}));
  SelectRequest open = request({"a"});
  // Excluding 1 and 4 leaves ids 2 and 3, and reading backwards gives 3 first.
  open.bounds = IdBounds{{IdBound::Kind::Excluded, 1}, {IdBound::Kind::Excluded, 4}};
  open.direction = ScanDirection::Backwards;
  EXPECT_EQ(select(table(6), std::move(open)), (Rows{"3", "2"}));
}

TEST(SelectInMemory, LimitsOverTheSelect) {
  EXPECT_EQ(select(table(5), request({"a"}), {limit(0)}), Rows{});
  EXPECT_EQ(select(table(5), request({"a"}), {limit(2)}), (Rows{"0", "1"}));
  // The condition runs before the reducer: 2 + 3 + 4 is 9, where all five records would give 10.
  // Here col(0) is the projected "a".
  EXPECT_EQ(select(table(5), request({"a"}, "a > 1"),
                   {reducer({reduction(ReductionOperation::Kind::Sum, "col(0)")})}),
            (Rows{"9"}));
}

TEST(SelectInMemory, ASinkThatStopsFinishesTheSource) {
  auto s = in_memory_select(std::make_unique<SharedArrayRecords>(table(5)), std::nullopt,
                            runtime::TaskDescriptor{}, test_runtime(), {}, request({"a"}));
  ASSERT_TRUE(s);
  Collect sink;
  sink.stop_after = 2;
  // A sink that stops early is a normal end, not an error, so the run succeeds with three records
  // unread.
  ASSERT_TRUE((*s)->run_to_completion(sink));
  EXPECT_EQ(sink.rows, (Rows{"0", "1"}));
  // Another step after the stop must report the end and not resume with the third record.
  auto again = (*s)->run_step(sink);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, value::StreamStep::Finished);
}

TEST(SelectInMemory, SparseColumnsComeFromTheDocument) {
  SelectRequest r = request({"[col(1), col(0)]"});
  // Position in this list is the column number: col(0) is a and col(1) is b. The projection swaps
  // them, so record 0 gives its text first and its number second.
  r.sparse_accessors = std::vector<std::vector<std::string>>{{"a"}, {"b"}};
  EXPECT_EQ(select(table(2), std::move(r)), (Rows{"[\"0\",0]", "[\"1\",1]"}));
  // A read without condition and projection still registers its accessors.
  auto c = compile_read_condition(RecordReadEnvironment::sparse({{"a"}, {"b", "c"}}), std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->has_accessors);
  EXPECT_EQ(c->columns.debug_string(),
            "CompiledReadRecordsProducerSourceColumns { this_col: None, id_col: None, sparse_cols: "
            "[0: a, 1: b.c] }");
  // A column just past the range is a broken invariant.
  EXPECT_THROW((void)compile_read_condition(RecordReadEnvironment::sparse({{"a"}}), ex("col(1)")),
               Panic);
}

// A source whose second item is an error.
struct FailingRecords final : InMemoryRecords {
  // The first call gives record 0 with a null document and every later call fails; the counter is
  // shared with next_back, so either direction behaves alike.
  Result<std::optional<InMemoryRecord>> next() override {
    if (n++ == 0) return InMemoryRecord{0, Value::null()};
    return fail(Error::generic("the table went away"));
  }
  Result<std::optional<InMemoryRecord>> next_back() override { return next(); }
  int n = 0;
};

TEST(SelectInMemory, ErrorsOfTheRecordsAndOfCompilation) {
  auto s = in_memory_select(std::make_unique<FailingRecords>(), std::nullopt,
                            runtime::TaskDescriptor{}, test_runtime(), {}, request({"1"}));
  ASSERT_TRUE(s);
  Collect sink;
  EXPECT_FALSE((*s)->run_to_completion(sink));
  // The constant projection needs nothing from the null document, and the row emitted before the
  // error stays in the sink.
  EXPECT_EQ(sink.rows, (Rows{"1"}));

  // An unknown function in a block or a condition fails the building of the select, so the error
  // comes back before any step is run.
  auto bad_block =
      in_memory_select(std::make_unique<FailingRecords>(), std::nullopt, runtime::TaskDescriptor{},
                       test_runtime(), {filter("nosuchfn(col(0))")}, request({"1"}));
  EXPECT_FALSE(bad_block);
  auto bad_condition =
      in_memory_select(std::make_unique<FailingRecords>(), std::nullopt, runtime::TaskDescriptor{},
                       test_runtime(), {}, request({"1"}, "nosuchfn(a)"));
  EXPECT_FALSE(bad_condition);
}

// A table in the old shape: it hands out its rows and gets the query conversion from the base.
class Numbers final : public InMemorySelect {
 public:
  // The conversion is marked before the keys are checked, so a call refused for its keys has used
  // up the object as well. The documents are null, so tests project only id().
  std::vector<InMemoryRow> convert(const std::optional<PartitionKeys>& keys) override {
    mark_converted();
    if (keys) panic("partition keys are not supported by in-memory select");
    std::vector<InMemoryRow> rows;
    for (int i = 0; i < 3; ++i) rows.push_back(InMemoryRow{static_cast<u128>(i), Value::null()});
    return rows;
  }
  using InMemorySelect::convert;
};

TEST(SelectInMemory, TheConversionIsOneShotAndHasNoPartitions) {
  QueryRuntime rt = test_runtime();
  Numbers twice;
  // Calling through the base interface checks the conversion that the class inherits, which gets
  // its records from the override above.
  QuerySelectConversion& conversion = twice;
  auto s = conversion.convert(std::nullopt, runtime::TaskDescriptor{}, rt, {}, request({"id()"}));
  ASSERT_TRUE(s);
  Collect sink;
  ASSERT_TRUE((*s)->run_to_completion(sink));
  EXPECT_EQ(sink.rows, (Rows{"0", "1", "2"}));
  // Caught by hand because the message is compared as well as the type; ADD_FAILURE reports a call
  // that does not panic.
  try {
    (void)conversion.convert(std::nullopt, runtime::TaskDescriptor{}, rt, {}, request({"id()"}));
    ADD_FAILURE() << "converted twice";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "attempt to convert multiple times");
  }
  // A fresh object is needed, since the used one would stop with the other message. Even an empty
  // PartitionKeys counts as given, because only the presence of the optional is tested.
  Numbers partitioned;
  try {
    (void)partitioned.convert(PartitionKeys{}, runtime::TaskDescriptor{}, rt, {},
                              request({"id()"}));
    ADD_FAILURE() << "partition keys accepted";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "partition keys are not supported by in-memory select");
  }
  // The free function refuses partition keys too, with the same message, without going through a
  // conversion object.
  try {
    (void)in_memory_select(std::make_unique<SharedArrayRecords>(table(1)), PartitionKeys{{1}},
                           runtime::TaskDescriptor{}, rt, {}, request({"1"}));
    ADD_FAILURE() << "partition keys accepted";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "partition keys are not supported by in-memory select");
  }
}

}  // namespace
}  // namespace oskel::queries
