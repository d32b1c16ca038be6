/*
 * Checks the slots that hold values by index and the iterator that walks the elements of an array.
 * Both use an absent value to say that nothing is there: for an unset or out-of-range slot, and
 * for the end of an iteration. Pointer comparisons show when text is borrowed and when it is moved
 * out.
 */
#include <gtest/gtest.h>

#include "oskel/value/value/value_iter.h"
#include "oskel/value/value/value_slots.h"

namespace oskel::value {
namespace {

// The width is one more than the largest index present, or 0 when there is none. Indexes 2, 7 and
// 3 need 8 slots, whatever their order.
TEST(ValueSlotsTest, OptionalIndexesWidth) {
  struct Case {
    std::optional<size_t> a, b, c;
    size_t want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 0},
      {0, std::nullopt, std::nullopt, 1},
      {4, 1, std::nullopt, 5},
      {std::nullopt, std::nullopt, 9, 10},
      {2, 7, 3, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(optional_indexes_width(c.a, c.b, c.c), c.want);
}

TEST(ValueSlotsTest, PushMissingSetAndGetView) {
  ValueSlots slots;
  // Setting slot 1 of an empty set grows it to two slots and fills the skipped slot 0 with an
  // absent value.
  slots.set(1, Value::str("an owned string in slot one", true));
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_TRUE(slots.slots()[0].is_absent());
  auto all = slots.push_missing(40);
  EXPECT_EQ(all.size(), 42u);
  for (size_t i = 2; i < all.size(); ++i) EXPECT_TRUE(all[i].is_absent());
  EXPECT_EQ(slots.push_missing(0).size(), 42u);

  // The view borrows the text of slot 1, so it must not be read after that slot is replaced
  // further down.
  Value view = slots.get_view(1);
  EXPECT_EQ(view.kind(), Kind::StrView);
  EXPECT_TRUE(view.needs_escape());
  EXPECT_EQ(view.as_str().data(), slots.slots()[1].as_str().data());
  EXPECT_TRUE(slots.get_view(0).is_absent());
  EXPECT_TRUE(slots.get_view(7000).is_absent());
  // Replacing a slot releases the old value (the leak checker watches).
  slots.set(1, Value::decimal(Decimal::from_u64(3)));
  EXPECT_EQ(slots.get_view(1).kind(), Kind::Decimal);
}

// The loop stops at the first absent value, so an array that contained one would look shorter than
// it is.
std::string kinds_of(ValueIter it) {
  std::string out;
  for (Value v = it.next(); v.is_present(); v = it.next())
    out += std::string(kind_name(v.kind())) + ",";
  return out;
}

Value sample_array() {
  std::vector<Value> e;
  e.push_back(Value::str("an owned string element", true));
  e.push_back(Value::inline_str("tiny", false));
  e.push_back(Value::number_text("1e400"));
  std::vector<Value> inner;
  inner.push_back(Value::null());
  e.push_back(Value::array(std::move(inner)));
  e.push_back(Value::decimal(Decimal::from_u64(1)));
  return Value::array(std::move(e));
}

TEST(ValueIterTest, OwnedMovesOutViewBorrows) {
  EXPECT_EQ(kinds_of(ValueIter(sample_array())), "Str,InlineStr,NumberText,Array,Decimal,");
  // Under a view, the owned string, number text and inner array become their view kinds, while the
  // inline string and the decimal keep their kind.
  Value source = sample_array();
  EXPECT_EQ(kinds_of(ValueIter(source.view())),
            "StrView,InlineStr,NumberTextView,ArrayView,Decimal,");
  ValueIter it(source.view());
  Value first = it.next();
  EXPECT_EQ(first.as_str().data(), source.as_elements()[0].as_str().data());
  EXPECT_TRUE(first.needs_escape());

  // An owned element is handed over as stored.
  Value owned = sample_array();
  // The address is read before the array is moved into the iterator; finding it again shows that
  // the element was moved and not copied.
  const char* block = owned.as_elements()[0].as_str().data();
  ValueIter moving(std::move(owned));
  EXPECT_EQ(moving.next().as_str().data(), block);
  // Empty arrays and non-arrays end at once; elements not taken are released with the iterator.
  EXPECT_TRUE(ValueIter(Value::array(std::vector<Value>{})).next().is_absent());
  EXPECT_TRUE(ValueIter(Value::decimal(Decimal::from_u64(1))).next().is_absent());
}

}  // namespace
}  // namespace oskel::value
