#pragma once

// The indexer's state for one stable span: one kind builder per declared index. Index partitions
// each build one over part of a span and hand it back serialised; the receiving side restores and
// merges them before the index set is written.
//
// Serialised form (fixed-width little-endian integers):
//   u64 span size S, u64 second value, u64 kind count,
//   per kind: 16-byte index id, u32 kind tag, u64 length N, N bytes of the builder's state,
//   u8 corrupted (0 or 1)

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "oskel/bytes/persistent/index_set/index_kind.h"
#include "oskel/std/error.h"
#include "oskel/std/option_cell.h"

namespace oskel::bytes {

struct DeclaredIndex {
  IndexId id{};
  IndexKind kind = IndexKind::Bitmap;
};

class IndexSetBuilder {
 public:
  struct Slot {
    // Taken out by `finish`; using the builder afterwards stops the program.
    OptionCell<std::unique_ptr<IndexKindBuilder>> builder;
    std::uint32_t tag = 0;
  };

  // One builder per declared index, created by its kind for a span of `span_size` bytes.
  IndexSetBuilder(std::span<const DeclaredIndex> indexes, std::uint64_t span_size,
                  std::uint64_t second);
  IndexSetBuilder(std::initializer_list<DeclaredIndex> indexes, std::uint64_t span_size,
                  std::uint64_t second)
      : IndexSetBuilder(std::span<const DeclaredIndex>(indexes.begin(), indexes.size()), span_size,
                        second) {}

  std::uint64_t span_size() const { return span_size_; }
  std::uint64_t second() const { return second_; }
  bool corrupted() const { return corrupted_; }
  void set_corrupted() { corrupted_ = true; }
  const std::map<IndexId, Slot>& kinds() const { return kinds_; }
  std::map<IndexId, Slot>& kinds() { return kinds_; }

  // Finds the id's builder and marks the hit; an id not held fails `MissingIndex`.
  Result<void, IndexSetError> mark_hit(const IndexId& id, std::uint64_t page,
                                       std::span<const std::uint8_t> term);

  // The exact serialised length (24 + sum(16 + 12 + N) + 1) and the bytes, written into a buffer
  // of that size. Serialising cannot fail.
  std::uint64_t serialized_len() const;
  std::vector<std::uint8_t> serialize() const;
  // Restores a state; every length is checked against the bytes left before allocating, a kind
  // tag outside the table fails with "unknown index kind: `{}`", a corrupted byte other than 0
  // or 1 is an invalid boolean, and input that ends early is an unexpected end of file.
  static Result<IndexSetBuilder> restore(std::span<const std::uint8_t> bytes);

  // Merges a received state into this one. A state marked corrupted fails `Corruption`; an id
  // this state does not have fails `MissingIndex`; a state of another span size, or a builder of
  // another kind or bit count than this state's builder of its id, fails `InvalidArgument`
  // before anything is merged, so that a bad partition cannot stop the program or leave half a
  // merge behind.
  Result<void, IndexSetError> merge(IndexSetBuilder received);

 private:
  IndexSetBuilder() = default;
  std::map<IndexId, Slot> kinds_;
  std::uint64_t span_size_ = 0;
  std::uint64_t second_ = 0;
  bool corrupted_ = false;
};

}  // namespace oskel::bytes
