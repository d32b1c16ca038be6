#pragma once

// The run-length writers: a buffer that groups pushed numbers into runs as they arrive (a repeat
// for three or more equal values in a row, singles otherwise, each singles run as narrow as its
// values allow), a bit buffer that turns ascending row indexes into the bytes of a bitmap on top
// of it, and the writer of runs as a run-length stream (layout in read/rle/rle_run.h).
//
// Every value has a 16-byte binary form by the signedness of its column: unsigned and signed
// integers as 128-bit integers, decimals as stored decimals (an integer from -128 to 127 in one
// byte, else scale and sign in byte 0 and the mantissa in bytes 1-12). A stream keeps as many low
// bytes of that form as its run's width.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "oskel/std/u128.h"
#include "oskel/value/value/decimal.h"

namespace oskel::columns {

using value::Decimal;

// The value class of a buffer (it only grows) or of a run: every value a non-negative integer,
// every value an integer, or some value with a fraction.
enum class Signedness : std::uint8_t { Unsigned = 0, Signed = 1, Decimal = 2 };

// The class of one value.
Signedness value_signedness(const Decimal& v);

// The 16-byte binary form (as a little-endian 128-bit number) of a value of a class no higher
// than `s`.
u128 decimal_binary_form(const Decimal& v, Signedness s);
// The bytes of that form that carry information (at least 1).
std::uint8_t binary_form_width(const Decimal& v, Signedness s);

// Whether `form`, a decimal's binary form of at most 8 bytes as a decimal column stores it, is the
// form `decimal_binary_form` gives the value it reads back as: an integer from -128 to 127 in one
// byte, else a coefficient that is no such integer at scale 0, a coefficient that does not end in
// 0 at a scale up to 28, and no other bit in the head.
inline bool canonical_decimal_form(std::uint64_t form) {
  if (form < 256) return true;
  const std::uint64_t head = form & 0xFF;
  const std::uint64_t coefficient = form >> 8;
  const std::uint64_t scale = head & 0x7F;
  if (scale > Decimal::kMaxScale) return false;
  if (scale == 0) return (head & 0x80) != 0 ? coefficient > 128 : coefficient > 127;
  return coefficient % 10 != 0;
}
// The decimal of a canonical form, as the column decoders read it.
inline Decimal decimal_of_form(std::uint64_t form) {
  if (form < 256) return Decimal::from_i64(static_cast<std::int8_t>(form));
  return Decimal::from_u64_parts(form >> 8, static_cast<std::uint32_t>(form & 0x3F),
                                 (form & 0x80) != 0);
}
// The class of the value of a canonical form.
inline Signedness form_signedness(std::uint64_t form) {
  if (form < 256) return (form & 0x80) != 0 ? Signedness::Signed : Signedness::Unsigned;
  if ((form & 0x7F) != 0) return Signedness::Decimal;
  return (form & 0x80) != 0 ? Signedness::Signed : Signedness::Unsigned;
}

// Width codes for a width in bytes.
std::uint8_t singles_width_code(std::uint8_t width);
std::uint8_t repeat_width_code(std::uint8_t width);

struct RleRepeatRun {
  Decimal value;
  std::uint32_t count = 0;  // 3 .. 2,066
};

struct RleSinglesRun {
  // Form: a decimal run's values as the bytes a stream holds of them (the low bytes of their
  // binary forms, as many as the width code says), while every value is exactly the decimal
  // `decimal_of_form` makes of its form (a value in lowest terms); a value that is not turns the
  // run into Dec.
  enum class Storage : std::uint8_t { U8, U16, U32, U64, I8, I16, I32, I64, Dec, Form };
  Storage storage = Storage::U8;
  Signedness signedness = Signedness::Unsigned;
  std::uint8_t width_code = 0;
  std::uint32_t count = 0;  // 1 .. 2,048
  // `count` values of the storage's size, little-endian (Dec: the decimal's 16 bytes; Form: the
  // width code's).
  std::vector<std::uint8_t> bytes;

  std::size_t element_size() const;
  // Whether the bytes are the values' binary forms of the run's signedness.
  bool form_storage() const { return storage != Storage::Dec; }
  Decimal value(std::size_t i) const;
  // Unsigned storage only: value i as u64.
  std::uint64_t u64_at(std::size_t i) const;
};

using RleBufferRun = std::variant<RleRepeatRun, RleSinglesRun>;

class RleValueBuffer {
 public:
  void push(const Decimal& v) { push_repeated(v, 1); }
  // The same as `n` pushes of `v`.
  void push_repeated(const Decimal& v, std::uint64_t n);
  void push_u8(std::uint8_t v) { push(Decimal::from_u64(v)); }
  void push_u64(std::uint64_t v) { push(Decimal::from_u64(v)); }
  void push_i32(std::int32_t v) { push(Decimal::from_i64(v)); }
  // The same as pushing each value in turn, `push_u64` for the first form.
  void push_u64_values(std::span<const std::uint64_t> values);
  void push_values(std::span<const Decimal> values);
  // The same as pushing `decimal_of_form` of each canonical form in turn.
  void push_decimal_forms(std::span<const std::uint64_t> forms);

  // Flushes the pending value into the runs.
  void finish();

  // The value of a buffer holding exactly one value, else none.
  std::optional<Decimal> single_value() const;

  Signedness signedness() const { return signedness_; }
  // The runs (complete after `finish`).
  const std::vector<RleBufferRun>& runs() const { return runs_; }
  // Values pushed so far.
  std::uint64_t value_count() const { return values_; }

  // Calls f(value, copies) for every value in order, repeats once with their count (the buffer
  // finished first).
  template <class F>
  void for_each(F&& f) const {
    for (const RleBufferRun& r : runs_) {
      if (const auto* rep = std::get_if<RleRepeatRun>(&r)) {
        f(rep->value, std::uint64_t{rep->count});
      } else {
        const auto& s = std::get<RleSinglesRun>(r);
        for (std::size_t i = 0; i < s.count; ++i) f(s.value(i), std::uint64_t{1});
      }
    }
  }
  // The same for a buffer of non-negative integers that fit 64 bits.
  template <class F>
  void for_each_u64(F&& f) const;

 private:
  void flush(const Decimal& v, Signedness c, std::uint64_t n);
  void append_singles(const Decimal& v, Signedness value_class, std::uint64_t copies);
  // `push_u64(x)` of a buffer that holds only whole numbers below 2^64 (or nothing).
  void push_whole(std::uint64_t x);
  bool takes_whole() const {
    return signedness_ == Signedness::Unsigned &&
           (pending_count_ == 0 || (pending_.flags() == 0 && pending_.hi() == 0));
  }

  std::vector<RleBufferRun> runs_;
  Decimal pending_;
  std::uint64_t pending_count_ = 0;
  Signedness pending_class_ = Signedness::Unsigned;
  Signedness signedness_ = Signedness::Unsigned;
  std::uint64_t values_ = 0;
};

// The rows of a column that have a value, as a bitmap: byte k holds rows 8k .. 8k + 7, row 8k + i
// in bit i. Rows must be added in strictly increasing order.
class BitsBuffer {
 public:
  void push_row(std::uint64_t row) {
    // A later row of the byte being filled only sets its bit.
    if (has_current_ && row > last_row_ && row / 8 == last_row_ / 8) {
      current_ = static_cast<std::uint8_t>(current_ | (1u << (row % 8)));
      last_row_ = row;
      ++count_;
      return;
    }
    push_row_into_next_byte(row);
  }
  // The same as pushing rows `first` .. `first + count - 1` one by one.
  void push_rows(std::uint64_t first, std::uint64_t count);
  // The bitmap's runs over `row_count` rows (ceil(row_count / 8) bytes). The buffer is spent.
  RleValueBuffer finish(std::uint64_t row_count) &&;

  std::uint64_t count() const { return count_; }
  // The latest row added (meaningful when count() > 0).
  std::uint64_t last_row() const { return last_row_; }

  // The rows whose bits are set in a finished bitmap, ascending.
  template <class F>
  static void rows(const RleValueBuffer& bitmap, F&& f);

 private:
  void push_row_into_next_byte(std::uint64_t row);

  RleValueBuffer bytes_;
  std::uint64_t last_row_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t bytes_pushed_ = 0;
  std::uint8_t current_ = 0;
  bool has_current_ = false;
};

// Appends the runs as one run-length stream, values in their binary form of signedness `s` (the
// column's for numeric values, unsigned for everything else).
void write_rle_runs(Signedness s, const std::vector<RleBufferRun>& runs,
                    std::vector<std::uint8_t>& out);
// The bytes `write_rle_runs` appends for the same runs, or more for a singles run of another
// signedness than `s` (its width is found only while writing): room to reserve at once.
std::size_t rle_runs_size_bound(Signedness s, const std::vector<RleBufferRun>& runs);

// ---- template bodies ------------------------------------------------------------------------

template <class F>
void RleValueBuffer::for_each_u64(F&& f) const {
  for (const RleBufferRun& r : runs_) {
    if (const auto* rep = std::get_if<RleRepeatRun>(&r)) {
      f(static_cast<std::uint64_t>(rep->value.coefficient()), std::uint64_t{rep->count});
    } else {
      const auto& s = std::get<RleSinglesRun>(r);
      for (std::size_t i = 0; i < s.count; ++i) f(s.u64_at(i), std::uint64_t{1});
    }
  }
}

template <class F>
void BitsBuffer::rows(const RleValueBuffer& bitmap, F&& f) {
  std::uint64_t base = 0;
  auto byte = [&](std::uint64_t b, std::uint64_t copies) {
    if (b == 0) {
      base += 8 * copies;
      return;
    }
    for (std::uint64_t c = 0; c < copies; ++c, base += 8) {
      for (unsigned bit = 0; bit < 8; ++bit) {
        if ((b >> bit) & 1u) f(base + bit);
      }
    }
  };
  bitmap.for_each_u64(byte);
}

}  // namespace oskel::columns
