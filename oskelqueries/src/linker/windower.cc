// The windower's states: accumulator groups (one accumulator inline per key list for a single
// reduction, a list of boxed reductions otherwise), sort heaps, and the two grouped limits; and
// the constructors the linker builds the operators with.

#include "windower.h"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "oskel/queries/records/sort_heap.h"
#include "oskel/runtime/growing_array.h"
#include "oskel/std/platform/random.h"
#include "oskel/value/value/text_hash.h"

namespace oskel::queries::linker_detail {

using value::GroupKeyHash;
using value::InlineList;
using value::InlineListEq;
using value::RowAnswer;
using value::Value;

namespace {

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
value::Decimal shown_decimal(const DecimalKey& k) {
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

// The words a flat count's key sorts and compares by: equal keys have equal words.
[[gnu::always_inline]] inline std::array<uint64_t, 2> key_words(const DecimalKey& k) {
  return {k.lo, (static_cast<uint64_t>(k.flags & kNormalisedFlags) << 32) | k.hi};
}
[[gnu::always_inline]] inline std::array<uint64_t, 3> key_words(const NumberedDecimal& k) {
  const std::array<uint64_t, 2> w = key_words(k.second);
  return {w[0], w[1], k.first};
}
// The bits of a decimal key's flags that only say how its first value was shown (its scale and
// sign), outside its words.
constexpr uint32_t kShownFlags = 0x1FFu;
[[gnu::always_inline]] inline uint32_t shown_flags(const DecimalKey& k) {
  return k.flags & kShownFlags;
}
[[gnu::always_inline]] inline uint32_t shown_flags(const NumberedDecimal& k) {
  return shown_flags(k.second);
}
// The key of the words `key_words` gives, shown as `shown` (its shown flags) says.
[[gnu::always_inline]] inline void key_from_words(const std::array<uint64_t, 2>& w, uint32_t shown,
                                                  DecimalKey& k) {
  k = DecimalKey{w[0], static_cast<uint32_t>(w[1]), static_cast<uint32_t>(w[1] >> 32) | shown};
}
[[gnu::always_inline]] inline void key_from_words(const std::array<uint64_t, 3>& w, uint32_t shown,
                                                  NumberedDecimal& k) {
  key_from_words({w[0], w[1]}, shown, k.second);
  k.first = static_cast<uint32_t>(w[2]);
}

// The counts of a count grouped by a decimal (or by a numbered first key and a decimal) while
// nearly every row opens a group, as in a percentile's partial grouping by value: a row appends
// its key and count to one array, with no table probe that misses the cache. Whenever the array
// fills, it is put in key order by a stable radix sort over the bytes the keys differ in, and
// equal keys become one entry whose key is the earliest row's, so that a group shows its key as
// first met; the array is then given room for as many rows again as it holds groups, so that
// each merge's cost is spread over as many rows. When the first merge leaves few groups, they
// move to the hash table for good.
template <class Key>
struct FlatCounts {
  struct Entry {
    Key key;
    uint64_t count;
  };
  static constexpr size_t kFirstMerge = size_t{1} << 16;
  // So few groups that their table stays in the cache, where a probe costs less than the sort.
  static constexpr size_t kFewGroups = kFirstMerge / 4;
  // Grown by reallocation: a partition's partial grouping holds about a group per row.
  runtime::GrowingArray<Entry> entries;
  runtime::GrowingArray<Entry> scratch;
  // The packed sort's words and counts, reused from merge to merge.
  runtime::GrowingArray<uint64_t> packed;
  std::vector<size_t> digit_places;
  size_t merge_at = kFirstMerge;
  bool hashing = false;

  // One row's key and count, while not `hashing`; the caller moves the groups to the table when
  // this sets `hashing`.
  [[gnu::always_inline]] void add(const Key& key, uint64_t count) {
    if (entries.empty()) entries.reserve(merge_at);
    entries.push_back(Entry{key, count});
    if (entries.size() == merge_at) [[unlikely]] {
      merge();
      const size_t groups = entries.size() - first;
      if (groups <= kFewGroups) {
        hashing = true;
      } else {
        // The room the merged pairs left below the groups is taken back once it is half as
        // large as they are.
        if (first > groups / 2) {
          std::memmove(static_cast<void*>(entries.data()), entries.data() + first,
                       groups * sizeof(Entry));
          entries.shrink_to(groups);
          first = 0;
          sorted = groups;
        }
        // Grown in place: the pages the entries already touched are kept, only the new room is
        // fresh.
        merge_at = entries.size() + groups;
        entries.reserve(merge_at);
      }
    }
  }

  // Once the groups have moved to the table.
  void release() {
    entries.release();
    scratch.release();
    packed.release();
    digit_places = {};
    first = 0;
    sorted = 0;
  }

  // The groups, once merged.
  std::span<const Entry> groups() const { return {entries.data() + first, entries.size() - first}; }

  // Calls `each(key, count)` (answering whether to stop, or an error) for every group in key
  // order until it stops or fails; whether it stopped, or its error. The rows added since the
  // last merge are sorted and walked beside the merged groups, with no merged copy written (the
  // groups are then left as they were, for the table to be dropped): a partition's grouping
  // that never filled its array writes no group, and a larger one writes none at its last
  // merge.
  template <class Each>
  Result<bool> for_each_group(Each&& each) {
    const size_t n = entries.size();
    if (n > sorted) {
      const Spans spans = spans_of(sorted, n);
      if (const std::optional<SortedWords> words = sort_words(sorted, n, spans)) {
        const Entry* old = entries.data() + first;
        const Entry* const old_end = entries.data() + sorted;
        // Among equal keys the older group comes first: its key is shown.
        const Result<bool> stopped =
            walk_runs(spans, *words, [&](const Key& key, uint64_t count) -> Result<bool> {
              for (; old != old_end && order(old->key, key) < 0; ++old) {
                if (OSKEL_TRY(each(old->key, old->count))) return true;
              }
              if (old != old_end && order(old->key, key) == 0) {
                const Entry& same = *old++;
                return each(same.key, same.count + count);
              }
              return each(key, count);
            });
        if (!stopped || *stopped) return stopped;
        for (; old != old_end; ++old) {
          if (OSKEL_TRY(each(old->key, old->count))) return true;
        }
        return false;
      }
    }
    merge();
    for (const Entry& e : groups()) {
      if (OSKEL_TRY(each(e.key, e.count))) return true;
    }
    return false;
  }

  // Puts the entries in key order with equal keys merged: the rows appended since the last
  // merge are sorted (stably) and their equal keys merged, then merged with the older entries,
  // which come first among equals. That merge runs from the back within the entries, so the only
  // other memory is the packed words (or, for keys whose words do not pack, the scratch), reused
  // from merge to merge: a partition's partial grouping by value faults in each page once instead
  // of at every merge.
  // The room the merged pairs leave is left below the groups (`first`) rather than closed by
  // moving every group written above it: only the older groups the merge did not reach, which
  // are the few below the smallest new key when keys come in any order, move up.
  void merge() {
    const size_t n = entries.size();
    if (sorted == n) return;
    const Spans spans = spans_of(sorted, n);
    if (const std::optional<SortedWords> words = sort_words(sorted, n, spans)) {
      // The new groups are made from the sorted words as the merge takes them, last first: the
      // rows' own entries are free to be overwritten, and no scratch is written or faulted in.
      // Their number is not known before: the merge writes down from the rows' end.
      RunsFromBack runs(spans, *words);
      merge_new(n, runs);
      return;
    }
    const size_t added = sort_into_scratch(sorted, n, spans);
    ScratchFromBack groups{scratch.data(), scratch.data() + added};
    merge_new(sorted + added, groups);
  }

  // The groups of the scratch, from the last in key order to the first.
  struct ScratchFromBack {
    const Entry* begin;
    const Entry* at;  // the groups before this one are still to come
    bool more() const { return at != begin; }
    Entry next() { return *--at; }
  };

  // Merges the new groups, which `fresh` gives from the last in key order to the first, into
  // the older groups, writing down from `top`: at most as many new groups come as there are
  // entries from the older groups' end to `top`.
  template <class FreshGroups>
  void merge_new(size_t top, FreshGroups& fresh) {
    Entry* e = entries.data();
    size_t w = top;
    if (sorted == first) {
      while (fresh.more()) e[--w] = fresh.next();
      first = w;
      entries.shrink_to(top);
      sorted = top;
      return;
    }
    // Every write lands at or above the older entry read next, below every one still unread
    // (`w` is the unread older and new entries and the merged pairs so far, and the room left).
    size_t a = sorted;
    bool more = fresh.more();
    Entry group{};
    if (more) group = fresh.next();
    while (a != first && more) {
      const int o = order(e[a - 1].key, group.key);
      if (o > 0) {
        e[--w] = e[--a];
        continue;
      }
      if (o < 0) {
        e[--w] = group;
      } else {
        Entry kept = e[--a];
        kept.count += group.count;
        e[--w] = kept;
      }
      more = fresh.more();
      if (more) group = fresh.next();
    }
    while (more) {
      e[--w] = group;
      more = fresh.more();
      if (more) group = fresh.next();
    }
    // The older entries left unread are in place, below the gap the merged pairs left; the
    // shorter of them and what was written above the gap moves to close it.
    const size_t end = top;
    size_t kept = end;
    if (w != a) {
      const size_t older = a - first;
      if (older <= end - w) {
        std::memmove(static_cast<void*>(e + w - older), e + first, older * sizeof(Entry));
        first = w - older;
      } else {
        std::memmove(static_cast<void*>(e + a), e + w, (end - w) * sizeof(Entry));
        kept = end - (w - a);
      }
    }
    entries.shrink_to(kept);
    sorted = entries.size();
  }

 private:
  static constexpr size_t kWords = std::tuple_size_v<decltype(key_words(Key{}))>;
  size_t first = 0;   // the entries before this one were merged away
  size_t sorted = 0;  // the entries from `first` to this one are in key order, each key once

  // The order the radix sort leaves: the last word most significant.
  static int order(const Key& a, const Key& b) {
    const auto x = key_words(a);
    const auto y = key_words(b);
    for (size_t i = kWords; i-- > 0;) {
      if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
  }

  // The widest digit of the packed sort: 1024 places for the counts, few enough output streams
  // for the translation cache.
  static constexpr unsigned kDigitBits = 10;

  // Each key word's span of differing bits among some entries, and where it lies in the packed
  // word (the last word's highest); `total` the packed width. Outside the spans every key has
  // the first one's bits (`base`).
  struct Spans {
    std::array<uint64_t, kWords> differ{};  // the bits that differ, word by word
    std::array<uint64_t, kWords> base{};
    std::array<unsigned, kWords> low{};
    std::array<unsigned, kWords> offset{};
    std::array<uint64_t, kWords> mask{};
    unsigned total = 0;
    // A key's spans side by side in one word (when `total` is at most 64).
    uint64_t pack(const Key& key) const {
      const auto w = key_words(key);
      uint64_t r = 0;
      for (size_t k = 0; k < kWords; ++k) r |= ((w[k] >> low[k]) & mask[k]) << offset[k];
      return r;
    }
  };
  Spans spans_of(size_t from, size_t to) const {
    Spans s;
    std::array<uint64_t, kWords>& differ = s.differ;
    s.base = key_words(entries[from].key);
    for (size_t i = from; i < to; ++i) {
      const auto w = key_words(entries[i].key);
      for (size_t k = 0; k < kWords; ++k) differ[k] |= w[k] ^ s.base[k];
    }
    for (size_t k = 0; k < kWords; ++k) {
      if (differ[k] == 0) continue;
      s.low[k] = static_cast<unsigned>(std::countr_zero(differ[k]));
      const unsigned width = 64 - static_cast<unsigned>(std::countl_zero(differ[k])) - s.low[k];
      s.mask[k] = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
      s.offset[k] = s.total % 64;
      s.total += width;
    }
    return s;
  }

  // A row's packed word: its key's spans, above the key's shown flags, above its count (0 or 1,
  // as a row adds it).
  static constexpr unsigned kShownShift = 1;
  static constexpr unsigned kSpanShift = 10;
  static_assert((kShownFlags >> (kSpanShift - kShownShift)) == 0);

  // The packed words of the entries [from, to), in key order and, among equal keys, in arrival
  // order (in `packed`).
  struct SortedWords {
    const uint64_t* words;
    size_t n;
  };
  // How a packed width of `total` bits is sorted in digits of at most `widest` bits: as few
  // passes as that allows, their digits as even as can be.
  struct Digits {
    unsigned passes;
    unsigned digit;
    uint64_t mask;
    size_t width;  // the places of one digit
    // Counts each pass's digit of the packed word `r` in `places` (`passes` runs of `width`).
    void count(uint64_t r, size_t* places) const {
      for (unsigned pass = 0; pass < passes; ++pass) {
        ++places[pass * width + ((r >> (pass * digit)) & mask)];
      }
    }
  };
  static Digits digits_of(unsigned total, unsigned widest) {
    const unsigned passes = (total + widest - 1) / widest;
    const unsigned digit = passes == 0 ? 0 : (total + passes - 1) / passes;
    return {passes, digit, (uint64_t{1} << digit) - 1, size_t{1} << digit};
  }

  // The widest digit when only packed words move: they are a third of an entry, so more output
  // streams stay cheap, and a partial grouping's keys take two passes.
  static constexpr unsigned kWordDigitBits = 13;

  // The entries' sorted words when their spans fit one word beside the shown flags and the
  // count, and every count is a row's (0 or 1); none otherwise.
  std::optional<SortedWords> sort_words(size_t from, size_t to, const Spans& spans) {
    const size_t n = to - from;
    const unsigned total = spans.total;
    if (total + kSpanShift > 64) return std::nullopt;
    // A few entries (a small window's) take narrower digits: counting places for many more
    // digits than there are entries would cost more than the passes it saves.
    const unsigned widest =
        std::clamp(static_cast<unsigned>(std::bit_width(n)), 4u, kWordDigitBits);
    const Digits digits = digits_of(total, widest);
    const auto [passes, digit, digit_mask, width] = digits;
    packed.clear();
    packed.resize_for_overwrite(2 * n);
    uint64_t* word_in = packed.data();
    uint64_t* word_out = word_in + n;
    digit_places.assign(passes * width, 0);
    const Entry* in = entries.data() + from;
    uint64_t counts = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t r = spans.pack(in[i].key);
      counts |= in[i].count;
      word_in[i] = r << kSpanShift | uint64_t{shown_flags(in[i].key)} << kShownShift | in[i].count;
      digits.count(r, digit_places.data());
    }
    if (counts > 1) return std::nullopt;
    for (unsigned pass = 0; pass < passes; ++pass) {
      const unsigned shift = kSpanShift + pass * digit;
      size_t* place = digit_places.data() + pass * width;
      // A digit every key shares leaves the order as it is.
      if (place[(word_in[0] >> shift) & digit_mask] == n) continue;
      size_t start = 0;
      for (size_t d = 0; d < width; ++d) start += std::exchange(place[d], start);
      for (size_t i = 0; i < n; ++i) {
        const uint64_t w = word_in[i];
        word_out[place[(w >> shift) & digit_mask]++] = w;
      }
      std::swap(word_in, word_out);
    }
    return SortedWords{word_in, n};
  }

  // Calls `each(key, count)` for every run of equal keys of the sorted words, in key order, the
  // key shown as the run's first (earliest) row has it, until it answers true (stop) or an
  // error, which this answers then. Equal keys have equal spans; a key's words are the spans'
  // base outside them.
  // The keys of sorted words: a key's words are the spans' base outside the spans.
  struct WordKeys {
    const Spans& spans;
    std::array<uint64_t, kWords> kept;  // the base's bits outside the spans
    explicit WordKeys(const Spans& s) : spans(s) {
      for (size_t k = 0; k < kWords; ++k) kept[k] = s.base[k] & ~(s.mask[k] << s.low[k]);
    }
    // The key of a packed word, shown as that word's row had it.
    Key key(uint64_t word) const {
      const uint64_t spanned = word >> kSpanShift;
      std::array<uint64_t, kWords> words;
      for (size_t k = 0; k < kWords; ++k) {
        words[k] = kept[k] | ((spanned >> spans.offset[k]) & spans.mask[k]) << spans.low[k];
      }
      Key out;
      key_from_words(words, static_cast<uint32_t>(word >> kShownShift) & kShownFlags, out);
      return out;
    }
  };

  // The runs of equal keys of sorted words as entries, from the last in key order to the first;
  // each run's key is shown as its first (earliest) row has it.
  struct RunsFromBack {
    WordKeys keys;
    const uint64_t* words;
    size_t end;  // the runs before this word are still to come
    RunsFromBack(const Spans& spans, const SortedWords& sorted_words)
        : keys(spans), words(sorted_words.words), end(sorted_words.n) {}
    bool more() const { return end != 0; }
    Entry next() {
      size_t i = end - 1;
      const uint64_t spanned = words[i] >> kSpanShift;
      uint64_t count = words[i] & 1;
      while (i != 0 && (words[i - 1] >> kSpanShift) == spanned) count += words[--i] & 1;
      end = i;
      return Entry{keys.key(words[i]), count};
    }
  };

  template <class Each>
  static auto walk_runs(const Spans& spans, const SortedWords& sorted_words, Each&& each)
      -> decltype(each(std::declval<const Key&>(), uint64_t{})) {
    const WordKeys keys(spans);
    const uint64_t* w = sorted_words.words;
    size_t i = 0;
    while (i < sorted_words.n) {
      const uint64_t spanned = w[i] >> kSpanShift;
      uint64_t count = w[i] & 1;
      size_t j = i + 1;
      for (; j < sorted_words.n && (w[j] >> kSpanShift) == spanned; ++j) count += w[j] & 1;
      auto answer = each(keys.key(w[i]), count);
      if constexpr (std::is_same_v<decltype(answer), bool>) {
        if (answer) return true;
      } else {
        if (!answer || *answer) return answer;
      }
      i = j;
    }
    return false;
  }

  // A stable least-significant-digit radix sort of the entries [from, to) (their `spans`) over
  // the bits their keys differ in, its equal keys merged into their first, left in the scratch;
  // the number of entries left there. The entries' own room may serve as the other buffer. The
  // scratch's old contents are not needed.
  //
  // Within a run, the bits outside each word's span of differing bits are equal in every key, so
  // the spans alone, put side by side in one word (the last word's highest), order the keys as
  // the whole words do. When they fit one word with the key's shown flags and the row's count
  // below them (as they do for rows), `sort_words` sorts only those words and the merge makes
  // the entries from them, the keys' other bits being the first key's: a partial grouping by a
  // small decimal (thousandths below 2^23, scales 0 to 3, maybe a first key's number) moves 8
  // bytes a row in each of two passes and reads no entry again, instead of moving an entry and
  // its word in each of three. Here, for the other entries: when the spans fit one word, the
  // entries move with their words in digits of up to `kDigitBits` bits; else one pass is taken
  // per differing byte.
  size_t sort_into_scratch(size_t from, size_t to, const Spans& spans) {
    const size_t n = to - from;
    const unsigned total = spans.total;
    const std::array<uint64_t, kWords>& differ = spans.differ;
    scratch.clear();
    scratch.resize_for_overwrite(n);
    Entry* in = entries.data() + from;
    Entry* out = scratch.data();
    if (total <= 64) {
      const Digits digits = digits_of(total, kDigitBits);
      const auto [passes, digit, digit_mask, width] = digits;
      // The packed words are made once, beside the entries, with every pass's counts.
      packed.clear();
      packed.resize_for_overwrite(2 * n);
      uint64_t* key_in = packed.data();
      uint64_t* key_out = key_in + n;
      digit_places.assign(passes * width, 0);
      for (size_t i = 0; i < n; ++i) {
        const uint64_t r = spans.pack(in[i].key);
        key_in[i] = r;
        digits.count(r, digit_places.data());
      }
      for (unsigned pass = 0; pass < passes; ++pass) {
        const unsigned shift = pass * digit;
        size_t* place = digit_places.data() + pass * width;
        // A digit every key shares leaves the order as it is.
        if (place[(key_in[0] >> shift) & digit_mask] == n) continue;
        size_t start = 0;
        for (size_t d = 0; d < width; ++d) start += std::exchange(place[d], start);
        for (size_t i = 0; i < n; ++i) {
          const size_t to = place[(key_in[i] >> shift) & digit_mask]++;
          out[to] = in[i];
          key_out[to] = key_in[i];
        }
        std::swap(in, out);
        std::swap(key_in, key_out);
      }
      if (in != scratch.data()) std::copy(in, in + n, scratch.data());
      return merge_equal(scratch.data(), n);
    }
    for (size_t word = 0; word < kWords; ++word) {
      for (unsigned shift = 0; shift < 64; shift += 8) {
        if (((differ[word] >> shift) & 0xFF) == 0) continue;
        size_t places[256] = {};
        for (size_t i = 0; i < n; ++i) ++places[(key_words(in[i].key)[word] >> shift) & 0xFF];
        size_t at = 0;
        for (size_t& p : places) at += std::exchange(p, at);
        for (size_t i = 0; i < n; ++i) {
          out[places[(key_words(in[i].key)[word] >> shift) & 0xFF]++] = in[i];
        }
        std::swap(in, out);
      }
    }
    if (in != scratch.data()) std::copy(in, in + n, scratch.data());
    return merge_equal(scratch.data(), n);
  }

  // Merges runs of equal keys of sorted entries into their first; the entries left.
  static size_t merge_equal(Entry* e, size_t n) {
    if (n == 0) return 0;
    size_t out = 0;
    for (size_t i = 1; i < n; ++i) {
      if (key_words(e[i].key) == key_words(e[out].key)) {
        e[out].count += e[i].count;
      } else {
        e[++out] = e[i];
      }
    }
    return out + 1;
  }
};

// A one-key grouping's key of a row: a bare column's cell as it stands (absent past the row's
// end), any other expression evaluated into `scratch`.
[[gnu::always_inline]] inline const Value& row_key(const KeyExpression& e,
                                                   const EvaluationEnvironment& env,
                                                   std::span<const Value> row, Value& scratch) {
  if (e.column) return *e.column < row.size() ? row[*e.column] : kAbsentKey;
  scratch = e.evaluate(env, row);
  return scratch;
}

bool note_answer(RowAnswer answer, Downstream& down) {
  down.stopped = answer == RowAnswer::Stop;
  return down.stopped;
}

// One reduction, its accumulator inline in every group: updated by a direct call per row.
template <class Acc>
struct SingleGroups {
  // A grouping by no key but its window keeps its group in `only`; by one key in `one`, those of
  // decimal keys in `decimals`; by two keys in `two`, those with a decimal second key in
  // `two_decimal`; any other in `many`.
  // A group of a one-key table in place, or none; a copied or moved table starts without one,
  // as its groups are then elsewhere.
  struct LastGroup {
    const OneKey* key = nullptr;
    Acc* acc = nullptr;
    LastGroup() = default;
    LastGroup(const LastGroup&) {}
    LastGroup& operator=(const LastGroup&) {
      key = nullptr;
      acc = nullptr;
      return *this;
    }
  };
  struct Table {
    // A grouping by its window alone (a count per minute) has one group a window.
    std::optional<Acc> only;
    OneKeyTable<Acc> one;
    DecimalKeyTable<Acc> decimals;
    TwoKeyTable<Acc> two;
    FirstNumberedTable<Acc> two_decimal;
    KeyTable<Acc> many;
    // A count's decimal groups while they are kept flat (before `decimals` and `two_decimal`).
    FlatCounts<DecimalKey> flat_decimals;
    FlatCounts<NumberedDecimal> flat_two_decimal;
    // The group of `one` the last row went to.
    LastGroup last_one;
  };
  static constexpr bool kCounts = std::is_same_v<Acc, value::CountAccumulator>;
  std::vector<expr::CompiledExpression> arguments;
  Acc start;
  // A count of a constant that is present (`count(*)`) counts every row without evaluating it.
  bool counts_every_row = false;

  // A percentile whose value (and weight, when it has one) are bare columns reads their cells
  // off the row, as evaluating them would give them.
  std::optional<uint64_t> value_column;
  std::optional<uint64_t> weight_column;
  bool reads_cells = false;

  SingleGroups(std::vector<expr::CompiledExpression> a, Acc s)
      : arguments(std::move(a)), start(std::move(s)) {
    if constexpr (std::is_same_v<Acc, value::CountAccumulator>) {
      counts_every_row = arguments.size() == 1 && arguments[0].root().is_plain() &&
                         !arguments[0].now_slot() &&
                         arguments[0].evaluate_without_row(std::nullopt).is_present();
    }
    if constexpr (std::is_same_v<Acc, value::PercentileAccumulator>) {
      if (!arguments.empty()) value_column = arguments[0].root().column_read();
      if (arguments.size() > 2) weight_column = arguments[2].root().column_read();
      reads_cells = value_column && (arguments.size() <= 2 || weight_column);
    }
  }
  [[gnu::always_inline]] static const Value& cell_at(std::span<const Value> row, uint64_t column) {
    return column < row.size() ? row[column] : kAbsentKey;
  }

  Result<void> update(GroupKeys& keys, Table& table, std::span<const Value> row, Downstream& down) {
    if (keys.expressions.empty()) {
      if (!table.only) table.only.emplace(start.clone());
      return add_row(*table.only, down, row);
    }
    if (keys.expressions.size() == 1) {
      // The common one-key grouping evaluates its key in place, with no scratch to set up; a
      // bare column's cell is the key as it stands.
      const KeyExpression& e = keys.expressions[0];
      auto make = [&] { return start.clone(); };
      if (e.column) {
        const Value& key = *e.column < row.size() ? row[*e.column] : kAbsentKey;
        if (key.is_decimal()) return add_decimal_row(table, key.as_decimal(), down, row);
        return add_row(one_key_group(table, key, make), down, row);
      }
      const Value key = e.evaluate(down.env, row);
      if (key.is_decimal()) return add_decimal_row(table, key.as_decimal(), down, row);
      return add_row(one_key_group(table, key, make), down, row);
    }
    if (keys.expressions.size() == 2) {
      Value first_scratch;
      Value second_scratch;
      const Value& first = row_key(keys.expressions[0], down.env, row, first_scratch);
      const Value& second = row_key(keys.expressions[1], down.env, row, second_scratch);
      if (second.is_decimal() && shown_as_equal(first)) {
        if constexpr (kCounts) {
          if (!table.flat_two_decimal.hashing) {
            return add_flat_two_decimal(table, first, second.as_decimal(), down, row);
          }
        }
        return add_row(find_or_insert(table.two_decimal, first, second.as_decimal(),
                                      [&] { return start.clone(); }),
                       down, row);
      }
      return add_row(find_or_insert(table.two, first, second, [&] { return start.clone(); }), down,
                     row);
    }
    KeyScratch scratch(keys, down.env, row);
    return add_row(find_or_insert(table.many, scratch.key(), [&] { return start.clone(); }), down,
                   row);
  }
  // The group of a row's one key: the last row's when their keys are equal (the rows of a
  // partial grouping come in runs of one first key, a level, say), else found or opened in the
  // table, hashing the key only then.
  template <class Make>
  [[gnu::always_inline]] Acc& one_key_group(Table& table, const Value& key, Make make) {
    LastGroup& last = table.last_one;
    if (last.acc != nullptr && same_key(key, last.key->key)) return *last.acc;
    const KeyProbe probe{&key, seeded_key_hash(key, table.one.hash_function().seed)};
    auto it = table.one.find(probe);
    if (it == table.one.end()) [[unlikely]] {
      it = table.one.emplace(OneKey{owned_key(key)}, make()).first;
    }
    // An insert may move every group, but it comes through here and resets the last one.
    last.key = &it->first;
    last.acc = &it->second;
    return it->second;
  }
  // Out of line, so that the other keys' path stays as short as it was.
  [[gnu::noinline]] Result<void> add_decimal_row(Table& table, const value::Decimal& key,
                                                 Downstream& down, std::span<const Value> row) {
    if constexpr (kCounts) {
      FlatCounts<DecimalKey>& flat = table.flat_decimals;
      if (!flat.hashing) {
        flat.add(decimal_key(key), row_count(down, row));
        if (flat.hashing) {
          for (const auto& e : flat.groups()) table.decimals.try_emplace(e.key, Acc{e.count});
          flat.release();
        }
        return {};
      }
    }
    return add_row(find_or_insert(table.decimals, key, [&] { return start.clone(); }), down, row);
  }
  [[gnu::noinline]] Result<void> add_flat_two_decimal(Table& table, const Value& first,
                                                      const value::Decimal& second,
                                                      Downstream& down,
                                                      std::span<const Value> row) {
    FirstNumberedTable<Acc>& numbered = table.two_decimal;
    const uint32_t number = first_number(numbered, first);
    FlatCounts<NumberedDecimal>& flat = table.flat_two_decimal;
    flat.add(NumberedDecimal{decimal_key(second), number}, row_count(down, row));
    if (flat.hashing) {
      for (const auto& e : flat.groups()) numbered.groups.try_emplace(e.key, Acc{e.count});
      flat.release();
    }
    return {};
  }
  // What the row adds to its group's count.
  [[gnu::always_inline]] uint64_t row_count(Downstream& down, std::span<const Value> row) {
    // Without a result to drop (its release is a call), as a row of `count(*)` adds one.
    if constexpr (kCounts) {
      if (counts_every_row) return 1;
    }
    Acc one{};
    (void)add_row(one, down, row);
    return one.count;
  }
  [[gnu::always_inline]] Result<void> add_row(Acc& acc, Downstream& down,
                                              std::span<const Value> row) {
    if constexpr (std::is_same_v<Acc, value::CountAccumulator>) {
      if (counts_every_row) {
        ++acc.count;
        return {};
      }
    }
    if constexpr (std::is_same_v<Acc, value::PercentileAccumulator>) {
      if (reads_cells) {
        const Value& v = cell_at(row, *value_column);
        if (weight_column) {
          acc.add(v, cell_at(row, *weight_column));
        } else {
          acc.add_unit(v);
        }
        return {};
      }
    }
    accumulate_row(acc, arguments, down.env, row);
    return {};
  }
  Result<void> emit(Table& table, const Value* window_key, Downstream& down) {
    if (table.only && OSKEL_TRY(emit_one(window_key, {}, *table.only, down))) return {};
    for (auto& [key, acc] : table.one) {
      if (OSKEL_TRY(emit_one(window_key, {&key.key, 1}, acc, down))) return {};
    }
    for (auto& [key, acc] : table.decimals) {
      const Value shown = Value::decimal(shown_decimal(key));
      if (OSKEL_TRY(emit_one(window_key, {&shown, 1}, acc, down))) return {};
    }
    for (auto& [key, acc] : table.two) {
      if (OSKEL_TRY(emit_one(window_key, key.keys, acc, down))) return {};
    }
    for (auto& [key, acc] : table.two_decimal.groups) {
      const Value shown[2] = {table.two_decimal.firsts[key.first].view(),
                              Value::decimal(shown_decimal(key.second))};
      if (OSKEL_TRY(emit_one(window_key, shown, acc, down))) return {};
    }
    for (auto& [key, acc] : table.many) {
      if (OSKEL_TRY(emit_one(window_key, key.as_slice(), acc, down))) return {};
    }
    if constexpr (kCounts) {
      const bool stopped = OSKEL_TRY(table.flat_decimals.for_each_group(
          [&](const DecimalKey& key, uint64_t count) -> Result<bool> {
            const Value cells[3] = {window_cell(window_key), Value::decimal(shown_decimal(key)),
                                    count_cell(count)};
            return emit_cells(window_key, cells, down);
          }));
      if (stopped) return {};
      const std::vector<Value>& firsts = table.two_decimal.firsts;
      OSKEL_TRY(table.flat_two_decimal.for_each_group(
          [&](const NumberedDecimal& key, uint64_t count) -> Result<bool> {
            const Value cells[4] = {window_cell(window_key), firsts[key.first].view(),
                                    Value::decimal(shown_decimal(key.second)), count_cell(count)};
            return emit_cells(window_key, cells, down);
          }));
    }
    return {};
  }
  // A flat count's group leaves as [window key (when shown), key values..., count] from cells
  // built in place, the first of them the window key's: no output list is filled and no
  // accumulator finished, which a partial grouping with about a group per row would do for
  // every row.
  [[gnu::always_inline]] static Value window_cell(const Value* window_key) {
    return window_key != nullptr ? window_key->view() : Value();
  }
  [[gnu::always_inline]] static Value count_cell(uint64_t count) {
    return Value::decimal(value::Decimal::from_u64_parts(count, 0, false));
  }
  // Whether the sink stopped.
  template <size_t N>
  [[gnu::always_inline]] static Result<bool> emit_cells(const Value* window_key,
                                                        const Value (&cells)[N],
                                                        Downstream& down) {
    const size_t from = window_key != nullptr ? 0 : 1;
    const RowAnswer answer = OSKEL_TRY(down.sink->push_row({cells + from, N - from}));
    return note_answer(answer, down);
  }
  // Whether the sink stopped.
  Result<bool> emit_one(const Value* window_key, std::span<const Value> key, Acc& acc,
                        Downstream& down) {
    const Value result = finish_accumulator(acc, arguments, down.env);
    return note_answer(OSKEL_TRY(emit_window_row(window_key, key, {&result, 1}, down)), down);
  }
};

// Any other number of reductions: every group holds copies of the template's boxed reductions.
struct GeneralGroups {
  using Table = value::GroupMap<EvaluationEnvironment>;
  value::ReductionTemplate<EvaluationEnvironment> reductions;

  Result<void> update(GroupKeys& keys, Table& table, std::span<const Value> row, Downstream& down) {
    OSKEL_TRY(value::group_update_with_row(keys, down.env, row, table, reductions, down.stopped));
    return {};
  }
  Result<void> emit(Table& table, const Value* window_key, Downstream& down) {
    for (auto& [key, group] : table) {
      for (auto& r : group.reductions) group.output.push_back(r->result());
      auto answer = emit_window_row(window_key, key.as_slice(), group.output, down);
      group.output.clear();
      if (note_answer(OSKEL_TRY(std::move(answer)), down)) return {};
    }
    return {};
  }
};

// Hands the sorted rows of one window to the sink, each released after its call.
template <class Entry>
Result<void> emit_sorted(std::vector<Entry>& heap, Downstream& down) {
  RowHeap<Entry>::into_sorted(heap);
  for (Entry& e : heap) {
    const RowAnswer answer = OSKEL_TRY(down.sink->push_row(e.row));
    Entry().row.swap(e.row);
    if (note_answer(answer, down)) return {};
  }
  return {};
}

// One sort key: the heap of a window's rows under their one sort value. The value is owned only
// once the row is kept, so a row a full heap refuses costs its evaluation and one comparison.
struct TopValueSort {
  using Table = std::vector<TopValueEntry>;
  expr::CompiledExpression key;
  SortDirection direction = SortDirection::Ascending;
  std::optional<uint64_t> limit;
  // The column when the key is a bare `col(N)`, read off the row by the rejection test.
  std::optional<uint64_t> column = key.root().column_read();

  Result<void> update(GroupKeys&, Table& heap, std::span<const Value> row, Downstream& down) {
    return offer(heap, row, down);
  }

  // Whether a full heap refuses the row on a narrow decimal comparison of its key cell with the
  // greatest entry's value, which decides as `sort_value_order` would; no value is made. The
  // rows it does not decide are offered, and `offer` compares them in full.
  [[gnu::always_inline]] bool refuses(const Table& heap, std::span<const Value> row) const {
    if (!limit || *limit == 0 || heap.size() < *limit || !column || *column >= row.size()) {
      return false;
    }
    const Value& cell = row[*column];
    const Value& greatest = heap.front().key;
    if (!cell.is_decimal() || !greatest.is_decimal()) return false;
    const std::optional<int> order = narrow_decimal_order(cell.as_decimal(), greatest.as_decimal());
    if (!order) return false;
    return (direction == SortDirection::Descending ? -*order : *order) >= 0;
  }

  [[gnu::noinline]] Result<void> offer(Table& heap, std::span<const Value> row, Downstream& down) {
    Value value = key.evaluate(down.env.now, row);
    if (limit && heap.size() >= *limit) {
      if (*limit == 0 || sort_value_order(value, heap.front().key, direction) >= 0) return {};
      RowHeap<TopValueEntry>::pop(heap);
    }
    TopValueEntry entry{
        value.is_present() ? std::move(value).into_owned_tree() : Value::absent(), direction, {}};
    entry.row.reserve(row.size());
    for (const Value& v : row) entry.row.push_back(v.to_owned());
    RowHeap<TopValueEntry>::push(heap, std::move(entry));
    return {};
  }
  Result<void> emit(Table& heap, const Value*, Downstream& down) { return emit_sorted(heap, down); }
};

// Two or more sort keys, compared key by key.
struct SortKeySort {
  using Table = std::vector<SortKeyEntry>;
  std::vector<CompiledSortKey> keys;
  std::optional<uint64_t> limit;

  Result<void> update(GroupKeys&, Table& heap, std::span<const Value> row, Downstream& down) {
    const RecordTask task{nullptr, down.env.now};
    RowHeap<SortKeyEntry>::offer(heap, SortKeyEntry{evaluate_sort_keys(keys, task, row), {}}, row,
                                 limit);
    return {};
  }
  Result<void> emit(Table& heap, const Value*, Downstream& down) { return emit_sorted(heap, down); }
};

// Ascending grouped limit: the first `limit` rows of every key list pass as they arrive; the
// flush emits nothing.
struct AscendingGroupedLimit {
  using Table = KeyTable<uint64_t>;
  std::vector<expr::CompiledExpression> values;
  std::vector<Value> results;
  uint64_t limit = 0;

  Result<void> update(GroupKeys& keys, Table& table, std::span<const Value> row, Downstream& down) {
    KeyScratch scratch(keys, down.env, row);
    uint64_t& count = find_or_insert(table, scratch.key(), [] { return uint64_t{0}; });
    if (count == limit) return {};
    ++count;
    for (const auto& v : values) results.push_back(v.evaluate(down.env.now, row));
    auto answer = value::emit_group_row(down.output, scratch.key(), results, *down.sink);
    results.clear();
    note_answer(OSKEL_TRY(std::move(answer)), down);
    return {};
  }
  Result<void> emit(Table&, const Value*, Downstream&) { return {}; }
};

// Descending grouped limit: the first `limit` rows of every key list are kept and leave at the
// end, last kept first.
struct DescendingGroupedLimit {
  using Table = KeyTable<value::KeyRowList>;
  std::vector<expr::CompiledExpression> values;
  std::vector<Value> results;
  uint64_t limit = 0;

  Result<void> update(GroupKeys& keys, Table& table, std::span<const Value> row, Downstream& down) {
    KeyScratch scratch(keys, down.env, row);
    value::KeyRowList& kept =
        find_or_insert(table, scratch.key(), [] { return value::KeyRowList(); });
    for (const auto& v : values) results.push_back(v.evaluate(down.env.now, row));
    (void)kept.push_row(results, limit);
    results.clear();
    return {};
  }
  Result<void> emit(Table& table, const Value*, Downstream& down) {
    for (auto& [key, kept] : table) {
      uint8_t stop = 0;
      value::GroupEmitContext context{stop, down.output, *down.sink, key.as_slice()};
      OSKEL_TRY(kept.emit_reversed(context));
      if (stop != 0) {
        down.stopped = true;
        return {};
      }
    }
    return {};
  }
};

GroupKeys key_part(std::vector<expr::CompiledExpression> expressions) {
  GroupKeys keys;
  keys.expressions.reserve(expressions.size());
  for (auto& e : expressions) keys.expressions.push_back(KeyExpression{std::move(e)});
  return keys;
}

template <class Policy>
Stream windower(Stream upstream, runtime::TaskExecutionContext task, GroupKeyPart keys,
                Policy policy, const QueryRuntime& runtime) {
  return std::make_unique<Windower<Policy>>(std::move(upstream), std::move(task), std::move(keys),
                                            std::move(policy), runtime.now);
}

// What the linker prepares for a grouping operator: the window key (windowed groupings only) and
// the groups' state, each in a cell the constructor takes once.
template <class Policy>
struct GroupUpdatePart {
  std::optional<TakeOnce<expr::CompiledExpression>> window_key;
  TakeOnce<Policy> state;
};

template <class Policy>
Stream grouping_operator(Stream upstream, runtime::TaskExecutionContext task, GroupKeys keys,
                         GroupUpdatePart<Policy> update, const QueryRuntime& runtime) {
  GroupKeyPart part;
  if (update.window_key) part.window_key = update.window_key->take();
  part.keys = std::move(keys);
  return windower(std::move(upstream), std::move(task), std::move(part), update.state.take(),
                  runtime);
}

Result<Stream> link_grouping(Stream upstream, std::optional<expr::CompiledExpression> window_key,
                             std::vector<expr::CompiledExpression> key,
                             std::vector<CompiledReduction> reductions,
                             runtime::TaskExecutionContext task, const QueryRuntime& runtime) {
  auto cell = [&]() -> std::optional<TakeOnce<expr::CompiledExpression>> {
    if (!window_key) return std::nullopt;
    return TakeOnce<expr::CompiledExpression>(std::move(*window_key));
  };
  if (reductions.size() != 1) {
    std::vector<BoxedRowReduction> built = OSKEL_TRY(build_reductions(std::move(reductions)));
    GeneralGroups general;
    general.reductions.reductions.reserve(built.size());
    for (auto& r : built) general.reductions.reductions.push_back(std::move(r));
    general.reductions.output.reserve(general.reductions.reductions.size());
    return grouping_operator(std::move(upstream), std::move(task), key_part(std::move(key)),
                             GroupUpdatePart<GeneralGroups>{cell(), TakeOnce(std::move(general))},
                             runtime);
  }
  CompiledReduction& single = reductions.front();
  value::Accumulator start = OSKEL_TRY(empty_accumulator(single));
  return std::visit(
      [&](auto& acc) -> Stream {
        using Policy = SingleGroups<std::decay_t<decltype(acc)>>;
        Policy policy{std::move(single.arguments), std::move(acc)};
        return grouping_operator(std::move(upstream), std::move(task), key_part(std::move(key)),
                                 GroupUpdatePart<Policy>{cell(), TakeOnce(std::move(policy))},
                                 runtime);
      },
      start);
}

Stream link_sort(Stream upstream, std::optional<expr::CompiledExpression> window_key,
                 std::vector<CompiledSortKey> keys, std::optional<uint64_t> limit,
                 runtime::TaskExecutionContext task, const QueryRuntime& runtime) {
  if (keys.empty()) panic("keys must have at least one operation");
  GroupKeyPart part;
  part.window_key = std::move(window_key);
  if (keys.size() == 1) {
    TopValueSort policy{std::move(keys[0].expression), keys[0].direction, limit};
    return windower(std::move(upstream), std::move(task), std::move(part), std::move(policy),
                    runtime);
  }
  return windower(std::move(upstream), std::move(task), std::move(part),
                  SortKeySort{std::move(keys), limit}, runtime);
}

}  // namespace

Result<Stream> make_grouping(Stream upstream, CompiledGrouping block,
                             runtime::TaskExecutionContext task, const QueryRuntime& runtime) {
  return link_grouping(std::move(upstream), std::nullopt, std::move(block.key),
                       std::move(block.reductions), std::move(task), runtime);
}

Result<Stream> make_windowed_grouping(Stream upstream, CompiledWindowedGrouping block,
                                      runtime::TaskExecutionContext task,
                                      const QueryRuntime& runtime) {
  return link_grouping(std::move(upstream), std::move(block.windowed_key),
                       std::move(block.other_key), std::move(block.reductions), std::move(task),
                       runtime);
}

Stream make_sort(Stream upstream, CompiledSort block, runtime::TaskExecutionContext task,
                 const QueryRuntime& runtime) {
  return link_sort(std::move(upstream), std::nullopt, std::move(block.key), block.limit,
                   std::move(task), runtime);
}

Stream make_windowed_sort(Stream upstream, CompiledWindowedSort block,
                          runtime::TaskExecutionContext task, const QueryRuntime& runtime) {
  return link_sort(std::move(upstream), std::move(block.windowed_key), std::move(block.other_key),
                   block.limit, std::move(task), runtime);
}

Stream make_grouped_limit(Stream upstream, CompiledGroupedLimit block,
                          runtime::TaskExecutionContext task, const QueryRuntime& runtime) {
  GroupKeyPart part;
  part.keys = key_part(std::move(block.key));
  if (block.direction == SortDirection::Descending) {
    return windower(std::move(upstream), std::move(task), std::move(part),
                    DescendingGroupedLimit{std::move(block.value), {}, block.limit}, runtime);
  }
  return windower(std::move(upstream), std::move(task), std::move(part),
                  AscendingGroupedLimit{std::move(block.value), {}, block.limit}, runtime);
}

}  // namespace oskel::queries::linker_detail
