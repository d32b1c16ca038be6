#include "oskel/columns/write/rle_value_buffer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "oskel/columns/read/rle/rle_run.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"

namespace oskel::columns {

namespace {

using Storage = RleSinglesRun::Storage;

// The normalised value's parts: its form never depends on trailing zeros of the fraction.
struct Parts {
  u128 coefficient;
  std::uint32_t scale;
  bool negative;
};
Parts parts_of(const Decimal& v) {
  // A whole number is its own normal form (every value is classified and stored through here).
  const u128 c = v.coefficient();
  if (c == 0) return {0, 0, false};
  if (v.scale() == 0) return {c, 0, v.negative()};
  // A last digit other than 0 leaves nothing to take off.
  if (v.hi() == 0 && v.lo() % 10 != 0) return {c, v.scale(), v.negative()};
  const Decimal n = v.normalized();
  return {n.coefficient(), n.scale(), n.negative()};
}

Storage storage_for(Signedness s, std::uint8_t code) {
  if (s == Signedness::Decimal || code == 7) return Storage::Dec;
  const bool u = s == Signedness::Unsigned;
  if (code == 0) return u ? Storage::U8 : Storage::I8;
  if (code == 1) return u ? Storage::U16 : Storage::I16;
  if (code <= 3) return u ? Storage::U32 : Storage::I32;
  return u ? Storage::U64 : Storage::I64;
}

bool class_allowed(Signedness run, Signedness value) {
  return static_cast<std::uint8_t>(value) <= static_cast<std::uint8_t>(run) &&
         (run != Signedness::Unsigned || value == Signedness::Unsigned);
}

// Stores the value, whose binary form of the run's signedness is `form`.
void store(RleSinglesRun& run, const Decimal& v, u128 form) {
  const std::size_t size = run.element_size();
  const std::size_t at = run.bytes.size();
  run.bytes.resize(at + size);
  std::uint8_t* p = run.bytes.data() + at;
  if (run.storage == Storage::Dec) {
    std::memcpy(p, &v, sizeof(Decimal));
  } else {
    // The storage is wide enough for the value: its code was checked against the run's.
    std::uint8_t buf[16];
    store_u128_le(buf, form);
    std::memcpy(p, buf, size);
  }
  ++run.count;
}

// Whether a decimal run may keep `v`, whose decimal binary form is `form`, as that form: the value
// read back from it is `v` itself.
bool form_holds(const Decimal& v, u128 form) {
  return form <= UINT64_MAX && v.identical(decimal_of_form(static_cast<std::uint64_t>(form)));
}

// A run of forms turned into one of decimals stored whole, for a value its form does not hold.
void to_decimal_storage(RleSinglesRun& run) {
  std::vector<std::uint8_t> bytes(std::size_t{run.count} * sizeof(Decimal));
  for (std::size_t i = 0; i < run.count; ++i) {
    const Decimal d = run.value(i);
    std::memcpy(bytes.data() + i * sizeof(Decimal), &d, sizeof(Decimal));
  }
  run.bytes = std::move(bytes);
  run.storage = Storage::Dec;
}

std::uint8_t form_width(u128 f, Signedness s) {
  if (s == Signedness::Signed) {
    const i128 x = static_cast<i128>(f);
    for (unsigned n = 1; n < 16; ++n) {
      const unsigned shift = 128 - 8 * n;
      if (static_cast<i128>(static_cast<u128>(x) << shift) >> shift == x)
        return static_cast<std::uint8_t>(n);
    }
    return 16;
  }
  if (f == 0) return 1;
  const std::uint64_t hi = static_cast<std::uint64_t>(f >> 64);
  const unsigned bits =
      hi != 0 ? 128 - static_cast<unsigned>(__builtin_clzll(hi))
              : 64 - static_cast<unsigned>(__builtin_clzll(static_cast<std::uint64_t>(f)));
  return static_cast<std::uint8_t>((bits + 7) / 8);
}

}  // namespace

Signedness value_signedness(const Decimal& v) {
  const Parts p = parts_of(v);
  if (p.scale != 0) return Signedness::Decimal;
  return p.negative ? Signedness::Signed : Signedness::Unsigned;
}

u128 decimal_binary_form(const Decimal& v, Signedness s) {
  const Parts p = parts_of(v);
  switch (s) {
    case Signedness::Unsigned:
      if (p.scale != 0 || p.negative) panic("value must fit u128");
      return p.coefficient;
    case Signedness::Signed:
      if (p.scale != 0) panic("value must fit i128");
      return p.negative ? u128(0) - p.coefficient : p.coefficient;
    case Signedness::Decimal: break;
  }
  if (p.scale == 0 && (p.negative ? p.coefficient <= 128 : p.coefficient <= 127)) {
    const auto byte = static_cast<std::uint8_t>(
        p.negative ? static_cast<std::uint8_t>(0u - static_cast<unsigned>(p.coefficient))
                   : static_cast<std::uint8_t>(p.coefficient));
    return u128{byte};
  }
  const std::uint8_t head = static_cast<std::uint8_t>(p.scale | (p.negative ? 0x80u : 0u));
  return (p.coefficient << 8) | head;
}

std::uint8_t binary_form_width(const Decimal& v, Signedness s) {
  return form_width(decimal_binary_form(v, s), s);
}

std::uint8_t singles_width_code(std::uint8_t width) {
  if (width >= 1 && width <= 6) return static_cast<std::uint8_t>(width - 1);
  if (width == 7 || width == 8) return 6;
  if (width >= 9 && width <= 16) return 7;
  panic("no valid singles width for " + std::to_string(width) + " byte number");
}

std::uint8_t repeat_width_code(std::uint8_t width) {
  if (width >= 1 && width <= 4) return width;
  if (width == 5 || width == 6) return 5;
  if (width == 7 || width == 8) return 6;
  if (width >= 9 && width <= 16) return 7;
  panic("no valid repeats width for " + std::to_string(width) + " byte number");
}

// ---- singles runs ----

std::size_t RleSinglesRun::element_size() const {
  switch (storage) {
    case Storage::U8:
    case Storage::I8: return 1;
    case Storage::U16:
    case Storage::I16: return 2;
    case Storage::U32:
    case Storage::I32: return 4;
    case Storage::U64:
    case Storage::I64: return 8;
    case Storage::Dec: return sizeof(Decimal);
    case Storage::Form: return kSinglesWidths[width_code];
  }
  return 1;
}

Decimal RleSinglesRun::value(std::size_t i) const {
  const std::size_t size = element_size();
  const std::uint8_t* p = bytes.data() + i * size;
  if (storage == Storage::Dec) {
    Decimal d;
    std::memcpy(&d, p, sizeof(Decimal));
    return d;
  }
  if (storage == Storage::Form) {
    std::uint64_t form = 0;
    std::memcpy(&form, p, size);
    return decimal_of_form(form);
  }
  if (signedness == Signedness::Unsigned) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, size);
    return Decimal::from_u64(v);
  }
  return Decimal::from_i64(static_cast<std::int64_t>(le_sign_extend(p, size)));
}

std::uint64_t RleSinglesRun::u64_at(std::size_t i) const {
  if (storage >= Storage::Dec || signedness != Signedness::Unsigned) {
    const Decimal d = value(i);
    const Parts p = parts_of(d);
    if (p.scale != 0 || p.negative || p.coefficient > UINT64_MAX) panic("expected only u8 values");
    return static_cast<std::uint64_t>(p.coefficient);
  }
  const std::size_t size = element_size();
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data() + i * size, size);
  return v;
}

// ---- value buffer ----

namespace {

// A number other than zero with no trailing zero in its fraction: no other scale or sign gives it.
inline bool lowest_terms(const Decimal& d) {
  if (d.is_zero()) return false;
  return d.scale() == 0 || (d.hi() == 0 && d.lo() % 10 != 0);
}

// Appends `x` to `last`, a singles run of unsigned integers below kMaxSingles values, when its
// width fits the run's; false, doing nothing, otherwise.
inline bool append_unsigned_single(RleSinglesRun& last, std::uint64_t x) {
  const unsigned width = x == 0 ? 1 : (64 - static_cast<unsigned>(__builtin_clzll(x)) + 7) / 8;
  const unsigned code = width <= 6 ? width - 1 : 6;
  if (code > last.width_code) return false;
  static constexpr std::uint8_t kSizes[] = {1, 2, 4, 8};
  const std::size_t size = kSizes[static_cast<std::size_t>(last.storage)];
  if (size == 1) {
    last.bytes.push_back(static_cast<std::uint8_t>(x));
  } else {
    std::uint8_t buf[8];
    store_u64_le(buf, x);
    last.bytes.insert(last.bytes.end(), buf, buf + size);
  }
  ++last.count;
  return true;
}

// What `append_singles` does with one copy of a value when the last run is a singles run of
// unsigned integers or of decimals stored whole that takes it: false, doing nothing, otherwise.
inline bool append_to_last(std::vector<RleBufferRun>& runs, const Decimal& v) {
  if (runs.empty()) return false;
  auto* last = std::get_if<RleSinglesRun>(&runs.back());
  if (last == nullptr || last->count >= kMaxSingles) return false;
  if (last->signedness == Signedness::Unsigned) {
    if (v.flags() != 0 || v.hi() != 0 || last->storage > Storage::U64) return false;
    return append_unsigned_single(*last, v.lo());
  }
  // A decimal run takes a value of any class.
  if (last->signedness != Signedness::Decimal || last->storage < Storage::Dec) return false;
  const u128 form = decimal_binary_form(v, Signedness::Decimal);
  if (singles_width_code(form_width(form, Signedness::Decimal)) > last->width_code) return false;
  if (last->storage == Storage::Form) {
    if (form_holds(v, form)) {
      std::uint8_t buf[8];
      store_u64_le(buf, static_cast<std::uint64_t>(form));
      last->bytes.insert(last->bytes.end(), buf, buf + last->element_size());
      ++last->count;
      return true;
    }
    to_decimal_storage(*last);
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  last->bytes.insert(last->bytes.end(), p, p + sizeof(Decimal));
  ++last->count;
  return true;
}

// The bytes of values appended to a singles run, collected here and handed over in one insert
// (`drain`) before anything else looks at the run's bytes. Room for a full run of 16-byte values
// and 16 bytes more: a value's bytes are written 8 or 16 at a time.
class StagedBytes {
 public:
  std::uint8_t* next() {
    if (!bytes_) [[unlikely]]
      bytes_.reset(new std::uint8_t[kMaxSingles * 16 + 16]);
    return bytes_.get() + used_;
  }
  void advance(std::size_t n) { used_ += n; }
  void drain(std::vector<std::uint8_t>& into) {
    if (used_ == 0) return;
    into.insert(into.end(), bytes_.get(), bytes_.get() + used_);
    used_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t used_ = 0;
};

// Stores `held`, then each value from `values[from]` on, while each differs from the one after it
// and fits `limit`, `step` bytes apart at `out`, for at most `room` values; the count stored.
// On return `held` is the first value not stored and `from` its index. A loop on locals: the
// byte stores could alias any member.
inline std::size_t store_unlike_stretch(std::span<const std::uint64_t> values, std::size_t& from,
                                        std::size_t room, std::uint64_t limit, std::size_t step,
                                        std::uint8_t* out, std::uint64_t& held) {
  std::uint64_t h = held;
  std::size_t j = from;
  std::size_t k = 0;
  for (; j < values.size() && k < room; ++j, ++k) {
    const std::uint64_t x = values[j];
    if (x == h || h > limit) break;
    store_u64_le(out + k * step, h);
    h = x;
  }
  held = h;
  from = j;
  return k;
}

}  // namespace

void RleValueBuffer::push_repeated(const Decimal& v, std::uint64_t n) {
  if (n == 0) return;
  values_ += n;
  // Equal flags (scale and sign) with another coefficient is another value, and so are other
  // flags between two numbers in lowest terms that are not zero.
  if (pending_count_ != 0 &&
      (v.identical(pending_) ||
       (v.flags() != pending_.flags() && !(lowest_terms(v) && lowest_terms(pending_)) &&
        v.compare(pending_) == 0))) {
    pending_count_ += n;
    return;
  }
  const bool first = pending_count_ == 0 && runs_.empty();
  if (pending_count_ != 0) flush(pending_, pending_class_, pending_count_);
  pending_ = v;
  pending_count_ = n;
  pending_class_ = value_signedness(v);
  if (first || pending_class_ > signedness_) signedness_ = pending_class_;
}

// While every value held is a whole number below 2^64 the buffer's class is unsigned and the
// pending value is one of them: a value equal to it is identical to it (no other form of the same
// number is held), a different one flushes it as `push_repeated` does, and the class stays.
void RleValueBuffer::push_whole(std::uint64_t x) {
  ++values_;
  if (pending_count_ != 0) {
    if (pending_.lo() == x) {
      ++pending_count_;
      return;
    }
    flush(pending_, Signedness::Unsigned, pending_count_);
  }
  pending_ = Decimal::from_u64(x);
  pending_count_ = 1;
  pending_class_ = Signedness::Unsigned;
}

void RleValueBuffer::push_u64_values(std::span<const std::uint64_t> values) {
  if (values.empty()) return;
  if (!takes_whole()) {
    for (const std::uint64_t x : values) push(Decimal::from_u64(x));
    return;
  }
  // `push_whole` of each value, with the flush of a value held once or twice into the last
  // singles run done here on plain integers: while that run is a singles run of unsigned integers
  // with room, a value no wider than its width code appends its low bytes.
  values_ += values.size();
  std::size_t i = 0;
  if (pending_count_ == 0) {
    pending_ = Decimal::from_u64(values[0]);
    pending_count_ = 1;
    pending_class_ = Signedness::Unsigned;
    i = 1;
  }
  std::uint64_t held = pending_.lo();
  std::uint64_t copies = pending_count_;
  RleSinglesRun* last = nullptr;
  std::uint64_t widest = 0;  // the largest value `last` takes
  std::size_t size = 0;      // the bytes of a value of `last`
  const auto find_last = [&] {
    last = runs_.empty() ? nullptr : std::get_if<RleSinglesRun>(&runs_.back());
    if (last != nullptr &&
        (last->signedness != Signedness::Unsigned || last->storage > Storage::U64))
      last = nullptr;
    if (last == nullptr) return;
    widest =
        last->width_code >= 6 ? UINT64_MAX : (std::uint64_t{1} << (8 * (last->width_code + 1))) - 1;
    static constexpr std::uint8_t kSizes[] = {1, 2, 4, 8};
    size = kSizes[static_cast<std::size_t>(last->storage)];
  };
  find_last();
  StagedBytes staged;
  const auto append = [&](std::uint64_t x) {
    if (last == nullptr || last->count >= kMaxSingles || x > widest) return false;
    // Little-endian: the value's low bytes come first.
    store_u64_le(staged.next(), x);
    staged.advance(size);
    ++last->count;
    return true;
  };
  for (; i < values.size(); ++i) {
    if (copies == 1 && last != nullptr) {
      // A stretch of values each unlike the next, each appended as the next one comes.
      const std::size_t k = store_unlike_stretch(values, i, kMaxSingles - last->count, widest,
                                                 size, staged.next(), held);
      if (k != 0) {
        last->count += static_cast<std::uint32_t>(k);
        staged.advance(k * size);
        if (i == values.size()) break;
      }
    }
    const std::uint64_t x = values[i];
    if (x == held) {
      ++copies;
      continue;
    }
    // What `flush` does: a value held once or twice first tries the last singles run.
    std::uint64_t left = copies;
    if (left <= 2) {
      while (left != 0 && append(held)) --left;
    }
    if (left != 0) {
      if (last != nullptr) staged.drain(last->bytes);
      flush(Decimal::from_u64(held), Signedness::Unsigned, left);
      find_last();
    }
    held = x;
    copies = 1;
  }
  if (last != nullptr) staged.drain(last->bytes);
  pending_ = Decimal::from_u64(held);
  pending_count_ = copies;
}

void RleValueBuffer::push_decimal_forms(std::span<const std::uint64_t> forms) {
  if (forms.empty()) return;
  // The first value as any other, against a pending value of any form; after it the pending
  // value equals the form held, and two canonical forms are equal exactly when their values are.
  push(decimal_of_form(forms[0]));
  std::uint64_t held = forms[0];
  Decimal held_value = pending_;
  Signedness held_class = pending_class_;
  std::uint64_t copies = pending_count_;
  values_ += forms.size() - 1;
  // The last run when it is a singles run of decimals (stored whole or as forms, which hold every
  // value pushed here), which takes a value whose form is no wider than its width code.
  RleSinglesRun* last = nullptr;
  bool as_forms = false;
  const auto find_last = [&] {
    last = runs_.empty() ? nullptr : std::get_if<RleSinglesRun>(&runs_.back());
    if (last != nullptr &&
        (last->signedness != Signedness::Decimal || last->storage < Storage::Dec))
      last = nullptr;
    as_forms = last != nullptr && last->storage == Storage::Form;
  };
  find_last();
  StagedBytes staged;
  const auto append = [&](std::uint64_t form, const Decimal& v) {
    if (last == nullptr || last->count >= kMaxSingles) return false;
    const unsigned width =
        form == 0 ? 1 : (64 - static_cast<unsigned>(__builtin_clzll(form)) + 7) / 8;
    if (singles_width_code(static_cast<std::uint8_t>(width)) > last->width_code) return false;
    if (as_forms && !v.identical(decimal_of_form(form))) {
      // The first value held may be another form of its number, pending from before.
      staged.drain(last->bytes);
      to_decimal_storage(*last);
      as_forms = false;
    }
    if (as_forms) {
      // The stream's bytes of the form: its low ones, 8 written into the staged room.
      store_u64_le(staged.next(), form);
      staged.advance(last->element_size());
    } else {
      std::memcpy(staged.next(), &v, sizeof(Decimal));
      staged.advance(sizeof(Decimal));
    }
    ++last->count;
    return true;
  };
  for (std::size_t i = 1; i < forms.size(); ++i) {
    if (copies == 1 && as_forms && held_value.identical(decimal_of_form(held))) {
      // A stretch of forms each unlike the next into a run of forms: the forms themselves, and the
      // decimal and class of the one held last. A decimal run's buffer is of the decimal class.
      const std::size_t room = kMaxSingles - last->count;
      const std::uint64_t limit = last->width_code >= 6
                                      ? UINT64_MAX
                                      : (std::uint64_t{1} << (8 * (last->width_code + 1))) - 1;
      const std::size_t size = last->element_size();
      const std::size_t k = store_unlike_stretch(forms, i, room, limit, size, staged.next(), held);
      if (k != 0) {
        last->count += static_cast<std::uint32_t>(k);
        staged.advance(size * k);
        held_value = decimal_of_form(held);
        held_class = form_signedness(held);
        if (i == forms.size()) break;
      }
    } else if (copies == 1 && last != nullptr && !as_forms) {
      // As in `push_u64_values`: a stretch of forms each unlike the next, on locals. A form is
      // no wider than the run's code when it is at most the largest of that width.
      const std::size_t room = kMaxSingles - last->count;
      const std::uint64_t limit = last->width_code >= 6
                                      ? UINT64_MAX
                                      : (std::uint64_t{1} << (8 * (last->width_code + 1))) - 1;
      std::uint8_t* out = staged.next();
      std::uint64_t h = held;
      Decimal v = held_value;
      std::size_t j = i;
      std::size_t k = 0;
      for (; j < forms.size() && k < room; ++j, ++k) {
        const std::uint64_t form = forms[j];
        if (form == h || h > limit) break;
        std::memcpy(out + k * sizeof(Decimal), &v, sizeof(Decimal));
        h = form;
        v = decimal_of_form(form);
        const Signedness c = form_signedness(form);
        held_class = c;
        if (c > signedness_) signedness_ = c;
      }
      if (k != 0) {
        last->count += static_cast<std::uint32_t>(k);
        staged.advance(k * sizeof(Decimal));
        held = h;
        held_value = v;
        i = j;
        if (i == forms.size()) break;
      }
    }
    const std::uint64_t form = forms[i];
    if (form == held) {
      ++copies;
      continue;
    }
    // What `flush` does, a value held once or twice first trying the last singles run.
    std::uint64_t left = copies;
    if (left <= 2) {
      while (left != 0 && append(held, held_value)) --left;
    }
    if (left != 0) {
      if (last != nullptr) staged.drain(last->bytes);
      flush(held_value, held_class, left);
      find_last();
    }
    held = form;
    held_value = decimal_of_form(form);
    held_class = form_signedness(form);
    if (held_class > signedness_) signedness_ = held_class;
    copies = 1;
  }
  if (last != nullptr) staged.drain(last->bytes);
  pending_ = held_value;
  pending_count_ = copies;
  pending_class_ = held_class;
}

void RleValueBuffer::push_values(std::span<const Decimal> values) {
  for (const Decimal& v : values) {
    // A whole number below 2^64 keeps an unsigned buffer unsigned.
    if (v.flags() == 0 && v.hi() == 0 && takes_whole()) {
      push_whole(v.lo());
    } else {
      push(v);
    }
  }
}

void RleValueBuffer::finish() {
  if (pending_count_ == 0) return;
  flush(pending_, pending_class_, pending_count_);
  pending_count_ = 0;
}

std::optional<Decimal> RleValueBuffer::single_value() const {
  if (values_ != 1) return std::nullopt;
  if (pending_count_ == 1) return pending_;
  if (runs_.size() != 1) return std::nullopt;
  const auto* s = std::get_if<RleSinglesRun>(&runs_[0]);
  if (s == nullptr || s->count != 1) return std::nullopt;
  return s->value(0);
}

void RleValueBuffer::flush(const Decimal& v, Signedness c, std::uint64_t n) {
  if (n <= 2) {
    while (n != 0 && append_to_last(runs_, v)) --n;
    if (n == 0) return;
    append_singles(v, c, n);
    return;
  }
  while (n > kMaxLongRepeat) {
    runs_.emplace_back(RleRepeatRun{v, kMaxLongRepeat});
    n -= kMaxLongRepeat;
  }
  if (n <= 2) {
    append_singles(v, c, n);
  } else {
    runs_.emplace_back(RleRepeatRun{v, static_cast<std::uint32_t>(n)});
  }
}

void RleValueBuffer::append_singles(const Decimal& v, Signedness value_class,
                                    std::uint64_t copies) {
  while (copies > 0) {
    if (!runs_.empty()) {
      auto* last = std::get_if<RleSinglesRun>(&runs_.back());
      // A whole number below 2^64 (scale 0, no sign) into a run of unsigned integers: its binary
      // form is the number itself.
      if (last != nullptr && last->count < kMaxSingles && v.flags() == 0 && v.hi() == 0 &&
          last->signedness == Signedness::Unsigned && last->storage <= Storage::U64 &&
          append_unsigned_single(*last, v.lo())) {
        --copies;
        continue;
      }
      if (last != nullptr && last->count < kMaxSingles &&
          class_allowed(last->signedness, value_class)) {
        const u128 form = decimal_binary_form(v, last->signedness);
        if (singles_width_code(form_width(form, last->signedness)) <= last->width_code) {
          if (last->storage == Storage::Form && !form_holds(v, form)) to_decimal_storage(*last);
          store(*last, v, form);
          --copies;
          continue;
        }
      }
    }
    RleSinglesRun run;
    run.signedness = signedness_;
    const u128 form = decimal_binary_form(v, signedness_);
    run.width_code = singles_width_code(form_width(form, signedness_));
    run.storage = storage_for(signedness_, run.width_code);
    if (signedness_ == Signedness::Decimal && run.width_code <= 6 && form_holds(v, form))
      run.storage = Storage::Form;
    store(run, v, form);
    runs_.emplace_back(std::move(run));
    --copies;
  }
}

// ---- bits buffer ----

void BitsBuffer::push_row_into_next_byte(std::uint64_t row) {
  if (count_ != 0 && row <= last_row_)
    panic("the row index " + std::to_string(row) +
          " is in the already-built portion of the rowset (cursor: " + std::to_string(last_row_) +
          "); add unique row indexes in order");
  const std::uint64_t byte = row / 8;
  if (!has_current_ || byte != last_row_ / 8) {
    if (has_current_) {
      bytes_.push_u8(current_);
      ++bytes_pushed_;
    }
    if (bytes_pushed_ < byte) {
      bytes_.push_repeated(Decimal(), byte - bytes_pushed_);
      bytes_pushed_ = byte;
    }
    current_ = 0;
    has_current_ = true;
  }
  current_ = static_cast<std::uint8_t>(current_ | (1u << (row % 8)));
  last_row_ = row;
  ++count_;
}

void BitsBuffer::push_rows(std::uint64_t first, std::uint64_t count) {
  if (count == 0) return;
  push_row(first);
  std::uint64_t row = first + 1;
  const std::uint64_t end = first + count;
  // The rest of the current byte, bit by bit.
  while (row < end && row % 8 != 0) push_row(row++);
  if (end - row >= 8) {
    // Whole bytes of set bits: the current byte is complete, and each full byte is 0xFF, which
    // the byte buffer groups as the pushes one by one would.
    const std::uint64_t bytes = (end - row) / 8;
    bytes_.push_u8(current_);
    ++bytes_pushed_;
    if (bytes > 1) {
      bytes_.push_repeated(Decimal::from_u64(0xFF), bytes - 1);
      bytes_pushed_ += bytes - 1;
    }
    // The last full byte stays current, as after its eighth row.
    current_ = 0xFF;
    count_ += 8 * bytes;
    row += 8 * bytes;
    last_row_ = row - 1;
  }
  while (row < end) push_row(row++);
}

RleValueBuffer BitsBuffer::finish(std::uint64_t row_count) && {
  if (count_ != 0 && last_row_ >= row_count)
    panic("assertion failed: self.value_count == 0 || self.row_ix < row_count");
  if (has_current_) {
    bytes_.push_u8(current_);
    ++bytes_pushed_;
    has_current_ = false;
  }
  const std::uint64_t total = row_count / 8 + (row_count % 8 != 0 ? 1 : 0);
  if (bytes_pushed_ < total) {
    bytes_.push_repeated(Decimal(), total - bytes_pushed_);
    bytes_pushed_ = total;
  }
  bytes_.finish();
  return std::move(bytes_);
}

// ---- writing ----

namespace {

// `decimal_binary_form(v, Signedness::Decimal)`.
inline u128 lowest_terms_form(const Decimal& v) {
  const std::uint64_t c = v.lo();
  if (v.hi() != 0 || c == 0 || (v.scale() != 0 && c % 10 == 0))
    return decimal_binary_form(v, Signedness::Decimal);
  const bool negative = v.negative();
  if (v.scale() == 0 && (negative ? c <= 128 : c <= 127))
    return u128{static_cast<std::uint8_t>(negative ? 0u - static_cast<unsigned>(c) : c)};
  const std::uint8_t head = static_cast<std::uint8_t>(v.scale() | (negative ? 0x80u : 0u));
  return (u128{c} << 8) | head;
}

void put_low_bytes(std::vector<std::uint8_t>& out, u128 form, std::size_t width) {
  std::uint8_t buf[16];
  store_u128_le(buf, form);
  out.insert(out.end(), buf, buf + width);
}

}  // namespace

std::size_t rle_runs_size_bound(Signedness s, const std::vector<RleBufferRun>& runs) {
  std::size_t size = 0;
  for (const RleBufferRun& r : runs) {
    if (const auto* rep = std::get_if<RleRepeatRun>(&r)) {
      const std::uint8_t code =
          rep->value.is_zero() ? 0 : repeat_width_code(binary_form_width(rep->value, s));
      size += (rep->count >= 3 && rep->count <= kMaxShortRepeat ? 1 : 2) + kRepeatWidths[code];
      continue;
    }
    const auto& run = std::get<RleSinglesRun>(r);
    const std::size_t width = run.signedness == s ? kSinglesWidths[run.width_code] : 16;
    size += 2 + std::size_t{run.count} * width;
  }
  return size;
}

void write_rle_runs(Signedness s, const std::vector<RleBufferRun>& runs,
                    std::vector<std::uint8_t>& out) {
  for (const RleBufferRun& r : runs) {
    if (const auto* rep = std::get_if<RleRepeatRun>(&r)) {
      const std::uint32_t n = rep->count;
      const std::uint8_t code =
          rep->value.is_zero() ? 0 : repeat_width_code(binary_form_width(rep->value, s));
      if (n >= 3 && n <= kMaxShortRepeat) {
        out.push_back(static_cast<std::uint8_t>(0x80u | (code << 4) | (n - 3)));
      } else {
        const std::uint32_t h = 0x4000u | (std::uint32_t{code} << 11) | (n - 19);
        out.push_back(static_cast<std::uint8_t>(h >> 8));
        out.push_back(static_cast<std::uint8_t>(h));
      }
      put_low_bytes(out, decimal_binary_form(rep->value, s), kRepeatWidths[code]);
      continue;
    }
    const auto& run = std::get<RleSinglesRun>(r);
    if (run.count == 0) panic("never empty singles");
    std::uint8_t code = run.width_code;
    if (run.signedness != s) {
      code = 0;
      for (std::size_t i = 0; i < run.count; ++i)
        code = std::max(code, singles_width_code(binary_form_width(run.value(i), s)));
    }
    const std::uint32_t h = (std::uint32_t{code} << 11) | (run.count - 1);
    out.push_back(static_cast<std::uint8_t>(h >> 8));
    out.push_back(static_cast<std::uint8_t>(h));
    const std::size_t width = kSinglesWidths[code];
    if (run.signedness == s && run.form_storage() && run.element_size() == width) {
      out.insert(out.end(), run.bytes.begin(), run.bytes.end());
    } else {
      const std::size_t at = out.size();
      out.resize(at + run.count * width);
      std::uint8_t* p = out.data() + at;
      std::uint8_t buf[16];
      if (run.storage == Storage::Dec && s == Signedness::Decimal) {
        // Decimals stored whole into a decimal stream: the form of one in lowest terms whose
        // coefficient fits 64 bits is made here, any other's by `decimal_binary_form`.
        const std::uint8_t* d = run.bytes.data();
        for (std::size_t i = 0; i < run.count; ++i, p += width, d += sizeof(Decimal)) {
          Decimal v;
          std::memcpy(&v, d, sizeof(Decimal));
          store_u128_le(buf, lowest_terms_form(v));
          std::memcpy(p, buf, width);
        }
        continue;
      }
      for (std::size_t i = 0; i < run.count; ++i, p += width) {
        store_u128_le(buf, decimal_binary_form(run.value(i), s));
        std::memcpy(p, buf, width);
      }
    }
  }
}

}  // namespace oskel::columns
