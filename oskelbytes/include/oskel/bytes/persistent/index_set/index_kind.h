#pragma once

// The three index kinds of an index set file and what they share: the builder interface an
// indexer marks hits through, and the table that maps a kind to its tag, its builder and its
// reader. Readers hold no state: a lookup is given the kind's body bytes each time.
//
//   kind      tag          term                 body
//   bitmap    0x00012ED1   exactly the byte 1   page bits, or empty (no page), or 0xFF (every page)
//   hashmap4  0x005A4404   up to 4 bytes        on-disk hash map from term to pages (diskmap.h)
//   btree4    0x03131757   up to 4 bytes        4096-aligned b-tree from term to pages (btree4.h)

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/bytes/persistent/hit_selection.h"
#include "oskel/bytes/persistent/index_set/index_set_error.h"
#include "oskel/std/error.h"
#include "oskel/value/index/index_kind.h"

namespace oskel::bytes {

using value::IndexKind;

inline constexpr std::uint32_t kBitmapKindTag = 77521;      // 0x00012ED1
inline constexpr std::uint32_t kHashmap4KindTag = 5915652;  // 0x005A4404
inline constexpr std::uint32_t kBTree4KindTag = 51582807;   // 0x03131757

// The page count of a span of `span_size` bytes: ceil(S / 4096).
inline std::uint64_t span_pages(std::uint64_t span_size) {
  return span_size / 4096 + (span_size % 4096 != 0);
}

// A term of at most 4 bytes as the key the hashing kinds store: zero-padded, little-endian.
std::optional<std::uint32_t> term_key(std::span<const std::uint8_t> term);

// The (key, page) pair a hashmap4 or btree4 builder stores for a hit: the term as its key, and the
// page, which must fit 32 bits.
struct KeyedHit {
  std::uint32_t key;
  std::uint32_t page;
};
Result<KeyedHit, IndexSetError> keyed_hit(std::uint64_t page, std::span<const std::uint8_t> term);

class IndexKindBuilder {
 public:
  virtual ~IndexKindBuilder() = default;

  // The serialised builder state: its exact length, then the bytes appended to `out`.
  virtual std::uint64_t state_len() const = 0;
  virtual void write_state(std::vector<std::uint8_t>& out) const = 0;

  virtual Result<void, IndexSetError> mark_hit(std::uint64_t page,
                                               std::span<const std::uint8_t> term) = 0;
  // Adds every hit of `other`, which must be of the same concrete kind (else the program stops
  // with "cannot downcast to {}"). A received state is first checked with `merge_mismatch`.
  virtual void merge(std::unique_ptr<IndexKindBuilder> other) = 0;
  // Why `other` cannot be merged into this builder (another kind, another span size or bit
  // count), or nothing when it can.
  virtual std::optional<std::string> merge_mismatch(const IndexKindBuilder& other) const = 0;
  // The body, for a body that starts at file offset `body_offset`; consumes the builder's hits.
  virtual Result<std::vector<std::uint8_t>, IndexSetError> finish(std::uint64_t body_offset) = 0;

  virtual IndexKind kind() const = 0;
  // The qualified type name the downcast in `merge` reports.
  virtual std::string_view type_name() const = 0;
};

// Stops the program with "cannot downcast to {name}".
[[noreturn]] void panic_cannot_downcast(std::string_view name);

// `other` as a `T`; stops the program with "cannot downcast to {T::kTypeName}" when it is not one.
template <class T>
std::unique_ptr<T> downcast_builder(std::unique_ptr<IndexKindBuilder> other) {
  T* typed = dynamic_cast<T*>(other.get());
  if (typed == nullptr) panic_cannot_downcast(T::kTypeName);
  other.release();
  return std::unique_ptr<T>(typed);
}

// A kind reader's lookup: (span size, term, body, body file offset) -> selection or error.
using IndexKindLookup = Result<HitSelection, IndexSetError> (*)(std::uint64_t span_size,
                                                                std::span<const std::uint8_t> term,
                                                                std::span<const std::uint8_t> body,
                                                                std::uint64_t body_offset);

struct IndexKindDescriptor {
  IndexKind kind;
  std::string_view name;
  std::uint32_t tag;
  std::unique_ptr<IndexKindBuilder> (*create_builder)(std::uint64_t span_size);
  // Restores a builder from its serialised state; every length is checked against the bytes
  // left before anything is allocated, and the state must use all of `bytes`.
  Result<std::unique_ptr<IndexKindBuilder>> (*restore_builder)(std::span<const std::uint8_t> bytes);
  // The reader, or null when the kind cannot be read (all three kinds can).
  IndexKindLookup (*open_reader)();
};

// The descriptor of a kind index (0, 1, 2) or of a tag; null when unknown.
const IndexKindDescriptor& index_kind(IndexKind kind);
const IndexKindDescriptor* index_kind_by_tag(std::uint32_t tag);

// The kinds' lookups, callable directly.
Result<HitSelection, IndexSetError> bitmap_lookup(std::uint64_t span_size,
                                                  std::span<const std::uint8_t> term,
                                                  std::span<const std::uint8_t> body,
                                                  std::uint64_t body_offset);
Result<HitSelection, IndexSetError> hashmap4_lookup(std::uint64_t span_size,
                                                    std::span<const std::uint8_t> term,
                                                    std::span<const std::uint8_t> body,
                                                    std::uint64_t body_offset);

// Page bits as stored (page 8k+j in byte k at bit 7-j) into a set of 8 * bytes.size() bits.
BitVector page_bits_from_bytes(std::span<const std::uint8_t> bytes);

// Decoding of serialised states: "unexpected end of file" (StateTruncated) for input that ends
// early or a length that claims more than remains.
Error state_truncated();

}  // namespace oskel::bytes
