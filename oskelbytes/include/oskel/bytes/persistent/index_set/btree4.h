#pragma once

// The btree4 index kind: a read-only b-tree from u32 keys (terms of up to 4 bytes, zero-padded,
// little-endian) to the pages holding them, laid out in 4096-byte node pages aligned to 4096 in
// the index set file. With B the body's file offset (all integers u32 little-endian, offsets from
// the body's start):
//
//   [0, A)          zero bytes, A = (8 - B mod 8) mod 8
//   [A, F)          postings lists that fit, then zero bytes, F = (4096 - B mod 4096) mod 4096
//   [F, F + 4096N)  node pages in pre-order, the root first
//   [F + 4096N, …)  the postings lists that did not fit before the nodes
//
//   internal page  u32 0, u32 d (1..511), d separators (exclusive upper key of each child, or
//                  0xF0F0F0F0 for none), d child offsets
//   leaf page      u32 c (1..1022), u32 postings offset, c keys ascending
//   postings       u32 count (>= 1), u32 0x12345678, count (key, page) pairs ascending
//
// An empty body means no key at all.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/index_set/index_kind.h"

namespace oskel::bytes {

inline constexpr std::uint32_t kBTree4Fanout = 511;
inline constexpr std::uint32_t kBTree4LeafKeys = 1022;
inline constexpr std::uint32_t kBTree4NoUpperKey = 0xF0F0F0F0u;
inline constexpr std::uint32_t kBTree4PostingsMarker = 0x12345678u;

// The preamble bounds of a body that starts at file offset `body_offset`.
inline std::uint64_t btree4_preamble_start(std::uint64_t body_offset) {
  return (8 - body_offset % 8) % 8;
}
inline std::uint64_t btree4_nodes_start(std::uint64_t body_offset) {
  return (4096 - body_offset % 4096) % 4096;
}

// The shape `finish` gives K distinct keys: the height and, in pre-order, each node's key count
// (leaves) or child count (internal nodes, negated), so tests and tools can see the tree without
// reading a body.
struct BTree4Shape {
  std::uint32_t height = 0;
  std::vector<std::int64_t> nodes;  // > 0: a leaf of that many keys; < 0: an internal node
};
BTree4Shape btree4_shape(std::uint64_t distinct_keys);

class BTree4IndexBuilder final : public IndexKindBuilder {
 public:
  static constexpr std::string_view kTypeName =
      "oskelbytes::persistent::index_set::kinds::btree::BTree4IndexBuilder";

  BTree4IndexBuilder() = default;
  static std::unique_ptr<IndexKindBuilder> for_span_size(std::uint64_t) {
    return std::make_unique<BTree4IndexBuilder>();
  }

  // Adds (key, page); a term longer than 4 bytes fails InvalidArgument, a page of 2^32 or more
  // PageOverflow. Adding a pair already present changes nothing.
  Result<void, IndexSetError> mark_hit(std::uint64_t page,
                                       std::span<const std::uint8_t> term) override;
  void insert(std::uint32_t key, std::uint32_t page) {
    pairs_.emplace_back(key, page);
    sorted_ = false;
  }
  void merge(std::unique_ptr<IndexKindBuilder> other) override;
  std::optional<std::string> merge_mismatch(const IndexKindBuilder& other) const override;
  Result<std::vector<std::uint8_t>, IndexSetError> finish(std::uint64_t body_offset) override;

  std::uint64_t state_len() const override;
  void write_state(std::vector<std::uint8_t>& out) const override;
  static Result<std::unique_ptr<IndexKindBuilder>> restore(std::span<const std::uint8_t> bytes);

  IndexKind kind() const override { return IndexKind::BTree4; }
  std::string_view type_name() const override { return kTypeName; }

  // The distinct pairs, ascending by key then page.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs() const;

 private:
  void normalise() const;
  mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
  mutable bool sorted_ = true;
};

Result<HitSelection, IndexSetError> btree4_lookup(std::uint64_t span_size,
                                                  std::span<const std::uint8_t> term,
                                                  std::span<const std::uint8_t> body,
                                                  std::uint64_t body_offset);

}  // namespace oskel::bytes
