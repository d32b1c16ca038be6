#pragma once

// The builders of the bitmap and hashmap4 index kinds. Besides the `IndexKindBuilder` interface
// they keep their value-tree form (`SerialValue`) for callers that hand states around as trees.
//
// Serialised states (fixed-width little-endian integers, a u64 length before every sequence):
//   bitmap    u64 word count, u32 words, u64 bit count
//   hashmap4  u64 entry count, per entry (u32 key, u64 value count, u32 values, u8 saturated),
//             then u64 max_values_per_hash

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "oskel/bytes/persistent/diskmap.h"
#include "oskel/bytes/persistent/hit_map.h"
#include "oskel/bytes/persistent/index_set/index_kind.h"
#include "oskel/bytes/persistent/serial_value.h"

namespace oskel::bytes {

class BitmapIndexBuilder final : public IndexKindBuilder {
 public:
  static constexpr std::string_view kTypeName =
      "oskelbytes::persistent::index_set::kinds::bitmap::BitmapIndexBuilder";

  BitmapIndexBuilder() = default;
  // A builder for `nbits` pages, all clear.
  explicit BitmapIndexBuilder(std::uint64_t nbits) : hits_(BitVector(nbits)) {}
  static std::unique_ptr<IndexKindBuilder> for_span_size(std::uint64_t span_size) {
    return std::make_unique<BitmapIndexBuilder>(span_pages(span_size));
  }

  // Sets bit `page` when the term is exactly the one byte 1; other terms change nothing. A page
  // outside the set is refused with InvalidArgument.
  Result<void, IndexSetError> mark_hit(std::uint64_t page,
                                       std::span<const std::uint8_t> term) override;
  // The body: nothing when no bit is set, the byte 0xFF when every bit is, else the page bytes
  // (see `bitmap_index_output`). Takes the bits out (a second call stops the program with
  // "attempt to take from uninitialized cell").
  std::vector<std::uint8_t> finish();
  Result<std::vector<std::uint8_t>, IndexSetError> finish(std::uint64_t) override {
    return finish();
  }
  // ORs the other's bits in; the bit counts must be equal (else the program stops).
  void merge(std::unique_ptr<IndexKindBuilder> other) override;
  std::optional<std::string> merge_mismatch(const IndexKindBuilder& other) const override;

  std::uint64_t state_len() const override;
  void write_state(std::vector<std::uint8_t>& out) const override;
  static Result<std::unique_ptr<IndexKindBuilder>> restore(std::span<const std::uint8_t> bytes);

  IndexKind kind() const override { return IndexKind::Bitmap; }
  std::string_view type_name() const override { return kTypeName; }

  HitMapBuilder& hit_map() { return hits_; }
  const HitMapBuilder& hit_map() const { return hits_; }

  Result<SerialValue> serialize() const;
  static Result<BitmapIndexBuilder> deserialize(const SerialValue& v);

 private:
  explicit BitmapIndexBuilder(HitMapBuilder h) : hits_(std::move(h)) {}
  HitMapBuilder hits_;
};

class Hash4IndexBuilder final : public IndexKindBuilder {
 public:
  static constexpr std::string_view kTypeName =
      "oskelbytes::persistent::index_set::kinds::hashmap::Hash4IndexBuilder";

  explicit Hash4IndexBuilder(DiskMap4Builder m) : map(std::move(m)) {}
  // A builder for a span of `data_size` bytes: max_values_per_hash = max(1, S' / 40960), S' being
  // S rounded up to a multiple of 4096.
  static Hash4IndexBuilder for_data_size(std::uint64_t data_size) {
    return Hash4IndexBuilder(DiskMap4Builder(data_size));
  }
  static std::unique_ptr<IndexKindBuilder> for_span_size(std::uint64_t span_size) {
    return std::make_unique<Hash4IndexBuilder>(DiskMap4Builder(span_size));
  }

  // Adds a term of at most 4 bytes (zero-padded to a little-endian u32 key) at `position`; a
  // longer term fails with "arguments must be 4 bytes or less".
  Result<void> add_term(std::span<const std::uint8_t> term, std::uint32_t position);
  // `add_term` with the errors of the index kinds (InvalidArgument, PageOverflow).
  Result<void, IndexSetError> mark_hit(std::uint64_t page,
                                       std::span<const std::uint8_t> term) override;
  void merge(Hash4IndexBuilder&& other) { map.merge(std::move(other.map)); }
  void merge(std::unique_ptr<IndexKindBuilder> other) override;
  std::optional<std::string> merge_mismatch(const IndexKindBuilder& other) const override;
  std::vector<std::uint8_t> finish() && { return std::move(map).into_bytes(); }
  Result<std::vector<std::uint8_t>, IndexSetError> finish(std::uint64_t) override {
    return std::move(map).into_bytes();
  }

  std::uint64_t state_len() const override;
  void write_state(std::vector<std::uint8_t>& out) const override;
  static Result<std::unique_ptr<IndexKindBuilder>> restore(std::span<const std::uint8_t> bytes);

  IndexKind kind() const override { return IndexKind::Hashmap4; }
  std::string_view type_name() const override { return kTypeName; }

  SerialValue serialize() const;
  static Result<Hash4IndexBuilder> deserialize(const SerialValue& v);

  DiskMap4Builder map;
};

SerialValue serialize_diskmap4(const DiskMap4Builder& b);
Result<DiskMap4Builder> deserialize_diskmap4(const SerialValue& v);

}  // namespace oskel::bytes
