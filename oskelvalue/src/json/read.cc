#include "oskel/value/json/read.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include "oskel/json/scan_engine.h"
#include "oskel/json/unescape.h"
#include "oskel/json/utf8.h"

namespace oskel::value {

namespace {

Value decimal_value(const json::JsonDecimalParts& p) {
  return Value::decimal(*Decimal::from_parts(p.coefficient, p.scale, p.negative));
}

}  // namespace

namespace {

Value general_number_value(std::string_view text) {
  const json::JsonNumber n = json::classify_stored_number(text);
  switch (n.form) {
    case json::JsonNumber::Form::Decimal: return decimal_value(n.decimal);
    case json::JsonNumber::Form::UInt128: return Value::uint128(n.integer);
    case json::JsonNumber::Form::Text: break;
  }
  return Value::number_text_view(json::utf8_or_empty(text));
}

}  // namespace

namespace {

// Eight bytes of text as a little-endian word (the first byte lowest).
inline uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The bytes of a word that are not ASCII digits, as their high bits.
inline uint64_t non_digit_bytes(uint64_t w) {
  const uint64_t x = w ^ 0x3030303030303030ull;  // digits become 0..9
  // A byte of 0..9 stays below 0x80 when 0x76 is added; the low seven bits cannot carry out.
  return (((x & 0x7F7F7F7F7F7F7F7Full) + 0x7676767676767676ull) | x) & 0x8080808080808080ull;
}

// The number the first k digit bytes of a word spell (1 <= k <= 8): moved to the top of the word
// behind zero bytes (leading zeros), then combined in pairs, fours and eights.
inline uint64_t digits_value(uint64_t w, unsigned k) {
  uint64_t x = (w ^ 0x3030303030303030ull) << (64 - 8 * k);
  x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFull;
  x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFull;
  return (x * 10000 + (x >> 32)) & 0xFFFFFFFFull;
}

constexpr uint64_t kPowersOf10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The digits from t[i] up to the first other byte or t[n], eight at a time, appended to
// `coefficient`; `i` ends past them. Returns how many there were. Eight bytes from every t[i]
// with i < n must be readable.
inline uint32_t digit_run(const char* t, size_t n, size_t& i, uint64_t& coefficient) {
  uint32_t count = 0;
  while (i < n) {
    const uint64_t w = load_word(t + i);
    const uint64_t other = non_digit_bytes(w);
    size_t k = other == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(other)) / 8;
    if (k > n - i) k = n - i;
    if (k == 0) break;
    coefficient = coefficient * kPowersOf10[k] + digits_value(w, static_cast<unsigned>(k));
    i += k;
    count += static_cast<uint32_t>(k);
    if (k < 8) break;
  }
  return count;
}

// The short form [-]digits[.digits] of at most 19 bytes (so the coefficient fits 64 bits and
// the scale 28) read in one pass; false for any other token. Eight bytes from every t[i] with
// i < n must be readable.
inline bool short_decimal(const char* t, size_t n, Value& out) {
  if (n == 0 || n > 19) return false;
  const bool negative = t[0] == '-';
  size_t i = negative ? 1 : 0;
  uint64_t coefficient = 0;
  uint32_t scale = 0;
  digit_run(t, n, i, coefficient);
  if (i < n && t[i] == '.') {
    ++i;
    scale = digit_run(t, n, i, coefficient);
  }
  if (i != n) return false;
  out = Value::decimal(Decimal::from_u64_parts(coefficient, scale, negative));
  return true;
}

// The number token t[at, at + len) of a text of `length` bytes: the short form straight from
// the text when eight bytes past the token can be read, else from a copy.
Value number_value_in(const char* text, size_t length, size_t at, size_t len) {
  Value v;
  if (len <= 19) {
    if (at + len + 8 <= length) {
      if (short_decimal(text + at, len, v)) return v;
    } else {
      char copy[32] = {};
      std::memcpy(copy, text + at, len);
      if (short_decimal(copy, len, v)) return v;
    }
  }
  return general_number_value(std::string_view(text + at, len));
}

}  // namespace

// The number-text rule for the short tokens most documents hold ([-]digits[.digits], at most 19
// bytes, so the coefficient fits 64 bits and the scale 28): the same decimal in one pass, eight
// digits at a time; any other token takes the general rule.
Value number_text_to_value(std::string_view t) {
  return number_value_in(t.data(), t.size(), 0, t.size());
}

Value json_text_to_string_value(json::CowText text) {
  if (!text.is_owned()) return Value::str_view(json::utf8_or_empty(text.view()), false);
  const std::string_view t = text.view();
  if (!json::is_valid_utf8(t)) return Value::inline_str({}, true);
  return Value::string(t, true);
}

JsonMemberName tape_member_name(const char* text, const JsonTapeNode& entry) {
  const std::string_view body(text + entry.start + 1, entry.length >= 2 ? entry.length - 2 : 0);
  if (entry.flag == 0) return {ShortStr::borrowed(json::utf8_or_empty(body)), false};
  json::CowText un = json::unescape_json_string(body);
  const std::string_view t = json::is_valid_utf8(un.view()) ? un.view() : std::string_view();
  return {ShortStr::owned(t), true};
}

namespace {

// Byte order, then length; the first bytes decide most comparisons without a library call.
inline bool name_less(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

}  // namespace

namespace {

// A sort key: the name's first eight bytes as a big-endian number (zero-padded), which orders
// most pairs by itself, the name, and the member's position.
struct NameKey {
  uint64_t prefix;
  std::string_view name;
  uint32_t pos;
};

inline uint64_t name_prefix(std::string_view n) {
  if (n.size() >= 8) {
    uint64_t w;
    std::memcpy(&w, n.data(), 8);
    return __builtin_bswap64(w);
  }
  uint64_t w = 0;
  for (size_t i = 0; i < n.size(); ++i) {
    w |= uint64_t{static_cast<uint8_t>(n[i])} << (56 - 8 * i);
  }
  return w;
}

// Name order (byte order, then length), then position.
inline bool key_less(const NameKey& a, const NameKey& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  if (a.name != b.name) return a.name < b.name;
  return a.pos < b.pos;
}

}  // namespace

void sort_members_keep_last(std::vector<Member>& members) {
  const size_t n = members.size();
  bool sorted = true;
  for (size_t i = 1; i < n; ++i) {
    if (!name_less(members[i - 1].name.as_str(), members[i].name.as_str())) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  // Sort (name, position) keys, then move each member once into its place; of equal names the
  // one added last (the largest position) is kept.
  thread_local std::vector<NameKey> keys;
  thread_local std::vector<Member> out;
  keys.clear();
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view name = members[i].name.as_str();
    keys.push_back({name_prefix(name), name, static_cast<uint32_t>(i)});
  }
  if (n <= 32) {
    // Insertion sort: few members, and documents often come nearly in order.
    for (size_t i = 1; i < n; ++i) {
      const NameKey k = keys[i];
      size_t j = i;
      while (j > 0 && key_less(k, keys[j - 1])) {
        keys[j] = keys[j - 1];
        --j;
      }
      keys[j] = k;
    }
  } else {
    std::sort(keys.begin(), keys.end(), key_less);
  }
  out.clear();
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    if (k + 1 < n && keys[k + 1].prefix == keys[k].prefix && keys[k + 1].name == keys[k].name) {
      continue;
    }
    out.push_back(std::move(members[keys[k].pos]));
  }
  members.swap(out);
  out.clear();
}

namespace {

Value convert(const JsonLazyValue& v);

// Appends the members of an object view to `out` in document order.
void collect_members(const JsonContainerView& c, std::vector<Member>& out) {
  if (!c.non_empty) return;
  const auto& nodes = c.tape->nodes;
  uint32_t name = c.first_child;
  uint32_t value = name + 1;
  while (value < nodes.size() && nodes[name].kind == JsonTapeKind::String) {
    JsonMemberName n = tape_member_name(c.text, nodes[name]);
    out.emplace_back(std::move(n.name), n.needs_escape,
                     convert(lazy_value_at(c.text, c.text_length, *c.tape, value)));
    const uint32_t next_name = nodes[name].next;
    const uint32_t next_value = nodes[value].next;
    if (next_name == 0 || next_value == 0) break;
    name = next_name;
    value = next_value;
  }
}

// A member of a tape object, located before it is converted.
struct TapeMemberKey {
  NameKey key;
  uint32_t value;  // tape index of the value
};

// Per-thread scratch runs, one per nesting level, reused from document to document: a container
// is collected in its level's run and then moved once into its exactly sized owned run.
struct ScratchRuns {
  std::deque<std::vector<Member>> members;
  std::deque<std::vector<Value>> values;
  std::deque<std::vector<TapeMemberKey>> keys;
  size_t depth = 0;
};
thread_local ScratchRuns t_runs;

struct DepthGuard {
  DepthGuard() { ++t_runs.depth; }
  ~DepthGuard() { --t_runs.depth; }
};

// The members of an object in name order, of equal names the last: as collect_members followed
// by sort_members_keep_last, but ordering the names first so that each member is built once, in
// its place (straight into the object's run), and values of replaced members are never
// converted. False (`out` untouched) when some name has escapes; then the caller takes the
// general way.
bool collect_sorted_members(const JsonContainerView& c, std::vector<TapeMemberKey>& keys,
                            Value& out) {
  keys.clear();
  if (!c.non_empty) {
    out = Value::object_in_place(0, [](void*, size_t) {});
    return true;
  }
  const auto& nodes = c.tape->nodes;
  uint32_t name = c.first_child;
  uint32_t value = name + 1;
  bool sorted = true;
  while (value < nodes.size() && nodes[name].kind == JsonTapeKind::String) {
    const JsonTapeNode& entry = nodes[name];
    if (entry.flag != 0) return false;
    const std::string_view body(c.text + entry.start + 1, entry.length >= 2 ? entry.length - 2 : 0);
    const std::string_view text = json::utf8_or_empty(body);
    const TapeMemberKey k{{name_prefix(text), text, static_cast<uint32_t>(keys.size())}, value};
    if (sorted && !keys.empty()) {
      const NameKey& last = keys.back().key;
      sorted = last.prefix < k.key.prefix ||
               (last.prefix == k.key.prefix && name_less(last.name, k.key.name));
    }
    keys.push_back(k);
    const uint32_t next_name = nodes[name].next;
    const uint32_t next_value = nodes[value].next;
    if (next_name == 0 || next_value == 0) break;
    name = next_name;
    value = next_value;
  }
  const size_t n = keys.size();
  if (!sorted && n > 32) {
    std::sort(keys.begin(), keys.end(), [](const TapeMemberKey& a, const TapeMemberKey& b) {
      return key_less(a.key, b.key);
    });
  } else if (!sorted) {
    for (size_t i = 1; i < n; ++i) {
      const TapeMemberKey k = keys[i];
      size_t j = i;
      while (j > 0 && key_less(k.key, keys[j - 1].key)) {
        keys[j] = keys[j - 1];
        --j;
      }
      keys[j] = k;
    }
  }
  size_t kept = n;
  if (!sorted) {
    kept = 0;
    for (size_t i = 0; i < n; ++i) {
      const NameKey& k = keys[i].key;
      if (i + 1 < n && keys[i + 1].key.prefix == k.prefix && keys[i + 1].key.name == k.name)
        continue;
      keys[kept++] = keys[i];
    }
  }
  DepthGuard guard;
  out = Value::object_in_place(kept, [&](void* slot, size_t i) {
    ::new (slot) Member(std::in_place, keys[i].key.name, [&] {
      return convert(lazy_value_at(c.text, c.text_length, *c.tape, keys[i].value));
    });
  });
  return true;
}

Value convert_object(const JsonContainerView& c) {
  while (t_runs.members.size() <= t_runs.depth) t_runs.members.emplace_back();
  while (t_runs.keys.size() <= t_runs.depth) t_runs.keys.emplace_back();
  Value v;
  if (collect_sorted_members(c, t_runs.keys[t_runs.depth], v)) return v;
  std::vector<Member>& members = t_runs.members[t_runs.depth];
  members.clear();
  {
    DepthGuard guard;
    collect_members(c, members);
  }
  sort_members_keep_last(members);
  v = Value::object(std::span<Member>(members));
  members.clear();
  return v;
}

Value convert_array(const JsonContainerView& c) {
  while (t_runs.values.size() <= t_runs.depth) t_runs.values.emplace_back();
  std::vector<Value>& elements = t_runs.values[t_runs.depth];
  elements.clear();
  DepthGuard guard;
  if (c.non_empty) {
    const auto& nodes = c.tape->nodes;
    for (uint32_t i = c.first_child; i < nodes.size();) {
      elements.push_back(convert(lazy_value_at(c.text, c.text_length, *c.tape, i)));
      const uint32_t next = nodes[i].next;
      if (next == 0) break;
      i = next;
    }
  }
  Value v = Value::array(std::span<Value>(elements));
  elements.clear();
  return v;
}

// ---- the direct reader ------------------------------------------------------------------------
//
// Strictly compact text (see json::compact in scan_engine.h) is read straight into values, without
// the tape: the same values as converting the tape, member for member. Whatever the direct reader
// does not take (other text, names with escapes) makes it give up; the caller then reads the text
// through the tape as before.

// The longest token of the short number form, and the bytes a walk needs from its start to read
// one with whole-word loads (the token, the byte after it, and a word from its last byte).
constexpr size_t kShortNumberBytes = 19;
constexpr size_t kShortNumberReach = kShortNumberBytes + 8;

// Loads the name's first eight bytes as a big-endian number when the text has them.
inline uint64_t name_prefix_in(const char* text, size_t text_length, size_t at, size_t len) {
  if (len >= 8) {
    uint64_t w;
    std::memcpy(&w, text + at, 8);
    return __builtin_bswap64(w);
  }
  if (at + 8 <= text_length) {
    uint64_t w;
    std::memcpy(&w, text + at, 8);
    w = __builtin_bswap64(w);
    return len == 0 ? 0 : w & ~(~uint64_t{0} >> (8 * len));
  }
  return name_prefix(std::string_view(text + at, len));
}

// Builds the value `make()` returns straight into `out` (which is replaced): the container is
// made in place rather than in a temporary that is then copied over, which would reload its
// freshly stored header and fields in wider pieces than they were stored in.
template <class Make>
[[gnu::always_inline]] inline void build_into(Value& out, Make&& make) {
  out.~Value();
  ::new (static_cast<void*>(&out)) Value(make());
}

// A value of a container read but not built yet: where its text lies, or, for a nested
// container (built as soon as it is read), its index among the level's built values.
struct PendingValue {
  enum Type : uint8_t { Plain, Escaped, Number, ShortDecimal, True, False, Null, Built };
  uint32_t at;   // first byte (a string's body), or the index of a built value
  uint32_t len;  // bytes of the body or token
  Type type;
  // A number of the short form, read as the walk passed it.
  bool negative;
  uint8_t scale;
  uint64_t coefficient;
};

// A member read but not built yet: its name key and its value.
struct PendingMember {
  NameKey key;
  PendingValue value;
};

// A name order seen for an object of some level: positions in name order.
struct RememberedOrder {
  std::vector<uint32_t> order;
};

// Per nesting level, reused from document to document: the members or elements of the container
// being read (not built yet), its nested containers (built), and the name orders found for the
// last objects of this level (most documents of a stream name their members alike, in one or a
// few layouts).
struct DirectLevel {
  static constexpr size_t kOrders = 4;
  std::vector<PendingMember> members;
  std::vector<PendingValue> elements;
  std::vector<Value> built;
  RememberedOrder orders[kOrders];
  size_t next_order = 0;  // the slot a new order replaces

  void clear() {
    members.clear();
    elements.clear();
    built.clear();
  }
};

struct DirectRuns {
  std::deque<DirectLevel> levels;
};
thread_local DirectRuns t_direct;
// The quote bits of the text being read.
thread_local std::vector<uint64_t> t_quote_words;

class DirectReader {
 public:
  DirectReader(const char* text, size_t length)
      : t_(text), n_(length), quotes_(text, length, json::json_avx2_enabled(), t_quote_words) {
    utf8_ = quotes_.build_all_ascii() || json::is_valid_utf8(std::string_view(text, length));
  }

  // Reads the container at 0, which must span the whole text.
  bool read_top(Value& out, uint16_t& count) {
    size_t p = 0;
    if (n_ < 2) return false;
    top_count_ = &count;
    const bool ok = t_[0] == '{' ? read_object(p, out, 0, true) : read_array(p, out, 0, true);
    return ok && p == n_ && entries_ < json::compact::kMaxEntries;
  }

 private:
  // A body of a string without escapes: valid UTF-8 when the whole text is, else checked.
  std::string_view plain(size_t at, size_t len) const {
    const std::string_view body(t_ + at, len);
    return utf8_ ? body : json::utf8_or_empty(body);
  }

  // Reads the value at `p` into `v`: scalars are only located; a nested container is built at
  // once (its own level holds its parts) and kept among the built values of `lv`. Inlined into
  // both container loops: a call per member costs more than most scalars take to read.
  [[gnu::always_inline]] bool read_value(size_t& p, PendingValue& v, DirectLevel& lv,
                                         uint32_t open) {
    if (p >= n_) return false;
    ++entries_;
    const char c = t_[p];
    switch (c) {
      case '"': {
        size_t q = p;
        bool escaped;
        if (!quotes_.end(q, escaped)) return false;
        v.at = static_cast<uint32_t>(p + 1);
        v.len = static_cast<uint32_t>(q - p - 1);
        v.type = escaped ? PendingValue::Escaped : PendingValue::Plain;
        p = q + 1;
        return true;
      }
      case '{':
      case '[': {
        v.at = static_cast<uint32_t>(lv.built.size());
        v.len = 0;
        v.type = PendingValue::Built;
        Value& out = lv.built.emplace_back();
        return c == '{' ? read_object(p, out, open, false) : read_array(p, out, open, false);
      }
      case 't':
      case 'f':
      case 'n': {
        size_t q = p;
        if (!json::compact::literal_end(t_, n_, q)) return false;
        v.at = 0;
        v.len = 0;
        v.type =
            c == 'n' ? PendingValue::Null : (c == 't' ? PendingValue::True : PendingValue::False);
        p = q;
        return true;
      }
      default: {
        // The short form is read in the same pass that finds the token's end, when the text
        // holds enough bytes past the longest such token for whole-word loads; it is the token
        // when the byte after it cannot continue a number.
        if (p + kShortNumberReach <= n_) {
          const char* t = t_ + p;
          const bool negative = c == '-';
          size_t i = negative ? 1 : 0;
          uint64_t coefficient = 0;
          uint32_t scale = 0;
          digit_run(t, kShortNumberBytes, i, coefficient);
          if (i < kShortNumberBytes && t[i] == '.') {
            ++i;
            scale = digit_run(t, kShortNumberBytes, i, coefficient);
          }
          if (i != 0 && !json::compact::number_byte(static_cast<uint8_t>(t[i]))) {
            v.at = static_cast<uint32_t>(p);
            v.len = static_cast<uint32_t>(i);
            v.type = PendingValue::ShortDecimal;
            v.negative = negative;
            v.scale = static_cast<uint8_t>(scale);
            v.coefficient = coefficient;
            p += i;
            return true;
          }
        }
        size_t q = p;
        if (!json::compact::number_end(t_, n_, q)) return false;
        v.at = static_cast<uint32_t>(p);
        v.len = static_cast<uint32_t>(q - p);
        v.type = PendingValue::Number;
        p = q;
        return true;
      }
    }
  }

  // The value a pending value stands for (a built one is taken over).
  Value build(const PendingValue& v, DirectLevel& lv) const {
    switch (v.type) {
      case PendingValue::Plain: return Value::str_view(plain(v.at, v.len), false);
      case PendingValue::Escaped:
        return json_text_to_string_value(
            json::unescape_json_string(std::string_view(t_ + v.at, v.len)));
      case PendingValue::Number: return number_value_in(t_, n_, v.at, v.len);
      case PendingValue::ShortDecimal:
        return Value::decimal(Decimal::from_u64_parts(v.coefficient, v.scale, v.negative));
      case PendingValue::True: return Value::boolean(true);
      case PendingValue::False: return Value::boolean(false);
      case PendingValue::Null: return Value::null();
      case PendingValue::Built: return std::move(lv.built[v.at]);
    }
    return Value::null();
  }

  DirectLevel& level(uint32_t depth) {
    auto& levels = t_direct.levels;
    while (levels.size() <= depth) levels.emplace_back();
    return levels[depth];
  }

  // A nested container opens one more frame of the scan, which has a limit; the top-level
  // container (level 0, no entry of its own) does not.
  bool enter(bool top, uint32_t open, uint32_t& inner) {
    if (top) {
      inner = 0;
      return true;
    }
    if (open >= json::compact::kMaxOpen) return false;
    inner = open + 1;
    return true;
  }

  bool read_array(size_t& p, Value& out, uint32_t open, bool top) {
    uint32_t inner;
    if (!enter(top, open, inner)) return false;
    DirectLevel& lv = level(inner);
    lv.clear();
    ++p;
    if (p < n_ && t_[p] == ']') {
      ++p;
    } else {
      for (;;) {
        PendingValue& v = lv.elements.emplace_back();
        if (!read_value(p, v, lv, inner) || p >= n_) return fail(lv);
        if (t_[p] == ',') {
          ++p;
          continue;
        }
        if (t_[p] == ']') {
          ++p;
          break;
        }
        return fail(lv);
      }
    }
    const size_t n = lv.elements.size();
    if (top) *top_count_ = static_cast<uint16_t>(n);
    build_into(out, [&] {
      return Value::array_in_place(
          n, [&](void* slot, size_t i) { ::new (slot) Value(build(lv.elements[i], lv)); });
    });
    lv.clear();
    return true;
  }

  bool read_object(size_t& p, Value& out, uint32_t open, bool top) {
    uint32_t inner;
    if (!enter(top, open, inner)) return false;
    DirectLevel& lv = level(inner);
    lv.clear();
    ++p;
    bool sorted = true;
    uint64_t last_prefix = 0;
    std::string_view last_name;
    if (p < n_ && t_[p] == '}') {
      ++p;
    } else {
      for (;;) {
        if (p >= n_ || t_[p] != '"') return fail(lv);
        size_t q = p;
        bool escaped;
        if (!quotes_.end(q, escaped) || escaped) return fail(lv);
        ++entries_;
        const size_t at = p + 1;
        const size_t len = q - at;
        p = q + 1;
        if (p >= n_ || t_[p] != ':') return fail(lv);
        ++p;
        const std::string_view name = plain(at, len);
        const uint64_t prefix = name.size() == len ? name_prefix_in(t_, n_, at, len) : 0;
        if (sorted && !lv.members.empty()) {
          sorted = last_prefix < prefix || (last_prefix == prefix && last_name < name);
        }
        last_prefix = prefix;
        last_name = name;
        // Field by field: a whole-key temporary would be stored in pieces and reloaded at once.
        PendingMember& m = lv.members.emplace_back();
        m.key.prefix = prefix;
        m.key.name = name;
        m.key.pos = static_cast<uint32_t>(lv.members.size() - 1);
        if (!read_value(p, m.value, lv, inner) || p >= n_) return fail(lv);
        if (t_[p] == ',') {
          ++p;
          continue;
        }
        if (t_[p] == '}') {
          ++p;
          break;
        }
        return fail(lv);
      }
    }
    if (top) *top_count_ = static_cast<uint16_t>(lv.members.size());
    build_object(lv, sorted, out);
    return true;
  }

  bool fail(DirectLevel& lv) {
    lv.clear();
    return false;
  }

  // Strictly increasing names under `order`: the order sorts the members, with unique names.
  static bool orders(const std::vector<PendingMember>& members,
                     const std::vector<uint32_t>& order) {
    if (order.size() != members.size()) return false;
    for (size_t i = 1; i < order.size(); ++i) {
      const NameKey& a = members[order[i - 1]].key;
      const NameKey& b = members[order[i]].key;
      if (a.prefix > b.prefix || (a.prefix == b.prefix && !(a.name < b.name))) return false;
    }
    return true;
  }

  // The member at position `pos` of the object, built in `slot`.
  void put(void* slot, const PendingMember& m, DirectLevel& lv) const {
    ::new (slot) Member(std::in_place, m.key.name, [&] { return build(m.value, lv); });
  }

  // The object of the members read, built straight into its run: the order of the names is
  // found first (already sorted, an order remembered for this level, or sorted here), so that
  // each member is built once in its final slot and values of replaced members are never built.
  void build_object(DirectLevel& lv, bool sorted, Value& out) {
    const std::vector<PendingMember>& members = lv.members;
    const size_t n = members.size();
    if (sorted) {
      build_into(out, [&] {
        return Value::object_in_place(n, [&](void* slot, size_t i) { put(slot, members[i], lv); });
      });
      lv.clear();
      return;
    }
    for (const RememberedOrder& r : lv.orders) {
      if (orders(members, r.order)) {
        const uint32_t* order = r.order.data();
        build_into(out, [&] {
          return Value::object_in_place(
              n, [&](void* slot, size_t i) { put(slot, members[order[i]], lv); });
        });
        lv.clear();
        return;
      }
    }
    // Name order, then position; of equal names the last one is kept.
    thread_local std::vector<NameKey> sorted_keys;
    thread_local std::vector<uint32_t> order;
    sorted_keys.clear();
    for (const PendingMember& m : members) sorted_keys.push_back(m.key);
    if (n > 32) {
      std::sort(sorted_keys.begin(), sorted_keys.end(), key_less);
    } else {
      for (size_t i = 1; i < n; ++i) {
        const NameKey k = sorted_keys[i];
        size_t j = i;
        while (j > 0 && key_less(k, sorted_keys[j - 1])) {
          sorted_keys[j] = sorted_keys[j - 1];
          --j;
        }
        sorted_keys[j] = k;
      }
    }
    order.clear();
    for (size_t i = 0; i < n; ++i) {
      const NameKey& k = sorted_keys[i];
      if (i + 1 < n && sorted_keys[i + 1].prefix == k.prefix && sorted_keys[i + 1].name == k.name) {
        continue;
      }
      order.push_back(k.pos);
    }
    build_into(out, [&] {
      return Value::object_in_place(
          order.size(), [&](void* slot, size_t i) { put(slot, members[order[i]], lv); });
    });
    if (order.size() == n) {  // names repeat: not worth remembering
      RememberedOrder& r = lv.orders[lv.next_order];
      lv.next_order = (lv.next_order + 1) % DirectLevel::kOrders;
      r.order.assign(order.begin(), order.end());
    }
    lv.clear();
  }

  const char* t_;
  size_t n_;
  bool utf8_;
  uint32_t entries_ = 0;
  uint16_t* top_count_ = nullptr;
  json::compact::BlockQuoteBits quotes_;
};

// The direct read of a top-level container text; false when the text is not strictly compact.
bool read_direct(std::string_view text, Value& out, uint16_t& count) {
  DirectReader r(text.data(), text.size());
  return r.read_top(out, count);
}

// The tape of containers read directly: nothing on it, never refused.
const JsonNodeTape& direct_read_tape() {
  static const JsonNodeTape tape{{}, 0, 0};
  return tape;
}

Value convert(const JsonLazyValue& v) {
  switch (v.kind) {
    case JsonTapeKind::Null: return Value::null();
    case JsonTapeKind::Boolean: return Value::boolean(v.boolean);
    case JsonTapeKind::Number: return number_text_to_value(v.text);
    case JsonTapeKind::String:
      return json_text_to_string_value(v.escaped ? json::unescape_json_string(v.text)
                                                 : json::CowText(v.text));
    case JsonTapeKind::Object: return convert_object(v.container);
    case JsonTapeKind::Array: return convert_array(v.container);
  }
  return Value::null();
}

JsonContainerView top_view(const ScannedJsonText& s, bool object) {
  JsonContainerView c;
  c.start = 0;
  c.length = static_cast<uint32_t>(s.length);
  c.text = s.text;
  c.text_length = s.length;
  c.tape = s.tape;
  const uint16_t top = s.tape->top_level_count;
  c.count = object ? static_cast<uint16_t>(top / 2) : top;
  c.non_empty = top != 0 && !s.tape->nodes.empty() ? 1 : 0;
  c.first_child = 0;
  return c;
}

}  // namespace

Value JsonLazyValue::to_value() const {
  if (direct) {
    if (ready.is_present()) return std::exchange(ready, Value::absent());
    Value v;
    uint16_t count = 0;
    if (!read_direct(std::string_view(container.text, container.text_length), v, count)) {
      return convert(*this);  // not reached: the same text was read before
    }
    return v;
  }
  return convert(*this);
}

JsonLazyValue lazy_value_at(const char* text, size_t text_length, const JsonNodeTape& tape,
                            uint32_t index) {
  JsonLazyValue v;
  if (index >= tape.nodes.size()) return v;  // null
  const JsonTapeNode& n = tape.nodes[index];
  v.kind = n.kind;
  switch (n.kind) {
    case JsonTapeKind::String:
      v.text = std::string_view(text + n.start + 1, n.length >= 2 ? n.length - 2 : 0);
      v.escaped = n.flag != 0;
      break;
    case JsonTapeKind::Number: v.text = std::string_view(text + n.start, n.length); break;
    case JsonTapeKind::Boolean: v.boolean = n.flag != 0; break;
    case JsonTapeKind::Null: break;
    case JsonTapeKind::Object:
    case JsonTapeKind::Array:
      v.container.start = n.start;
      v.container.length = n.length;
      v.container.text = text;
      v.container.text_length = text_length;
      v.container.tape = &tape;
      v.container.count = n.count;
      v.container.non_empty = n.count != 0 ? 1 : 0;
      v.container.first_child = index + 1;
      break;
  }
  return v;
}

Value tape_value_at(const char* text, size_t text_length, const JsonNodeTape& tape,
                    uint32_t index) {
  return convert(lazy_value_at(text, text_length, tape, index));
}

JsonContainerView top_level_object_view(const ScannedJsonText& scanned) {
  return top_view(scanned, true);
}
JsonContainerView top_level_array_view(const ScannedJsonText& scanned) {
  return top_view(scanned, false);
}

JsonContainerView parse_json_object_view(std::string_view text, JsonScanner& scanner) {
  return top_view(json::parse_json_object_text(text, scanner), true);
}

JsonContainerView parse_json_array_view(std::string_view text, JsonScanner& scanner) {
  return top_view(json::parse_json_array_text(text, scanner), false);
}

JsonLazyValue read_json_value_trusting(std::string_view text, JsonScanner& scanner) {
  JsonLazyValue v;
  if (text.empty()) return v;
  switch (text[0]) {
    case '"':
      if (text.size() == 1 || text.back() != '"') return v;
      v.kind = JsonTapeKind::String;
      v.text = text.substr(1, text.size() - 2);
      v.escaped = true;  // the unescaper borrows when there is nothing to do
      return v;
    case '[':
    case '{': {
      const bool object = text[0] == '{';
      v.kind = object ? JsonTapeKind::Object : JsonTapeKind::Array;
      uint16_t count = 0;
      if (read_direct(text, v.ready, count)) {
        v.direct = true;
        JsonContainerView& c = v.container;
        c.start = 0;
        c.length = static_cast<uint32_t>(text.size());
        c.text = text.data();
        c.text_length = text.size();
        c.tape = &direct_read_tape();
        c.count = count;
        c.non_empty = count != 0 ? 1 : 0;
        c.first_child = 0;
        return v;
      }
      v.ready = Value::absent();
      v.container =
          object ? parse_json_object_view(text, scanner) : parse_json_array_view(text, scanner);
      return v;
    }
    case 't':
      v.kind = JsonTapeKind::Boolean;
      v.boolean = true;
      return v;
    case 'f': v.kind = JsonTapeKind::Boolean; return v;
    case 'n': return v;
    default:
      v.kind = JsonTapeKind::Number;
      v.text = text;
      return v;
  }
}

Value read_scanned_object_members(const ScannedJsonText& scanned, std::vector<Member>& scratch) {
  scratch.clear();
  collect_members(top_view(scanned, true), scratch);
  sort_members_keep_last(scratch);
  return Value::object_view(scratch);
}

}  // namespace oskel::value
