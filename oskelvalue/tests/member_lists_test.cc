/*
 * Checks how an object's member list is built, searched and taken apart, for owned objects and for
 * views of them. Lists are filled through the insert calls, sealed with into_value, and then
 * compared as JSON text or member by member. Several checks compare data() pointers, because equal
 * text alone would not show whether storage was moved, borrowed or copied. The view cases keep a
 * named source alive while its views are in use.
 */
#include <gtest/gtest.h>

#include "oskel/value/json/write.h"
#include "oskel/value/value/members.h"

namespace oskel::value {
namespace {

Value num(uint64_t n) { return Value::decimal(Decimal::from_u64(n)); }

// Joins the names in stored order with a comma after each, so a change of order shows up as a
// different string.
std::string names_of(const Value& object) {
  std::string out;
  for (const Member& m : object.as_members()) out += std::string(m.name.as_str()) + ",";
  return out;
}

TEST(MemberListsTest, InsertionKeepsNameOrderAndReplaces) {
  struct Case {
    std::vector<std::pair<const char*, uint64_t>> inserts;
    const char* want;
  };
  // Names sort by byte, not by alphabet: "B" (0x42) comes before "a" (0x61), and "a" comes before
  // the longer "ab". A repeated name leaves one member holding the last value.
  const Case cases[] = {
      {{{"b", 1}, {"a", 2}, {"c", 3}}, R"({"a":2,"b":1,"c":3})"},
      {{{"a", 1}, {"a", 2}}, R"({"a":2})"},
      {{{"ab", 1}, {"a", 2}, {"B", 3}}, R"({"B":3,"a":2,"ab":1})"},
      {{}, "{}"},
  };
  for (const auto& c : cases) {
    MemberList list;
    for (auto [name, n] : c.inserts) list.insert_static(name, num(n));
    EXPECT_EQ(write_json_string(list.into_value()), c.want);
  }
  // The stored name takes the form and flag of the replacing name.
  MemberList list;
  // The second insert replaces the first, so index 0 is the long name and index 1 is "z".
  list.insert_static("a name longer than 15", num(1));
  list.insert_cloned(ShortStr::boxed("a name longer than 15"), false, num(2));
  list.insert_owned("z", num(3));
  Value v = list.into_value();
  EXPECT_EQ(v.as_members()[0].name.form(), ShortStr::Form::Boxed);
  EXPECT_FALSE(v.as_members()[0].name_needs_escape);
  EXPECT_EQ(v.as_members()[1].name.form(), ShortStr::Form::Inline);
  EXPECT_TRUE(v.as_members()[1].name_needs_escape);
  EXPECT_EQ(member_value(std::span<const Member>(), "a"), nullptr);
}

// The insertion order is a, s, inline, but the stored order is a, inline, s. The tests below
// therefore find "inline" at index 1 and "s" at index 2.
Value sample() {
  MemberList list;
  list.insert_static("a", num(1));
  list.insert_static("s", Value::str("an owned string value", true));
  list.insert_owned("inline", Value::array(std::vector<Value>{}));
  return list.into_value();
}

TEST(MemberListsTest, TakeFromBothVariants) {
  // Owned object: the member's own storage comes out.
  Value owned = sample();
  // The address has to be read before the move, because take_member consumes the object.
  const char* stored = owned.as_members()[2].value.as_str().data();
  Value s = take_member(std::move(owned), "s");
  EXPECT_EQ(s.kind(), Kind::Str);
  EXPECT_EQ(s.as_str().data(), stored);
  EXPECT_TRUE(take_member(sample(), "missing").is_absent());
  EXPECT_TRUE(take_member(num(5), "a").is_absent());

  // View: a view of the member's value, flag kept; the source stays intact.
  Value source = sample();
  Value sv = take_member(source.view(), "s");
  EXPECT_EQ(sv.kind(), Kind::StrView);
  EXPECT_TRUE(sv.needs_escape());
  EXPECT_EQ(sv.as_str().data(), source.as_members()[2].value.as_str().data());
  EXPECT_TRUE(take_member(source.view(), "missing").is_absent());
  EXPECT_EQ(take_member(source.view(), "inline").kind(), Kind::ArrayView);
  EXPECT_EQ(names_of(source), "a,inline,s,");
}

TEST(MemberListsTest, IterateBothVariants) {
  Value source = sample();
  MembersIter viewed(source.view());
  std::string seen;
  while (auto m = viewed.next()) {
    EXPECT_EQ(m->name.form(), ShortStr::Form::Borrowed);
    seen += std::string(m->name.as_str()) + ":" + std::string(kind_name(m->value.kind())) + ",";
  }
  EXPECT_EQ(seen, "a:Decimal,inline:ArrayView,s:StrView,");
  // Borrowed names of inline entries point into the entries.
  MembersIter again(source.view());
  again.next();
  EXPECT_EQ(again.next()->name.as_str().data(), source.as_members()[1].name.as_str().data());

  MembersIter owned(sample());
  seen.clear();
  while (auto m = owned.next()) {
    seen += std::string(kind_name(m->value.kind())) + "/" +
            std::to_string(static_cast<int>(m->name.form())) + ",";
  }
  // The digit is the numeric value of the name's form, so reordering ShortStr::Form would change
  // this text. "inline" differs because it went in through insert_owned, the other two through
  // insert_static.
  EXPECT_EQ(seen, "Decimal/0,Array/1,Str/0,");
  // Stopping early releases the rest with the iterator (the leak checker watches).
  MembersIter partial(sample());
  partial.next();
  // A value that is not an object iterates as if it had no members.
  EXPECT_FALSE(MembersIter(num(1)).next());
}

TEST(MemberListsTest, ObjectFromMemberMap) {
  std::map<std::string, Value> map;
  map.emplace("b", num(1));
  map.emplace("a", num(2));
  map.emplace("ab", Value::str("a value long enough to be owned", false));
  Value v = object_from_member_map(std::move(map));
  EXPECT_EQ(v.kind(), Kind::Object);
  EXPECT_EQ(names_of(v), "a,ab,b,");
  EXPECT_EQ(write_json_string(object_from_member_map({})), "{}");
}

}  // namespace
}  // namespace oskel::value
