/*
 * Checks the rules of the central value type: layout, equality, order, hashing, and the ways a
 * value is cloned, viewed or made independent of its source. Small builders make decimals, arrays
 * and objects, and the tests compare them directly or through their JSON text. Equality, order and
 * hash are tested together because sorting and hash tables rely on all three agreeing. The
 * ownership tests compare data pointers or destroy the source buffer, and the last tests cover
 * sorted member lists and the short value lists used as keys.
 */
#include "oskel/value/value/value.h"

#include <gtest/gtest.h>

#include "oskel/std/panic.h"
#include "oskel/value/value/text_hash.h"

#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "oskel/value/functions/inline_list.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/members.h"

namespace oskel::value {
namespace {

Value dec(const char* coefficient_digits, uint32_t scale, bool negative = false) {
  u128 c = 0;
  for (const char* p = coefficient_digits; *p; ++p) c = c * 10 + static_cast<u128>(*p - '0');
  return Value::decimal(*Decimal::from_parts(c, scale, negative));
}

// The fold pushes the arguments from left to right and moves temporaries in. An initializer list
// would not do, since its elements are const and would have to be copied.
template <class... V>
Value arr(V&&... v) {
  std::vector<Value> items;
  (items.push_back(std::forward<V>(v)), ...);
  return Value::array(std::move(items));
}

Value obj() { return Value::object(std::vector<Member>{}); }
// The name is only borrowed, so its text must outlive the object. The tests pass string literals.
Value obj(std::string_view name, Value v) {
  MemberList list;
  list.insert(ShortStr::borrowed(name), false, std::move(v));
  return list.into_value();
}

std::string json(const Value& v) { return write_json_string(v); }

TEST(ValueTest, LayoutIsThirtyTwoBytes) {
  EXPECT_EQ(sizeof(Value), 32u);
  // The numeric codes of the kinds are pinned together with the size, so inserting or reordering
  // kinds shows up here.
  EXPECT_EQ(static_cast<uint8_t>(Kind::Array), 12);
  EXPECT_EQ(static_cast<uint8_t>(Kind::Absent), 255);
}

// One value of every class, in ascending class order; each must sort strictly before the next
// and be unequal to it, whatever physical form it has.
TEST(ValueTest, OrderAcrossKindsFollowsClassOrder) {
  // The numbers do not form one plain numeric run. Decimals and number texts interleave by value,
  // as in -5, "-1", "9", 100000, but a uint128 of 0 sorts after the decimal 100000. The largest
  // uint128 still comes before the number text 1e39.
  std::vector<Value> ascending;
  ascending.push_back(Value::null());
  ascending.push_back(Value::boolean(false));
  ascending.push_back(Value::boolean(true));
  ascending.push_back(dec("5", 0, true));
  ascending.push_back(Value::number_text_view("-1"));
  ascending.push_back(Value::number_text("9"));
  ascending.push_back(dec("100000", 0));
  ascending.push_back(Value::uint128(0));
  ascending.push_back(Value::uint128(~u128{0}));
  ascending.push_back(Value::number_text("1e39"));
  ascending.push_back(Value::str_view("", false));
  ascending.push_back(Value::inline_str("a", false));
  ascending.push_back(Value::str("zzzzzzzzzzzzzzzzzzzz", false));
  ascending.push_back(arr());
  ascending.push_back(arr(Value::null()));
  ascending.push_back(obj());
  ascending.push_back(obj("a", Value::null()));
  for (size_t i = 0; i < ascending.size(); ++i) {
    // Both orders of each pair are tested, and each value against itself: 17 values give 289
    // comparisons. An order that only held between neighbours would fail here.
    for (size_t j = 0; j < ascending.size(); ++j) {
      auto c = Value::compare(ascending[i], ascending[j]);
      SCOPED_TRACE(json(ascending[i]) + " vs " + json(ascending[j]));
      if (i < j) {
        EXPECT_TRUE(c < 0);
        EXPECT_FALSE(Value::eq(ascending[i], ascending[j]));
      } else if (i > j) {
        EXPECT_TRUE(c > 0);
      } else {
        EXPECT_TRUE(c == 0);
        EXPECT_TRUE(Value::eq(ascending[i], ascending[j]));
      }
    }
  }
}

TEST(ValueTest, NumberFormsAreDistinctClasses) {
  // 2 and 2.00 differ in coefficient and scale but are the same number, so they must be equal and
  // share a hash.
  Value d2 = dec("2", 0), d200 = dec("200", 2);
  EXPECT_TRUE(Value::eq(d2, d200));
  EXPECT_TRUE(Value::compare(d2, d200) == 0);
  EXPECT_EQ(d2.hash(), d200.hash());

  Value t2 = Value::number_text_view("2"), t200 = Value::number_text_view("2.00");
  // Number texts are equal only when their bytes are, so "2" and "2.00" differ although their
  // value is the same. A decimal also never equals a number text or a uint128 of the same value in
  // these checks; the decimal 2 sorts before the text "2".
  EXPECT_FALSE(Value::eq(t2, t200));
  EXPECT_FALSE(Value::eq(d2, t2));
  EXPECT_TRUE(Value::compare(d2, t2) < 0);
  EXPECT_FALSE(Value::eq(d2, Value::uint128(2)));
  // Number texts: by their value, equal values by their bytes.
  EXPECT_TRUE(Value::compare(Value::number_text_view("1"), Value::number_text_view("10")) < 0);
  // Comparing bytes would put "9" after "10", so this pair shows that the value decides first.
  EXPECT_TRUE(Value::compare(Value::number_text_view("9"), Value::number_text_view("10")) < 0);
  // The values tie, so the bytes decide: "2" is a prefix of "2.00" and sorts first.
  EXPECT_TRUE(Value::compare(t200, t2) > 0);
}

TEST(ValueTest, StringFormsCompareByTextOnly) {
  std::vector<Value> forms;
  forms.push_back(Value::str_view("abc", false));
  // One of the three forms has the escape flag set on purpose: the flag must not influence
  // equality, order or hash.
  forms.push_back(Value::inline_str("abc", true));
  forms.push_back(Value::str("abc", false));
  for (auto& a : forms) {
    for (auto& b : forms) {
      EXPECT_TRUE(Value::eq(a, b));
      EXPECT_TRUE(Value::compare(a, b) == 0);
      EXPECT_EQ(a.hash(), b.hash());
    }
  }
}

// Every byte of a text takes part in its hash, at every length around the word sizes the hash
// reads (short texts are read as overlapping words), and the three string forms hash alike.
TEST(ValueTest, TextHashesDependOnEveryByte) {
  for (size_t len = 0; len <= 70; ++len) {
    std::string text(len, '\0');
    for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    const uint64_t base = Value::str_view(text, false).hash();
    EXPECT_EQ(Value::str(text, false).hash(), base) << len;
    // Inline strings hold at most fifteen bytes, and a longer one would throw, so this form drops
    // out of the comparison from length 16 on.
    if (len <= 15) {
      EXPECT_EQ(Value::inline_str(text, false).hash(), base) << len;
    }
    // One more or one less trailing zero byte is another text.
    EXPECT_NE(Value::str_view(text + '\0', false).hash(), base) << len;
    // The set starts with the hash of the unchanged text, so an insert fails if a change has no
    // effect or if two changes collide. At length 70 that makes 211 hashes, the base and three for
    // each byte, which all have to differ.
    std::set<uint64_t> seen{base};
    for (size_t i = 0; i < len; ++i) {
      for (const char c : {'\0', 'A', '\xff'}) {
        std::string changed = text;
        if (changed[i] == c) continue;
        changed[i] = c;
        EXPECT_TRUE(seen.insert(Value::str_view(changed, false).hash()).second)
            << "length " << len << ", byte " << i;
      }
    }
  }
}

// The inline text hash the group tables use is the value hash of a string of those bytes, and
// only of a string: a number text of the same bytes hashes otherwise.
TEST(ValueTest, InlineStringHashIsTheValueHash) {
  for (size_t len = 0; len <= 70; ++len) {
    std::string text(len, '\0');
    // Digits are used so that the same bytes can also serve as a number text, whose hash must
    // differ from that of the string.
    for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>('0' + (i * 3) % 10);
    EXPECT_EQ(string_value_hash(text), Value::str_view(text, false).hash()) << len;
    EXPECT_EQ(string_value_hash(text), Value::string(text).hash()) << len;
    if (len > 0) {
      EXPECT_NE(string_value_hash(text), Value::number_text_view(text).hash()) << len;
    }
  }
}

TEST(ValueTest, CollatorTiesAreBrokenByBytes) {
  // The collator ranks "a" before "B" (unlike byte order), and only equal bytes are equal.
  EXPECT_TRUE(Value::compare(Value::str_view("a", false), Value::str_view("B", false)) < 0);
  EXPECT_TRUE(Value::compare(Value::str_view("b", false), Value::str_view("B", false)) < 0);
  EXPECT_FALSE(Value::eq(Value::str_view("b", false), Value::str_view("B", false)));
  // U+00E9 precomposed and e + combining acute are canonically equivalent: the collator ranks
  // them equal, so bytes decide, and they are not equal values.
  Value pre = Value::str_view("\xC3\xA9", false);
  Value comb = Value::str_view("e\xCC\x81", false);
  EXPECT_FALSE(Value::eq(pre, comb));
  auto c1 = Value::compare(pre, comb);
  auto c2 = Value::compare(comb, pre);
  EXPECT_TRUE(c1 != 0);
  EXPECT_TRUE((c1 < 0) == (c2 > 0));
  // The expected result comes from the raw bytes: 0xC3 is greater than 0x65, the letter e, so the
  // precomposed form sorts after the combining one.
  EXPECT_TRUE(c1 == (std::string_view("\xC3\xA9").compare("e\xCC\x81") <=> 0));
}

// Equality, order and hash agree on every pair of a mixed population: compare is antisymmetric
// and transitive, equal exactly when eq holds, and equal values hash alike. The population mixes
// every class, physical forms of one text, collator ties, decimal scales and negative zeros, and
// containers of them, so that sorting, heaps and group maps built on these rules stay coherent.
TEST(ValueTest, EqualityOrderAndHashAgree) {
  // The fixed seed gives the same population each time the test program runs, so a failing pair
  // can be reproduced.
  std::mt19937_64 rng(7);
  const char* texts[] = {"a", "A", "b", "\xC3\xA4", "ae", "", "a\"b", "co-op", "coop", "Co-op"};
  const size_t ntexts = std::size(texts);
  std::function<Value(int)> gen = [&](int depth) -> Value {
    // Below depth 2 only the first nine cases can be drawn, which leaves out arrays and objects
    // and so bounds the recursion. Each container holds at most two entries, which keeps the trees
    // small.
    switch (rng() % (depth > 2 ? 9 : 11)) {
      case 0: return Value::null();
      case 1: return Value::boolean(rng() % 2 != 0);
      // The ranges are kept small so that equal values come up often. Coefficient 1 with scale 1
      // is 0.1, for example, and with four coefficients, three scales and a sign there are only 24
      // combinations. Without repeats the equality and hash checks would hardly be exercised.
      case 2: return Value::decimal(*Decimal::from_parts(rng() % 4, rng() % 3, rng() % 2 != 0));
      case 3: return Value::uint128(rng() % 3);
      case 4: return Value::number_text(rng() % 2 ? "1.0" : "1");
      case 5: return Value::str_view(texts[rng() % ntexts], false);
      case 6: return Value::string(texts[rng() % ntexts]);
      case 7: return Value::str(texts[rng() % ntexts], true);
      case 8: return Value::decimal(*Decimal::from_raw_parts(0, rng() % 2, true));
      case 9: {
        std::vector<Value> e;
        for (size_t i = rng() % 3; i > 0; --i) e.push_back(gen(depth + 1));
        return Value::array(std::move(e));
      }
      default: {
        std::vector<Member> m;
        for (size_t i = rng() % 3; i > 0; --i) {
          m.emplace_back(ShortStr::owned(texts[rng() % 5]), false, gen(depth + 1));
        }
        return Value::object(std::move(m));
      }
    }
  };
  std::vector<Value> vs;
  for (int i = 0; i < 300; ++i) vs.push_back(gen(0));
  const size_t n = vs.size();
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      const auto c = Value::compare(vs[i], vs[j]);
      const bool e = Value::eq(vs[i], vs[j]);
      ASSERT_EQ(c == 0, e) << json(vs[i]) << " vs " << json(vs[j]);
      // The comparison is repeated with its sides swapped, so an order that answers less in both
      // directions fails.
      ASSERT_EQ(c<0, Value::compare(vs[j], vs[i])> 0) << json(vs[i]) << " vs " << json(vs[j]);
      if (e) {
        // Only this direction is required: equal values must hash alike, while unequal values are
        // allowed to collide.
        ASSERT_EQ(vs[i].hash(), vs[j].hash()) << json(vs[i]) << " vs " << json(vs[j]);
      }
      // Transitivity needs a first step that is strictly less; the mirrored pairs come up when i
      // and j change places.
      if (c >= 0) continue;
      // The third value is taken from every seventh position, 43 of the 300, because trying all
      // triples would multiply the work by seven.
      for (size_t k = 0; k < n; k += 7) {
        if (Value::compare(vs[j], vs[k]) < 0) {
          ASSERT_TRUE(Value::compare(vs[i], vs[k]) < 0)
              << json(vs[i]) << " < " << json(vs[j]) << " < " << json(vs[k]);
        }
      }
    }
  }
}

TEST(ValueTest, ContainerOrder) {
  // The first differing element decides before the length does: [1,2] sorts after [1,1,9] because
  // 2 is greater than 1, and before [1,2,0] because it is a prefix of it.
  auto a12 = arr(dec("1", 0), dec("2", 0));
  auto a120 = arr(dec("1", 0), dec("2", 0), dec("0", 0));
  auto a119 = arr(dec("1", 0), dec("1", 0), dec("9", 0));
  EXPECT_TRUE(Value::compare(a12, a120) < 0);
  EXPECT_TRUE(Value::compare(a12, a119) > 0);
  EXPECT_TRUE(Value::compare(obj(), obj("a", Value::null())) < 0);
  // Objects: names first, then values.
  EXPECT_TRUE(Value::compare(obj("a", dec("9", 0)), obj("b", dec("1", 0))) < 0);
  EXPECT_TRUE(Value::compare(obj("a", dec("1", 0)), obj("a", dec("2", 0))) < 0);
  // The decimal 10 with scale 1 is 1.0, so numeric equality also holds inside containers.
  EXPECT_TRUE(Value::eq(obj("a", dec("10", 1)), obj("a", dec("1", 0))));
}

TEST(ValueTest, CloneKeepsViewsAndCopiesOwnedStorage) {
  std::string text = "borrowed text here";
  Value v = arr(Value::str_view(text, false), Value::str("owned string of some length", true));
  Value c = v.clone();
  EXPECT_TRUE(Value::eq(v, c));
  EXPECT_EQ(c.as_elements()[0].kind(), Kind::StrView);
  // The clone still points into text, so cloning does not make a value independent of its source
  // buffer; to_owned or into_owned_tree is needed for that.
  EXPECT_EQ(c.as_elements()[0].as_str().data(), text.data());
  EXPECT_NE(c.as_elements()[1].as_str().data(), v.as_elements()[1].as_str().data());
  EXPECT_TRUE(c.as_elements()[1].needs_escape());
}

TEST(ValueTest, ToOwnedSurvivesTheSourceBuffer) {
  // The buffer is one run of 15, 16 and 6 bytes: two names on either side of the inline limit,
  // then a value at offset 31. It sits behind a pointer so that it can be freed while the copies
  // live on.
  auto buffer = std::make_unique<std::string>("fifteen-bytes..sixteen-bytes...!value");
  std::string_view name15(buffer->data(), 15);
  std::string_view name16(buffer->data() + 15, 16);
  std::vector<Member> members;
  members.emplace_back(ShortStr::borrowed(name15), false,
                       Value::str_view(std::string_view(buffer->data() + 31, 6), false));
  members.emplace_back(ShortStr::borrowed(name16), true,
                       Value::number_text_view(std::string_view(buffer->data(), 3)));
  Value view = Value::object_view(members);
  // A second copy serves as the reference, because the view itself cannot be read once the members
  // and the buffer are gone.
  Value before = view.to_owned();
  Value owned = view.to_owned();
  ASSERT_EQ(owned.kind(), Kind::Object);
  EXPECT_EQ(owned.as_members()[0].name.form(), ShortStr::Form::Inline);
  EXPECT_EQ(owned.as_members()[1].name.form(), ShortStr::Form::Boxed);
  EXPECT_TRUE(owned.as_members()[1].name_needs_escape);
  // The six bytes of "!value" would fit inline, yet to_owned gives a Str. Names do go inline at up
  // to fifteen bytes, so the two must not be assumed to follow one rule.
  EXPECT_EQ(owned.as_members()[0].value.kind(), Kind::Str);
  EXPECT_EQ(owned.as_members()[1].value.kind(), Kind::NumberText);
  EXPECT_TRUE(owned.is_independent());
  members.clear();
  // From here on any part still borrowed would point into freed memory, so both the comparison and
  // the JSON text depend on a complete copy.
  buffer.reset();
  EXPECT_TRUE(Value::eq(owned, before));
  // The number text is the first three bytes of the buffer, "fif". It is written as it stands and
  // without quotes, so neither building nor writing it checks that it is a number.
  EXPECT_EQ(json(owned), R"({"fifteen-bytes..":"!value","sixteen-bytes...":fif})");
}

TEST(ValueTest, IntoOwnedTreeReusesStorageAndInlinesShortNestedStrings) {
  std::string text = "abc and a much longer string";
  Value a = arr(Value::str_view(std::string_view(text).substr(0, 3), false),
                Value::str_view(text, false), Value::number_text_view("12"));
  // The address of the element storage is taken before the move, to show that the array is
  // converted in place and not rebuilt.
  const void* run = a.as_elements().data();
  Value o = std::move(a).into_owned_tree();
  ASSERT_EQ(o.kind(), Kind::Array);
  EXPECT_EQ(o.as_elements().data(), run);
  EXPECT_EQ(o.as_elements()[0].kind(), Kind::InlineStr);
  EXPECT_EQ(o.as_elements()[1].kind(), Kind::Str);
  EXPECT_EQ(o.as_elements()[2].kind(), Kind::NumberText);
  EXPECT_TRUE(o.is_independent());

  // At the top level the same three bytes become a Str, while as an array element they were stored
  // inline.
  Value top = Value::str_view(std::string_view(text).substr(0, 3), false);
  Value t = std::move(top).into_owned_tree();
  EXPECT_EQ(t.kind(), Kind::Str);
  EXPECT_EQ(t.as_str(), "abc");
}

TEST(ValueTest, ViewBorrowsOwnedStorage) {
  Value s = Value::str("a string longer than fifteen", true);
  Value v = s.view();
  EXPECT_EQ(v.kind(), Kind::StrView);
  EXPECT_TRUE(v.needs_escape());
  EXPECT_EQ(v.as_str().data(), s.as_str().data());
  Value a = arr(Value::null());
  EXPECT_EQ(a.view().kind(), Kind::ArrayView);
}

TEST(ValueTest, InlineLimitsStopTheProgram) {
  // Sixteen bytes are one too many. The call throws and does not cut the text or switch to another
  // form, so callers have to check the length first.
  EXPECT_THROW(Value::inline_str("0123456789abcdef", false), Panic);
  EXPECT_THROW(ShortStr::inline_text("0123456789abcdef"), Panic);
}

TEST(ValueTest, MemberListKeepsNamesSortedAndUnique) {
  MemberList list;
  // The names arrive unsorted and "a" comes twice. The later insert replaces the earlier value, so
  // "a" ends up as 4 and not 2, and the list holds three members.
  list.insert(ShortStr::borrowed("b"), false, dec("1", 0));
  list.insert(ShortStr::borrowed("a"), false, dec("2", 0));
  list.insert(ShortStr::borrowed("ab"), false, dec("3", 0));
  list.insert(ShortStr::borrowed("a"), false, dec("4", 0));
  Value v = list.into_value();
  EXPECT_EQ(json(v), R"({"a":4,"ab":3,"b":1})");
  ASSERT_NE(member_value(v.as_members(), "ab"), nullptr);
  EXPECT_EQ(member_value(v.as_members(), "c"), nullptr);
}

TEST(InlineListTest, KeysInlineUpToThreeAndCompareWithAbsentSlots) {
  std::string text = "key";
  std::vector<Value> row;
  row.push_back(Value::str_view(text, false));
  row.push_back(Value::absent());
  row.push_back(dec("15", 1));
  InlineList k3 = InlineList::owned_copy_of(row);
  EXPECT_FALSE(k3.spilled());
  ASSERT_EQ(k3.size(), 3u);
  // The source element only borrowed from text, so this shows that the copy took the bytes with it
  // and can outlive the row.
  EXPECT_TRUE(k3.as_slice()[0].is_independent());
  EXPECT_TRUE(k3.as_slice()[1].is_absent());

  std::vector<Value> same;
  // The same key in other physical forms: an inline string for the borrowed one, and 1.50 for 1.5.
  // Equality and hash must both match, or looking up a plain span among stored lists would miss
  // its entry.
  same.push_back(Value::inline_str("key", false));
  same.push_back(Value::absent());
  same.push_back(dec("150", 2));
  EXPECT_TRUE(InlineListEq{}(std::span<const Value>(same), k3));
  EXPECT_EQ(InlineList::hash_slice(same), k3.hash());

  std::vector<Value> other;
  other.push_back(Value::inline_str("key", false));
  // A null in place of the absent slot makes a different key; the two must not be merged.
  other.push_back(Value::null());
  other.push_back(dec("15", 1));
  EXPECT_FALSE(InlineListEq{}(std::span<const Value>(other), k3));

  std::vector<Value> five;
  // Five values are more than the three that fit inline, so the list spills, and the move below
  // has to carry the spilled storage along.
  for (int i = 0; i < 5; ++i) five.push_back(dec("1", 0));
  InlineList k5 = InlineList::owned_copy_of(five);
  EXPECT_TRUE(k5.spilled());
  EXPECT_EQ(k5.size(), 5u);
  InlineList moved = std::move(k5);
  EXPECT_EQ(moved.size(), 5u);
}

}  // namespace
}  // namespace oskel::value
