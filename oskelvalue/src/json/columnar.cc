#include "oskel/value/json/columnar.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "oskel/json/scan_engine.h"
#include "oskel/json/unescape.h"
#include "oskel/std/panic.h"
#include "oskel/value/json/read.h"
#include "oskel/value/value/decimal_order.h"

namespace oskel::value {

namespace {

// The first min(len, 8) bytes at `p` as a word (zero-filled); `readable` bytes may be read.
inline uint64_t name_head(const char* p, size_t len, size_t readable) {
  uint64_t h = 0;
  std::memcpy(&h, p, readable >= 8 ? 8 : readable);
  if (len < 8) h &= len == 0 ? 0 : ~uint64_t{0} >> (64 - 8 * len);
  return h;
}

// The bit of the direct walk's name filter for a name of `len` bytes ending in `last` (the
// opening quotation mark for the empty name: the byte before the closing one either way).
inline unsigned name_filter_bit(size_t len, char last) {
  return (static_cast<unsigned>(len) * 7u + static_cast<uint8_t>(last)) & 63u;
}

// json::compact::number_end with the 16 bytes classified by two nibble lookups: a byte may be in
// a number token when the classes of its low and of its high nibble share a bit (bit 0: a digit,
// bit 1: '+', '-' or '.', bit 2: 'E' or 'e').
[[gnu::always_inline]] inline bool number_token_end(const char* t, size_t n, size_t& p) {
  size_t q = p;
  if (n - p >= 16) {
    const __m128i low_classes = _mm_setr_epi8(1, 1, 1, 1, 1, 5, 1, 1, 1, 1, 0, 2, 0, 2, 2, 0);
    const __m128i high_classes = _mm_setr_epi8(0, 0, 2, 1, 4, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + p));
    const __m128i low = _mm_shuffle_epi8(low_classes, _mm_and_si128(v, nibble));
    const __m128i high =
        _mm_shuffle_epi8(high_classes, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
    const unsigned other = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(low, high), _mm_setzero_si128())));
    if (other != 0) {
      const size_t k = static_cast<size_t>(__builtin_ctz(other));
      if (k == 0) return false;
      p += k;
      return true;
    }
    q = p + 16;
  }
  while (q < n && json::compact::number_byte(static_cast<uint8_t>(t[q]))) ++q;
  if (q == p) return false;
  p = q;
  return true;
}

std::string index_message(size_t index, size_t len) {
  return "index out of bounds: the len is " + std::to_string(len) + " but the index is " +
         std::to_string(index);
}

}  // namespace

void JsonColumnAccessors::include(JsonColumnAccessorTrie& trie,
                                  std::span<const std::string_view> path, uint64_t slot) {
  if (path.empty()) panic("empty accessor");
  auto* map = &trie.children;
  JsonColumnAccessorTrieNode* node = nullptr;
  for (std::string_view name : path) {
    auto it = map->find(std::string(name));
    if (it == map->end()) it = map->emplace(std::string(name), JsonColumnAccessorTrieNode{}).first;
    node = &it->second;
    map = &node->children;
  }
  if (!node->target) {
    node->target = JsonColumnAccessorTrieNode::Target{trie.current_column, slot};
    return;
  }
  if (trie.current_column < node->target->column) node->target->column = trie.current_column;
  if (node->target->slot != slot)
    panic("attempt to include the same accessor in different columns");
}

void JsonColumnAccessors::include_name(JsonColumnAccessorTrie& trie, std::string_view name,
                                       uint64_t slot) {
  const std::string_view path[] = {name};
  include(trie, path, slot);
}

void JsonColumnAccessors::include_requirements(JsonColumnAccessorTrie& trie,
                                               std::vector<std::string>& path,
                                               const JsonRequirementTree& tree) {
  for (const auto& [name, req] : tree) {
    path.push_back(name);
    if (req.slot) {
      std::vector<std::string_view> views(path.begin(), path.end());
      include(trie, views, *req.slot);
    }
    include_requirements(trie, path, req.members);
    path.pop_back();
  }
}

JsonColumnAccessorTrie JsonColumnAccessors::merge_next_column(
    JsonColumnAccessorTrie first, const JsonColumnAccessorTrie& second) {
  ++first.current_column;
  // An explicit stack of (target map, source map) pairs: path depth comes from query text.
  std::vector<std::pair<std::map<std::string, JsonColumnAccessorTrieNode>*,
                        const std::map<std::string, JsonColumnAccessorTrieNode>*>>
      pending{{&first.children, &second.children}};
  while (!pending.empty()) {
    auto [into, from] = pending.back();
    pending.pop_back();
    for (const auto& [name, node] : *from) {
      JsonColumnAccessorTrieNode& target = (*into)[name];
      if (node.target) {
        if (!target.target) {
          target.target =
              JsonColumnAccessorTrieNode::Target{first.current_column, node.target->slot};
        } else if (target.target->slot != node.target->slot) {
          panic("attempt to include the same accessor in different columns");
        }
      }
      if (!node.children.empty()) pending.emplace_back(&target.children, &node.children);
    }
  }
  return first;
}

std::optional<std::pair<uint32_t, uint32_t>> JsonColumnAccessors::flatten(
    const std::map<std::string, JsonColumnAccessorTrieNode>& map, uint32_t parent_start,
    uint32_t parent_end, uint64_t level) {
  if (map.empty()) return std::nullopt;
  const auto start = static_cast<uint32_t>(nodes_.size());
  for (const auto& [name, tn] : map) {
    JsonColumnAccessorNode n;
    n.has_target = tn.target.has_value();
    n.slot = tn.target ? tn.target->slot : 0;
    n.name = name;
    n.level = level;
    n.parent_start = parent_start;
    n.parent_end = parent_end;
    const auto index = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(std::move(n));
    if (tn.target) {
      if (tn.target->column >= columns_.size()) {
        panic(index_message(tn.target->column, columns_.size()));
      }
      columns_[tn.target->column].push_back(index);
      if (!max_slot_ || *max_slot_ < tn.target->slot) max_slot_ = tn.target->slot;
    }
  }
  const auto end = static_cast<uint32_t>(start + map.size());
  uint32_t i = start;
  for (const auto& [name, tn] : map) {
    if (auto r = flatten(tn.children, start, end, level + 1)) {
      nodes_[i].has_children = true;
      nodes_[i].children_start = r->first;
      nodes_[i].children_end = r->second;
    }
    ++i;
  }
  return std::make_pair(start, end);
}

JsonColumnAccessors JsonColumnAccessors::compile(const JsonColumnAccessorTrie& trie) {
  JsonColumnAccessors a;
  a.columns_.resize(trie.current_column + 1);
  if (auto r = a.flatten(trie.children, 0, 0, 0)) {
    a.root_start_ = r->first;
    a.root_end_ = r->second;
  }
  a.nodes_.shrink_to_fit();
  for (auto& c : a.columns_) c.shrink_to_fit();
  a.top_level_only_ = !a.nodes_.empty();
  for (const auto& n : a.nodes_) {
    if (n.has_children || n.level != 0) a.top_level_only_ = false;
    a.name_filter_ |=
        uint64_t{1} << name_filter_bit(n.name.size(), n.name.empty() ? '"' : n.name.back());
  }
  if (a.top_level_only_) {
    for (uint32_t i = a.root_start_; i < a.root_end_; ++i) {
      const std::string& name = a.nodes_[i].name;
      const size_t rest = name.size() > 8 ? name.size() - 8 : 0;
      a.root_names_.push_back({name_head(name.data(), name.size(), name.size()),
                               rest == 0 ? 0 : name_head(name.data() + 8, rest, rest),
                               static_cast<uint32_t>(name.size()), i});
    }
  }
  return a;
}

std::optional<uint32_t> JsonColumnAccessors::find_in_range(uint32_t start, uint32_t end,
                                                           std::string_view name) const {
  if (end - start <= 8) {
    // Small groups (the usual case): compare lengths first, bytes only when they match.
    for (uint32_t i = start; i < end; ++i) {
      const std::string& n = nodes_[i].name;
      if (n.size() == name.size() &&
          (name.empty() ||
           (n[0] == name[0] && std::memcmp(n.data(), name.data(), name.size()) == 0))) {
        return i;
      }
    }
    return std::nullopt;
  }
  uint32_t lo = start;
  uint32_t hi = end;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const int c = std::string_view(nodes_[mid].name).compare(name);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> JsonColumnAccessors::find_top_level(std::string_view name) const {
  return find_in_range(root_start_, root_end_, name);
}

void JsonColumnAccessors::match_member_name(Cursor& c, const JsonScanner& s, const char* text,
                                            uint32_t name_index) {
  c.matched = false;
  if (s.stack_depth() != c.accessor_level || c.range_start == c.range_end) return;
  const auto& nodes = s.tape().nodes;
  if (name_index >= nodes.size() || nodes[name_index].kind != JsonTapeKind::String) return;
  const JsonTapeNode& e = nodes[name_index];
  const std::string_view body(text + e.start + 1, e.length >= 2 ? e.length - 2 : 0);
  std::optional<uint32_t> found;
  if (e.flag != 0) {
    const json::CowText un = json::unescape_json_string(body);
    found = find_in_range(c.range_start, c.range_end, un.view());
  } else {
    found = find_in_range(c.range_start, c.range_end, body);
  }
  if (!found) return;
  c.matched = true;
  c.matched_node = *found;
  JsonColumnAccessorNode& n = nodes_[*found];
  // A repeated member: the later occurrence wins, for the members below it as well.
  if (n.stamp == scan_count_ && n.has_children) forget_descendants(n);
  n.stamp = scan_count_;
  n.name_position = name_index;
}

void JsonColumnAccessors::forget_descendants(const JsonColumnAccessorNode& node) {
  for (uint32_t i = node.children_start; i < node.children_end; ++i) {
    nodes_[i].stamp = 0;
    if (nodes_[i].has_children) forget_descendants(nodes_[i]);
  }
}

namespace {

// The tape of a directly walked text: nothing on it, not refused.
const JsonNodeTape& walked_tape() {
  static const JsonNodeTape tape{{}, 0, 0};
  return tape;
}

}  // namespace

namespace {

// Equal bytes; short names (most accessor names) without a library call.
inline bool same_bytes(const char* a, const char* b, size_t len) {
  if (len > 16) return std::memcmp(a, b, len) == 0;
  unsigned diff = 0;
  for (size_t i = 0; i < len; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The root accessor named by the `len` bytes at `name`, or none; `name_filter` has the
// name_filter_bit of every root name set.
inline JsonColumnAccessorNode* root_accessor_named(std::vector<JsonColumnAccessorNode>& nodes,
                                                   uint32_t root_start, uint32_t root_end,
                                                   uint64_t name_filter, const char* name,
                                                   size_t len) {
  if (((name_filter >> name_filter_bit(len, name[static_cast<ptrdiff_t>(len) - 1])) & 1) == 0)
    return nullptr;
  for (uint32_t i = root_start; i < root_end; ++i) {
    const std::string& n = nodes[i].name;
    if (n.size() == len && same_bytes(n.data(), name, len)) return &nodes[i];
  }
  return nullptr;
}

// The first eight bytes of a name of `len` bytes at `p` (zero-filled past the name) when at least
// eight bytes may be read there; name_head otherwise.
[[gnu::always_inline]] inline uint64_t walked_name_head(const char* p, size_t len,
                                                        size_t readable) {
  if (readable < 8) [[unlikely]]
    return name_head(p, len, readable);
  uint64_t h;
  std::memcpy(&h, p, 8);
  return len >= 8 ? h : h & ((uint64_t{1} << (8 * len)) - 1);
}

// The root accessor named by the `len` bytes at `t + at` (a name without escapes, `n` the text's
// size), or none. Names are told apart by length and last byte, then by their first eight bytes,
// then the rest. The filter lets few other names past, so its test is nearly always not taken.
template <class RootNames>
[[gnu::always_inline]] inline JsonColumnAccessorNode* root_name_match(
    const char* t, size_t n, size_t at, size_t len, std::vector<JsonColumnAccessorNode>& nodes,
    const RootNames& root_names, uint64_t name_filter) {
  if (((name_filter >> name_filter_bit(len, t[at + len - 1])) & 1) == 0) [[likely]] {
    return nullptr;
  }
  const uint64_t head = walked_name_head(t + at, len, n - at);
  for (const auto& r : root_names) {
    if (r.length == len && r.head == head &&
        (len <= 8 || (walked_name_head(t + at + 8, len - 8, n - at - 8) == r.head2 &&
                      (len <= 16 || std::memcmp(nodes[r.node].name.data() + 16, t + at + 16,
                                                len - 16) == 0)))) {
      return &nodes[r.node];
    }
  }
  return nullptr;
}

template <class Strings>
bool walk_members(std::string_view text, const Strings& strings,
                  std::vector<JsonColumnAccessorNode>& nodes, uint32_t root_start,
                  uint32_t root_end, uint64_t name_filter, uint64_t stamp) {
  namespace c = json::compact;
  const char* t = text.data();
  const size_t n = text.size();
  size_t p = 1;
  if (t[p] == '}') return n == 2;
  uint32_t entries = 0;
  for (;;) {
    if (p >= n || t[p] != '"') return false;
    size_t q = p;
    bool escaped;
    // A name with escapes may match once unescaped: the structural scan decides.
    if (!strings.end(t, n, q, escaped) || escaped) return false;
    ++entries;
    const size_t at = p + 1;
    const size_t len = q - at;
    p = q + 1;
    if (p >= n || t[p] != ':') return false;
    ++p;
    JsonColumnAccessorNode* match =
        root_accessor_named(nodes, root_start, root_end, name_filter, t + at, len);
    const size_t value_start = p;
    if (p < n && t[p] == '"') {
      // The common value, a string, without the general skip.
      if (!strings.end(t, n, p, escaped)) return false;
      ++p;
      ++entries;
    } else if (p < n && static_cast<uint8_t>(t[p] - '0') < 10) {
      // Numbers next, the same way (the entry limit is checked at the end: entries only grow).
      if (!number_token_end(t, n, p)) return false;
      ++entries;
    } else if (!c::skip_value(t, n, p, entries, 0, strings)) {
      return false;
    }
    if (match != nullptr) {
      // A repeated member: the later occurrence wins.
      match->stamp = stamp;
      match->value_start = static_cast<uint32_t>(value_start);
      match->value_length = static_cast<uint32_t>(p - value_start);
      match->value_plain_string = false;
    }
    if (p < n && t[p] == ',') {
      ++p;
      continue;
    }
    return p + 1 == n && t[p] == '}' && entries < c::kMaxEntries;
  }
}

// The string at `p` (an opening quotation mark the cursor takes next): `p` just past it.
[[gnu::always_inline]] inline bool past_string_indexed(const char* t, size_t n, size_t& p,
                                                       const json::compact::IndexedStrings& strings,
                                                       json::compact::QuoteCursor& cursor,
                                                       bool& plain) {
  cursor.take();  // p itself
  const size_t e = cursor.take();
  if (e == SIZE_MAX) return false;
  if (t[e] == '"') {
    p = e + 1;
    plain = true;
    return true;
  }
  plain = false;
  bool escaped;
  if (!strings.end(t, n, p, escaped)) return false;
  ++p;
  cursor.seek(p);
  return true;
}

// skip_compact_value_indexed, inlined into the walk so that the cursor stays in registers.
[[gnu::always_inline]] inline bool skip_value_indexed(const char* t, size_t n, size_t& p,
                                                      uint32_t& entries,
                                                      const json::compact::IndexedStrings& strings,
                                                      json::compact::QuoteCursor& cursor) {
  namespace c = json::compact;
  // Containers are skipped with an explicit stack of closing bytes.
  char closers[c::kMaxOpen];
  uint32_t depth = 0;
  bool plain;
  for (;;) {
    // A value at p.
    if (p >= n) return false;
    ++entries;
    const char ch = t[p];
    if (ch == '"') {
      if (!past_string_indexed(t, n, p, strings, cursor, plain)) return false;
    } else if (static_cast<uint8_t>(ch - '0') < 10 || ch == '-') {
      if (!number_token_end(t, n, p)) return false;
    } else if (ch == '{' || ch == '[') {
      if (depth >= c::kMaxOpen) return false;
      const char closer = static_cast<char>(ch + 2);  // '}' after '{', ']' after '['
      closers[depth++] = closer;
      ++p;
      if (p < n && t[p] == closer) {
        ++p;
        --depth;
      } else if (ch == '{') {
        // The first member's name.
        if (p >= n || t[p] != '"') return false;
        if (!past_string_indexed(t, n, p, strings, cursor, plain)) return false;
        ++entries;
        if (p >= n || t[p] != ':') return false;
        ++p;
        continue;
      } else {
        continue;
      }
    } else if (ch == 't' || ch == 'f' || ch == 'n') {
      if (!c::literal_end(t, n, p)) return false;
    } else {
      if (!number_token_end(t, n, p)) return false;
    }
    // After a value: close containers, or go on to the next element or member.
    for (;;) {
      if (depth == 0) return entries < c::kMaxEntries;
      if (p >= n) return false;
      const char closer = closers[depth - 1];
      if (t[p] == closer) {
        ++p;
        --depth;
        continue;
      }
      if (t[p] != ',') return false;
      ++p;
      if (closer == '}') {
        if (p >= n || t[p] != '"') return false;
        if (!past_string_indexed(t, n, p, strings, cursor, plain)) return false;
        ++entries;
        if (p >= n || t[p] != ':') return false;
        ++p;
      }
      break;
    }
  }
}

}  // namespace

bool skip_compact_value_indexed(const char* t, size_t n, size_t& p, uint32_t& entries,
                                const json::compact::IndexedStrings& strings,
                                json::compact::QuoteCursor& cursor) {
  return skip_value_indexed(t, n, p, entries, strings, cursor);
}

namespace {

// walk_members on an indexed text, with the same answers and matches. The cursor has taken every
// quotation mark and backslash before `p` whenever the walk stands at a member or a value: the
// bytes passed in line (a colon, a comma, a number) are neither, and after any other value the
// cursor is moved to `p`. So the opening quotation mark at `p` is the next one taken, and the one
// after it ends the string unless it is a backslash.
template <class RootNames>
bool walk_members_indexed(std::string_view text, const json::compact::IndexedStrings& strings,
                          std::vector<JsonColumnAccessorNode>& nodes, const RootNames& root_names,
                          uint64_t name_filter, uint64_t stamp) {
  namespace c = json::compact;
  const char* t = text.data();
  const size_t n = text.size();
  size_t p = 1;
  if (t[p] == '}') return n == 2;
  json::compact::QuoteCursor cursor(strings, n);
  cursor.seek(p);
  uint32_t entries = 0;
  for (;;) {
    if (p >= n || t[p] != '"') return false;
    cursor.take();  // p itself
    const size_t q = cursor.take();
    // A name with escapes may match once unescaped: the structural scan decides.
    if (q == SIZE_MAX || t[q] != '"') return false;
    ++entries;
    const size_t at = p + 1;
    const size_t len = q - at;
    p = q + 1;
    if (p >= n || t[p] != ':') return false;
    ++p;
    JsonColumnAccessorNode* match =
        root_name_match(t, n, at, len, nodes, root_names, name_filter);
    const size_t value_start = p;
    bool plain = false;
    if (p < n && t[p] == '"') {
      if (!past_string_indexed(t, n, p, strings, cursor, plain)) return false;
      ++entries;
    } else if (p < n && static_cast<uint8_t>(t[p] - '0') < 10) {
      if (!number_token_end(t, n, p)) return false;
      ++entries;
    } else if (!skip_value_indexed(t, n, p, entries, strings, cursor)) {
      return false;
    }
    if (match != nullptr) {
      // A repeated member: the later occurrence wins.
      match->stamp = stamp;
      match->value_start = static_cast<uint32_t>(value_start);
      match->value_length = static_cast<uint32_t>(p - value_start);
      match->value_plain_string = plain;
    }
    if (p < n && t[p] == ',') {
      ++p;
      continue;
    }
    return p + 1 == n && t[p] == '}' && entries < c::kMaxEntries;
  }
}

// The bits of IndexedStrings (quotation marks and backslashes, 64 bytes to a word) of a text of at
// most IndexedStrings::kWords * 64 bytes, built in one pass that also tells whether the text holds
// a backslash at all.
__attribute__((target("avx2"))) inline uint64_t marks_block_avx2(const char* b,
                                                                 __m256i& backslashes) {
  const __m256i q = _mm256_set1_epi8('"');
  const __m256i s = _mm256_set1_epi8('\\');
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
  const __m256i sl = _mm256_cmpeq_epi8(lo, s);
  const __m256i sh = _mm256_cmpeq_epi8(hi, s);
  backslashes = _mm256_or_si256(backslashes, _mm256_or_si256(sl, sh));
  const uint32_t ml =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(lo, q), sl)));
  const uint32_t mh =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(hi, q), sh)));
  return static_cast<uint64_t>(ml) | (static_cast<uint64_t>(mh) << 32);
}

__attribute__((target("avx2"))) bool quote_marks_avx2(const char* t, size_t n, uint64_t* words) {
  __m256i backslashes = _mm256_setzero_si256();
  size_t i = 0;
  for (; i * 64 + 64 <= n; ++i) words[i] = marks_block_avx2(t + i * 64, backslashes);
  const size_t rest = n - i * 64;
  if (rest != 0) {
    if (n >= 64) {
      // The last partial block from the 64 bytes ending the text, shifted down: nothing is read
      // past the text (the bytes seen twice are the text's own, so a backslash among them is one).
      words[i] = marks_block_avx2(t + n - 64, backslashes) >> (64 - rest);
    } else {
      alignas(32) char last[64] = {};
      std::memcpy(last, t, n);
      words[0] = marks_block_avx2(last, backslashes);
    }
  }
  return _mm256_movemask_epi8(backslashes) != 0;
}

bool quote_marks_scalar(const char* t, size_t n, uint64_t* words) {
  bool backslash = false;
  for (size_t i = 0; i * 64 < n; ++i) {
    const char* b = t + i * 64;
    const size_t len = std::min<size_t>(64, n - i * 64);
    uint64_t m = 0;
    for (size_t k = 0; k < len; ++k) {
      backslash = backslash || b[k] == '\\';
      m |= static_cast<uint64_t>(b[k] == '"' || b[k] == '\\') << k;
    }
    words[i] = m;
  }
  return backslash;
}

// walk_members_indexed, the cursor a word and its index kept in registers, for a text that ends
// in "}" (checked by the caller; `words` are its IndexedStrings bits). Without backslashes
// (kEscapes false: the caller knows there is none) the bits are quotation marks alone and every
// string ends at the next one; otherwise a mark that ends no string is a backslash, and that
// string's end is found as the structural scan finds it.
// Bytes are read without bounds checks where the last "}" bounds them: a quotation mark, a colon
// or a comma is never the last byte, so the byte after one is in the text, and a number token or
// a literal ends before the last byte. Only a closing bracket can be the last byte, and then the
// object is not closed. Containers nested deeper than 63 are left to walk_members_indexed, which
// gives the answer from the start (the stamps it sets are the same). The entry limit cannot be
// reached: every entry takes at least one byte of a text shorter than the limit.
template <bool kEscapes, class RootNames>
bool walk_members_on_bits(std::string_view text, const json::compact::IndexedStrings& strings,
                          std::vector<JsonColumnAccessorNode>& nodes, const RootNames& root_names,
                          uint64_t name_filter, uint64_t stamp) {
  namespace c = json::compact;
  static_assert(c::IndexedStrings::kWords * 64 < c::kMaxEntries);
  const char* t = text.data();
  const size_t n = text.size();
  const uint64_t* words = strings.words;
  const size_t word_count = (n + 63) / 64;
  size_t word = 0;
  uint64_t bits = words[0];
// The next mark (a quotation mark, or a backslash) into `at`; the walk fails when there is none.
#define OSKEL_NEXT_QUOTE(at)                                         \
  do {                                                               \
    while (bits == 0) {                                              \
      if (++word >= word_count) return false;                        \
      bits = words[word];                                            \
    }                                                                \
    (at) = (word << 6) + static_cast<size_t>(__builtin_ctzll(bits)); \
    bits &= bits - 1;                                                \
  } while (false)
// `at` at the closing quotation mark of the string at p, whose opening one is the next mark;
// `escaped` set when the string holds a backslash.
#define OSKEL_STRING_END(at)                                      \
  do {                                                            \
    OSKEL_NEXT_QUOTE(at); /* p itself */                          \
    OSKEL_NEXT_QUOTE(at);                                         \
    if constexpr (kEscapes) {                                     \
      if (t[at] != '"') {                                         \
        (at) = p;                                                 \
        if (!strings.end(t, n, (at), escaped)) return false;      \
        word = ((at) + 1) >> 6;                                   \
        bits = words[word] & (~uint64_t{0} << (((at) + 1) & 63)); \
      }                                                           \
    }                                                             \
  } while (false)
  size_t p = 1;
  if (t[p] == '}') return n == 2;
  bool escaped = false;
  for (;;) {
    // A member's name at p; its opening quotation mark is the next one.
    if (t[p] != '"') return false;
    size_t q;
    OSKEL_NEXT_QUOTE(q);  // p itself
    OSKEL_NEXT_QUOTE(q);
    // A name with escapes may match once unescaped: the structural scan decides.
    if constexpr (kEscapes) {
      if (t[q] != '"') return false;
    }
    const size_t at = p + 1;
    const size_t len = q - at;
    p = q + 1;
    if (t[p] != ':') return false;
    ++p;
    JsonColumnAccessorNode* match =
        root_name_match(t, n, at, len, nodes, root_names, name_filter);
    const size_t value_start = p;
    bool plain = false;
    char ch = t[p];
    if (ch == '"') {
      size_t e;
      escaped = false;
      OSKEL_STRING_END(e);
      p = e + 1;
      plain = !escaped;
    } else if (static_cast<uint8_t>(ch - '0') < 10) {
      if (!number_token_end(t, n, p)) return false;
    } else {
      // A container, a literal or another number: skipped with a stack of what each open
      // container is (bit set for an object), innermost in bit 0. Each container kind has its
      // own step after a value, so the byte that closes it is known there.
      uint64_t objects = 0;
      uint32_t depth = 0;
      size_t e;
    value:  // a value at p (in the text), its first byte in ch
      if (ch == '"') {
        OSKEL_STRING_END(e);
        p = e + 1;
      } else if (ch == '{' || ch == '[') {
        if (depth >= 63) [[unlikely]]
          return walk_members_indexed(text, strings, nodes, root_names, name_filter, stamp);
        ++p;
        if (t[p] == static_cast<char>(ch + 2)) {  // '}' after '{', ']' after '['
          if (p + 1 >= n) return false;           // the last byte closes the object, not this one
          ++p;
        } else {
          objects = (objects << 1) | (ch == '{' ? 1 : 0);
          ++depth;
          if (ch == '{') goto member;
          ch = t[p];
          goto value;
        }
      } else if (ch == 't' || ch == 'f' || ch == 'n') {
        if (!c::literal_end(t, n, p)) return false;
      } else {
        if (!number_token_end(t, n, p)) return false;
      }
    after_value:  // close containers, or go on to the next element or member
      if (depth != 0) {
        if ((objects & 1) != 0) {
          if (t[p] == ',') {
            ++p;
            goto member;
          }
          if (t[p] != '}') return false;
        } else {
          if (t[p] == ',') {
            ch = t[++p];
            goto value;
          }
          if (t[p] != ']') return false;
        }
        if (p + 1 >= n) return false;  // the last byte closes the object, not this one
        ++p;
        objects >>= 1;
        --depth;
        goto after_value;
      }
      goto skipped;
    member:  // a member's name at p, in an object inside the value
      if (t[p] != '"') return false;
      OSKEL_STRING_END(e);
      p = e + 1;
      if (t[p] != ':') return false;
      ch = t[++p];
      goto value;
    skipped:;
    }
#undef OSKEL_STRING_END
#undef OSKEL_NEXT_QUOTE
    if (match != nullptr) {
      // A repeated member: the later occurrence wins.
      match->stamp = stamp;
      match->value_start = static_cast<uint32_t>(value_start);
      match->value_length = static_cast<uint32_t>(p - value_start);
      match->value_plain_string = plain;
    }
    // p is in the text: after a string, a number or a literal before the last byte, after a
    // container checked above.
    if (t[p] == ',') {
      ++p;
      continue;
    }
    return p + 1 == n;
  }
}

}  // namespace

bool compact_number_end(const char* t, size_t n, size_t& p) { return number_token_end(t, n, p); }

bool compact_quote_marks(const char* t, size_t n, bool avx2, json::compact::IndexedStrings& bits) {
  return avx2 ? quote_marks_avx2(t, n, bits.words) : quote_marks_scalar(t, n, bits.words);
}

bool JsonColumnAccessors::walk_top_level(std::string_view text) {
  ++scan_count_;
  // A long text's last byte is checked when the walk reaches it: looking at it first would fetch
  // the end of the text before its middle.
  if (text.size() < 2 || text.front() != '{') return false;
  if (text.size() <= json::compact::IndexedStrings::kWords * 64) {
    // The bits are built from the whole text, so its last byte is at hand: a text that does not
    // end in "}" is no object.
    static const bool avx2 = json::json_avx2_enabled();
    json::compact::IndexedStrings strings;
    const bool backslash = avx2 ? quote_marks_avx2(text.data(), text.size(), strings.words)
                                : quote_marks_scalar(text.data(), text.size(), strings.words);
    if (text.back() != '}') return false;
    if (!backslash) {
      return walk_members_on_bits<false>(text, strings, nodes_, root_names_, name_filter_,
                                         scan_count_);
    }
    return walk_members_on_bits<true>(text, strings, nodes_, root_names_, name_filter_,
                                      scan_count_);
  }
  return walk_members(text, json::compact::ScannedStrings{}, nodes_, root_start_, root_end_,
                      name_filter_, scan_count_);
}

Value raw_json_value_to_value(std::string_view v, JsonScanner& scanner) {
  if (v.empty()) return Value::null();
  switch (v[0]) {
    case '"': {
      const std::string_view body = v.substr(1, v.size() >= 2 ? v.size() - 2 : 0);
      if (std::memchr(body.data(), '\\', body.size()) != nullptr) {
        return json_text_to_string_value(json::unescape_json_string(body));
      }
      // ASCII is valid UTF-8: the check of the general rule is not needed.
      if (json::compact::ascii(body.data(), body.size())) return Value::str_view(body, false);
      return json_text_to_string_value(json::CowText(body));
    }
    case '{':
    case '[': return read_json_value_trusting(v, scanner).to_value();
    case 't': return Value::boolean(true);
    case 'f': return Value::boolean(false);
    case 'n': return Value::null();
    default: return number_text_to_value(v);
  }
}

namespace {

// A number token of the short form [-]digits[.digits] (at most 19 bytes, so its digits fit in 64
// bits) read as coefficient, scale and sign, as the short number rule reads it; false for any
// other token, which the general rule reads.
struct ShortNumber {
  uint64_t coefficient = 0;
  uint32_t scale = 0;
  bool negative = false;
};
// In line where it is called: the caller keeps the three parts in registers.
[[gnu::always_inline]] inline bool read_short_number(const char* v, size_t len, ShortNumber& out) {
  if (len - 1 >= 19) return false;  // empty, or longer than 19 bytes
  const bool negative = v[0] == '-';
  const char* p = v + (negative ? 1 : 0);
  const char* const end = v + len;
  const char* const digits = p;
  uint64_t coefficient = 0;
  for (; p != end; ++p) {
    const unsigned d = static_cast<uint8_t>(*p - '0');
    if (d >= 10) break;
    coefficient = coefficient * 10 + d;
  }
  if (p == digits) return false;
  uint32_t scale = 0;
  if (p != end) {
    if (*p != '.') return false;
    const char* const point = ++p;
    for (; p != end; ++p) {
      const unsigned d = static_cast<uint8_t>(*p - '0');
      if (d >= 10) return false;
      coefficient = coefficient * 10 + d;
    }
    scale = static_cast<uint32_t>(p - point);
    if (scale == 0) return false;
  }
  out.coefficient = coefficient;
  out.scale = scale;
  out.negative = negative;
  return true;
}

}  // namespace

[[gnu::always_inline]] inline Value JsonColumnAccessors::direct_value(
    const JsonColumnAccessorNode& node, const char* text, size_t length, JsonScanner& scanner) {
  if (node.value_start + node.value_length > length) return Value::null();
  const char* v = text + node.value_start;
  const size_t len = node.value_length;
  if (node.value_plain_string && len >= 2) {
    // No escape to undo; ASCII is valid UTF-8.
    const std::string_view body(v + 1, len - 2);
    if (json::compact::ascii(body.data(), body.size())) return Value::str_view(body, false);
  } else if (ShortNumber n; read_short_number(v, len, n)) {
    // Its decimal as the short number rule reads it, without the rule's copy of the token.
    return Value::decimal(Decimal::from_u64_parts(n.coefficient, n.scale, n.negative));
  }
  return raw_json_value_to_value(std::string_view(text + node.value_start, node.value_length),
                                 scanner);
}

std::optional<RawValueTest> RawValueTest::make(Op op, const Value& constant) {
  RawValueTest t;
  t.op_ = op;
  // Bit 0: the member below the constant; bit 1: equal; bit 2: above.
  switch (op) {
    case Op::Eq: t.accept_ = 2; break;
    case Op::Ne: t.accept_ = 5; break;
    case Op::Lt: t.accept_ = 1; break;
    case Op::Le: t.accept_ = 3; break;
    case Op::Gt: t.accept_ = 4; break;
    case Op::Ge: t.accept_ = 6; break;
  }
  if (constant.kind() == Kind::Decimal) {
    const Decimal d = constant.as_decimal();
    if (d.hi() != 0 || d.scale() > 19) return std::nullopt;
    t.coefficient_ = d.lo();
    t.scale_ = d.scale();
    t.negative_ = d.negative() && d.lo() != 0;
    return t;
  }
  if (constant.is_string() && (op == Op::Eq || op == Op::Ne)) {
    t.text_ = true;
    t.bytes_ = std::string(constant.as_str());
    return t;
  }
  return std::nullopt;
}

std::optional<bool> RawValueTest::test(std::string_view raw, bool plain_string) const {
  if (raw.empty()) return std::nullopt;
  if (text_) {
    // Only a string value is a text; any other value differs from every text.
    if (raw[0] != '"') return op_ == Op::Ne;
    if (!plain_string || raw.size() < 2) return std::nullopt;
    const std::string_view body = raw.substr(1, raw.size() - 2);
    // Other bytes are read by the general rule for texts, which may change them.
    if (!json::compact::ascii(body.data(), body.size())) return std::nullopt;
    return (body == bytes_) == (op_ == Op::Eq);
  }
  // The number forms the walk's short reading takes, and no others.
  ShortNumber n;
  if (!read_short_number(raw.data(), raw.size(), n)) return std::nullopt;
  const int c = value::narrow_decimal_order(n.coefficient, n.scale, n.negative, coefficient_,
                                            scale_, negative_);
  return ((accept_ >> (c + 1)) & 1) != 0;
}

ScannedJsonText JsonColumnAccessors::scan(std::string_view text, JsonScanner& scanner) {
  if (top_level_only_) {
    if (walk_top_level(text)) {
      walked_scan_ = scan_count_;
      walked_scanner_ = &scanner;
      return {text.data(), text.size(), &walked_tape()};
    }
  }
  return scan_on_path(text, scanner, json::JsonScanPath::Auto);
}

ScannedJsonText JsonColumnAccessors::scan_on_path(std::string_view text, JsonScanner& scanner,
                                                  json::JsonScanPath path) {
  JsonMatchScanHooks hooks{*this, text.data(), {}};
  return scan_with(text, scanner, hooks, path);
}

void JsonColumnAccessors::read_column(size_t column, const ScannedJsonText& scanned,
                                      std::vector<Value>& slots) {
  if (scanned.failed()) return;
  if (column >= columns_.size()) panic(index_message(column, columns_.size()));
  const bool walked = walked_scan_ == scan_count_;
  for (const uint32_t index : columns_[column]) {
    const JsonColumnAccessorNode& n = nodes_[index];
    if (n.stamp != scan_count_) continue;
    if (!n.has_target) panic("missing column index");
    if (n.slot >= slots.size()) panic(index_message(n.slot, slots.size()));
    // The value is built in its slot: built aside and moved in, it is stored in pieces and
    // read back whole, which stalls the store-to-load forwarding for every member read.
    Value& slot = slots[n.slot];
    slot.~Value();
    if (walked) {
      ::new (static_cast<void*>(&slot))
          Value(direct_value(n, scanned.text, scanned.length, *walked_scanner_));
    } else {
      ::new (static_cast<void*>(&slot)) Value(tape_value_at(
          scanned.text, scanned.length, *scanned.tape, static_cast<uint32_t>(n.name_position + 1)));
    }
  }
}

void JsonColumnAccessors::read_column(size_t column, const ScannedJsonText& scanned,
                                      std::vector<Member>&, std::vector<Value>& slots) {
  read_column(column, scanned, slots);
}

ScannedJsonText WholeJsonObjectReader::scan(std::string_view text, JsonScanner& scanner) {
  return json::parse_json_object_text(text, scanner);
}

void WholeJsonObjectReader::read_column(size_t, const ScannedJsonText& scanned,
                                        std::vector<Member>& scratch, std::vector<Value>& slots) {
  if (slot_ >= slots.size()) panic(index_message(slot_, slots.size()));
  slots[slot_] = read_scanned_object_members(scanned, scratch);
}

}  // namespace oskel::value
