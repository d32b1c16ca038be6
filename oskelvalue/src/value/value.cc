/*
 * Implements the storage, comparison, hashing and copying of values and of the short strings that
 * name object members. Owning kinds hold one exactly sized heap block, while views only point at
 * memory kept alive elsewhere, and release and the copy methods branch on that difference.
 * Equality, both orders and the hash work on the value's class rather than its storage kind, so a
 * view and an owned copy of the same content behave alike. A number text compared with any number
 * goes through a digit-based order, which avoids rounding and has no size limit.
 */
#include "oskel/value/value/value.h"

#include "oskel/value/value/text_hash.h"

#include <new>
#include <string>

#include "oskel/icu/collation.h"
#include "oskel/std/panic.h"
#include "oskel/std/u128.h"

namespace oskel::value {

namespace {

// Exactly sized owned byte storage; empty texts own nothing.
const char* copy_bytes(std::string_view text) {
  // The null pointer goes with length 0, and release can pass it to delete[] without a check.
  if (text.empty()) return nullptr;
  char* p = new char[text.size()];
  std::memcpy(p, text.data(), text.size());
  return p;
}

// Returns raw storage with no objects in it. The caller must construct all n slots in place before
// the run is handed to a Value, because free_run later destroys each of them.
template <class T>
T* allocate_run(size_t n) {
  if (n == 0) return nullptr;
  return static_cast<T*>(::operator new(sizeof(T) * n));
}

// The count must be the one the run was allocated and filled with. The elements are destroyed by
// hand because the storage came from plain operator new, which knows nothing of them.
template <class T>
void free_run(T* p, size_t n) noexcept {
  if (p == nullptr) return;
  for (size_t i = 0; i < n; ++i) p[i].~T();
  ::operator delete(static_cast<void*>(p));
}

[[noreturn]] void slice_index_panic(size_t len) {
  panic("range end index " + std::to_string(len) + " out of range for slice of length 15");
}

inline uint64_t mix(uint64_t h, uint64_t x) { return value_hash_mix(h, x); }

inline uint64_t hash_bytes(std::string_view s) { return hash_text_bytes(s); }

// `string_value_hash` starts from the string class.
static_assert(static_cast<uint8_t>(ValueClass::String) == 5);

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "Null";
    case Kind::Bool: return "Bool";
    case Kind::Decimal: return "Decimal";
    case Kind::NumberTextView: return "NumberTextView";
    case Kind::NumberText: return "NumberText";
    case Kind::UInt128: return "UInt128";
    case Kind::StrView: return "StrView";
    case Kind::InlineStr: return "InlineStr";
    case Kind::Str: return "Str";
    case Kind::ObjectView: return "ObjectView";
    case Kind::Object: return "Object";
    case Kind::ArrayView: return "ArrayView";
    case Kind::Array: return "Array";
    case Kind::Absent: return "Absent";
  }
  return "Unknown";
}

// ---------------------------------------------------------------------------------------------
// ShortStr

void ShortStr::release_box() noexcept { delete[] u_.ext.ptr; }

// The text must fit the inline capacity; a longer one panics. The length is kept beside the bytes,
// with no terminator.
ShortStr ShortStr::inline_text(std::string_view text) {
  if (text.size() > kInlineCapacity) slice_index_panic(text.size());
  ShortStr s;
  s.form_ = Form::Inline;
  s.inline_len_ = static_cast<uint8_t>(text.size());
  if (!text.empty()) std::memcpy(s.u_.inline_bytes, text.data(), text.size());
  return s;
}

ShortStr ShortStr::boxed(std::string_view text) {
  ShortStr s;
  s.form_ = Form::Boxed;
  s.u_.ext.ptr = copy_bytes(text);
  s.u_.ext.len = text.size();
  return s;
}

// Texts up to the inline capacity need no heap block; longer ones get their own.
ShortStr ShortStr::owned(std::string_view text) {
  return text.size() <= kInlineCapacity ? inline_text(text) : boxed(text);
}

std::optional<ShortStr> ShortStr::try_inline(std::string_view text) {
  if (text.size() > kInlineCapacity) return std::nullopt;
  return inline_text(text);
}

ShortStr ShortStr::from_owned(std::string&& text) {
  ShortStr s = owned(text);
  // The bytes were copied even if the string had a heap block, so the source is emptied here to
  // give its memory back at once.
  text = std::string();
  return s;
}

// Turns a string value into a member name with its escape flag; other kinds give nullopt. A view
// stays borrowed, so its bytes must outlive the name. An inline text is copied, and an owned text
// passes its block on without a copy.
std::optional<std::pair<ShortStr, bool>> ShortStr::from_string_value(Value value) {
  const bool escape = value.flag_ != 0;
  switch (value.kind()) {
    case Kind::StrView: return std::pair{borrowed(value.as_str()), escape};
    case Kind::InlineStr: return std::pair{inline_text(value.as_str()), escape};
    case Kind::Str: {
      ShortStr s;
      s.form_ = Form::Boxed;
      s.u_.ext.ptr = static_cast<const char*>(value.u_.ext.ptr);
      s.u_.ext.len = value.u_.ext.len;
      value.kind_ = Kind::Null;  // the block now belongs to the name
      return std::pair{std::move(s), escape};
    }
    default: return std::nullopt;
  }
}

// A boxed text gives up its block without copying, and the name is then reset to an empty borrowed
// one so that the block has a single owner. Other forms are copied into a new block, and an empty
// text needs none.
BoxedText ShortStr::into_boxed_str() && {
  if (form_ == Form::Boxed) {
    BoxedText text(std::unique_ptr<char[]>(const_cast<char*>(u_.ext.ptr)), u_.ext.len);
    set_borrowed({});  // the block now belongs to `text`
    return text;
  }
  const std::string_view bytes = as_str();
  if (bytes.empty()) return BoxedText();
  std::unique_ptr<char[]> block(new char[bytes.size()]);
  std::memcpy(block.get(), bytes.data(), bytes.size());
  BoxedText text(std::move(block), bytes.size());
  release();
  return text;
}

std::string ShortStr::into_string() && {
  // The copy must come before release, since as_str points into the storage that release gives up.
  std::string text(as_str());
  release();
  return text;
}

std::string ShortStr::debug() const {
  std::string out = "\"";
  for (unsigned char c : as_str()) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Keeps the form, so the clone of a borrowed name is borrowed too and depends on the same outside
// bytes. Use to_owned for a name that must stand alone.
ShortStr ShortStr::clone() const {
  switch (form_) {
    case Form::Borrowed: return borrowed(as_str());
    case Form::Inline: return inline_text(as_str());
    case Form::Boxed: return boxed(as_str());
  }
  return ShortStr();
}

ShortStr ShortStr::to_owned() const {
  if (form_ == Form::Borrowed) return owned(as_str());
  return clone();
}

// ---------------------------------------------------------------------------------------------
// Value: construction and release

Value Value::number_text(std::string_view text) {
  return make_ext(Kind::NumberText, 0, copy_bytes(text), text.size());
}

Value Value::inline_str(std::string_view text, bool needs_escape) {
  if (text.size() > ShortStr::kInlineCapacity) slice_index_panic(text.size());
  Value v;
  v.kind_ = Kind::InlineStr;
  v.flag_ = needs_escape ? 1 : 0;
  v.inline_len_ = static_cast<uint8_t>(text.size());
  if (!text.empty()) std::memcpy(v.u_.inline_bytes, text.data(), text.size());
  return v;
}

// Uses a heap block for any non-empty text, however short. Value::string is the variant that
// stores short texts inline.
Value Value::str(std::string_view text, bool needs_escape) {
  return make_ext(Kind::Str, needs_escape ? 1 : 0, copy_bytes(text), text.size());
}

Value Value::string(std::string_view text, bool needs_escape) {
  if (text.size() <= ShortStr::kInlineCapacity) return inline_str(text, needs_escape);
  return str(text, needs_escape);
}

Value Value::object(std::vector<Member>&& members) { return object(std::span<Member>(members)); }

// Moves each member into a new block; the caller still owns the emptied originals. Nothing is
// sorted or checked here, so the members must already be in ascending byte order of their names,
// without duplicates, for find_member_sorted to work on the result.
Value Value::object(std::span<Member> members_to_move) {
  Member* run = allocate_run<Member>(members_to_move.size());
  for (size_t i = 0; i < members_to_move.size(); ++i) {
    new (&run[i]) Member(std::move(members_to_move[i]));
  }
  return make_ext(Kind::Object, 0, run, members_to_move.size());
}

Value Value::array(std::vector<Value>&& elements) { return array(std::span<Value>(elements)); }

Value Value::array(std::span<Value> elements_to_move) {
  Value* run = allocate_run<Value>(elements_to_move.size());
  for (size_t i = 0; i < elements_to_move.size(); ++i) {
    new (&run[i]) Value(std::move(elements_to_move[i]));
  }
  return make_ext(Kind::Array, 0, run, elements_to_move.size());
}

// Only the four owning kinds free anything; views, inline texts and plain scalars fall to the
// default. Containers destroy their elements first, which releases nested values. The value ends
// as Null with an empty payload, so a second release does nothing.
void Value::release() noexcept {
  switch (kind_) {
    case Kind::NumberText:
    case Kind::Str: delete[] static_cast<const char*>(u_.ext.ptr); break;
    case Kind::Object:
      free_run(static_cast<Member*>(const_cast<void*>(u_.ext.ptr)), u_.ext.len);
      break;
    case Kind::Array:
      free_run(static_cast<Value*>(const_cast<void*>(u_.ext.ptr)), u_.ext.len);
      break;
    default: break;
  }
  kind_ = Kind::Null;
  u_.ext.ptr = nullptr;
  u_.ext.len = 0;
}

void Value::classify_absent_panic() { panic("attempt to classify an absent value"); }

bool Value::text_needs_escape(std::string_view text) {
  // The loop variable must be unsigned: as signed chars, UTF-8 bytes from 0x80 on would be
  // negative and pass the test for control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\') return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Equality, order, hash

bool Value::eq(const Value& a, const Value& b) {
  // Values of different classes are never equal, so the decimal 1.5 and the number text "1.5"
  // differ. Number texts are equal only if their bytes match. Members are compared position by
  // position, which is enough because objects keep them sorted by name.
  ValueClass ca = a.value_class();
  if (ca != b.value_class()) return false;
  switch (ca) {
    case ValueClass::Null: return true;
    case ValueClass::Boolean: return a.flag_ == b.flag_;
    case ValueClass::Decimal: return a.as_decimal().compare(b.as_decimal()) == 0;
    case ValueClass::UnsignedInteger: return a.as_uint128() == b.as_uint128();
    case ValueClass::NumberText: return a.as_number_text() == b.as_number_text();
    case ValueClass::String: return a.as_str() == b.as_str();
    case ValueClass::Array: {
      auto ea = a.as_elements(), eb = b.as_elements();
      if (ea.size() != eb.size()) return false;
      for (size_t i = 0; i < ea.size(); ++i) {
        if (!eq(ea[i], eb[i])) return false;
      }
      return true;
    }
    case ValueClass::Object: {
      auto ma = a.as_members(), mb = b.as_members();
      if (ma.size() != mb.size()) return false;
      for (size_t i = 0; i < ma.size(); ++i) {
        if (ma[i].name.as_str() != mb[i].name.as_str()) return false;
        if (!eq(ma[i].value, mb[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

std::strong_ordering compare_text_collated(std::string_view a, std::string_view b) {
  return icu::text_order(a, b) <=> 0;
}

// ---------------------------------------------------------------------------------------------
// The numeric order of number texts

namespace {

// A number as its significant digits d1 d2 ... (the first not 0; `head` then `tail`, trailing
// zeros allowed) and an exponent: 0.d1d2... x 10^exponent. Zero has no digits.
struct NumberDigits {
  bool valid = true;
  bool negative = false;
  std::string_view head;
  std::string_view tail;
  int64_t exponent = 0;

  bool zero() const { return head.empty() && tail.empty(); }
  size_t size() const { return head.size() + tail.size(); }
  // Positions past the last digit read as '0', so numbers of different lengths can be compared as
  // if padded.
  char at(size_t i) const {
    if (i < head.size()) return head[i];
    i -= head.size();
    return i < tail.size() ? tail[i] : '0';
  }
};

// An exponent beyond any a text can reach once its digits are counted in.
constexpr int64_t kExponentLimit = int64_t{1} << 59;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar: [-]digits[.digits][(e|E)[+|-]digits]; anything else is not valid.
NumberDigits number_text_digits(std::string_view t) {
  NumberDigits n;
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) n.negative = t[i++] == '-';
  const size_t int_from = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  std::string_view whole = t.substr(int_from, i - int_from);
  std::string_view fraction;
  if (i < t.size() && t[i] == '.') {
    const size_t from = ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
    fraction = t.substr(from, i - from);
  }
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) minus = t[i++] == '-';
    const size_t from = i;
    while (i < t.size() && is_digit(t[i])) {
      // Once the exponent reaches the limit, further digits are read but no longer counted. The
      // last step gives less than 10 x 2^59, about 5.8 x 10^18, which still fits in int64_t.
      if (exp < kExponentLimit) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (i == from) n.valid = false;
    if (minus) exp = -exp;
  }
  // A character left over, as in "12x", or no digit on either side of the point makes the text no
  // number. The digits stay unset then, so callers must look at valid first.
  if (i != t.size() || (whole.empty() && fraction.empty())) {
    n.valid = false;
    return n;
  }
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  if (!whole.empty()) {
    // "0012.50e1" gives head "12", tail "50" and exponent 1 + 2 = 3. With the last zero dropped
    // below, that is 0.125 x 10^3 = 125.
    n.head = whole;
    n.tail = fraction;
    n.exponent = exp + static_cast<int64_t>(whole.size());
  } else {
    // With no whole part left, zeros after the point lower the exponent: "0.0015" has two, giving
    // digits "15" and exponent -2, or 0.15 x 10^-2.
    size_t zeros = 0;
    while (zeros < fraction.size() && fraction[zeros] == '0') ++zeros;
    n.head = fraction.substr(zeros);
    n.exponent = exp - static_cast<int64_t>(zeros);
  }
  // Only the digits decide once trailing zeros are dropped: "1.50" is "1.5".
  while (!n.tail.empty() && n.tail.back() == '0') n.tail.remove_suffix(1);
  // Zeros at the end of the whole part may go only when no fraction digits follow: in "100.5" they
  // hold places. The exponent doesn't change, so "100" is "1" with exponent 3.
  if (n.tail.empty())
    while (!n.head.empty() && n.head.back() == '0') n.head.remove_suffix(1);
  return n;
}

// The digits of a coefficient scaled by 10^-scale, written into `buffer`.
NumberDigits coefficient_digits(u128 coefficient, uint32_t scale, bool negative,
                                char (&buffer)[kU128MaxDigits]) {
  // The resulting digits point into the caller's buffer, which must stay alive and unchanged as
  // long as they are used.
  NumberDigits n;
  n.negative = negative;
  if (coefficient == 0) return n;
  const char* end = format_u128(coefficient, buffer);
  std::string_view digits(buffer, static_cast<size_t>(end - buffer));
  // The exponent is taken before trailing zeros are dropped, because they still count towards the
  // position of the point. Coefficient 150 with scale 2 gives 3 - 2 = 1 and digits "15", or 0.15 x
  // 10^1 = 1.5.
  n.exponent = static_cast<int64_t>(digits.size()) - static_cast<int64_t>(scale);
  while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
  n.head = digits;
  return n;
}

std::strong_ordering numeric_order(const NumberDigits& a, const NumberDigits& b) {
  const bool az = a.zero(), bz = b.zero();
  // The sign of a zero is ignored, so "-0" ranks with "0".
  const bool an = a.negative && !az, bn = b.negative && !bz;
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  std::strong_ordering magnitude = std::strong_ordering::equal;
  if (az || bz) {
    magnitude = az == bz ? std::strong_ordering::equal
                         : (az ? std::strong_ordering::less : std::strong_ordering::greater);
  } else if (a.exponent != b.exponent) {
    // The first digit is never 0, so a larger exponent always means a larger magnitude: 9.5 has
    // exponent 1 and 10 has exponent 2.
    magnitude = a.exponent <=> b.exponent;
  } else {
    // With equal exponents the digits line up. For 1.5 and 1.25 the first digits tie, and then 5
    // against 2 decides. Checking to the longer length lets padding zeros meet the remaining
    // digits.
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n && magnitude == 0; ++i) magnitude = a.at(i) <=> b.at(i);
  }
  // Both numbers are negative if a is, so the larger magnitude is the smaller number.
  return an ? 0 <=> magnitude : magnitude;
}

// 2^96: the first magnitude no decimal reaches.
NumberDigits decimal_limit(char (&buffer)[kU128MaxDigits]) {
  return coefficient_digits(u128{1} << 96, 0, false, buffer);
}

// Numbers in the value order: decimals and the number texts below 2^96 by their numeric value,
// then 128-bit integers and the number texts from 2^96 on by theirs (every integer that is not a
// decimal is at least 2^96), then texts that are no number at all, by their bytes. A tie goes to
// the class order (decimal, integer, text), then to the texts' bytes.
std::strong_ordering number_order(const Value& a, const Value& b) {
  // Each set of digits needs its own buffer, since all three are in use at the same time below.
  char abuf[kU128MaxDigits];
  char bbuf[kU128MaxDigits];
  char limit_buf[kU128MaxDigits];
  auto digits_of = [](const Value& v, char (&buffer)[kU128MaxDigits]) {
    switch (v.value_class()) {
      case ValueClass::Decimal: {
        const Decimal d = v.as_decimal();
        return coefficient_digits(d.coefficient(), d.scale(), d.negative(), buffer);
      }
      case ValueClass::UnsignedInteger: return coefficient_digits(v.as_uint128(), 0, false, buffer);
      default: return number_text_digits(v.as_number_text());
    }
  };
  const NumberDigits da = digits_of(a, abuf);
  const NumberDigits db = digits_of(b, bbuf);
  const NumberDigits limit = decimal_limit(limit_buf);
  // Places a number in one of three zones that are ordered before any value is looked at. Decimal
  // 5 is in zone 0, the text "1e30" in zone 1 because it is above 2^96, and the text "abc" in zone
  // 2. A negative number text is below the limit and so falls in zone 0.
  auto zone = [&](const Value& v, const NumberDigits& d) {
    switch (v.value_class()) {
      case ValueClass::Decimal: return 0;
      case ValueClass::UnsignedInteger: return 1;
      default:
        if (!d.valid) return 2;
        return numeric_order(d, limit) < 0 ? 0 : 1;
    }
  };
  const int za = zone(a, da), zb = zone(b, db);
  if (za != zb) return za <=> zb;
  // Zone 2 texts have no usable digits, so they go straight to the byte comparison.
  if (za != 2) {
    if (auto c = numeric_order(da, db); c != 0) return c;
  }
  // Numerically equal values still need a fixed order. The decimal 1.5 comes before the text
  // "1.50" by class, and the text "1.5" comes before "1.50" by bytes, so only identical texts tie.
  const ValueClass ca = a.value_class(), cb = b.value_class();
  if (ca != cb) return static_cast<uint8_t>(ca) <=> static_cast<uint8_t>(cb);
  if (ca == ValueClass::NumberText) return a.as_number_text().compare(b.as_number_text()) <=> 0;
  return std::strong_ordering::equal;
}

bool is_number_class(ValueClass c) {
  return c == ValueClass::Decimal || c == ValueClass::UnsignedInteger ||
         c == ValueClass::NumberText;
}

// Whether two values meet in the numeric order: a number text beside any number.
bool numeric_pair(ValueClass a, ValueClass b) {
  return (a == ValueClass::NumberText && is_number_class(b)) ||
         (b == ValueClass::NumberText && is_number_class(a));
}

}  // namespace

// This is the order with collated text, used for strings and for member names alike. Arrays and
// objects are compared element by element, and when one runs out first, the shorter is less.
std::strong_ordering Value::compare(const Value& a, const Value& b) {
  ValueClass ca = a.value_class(), cb = b.value_class();
  // This must come before the class comparison, which would otherwise put the number text "2"
  // after the decimal 10.
  if (numeric_pair(ca, cb)) return number_order(a, b);
  if (ca != cb) return static_cast<uint8_t>(ca) <=> static_cast<uint8_t>(cb);
  switch (ca) {
    case ValueClass::Null: return std::strong_ordering::equal;
    case ValueClass::Boolean: return a.flag_ <=> b.flag_;
    case ValueClass::Decimal: return a.as_decimal().compare(b.as_decimal());
    case ValueClass::UnsignedInteger: return a.as_uint128() <=> b.as_uint128();
    case ValueClass::NumberText: return a.as_number_text().compare(b.as_number_text()) <=> 0;
    case ValueClass::String: return compare_text_collated(a.as_str(), b.as_str());
    case ValueClass::Array: {
      auto ea = a.as_elements(), eb = b.as_elements();
      size_t n = std::min(ea.size(), eb.size());
      for (size_t i = 0; i < n; ++i) {
        auto c = compare(ea[i], eb[i]);
        if (c != 0) return c;
      }
      return ea.size() <=> eb.size();
    }
    case ValueClass::Object: {
      auto ma = a.as_members(), mb = b.as_members();
      size_t n = std::min(ma.size(), mb.size());
      for (size_t i = 0; i < n; ++i) {
        // Collation only decides between the names at the same position. The members themselves
        // are walked in their stored byte order and are not rearranged by collation.
        auto c = compare_text_collated(ma[i].name.as_str(), mb[i].name.as_str());
        if (c != 0) return c;
        c = compare(ma[i].value, mb[i].value);
        if (c != 0) return c;
      }
      return ma.size() <=> mb.size();
    }
  }
  return std::strong_ordering::equal;
}

// Follows the same steps as compare, but strings and member names are ordered by their bytes, so
// the collation library plays no part. A change to how numbers or containers are ordered has to be
// made in both methods to keep them in step.
std::strong_ordering Value::order(const Value& a, const Value& b) {
  ValueClass ca = a.value_class(), cb = b.value_class();
  if (numeric_pair(ca, cb)) return number_order(a, b);
  if (ca != cb) return static_cast<uint8_t>(ca) <=> static_cast<uint8_t>(cb);
  switch (ca) {
    case ValueClass::Null: return std::strong_ordering::equal;
    case ValueClass::Boolean: return a.flag_ <=> b.flag_;
    case ValueClass::Decimal: return a.as_decimal().compare(b.as_decimal());
    case ValueClass::UnsignedInteger: return a.as_uint128() <=> b.as_uint128();
    case ValueClass::NumberText: return a.as_number_text().compare(b.as_number_text()) <=> 0;
    case ValueClass::String: return a.as_str().compare(b.as_str()) <=> 0;
    case ValueClass::Array: {
      auto ea = a.as_elements(), eb = b.as_elements();
      size_t n = std::min(ea.size(), eb.size());
      for (size_t i = 0; i < n; ++i) {
        auto c = order(ea[i], eb[i]);
        if (c != 0) return c;
      }
      return ea.size() <=> eb.size();
    }
    case ValueClass::Object: {
      auto ma = a.as_members(), mb = b.as_members();
      size_t n = std::min(ma.size(), mb.size());
      for (size_t i = 0; i < n; ++i) {
        auto c = ma[i].name.as_str().compare(mb[i].name.as_str()) <=> 0;
        if (c != 0) return c;
        c = order(ma[i].value, mb[i].value);
        if (c != 0) return c;
      }
      return ma.size() <=> mb.size();
    }
  }
  return std::strong_ordering::equal;
}

// Must agree with eq: whatever eq treats as equal has to give the same hash. That is why it starts
// from the class and never uses the storage kind, so views and owned values hash alike.
uint64_t Value::hash() const {
  ValueClass c = value_class();
  uint64_t h = mix(0x243f6a8885a308d3ULL, static_cast<uint64_t>(c));
  switch (c) {
    case ValueClass::Null: return h;
    case ValueClass::Boolean: return mix(h, flag_);
    case ValueClass::Decimal: {
      // Equal decimals can differ in scale, such as 1.5 and 1.50, so they are normalized before
      // their words are mixed in.
      Decimal d = as_decimal().normalized();
      h = mix(h, d.lo());
      h = mix(h, d.hi());
      return mix(h, d.flags());
    }
    case ValueClass::UnsignedInteger: return mix(mix(h, u_.words.a), u_.words.b);
    case ValueClass::NumberText: return mix(h, hash_bytes(as_number_text()));
    case ValueClass::String: return string_value_hash(as_str());
    case ValueClass::Array: {
      auto e = as_elements();
      h = mix(h, e.size());
      for (const Value& v : e) h = mix(h, v.hash());
      return h;
    }
    case ValueClass::Object: {
      auto m = as_members();
      h = mix(h, m.size());
      // Members are mixed in by position, as eq compares them, so the hash relies on the sorted
      // order too.
      for (const Member& mem : m) {
        h = mix(h, hash_bytes(mem.name.as_str()));
        h = mix(h, mem.value.hash());
      }
      return h;
    }
  }
  return h;
}

// ---------------------------------------------------------------------------------------------
// Copies

Value Value::clone() const {
  // Owned content is copied in depth, but views remain views, also inside containers. The clone of
  // a value with borrowed parts therefore depends on the same outside memory as the original.
  switch (kind_) {
    case Kind::NumberText: return number_text(as_number_text());
    case Kind::Str: return str(as_str(), flag_ != 0);
    case Kind::Object: {
      auto src = as_members();
      Member* run = allocate_run<Member>(src.size());
      for (size_t i = 0; i < src.size(); ++i) {
        new (&run[i]) Member(src[i].name.clone(), src[i].name_needs_escape, src[i].value.clone());
      }
      return make_ext(Kind::Object, 0, run, src.size());
    }
    case Kind::Array: {
      auto src = as_elements();
      Value* run = allocate_run<Value>(src.size());
      for (size_t i = 0; i < src.size(); ++i) new (&run[i]) Value(src[i].clone());
      return make_ext(Kind::Array, 0, run, src.size());
    }
    default: {
      Value v;
      // Only kinds without a heap block get here, so a bytewise copy is enough. A new owning kind
      // needs its own case above, or two values would free the same block.
      std::memcpy(static_cast<void*>(&v), static_cast<const void*>(this), sizeof(Value));
      return v;
    }
  }
}

// Copies everything into new storage and leaves the source as it is. Views and owned kinds share
// their cases, so the result borrows nothing at any depth. A string view becomes a heap string
// here even when it is short.
Value Value::to_owned() const {
  switch (kind_) {
    case Kind::NumberTextView:
    case Kind::NumberText: return number_text(as_number_text());
    case Kind::StrView:
    case Kind::Str: return str(as_str(), flag_ != 0);
    case Kind::ObjectView:
    case Kind::Object: {
      auto src = as_members();
      Member* run = allocate_run<Member>(src.size());
      for (size_t i = 0; i < src.size(); ++i) {
        new (&run[i])
            Member(src[i].name.to_owned(), src[i].name_needs_escape, src[i].value.to_owned());
      }
      return make_ext(Kind::Object, 0, run, src.size());
    }
    case Kind::ArrayView:
    case Kind::Array: {
      auto src = as_elements();
      Value* run = allocate_run<Value>(src.size());
      for (size_t i = 0; i < src.size(); ++i) new (&run[i]) Value(src[i].to_owned());
      return make_ext(Kind::Array, 0, run, src.size());
    }
    default: {
      Value v;
      std::memcpy(static_cast<void*>(&v), static_cast<const void*>(this), sizeof(Value));
      return v;
    }
  }
}

// Converts a value inside a container in place into an independent one.
void Value::convert_in_place_nested() {
  switch (kind_) {
    case Kind::StrView: {
      // The text lies outside this value, so it stays readable while the value is being replaced.
      std::string_view text = as_str();
      bool flag = flag_ != 0;
      *this = text.size() <= ShortStr::kInlineCapacity ? inline_str(text, flag) : str(text, flag);
      break;
    }
    case Kind::NumberTextView: *this = number_text(as_number_text()); break;
    case Kind::ObjectView:
    case Kind::ArrayView: *this = to_owned(); break;
    case Kind::Object:
      for (Member& m : owned_members()) {
        // Only borrowed names are replaced; inline and boxed ones already own their bytes and are
        // kept without a copy.
        if (m.name.form() == ShortStr::Form::Borrowed) m.name = m.name.to_owned();
        m.value.convert_in_place_nested();
      }
      break;
    case Kind::Array:
      for (Value& e : owned_elements()) e.convert_in_place_nested();
      break;
    default: break;
  }
}

// Gives the same independence as to_owned but uses up the source. An owned container keeps its
// block, and only the borrowed parts inside it are copied, which makes this the cheaper choice
// when the original is no longer needed.
Value Value::into_owned_tree() && {
  switch (kind_) {
    case Kind::NumberTextView: return number_text(as_number_text());
    case Kind::StrView: return str(as_str(), flag_ != 0);
    case Kind::ObjectView:
    case Kind::ArrayView: return to_owned();
    case Kind::Object:
    case Kind::Array: {
      Value v(std::move(*this));
      v.convert_in_place_nested();
      return v;
    }
    default: return Value(std::move(*this));
  }
}

// Tells whether the value can outlive all outside memory. One view or one borrowed member name at
// any depth makes the answer false, and these are the parts that into_owned_tree replaces.
bool Value::is_independent() const {
  switch (kind_) {
    case Kind::NumberTextView:
    case Kind::StrView:
    case Kind::ObjectView:
    case Kind::ArrayView: return false;
    case Kind::Object:
      for (const Member& m : as_members()) {
        if (m.name.form() == ShortStr::Form::Borrowed) return false;
        if (!m.value.is_independent()) return false;
      }
      return true;
    case Kind::Array:
      for (const Value& e : as_elements()) {
        if (!e.is_independent()) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace oskel::value
