#pragma once

// The flat counts of a group by: a count grouped by a decimal key (or by a numbered first key
// and a decimal) kept as one array of keys and counts, sorted and merged by a radix sort over
// the bits the keys differ in, while nearly every row opens a group.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "group_by_tables.h"
#include "oskel/runtime/growing_array.h"

namespace oskel::queries::linker_detail {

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

}  // namespace oskel::queries::linker_detail
