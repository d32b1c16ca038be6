/*
 * Turns one column's gathered values into the layout it is written in: numbers, splits (one row
 * bitmap per distinct value), a dictionary, or plain texts with lengths. `encode_column_buffer`
 * settles which rows are present, then picks an encoder by the form the values were gathered in;
 * the dictionary form chooses among three layouts by its number of distinct values. The result
 * owns its bytes: each encoder hands finished streams to `keep` and stores the returned spans in
 * the column description, so the two must stay together. Run buffers have to be finished before
 * `encode_rle` reads them, since a value still pending is in no run.
 */
#include "oskel/columns/write/encode_column.h"

#include <array>
#include <string>

#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "oskel/value/json/write.h"

namespace oskel::columns {

namespace {

// The present rows in ascending order: every row below the row count, or the set bits of a
// finished bitmap.
class PresentRows {
 public:
  // Keeps a pointer into the caller's optional, so the bitmap must outlive this object and stay
  // unchanged while rows are drawn.
  PresentRows(const std::optional<RleValueBuffer>& bitmap, std::uint64_t row_count)
      : bitmap_(bitmap ? &*bitmap : nullptr), row_count_(row_count) {}

  std::optional<std::uint64_t> next() {
    if (bitmap_ == nullptr) {
      if (dense_ >= row_count_) return std::nullopt;
      return dense_++;
    }
    // A loop, because a byte taken from a singles run may itself be zero and hold no row.
    while (bits_ == 0) {
      if (!next_byte()) return std::nullopt;
    }
    // The lowest set bit is the next row, and the line after clears it. With `base_` 24 and the
    // byte 0x14, the calls give row 26 (leaving 0x10), then row 28 (leaving 0).
    const unsigned bit = static_cast<unsigned>(__builtin_ctz(bits_));
    bits_ = static_cast<std::uint8_t>(bits_ & (bits_ - 1));
    return base_ + bit;
  }

 private:
  // Moves to the next bitmap byte (whole runs of zero bytes at once).
  bool next_byte() {
    const auto& runs = bitmap_->runs();
    for (;;) {
      // `started_` tells that `base_` still belongs to the byte handed out before, so it has to
      // move on by 8 rows first.
      if (started_) base_ += 8;
      started_ = true;
      if (run_ >= runs.size()) return false;
      if (const auto* rep = std::get_if<RleRepeatRun>(&runs[run_])) {
        if (rep->value.is_zero()) {
          // `base_` now stands at the first byte after the zero run, so `started_` is cleared to
          // keep the next turn from adding 8 again. A bitmap that opens with three zero bytes
          // gives its fourth byte `base_` 24.
          base_ += 8 * std::uint64_t{rep->count};
          started_ = false;
          ++run_;
          continue;
        }
        // A repeat run hands out the same byte `count` times; `within_` counts the copies and
        // returns to 0 when the run is left, as the next run relies on.
        bits_ = static_cast<std::uint8_t>(rep->value.coefficient());
        if (++within_ == rep->count) {
          within_ = 0;
          ++run_;
        }
        return true;
      }
      const auto& s = std::get<RleSinglesRun>(runs[run_]);
      bits_ = static_cast<std::uint8_t>(s.u64_at(within_));
      if (++within_ == s.count) {
        within_ = 0;
        ++run_;
      }
      return true;
    }
  }

  const RleValueBuffer* bitmap_;
  std::uint64_t row_count_;
  std::uint64_t dense_ = 0;
  std::size_t run_ = 0;
  std::uint64_t within_ = 0;
  std::uint64_t base_ = 0;
  bool started_ = false;
  std::uint8_t bits_ = 0;
};

// A minimum or maximum as 16 little-endian bytes, in the same binary form as the column's values.
// `decimal_binary_form` panics when the value does not fit `s`, so the class must cover both
// bounds.
std::array<std::uint8_t, 16> bound(const Decimal& v, Signedness s) {
  std::array<std::uint8_t, 16> out{};
  store_u128_le(out.data(), decimal_binary_form(v, s));
  return out;
}

// No bitmap means that every row has a value. Otherwise `count` is the number of set bits, not of
// rows, and `presence` must be finished already.
std::optional<bytes::EncodedBits> presence_bits(EncodedColumnData& out,
                                                const std::optional<RleValueBuffer>& presence,
                                                std::uint64_t count) {
  if (!presence) return std::nullopt;
  return bytes::EncodedBits{count, out.keep(encode_rle(Signedness::Unsigned, *presence))};
}

// One distinct value of a split column: its JSON text and the rows that hold it, pushed in
// ascending order.
struct SplitValue {
  std::string text;
  BitsBuffer rows;
};

// The split of values given row by row (`value_of` yields the index of each present row's value
// in order).
EncodedColumnData make_split(std::vector<SplitValue>& values, std::uint64_t row_count) {
  EncodedColumnData out;
  bytes::EncodedSplitColumn split;
  for (SplitValue& v : values) {
    const std::uint64_t count = v.rows.count();
    // A value no row holds gets no split, so a boolean column of only true values has one split,
    // not two.
    if (count == 0) continue;
    bytes::EncodedSplitColumn::Split part{std::move(v.text), std::nullopt, count};
    // A value held by every row needs no bitmap. In four rows true, true, false, true, the split
    // of false gets the bits 0x04 and that of true 0x0B. The test is against all rows, not the
    // present ones, so absent rows still lead to a bitmap.
    if (count != row_count) {
      RleValueBuffer bits = std::move(v.rows).finish(row_count);
      part.bits = out.keep(encode_rle(Signedness::Unsigned, bits));
    }
    split.splits.push_back(std::move(part));
  }
  out.column() = std::move(split);
  return out;
}

EncodedColumnData encode_booleans(const BooleansForm& form, std::uint64_t row_count,
                                  const std::optional<RleValueBuffer>& presence) {
  std::vector<SplitValue> parts(2);
  parts[0].text = "false";
  parts[1].text = "true";
  PresentRows rows(presence, row_count);
  // `form.values` has one byte for each present row, and the n-th byte belongs to the n-th row
  // `PresentRows` yields. Any byte other than 0 counts as true.
  for (std::uint8_t b : form.values) {
    auto row = rows.next();
    if (!row) panic("a boolean column holds more values than present rows");
    parts[b != 0 ? 1 : 0].rows.push_row(*row);
  }
  return make_split(parts, row_count);
}

EncodedColumnData encode_direct(const TextList& texts, std::optional<JsonValueTypes> types,
                                std::uint64_t count,
                                const std::optional<RleValueBuffer>& presence) {
  EncodedColumnData out;
  RleValueBuffer lengths;
  std::uint64_t start = 0;
  // `ends` holds running end offsets, so each length is the distance from the end before: ends 2,
  // 2, 5 give lengths 2, 0, 3. An empty text keeps its place as a length of 0.
  for (std::uint64_t end : texts.ends) {
    lengths.push_u64(end - start);
    start = end;
  }
  // Moves the last pending length into a run; without it the stream would lack the lengths at its
  // end.
  lengths.finish();
  bytes::EncodedDirectTextColumn c;
  c.presence = presence_bits(out, presence, count);
  c.lengths = out.keep(encode_rle(Signedness::Unsigned, lengths));
  c.text = out.keep(std::vector<std::uint8_t>(texts.bytes.begin(), texts.bytes.end()));
  c.count = count;
  if (types) c.types = types->bits;
  out.column() = std::move(c);
  return out;
}

// The choice of a dictionary form's encoding by its number of distinct values.
EncodedColumnData encode_dictionary(const TextDictionary& entries, RleValueBuffer& indexes,
                                    std::optional<JsonValueTypes> types, std::uint64_t count,
                                    std::uint64_t row_count,
                                    const std::optional<RleValueBuffer>& presence) {
  indexes.finish();
  const std::uint64_t distinct = entries.size();
  // With more than four fifths of the values distinct, the texts are written out in row order
  // instead. The division rounds down: of 10 values, 9 distinct ones go direct and 8 stay a
  // dictionary. A single value also goes direct, as 1 * 4 / 5 is 0.
  if (distinct > count * 4 / 5) {
    TextList texts;
    // Puts back the text of each value from its index; the copies of a repeated index become that
    // many equal texts.
    indexes.for_each_u64([&](std::uint64_t i, std::uint64_t copies) {
      if (i >= distinct) panic("dictionary is valid");
      for (std::uint64_t c = 0; c < copies; ++c) texts.push(entries.entry(i));
    });
    return encode_direct(texts, types, count, presence);
  }
  // Four or more distinct values keep the dictionary: the entries' bytes joined in index order,
  // one length per entry, and one index per present row.
  if (distinct > 3) {
    EncodedColumnData out;
    RleValueBuffer lengths;
    std::vector<std::uint8_t> text;
    for (const std::string& e : entries.entries()) {
      lengths.push_u64(e.size());
      text.insert(text.end(), e.begin(), e.end());
    }
    lengths.finish();
    bytes::EncodedDictionaryColumn c;
    c.presence = presence_bits(out, presence, count);
    // `offsets` carries the indexes of the entries, one per value, not positions in the text.
    c.offsets = out.keep(encode_rle(Signedness::Unsigned, indexes));
    c.lengths = out.keep(encode_rle(Signedness::Unsigned, lengths));
    c.text = out.keep(std::move(text));
    c.count = count;
    c.distinct = distinct;
    if (types) c.types = types->bits;
    out.column() = std::move(c);
    return out;
  }
  std::vector<SplitValue> parts(distinct);
  // At most three distinct values become a split, whose texts are JSON. Entries that come with
  // types are used as they stand; plain strings are quoted here.
  for (std::size_t i = 0; i < distinct; ++i)
    parts[i].text = types ? std::string(entries.entry(i)) : quote_json_string(entries.entry(i));
  PresentRows rows(presence, row_count);
  indexes.for_each_u64([&](std::uint64_t i, std::uint64_t copies) {
    if (i >= distinct) panic("dictionary is valid");
    for (std::uint64_t c = 0; c < copies; ++c) {
      auto row = rows.next();
      if (!row) panic("a dictionary column holds more values than present rows");
      parts[i].rows.push_row(*row);
    }
  });
  return make_split(parts, row_count);
}

}  // namespace

// The span points at the vector's heap block, which stays where it is when the vector object is
// moved, so earlier spans outlast later calls and a move of the whole result.
std::span<const std::uint8_t> EncodedColumnData::keep(std::vector<std::uint8_t> bytes) {
  storage_.push_back(std::move(bytes));
  return storage_.back();
}

// `s` may differ from the class the runs were gathered in; the writer then forms each value anew
// in `s`.
std::vector<std::uint8_t> encode_rle(Signedness s, const RleValueBuffer& runs) {
  // Reserved once: a stream of a large column grown step by step is copied at every step and
  // touches twice its size in fresh memory.
  std::vector<std::uint8_t> out;
  out.reserve(rle_runs_size_bound(s, runs.runs()));
  write_rle_runs(s, runs.runs(), out);
  return out;
}

// `direction` is 0 before any change, 1 for rising and 2 for falling. The strict results are
// reached by a cast, so their enumerators must have the values 2 and 4; reordering that enum
// breaks this line. A direction above 2 reads entry 0 of the weak table rather than past its end.
Monotonicity monotonicity_of(bool monotonic, bool strictly, std::uint8_t direction) {
  if (!monotonic) return Monotonicity::Unspecified;
  if (strictly) return static_cast<Monotonicity>(2 * direction);
  static constexpr Monotonicity kWeak[] = {
      Monotonicity::Unspecified, Monotonicity::WeaklyIncreasing, Monotonicity::WeaklyDecreasing};
  return kWeak[direction > 2 ? 0 : direction];
}

EncodedColumnData encode_numbers(RleValueBuffer values, std::uint64_t count,
                                 std::optional<RleValueBuffer> presence, const Decimal& minimum,
                                 const Decimal& maximum, bool delta, Monotonicity monotonicity) {
  values.finish();
  EncodedColumnData out;
  // One value is written as a split with its JSON text. This suits delta columns too, since the
  // first value in such a buffer is the number itself and not a difference.
  if (count == 1) {
    const std::optional<Decimal> single = values.single_value();
    if (!single) panic("count is 1");
    std::string text;
    value::write_json_decimal(*single, text);
    bytes::EncodedSplitColumn split;
    bytes::EncodedSplitColumn::Split part{std::move(text), std::nullopt, 1};
    if (presence) part.bits = out.keep(encode_rle(Signedness::Unsigned, *presence));
    split.splits.push_back(std::move(part));
    out.column() = std::move(split);
    return out;
  }
  // The class is that of the stored values, and both bounds are written in it. For a delta column
  // these are differences, while the bounds are whole numbers: 10 then 7 is stored as 10, -3 in
  // the signed class, with bounds 7 and 10.
  const Signedness s = values.signedness();
  bytes::EncodedNumericColumn c;
  c.value_form = static_cast<std::uint8_t>(s);
  c.system = delta;
  c.presence = presence_bits(out, presence, count);
  c.values = out.keep(encode_rle(s, values));
  c.count = count;
  c.min = bound(minimum, s);
  c.max = bound(maximum, s);
  c.monotonicity = static_cast<std::uint8_t>(monotonicity);
  out.column() = std::move(c);
  return out;
}

EncodedColumnData encode_column_buffer(ColumnBuffer&& buffer, std::uint64_t row_count) {
  std::optional<RleValueBuffer> presence;
  std::uint64_t count = row_count;
  // A bitmap is made only when some row lacks a value. With 100 rows and 40 values, `count`
  // becomes 40 and the bitmap spans 13 bytes.
  if (buffer.count() != row_count) {
    count = buffer.count();
    presence = std::move(buffer.presence()).finish(row_count);
  }
  ValueBuffer& values = buffer.values();
  // The case numbers follow the order of the alternatives in `ValueBuffer`; changing that order
  // without changing them makes `std::get` throw.
  switch (values.index()) {
    case 0: {
      auto& n = std::get<NumbersForm>(values);
      return encode_numbers(std::move(n.values), count, std::move(presence), n.minimum, n.maximum,
                            false, monotonicity_of(n.monotonic, n.strictly, n.direction));
    }
    case 1: return encode_booleans(std::get<BooleansForm>(values), row_count, presence);
    case 2: {
      auto& s = std::get<StringDictionaryForm>(values);
      return encode_dictionary(s.entries, s.indexes, std::nullopt, count, row_count, presence);
    }
    case 3:
      return encode_direct(std::get<StringsForm>(values).values, std::nullopt, count, presence);
    case 4: {
      auto& j = std::get<JsonDictionaryForm>(values);
      return encode_dictionary(j.entries, j.indexes, j.types, count, row_count, presence);
    }
    default: {
      auto& t = std::get<JsonTextsForm>(values);
      return encode_direct(t.values, t.types, count, presence);
    }
  }
}

}  // namespace oskel::columns
