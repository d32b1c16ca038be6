// The key tuple set: which keys are one (decimals by value, number texts by their bytes, absent
// apart from null, arrays in order), owned copies independent of the caller's buffers, and every
// key found again after many growths of the table.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "oskel/value/functions/key_tuple_set.h"
#include "oskel/value/value/decimal.h"

namespace oskel::value {
namespace {

Value dec(uint64_t coefficient, uint32_t scale) {
  return Value::decimal(Decimal::from_u64_parts(coefficient, scale, false));
}

Value arr(std::vector<Value> elements) { return Value::array(std::move(elements)); }

TEST(KeyTupleSet, WhichKeysAreOne) {
  struct Case {
    const char* name;
    std::vector<Value> a;
    std::vector<Value> b;
    bool one;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto make_a, auto make_b, bool one) {
    cases.push_back(Case{name, make_a(), make_b(), one});
  };
  auto one_of = [](auto f) {
    return [f] {
      std::vector<Value> v;
      v.push_back(f());
      return v;
    };
  };
  add("1 and 1.0", one_of([] { return dec(1, 0); }), one_of([] { return dec(10, 1); }), true);
  add("number texts 1 and 1.0", one_of([] { return Value::number_text("1"); }),
      one_of([] { return Value::number_text("1.0"); }), false);
  add("decimal 1 and number text 1", one_of([] { return dec(1, 0); }),
      one_of([] { return Value::number_text("1"); }), false);
  add("string 1 and number text 1", one_of([] { return Value::string("1"); }),
      one_of([] { return Value::number_text("1"); }), false);
  add("a string view and its owned form", one_of([] { return Value::str_view("abc", false); }),
      one_of([] { return Value::str("abc", false); }), true);
  add("[1,2] and [2,1]", one_of([] {
        std::vector<Value> e;
        e.push_back(dec(1, 0));
        e.push_back(dec(2, 0));
        return arr(std::move(e));
      }),
      one_of([] {
        std::vector<Value> e;
        e.push_back(dec(2, 0));
        e.push_back(dec(1, 0));
        return arr(std::move(e));
      }),
      false);
  add("absent and null", one_of([] { return Value::absent(); }), one_of([] { return Value(); }),
      false);
  add("absent and absent", one_of([] { return Value::absent(); }),
      one_of([] { return Value::absent(); }), true);
  add(
      "one value and two", one_of([] { return dec(1, 0); }),
      [] {
        std::vector<Value> v;
        v.push_back(dec(1, 0));
        v.push_back(Value::absent());
        return v;
      },
      false);
  add(
      "the empty key twice", [] { return std::vector<Value>{}; },
      [] { return std::vector<Value>{}; }, true);
  for (const Case& c : cases) {
    KeyTupleSet set;
    EXPECT_FALSE(set.insert_if_absent(c.a)) << c.name;
    EXPECT_EQ(set.insert_if_absent(c.b), c.one) << c.name;
    EXPECT_EQ(set.size(), c.one ? 1u : 2u) << c.name;
    EXPECT_TRUE(set.contains(c.a)) << c.name;
    EXPECT_TRUE(set.contains(c.b)) << c.name;
  }
}

// Keys of four and more values live beside the table; the stored copies do not borrow from the
// caller's buffer, which is overwritten after every insert.
TEST(KeyTupleSet, LongKeysAndOwnedCopies) {
  KeyTupleSet set;
  std::string buffer;
  std::vector<Value> key;
  for (int i = 0; i < 50; ++i) {
    buffer = "text number " + std::to_string(i) + " long enough to be stored apart";
    key.clear();
    for (int k = 0; k < 5; ++k) key.push_back(k == 2 ? Value::str_view(buffer, false) : dec(k, 0));
    EXPECT_FALSE(set.insert_if_absent(key)) << i;
    buffer.assign(buffer.size(), '#');
  }
  EXPECT_EQ(set.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    const std::string text = "text number " + std::to_string(i) + " long enough to be stored apart";
    key.clear();
    for (int k = 0; k < 5; ++k) key.push_back(k == 2 ? Value::str_view(text, false) : dec(k, 0));
    EXPECT_TRUE(set.insert_if_absent(key)) << i;
    // The same key one value shorter is another key.
    key.pop_back();
    EXPECT_FALSE(set.contains(key)) << i;
  }
}

TEST(KeyTupleSet, EveryKeyIsFoundAfterManyGrowths) {
  KeyTupleSet set;
  constexpr int kKeys = 100000;
  for (int i = 0; i < kKeys; ++i) {
    Value key[2] = {dec(static_cast<uint64_t>(i), 0), Value::string(std::to_string(i % 7))};
    ASSERT_FALSE(set.insert_if_absent(key)) << i;
  }
  EXPECT_EQ(set.size(), static_cast<std::size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) {
    // The same numbers at scale 2 are the same keys.
    Value key[2] = {dec(static_cast<uint64_t>(i) * 100, 2), Value::string(std::to_string(i % 7))};
    ASSERT_TRUE(set.insert_if_absent(key)) << i;
  }
  EXPECT_EQ(set.size(), static_cast<std::size_t>(kKeys));
}

TEST(KeyTupleSet, TakenOverKeysAreNotCopied) {
  KeyTupleSet set;
  Value first[1] = {Value::str(std::string(40, 'x'), false)};
  EXPECT_FALSE(set.insert_owned_if_absent(first));
  Value again[1] = {Value::str(std::string(40, 'x'), false)};
  EXPECT_TRUE(set.insert_owned_if_absent(again));
  // A key already present stays with the caller.
  EXPECT_EQ(again[0].as_str(), std::string(40, 'x'));
  EXPECT_EQ(set.size(), 1u);
}

// One-value string keys are kept apart, by their bytes: every sequence of keys answers, insert
// by insert, as the same keys with a second (null) value do through the general tuples, and a
// clone answers as its original.
TEST(KeyTupleSet, StringKeysAnswerAsTheGeneralTuples) {
  const std::string big(70000, 'b');  // longer than a text block
  std::string with_nul("a\0b", 3);
  struct Case {
    const char* name;
    std::vector<std::function<Value()>> keys;
  };
  auto s = [](std::string text) { return [text] { return Value::string(text); }; };
  auto view = [](const std::string& text) { return [&text] { return Value::str_view(text, false); }; };
  const std::string abc = "abc";
  const std::string slot_24(24, 'x');
  const std::string slot_25(25, 'x');
  const std::vector<Case> cases = {
      {"empty strings", {s(""), s(""), s("a"), s("")}},
      {"views and owned forms", {view(abc), s("abc"), s("abd"), view(abc)}},
      {"escaped and plain flags", {[] { return Value::str("a\"b", true); }, [] {
                                     return Value::str("a\"b", false);
                                   }}},
      {"a string and other kinds",
       {s("1"), [] { return Value::number_text("1"); }, [] { return dec(1, 0); }, s("1"),
        [] { return dec(10, 1); }, [] { return Value(); }, s("null")}},
      {"embedded NUL", {s(with_nul), s("a"), s(with_nul), s(std::string("a\0c", 3))}},
      {"long texts", {s(big), s(big + "x"), s(big), s(std::string(16000, 'c')),
                      s(std::string(16000, 'c'))}},
      {"inline lengths", {s("123456789012345"), s("1234567890123456"), s("123456789012345"),
                          s("1234567890123456")}},
      {"texts either side of the slot's own bytes",
       {s(std::string(23, 'x')), s(std::string(24, 'x')), s(std::string(25, 'x')),
        s(std::string(24, 'x') + "y"), s(std::string(23, 'x') + "y"), view(slot_24),
        view(slot_25), s(std::string(25, 'x')), s(std::string(24, 'x')), view(slot_25)}},
  };
  for (const Case& c : cases) {
    KeyTupleSet fast;
    KeyTupleSet general;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      Value one[1] = {c.keys[i]()};
      Value two[2] = {c.keys[i](), Value()};
      const bool had = general.contains(two);
      EXPECT_EQ(fast.contains(one), had) << c.name << " key " << i;
      EXPECT_EQ(fast.insert_if_absent(one), general.insert_if_absent(two)) << c.name << " key " << i;
      EXPECT_EQ(fast.size(), general.size()) << c.name << " key " << i;
    }
    KeyTupleSet copy = fast.clone();
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      Value one[1] = {c.keys[i]()};
      EXPECT_TRUE(copy.contains(one)) << c.name << " key " << i;
    }
    EXPECT_EQ(copy.size(), fast.size()) << c.name;
  }
}

// Many string keys across many text blocks and table growths; the stored bytes are the set's
// own, so the caller's buffer can change after every insert.
TEST(KeyTupleSet, ManyStringKeysAreTheirOwnCopies) {
  KeyTupleSet set;
  std::string buffer;
  constexpr int kKeys = 30000;
  for (int i = 0; i < kKeys; ++i) {
    buffer = "/api/orders/" + std::to_string(i);
    Value key[1] = {Value::str_view(buffer, false)};
    ASSERT_FALSE(set.insert_if_absent(key)) << i;
    buffer.assign(buffer.size(), '#');
  }
  Value hashes[1] = {Value::str_view(buffer, false)};
  EXPECT_FALSE(set.contains(hashes));
  KeyTupleSet copy = set.clone();
  for (int i = 0; i < kKeys; ++i) {
    buffer = "/api/orders/" + std::to_string(i);
    Value key[1] = {Value::str_view(buffer, false)};
    ASSERT_TRUE(set.insert_if_absent(key)) << i;
    ASSERT_TRUE(copy.contains(key)) << i;
    Value owned[1] = {Value::str(buffer, false)};
    ASSERT_TRUE(set.insert_owned_if_absent(owned)) << i;
  }
  EXPECT_EQ(set.size(), static_cast<std::size_t>(kKeys));
}

// The text table placed by hashes the caller gives: hashes crowded into one place, runs that
// wrap past the table's last slot, equal hashes of different texts and the largest hash, each
// through many growths, answer insert by insert as a plain set of the texts does, and so does a
// clone.
TEST(KeyTupleSet, TextTableAnswersWhateverItsHashes) {
  struct Case {
    const char* name;
    std::uint64_t (*hash_of)(std::uint64_t i, std::mt19937_64& rng);
  };
  const std::vector<Case> cases = {
      {"random", [](std::uint64_t, std::mt19937_64& rng) { return rng() | 1; }},
      {"one top byte",
       [](std::uint64_t, std::mt19937_64& rng) {
         return (std::uint64_t{0xAB} << 56) | (rng() >> 8) | 1;
       }},
      {"the last place, wrapping",
       [](std::uint64_t i, std::mt19937_64&) { return ~std::uint64_t{0} - (i % 5); }},
      {"few hashes for many texts",
       [](std::uint64_t i, std::mt19937_64&) { return (i % 3 + 1) << 62 | (i % 3); }},
      {"low bits only", [](std::uint64_t i, std::mt19937_64&) { return (i % 4096) + 1; }},
  };
  for (const Case& c : cases) {
    std::mt19937_64 rng(7);
    KeyTupleSet::TextKeys keys;
    std::set<std::pair<std::uint64_t, std::string>> want;
    std::vector<std::pair<std::uint64_t, std::string>> made;
    for (std::uint64_t i = 0; i < 6000; ++i) {
      // Every third text repeats an earlier one with the hash it had.
      std::pair<std::uint64_t, std::string> key;
      if (i % 3 == 2 && !made.empty()) {
        key = made[rng() % made.size()];
      } else {
        key = {c.hash_of(i, rng),
               "/api/t/" + std::to_string(rng() % 4000) + std::string(rng() % 30, 'x')};
        made.push_back(key);
      }
      const bool had = want.count(key) != 0;
      want.insert(key);
      ASSERT_EQ(keys.insert_hashed(key.second, key.first), had) << c.name << " text " << i;
      ASSERT_EQ(keys.size(), want.size()) << c.name << " text " << i;
    }
    KeyTupleSet::TextKeys copy = keys.clone();
    for (const auto& [h, text] : made) {
      EXPECT_TRUE(keys.insert_hashed(text, h)) << c.name << " " << text;
      EXPECT_TRUE(copy.insert_hashed(text, h)) << c.name << " " << text;
    }
    EXPECT_EQ(keys.size(), want.size()) << c.name;
    EXPECT_EQ(copy.size(), want.size()) << c.name;
  }
}

// A short text hashes alike as bytes and in its slot form, so a text inserted in either form is
// found by the other, at every length a slot holds; texts one zero byte apart hash apart.
TEST(KeyTupleSet, ShortTextsHashAlikeAsBytesAndAsSlots) {
  using Keys = KeyTupleSet::TextKeys;
  Keys keys;
  std::string t;
  for (std::size_t len = 0; len <= Keys::kInline; ++len) {
    const Keys::ShortText slot = Keys::ShortText::of(t);
    EXPECT_EQ(Keys::hash(t), Keys::hash(slot)) << len;
    EXPECT_NE(Keys::hash(t), 0u) << len;
    if (len > 0) EXPECT_NE(Keys::hash(t), Keys::hash(t.substr(0, len - 1) + '\0')) << len;
    EXPECT_FALSE(keys.insert_short(slot, Keys::hash(slot))) << len;
    EXPECT_TRUE(keys.contains(t)) << len;
    EXPECT_TRUE(keys.insert_if_absent(t)) << len;
    t.push_back(static_cast<char>('a' + len));
  }
  EXPECT_EQ(keys.size(), Keys::kInline + 1);
}

// Texts of every length around the one a slot holds itself, and far longer, with texts that differ
// only in their last byte, in case, by an embedded zero byte or by a zero byte more at their end
// (a slot pads a short text with zeros), all under one hash: each is its own key, found again
// after growths that move the slots across the large-table boundary, and in a clone once the
// original is gone.
TEST(KeyTupleSet, TextTableKeepsTextsOfEveryLength) {
  constexpr std::size_t n = KeyTupleSet::TextKeys::kInline;
  std::vector<std::string> texts;
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, n - 1, n, n + 1, std::size_t{64},
                          std::size_t{16 * 1024 + 1}, std::size_t{100000}}) {
    std::string t(len, 'a');
    for (std::size_t i = 0; i < len; ++i) t[i] = static_cast<char>('a' + i % 26);
    texts.push_back(t);
    if (len == 0) continue;
    std::string last = t;
    last.back() = '#';
    texts.push_back(last);
    std::string upper = t;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    texts.push_back(upper);
    std::string zero = t;
    zero[len / 2] = '\0';
    texts.push_back(zero);
    texts.push_back(t + std::string(1, '\0'));
  }
  std::optional<KeyTupleSet::TextKeys> copy;
  {
    KeyTupleSet::TextKeys keys;
    for (const std::string& t : texts) ASSERT_FALSE(keys.insert_hashed(t, 42)) << t.size();
    // Enough other texts for a table of several huge pages.
    constexpr int kOthers = 200000;
    for (int i = 0; i < kOthers; ++i) {
      const std::string t = "/p/" + std::to_string(i);
      ASSERT_FALSE(keys.insert_if_absent(t)) << t;
    }
    for (const std::string& t : texts) EXPECT_TRUE(keys.insert_hashed(t, 42)) << t.size();
    EXPECT_EQ(keys.size(), texts.size() + kOthers);
    copy.emplace(keys.clone());
  }
  for (const std::string& t : texts) EXPECT_TRUE(copy->insert_hashed(t, 42)) << t.size();
  for (int i = 0; i < 200000; i += 997) EXPECT_TRUE(copy->contains("/p/" + std::to_string(i)));
  EXPECT_FALSE(copy->contains("/p/200000"));
}

}  // namespace
}  // namespace oskel::value
