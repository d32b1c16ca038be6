/*
 * Checks the short string type used for member names: its inline, boxed and borrowed forms, its
 * equality, order and sorted lookup, and who owns the bytes as text moves in and out. Data
 * pointers are compared as well as contents, because equal text alone cannot tell a copied block
 * from one handed over. Where a name or value is moved, the pointer to its text is taken before
 * the move. The lookup tests run on plain vectors of members whose values are all null, since only
 * the names matter there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "oskel/value/value/members.h"
#include "oskel/value/value/value.h"

namespace oskel::value {
namespace {

TEST(ShortStringsTest, FormsAtTheInlineBoundary) {
  struct Case {
    std::string text;
    ShortStr::Form form;
  };
  // Fifteen bytes is the longest text held inline and sixteen the first that is boxed, so these
  // two lengths pin the limit from both sides.
  const Case cases[] = {
      {"", ShortStr::Form::Inline},
      {std::string(15, 'x'), ShortStr::Form::Inline},
      {std::string(16, 'x'), ShortStr::Form::Boxed},
      {std::string(100, 'y'), ShortStr::Form::Boxed},
  };
  for (const auto& c : cases) {
    ShortStr owned = ShortStr::from_owned(std::string(c.text));
    EXPECT_EQ(owned.form(), c.form) << c.text.size();
    EXPECT_EQ(owned.as_str(), c.text);
    EXPECT_EQ(ShortStr::owned(c.text).form(), c.form);
    EXPECT_EQ(ShortStr::try_inline(c.text).has_value(), c.form == ShortStr::Form::Inline);
    // The flag tells owned from borrowed, not boxed from inline: it is true for both forms in the
    // table and false for the borrowed text below.
    EXPECT_EQ(owned.text_and_ownership().second, true);
  }
  // A borrowed text stays borrowed, however short.
  static const char kAbc[] = "abc";
  // Comparing against the address of kAbc proves that the three bytes were not copied inline,
  // although they would fit.
  ShortStr b = ShortStr::borrowed(kAbc);
  EXPECT_EQ(b.form(), ShortStr::Form::Borrowed);
  EXPECT_EQ(b.as_str().data(), kAbc);
  EXPECT_FALSE(b.text_and_ownership().second);
}

TEST(ShortStringsTest, EqualityIgnoresFormAndNameOrderIsBytesThenLength) {
  EXPECT_EQ(ShortStr::inline_text("abc"), ShortStr::boxed("abc"));
  EXPECT_EQ(ShortStr::inline_text("abc"), ShortStr::borrowed("abc"));
  EXPECT_FALSE(ShortStr::inline_text("abc") == ShortStr::inline_text("abcd"));
  // Bytes have to compare as unsigned: 0x7f sorts before 0xc3 here, while as signed chars 0xc3
  // would be negative and come first. A prefix sorts before the longer name, as in "a", "ab",
  // "abc".
  const char* ordered[] = {"", "B", "a", "ab", "abc", "b", "\x7f", "\xc3\xa9"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_TRUE(compare_member_names(ordered[i], ordered[i + 1]) < 0) << ordered[i];
    EXPECT_TRUE(compare_member_names(ordered[i + 1], ordered[i]) > 0) << ordered[i];
  }
}

// On a hit the index is the position of the entry; on a miss it is the place where the key would
// be inserted to keep the order. With "a" and "c" stored, "ab" and "b" both give 1 and "d" gives
// 2, the size of the list.
TEST(ShortStringsTest, BinarySearchSorted) {
  std::vector<Member> entries;
  entries.emplace_back(ShortStr::borrowed("a"), false, Value::null());
  entries.emplace_back(ShortStr::borrowed("c"), false, Value::null());
  struct Case {
    const char* key;
    size_t index;
    bool found;
  };
  const Case cases[] = {{"c", 1, true},  {"a", 0, true}, {"b", 1, false}, {"0", 0, false},
                        {"d", 2, false}, {"", 0, false}, {"ab", 1, false}};
  for (const auto& c : cases) {
    auto [i, found] = ShortStr::binary_search_sorted(entries, c.key);
    EXPECT_EQ(i, c.index) << c.key;
    EXPECT_EQ(found, c.found) << c.key;
  }
  EXPECT_EQ(ShortStr::binary_search_sorted({}, "a"), (std::pair<size_t, bool>{0, false}));
  // Every position of a longer run, found and missed.
  std::vector<Member> many;
  // The names are every second letter, b, d, f and so on up to x, which makes twelve entries with
  // exactly one missing letter after each of them.
  for (char ch = 'b'; ch <= 'y'; ch += 2) {
    many.emplace_back(ShortStr::owned(std::string(1, ch)), false, Value::null());
  }
  for (size_t i = 0; i < many.size(); ++i) {
    const char name = static_cast<char>('b' + 2 * i);
    EXPECT_EQ(ShortStr::binary_search_sorted(many, std::string(1, name)),
              (std::pair<size_t, bool>{i, true}));
    // The letter after entry i falls in the gap behind it, so the insertion point is i + 1. For
    // the last entry, x at index 11, the missed key y gives 12, one past the end.
    EXPECT_EQ(ShortStr::binary_search_sorted(many, std::string(1, static_cast<char>(name + 1))),
              (std::pair<size_t, bool>{i + 1, false}));
  }
}

TEST(ShortStringsTest, FromStringValueKeepsTheFormAndFlag) {
  static const char kText[] = "borrowed text";
  auto view = ShortStr::from_string_value(Value::str_view(kText, true));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->first.form(), ShortStr::Form::Borrowed);
  EXPECT_EQ(view->first.as_str().data(), kText);
  EXPECT_TRUE(view->second);

  auto inl = ShortStr::from_string_value(Value::inline_str("short", false));
  ASSERT_TRUE(inl);
  EXPECT_EQ(inl->first.form(), ShortStr::Form::Inline);
  EXPECT_FALSE(inl->second);

  Value owned = Value::str("an owned text beyond fifteen bytes", true);
  // The address has to be read before the value is moved from; the text is longer than fifteen
  // bytes so that there is a separate block to hand over.
  const char* block = owned.as_str().data();
  auto boxed = ShortStr::from_string_value(std::move(owned));
  ASSERT_TRUE(boxed);
  EXPECT_EQ(boxed->first.form(), ShortStr::Form::Boxed);
  EXPECT_EQ(boxed->first.as_str().data(), block);  // the block is taken over, not copied
  EXPECT_TRUE(boxed->second);

  // None of these is a string, so the result is an empty optional. Number text belongs here too:
  // it holds characters but does not count as a string.
  std::vector<Value> others;
  others.push_back(Value::decimal(Decimal::from_u64(1)));
  others.push_back(Value::boolean(true));
  others.push_back(Value::null());
  others.push_back(Value::array(std::vector<Value>{}));
  others.push_back(Value::object(std::vector<Member>{}));
  others.push_back(Value::number_text("1e400"));
  for (Value& v : others) EXPECT_FALSE(ShortStr::from_string_value(std::move(v)));
}

TEST(ShortStringsTest, IntoStringAndDebug) {
  EXPECT_EQ(ShortStr::boxed("a boxed text of some length").into_string(),
            "a boxed text of some length");
  EXPECT_EQ(ShortStr::inline_text("x").into_string(), "x");
  EXPECT_EQ(ShortStr::borrowed("a\"b\\c\n").debug(), R"("a\"b\\c\n")");
}

// Owned text from each form: borrowed and inline text is copied into a block of exactly its
// length, a boxed name hands over its own block; empty text takes no block at all.
TEST(ShortStringsTest, IntoBoxedStrAndIntoString) {
  const std::string fifteen(15, 'q');
  const std::string long_text(1000, 'z');
  struct Case {
    std::string_view name;
    ShortStr (*make)(std::string_view);
    std::string_view text;
  };
  const Case cases[] = {
      {"borrowed empty", ShortStr::borrowed, ""}, {"inline empty", ShortStr::inline_text, ""},
      {"borrowed", ShortStr::borrowed, "abc"},    {"inline 15", ShortStr::inline_text, fifteen},
      {"boxed 1000", ShortStr::boxed, long_text}, {"boxed 1", ShortStr::boxed, "a"},
  };
  for (const Case& c : cases) {
    ShortStr s = c.make(c.text);
    // Only a boxed name has a block that can be handed over, and its address must be noted before
    // the next line consumes the name. A null pointer here selects the copy check further down.
    const char* own_block = s.form() == ShortStr::Form::Boxed ? s.as_str().data() : nullptr;
    BoxedText text = std::move(s).into_boxed_str();
    EXPECT_EQ(text.view(), c.text) << c.name;
    EXPECT_EQ(text.size(), c.text.size()) << c.name;
    if (c.text.empty()) {
      EXPECT_EQ(text.data(), nullptr) << c.name;  // nothing allocated
    } else if (own_block != nullptr) {
      EXPECT_EQ(text.data(), own_block) << c.name;  // the very block
    } else {
      EXPECT_NE(text.data(), c.text.data()) << c.name;  // a copy
    }
    EXPECT_EQ(s.as_str(), "") << c.name;  // the name gave its text away

    // A fresh name is made because s was emptied by the conversion above.
    const std::string str = c.make(c.text).into_string();
    EXPECT_EQ(str, c.text) << c.name;
    // A string's capacity is its length beyond the standard library's in-place buffer.
    EXPECT_EQ(str.capacity(), std::max(c.text.size(), std::string().capacity())) << c.name;
  }
}

}  // namespace
}  // namespace oskel::value
