#pragma once

// The group tables of a group by: where the windower's groupings keep their groups, by the shape
// of their key. A key list of any length hashes as one list; one key, two keys, a decimal key and
// a decimal beside a numbered first key have tables of their own whose entries hold the keys in
// place, hashed under the process's seed. `find_or_insert` finds a row's group in each, opening
// it with the state `make` gives when the key is new.

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "oskel/std/panic.h"
#include "oskel/std/platform/random.h"
#include "oskel/std/u128.h"
#include "oskel/value/value/text_hash.h"
#include "windower.h"

namespace oskel::queries::linker_detail {

using value::GroupKeyHash;
using value::InlineList;
using value::InlineListEq;
using value::Value;

template <class State>
using KeyTable = boost::unordered_flat_map<InlineList, State, GroupKeyHash, InlineListEq>;

// Evaluates the row's key values: up to three in place, more into the scratch row, which is
// emptied again when the guard goes.
class KeyScratch {
 public:
  KeyScratch(GroupKeys& k, const EvaluationEnvironment& env, std::span<const Value> row)
      : keys_(k),
        n_(keys_.expressions.size()),
        inline_{at(0, env, row), at(1, env, row), at(2, env, row)} {
    if (n_ <= kInline) {
      key_ = {inline_, n_};
    } else {
      for (const KeyExpression& e : keys_.expressions) {
        keys_.scratch.push_back(e.evaluate(env, row));
      }
      key_ = keys_.scratch;
    }
  }
  ~KeyScratch() { keys_.scratch.clear(); }
  KeyScratch(const KeyScratch&) = delete;
  KeyScratch& operator=(const KeyScratch&) = delete;
  std::span<const Value> key() const { return key_; }

 private:
  static constexpr size_t kInline = 3;
  // The i-th key value when the key fits in place; built where it stays.
  Value at(size_t i, const EvaluationEnvironment& env, std::span<const Value> row) const {
    return n_ <= kInline && i < n_ ? keys_.expressions[i].evaluate(env, row) : Value::absent();
  }
  GroupKeys& keys_;
  size_t n_;
  Value inline_[kInline];
  std::span<const Value> key_;
};

template <class State, class Make>
State& find_or_insert(KeyTable<State>& table, std::span<const Value> key, Make make) {
  auto it = table.find(key);
  if (it == table.end()) it = table.emplace(InlineList::owned_copy_of(key), make()).first;
  return it->second;
}

// The groups of a grouping by one key: the key value alone (no list around it), so a row's key
// is hashed once (no list hash over it, no second mix) and an entry is a third of a key list's
// size, which is what a table of many groups waits on; the key is copied only when it opens a
// group.
struct OneKey {
  Value key;  // owned, or absent
};
// The key of a row too short for its key's column.
const Value kAbsentKey = Value::absent();

struct KeyProbe {
  const Value* key;
  uint64_t hash;
};

// Key equality as the key lists have it (both absent, or both present and `Value::eq`), with
// texts, the usual keys, compared here.
// Byte equality of two texts, short ones (the usual keys) in a few loads with no call.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto load8 = [](const char* s) {
    uint64_t v;
    std::memcpy(&v, s, 8);
    return v;
  };
  auto load4 = [](const char* s) {
    uint32_t v;
    std::memcpy(&v, s, 4);
    return v;
  };
  if (n > 16) return std::memcmp(p, q, n) == 0;
  if (n >= 8) return ((load8(p) ^ load8(q)) | (load8(p + n - 8) ^ load8(q + n - 8))) == 0;
  if (n >= 4) return ((load4(p) ^ load4(q)) | (load4(p + n - 4) ^ load4(q + n - 4))) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

[[gnu::always_inline]] inline bool same_key(const Value& a, const Value& b) {
  if (a.is_string() && b.is_string()) return same_text(a.as_str(), b.as_str());
  if (a.is_absent() || b.is_absent()) return a.is_absent() && b.is_absent();
  return Value::eq(a, b);
}

[[gnu::always_inline]] inline uint64_t fold_hash(uint64_t h) {
  const u128 product = static_cast<u128>(h) * 0x9e3779b97f4a7c15ULL;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// The value's hash (equal for equal values), unseeded.
[[gnu::always_inline]] inline uint64_t key_value_hash(const Value& key) {
  return key.is_string()    ? value::string_value_hash(key.as_str())
         : key.is_present() ? key.hash()
                            : 0;
}

// The value's hash under the process's seed, folded through one multiplication: keys come from
// documents, so where they land must not be foreseeable.
[[gnu::always_inline]] inline uint64_t seeded_key_hash(const Value& key, uint64_t seed) {
  return fold_hash(key_value_hash(key) ^ seed);
}

struct OneKeyHash {
  using is_transparent = void;
  // Mixed with the seed above, so the table uses it as it comes.
  using is_avalanching = void;
  uint64_t seed = platform::process_hash_seed();
  [[gnu::always_inline]] size_t operator()(const OneKey& k) const {
    return seeded_key_hash(k.key, seed);
  }
  // A probe carries the hash its row's key was given.
  [[gnu::always_inline]] size_t operator()(const KeyProbe& p) const { return p.hash; }
};
struct OneKeyEq {
  using is_transparent = void;
  [[gnu::always_inline]] bool operator()(const OneKey& a, const OneKey& b) const {
    return same_key(a.key, b.key);
  }
  [[gnu::always_inline]] bool operator()(const KeyProbe& a, const OneKey& b) const {
    return same_key(*a.key, b.key);
  }
  [[gnu::always_inline]] bool operator()(const OneKey& a, const KeyProbe& b) const {
    return same_key(a.key, *b.key);
  }
};

template <class State>
using OneKeyTable = boost::unordered_flat_map<OneKey, State, OneKeyHash, OneKeyEq>;

template <class State, class Make>
[[gnu::always_inline]] inline State& find_or_insert(OneKeyTable<State>& table, const Value& key,
                                                    Make make) {
  const KeyProbe probe{&key, seeded_key_hash(key, table.hash_function().seed)};
  auto it = table.find(probe);
  if (it == table.end()) [[unlikely]] {
    Value owned = key.is_present() ? key.to_owned() : Value::absent();
    it = table.emplace(OneKey{std::move(owned)}, make()).first;
  }
  return it->second;
}

// The groups of a one-key grouping by a decimal (a percentile's partial grouping by value, say,
// with about one group per row): the number in 16 bytes beside its state, hashed from its words,
// so an entry is little more than half of a value key's and growing the table hashes no value.
// Equal numbers (1.5 and 1.50) are one key, as `Value::eq` has it: the number is kept normalised,
// with the scale and sign of the group's first value beside it, so that the group shows its key
// exactly as it came.
struct DecimalKey {
  uint64_t lo;
  uint32_t hi;
  // The normalised number's flags (sign and scale), with the first value's scale in bits 0 to 7
  // and its sign in bit 8, bits the decimal's flags leave unused.
  uint32_t flags;
};
constexpr uint32_t kNormalisedFlags = 0x80FF0000u;
constexpr uint32_t kShownNegative = 0x100u;

[[gnu::always_inline]] inline DecimalKey decimal_key(const value::Decimal& d) {
  const uint32_t shown = d.scale() | (d.negative() ? kShownNegative : 0u);
  // Most keys have no trailing zero to drop (a whole number, or thousandths ending in a
  // non-zero digit): the number is normalised as it stands.
  if (d.hi() == 0 && d.lo() != 0 && (d.scale() == 0 || d.lo() % 10 != 0)) [[likely]] {
    return DecimalKey{d.lo(), 0, (d.flags() & kNormalisedFlags) | shown};
  }
  const value::Decimal n = d.normalized();
  return DecimalKey{n.lo(), n.hi(), n.flags() | shown};
}

// The key's first value, bit for bit.
inline value::Decimal shown_decimal(const DecimalKey& k) {
  const uint32_t normalised_scale = (k.flags >> 16) & 0xFFu;
  const uint32_t shown_scale = k.flags & 0xFFu;
  // Most keys came without trailing zeros: the normalised number is the first value itself.
  if (normalised_scale == shown_scale && k.hi == 0 && k.lo != 0) [[likely]] {
    return value::Decimal::from_u64_parts(k.lo, shown_scale, (k.flags & kShownNegative) != 0);
  }
  u128 c = (static_cast<u128>(k.hi) << 64) | k.lo;
  for (uint32_t s = normalised_scale; s < shown_scale; ++s) c *= 10;
  const auto d = value::Decimal::from_raw_parts(c, shown_scale, (k.flags & kShownNegative) != 0);
  if (!d) panic("a decimal group key does not give back its first value");
  return *d;
}

struct DecimalKeyHash {
  // Mixed with the seed below, so the table uses it as it comes.
  using is_avalanching = void;
  uint64_t seed = platform::process_hash_seed();
  [[gnu::always_inline]] size_t operator()(const DecimalKey& k) const {
    const uint64_t high = (static_cast<uint64_t>(k.flags & kNormalisedFlags) << 32) | k.hi;
    return fold_hash(fold_hash(k.lo ^ seed) ^ high);
  }
};
struct DecimalKeyEq {
  [[gnu::always_inline]] bool operator()(const DecimalKey& a, const DecimalKey& b) const {
    return a.lo == b.lo && a.hi == b.hi && ((a.flags ^ b.flags) & kNormalisedFlags) == 0;
  }
};

// A group's state, made only when its key opens the group: with it the table's `try_emplace`
// hashes the key once, whether the group is found or opened.
template <class State, class Make>
struct MadeOnInsert {
  Make& make;
  operator State() const { return make(); }
};

template <class State>
using DecimalKeyTable = boost::unordered_flat_map<DecimalKey, State, DecimalKeyHash, DecimalKeyEq>;

template <class State, class Make>
[[gnu::always_inline]] inline State& find_or_insert(DecimalKeyTable<State>& table,
                                                    const value::Decimal& key, Make make) {
  return table.try_emplace(decimal_key(key), MadeOnInsert<State, Make>{make}).first->second;
}

// The groups of a grouping by two keys (a level and a value, say): the pair in place, so that
// opening a group copies two values and no key list, and a probe hashes and compares the two
// values directly. Equality is the key lists': value by value, both absent or both equal.
struct TwoKeys {
  Value keys[2];  // owned, or absent
};

struct TwoKeyProbe {
  const Value* first;
  const Value* second;
  uint64_t hash;
};

// The first value's seeded hash folded once more with the second's: the pair's place depends on
// both and on the seed.
[[gnu::always_inline]] inline uint64_t seeded_pair_hash(const Value& first, const Value& second,
                                                        uint64_t seed) {
  return fold_hash(seeded_key_hash(first, seed) ^ key_value_hash(second));
}

struct TwoKeyHash {
  using is_transparent = void;
  using is_avalanching = void;
  uint64_t seed = platform::process_hash_seed();
  [[gnu::always_inline]] size_t operator()(const TwoKeys& k) const {
    return seeded_pair_hash(k.keys[0], k.keys[1], seed);
  }
  [[gnu::always_inline]] size_t operator()(const TwoKeyProbe& p) const { return p.hash; }
};
struct TwoKeyEq {
  using is_transparent = void;
  [[gnu::always_inline]] bool operator()(const TwoKeys& a, const TwoKeys& b) const {
    return same_key(a.keys[0], b.keys[0]) && same_key(a.keys[1], b.keys[1]);
  }
  [[gnu::always_inline]] bool operator()(const TwoKeyProbe& a, const TwoKeys& b) const {
    return same_key(*a.first, b.keys[0]) && same_key(*a.second, b.keys[1]);
  }
  [[gnu::always_inline]] bool operator()(const TwoKeys& a, const TwoKeyProbe& b) const {
    return same_key(a.keys[0], *b.first) && same_key(a.keys[1], *b.second);
  }
};

template <class State>
using TwoKeyTable = boost::unordered_flat_map<TwoKeys, State, TwoKeyHash, TwoKeyEq>;

[[gnu::always_inline]] inline Value owned_key(const Value& key) {
  return key.is_present() ? key.to_owned() : Value::absent();
}

template <class State, class Make>
[[gnu::always_inline]] inline State& find_or_insert(TwoKeyTable<State>& table, const Value& first,
                                                    const Value& second, Make make) {
  const TwoKeyProbe probe{&first, &second,
                          seeded_pair_hash(first, second, table.hash_function().seed)};
  auto it = table.find(probe);
  if (it == table.end()) [[unlikely]] {
    it = table.emplace(TwoKeys{{owned_key(first), owned_key(second)}}, make()).first;
  }
  return it->second;
}

// The groups of a two-key grouping whose second key is a decimal and whose first is shown as it
// compares (a percentile's partial grouping per level): the first keys, few as a rule, are
// numbered in a small table of their own, and a group is the first key's number beside its
// number as a decimal key has it, so that an entry is under half of a pair of values and the
// large table holds no value at all.
struct NumberedDecimal {
  DecimalKey second;
  uint32_t first;  // the first key's number
};

struct NumberedDecimalHash {
  using is_avalanching = void;
  DecimalKeyHash second;
  [[gnu::always_inline]] size_t operator()(const NumberedDecimal& k) const {
    return fold_hash(second(k.second) ^ k.first);
  }
};
struct NumberedDecimalEq {
  [[gnu::always_inline]] bool operator()(const NumberedDecimal& a, const NumberedDecimal& b) const {
    return a.first == b.first && DecimalKeyEq{}(a.second, b.second);
  }
};

// Whether every value equal to this one is shown as it is: a text, null, a boolean or absent,
// not a number (1 and 1.0 are one key, but each group shows the form its own first row had).
// Only such first keys are numbered, so that the number gives back the group's own first key.
[[gnu::always_inline]] inline bool shown_as_equal(const Value& v) {
  return v.is_string() || v.is_absent() || v.is_null() || v.is_bool();
}

template <class State>
struct FirstNumberedTable {
  OneKeyTable<uint32_t> numbers;  // first key -> its number
  std::vector<Value> firsts;      // the first keys by number, owned or absent
  boost::unordered_flat_map<NumberedDecimal, State, NumberedDecimalHash, NumberedDecimalEq> groups;
  uint32_t last = UINT32_MAX;  // the last row's first key's number, none before a row
};

// The number of a row's first key: the last row's when the keys are equal (most events of a
// partition are of one level), else found or given in the table, hashing the key only then.
template <class State>
[[gnu::always_inline]] inline uint32_t first_number(FirstNumberedTable<State>& table,
                                                    const Value& first) {
  if (table.last != UINT32_MAX && same_key(first, table.firsts[table.last])) return table.last;
  table.last = find_or_insert(table.numbers, first, [&] {
    table.firsts.push_back(first.is_present() ? first.to_owned() : Value::absent());
    return static_cast<uint32_t>(table.firsts.size() - 1);
  });
  return table.last;
}

template <class State, class Make>
[[gnu::always_inline]] inline State& find_or_insert(FirstNumberedTable<State>& table,
                                                    const Value& first,
                                                    const value::Decimal& second, Make make) {
  const uint32_t number = first_number(table, first);
  return table.groups
      .try_emplace(NumberedDecimal{decimal_key(second), number}, MadeOnInsert<State, Make>{make})
      .first->second;
}

}  // namespace oskel::queries::linker_detail
