#pragma once

// The dimension search of one ingest-buffer partition. Each record is a JSON object whose
// top-level member "@d" declares metrics: its member names are dotted metric names. Every other
// member path that leads to a non-object value (arrays included) is a leaf; a leaf that is
// neither a metric's path nor below one is a dimension. A record is scanned once into the
// scanner's node tape, with a key observer collecting the "@d" names on the way; its leaf paths
// are gathered into a set, and the metric paths into another. Paths are excluded only when the
// partition is done, so a metric declared by a later record still suppresses a leaf found
// earlier.
//
// A record the scan cannot follow (not an object, nesting beyond the scanner's limit, more nodes
// than a tape holds) adds no leaf, but the definitions its scan passed still count. A member name
// longer than 65,535 bytes does not fit a segment's length: its path (and everything below it)
// is left out rather than cut.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <immintrin.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "oskel/columns/read/dimension/search_row_sink.h"
#include "oskel/columns/read/search/series_search_stream.h"
#include "oskel/json/cow_text.h"
#include "oskel/json/scan_engine.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/columnar.h"
#include "oskel/value/json/predicate.h"
#include "oskel/value/value/text_hash.h"

namespace oskel::columns {

// The hash of a segment path, built a segment at a time: each segment is hashed as a text going
// on from the hash so far, so a walk extends its parent's hash by one segment without hashing the
// parent's bytes again. Different segment boundaries over the same bytes hash apart (the length
// of each segment goes in).
class SegmentHasher {
 public:
  explicit SegmentHasher(std::uint64_t seed = 0) noexcept : h_(seed) {}

  void add(std::string_view segment) noexcept { h_ = value::hash_text_bytes(segment, h_); }
  std::size_t finish() const noexcept { return static_cast<std::size_t>(h_); }

 private:
  std::uint64_t h_;
};

// Member paths as flat bytes: each segment a 16-bit little-endian length and its bytes. Paths
// come from stored data, so the set hashes with a fresh random key. The hash of a path is its
// segments folded in order (SegmentHasher), so a walk can extend its parent's hash by one
// segment instead of hashing the whole path again, and look a child up without writing it out.
class SegmentPathSet {
 public:
  // A path given with its hash (from `hasher()` over all its segments).
  struct Hashed {
    std::string_view path;
    std::size_t hash;
  };
  // The path `parent` extended by one segment (not yet written out), with the extended hash.
  struct Child {
    std::string_view parent;
    std::string_view segment;
    std::size_t hash;
  };

  SegmentPathSet();
  // Hashing with `seed`, as another set does, so that one hash answers in both.
  explicit SegmentPathSet(std::uint64_t seed);
  std::uint64_t seed() const { return set_.hash_function().seed; }
  // A hasher seeded as this set's, for hashing a path a segment at a time.
  SegmentHasher hasher() const { return SegmentHasher(seed()); }

  void insert(std::string_view path);
  // Inserts the path when it is not there yet.
  void insert(const Hashed& path);
  // Inserts the child's path when it is not there yet.
  void insert(const Child& child);
  bool contains(std::string_view path) const { return set_.contains(path); }
  bool contains(const Hashed& path) const { return set_.contains(path); }
  bool contains(const Child& child) const { return set_.contains(child); }
  std::size_t size() const { return set_.size(); }
  template <class F>
  void for_each(F&& f) const {
    for (const std::string& p : set_) f(std::string_view(p));
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::uint64_t seed;
    std::size_t operator()(std::string_view path) const noexcept;
    std::size_t operator()(const Hashed& path) const noexcept { return path.hash; }
    std::size_t operator()(const Child& child) const noexcept { return child.hash; }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
    bool operator()(const Hashed& a, std::string_view b) const noexcept { return a.path == b; }
    bool operator()(std::string_view a, const Hashed& b) const noexcept { return a == b.path; }
    bool operator()(const Child& a, std::string_view b) const noexcept;
    bool operator()(std::string_view a, const Child& b) const noexcept { return (*this)(b, a); }
  };
  boost::unordered_flat_set<std::string, Hash, Equal> set_;
};

// Whether `n` bytes (one to two words of `Word`) are equal at `x` and `y`, from two loads a side
// overlapping in the middle.
template <class Word>
inline bool same_word_ends(const unsigned char* x, const unsigned char* y, std::size_t n) noexcept {
  Word x0, x1, y0, y1;
  std::memcpy(&x0, x, sizeof(Word));
  std::memcpy(&x1, x + n - sizeof(Word), sizeof(Word));
  std::memcpy(&y0, y, sizeof(Word));
  std::memcpy(&y1, y + n - sizeof(Word), sizeof(Word));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// Equal bytes; short names (most member names) compared without a library call or a loop: two
// loads from each side, overlapping in the middle, cover any length up to 16.
inline bool same_name_bytes(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return a == b;
  const auto* x = reinterpret_cast<const unsigned char*>(a.data());
  const auto* y = reinterpret_cast<const unsigned char*>(b.data());
  if (n >= 8) return same_word_ends<std::uint64_t>(x, y, n);
  if (n >= 4) return same_word_ends<std::uint32_t>(x, y, n);
  if (n == 0) return true;
  return ((x[0] ^ y[0]) | (x[n >> 1] ^ y[n >> 1]) | (x[n - 1] ^ y[n - 1])) == 0;
}

// A name as three words: its length and its bytes read as two words from its two ends,
// overlapping in the middle (under eight bytes, two four-byte halves; under four, its first,
// middle and last bytes). Two names of at most 16 bytes are equal exactly when their keys are;
// for longer names equal keys only say the bytes may be equal.
struct NameKey {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t size = ~std::uint64_t{0};  // no name's: the key of an empty slot

  static NameKey of(std::string_view name) noexcept {
    NameKey k;
    const std::size_t n = name.size();
    const auto* d = reinterpret_cast<const unsigned char*>(name.data());
    k.size = n;
    if (n >= 8) {
      std::memcpy(&k.first, d, 8);
      std::memcpy(&k.last, d + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, d, 4);
      std::memcpy(&b, d + n - 4, 4);
      k.first = a;
      k.last = b;
    } else if (n != 0) {
      k.first = d[0] | (std::uint64_t{d[n >> 1]} << 8) | (std::uint64_t{d[n - 1]} << 16);
    }
    return k;
  }
  // Whether equal keys mean equal names.
  bool exact() const noexcept { return size <= 16; }
};

// The keys of a few remembered names, all compared with one name at once: a recent name is found
// without a branch per slot, whose outcome would change from record to record where a few names
// alternate at one place.
template <std::uint32_t N>
struct RecentNameKeys {
  std::uint64_t first[N] = {};
  std::uint64_t last[N] = {};
  std::uint64_t size[N];

  RecentNameKeys() noexcept {
    for (std::uint64_t& v : size) v = ~std::uint64_t{0};
  }
  void set(std::uint32_t slot, const NameKey& key) noexcept {
    first[slot] = key.first;
    last[slot] = key.last;
    size[slot] = key.size;
  }
  // Bit i is set when slot i holds `key`.
  std::uint32_t matches(const NameKey& key) const noexcept {
    std::uint32_t m = 0;
#ifdef __SSE4_1__
    static_assert(N % 2 == 0);
    const __m128i f = _mm_set1_epi64x(static_cast<long long>(key.first));
    const __m128i l = _mm_set1_epi64x(static_cast<long long>(key.last));
    const __m128i n = _mm_set1_epi64x(static_cast<long long>(key.size));
    // Unrolled: the slots are few, and a loop's count and branch would be most of the work.
#pragma GCC unroll 16
    for (std::uint32_t i = 0; i < N; i += 2) {
      const auto at = [&](const std::uint64_t* words) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i));
      };
      const __m128i same =
          _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi64(at(first), f), _mm_cmpeq_epi64(at(last), l)),
                        _mm_cmpeq_epi64(at(size), n));
      m |= static_cast<std::uint32_t>(_mm_movemask_pd(_mm_castsi128_pd(same))) << i;
    }
#else
    for (std::uint32_t i = 0; i < N; ++i) {
      const std::uint64_t d = (first[i] ^ key.first) | (last[i] ^ key.last) | (size[i] ^ key.size);
      m |= static_cast<std::uint32_t>(d == 0) << i;
    }
#endif
    return m;
  }
};

// Appends one segment to a segment path; false (nothing appended) when it is too long.
bool append_segment(std::string& path, std::string_view segment);
// Appends the accessor text of a segment path (see accessor_text.h).
void segment_path_to_accessor(std::string_view path, std::string& out);

// The "@d" names a record's scan passes, from the scan's member-name callbacks.
class DefinitionCollector final : public value::JsonKeyObserver {
 public:
  struct Entry {
    explicit Entry(std::string_view borrowed) : name(borrowed) {}
    explicit Entry(json::CowText resolved) : name(std::move(resolved)) {}
    // Escape-resolved: a view into the record's text unless the name holds escapes.
    json::CowText name;
    std::optional<std::uint32_t> kind;
    std::optional<std::uint32_t> unit;
    std::optional<std::uint32_t> description;
  };
  // Runs inline in the scan, once per member name. Most names are neither at the top level nor
  // inside "@d" and are passed over at once; the others are told apart on their raw bytes when
  // they hold no escape (the common case), without a call. A name with escapes is resolved out
  // of line.
  void member_name(const char* text, const json::JsonNodeTape& tape, std::uint32_t name_index,
                   std::size_t depth) override {
    if (depth > 2 || (depth != 0 && !inside_definitions_)) return;
    if (name_index >= tape.nodes.size()) return;
    const json::JsonTapeNode& node = tape.nodes[name_index];
    if (node.kind != json::JsonTapeKind::String) return;
    if (node.flag != 0) {
      on_escaped_member(text, node, name_index, depth);
      return;
    }
    // The body, between the quotation marks (a string entry spans at least both).
    const char* body = text + node.start + 1;
    const std::uint32_t size = node.length >= 2 ? node.length - 2 : 0;
    if (depth == 0) {
      inside_definitions_ = size == 2 && body[0] == '@' && body[1] == 'd';
      if (inside_definitions_) entries_.clear();
    } else if (depth == 1) {
      entries_.emplace_back(std::string_view(body, size));
    } else if (!entries_.empty()) {
      Entry& last = entries_.back();
      if (size == 4) {
        std::uint32_t word;
        std::memcpy(&word, body, 4);
        if (word == word_of("kind")) {
          last.kind = name_index;
        } else if (word == word_of("unit")) {
          last.unit = name_index;
        }
      } else if (size == 11 && std::memcmp(body, "description", 11) == 0) {
        last.description = name_index;
      }
    }
  }
  void clear() {
    entries_.clear();
    inside_definitions_ = false;
    failed = false;
  }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  // Four bytes as a little-endian word, as memcpy reads them from the text.
  static constexpr std::uint32_t word_of(const char (&w)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(w[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(w[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(w[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(w[3])) << 24;
  }
  [[gnu::noinline]] void on_escaped_member(const char* text, const json::JsonTapeNode& node,
                                           std::uint32_t name_index, std::size_t depth);

  std::vector<Entry> entries_;
  bool inside_definitions_ = false;
};

class DimensionSearchBuffer {
 public:
  DimensionSearchBuffer();

  // Scans one record's text (on the chosen scan path; both give the same answer on compact text)
  // and adds its leaf and metric paths.
  void feed_record(std::string_view text, json::JsonScanPath path = json::JsonScanPath::Auto);
  // The dimensions found so far as accessor texts, one row each, in the set's order, until the
  // sink stops; a budget check before each.
  Result<void> emit(runtime::TaskExecutionContext& task, SearchRowSink& sink);
  // The same texts, for inspection.
  std::vector<std::string> dimension_accessors() const;

  // Whether the last record's scan failed.
  bool last_scan_failed() const { return last_failed_; }

 private:
  static constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

  // The children most recently met at one place of a walk (first in an object, or after a given
  // sibling), each new one replacing the oldest.
  struct RecentChildren {
    static constexpr std::uint32_t kSlots = 8;
    std::uint32_t ids[kSlots] = {kNoNode, kNoNode, kNoNode, kNoNode,
                                 kNoNode, kNoNode, kNoNode, kNoNode};
    RecentNameKeys<kSlots> keys;  // of the children's segments
    std::uint32_t next = 0;
    void remember(std::uint32_t id, const NameKey& key) {
      ids[next] = id;
      keys.set(next, key);
      next = (next + 1) % kSlots;
    }
  };
  // The member paths met so far, as a tree with a node per path. Records of a series mostly
  // repeat their member names in the same order, or one of a few names at each place, so each
  // object's node remembers which children came first in the last walks of it and each child
  // which siblings followed it: a name is confirmed by comparing its bytes with the remembered
  // ones, and the children's map is asked only when none is the same. A node is added to the
  // dimensions once, and a branch's exclusion is looked up again only when the metric paths have
  // grown since.
  struct PathNode {
    std::string path;          // the segment path from the top level
    std::uint32_t segment_at;  // where the last segment's bytes start in `path`
    RecentChildren first_children;
    RecentChildren followers;
    SegmentHasher hash;                 // over the whole path, seeded as the sets
    std::size_t checked_at = SIZE_MAX;  // the metric paths' count when last found not excluded
    bool in_dimensions = false;
    bool excluded = false;
    bool skipped = false;  // "@d" at the top level: neither a leaf nor a branch
    std::string_view segment() const { return std::string_view(path).substr(segment_at); }
  };
  // A child in the children's map (its segment owned: the nodes' own texts move as they grow),
  // and the same looked up by a segment of the record's text.
  struct StoredChild {
    std::uint32_t parent;
    std::string segment;
    std::size_t hash;
  };
  struct ChildKey {
    std::uint32_t parent;
    std::string_view segment;
    std::size_t hash;
  };
  struct ChildHash {
    using is_transparent = void;
    std::size_t operator()(const StoredChild& k) const noexcept { return k.hash; }
    std::size_t operator()(const ChildKey& k) const noexcept { return k.hash; }
  };
  struct ChildEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return a.parent == b.parent && same_name_bytes(a.segment, b.segment);
    }
  };
  // An object being walked: its node, its next member's name and value entries, and the child
  // its previous member led to.
  struct WalkFrame {
    std::uint32_t node;
    std::uint32_t name;
    std::uint32_t value;
    std::uint32_t previous;
  };
  // The definition names applied so far (seeded hash: names come from stored data).
  struct NameHash {
    using is_transparent = void;
    std::uint64_t seed;
    std::size_t operator()(std::string_view name) const noexcept;
  };
  struct NameEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
      return same_name_bytes(a, b);
    }
  };

  bool excluded(std::string_view path) const;
  void apply_definition(std::string_view name);
  void walk(const json::ScannedJsonText& scanned);
  // The node of `parent`'s child named by the string entry `name` (`recent` the remembered ones
  // at its place, given by its node and whether it is the first children's or the followers'),
  // or kNoNode when the name is too long for a segment. A child found elsewhere is remembered.
  std::uint32_t child(std::uint32_t parent, std::uint32_t place, bool first, const char* text,
                      const json::JsonTapeNode& name);
  std::uint32_t child(std::uint32_t parent, std::uint32_t place, bool first,
                      std::string_view segment);
  bool branch_excluded(PathNode& node);

  std::vector<PathNode> paths_;
  boost::unordered_flat_map<StoredChild, std::uint32_t, ChildHash, ChildEqual> children_;
  std::vector<WalkFrame> work_;
  std::string definition_path_;
  // Every definition name applied (kept where they do not move, and found by their views).
  std::deque<std::string> applied_names_;
  boost::unordered_flat_set<std::string_view, NameHash, NameEqual> applied_;
  // The names last met at each place of a record's definitions (a few, as metrics alternate
  // there), as views of the applied ones; each new one replaces the oldest.
  struct RecentNames {
    static constexpr std::uint32_t kSlots = 8;
    std::string_view names[kSlots];
    RecentNameKeys<kSlots> keys;
    std::uint32_t next = 0;
  };
  std::vector<RecentNames> last_definitions_;
  std::string accessor_;
  value::JsonColumnAccessors no_accessors_;
  json::JsonScanner scanner_;
  DefinitionCollector collector_;
  SegmentPathSet dimensions_;
  SegmentPathSet excluded_{dimensions_.seed()};
  bool last_failed_ = false;
};

// Reads every record of an ingest-buffer partition, keeps those the predicate (none: every
// record) holds for, and emits the partition's dimensions into the sink. Read errors, budget
// failures and sink errors end the run.
Result<void> run_dimension_search_partition(runtime::TaskExecutionContext& task,
                                            SeriesPartition& partition,
                                            value::Predicate* predicate, SearchRowSink& sink);

}  // namespace oskel::columns
