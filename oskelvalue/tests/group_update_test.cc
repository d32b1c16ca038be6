/*
 * Feeds rows one at a time to group_update_with_row and checks the groups that build up in a map
 * from evaluated key to running reductions. Key expressions pick columns of the row, and a
 * counting reduction stands in for an aggregate. Key values reach the update as views into the
 * row, while the map keeps keys that own their data; each new group begins with clones of the
 * template's reductions.
 */
#include "oskel/value/functions/group_update.h"

#include <gtest/gtest.h>

namespace oskel::value {
namespace {

// Empty, because neither the key expressions nor the reduction read anything from it.
struct Handle {};

// A key expression: the row's value at an index (absent beyond the row), owned copies aside.
struct Column {
  size_t index;
  Value evaluate(const Handle&, std::span<const Value> row) const {
    if (index >= row.size() || row[index].is_absent()) return Value::absent();
    // A view borrows from the row, so the row must outlive the evaluated key.
    return row[index].view();
  }
};

// count(column): adds 1 when the argument is present.
class CountReduction : public BoxedReduction<Handle> {
 public:
  explicit CountReduction(size_t column) : column_(column) {}
  void update(const Handle&, std::span<const Value> row) override {
    // Null is present and counts; only an absent slot or a short row does not.
    if (column_ < row.size() && row[column_].is_present()) ++count_;
  }
  Value result() override { return Value::decimal(Decimal::from_u64(count_)); }
  std::unique_ptr<BoxedReduction> boxed_clone() const override {
    // The copy takes the running count along, so a template has to stay at zero for new groups to
    // start there.
    return std::make_unique<CountReduction>(*this);
  }

 private:
  size_t column_;
  uint64_t count_ = 0;
};

Value dec(uint64_t n) { return Value::decimal(Decimal::from_u64(n)); }

std::vector<Value> row_of(Value a, Value b, Value c) {
  std::vector<Value> r;
  r.push_back(std::move(a));
  r.push_back(std::move(b));
  r.push_back(std::move(c));
  return r;
}

TEST(GroupUpdateTest, RowsWithEqualKeysShareAGroup) {
  GroupingKeys<Column> keys;
  keys.expressions = {Column{0}, Column{1}};
  ReductionTemplate<Handle> tmpl;
  tmpl.reductions.push_back(std::make_unique<CountReduction>(2));
  GroupMap<Handle> groups;
  Handle h;
  bool stop = false;

  std::string text = "a key text longer than fifteen";
  auto r1 = row_of(Value::str_view(text, false), dec(10), Value::null());
  ASSERT_TRUE(group_update_with_row(keys, h, r1, groups, tmpl, stop));
  // The scratch key is left empty between rows, so the next key does not begin with old values.
  EXPECT_TRUE(keys.scratch.empty());
  // Equal key in other physical forms (owned string, 10.0): same group.
  auto r2 = row_of(Value::str(text, true), Value::decimal(*Decimal::from_parts(100, 1, false)),
                   Value::absent());
  ASSERT_TRUE(group_update_with_row(keys, h, r2, groups, tmpl, stop));
  EXPECT_EQ(groups.size(), 1u);
  // Absent at the same position: one more shared group.
  auto r3 = row_of(Value::absent(), dec(1), Value::null());
  auto r4 = row_of(Value::absent(), dec(1), Value::null());
  ASSERT_TRUE(group_update_with_row(keys, h, r3, groups, tmpl, stop));
  ASSERT_TRUE(group_update_with_row(keys, h, r4, groups, tmpl, stop));
  EXPECT_EQ(groups.size(), 2u);
  // A new key starts from the template's initial state.
  auto r5 = row_of(Value::str_view("new", false), dec(1), Value::null());
  ASSERT_TRUE(group_update_with_row(keys, h, r5, groups, tmpl, stop));
  EXPECT_EQ(groups.size(), 3u);

  // Overwrites the text that the first row's key was a view of. If the map had kept the view, the
  // key would now read as a run of x.
  text.assign(text.size(), 'x');  // the group key owns its copy
  for (auto& [key, group] : groups) {
    ASSERT_EQ(key.size(), 2u);
    Value count = group.reductions[0]->result();
    // Groups are recognised by key, not by position in the map. The absent test comes first
    // because as_str is meant for a string.
    if (key.as_slice()[0].is_absent()) {
      EXPECT_EQ(count.as_decimal().to_string(), "2");
    } else if (key.as_slice()[0].as_str() == "new") {
      EXPECT_EQ(count.as_decimal().to_string(), "1");
    } else {
      EXPECT_EQ(key.as_slice()[0].as_str(), "a key text longer than fifteen");
      EXPECT_TRUE(key.as_slice()[0].is_independent());
      EXPECT_EQ(count.as_decimal().to_string(), "1");  // the second row's argument was absent
    }
  }
  // Updates went to clones; a count other than 0 here would leak into each later group.
  CountReduction* untouched = static_cast<CountReduction*>(tmpl.reductions[0].get());
  EXPECT_EQ(untouched->result().as_decimal().to_string(), "0");
}

TEST(GroupUpdateTest, StopFlagPassesThroughAndWideKeysSpill) {
  GroupingKeys<Column> keys;
  // The indexes run 0, 1, 2, 0, 1, so the key is 1, 2, 3, 1, 2. Five values no longer fit inline
  // and spill, whereas the key of three below does not.
  for (size_t i = 0; i < 5; ++i) keys.expressions.push_back(Column{i % 3});
  ReductionTemplate<Handle> tmpl;
  tmpl.reductions.push_back(std::make_unique<CountReduction>(0));
  GroupMap<Handle> groups;
  Handle h;
  // The flag is set before the call and comes back as the answer, yet the row is still counted:
  // the group exists and holds 1.
  bool stop = true;
  auto r = row_of(dec(1), dec(2), dec(3));
  auto answer = group_update_with_row(keys, h, r, groups, tmpl, stop);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups.begin()->first.spilled());
  EXPECT_EQ(groups.begin()->second.reductions[0]->result().as_decimal().to_string(), "1");

  GroupingKeys<Column> three;
  three.expressions = {Column{0}, Column{1}, Column{2}};
  GroupMap<Handle> g3;
  ASSERT_TRUE(group_update_with_row(three, h, r, g3, tmpl, stop));
  EXPECT_FALSE(g3.begin()->first.spilled());
}

}  // namespace
}  // namespace oskel::value
