#pragma once

// The values of one column of a column span being built: one value per row that has one, in row
// order, and the set of those rows. The values are kept in the cheapest of six forms that still
// holds everything given so far; the first value that does not fit moves the buffer to a more
// general form (never back):
//
//   Numbers          -> JsonDictionary, or JsonTexts above 65,531 values (a value that is not a
//                       number held as a decimal)
//   Booleans         -> JsonDictionary (a value that is not a boolean)
//   StringDictionary -> JsonDictionary (a value that is not a string), Strings (a string while
//                       65,531 entries are held)
//   Strings          -> JsonTexts (a value that is not a string)
//   JsonDictionary   -> JsonTexts (any value while 65,531 entries are held)
//
// Dictionary indexes count from 0 in order of first appearance and always fit 16 bits. Every
// text held is valid UTF-8: a push whose text is not fails with the UTF-8 error and leaves the
// buffer's values and rows as they were (a conversion made by the same push stays).

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/columns/write/rle_value_buffer.h"
#include "oskel/json/tape.h"
#include "oskel/std/error.h"

namespace oskel::columns {

// One node of a parsed document, as the column writers take it.
struct JsonInput {
  json::JsonTapeKind kind = json::JsonTapeKind::Null;
  // The node's source text: a string with its quotation marks (escapes as written), a number's
  // token, an object's or array's brackets and contents.
  std::string_view source;
  bool escaped = false;  // a string whose body holds escapes
  bool boolean = false;
  // A number already read as a decimal (a value read back from a column): the one `source`
  // parses to, taken instead of parsing it again.
  const value::Decimal* decimal = nullptr;

  static JsonInput from_tape(std::string_view text, const json::JsonTapeNode& node);
  static JsonInput string(std::string_view quoted, bool escaped) {
    return {json::JsonTapeKind::String, quoted, escaped, false};
  }
  static JsonInput number(std::string_view token) { return {json::JsonTapeKind::Number, token}; }
  static JsonInput boolean_value(bool b) { return {json::JsonTapeKind::Boolean, {}, false, b}; }
  static JsonInput null() { return {}; }

  // A string's body, between the quotation marks.
  std::string_view body() const;
  // The node as JSON text: a string's source with its quotes, a number's token, "true",
  // "false", "null", a container's source.
  std::string_view json_text() const;
  JsonValueType type() const;
};

// The JSON string text of a text: quoted, with the JSON writer's escapes.
std::string quote_json_string(std::string_view text);

// Texts keyed by their bytes in order of first appearance (at most 65,531 entries).
class TextDictionary {
 public:
  static constexpr std::size_t kMaxEntries = 65531;

  TextDictionary();
  // The map's keys view the entries: a copy would view the original's.
  TextDictionary(const TextDictionary&) = delete;
  TextDictionary& operator=(const TextDictionary&) = delete;
  TextDictionary(TextDictionary&&) = default;
  TextDictionary& operator=(TextDictionary&&) = default;
  std::size_t size() const { return entries_.size(); }
  bool full() const { return entries_.size() >= kMaxEntries; }
  // The index of the text, inserting it when new; sets `inserted`.
  std::uint32_t intern(std::string_view text, bool& inserted);
  std::string_view entry(std::size_t i) const { return entries_[i]; }
  const std::deque<std::string>& entries() const { return entries_; }
  // Replaces every entry by f(entry), keeping the indexes (the results must be distinct).
  template <class F>
  void rewrite(F&& f);

 private:
  struct Hash {
    std::uint64_t seed;
    std::size_t operator()(std::string_view s) const noexcept;
  };
  std::deque<std::string> entries_;  // stable addresses: the map's keys view them
  boost::unordered_flat_map<std::string_view, std::uint32_t, Hash> index_;
};

// Texts back to back with their end offsets, one per value.
struct TextList {
  std::string bytes;
  std::vector<std::uint64_t> ends;

  std::size_t size() const { return ends.size(); }
  std::string_view at(std::size_t i) const {
    const std::uint64_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(start, ends[i] - start);
  }
  void push(std::string_view text) {
    bytes.append(text);
    ends.push_back(bytes.size());
  }
};

struct NumbersForm {
  RleValueBuffer values;
  Decimal minimum;
  Decimal maximum;
  Decimal last;
  bool strictly = true;
  bool monotonic = true;
  std::uint8_t direction = 0;  // 0 none, 1 increasing, 2 decreasing
};
struct BooleansForm {
  std::vector<std::uint8_t> values;
};
struct StringDictionaryForm {
  TextDictionary entries;
  RleValueBuffer indexes;
};
struct StringsForm {
  TextList values;
};
struct JsonDictionaryForm {
  TextDictionary entries;
  RleValueBuffer indexes;
  JsonValueTypes types;
};
struct JsonTextsForm {
  TextList values;
  JsonValueTypes types;
};

// The six forms, in this order.
using ValueBuffer = std::variant<NumbersForm, BooleansForm, StringDictionaryForm, StringsForm,
                                 JsonDictionaryForm, JsonTextsForm>;

// The JSON text of every value of a decimal run buffer, in value order (a repeat once per copy).
TextList collect_decimal_texts(const RleValueBuffer& values);

// The text column that replaces a numbers column receiving a value that is not a decimal: a
// JsonDictionary of the values' JSON texts (the first text index 0, indexes in value order), or
// JsonTexts when more than 65,531 values are held (the pending value counted); either with the
// type set {number}. The caller adds the new value's own type when it pushes it.
ValueBuffer decimal_column_buffer_to_text(RleValueBuffer values);

class ColumnBuffer {
 public:
  // A buffer whose first form suits the node (string: StringDictionary; number held as a decimal:
  // Numbers; boolean: Booleans; anything else: JsonDictionary) holding it at `row`; the push's
  // error when it fails.
  static Result<ColumnBuffer> create(std::uint64_t row, const JsonInput& node);

  // Adds the node's value at `row`, which must be above every row pushed before: a second value
  // for the same row (or an earlier one) is refused with an error, never stored.
  Result<void> push(std::uint64_t row, const JsonInput& node);
  // The same as `push` of the node at rows `row` .. `row + count - 1` in turn (`count` at least
  // 1): the node is taken in once, its copies added as a run.
  Result<void> push_repeated(std::uint64_t row, std::uint64_t count, const JsonInput& node);

  // The value forms as held in `values()`.
  std::size_t form() const { return values_.index(); }
  // Whether the buffer is a dictionary form (StringDictionary or JsonDictionary) that takes its
  // next value by looking it up, not by turning into a list first.
  bool dictionary_open() const {
    if (const auto* s = std::get_if<StringDictionaryForm>(&values_)) return !s->entries.full();
    if (const auto* j = std::get_if<JsonDictionaryForm>(&values_)) return !j->entries.full();
    return false;
  }
  // The dictionary index of the value pushed last, when the buffer is a dictionary form.
  std::optional<std::uint32_t> last_index() const;
  // The same as `push_repeated` of a value the dictionary already holds at `index`; requires
  // `dictionary_open()` and an index below the dictionary's size.
  Result<void> push_index_repeated(std::uint64_t row, std::uint64_t count, std::uint32_t index);
  // The same as `push_index_repeated` of one row for each index in turn, at rows `row` onwards;
  // the same requirements.
  Result<void> push_indexes(std::uint64_t row, std::span<const std::uint64_t> indexes);
  // The same as `push` of a number node holding each decimal in turn, at rows `row` onwards;
  // requires the numbers form (`form()` 0).
  Result<void> push_numbers(std::uint64_t row, std::span<const Decimal> values);
  // The same for whole numbers below 2^64, each pushed as the decimal `Decimal::from_u64` makes.
  Result<void> push_whole_numbers(std::uint64_t row, std::span<const std::uint64_t> values);
  // The same for decimals given as canonical binary forms (`canonical_decimal_form`), each pushed
  // as its `decimal_of_form`.
  Result<void> push_decimal_forms(std::uint64_t row, std::span<const std::uint64_t> forms);

  const ValueBuffer& values() const { return values_; }
  ValueBuffer& values() { return values_; }
  const BitsBuffer& presence() const { return presence_; }
  BitsBuffer& presence() { return presence_; }
  // The number of values held.
  std::uint64_t count() const { return presence_.count(); }

 private:
  ColumnBuffer() = default;
  Result<void> push_value(const JsonInput& node);

  Result<void> check_row(std::uint64_t row) const {
    if (presence_.count() != 0 && row <= presence_.last_row()) [[unlikely]]
      return row_refused(row);
    return {};
  }
  Result<void> row_refused(std::uint64_t row) const;
  // The numbers this column holds, for a batch of numbers (stops the program when the column is
  // not a numbers column).
  NumbersForm& numbers_for_batch();
  // Adds `count` more copies of the value pushed last.
  void repeat_last(std::uint64_t count);
  // The index runs of the open dictionary this column is and its entry count (stops the program
  // when the column is not one).
  std::pair<RleValueBuffer*, std::size_t> open_dictionary_indexes();

  BitsBuffer presence_;
  ValueBuffer values_;
  std::uint32_t last_index_ = 0;  // of a dictionary form: the index pushed last
};

// ---- template bodies ----

template <class F>
void TextDictionary::rewrite(F&& f) {
  index_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    entries_[i] = f(std::string_view(entries_[i]));
    index_.emplace(std::string_view(entries_[i]), static_cast<std::uint32_t>(i));
  }
}

}  // namespace oskel::columns
