/*
 * Builds a B-tree index body from (key, page) pairs and looks up single keys in it. The builder
 * gathers pairs unsorted and sorts them when they are first read; finish then lays the distinct
 * keys out as a tree of 4096-byte nodes, with one postings list for each leaf. Nodes are numbered
 * in pre-order, so the root is the first node and its place follows from the body offset alone.
 * btree4_lookup walks from there to a leaf, then searches that leaf's postings. Both sides must be
 * given the same body offset, as node positions are computed from it.
 */
#include "oskel/bytes/persistent/index_set/btree4.h"

#include <algorithm>
#include <cstring>

#include "oskel/std/byte_reader.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "state_codec.h"

namespace oskel::bytes {
namespace {

// One node of the tree being built. A leaf holds keys [first, first + count) of the distinct
// key list; an internal node holds its children (indexes into the node list).
struct Node {
  bool leaf = true;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  // Children are indexes and not pointers because the vector that holds the nodes reallocates as
  // it grows.
  std::vector<std::uint32_t> children;
  std::uint32_t page = 0;  // pre-order number
};

struct Tree {
  std::vector<Node> nodes;
  std::uint32_t root = 0;
  std::uint32_t height = 0;
};

// Builds the node structure for K distinct keys (K >= 1), as `finish` lays it out.
Tree build_tree(std::uint64_t k) {
  Tree t;
  std::uint32_t h = 1;
  {
    // Distinct keys are u32 values, so the capacity stays far below 2^64 (4 levels hold 2^32).
    std::uint64_t cap = kBTree4LeafKeys;
    // One leaf holds 1022 keys, so 1022 keys give height 1 and 1023 give height 2.
    while (cap < k) {
      cap *= kBTree4Fanout;
      ++h;
    }
  }
  t.height = h;
  std::uint64_t c = 0;  // nodes directly above the leaves in a full tree
  // c is 1 at height 2 and 511 at height 3; a single leaf has no parents to count.
  if (h > 1) {
    c = 1;
    for (std::uint32_t i = 0; i + 2 < h; ++i) c *= kBTree4Fanout;
  }
  auto group = [&](const std::vector<std::uint32_t>& level) {
    std::vector<std::uint32_t> up;
    for (std::size_t i = 0; i < level.size(); i += kBTree4Fanout) {
      Node n;
      n.leaf = false;
      const std::size_t end = std::min<std::size_t>(level.size(), i + kBTree4Fanout);
      n.children.assign(level.begin() + static_cast<std::ptrdiff_t>(i),
                        level.begin() + static_cast<std::ptrdiff_t>(end));
      t.nodes.push_back(std::move(n));
      up.push_back(static_cast<std::uint32_t>(t.nodes.size() - 1));
    }
    return up;
  };

  std::uint64_t placed = 0;
  std::uint64_t leaves = 0;
  std::vector<std::uint32_t> phase1;
  // Phase 1: leaves at full depth, the first one partial, until the rest fill full leaves that
  // sit one level higher.
  while (true) {
    // For 522243 keys the height is 3 and c is 511. A leaf of 1 key and one of 1022 go in; 521220
    // keys then remain, exactly what (511 - 1) full leaves hold, and the loop stops.
    const std::uint64_t r = k - placed;
    if (r == 0) break;
    if (h > 1) {
      // (C - ceil(L / 511)) * 1022 < R, a negative left side counting as below R.
      const std::uint64_t above = (leaves + kBTree4Fanout - 1) / kBTree4Fanout;
      if (above < c && (c - above) * kBTree4LeafKeys >= r) break;
    }
    // Once the odd remainder is placed, r is a multiple of 1022 and the leaves that follow are
    // full.
    const std::uint64_t n = r % kBTree4LeafKeys == 0 ? kBTree4LeafKeys : r % kBTree4LeafKeys;
    t.nodes.push_back(Node{true, placed, n, {}, 0});
    phase1.push_back(static_cast<std::uint32_t>(t.nodes.size() - 1));
    placed += n;
    ++leaves;
  }
  // Grouping the deep leaves before phase 2 puts their parents beside the shallower leaves, with
  // the keys still ascending from left to right. For 522243 keys, one parent and 510 full leaves
  // become the root's 511 children.
  std::vector<std::uint32_t> level = h == 1 ? phase1 : group(phase1);
  // Phase 2: the remaining keys, a multiple of 1022, as full leaves.
  while (placed < k) {
    t.nodes.push_back(Node{true, placed, kBTree4LeafKeys, {}, 0});
    level.push_back(static_cast<std::uint32_t>(t.nodes.size() - 1));
    placed += kBTree4LeafKeys;
  }
  while (level.size() > 1) level = group(level);
  t.root = level.front();
  // Pre-order numbering.
  std::uint32_t next = 0;
  std::vector<std::uint32_t> stack{t.root};
  while (!stack.empty()) {
    const std::uint32_t i = stack.back();
    stack.pop_back();
    t.nodes[i].page = next++;
    // Pushed in reverse so that the leftmost child is popped first; leaves are then numbered in
    // key order.
    for (auto it = t.nodes[i].children.rbegin(); it != t.nodes[i].children.rend(); ++it)
      stack.push_back(*it);
  }
  return t;
}

void put32(std::vector<std::uint8_t>& body, std::uint64_t at, std::uint32_t v) {
  store_le<std::uint32_t>(body.data() + at, v);
}

}  // namespace

// Describes the tree without building a body: a leaf appears as its key count, an inner node as
// minus its child count. 2000 distinct keys give height 2 and the nodes -2, 978, 1022.
BTree4Shape btree4_shape(std::uint64_t distinct_keys) {
  BTree4Shape s;
  if (distinct_keys == 0) return s;
  const Tree t = build_tree(distinct_keys);
  s.height = t.height;
  s.nodes.resize(t.nodes.size());
  for (const Node& n : t.nodes)
    s.nodes[n.page] =
        n.leaf ? static_cast<std::int64_t>(n.count) : -static_cast<std::int64_t>(n.children.size());
  return s;
}

Result<void, IndexSetError> BTree4IndexBuilder::mark_hit(std::uint64_t page,
                                                         std::span<const std::uint8_t> term) {
  const KeyedHit hit = OSKEL_TRY(keyed_hit(page, term));
  insert(hit.key, hit.page);
  return {};
}

// Sorts by key, then page, and drops duplicate pairs. It is const yet rewrites pairs_, so a call
// that looks like a plain read can reorder the vector. While sorted_ is set the work is skipped;
// merge clears it.
void BTree4IndexBuilder::normalise() const {
  if (sorted_) return;
  std::sort(pairs_.begin(), pairs_.end());
  pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
  sorted_ = true;
}

const std::vector<std::pair<std::uint32_t, std::uint32_t>>& BTree4IndexBuilder::pairs() const {
  normalise();
  return pairs_;
}

void BTree4IndexBuilder::merge(std::unique_ptr<IndexKindBuilder> other) {
  auto b = downcast_builder<BTree4IndexBuilder>(std::move(other));
  // The joined list may be out of order and repeat pairs that both sides had, which is left to the
  // next normalise.
  pairs_.insert(pairs_.end(), b->pairs_.begin(), b->pairs_.end());
  sorted_ = false;
}

std::optional<std::string> BTree4IndexBuilder::merge_mismatch(const IndexKindBuilder& other) const {
  if (other.kind() == kind()) return std::nullopt;
  return "cannot merge a " + std::string(index_kind(other.kind()).name) +
         " builder into a btree4 builder";
}

// Must equal what write_state appends: an 8-byte count and 8 bytes a pair, so 3 pairs take 32
// bytes. Both go through pairs(), so duplicates are gone from the length and the data alike.
std::uint64_t BTree4IndexBuilder::state_len() const {
  return 8 + 8 * std::uint64_t{pairs().size()};
}

void BTree4IndexBuilder::write_state(std::vector<std::uint8_t>& out) const {
  const auto& p = pairs();
  put_le64(out, p.size());
  for (const auto& [key, page] : p) {
    put_le32(out, key);
    put_le32(out, page);
  }
}

Result<std::unique_ptr<IndexKindBuilder>> BTree4IndexBuilder::restore(
    std::span<const std::uint8_t> bytes) {
  state_codec::StateReader r(bytes);
  const std::uint64_t n = OSKEL_TRY(r.length(8));
  auto b = std::make_unique<BTree4IndexBuilder>();
  b->pairs_.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t key = OSKEL_TRY(r.u32());
    const std::uint32_t page = OSKEL_TRY(r.u32());
    b->pairs_.emplace_back(key, page);
  }
  OSKEL_TRY(r.end());
  // The stored order is not relied on; the pairs are sorted again before they are next read.
  b->sorted_ = false;
  return std::unique_ptr<IndexKindBuilder>(std::move(b));
}

// Turns the gathered pairs into a body and leaves the builder without pairs. With none gathered
// the body is empty, which btree4_lookup reads as no hits.
Result<std::vector<std::uint8_t>, IndexSetError> BTree4IndexBuilder::finish(
    std::uint64_t body_offset) {
  normalise();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs = std::move(pairs_);
  pairs_.clear();
  if (pairs.empty()) return std::vector<std::uint8_t>{};

  // Distinct keys, each with the index of its first pair.
  std::vector<std::uint32_t> keys;
  std::vector<std::uint64_t> first_pair;
  for (std::uint64_t i = 0; i < pairs.size(); ++i)
    if (i == 0 || pairs[i].first != pairs[i - 1].first) {
      keys.push_back(pairs[i].first);
      first_pair.push_back(i);
    }
  // A closing entry, so that first_pair[first + count] also works for the last leaf.
  first_pair.push_back(pairs.size());

  const Tree t = build_tree(keys.size());
  const std::uint64_t a = btree4_preamble_start(body_offset);
  const std::uint64_t f = btree4_nodes_start(body_offset);
  const std::uint64_t nodes_end = f + 4096 * std::uint64_t{t.nodes.size()};

  // Postings placement, in pre-order of the leaves: the preamble while a list fits, else after
  // the nodes. Sizes first, so the body is allocated once.
  std::vector<std::uint32_t> order(t.nodes.size());
  for (std::uint32_t i = 0; i < t.nodes.size(); ++i) order[t.nodes[i].page] = i;
  std::vector<std::uint64_t> postings_at(t.nodes.size(), 0);
  std::uint64_t free_at = a, tail = nodes_end;
  for (std::uint32_t i : order) {
    const Node& n = t.nodes[i];
    if (!n.leaf) continue;
    // One list serves the whole leaf: an 8-byte header plus 8 bytes a pair, so 3 pairs need 32
    // bytes.
    const std::uint64_t size = 8 + 8 * (first_pair[n.first + n.count] - first_pair[n.first]);
    // A list too big for the space left goes to the tail, yet a later, smaller one may still fit
    // before f.
    if (free_at + size <= f) {
      postings_at[i] = free_at;
      free_at += size;
    } else {
      postings_at[i] = tail;
      tail += size;
    }
  }
  // Node and list offsets are stored as 32-bit words, so a body that would outgrow them is refused
  // before it is allocated.
  if (tail > 0xFFFFFFFFu)
    return fail(IndexSetError::wrapping(IndexSetError::Kind::PageOverflow,
                                        IndexSetError::plain(IndexSetError::Kind::TreeOffsets)));
  std::vector<std::uint8_t> body(tail, 0);

  // Each node's exclusive upper key: the next leaf's first key, none for the last leaf.
  std::vector<std::optional<std::uint32_t>> upper(t.nodes.size());
  auto fill_upper = [&](auto&& self, std::uint32_t i) -> std::optional<std::uint32_t> {
    const Node& n = t.nodes[i];
    if (n.leaf) {
      const std::uint64_t next = n.first + n.count;
      upper[i] = next < keys.size() ? std::optional(keys[next]) : std::nullopt;
    } else {
      // The last child's value is the one that stays, as an inner node ends where its last child
      // does.
      for (std::uint32_t ch : n.children) upper[i] = self(self, ch);
    }
    return upper[i];
  };
  // Depth is at most 4 here, so recursion is shallow.
  fill_upper(fill_upper, t.root);

  for (std::uint32_t i : order) {
    const Node& n = t.nodes[i];
    const std::uint64_t at = f + 4096 * std::uint64_t{n.page};
    if (n.leaf) {
      const std::uint64_t p = postings_at[i];
      const std::uint64_t from = first_pair[n.first], to = first_pair[n.first + n.count];
      put32(body, p, static_cast<std::uint32_t>(to - from));
      put32(body, p + 4, kBTree4PostingsMarker);
      for (std::uint64_t j = from; j < to; ++j) {
        put32(body, p + 8 + 8 * (j - from), pairs[j].first);
        put32(body, p + 12 + 8 * (j - from), pairs[j].second);
      }
      // A leaf is its key count, its list offset and its keys. The count is at least 1, which lets
      // a first word of 0 mark an inner node. A full leaf takes 8 + 4 * 1022 = 4096 bytes.
      put32(body, at, static_cast<std::uint32_t>(n.count));
      put32(body, at + 4, static_cast<std::uint32_t>(p));
      for (std::uint64_t j = 0; j < n.count; ++j) put32(body, at + 8 + 4 * j, keys[n.first + j]);
    } else {
      const std::uint64_t d = n.children.size();
      // An inner node is 0, its child count, the upper keys and then the child offsets; 511
      // children fill 8 + 8 * 511 = 4096 bytes.
      put32(body, at, 0);
      put32(body, at + 4, static_cast<std::uint32_t>(d));
      for (std::uint64_t j = 0; j < d; ++j) {
        const std::uint32_t ch = n.children[j];
        // The rightmost nodes have no upper key and get a filler. btree4_lookup does not compare a
        // node's last separator, so the filler does not steer the search.
        put32(body, at + 8 + 4 * j, upper[ch].value_or(kBTree4NoUpperKey));
        put32(body, at + 8 + 4 * d + 4 * j,
              static_cast<std::uint32_t>(f + 4096 * std::uint64_t{t.nodes[ch].page}));
      }
    }
  }
  return body;
}

Result<HitSelection, IndexSetError> btree4_lookup(std::uint64_t span_size,
                                                  std::span<const std::uint8_t> term,
                                                  std::span<const std::uint8_t> body,
                                                  std::uint64_t body_offset) {
  const auto key_opt = term_key(term);
  if (!key_opt) return fail(IndexSetError::term_too_long());
  if (body.empty()) return HitSelection::no_hits();
  const std::uint32_t key = *key_opt;
  const std::uint64_t size = body.size();
  // Each word is read where the checks before it have placed it inside the body; one outside it
  // would read as 0.
  auto word = [&](std::uint64_t at) -> std::uint32_t {
    if (at > size) return 0;
    return ByteReader(body.subspan(static_cast<std::size_t>(at))).le32().value_or(0);
  };
  auto outside = [] {
    return fail(IndexSetError::corruption("a b-tree node or list lies outside the body"));
  };

  std::uint64_t node = btree4_nodes_start(body_offset);
  std::uint32_t level = 1;
  while (true) {
    // Child offsets come from the body itself, so a node is checked before its words are used.
    // Testing node > size first keeps size - node from wrapping.
    if (node > size || size - node < 8) return outside();
    const std::uint32_t head = word(node);
    if (head != 0) break;
    const std::uint32_t d = word(node + 4);
    if (d == 0 || d > kBTree4Fanout)
      return fail(IndexSetError::corruption("child count is outside the valid range"));
    if (size - node < 8 + 8 * std::uint64_t{d}) return outside();
    // The child index is the number of the first d - 1 separators at or below the key.
    std::uint32_t lo = 0, hi = d - 1;
    // With d = 3, separators 10 and 20 and key 20, mid = 1 moves lo to 2 and the third child is
    // taken, because upper keys are exclusive.
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (word(node + 8 + 4 * std::uint64_t{mid}) <= key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    node = word(node + 8 + 4 * std::uint64_t{d} + 4 * std::uint64_t{lo});
    // A built tree has at most 4 levels, so this limit is met only by child offsets that loop or
    // are damaged.
    if (++level == 8) return fail(IndexSetError::corruption("b-tree index nodes are cyclic"));
  }

  const std::uint32_t c = word(node);
  if (c > kBTree4LeafKeys)
    return fail(IndexSetError::corruption("key count is outside the valid range"));
  if (size - node < 8 + 4 * std::uint64_t{c}) return outside();
  std::uint32_t lo = 0, hi = c;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (word(node + 8 + 4 * std::uint64_t{mid}) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The lo == c test comes first, because the word after the last key is not a key of this leaf.
  if (lo == c || word(node + 8 + 4 * std::uint64_t{lo}) != key) return HitSelection::no_hits();

  const std::uint64_t list = word(node + 4);
  if (list > size || size - list < 8) return outside();
  const std::uint64_t count = word(list);
  if (count == 0) return fail(IndexSetError::corruption("entry count is zero"));
  // The entries must fit in what is left after the list's 8-byte header.
  if ((size - list - 8) / 8 < count) return outside();
  const std::uint64_t entries = list + 8;
  // The first entry at or above (key, 0).
  std::uint64_t elo = 0, ehi = count;
  while (elo < ehi) {
    const std::uint64_t mid = elo + (ehi - elo) / 2;
    if (word(entries + 8 * mid) < key) {
      elo = mid + 1;
    } else {
      ehi = mid;
    }
  }
  const std::uint64_t pages = span_pages(span_size);
  std::vector<std::uint32_t> words((pages + 31) / 32, 0);
  // The list is sorted by key, then page, so the entries of one key form a single run that ends at
  // the next key.
  for (std::uint64_t i = elo; i < count && word(entries + 8 * i) == key; ++i) {
    const std::uint32_t page = word(entries + 8 * i + 4);
    // A page beyond the span would index past the end of words, so it is caught before the bit is
    // set.
    if (page >= pages)
      return fail(IndexSetError::corruption("a b-tree posting names page " + std::to_string(page) +
                                            " of a span of " + std::to_string(pages) + " pages"));
    words[page / 32] |= 1u << (page % 32);
  }
  return HitSelection::pages(BitVector(std::move(words), pages));
}

}  // namespace oskel::bytes
