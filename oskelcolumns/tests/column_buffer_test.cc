// Column buffers: the form each first value chooses, the moves to more general forms with what
// they keep (entries, indexes, types), the 65,531-entry limit, order statistics of numbers, and
// texts that are not UTF-8.

#include "oskel/columns/write/column_buffer.h"

#include "oskel/columns/write/encode_column.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <type_traits>
#include <string>
#include <vector>

namespace oskel::columns {
namespace {

JsonInput str(std::string_view quoted, bool escaped = false) {
  return JsonInput::string(quoted, escaped);
}
JsonInput num(std::string_view token) { return JsonInput::number(token); }

ColumnBuffer make(const std::vector<JsonInput>& values) {
  auto b = ColumnBuffer::create(0, values[0]);
  EXPECT_TRUE(b) << b.error().full_message();
  for (std::size_t i = 1; i < values.size(); ++i) {
    auto pushed = b->push(i, values[i]);
    EXPECT_TRUE(pushed) << pushed.error().full_message();
  }
  return std::move(*b);
}

std::vector<std::string> entries(const TextDictionary& d) {
  return std::vector<std::string>(d.entries().begin(), d.entries().end());
}

std::vector<std::uint64_t> indexes(RleValueBuffer b) {
  b.finish();
  std::vector<std::uint64_t> out;
  b.for_each_u64([&](std::uint64_t v, std::uint64_t n) { out.insert(out.end(), n, v); });
  return out;
}

TEST(ColumnBuffer, MixedValuesMoveToTheJsonDictionary) {
  ColumnBuffer b = make({num("1"), str("\"a\"")});
  ASSERT_EQ(b.values().index(), 4u);
  auto& j = std::get<JsonDictionaryForm>(b.values());
  EXPECT_EQ(entries(j.entries), (std::vector<std::string>{"1", "\"a\""}));
  EXPECT_EQ(j.types.bits, 4 | 8);
  ASSERT_TRUE(b.push(2, JsonInput::boolean_value(true)));
  auto& k = std::get<JsonDictionaryForm>(b.values());
  EXPECT_EQ(entries(k.entries), (std::vector<std::string>{"1", "\"a\"", "true"}));
  EXPECT_EQ(k.types.bits, 2 | 4 | 8);
  EXPECT_EQ(indexes(std::move(k.indexes)), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(b.count(), 3u);
}

TEST(ColumnBuffer, StringsThenNullKeepTheirIndexes) {
  ColumnBuffer b = make({str("\"b\""), str("\"a\""), str("\"b\""), str("\"q\\\"\"", true)});
  ASSERT_EQ(b.values().index(), 2u);
  EXPECT_EQ(entries(std::get<StringDictionaryForm>(b.values()).entries),
            (std::vector<std::string>{"b", "a", "q\""}));
  ASSERT_TRUE(b.push(4, JsonInput::null()));
  ASSERT_EQ(b.values().index(), 4u);
  auto& j = std::get<JsonDictionaryForm>(b.values());
  EXPECT_EQ(entries(j.entries), (std::vector<std::string>{"\"b\"", "\"a\"", "\"q\\\"\"", "null"}));
  EXPECT_EQ(indexes(std::move(j.indexes)), (std::vector<std::uint64_t>{0, 1, 0, 2, 3}));
  EXPECT_EQ(j.types.bits, 8 | 1);
}

TEST(ColumnBuffer, EscapesResolveInStringDictionariesButNotInJsonTexts) {
  ColumnBuffer s = make({str("\"A\""), str("\"\\u0041\"", true)});
  EXPECT_EQ(std::get<StringDictionaryForm>(s.values()).entries.size(), 1u);
  ColumnBuffer j = make({JsonInput::null(), str("\"A\""), str("\"\\u0041\"", true)});
  EXPECT_EQ(entries(std::get<JsonDictionaryForm>(j.values()).entries),
            (std::vector<std::string>{"null", "\"A\"", "\"\\u0041\""}));
}

TEST(ColumnBuffer, BooleansAndNumbersConvert) {
  ColumnBuffer b = make({JsonInput::boolean_value(true), JsonInput::boolean_value(false),
                         JsonInput::boolean_value(true), num("5")});
  auto& j = std::get<JsonDictionaryForm>(b.values());
  EXPECT_EQ(entries(j.entries), (std::vector<std::string>{"true", "false", "5"}));
  EXPECT_EQ(indexes(std::move(j.indexes)), (std::vector<std::uint64_t>{0, 1, 0, 2}));
  EXPECT_EQ(j.types.bits, 2 | 4);

  // Number texts as the JSON writer renders decimals, deduplicated.
  ColumnBuffer n = make({num("1.50"), num("2"), num("1.50"), JsonInput::boolean_value(false)});
  auto& k = std::get<JsonDictionaryForm>(n.values());
  EXPECT_EQ(entries(k.entries)[1], "2");
  EXPECT_EQ(k.entries.size(), 3u);
  EXPECT_EQ(indexes(std::move(k.indexes)), (std::vector<std::uint64_t>{0, 1, 0, 2}));

  // A number that no decimal holds is JSON text from the start.
  ColumnBuffer huge = make({num("123456789012345678901234567890123")});
  EXPECT_EQ(huge.values().index(), 4u);
}

TEST(ColumnBuffer, NumberOrderStatistics) {
  struct Case {
    std::vector<const char*> values;
    bool strictly, monotonic;
    std::uint8_t direction;
    const char* min;
    const char* max;
  };
  const Case cases[] = {
      {{"4", "4", "4"}, false, true, 0, "4", "4"}, {{"1", "2", "3"}, true, true, 1, "1", "3"},
      {{"1", "3", "2"}, true, false, 1, "1", "3"}, {{"3", "2.5", "-1"}, true, true, 2, "-1", "3"},
      {{"3", "3", "2"}, false, true, 2, "2", "3"},
      // Scales and signs that differ: brought to one scale, or compared in full beyond 19 digits
      // of scale difference or 64 bits of coefficient.
      {{"2.50", "2.5", "2.6"}, false, true, 1, "2.50", "2.6"},
      {{"-1.5", "-1.25", "-2", "10"}, true, false, 1, "-2", "10"},
      {{"1.99", "2", "1.999"}, true, false, 1, "1.99", "2"},
      {{"0.0000000000000000000001", "1", "0.5"}, true, false, 1, "0.0000000000000000000001", "1"},
      {{"18446744073709551615", "18446744073709551615.5", "-0.1"},
       true,
       false,
       1,
       "-0.1",
       "18446744073709551615.5"},
      {{"-0", "0.0", "-0.00"}, false, true, 0, "0", "0"},
  };
  for (const Case& c : cases) {
    std::vector<JsonInput> in;
    for (const char* v : c.values) in.push_back(num(v));
    ColumnBuffer b = make(in);
    const auto& n = std::get<NumbersForm>(b.values());
    EXPECT_EQ(n.strictly, c.strictly) << c.values[1];
    EXPECT_EQ(n.monotonic, c.monotonic) << c.values[1];
    EXPECT_EQ(n.direction, c.direction) << c.values[1];
    EXPECT_EQ(n.minimum.to_string(), c.min);
    EXPECT_EQ(n.maximum.to_string(), c.max);
  }
}

TEST(ColumnBuffer, TheDictionaryLimitMovesToDirectTexts) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < TextDictionary::kMaxEntries; ++i)
    texts.push_back("\"t" + std::to_string(i) + "\"");
  auto b = ColumnBuffer::create(0, str(texts[0]));
  ASSERT_TRUE(b);
  for (std::size_t i = 1; i < texts.size(); ++i) ASSERT_TRUE(b->push(i, str(texts[i])));
  ASSERT_EQ(b->values().index(), 2u);
  // A repeat of the first text: the limit is checked before the lookup.
  ASSERT_TRUE(b->push(texts.size(), str(texts[0])));
  ASSERT_EQ(b->values().index(), 3u);
  const auto& s = std::get<StringsForm>(b->values());
  ASSERT_EQ(s.values.size(), TextDictionary::kMaxEntries + 1);
  EXPECT_EQ(s.values.at(0), "t0");
  EXPECT_EQ(s.values.at(TextDictionary::kMaxEntries - 1), "t65530");
  EXPECT_EQ(s.values.at(TextDictionary::kMaxEntries), "t0");
  // Strings then a number: JSON texts, the strings quoted.
  ASSERT_TRUE(b->push(texts.size() + 1, num("7")));
  const auto& t = std::get<JsonTextsForm>(b->values());
  EXPECT_EQ(t.values.at(1), "\"t1\"");
  EXPECT_EQ(t.values.at(TextDictionary::kMaxEntries + 1), "7");
  EXPECT_EQ(t.types.bits, 8 | 4);
}

TEST(ColumnBuffer, InvalidUtf8IsRefusedAndChangesNothing) {
  EXPECT_FALSE(ColumnBuffer::create(0, str("\"\xff\"")));
  ColumnBuffer b = make({str("\"a\""), str("\"b\"")});
  auto bad = b.push(2, str("\"x\xc3\""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(b.count(), 2u);
  EXPECT_EQ(std::get<StringDictionaryForm>(b.values()).entries.size(), 2u);
  ASSERT_TRUE(b.push(2, str("\"c\"")));  // the row is still free
  // A JSON form checks the text as written.
  ColumnBuffer j = make({JsonInput::null()});
  JsonInput object{json::JsonTapeKind::Object, "{\"\xfe\":1}"};
  EXPECT_FALSE(j.push(1, object));
  EXPECT_EQ(j.count(), 1u);
}

TEST(ColumnBuffer, ASecondValueForARowIsRefused) {
  ColumnBuffer b = make({num("1")});
  auto twice = b.push(0, num("2"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(b.count(), 1u);
  EXPECT_EQ(std::get<NumbersForm>(b.values()).values.value_count(), 1u);
}

TEST(ColumnBuffer, QuotedStringsUseTheJsonEscapes) {
  EXPECT_EQ(quote_json_string("a\"b\\c\b\t\n\f\r\x01\x1f\xc3\xa9"),
            "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9\"");
}


// ---- decimal columns turned text columns ----

Decimal dec(u128 coefficient, std::uint32_t scale, bool negative = false) {
  return *Decimal::from_parts(coefficient, scale, negative);
}

std::vector<std::string> texts_of(const TextList& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(list.at(i));
  return out;
}

// The encoded form of a buffer, for comparing two buffers byte for byte.
std::string encoded_text(ColumnBuffer b, std::uint64_t rows) {
  EncodedColumnData data = encode_column_buffer(std::move(b), rows);
  std::string out = std::to_string(data.column().index());
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        auto add = [&](std::span<const std::uint8_t> bytes) {
          out += '|';
          out.append(bytes.begin(), bytes.end());
        };
        if constexpr (std::is_same_v<C, bytes::EncodedSplitColumn>) {
          for (const auto& part : c.splits) {
            out += '|' + part.name + std::to_string(part.count);
            if (part.bits) add(*part.bits);
          }
        } else {
          out += '|' + std::to_string(c.count);
          if (c.presence) add(c.presence->runs);
          if constexpr (std::is_same_v<C, bytes::EncodedNumericColumn>) {
            add(c.values);
            add(c.min);
            add(c.max);
            out += std::to_string(c.monotonicity);
          } else if constexpr (std::is_same_v<C, bytes::EncodedDictionaryColumn>) {
            add(c.offsets);
            add(c.lengths);
            add(c.text);
          } else {
            add(c.lengths);
            add(c.text);
          }
        }
      },
      data.column());
  return out;
}

// Runs of values at runs of rows (a gap of rows before each), pushed as runs and one by one: the
// same buffer, whatever forms the values move it through, dictionary ids pushed by index included.
TEST(ColumnBuffer, RepeatedPushesEqualPushesOneByOne) {
  struct Run {
    JsonInput node;
    std::uint64_t gap, count;
  };
  const JsonInput a = str("\"a\""), b = str("\"b\""), e = str("\"q\\\"\"", true);
  const JsonInput one = num("1"), half = num("0.5"), yes = JsonInput::boolean_value(true);
  const std::vector<std::vector<Run>> cases = {
      {{one, 0, 5}, {half, 0, 1}, {one, 3, 20}, {num("-7"), 0, 2100}},
      {{yes, 0, 3}, {JsonInput::boolean_value(false), 1, 9}, {yes, 0, 1}},
      {{a, 0, 4}, {b, 2, 17}, {a, 0, 1}, {e, 5, 3}},
      {{a, 0, 2}, {one, 0, 3}, {yes, 9, 64}, {JsonInput::null(), 0, 7}},
      {{one, 0, 2}, {a, 1, 2}, {num("1e400"), 0, 3}},
      {{b, 7, 1}, {JsonInput{json::JsonTapeKind::Array, "[1]"}, 0, 70}, {a, 0, 8}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    std::optional<ColumnBuffer> runs, rows;
    // Indexes seen for each value, with the form they were seen in.
    std::map<std::string, std::pair<std::size_t, std::uint32_t>> known;
    std::uint64_t row = 0;
    for (const Run& r : cases[k]) {
      row += r.gap;
      const std::string key = std::to_string(static_cast<int>(r.node.kind)) +
                              std::string(r.node.json_text());
      auto seen = known.find(key);
      if (!runs) {
        runs.emplace(*ColumnBuffer::create(row, r.node));
        ASSERT_TRUE(runs->push_repeated(row + 1, r.count - 1, r.node));
      } else if (seen != known.end() && seen->second.first == runs->form() &&
                 runs->dictionary_open()) {
        ASSERT_TRUE(runs->push_index_repeated(row, r.count, seen->second.second));
      } else {
        ASSERT_TRUE(runs->push_repeated(row, r.count, r.node));
      }
      if (auto index = runs->last_index()) known[key] = {runs->form(), *index};
      for (std::uint64_t c = 0; c < r.count; ++c) {
        if (!rows)
          rows.emplace(*ColumnBuffer::create(row + c, r.node));
        else
          ASSERT_TRUE(rows->push(row + c, r.node));
      }
      row += r.count;
    }
    EXPECT_EQ(runs->count(), rows->count());
    EXPECT_EQ(runs->form(), rows->form());
    EXPECT_EQ(encoded_text(std::move(*runs), row + 3), encoded_text(std::move(*rows), row + 3));
  }
}

// Numbers and dictionary indexes handed over in batches of consecutive rows give the buffer of
// the same values pushed row by row: bounds, order statistics, runs and presence alike.
TEST(ColumnBuffer, BatchesOfRowsEqualPushesOneByOne) {
  std::mt19937_64 rng(54);
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    const bool numbers = round % 2 == 0;
    // Values of a few shapes: ascending, descending, equal stretches, mixed scales and signs.
    std::vector<Decimal> values;
    const std::size_t n = 1 + rng() % 5000;
    const int shape = static_cast<int>(rng() % 4);
    // Every fourth round only whole numbers below 2^64, of every width, which also go in as
    // integers; a fraction or sign may still start the column.
    const bool whole = round % 4 == 0;
    // Every eighth round coefficients up to 56 bits at scales up to 28, mostly the round's largest
    // scale: at that scale some of the others no longer fit 64 bits.
    const bool wide = round % 8 == 2;
    const std::uint64_t step = 1 + rng() % (std::uint64_t{1} << 44);
    const auto round_scale = static_cast<std::uint32_t>(rng() % 29);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t k = shape == 0 ? i : shape == 1 ? n - i : shape == 2 ? i / 7 : rng();
      if (!numbers) {
        values.push_back(Decimal::from_u64(k % 300));
      } else if (whole) {
        const unsigned bits = 1 + static_cast<unsigned>(rng() % 64);
        values.push_back(i == 0 && rng() % 2 == 0 ? *Decimal::from_parts(50, 1, rng() % 2 == 0)
                                                  : Decimal::from_u64(k >> (64 - bits)));
      } else if (wide) {
        const std::uint64_t c = (shape == 3 ? rng() : k * step) & ((std::uint64_t{1} << 56) - 1);
        const auto scale =
            rng() % 3 == 0 ? static_cast<std::uint32_t>(rng() % (round_scale + 1)) : round_scale;
        values.push_back(*Decimal::from_parts(c, scale, shape == 3 && rng() % 2 == 0));
      } else if (rng() % 3 == 0) {
        values.push_back(*Decimal::from_parts(k % 100000, static_cast<std::uint32_t>(k % 3),
                                              shape == 3 && k % 5 == 0));
      } else {
        values.push_back(Decimal::from_u64(k % 1000));
      }
    }
    // A gap of rows between some batches.
    std::vector<std::pair<std::uint64_t, std::span<const Decimal>>> batches;
    std::uint64_t row = rng() % 3;
    for (std::size_t i = 0; i < n;) {
      const std::size_t len = std::min<std::size_t>(n - i, 1 + rng() % 1500);
      batches.emplace_back(row, std::span<const Decimal>(values.data() + i, len));
      row += len + (rng() % 4 == 0 ? rng() % 20 : 0);
      i += len;
    }
    std::vector<std::string> texts;
    for (const Decimal& d : values) texts.push_back(d.to_string());
    auto node = [&](std::size_t i) {
      JsonInput in = JsonInput::number(texts[i]);
      in.decimal = &values[i];
      return in;
    };
    // Dictionary entries: every text once, in order of first appearance.
    std::vector<std::string> quoted;
    for (const std::string& t : texts) quoted.push_back("\"" + t + "\"");
    std::map<std::string, std::uint32_t> index;
    std::optional<ColumnBuffer> rows, batched;
    std::size_t at = 0;
    for (const auto& [first, part] : batches) {
      for (std::size_t j = 0; j < part.size(); ++j) {
        const JsonInput in = numbers ? node(at + j) : str(quoted[at + j]);
        if (!rows)
          rows.emplace(*ColumnBuffer::create(first + j, in));
        else
          ASSERT_TRUE(rows->push(first + j, in));
      }
      std::size_t j = 0;
      if (!batched) {
        const JsonInput in = numbers ? node(at) : str(quoted[at]);
        batched.emplace(*ColumnBuffer::create(first, in));
        if (!numbers) index.emplace(quoted[at], *batched->last_index());
        j = 1;
      }
      const auto integer = [](const Decimal& d) { return d.flags() == 0 && d.hi() == 0; };
      const auto narrow = [](const Decimal& d) {
        return decimal_binary_form(d, Signedness::Decimal) <= UINT64_MAX;
      };
      if (numbers && std::all_of(part.begin() + j, part.end(), narrow) &&
          (wide ? rng() % 3 != 0 : rng() % 3 == 0)) {
        // As a decimal column stores them (1.00 as the form of 1).
        std::vector<std::uint64_t> forms;
        for (std::size_t k = j; k < part.size(); ++k)
          forms.push_back(
              static_cast<std::uint64_t>(decimal_binary_form(part[k], Signedness::Decimal)));
        ASSERT_TRUE(batched->push_decimal_forms(first + j, forms));
      } else if (numbers && std::all_of(part.begin() + j, part.end(), integer) && rng() % 3 != 0) {
        std::vector<std::uint64_t> ints;
        for (std::size_t k = j; k < part.size(); ++k) ints.push_back(part[k].lo());
        ASSERT_TRUE(batched->push_whole_numbers(first + j, ints));
      } else if (numbers) {
        ASSERT_TRUE(batched->push_numbers(first + j, part.subspan(j)));
      } else {
        // Entries not yet held go in on their own; the rest as batches of indexes.
        std::vector<std::uint64_t> ids;
        std::uint64_t from = first + j;
        for (; j < part.size(); ++j) {
          auto known = index.find(quoted[at + j]);
          if (known != index.end()) {
            ids.push_back(known->second);
            continue;
          }
          ASSERT_TRUE(batched->push_indexes(from, ids));
          from += ids.size();
          ids.clear();
          ASSERT_TRUE(batched->push(from, str(quoted[at + j])));
          index.emplace(quoted[at + j], *batched->last_index());
          ++from;
        }
        ASSERT_TRUE(batched->push_indexes(from, ids));
      }
      at += part.size();
    }
    EXPECT_EQ(batched->count(), rows->count());
    EXPECT_EQ(batched->form(), rows->form());
    if (const auto* b = std::get_if<NumbersForm>(&batched->values())) {
      // The order statistics and bounds as held, beyond what the encoding shows of them (a
      // value pushed as its form is that form's decimal: 1.00 is held as 1).
      const auto& r = std::get<NumbersForm>(rows->values());
      EXPECT_TRUE(b->minimum.compare(r.minimum) == 0);
      EXPECT_TRUE(b->maximum.compare(r.maximum) == 0);
      EXPECT_TRUE(b->last.compare(r.last) == 0);
      EXPECT_EQ(b->strictly, r.strictly);
      EXPECT_EQ(b->monotonic, r.monotonic);
      EXPECT_EQ(b->direction, r.direction);
    }
    EXPECT_EQ(encoded_text(std::move(*batched), row + 2), encoded_text(std::move(*rows), row + 2));
  }
}

// A batch starting at or before the row pushed last is refused and changes nothing.
TEST(ColumnBuffer, ABatchAtAnEarlierRowIsRefused) {
  ColumnBuffer numbers = make({num("1"), num("2")});
  const std::vector<Decimal> more = {Decimal::from_u64(3), Decimal::from_u64(4)};
  EXPECT_FALSE(numbers.push_numbers(1, more));
  const std::vector<std::uint64_t> ints = {3, 4};
  EXPECT_FALSE(numbers.push_whole_numbers(0, ints));
  EXPECT_FALSE(numbers.push_decimal_forms(1, ints));
  ColumnBuffer texts = make({str("\"a\""), str("\"b\"")});
  const std::vector<std::uint64_t> ids = {0, 1};
  EXPECT_FALSE(texts.push_indexes(0, ids));
  EXPECT_EQ(numbers.count(), 2u);
  EXPECT_EQ(texts.count(), 2u);
  EXPECT_EQ(encoded_text(std::move(numbers), 2), encoded_text(make({num("1"), num("2")}), 2));
}

// Row ranges at every offset within a byte and across many bytes give the bitmap of the same rows
// pushed one by one.
TEST(BitsBuffer, RowRangesEqualRowsOneByOne) {
  const std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> cases = {
      {{0, 1}}, {{0, 8}}, {{0, 9}}, {{3, 5}}, {{3, 30}}, {{7, 1}, {8, 16}},
      {{1, 2}, {5, 100}, {105, 3}, {300, 8000}}, {{16, 64}, {200, 1}, {201, 7}},
  };
  for (const auto& ranges : cases) {
    BitsBuffer bulk, single;
    std::uint64_t end = 0;
    for (auto [first, count] : ranges) {
      bulk.push_rows(first, count);
      for (std::uint64_t r = first; r < first + count; ++r) single.push_row(r);
      end = first + count;
    }
    EXPECT_EQ(bulk.count(), single.count());
    EXPECT_EQ(bulk.last_row(), single.last_row());
    EXPECT_EQ(encode_rle(Signedness::Unsigned, std::move(bulk).finish(end + 5)),
              encode_rle(Signedness::Unsigned, std::move(single).finish(end + 5)));
  }
}

TEST(DecimalColumnToText, RunsAndThePendingValueBecomeADictionary) {
  struct Case {
    std::vector<Decimal> values;
    std::vector<std::string> texts;
    std::vector<std::uint64_t> indexes;
  };
  const Case cases[] = {
      // 2.50 is still pending when the switch comes.
      {{Decimal::from_u64(7), Decimal::from_u64(7), Decimal::from_u64(7), dec(250, 2)},
       {"7", "2.50"},
       {0, 0, 0, 1}},
      // Integer runs of both signs at their extremes: digits, a minus sign, no exponent.
      {{Decimal::from_i64(-128), Decimal::from_u64(255),
        Decimal::from_i64(std::numeric_limits<std::int64_t>::min())},
       {"-128", "255", "-9223372036854775808"},
       {0, 1, 2}},
      // Scales keep their trailing zeros and leading zero.
      {{dec(150, 2), dec(5, 3)}, {"1.50", "0.005"}, {0, 1}},
      // Equal texts apart share one entry.
      {{Decimal::from_u64(1), Decimal::from_u64(2), Decimal::from_u64(1)}, {"1", "2"}, {0, 1, 0}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    RleValueBuffer values;
    for (const Decimal& d : c.values) values.push(d);
    ValueBuffer out = decimal_column_buffer_to_text(std::move(values));
    ASSERT_EQ(out.index(), 4u);
    auto& j = std::get<JsonDictionaryForm>(out);
    EXPECT_EQ(entries(j.entries), c.texts);
    EXPECT_EQ(indexes(std::move(j.indexes)), c.indexes);
    EXPECT_EQ(j.types.bits, 4);
  }
}

TEST(DecimalColumnToText, MoreThanTheDictionaryHoldsBecomesAList) {
  struct Case {
    std::size_t in_runs;
    std::uint64_t pending;  // copies of one more value pushed last
    bool list;
  };
  const Case cases[] = {{TextDictionary::kMaxEntries, 0, false},
                        {TextDictionary::kMaxEntries + 1, 0, true},
                        {TextDictionary::kMaxEntries, 2, true},
                        {TextDictionary::kMaxEntries - 1, 1, false}};
  for (const Case& c : cases) {
    RleValueBuffer values;
    for (std::size_t i = 0; i < c.in_runs; ++i) values.push(Decimal::from_u64(i));
    if (c.pending != 0) values.push_repeated(dec(5, 1), c.pending);
    const std::size_t n = c.in_runs + c.pending;
    ValueBuffer out = decimal_column_buffer_to_text(std::move(values));
    SCOPED_TRACE(n);
    if (!c.list) {
      ASSERT_EQ(out.index(), 4u);
      EXPECT_EQ(std::get<JsonDictionaryForm>(out).entries.size(), n);
      continue;
    }
    ASSERT_EQ(out.index(), 5u);
    const auto& t = std::get<JsonTextsForm>(out);
    EXPECT_EQ(t.types.bits, 4);
    ASSERT_EQ(t.values.size(), n);
    EXPECT_EQ(t.values.at(0), "0");
    EXPECT_EQ(t.values.at(c.in_runs - 1), std::to_string(c.in_runs - 1));
    if (c.pending != 0) {
      EXPECT_EQ(t.values.at(n - 1), "0.5");
    }
  }
}

// The push that does not fit the numbers goes into the text column after the switch, with its
// own type; the collected texts are the same sequence.
TEST(DecimalColumnToText, ThePushThatSwitchesLandsInTheTextColumn) {
  ColumnBuffer b = make({num("7"), num("7"), num("7"), num("2.50"), str("\"x\"")});
  ASSERT_EQ(b.values().index(), 4u);
  auto& j = std::get<JsonDictionaryForm>(b.values());
  EXPECT_EQ(entries(j.entries), (std::vector<std::string>{"7", "2.50", "\"x\""}));
  EXPECT_EQ(indexes(std::move(j.indexes)), (std::vector<std::uint64_t>{0, 0, 0, 1, 2}));
  EXPECT_EQ(j.types.bits, 4 | 8);

  RleValueBuffer values;
  for (const Decimal& d : {Decimal::from_u64(7), Decimal::from_u64(7), dec(250, 2)}) values.push(d);
  values.finish();
  EXPECT_EQ(texts_of(collect_decimal_texts(values)), (std::vector<std::string>{"7", "7", "2.50"}));
}

}  // namespace
}  // namespace oskel::columns
