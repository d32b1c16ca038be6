#pragma once

// The run-time document value: one JSON document or any part of one, in 32 bytes.
//
// A Value is a kind byte followed by the kind's payload. Numbers are held as decimals, as
// unsigned 128-bit integers or as their JSON text; strings, objects and arrays either borrow
// storage the value does not own (view kinds; the borrowed buffer must outlive the value) or own
// it (allocated exactly to size). Strings of up to 15 bytes may be held inline.
//
// Values are move-only: copying is explicit (`clone`, `to_owned`). Dropping a value releases its
// owned storage recursively. The kind byte 255 marks an absent value (an optional slot that holds
// nothing); no operation except construction, moving, `is_absent` and destruction accepts it.
//
// Every string and member name carries a `needs_escape` flag: clear only when the text is known
// to contain no byte JSON must escape (quotation mark, backslash, control byte below 0x20), so
// that the writer may copy it unexamined. Producers that cannot promise this set the flag.

#include <compare>
#include <cstddef>
#include <new>
#include <optional>
#include <utility>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/value/value/boxed_text.h"
#include "oskel/value/value/decimal.h"

namespace oskel::value {

enum class Kind : uint8_t {
  Null = 0,
  Bool = 1,
  Decimal = 2,
  NumberTextView = 3,
  NumberText = 4,
  UInt128 = 5,
  StrView = 6,
  InlineStr = 7,
  Str = 8,
  ObjectView = 9,
  Object = 10,
  ArrayView = 11,
  Array = 12,
  Absent = 255,
};

// Classes, in their order: values of a lower class sort first; values of different classes are
// never equal.
enum class ValueClass : uint8_t {
  Null = 0,
  Boolean = 1,
  Decimal = 2,
  UnsignedInteger = 3,
  NumberText = 4,
  String = 5,
  Array = 6,
  Object = 7,
};

// Name of a kind for messages and tests ("Null", "Bool", ..., "Absent").
std::string_view kind_name(Kind kind);

class Value;
struct Member;

// A member name: borrowed text, up to 15 inline bytes, or a boxed owned copy. Move-only.
class ShortStr {
 public:
  enum class Form : uint8_t { Borrowed = 0, Inline = 1, Boxed = 2 };
  static constexpr size_t kInlineCapacity = 15;

  // Construction, moves and release stay inline: readers build and move one name per member.
  ShortStr() noexcept { set_borrowed({}); }
  ~ShortStr() { release(); }
  ShortStr(ShortStr&& other) noexcept { take(other); }
  ShortStr& operator=(ShortStr&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ShortStr(const ShortStr&) = delete;
  ShortStr& operator=(const ShortStr&) = delete;

  static ShortStr borrowed(std::string_view text) {
    ShortStr s;
    s.set_borrowed(text);
    return s;
  }
  // Stops the program when text is longer than 15 bytes.
  static ShortStr inline_text(std::string_view text);
  static ShortStr boxed(std::string_view text);
  // A copy the name owns: inline up to 15 bytes, boxed (a block of exactly the length) beyond.
  static ShortStr owned(std::string_view text);
  // The inline form for at most 15 bytes (zero-filled behind the text), nothing for longer text.
  static std::optional<ShortStr> try_inline(std::string_view text);
  // An owned text handed over: inline up to 15 bytes, else boxed.
  static ShortStr from_owned(std::string&& text);
  // A string value as a name with the value's needs_escape flag: a view gives the borrowed form
  // on the same bytes, an inline string the inline form, an owned string the boxed form taking
  // over its block. Nothing for any other kind (the value is released).
  static std::optional<std::pair<ShortStr, bool>> from_string_value(Value value);

  // Index of the entry named `key` in a run sorted by name order (found), or of the place where
  // it would be inserted to keep the order (not found).
  static std::pair<size_t, bool> binary_search_sorted(std::span<const Member> entries,
                                                      std::string_view key);

  std::string_view as_str() const {
    if (form_ == Form::Inline) return {u_.inline_bytes, inline_len_};
    return {u_.ext.ptr, u_.ext.len};
  }
  Form form() const { return form_; }
  // The text, and whether the name holds its bytes itself (inline) or in its own block (boxed)
  // rather than borrowing them.
  std::pair<std::string_view, bool> text_and_ownership() const {
    return {as_str(), form_ != Form::Borrowed};
  }
  // The text as owned text, the name released: a boxed name hands over its own block (nothing
  // is copied); borrowed and inline text is copied into a block of exactly its length (none for
  // empty text).
  BoxedText into_boxed_str() &&;
  // A new owned string holding the text; the name is released.
  std::string into_string() &&;
  // The text quoted with the usual debug escapes, e.g. "a\"b".
  std::string debug() const;

  // Borrowed and inline names as they are, boxed names into a new box.
  ShortStr clone() const;
  // An owned name: inline when at most 15 bytes, else boxed (an inline name stays inline).
  ShortStr to_owned() const;

  friend bool operator==(const ShortStr& a, const ShortStr& b) { return a.as_str() == b.as_str(); }

 private:
  void set_borrowed(std::string_view text) {
    form_ = Form::Borrowed;
    inline_len_ = 0;
    u_.ext.ptr = text.data();
    u_.ext.len = text.size();
  }
  void release() noexcept {
    if (form_ == Form::Boxed && u_.ext.ptr != nullptr) release_box();
    form_ = Form::Borrowed;
    u_.ext.ptr = nullptr;
    u_.ext.len = 0;
  }
  void release_box() noexcept;
  // Field by field, in the widths the fields were written in: a name is usually moved right
  // after it was made, and a wider load of narrower fresh stores would wait for them to land.
  void take(ShortStr& other) noexcept {
    form_ = other.form_;
    inline_len_ = other.inline_len_;
    u_.words[0] = other.u_.words[0];
    u_.words[1] = other.u_.words[1];
    other.set_borrowed({});
  }

  Form form_;
  uint8_t inline_len_;
  union {
    struct {
      const char* ptr;
      size_t len;
    } ext;
    char inline_bytes[16];
    uint64_t words[2];
  } u_;
};

static_assert(sizeof(ShortStr) == 24);

class Value {
 public:
  // Null.
  Value() noexcept { std::memset(static_cast<void*>(this), 0, sizeof(Value)); }
  ~Value() {
    if (is_owned_kind(kind_)) release();
  }
  Value(Value&& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
    other.kind_ = Kind::Null;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      if (is_owned_kind(kind_)) release();
      std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
      other.kind_ = Kind::Null;
    }
    return *this;
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  // --- construction -----------------------------------------------------------------------
  static Value null() { return Value(); }
  static Value absent() {
    Value v;
    v.kind_ = Kind::Absent;
    return v;
  }
  static Value boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.flag_ = b ? 1 : 0;
    return v;
  }
  static Value decimal(const Decimal& d) {
    Value v;
    v.kind_ = Kind::Decimal;
    std::memcpy(static_cast<void*>(&v.u_), static_cast<const void*>(&d), sizeof(Decimal));
    return v;
  }
  static Value uint128(u128 n) {
    Value v;
    v.kind_ = Kind::UInt128;
    v.u_.words.a = static_cast<uint64_t>(n);
    v.u_.words.b = static_cast<uint64_t>(n >> 64);
    return v;
  }
  // Borrowed number text (copied byte for byte by the writer, never checked).
  static Value number_text_view(std::string_view text) {
    return make_ext(Kind::NumberTextView, 0, text.data(), text.size());
  }
  // Owned copy of a number text.
  static Value number_text(std::string_view text);
  static Value str_view(std::string_view text, bool needs_escape) {
    return make_ext(Kind::StrView, needs_escape ? 1 : 0, text.data(), text.size());
  }
  // Stops the program when text is longer than 15 bytes.
  static Value inline_str(std::string_view text, bool needs_escape);
  // Owned copy (always Kind::Str, even for short text).
  static Value str(std::string_view text, bool needs_escape);
  // Owned copy: inline when at most 15 bytes, else Kind::Str.
  static Value string(std::string_view text, bool needs_escape);
  // needs_escape computed by scanning the text.
  static Value string(std::string_view text) { return string(text, text_needs_escape(text)); }
  static Value object_view(std::span<const Member> members) {
    return make_ext(Kind::ObjectView, 0, members.data(), members.size());
  }
  static Value array_view(std::span<const Value> elements) {
    return make_ext(Kind::ArrayView, 0, elements.data(), elements.size());
  }
  // Owned object: the members are moved into an exactly sized run, in the given order (callers
  // keep them sorted by unique name; see MemberList).
  static Value object(std::vector<Member>&& members);
  static Value object(std::span<Member> members_to_move);
  // Owned array: the elements are moved into an exactly sized run.
  static Value array(std::vector<Value>&& elements);
  static Value array(std::span<Value> elements_to_move);
  // Owned containers built in place, for readers that know the final count and order before
  // they build: one run of exactly `count` slots is allocated and `construct(slot, i)` must
  // construct entry i in `slot` (placement new); nothing is moved afterwards. Object members go
  // in stored order (sorted by unique name, as for `object`).
  template <class Construct>
  static Value object_in_place(size_t count, Construct&& construct);
  template <class Construct>
  static Value array_in_place(size_t count, Construct&& construct);

  // --- inspection ---------------------------------------------------------------------------
  Kind kind() const { return kind_; }
  bool is_absent() const { return kind_ == Kind::Absent; }
  bool is_present() const { return kind_ != Kind::Absent; }
  // Not for absent values. Inline, as is `view`: both sit on every row's path through keys,
  // comparisons and hashes.
  ValueClass value_class() const {
    switch (kind_) {
      case Kind::Null: return ValueClass::Null;
      case Kind::Bool: return ValueClass::Boolean;
      case Kind::Decimal: return ValueClass::Decimal;
      case Kind::UInt128: return ValueClass::UnsignedInteger;
      case Kind::NumberTextView:
      case Kind::NumberText: return ValueClass::NumberText;
      case Kind::StrView:
      case Kind::InlineStr:
      case Kind::Str: return ValueClass::String;
      case Kind::ArrayView:
      case Kind::Array: return ValueClass::Array;
      case Kind::ObjectView:
      case Kind::Object: return ValueClass::Object;
      case Kind::Absent: break;
    }
    classify_absent_panic();
  }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_decimal() const { return kind_ == Kind::Decimal; }
  bool is_uint128() const { return kind_ == Kind::UInt128; }
  bool is_number_text() const { return kind_ == Kind::NumberTextView || kind_ == Kind::NumberText; }
  bool is_string() const {
    return kind_ == Kind::StrView || kind_ == Kind::InlineStr || kind_ == Kind::Str;
  }
  bool is_object() const { return kind_ == Kind::ObjectView || kind_ == Kind::Object; }
  bool is_array() const { return kind_ == Kind::ArrayView || kind_ == Kind::Array; }
  bool is_view_kind() const {
    return kind_ == Kind::NumberTextView || kind_ == Kind::StrView || kind_ == Kind::ObjectView ||
           kind_ == Kind::ArrayView;
  }

  // Accessors; each requires the matching kind (not checked).
  bool as_bool() const { return flag_ != 0; }
  Decimal as_decimal() const {
    Decimal d;
    std::memcpy(static_cast<void*>(&d), static_cast<const void*>(&u_), sizeof(Decimal));
    return d;
  }
  u128 as_uint128() const { return (u128(u_.words.b) << 64) | u_.words.a; }
  std::string_view as_number_text() const {
    return {static_cast<const char*>(u_.ext.ptr), u_.ext.len};
  }
  // Text of any string kind.
  std::string_view as_str() const {
    if (kind_ == Kind::InlineStr) return {u_.inline_bytes, inline_len_};
    return {static_cast<const char*>(u_.ext.ptr), u_.ext.len};
  }
  // The needs_escape flag of a string kind.
  bool needs_escape() const { return flag_ != 0; }
  // Members of an object kind (stored order), elements of an array kind.
  std::span<const Member> as_members() const;
  std::span<const Value> as_elements() const {
    return {static_cast<const Value*>(u_.ext.ptr), u_.ext.len};
  }
  // Mutable access to the run of an owned object or array (Kind::Object / Kind::Array only).
  std::span<Member> owned_members();
  std::span<Value> owned_elements() {
    return {static_cast<Value*>(const_cast<void*>(u_.ext.ptr)), u_.ext.len};
  }

  // A borrowed view of this value: owned kinds map to their view kinds (Str -> StrView,
  // NumberText -> NumberTextView, Object -> ObjectView, Array -> ArrayView); other kinds are
  // copied as they are. Valid while this value lives.
  Value view() const {
    switch (kind_) {
      case Kind::NumberText: return make_ext(Kind::NumberTextView, 0, u_.ext.ptr, u_.ext.len);
      case Kind::Str: return make_ext(Kind::StrView, flag_, u_.ext.ptr, u_.ext.len);
      case Kind::Object: return make_ext(Kind::ObjectView, 0, u_.ext.ptr, u_.ext.len);
      case Kind::Array: return make_ext(Kind::ArrayView, 0, u_.ext.ptr, u_.ext.len);
      default: {
        Value v;
        std::memcpy(static_cast<void*>(&v), static_cast<const void*>(this), sizeof(Value));
        return v;
      }
    }
  }

  // --- equality, order, hashing (never allocate, never fail) --------------------------------
  static bool eq(const Value& a, const Value& b);
  static bool ne(const Value& a, const Value& b) { return !eq(a, b); }
  static std::strong_ordering compare(const Value& a, const Value& b);
  // A byte order: categories as `compare`, but number texts, strings and member names by their
  // bytes (a proper prefix first) rather than collated, so it does not depend on the thread's
  // collation. Sorts and the reductions that compare values (min, max) keep `compare`.
  static std::strong_ordering order(const Value& a, const Value& b);
  friend bool operator==(const Value& a, const Value& b) { return eq(a, b); }
  // In-memory hash consistent with eq (decimals are normalised: 1.5 and 1.50 hash alike).
  uint64_t hash() const;

  // --- copies -------------------------------------------------------------------------------
  // Fresh owned storage for every owned part; views stay views of the same buffer.
  Value clone() const;
  // An independent tree (no view anywhere in it).
  Value to_owned() const;
  // An independent tree that reuses this value's own owned storage.
  Value into_owned_tree() &&;
  // True when no view is anywhere in the tree.
  bool is_independent() const;

  // True when the text holds a byte that JSON text must escape.
  static bool text_needs_escape(std::string_view text);

 private:
  static bool is_owned_kind(Kind k) {
    return k == Kind::NumberText || k == Kind::Str || k == Kind::Object || k == Kind::Array;
  }
  static Value make_ext(Kind kind, uint8_t flag, const void* ptr, size_t len) {
    Value v;
    v.kind_ = kind;
    v.flag_ = flag;
    v.u_.ext.ptr = ptr;
    v.u_.ext.len = len;
    return v;
  }
  void release() noexcept;
  void convert_in_place_nested();
  [[noreturn]] static void classify_absent_panic();

  friend class ShortStr;  // takes over the block of an owned string

  Kind kind_;            // offset 0
  uint8_t flag_;         // offset 1: needs_escape or the boolean
  uint8_t inline_len_;   // offset 2: length of an inline string
  uint8_t reserved_[5];  // offsets 3..7
  union {                // offsets 8..23
    struct {
      const void* ptr;
      size_t len;
    } ext;
    char inline_bytes[16];
    struct {
      uint64_t a;
      uint64_t b;
    } words;
  } u_;
  uint64_t spare_;  // offsets 24..31
};

static_assert(sizeof(Value) == 32);

// A member of an object: a name with its own needs_escape flag, and a value.
struct Member {
  ShortStr name;
  bool name_needs_escape = false;
  Value value;

  Member() = default;
  Member(ShortStr n, bool escape, Value v)
      : name(std::move(n)), name_needs_escape(escape), value(std::move(v)) {}
  // A borrowed name (needs_escape clear) and the value `make()` returns, built in the member.
  template <class Make>
  Member(std::in_place_t, std::string_view borrowed_name, Make&& make)
      : name(ShortStr::borrowed(borrowed_name)), name_needs_escape(false), value(make()) {}
  Member(Member&&) noexcept = default;
  Member& operator=(Member&&) noexcept = default;
};

template <class Construct>
Value Value::object_in_place(size_t count, Construct&& construct) {
  Member* run = count == 0 ? nullptr : static_cast<Member*>(::operator new(sizeof(Member) * count));
  for (size_t i = 0; i < count; ++i) construct(static_cast<void*>(run + i), i);
  return make_ext(Kind::Object, 0, run, count);
}

template <class Construct>
Value Value::array_in_place(size_t count, Construct&& construct) {
  Value* run = count == 0 ? nullptr : static_cast<Value*>(::operator new(sizeof(Value) * count));
  for (size_t i = 0; i < count; ++i) construct(static_cast<void*>(run + i), i);
  return make_ext(Kind::Array, 0, run, count);
}

inline std::span<const Member> Value::as_members() const {
  return {static_cast<const Member*>(u_.ext.ptr), u_.ext.len};
}
inline std::span<Member> Value::owned_members() {
  return {static_cast<Member*>(const_cast<void*>(u_.ext.ptr)), u_.ext.len};
}

// Borrowed text view of a string-kind value or a member name.
inline std::string_view text_of(const Value& v) { return v.as_str(); }

// The collated text order used for strings and member names: the calling thread's Unicode
// collator first; texts it ranks equal are then ordered byte-wise over the shorter length, then
// the shorter first. Only equal bytes compare equal. Never fails.
std::strong_ordering compare_text_collated(std::string_view a, std::string_view b);

// Member name order of sorted member lists: byte order, then length (shorter first).
inline std::strong_ordering compare_member_names(std::string_view a, std::string_view b) {
  return a.compare(b) <=> 0;
}

}  // namespace oskel::value
