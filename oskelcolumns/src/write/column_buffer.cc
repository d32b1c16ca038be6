/*
 * Builds a column from JSON values or typed batches, keeping them in a compact form for as long as
 * they fit it. The first value picks the form: numbers, booleans, a dictionary of strings or a
 * dictionary of JSON texts. A later value that does not fit, or a full dictionary, converts
 * everything held to a wider form, ending at a plain list of JSON texts. Batch pushes skip the
 * JSON nodes and need the matching form already in place. Each push checks the row first and
 * records presence last, so values and rows stay in step. Numbers also carry bounds and order
 * statistics, which are dropped on conversion.
 */
#include "oskel/columns/write/column_buffer.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "oskel/columns/write/record_columns_builder.h"
#include "oskel/json/escape.h"
#include "oskel/json/number.h"
#include "oskel/json/unescape.h"
#include "oskel/json/utf8.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/random.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/decimal_order.h"

namespace oskel::columns {

namespace {

using json::JsonTapeKind;

std::uint64_t process_seed() {
  // Drawn once on first use and then shared, so all dictionaries of the process hash a text alike.
  static const std::uint64_t seed = platform::random_u64();
  return seed;
}

Result<void> check_utf8(std::string_view text) {
  if (auto e = json::validate_utf8(text)) return fail(json::utf8_error_value(*e));
  return {};
}

// A string node's text with its escapes resolved, checked as UTF-8.
Result<json::CowText> string_text(const JsonInput& node) {
  json::CowText text =
      node.escaped ? json::unescape_json_string(node.body()) : json::CowText(node.body());
  OSKEL_TRY(check_utf8(text.view()));
  return text;
}

// Prefers a decimal the node already carries over parsing its source again. No result means the
// node is not a number or its text gave no decimal; callers then keep it as JSON text.
std::optional<Decimal> decimal_of(const JsonInput& node) {
  if (node.kind != JsonTapeKind::Number) return std::nullopt;
  if (node.decimal != nullptr) return *node.decimal;
  auto parts = json::parse_json_decimal(node.source);
  if (!parts) return std::nullopt;
  return Decimal::from_parts(parts->coefficient, parts->scale, parts->negative);
}

std::string decimal_json(const Decimal& d) {
  std::string out;
  value::write_json_decimal(d, out);
  return out;
}

void push_index(RleValueBuffer& indexes, std::uint32_t i) { indexes.push_u64(i); }

// The order of two decimals; those of one scale and sign compare by their coefficients alone,
// most others without the general comparison.
inline std::strong_ordering order(const Decimal& a, const Decimal& b) {
  // Equal flags mean equal scale and sign, so coefficients compare directly. For negatives the
  // result is reversed: -5 has the larger coefficient than -3 but is the smaller value.
  if (a.flags() == b.flags()) {
    const std::strong_ordering magnitude = a.coefficient() <=> b.coefficient();
    return a.negative() ? 0 <=> magnitude : magnitude;
  }
  if (const std::optional<int> o = value::narrow_decimal_order(a, b)) return *o <=> 0;
  return a.compare(b);
}

// The order of the values of two canonical decimal forms: one scale and sign compare by their
// coefficients, two one-byte integers as such, any others as decimals.
inline int form_order(std::uint64_t a, std::uint64_t b) {
  // A form of 256 or more holds the coefficient above its low byte, the sign in bit 7 and the
  // scale in the low seven bits: 1.25 is 125 * 256 + 2 = 32002. A smaller form is a signed byte,
  // so 255 is -1. Equal low bytes therefore mean equal scale and sign.
  if (a >= 256 && b >= 256 && ((a ^ b) & 0xFF) == 0) {
    const std::uint64_t x = a >> 8;
    const std::uint64_t y = b >> 8;
    const int c = (x > y) - (x < y);
    return (a & 0x80) != 0 ? -c : c;
  }
  if (a < 256 && b < 256) {
    const int x = static_cast<std::int8_t>(a);
    const int y = static_cast<std::int8_t>(b);
    return (x > y) - (x < y);
  }
  const std::strong_ordering o = order(decimal_of_form(a), decimal_of_form(b));
  return o < 0 ? -1 : o > 0 ? 1 : 0;
}

// The order statistics and bounds of a numbers column after a batch of canonical forms whose
// first value it has followed already, computed on integer keys that order as the values: each
// coefficient at the batch's largest scale, signed. False, changing nothing, when a key would not
// fit 64 bits (the caller then compares the forms).
bool follow_form_keys(NumbersForm& n, std::span<const std::uint64_t> forms) {
  static constexpr std::uint64_t kPowers[] = {1,
                                              10,
                                              100,
                                              1000,
                                              10000,
                                              100000,
                                              1000000,
                                              10000000,
                                              100000000,
                                              1000000000,
                                              10000000000,
                                              100000000000,
                                              1000000000000,
                                              10000000000000,
                                              100000000000000,
                                              1000000000000000,
                                              10000000000000000,
                                              100000000000000000,
                                              1000000000000000000};
  // A one-byte form is an integer of scale 0 and magnitude at most 128.
  std::uint64_t scale = 0;
  // Starting at the largest one-byte magnitude lets the fit test below cover those forms without
  // looking at them.
  std::uint64_t widest = 128;
  for (const std::uint64_t f : forms) {
    const bool wide = f >= 256;
    scale = std::max(scale, wide ? f & 0x7F : 0);
    widest = std::max(widest, wide ? f >> 8 : 0);
  }
  // The scale is tested first because it indexes the table. Dividing the limit instead of
  // multiplying the coefficient keeps the test itself from overflowing, and passing it means each
  // coefficient times any power up to that scale fits.
  if (scale >= std::size(kPowers) ||
      widest > static_cast<std::uint64_t>(INT64_MAX) / kPowers[scale])
    return false;
  // Brings a form to the batch's scale. With 5 and 1.25 the scale is 2, so the keys are 500 and
  // 125. The batch scale is the largest, so the power's index cannot go below zero.
  const auto key = [&](std::uint64_t f) {
    if (f < 256)
      return static_cast<std::int64_t>(static_cast<std::int8_t>(f)) *
             static_cast<std::int64_t>(kPowers[scale]);
    const auto k = static_cast<std::int64_t>((f >> 8) * kPowers[scale - (f & 0x7F)]);
    return (f & 0x80) != 0 ? -k : k;
  };
  std::int64_t before = key(forms[0]);
  std::int64_t least = before;
  std::int64_t greatest = before;
  std::size_t least_at = 0;
  std::size_t greatest_at = 0;
  bool up = false;
  bool down = false;
  bool same = false;
  // The loop only gathers facts about the batch in locals; the column's statistics are changed
  // after it.
  for (std::size_t i = 1; i < forms.size(); ++i) {
    const std::int64_t k = key(forms[i]);
    up |= k > before;
    down |= k < before;
    same |= k == before;
    // The position must be chosen before `least` is updated, or the comparison would find the new
    // minimum equal to itself and keep the old position. The same holds for the greatest.
    least_at = k < least ? i : least_at;
    least = std::min(least, k);
    greatest_at = k > greatest ? i : greatest_at;
    greatest = std::max(greatest, k);
    before = k;
  }
  if (same) n.strictly = false;
  // `up` or `down` being set proves that two neighbouring keys differ, so the search below stops
  // inside the batch.
  if (n.direction == 0 && (up || down)) {
    // The first step that moves sets the direction.
    std::size_t i = 1;
    while (key(forms[i]) == key(forms[i - 1])) ++i;
    n.direction = key(forms[i]) > key(forms[i - 1]) ? 1 : 2;
  }
  // Runs after the direction is set, so a batch 3, 5, 4 on a column without one gets direction 1
  // and then loses `monotonic` through its downward step.
  if ((n.direction == 1 && down) || (n.direction == 2 && up)) n.monotonic = false;
  n.last = decimal_of_form(forms.back());
  // The keys are scaled for this batch alone, so the column's bounds are compared as decimals.
  if (const Decimal d = decimal_of_form(forms[least_at]); order(d, n.minimum) < 0) n.minimum = d;
  if (const Decimal d = decimal_of_form(forms[greatest_at]); order(d, n.maximum) > 0) n.maximum = d;
  return true;
}

// The order statistics and bounds of a numbers column after `d`, the value that follows its last.
inline void follow_number(NumbersForm& n, const Decimal& d) {
  // Must be taken before `last` is overwritten below.
  const auto c = order(d, n.last);
  if (c == 0) {
    n.strictly = false;
  } else if (c > 0) {
    // Direction 1 is rising, 2 is falling and 0 means no value has moved yet. A step against the
    // direction clears `monotonic` for good and leaves the direction as first set.
    if (n.direction == 2)
      n.monotonic = false;
    else
      n.direction = 1;
  } else {
    if (n.direction == 1)
      n.monotonic = false;
    else
      n.direction = 2;
  }
  n.last = d;
  // The previous value lies within the bounds: a larger one can only raise the maximum, a smaller
  // one only lower the minimum, an equal one neither.
  if (c < 0 && order(d, n.minimum) < 0) n.minimum = d;
  if (c > 0 && order(d, n.maximum) > 0) n.maximum = d;
}

// The entries of a dictionary walked through its index runs, in row order.
template <class F>
void walk_indexes(const TextDictionary& entries, RleValueBuffer& indexes, F&& f) {
  // Closes the pending run so that the walk sees it too; this is why the buffer is taken as
  // mutable.
  indexes.finish();
  indexes.for_each_u64([&](std::uint64_t i, std::uint64_t copies) {
    if (i >= entries.size()) panic("dictionary is valid");
    for (std::uint64_t c = 0; c < copies; ++c) f(entries.entry(i));
  });
}

}  // namespace

// ---- input nodes ----

JsonInput JsonInput::from_tape(std::string_view text, const json::JsonTapeNode& node) {
  // The node's `flag` is the value itself for a boolean and the presence of escapes for a string.
  // `source` is a view into `text`, which must outlive the input node.
  JsonInput in;
  in.kind = node.kind;
  if (node.kind == JsonTapeKind::Boolean) {
    in.boolean = node.flag != 0;
    return in;
  }
  // A null keeps no source; `json_text` supplies its literal, as it does for booleans.
  if (node.kind == JsonTapeKind::Null) return in;
  in.source = text.substr(node.start, node.length);
  in.escaped = node.kind == JsonTapeKind::String && node.flag != 0;
  return in;
}

std::string_view JsonInput::body() const {
  // A source too short to hold both quotes gives an empty body, which also keeps the subtraction
  // below from wrapping.
  if (source.size() < 2) return {};
  return source.substr(1, source.size() - 2);
}

std::string_view JsonInput::json_text() const {
  switch (kind) {
    case JsonTapeKind::Boolean: return boolean ? "true" : "false";
    case JsonTapeKind::Null: return "null";
    default: return source;
  }
}

JsonValueType JsonInput::type() const {
  switch (kind) {
    case JsonTapeKind::String: return JsonValueType::String;
    case JsonTapeKind::Number: return JsonValueType::Number;
    case JsonTapeKind::Boolean: return JsonValueType::Bool;
    case JsonTapeKind::Null: return JsonValueType::Null;
    case JsonTapeKind::Object: return JsonValueType::Object;
    case JsonTapeKind::Array: return JsonValueType::Array;
  }
  return JsonValueType::Null;
}

std::string quote_json_string(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make it grow.
  out.reserve(text.size() + 2);
  json::append_json_string(text, out);
  if (!json::is_valid_utf8(out)) panic("escaping produced invalid UTF8");
  return out;
}

// ---- dictionaries ----

std::size_t TextDictionary::Hash::operator()(std::string_view s) const noexcept {
  return static_cast<std::size_t>(XXH3_64bits_withSeed(s.data(), s.size(), seed));
}

TextDictionary::TextDictionary() : index_(0, Hash{process_seed()}) {}

std::uint32_t TextDictionary::intern(std::string_view text, bool& inserted) {
  // A known text is answered before the limit is checked, so lookups still work in a full
  // dictionary.
  if (auto it = index_.find(text); it != index_.end()) {
    inserted = false;
    return it->second;
  }
  // Indexes run from 0 to 65535. Callers test for a full dictionary before interning, as passing
  // the limit is a panic and not an error.
  if (entries_.size() > 0xFFFF) panic("dictionary keyspace is limited");
  const auto i = static_cast<std::uint32_t>(entries_.size());
  entries_.emplace_back(text);
  // The key views the stored entry and not the caller's text, which may be gone after the call.
  // Stored text must therefore stay in place while it is indexed.
  index_.emplace(std::string_view(entries_.back()), i);
  inserted = true;
  return i;
}

// ---- conversions ----

namespace {

JsonDictionaryForm booleans_to_json_dictionary(const BooleansForm& b) {
  JsonDictionaryForm out;
  out.types = JsonValueTypes::of(JsonValueType::Bool);
  // Entries are numbered by first appearance: true, false, true gives the entries `true` and
  // `false` with the indexes 0, 1, 0.
  for (std::uint8_t v : b.values) {
    bool inserted = false;
    push_index(out.indexes, out.entries.intern(v != 0 ? "true" : "false", inserted));
  }
  return out;
}

JsonDictionaryForm string_dictionary_to_json(StringDictionaryForm& s) {
  // The indexes move over unchanged, so the rewrite below must leave each entry at its position.
  // Quoting keeps different texts different, so no two entries merge.
  JsonDictionaryForm out{std::move(s.entries), std::move(s.indexes),
                         JsonValueTypes::of(JsonValueType::String)};
  out.entries.rewrite([](std::string_view text) { return quote_json_string(text); });
  return out;
}

TextList dictionary_to_texts(const TextDictionary& entries, RleValueBuffer& indexes) {
  TextList out;
  // Each run is written out in full: the entries a, b with indexes 0, 0, 1 give a, a, b.
  walk_indexes(entries, indexes, [&](std::string_view text) { out.push(text); });
  return out;
}

JsonTextsForm strings_to_json_texts(const StringsForm& s) {
  JsonTextsForm out;
  out.types = JsonValueTypes::of(JsonValueType::String);
  for (std::size_t i = 0; i < s.values.size(); ++i)
    out.values.push(quote_json_string(s.values.at(i)));
  return out;
}

}  // namespace

// ---- decimal columns as text columns ----

TextList collect_decimal_texts(const RleValueBuffer& values) {
  TextList out;
  // The text is made once per run and pushed for each copy.
  values.for_each([&](const Decimal& d, std::uint64_t copies) {
    const std::string text = decimal_json(d);
    for (std::uint64_t c = 0; c < copies; ++c) out.push(text);
  });
  return out;
}

ValueBuffer decimal_column_buffer_to_text(RleValueBuffer values) {
  // The pending value is a value too: it joins the runs before they are counted.
  values.finish();
  // The test counts rows, not distinct values. A column with no more rows than the dictionary has
  // entries cannot overfill it even when all its values differ, so interning below needs no check
  // for a full dictionary.
  if (values.value_count() > TextDictionary::kMaxEntries)
    return JsonTextsForm{collect_decimal_texts(values), JsonValueTypes::of(JsonValueType::Number)};
  JsonDictionaryForm out;
  out.types = JsonValueTypes::of(JsonValueType::Number);
  values.for_each([&](const Decimal& d, std::uint64_t copies) {
    bool inserted = false;
    const std::uint32_t i = out.entries.intern(decimal_json(d), inserted);
    out.indexes.push_repeated(Decimal::from_u64(i), copies);
  });
  return out;
}

// ---- buffers ----

Result<ColumnBuffer> ColumnBuffer::create(std::uint64_t row, const JsonInput& node) {
  ColumnBuffer b;
  switch (node.kind) {
    case JsonTapeKind::String: b.values_.emplace<StringDictionaryForm>(); break;
    case JsonTapeKind::Boolean: b.values_.emplace<BooleansForm>(); break;
    case JsonTapeKind::Number:
      // The first number is stored here and not through `push_value`, because following a number
      // compares it with `last` and the bounds, which do not exist yet.
      if (auto d = decimal_of(node)) {
        NumbersForm n;
        n.values.push(*d);
        n.minimum = n.maximum = n.last = *d;
        b.values_ = std::move(n);
        b.presence_.push_row(row);
        return b;
      }
      // A number without a decimal is kept as its JSON text.
      b.values_.emplace<JsonDictionaryForm>();
      break;
    // Nulls, objects and arrays have no form of their own and start as JSON texts.
    default: b.values_.emplace<JsonDictionaryForm>(); break;
  }
  OSKEL_TRY(b.push_value(node));
  b.presence_.push_row(row);
  return b;
}

Result<void> ColumnBuffer::row_refused(std::uint64_t row) const {
  return fail(RecordColumnsError::row_not_after_last(row, presence_.last_row()).to_error());
}

Result<void> ColumnBuffer::push(std::uint64_t row, const JsonInput& node) {
  OSKEL_TRY(check_row(row));
  // This can fail on invalid UTF-8, possibly after the form has changed but before a value is
  // added. Presence is recorded only afterwards, so a failed push adds no row.
  OSKEL_TRY(push_value(node));
  presence_.push_row(row);
  return {};
}

Result<void> ColumnBuffer::push_repeated(std::uint64_t row, std::uint64_t count,
                                         const JsonInput& node) {
  if (count == 0) return {};
  // The first copy takes the normal path, which checks the row and the value and settles the form;
  // the other copies can then repeat what was stored.
  OSKEL_TRY(push(row, node));
  std::uint64_t next = row + 1;
  std::uint64_t left = count - 1;
  // A dictionary filled up by the value turns into a list at the next push: that push goes the
  // long way.
  while (left != 0 && (values_.index() == 2 || values_.index() == 4) && !dictionary_open()) {
    // Such a push finds the dictionary full and moves to a list form, which ends the loop, and the
    // remaining copies are appended in bulk.
    OSKEL_TRY(push(next++, node));
    --left;
  }
  if (left == 0) return {};
  repeat_last(left);
  presence_.push_rows(next, left);
  return {};
}

std::optional<std::uint32_t> ColumnBuffer::last_index() const {
  // Alternatives 2 and 4 are the string and JSON dictionaries; the other forms hold no indexes.
  if (values_.index() != 2 && values_.index() != 4) return std::nullopt;
  if (presence_.count() == 0) return std::nullopt;
  return last_index_;
}

std::pair<RleValueBuffer*, std::size_t> ColumnBuffer::open_dictionary_indexes() {
  // The returned pointer leads into `values_`, so it holds only until the form changes.
  if (!dictionary_open()) panic("an index is pushed into an open dictionary");
  if (auto* s = std::get_if<StringDictionaryForm>(&values_)) {
    return {&s->indexes, s->entries.size()};
  }
  auto& j = std::get<JsonDictionaryForm>(values_);
  return {&j.indexes, j.entries.size()};
}

Result<void> ColumnBuffer::push_index_repeated(std::uint64_t row, std::uint64_t count,
                                               std::uint32_t index) {
  if (count == 0) return {};
  OSKEL_TRY(check_row(row));
  const auto [indexes, size] = open_dictionary_indexes();
  // Only entries already interned may be named: with three entries, the indexes 0 to 2 are
  // accepted.
  if (index >= size) panic("dictionary is valid");
  indexes->push_repeated(Decimal::from_u64(index), count);
  last_index_ = index;
  presence_.push_rows(row, count);
  return {};
}

Result<void> ColumnBuffer::push_indexes(std::uint64_t row, std::span<const std::uint64_t> indexes) {
  if (indexes.empty()) return {};
  OSKEL_TRY(check_row(row));
  const auto [buffer, size] = open_dictionary_indexes();
  // All indexes are checked before the first is stored, and the bound also makes the narrowing
  // cast of the last one lossless.
  for (std::uint64_t i : indexes)
    if (i >= size) panic("dictionary is valid");
  buffer->push_u64_values(indexes);
  last_index_ = static_cast<std::uint32_t>(indexes.back());
  presence_.push_rows(row, indexes.size());
  return {};
}

// Batch pushes do not convert the column, so calling one on another form is a panic.
NumbersForm& ColumnBuffer::numbers_for_batch() {
  auto* n = std::get_if<NumbersForm>(&values_);
  if (n == nullptr) panic("numbers are pushed into a numbers column");
  return *n;
}

Result<void> ColumnBuffer::push_numbers(std::uint64_t row, std::span<const Decimal> values) {
  if (values.empty()) return {};
  OSKEL_TRY(check_row(row));
  NumbersForm* n = &numbers_for_batch();
  n->values.push_values(values);
  for (const Decimal& d : values) follow_number(*n, d);
  presence_.push_rows(row, values.size());
  return {};
}

Result<void> ColumnBuffer::push_whole_numbers(std::uint64_t row,
                                              std::span<const std::uint64_t> values) {
  if (values.empty()) return {};
  OSKEL_TRY(check_row(row));
  NumbersForm* n = &numbers_for_batch();
  n->values.push_u64_values(values);
  // The first value against the last held, which may be of any scale or sign; the rest against
  // each other as integers, with the bounds met once for the batch's least and greatest (a value
  // below the minimum is below the last value too, so only the comparison with the bound counts).
  follow_number(*n, Decimal::from_u64(values[0]));
  // The statistics are copied only after the first value has been followed, so they include its
  // step from the old last value. With last 7 and the batch 9, 9, 4, that step sets direction 1,
  // the equal pair clears `strictly`, the drop clears `monotonic`, and the batch's bounds are 4
  // and 9.
  std::uint64_t least = values[0];
  std::uint64_t greatest = values[0];
  bool strictly = n->strictly;
  bool monotonic = n->monotonic;
  std::uint8_t direction = n->direction;
  for (std::size_t i = 1; i < values.size(); ++i) {
    const std::uint64_t a = values[i - 1];
    const std::uint64_t b = values[i];
    least = std::min(least, b);
    greatest = std::max(greatest, b);
    if (b == a) {
      strictly = false;
    } else {
      // Equal neighbours never reach this point, so a flat start leaves the direction open for the
      // first real step.
      const std::uint8_t way = b > a ? 1 : 2;
      if (direction == 0) direction = way;
      if (direction != way) monotonic = false;
    }
  }
  n->strictly = strictly;
  n->monotonic = monotonic;
  n->direction = direction;
  n->last = Decimal::from_u64(values.back());
  if (const Decimal d = Decimal::from_u64(least); order(d, n->minimum) < 0) n->minimum = d;
  if (const Decimal d = Decimal::from_u64(greatest); order(d, n->maximum) > 0) n->maximum = d;
  presence_.push_rows(row, values.size());
  return {};
}

Result<void> ColumnBuffer::push_decimal_forms(std::uint64_t row,
                                              std::span<const std::uint64_t> forms) {
  if (forms.empty()) return {};
  OSKEL_TRY(check_row(row));
  NumbersForm* n = &numbers_for_batch();
  n->values.push_decimal_forms(forms);
  // As `push_whole_numbers` does, the batch compared within itself on its forms.
  follow_number(*n, decimal_of_form(forms[0]));
  // On success the statistics are complete and only presence is left. On refusal nothing has
  // changed, so the loop below starts from the state left by the first value.
  if (follow_form_keys(*n, forms)) {
    presence_.push_rows(row, forms.size());
    return {};
  }
  std::uint64_t least = forms[0];
  std::uint64_t greatest = forms[0];
  bool strictly = n->strictly;
  bool monotonic = n->monotonic;
  std::uint8_t direction = n->direction;
  for (std::size_t i = 1; i < forms.size(); ++i) {
    const std::uint64_t a = forms[i - 1];
    const std::uint64_t b = forms[i];
    // The sign is that of the step from `a` to `b`: positive means the column rises.
    const int c = form_order(b, a);
    if (c == 0) {
      strictly = false;
      // An equal value cannot move a bound.
      continue;
    }
    const std::uint8_t way = c > 0 ? 1 : 2;
    if (direction == 0) direction = way;
    if (direction != way) monotonic = false;
    // A bound that is the value before is passed by a value that passes that one.
    if (c < 0 && (least == a || form_order(b, least) < 0)) least = b;
    // In a rising batch the value before is the greatest so far, so the second comparison is
    // skipped at each step.
    if (c > 0 && (greatest == a || form_order(b, greatest) > 0)) greatest = b;
  }
  n->strictly = strictly;
  n->monotonic = monotonic;
  n->direction = direction;
  n->last = decimal_of_form(forms.back());
  if (const Decimal d = decimal_of_form(least); order(d, n->minimum) < 0) n->minimum = d;
  if (const Decimal d = decimal_of_form(greatest); order(d, n->maximum) > 0) n->maximum = d;
  presence_.push_rows(row, forms.size());
  return {};
}

void ColumnBuffer::repeat_last(std::uint64_t count) {
  // Needs at least one stored value, since each form repeats its last one. The caller records the
  // presence of the new rows.
  switch (values_.index()) {
    case 0: {
      // An equal value: the order is no longer strict, the bounds stay.
      auto& n = std::get<NumbersForm>(values_);
      // Direction and `monotonic` stay as they are, because an equal step goes neither way.
      n.values.push_repeated(n.last, count);
      n.strictly = false;
      return;
    }
    case 1: {
      auto& b = std::get<BooleansForm>(values_);
      b.values.insert(b.values.end(), static_cast<std::size_t>(count), b.values.back());
      return;
    }
    case 2:
      std::get<StringDictionaryForm>(values_).indexes.push_repeated(Decimal::from_u64(last_index_),
                                                                    count);
      return;
    case 3: {
      TextList& t = std::get<StringsForm>(values_).values;
      // Copied because pushing may move the list's storage, which would leave a view of its own
      // text dangling.
      const std::string last(t.at(t.size() - 1));
      for (std::uint64_t c = 0; c < count; ++c) t.push(last);
      return;
    }
    case 4:
      std::get<JsonDictionaryForm>(values_).indexes.push_repeated(Decimal::from_u64(last_index_),
                                                                  count);
      return;
    default: {
      TextList& t = std::get<JsonTextsForm>(values_).values;
      const std::string last(t.at(t.size() - 1));
      for (std::uint64_t c = 0; c < count; ++c) t.push(last);
      return;
    }
  }
}

Result<void> ColumnBuffer::push_value(const JsonInput& node) {
  // Each pass either stores the value or fails, or converts the column and tries again.
  // Conversions only go to later forms, numbers and booleans to JSON texts, strings to a list or
  // to JSON texts, and the last form takes any kind of node, so the loop ends.
  for (;;) {
    switch (values_.index()) {
      case 0: {
        auto& n = std::get<NumbersForm>(values_);
        if (auto d = decimal_of(node)) {
          n.values.push(*d);
          follow_number(n, *d);
          return {};
        }
        // The bounds and order statistics go with the numbers form.
        ValueBuffer texts = decimal_column_buffer_to_text(std::move(n.values));
        // The new form is built completely before the assignment, because `n` lives inside
        // `values_` and is destroyed by it.
        values_ = std::move(texts);
        continue;
      }
      case 1: {
        auto& b = std::get<BooleansForm>(values_);
        if (node.kind == JsonTapeKind::Boolean) {
          b.values.push_back(node.boolean ? 1 : 0);
          return {};
        }
        JsonDictionaryForm j = booleans_to_json_dictionary(b);
        values_ = std::move(j);
        continue;
      }
      case 2: {
        auto& s = std::get<StringDictionaryForm>(values_);
        // The kind is tested before fullness. A full string dictionary that meets a number thus
        // becomes a JSON dictionary first, and the next pass, finding that one full as well, turns
        // it into a list.
        if (node.kind != JsonTapeKind::String) {
          JsonDictionaryForm j = string_dictionary_to_json(s);
          values_ = std::move(j);
          continue;
        }
        // Being full is enough to convert, even if this text is already an entry. `push_repeated`
        // relies on this when it sends the copies after a filling value through `push`.
        if (s.entries.full()) {
          StringsForm direct{dictionary_to_texts(s.entries, s.indexes)};
          values_ = std::move(direct);
          continue;
        }
        // Strings are stored here without quotes and with escapes resolved; the quotes come back
        // if the column turns into JSON texts.
        const json::CowText text = OSKEL_TRY(string_text(node));
        bool inserted = false;
        last_index_ = s.entries.intern(text.view(), inserted);
        push_index(s.indexes, last_index_);
        return {};
      }
      case 3: {
        auto& s = std::get<StringsForm>(values_);
        if (node.kind != JsonTapeKind::String) {
          JsonTextsForm t = strings_to_json_texts(s);
          values_ = std::move(t);
          continue;
        }
        const json::CowText text = OSKEL_TRY(string_text(node));
        s.values.push(text.view());
        return {};
      }
      case 4: {
        auto& j = std::get<JsonDictionaryForm>(values_);
        if (j.entries.full()) {
          JsonTextsForm t{dictionary_to_texts(j.entries, j.indexes), j.types};
          values_ = std::move(t);
          continue;
        }
        // JSON forms keep the source text as written, so 1 and 1.0 become two entries.
        const std::string_view text = node.json_text();
        OSKEL_TRY(check_utf8(text));
        bool inserted = false;
        const std::uint32_t i = j.entries.intern(text, inserted);
        // A JSON text determines its own type, so a text seen before cannot add a new one.
        if (inserted) j.types.add(node.type());
        push_index(j.indexes, i);
        last_index_ = i;
        return {};
      }
      default: {
        auto& t = std::get<JsonTextsForm>(values_);
        const std::string_view text = node.json_text();
        OSKEL_TRY(check_utf8(text));
        // A list does not tell new texts from repeated ones, so the type is added for each value.
        t.types.add(node.type());
        t.values.push(text);
        return {};
      }
    }
  }
}

}  // namespace oskel::columns
