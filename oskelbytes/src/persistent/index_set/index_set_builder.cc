/*
 * Holds one builder per declared index for a span, keyed by index id, and moves that set between
 * processes as bytes. The constructor creates the builders through the index kind table, and
 * mark_hit routes each term to one of them. serialize and restore are mirror images: both walk the
 * same field order, so a change to one needs the same change in the other and in serialized_len.
 * merge folds a received set into this one and consumes it. The corrupted flag travels with the
 * bytes and makes merge refuse the received set.
 */
#include "oskel/bytes/persistent/index_set/index_set_builder.h"

#include <cstring>
#include <string>

#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "state_codec.h"

namespace oskel::bytes {

IndexSetBuilder::IndexSetBuilder(std::span<const DeclaredIndex> indexes, std::uint64_t span_size,
                                 std::uint64_t second)
    : span_size_(span_size), second_(second) {
  for (const DeclaredIndex& d : indexes) {
    const IndexKindDescriptor& k = index_kind(d.kind);
    Slot slot;
    slot.builder.set(k.create_builder(span_size));
    slot.tag = k.tag;
    // An id declared twice keeps only the builder of its last declaration.
    kinds_.insert_or_assign(d.id, std::move(slot));
  }
}

Result<void, IndexSetError> IndexSetBuilder::mark_hit(const IndexId& id, std::uint64_t page,
                                                      std::span<const std::uint8_t> term) {
  auto it = kinds_.find(id);
  if (it == kinds_.end()) return fail(IndexSetError::missing_index(id));
  return it->second.builder.get_mut()->mark_hit(page, term);
}

std::uint64_t IndexSetBuilder::serialized_len() const {
  // Three u64 header fields make 24 bytes and the corrupted flag adds 1. Each index adds a 16-byte
  // id, a 4-byte tag and an 8-byte state length before its state. One index with a 24-byte state
  // gives 25 + 28 + 24 = 77.
  std::uint64_t n = 24 + 1;
  for (const auto& [id, slot] : kinds_) n += 16 + 4 + 8 + slot.builder.get()->state_len();
  return n;
}

std::vector<std::uint8_t> IndexSetBuilder::serialize() const {
  const std::uint64_t len = serialized_len();
  std::vector<std::uint8_t> out;
  out.reserve(len);
  put_le64(out, span_size_);
  put_le64(out, second_);
  put_le64(out, kinds_.size());
  for (const auto& [id, slot] : kinds_) {
    out.insert(out.end(), id.begin(), id.end());
    put_le32(out, slot.tag);
    const IndexKindBuilder& b = *slot.builder.get();
    put_le64(out, b.state_len());
    const std::size_t before = out.size();
    b.write_state(out);
    // The length prefix is already written at this point, so a state of another size would make
    // restore cut the following fields in the wrong place.
    if (out.size() - before != b.state_len()) panic("infallible");
  }
  out.push_back(corrupted_ ? 1 : 0);
  if (out.size() != len) panic("infallible");
  return out;
}

Result<IndexSetBuilder> IndexSetBuilder::restore(std::span<const std::uint8_t> bytes) {
  state_codec::StateReader r(bytes);
  IndexSetBuilder b;
  b.span_size_ = OSKEL_TRY(r.u64());
  b.second_ = OSKEL_TRY(r.u64());
  // Each index takes at least 28 bytes, so a count of 3 with 60 bytes left is refused before the
  // loop starts.
  const std::uint64_t n = OSKEL_TRY(r.length(16 + 4 + 8));
  for (std::uint64_t i = 0; i < n; ++i) {
    IndexId id;
    const auto raw = OSKEL_TRY(r.bytes(16));
    std::memcpy(id.data(), raw.data(), 16);
    const std::uint32_t tag = OSKEL_TRY(r.u32());
    const std::uint64_t len = OSKEL_TRY(r.u64());
    const auto state = OSKEL_TRY(r.bytes(len));
    const IndexKindDescriptor* k = index_kind_by_tag(tag);
    if (k == nullptr)
      return fail(
          IndexSetError::plain(IndexSetError::Kind::UnknownStateKind, {std::uint64_t{tag}}));
    Slot slot;
    // The kind sees only its own slice of the input and so cannot read into the next index.
    slot.builder.set(OSKEL_TRY(k->restore_builder(state)));
    slot.tag = tag;
    b.kinds_.insert_or_assign(id, std::move(slot));
  }
  b.corrupted_ = OSKEL_TRY(r.boolean());
  OSKEL_TRY(r.end());
  return b;
}

// The received set may hold fewer indexes than this one, and those it lacks stay as they are. An
// id that is unknown here is an error.
Result<void, IndexSetError> IndexSetBuilder::merge(IndexSetBuilder received) {
  if (received.corrupted_)
    return fail(IndexSetError::corruption("could not merge an index over corrupted data"));
  auto refuse = [](std::string why) {
    return fail(IndexSetError::wrapping(
        IndexSetError::Kind::InvalidArgument,
        IndexSetError::plain(IndexSetError::Kind::MergeRefused, {std::move(why)})));
  };
  if (received.span_size_ != span_size_)
    return refuse("cannot merge an index set built for a span of " +
                  std::to_string(received.span_size_) + " bytes into one of " +
                  std::to_string(span_size_) + " bytes");
  // Everything is checked before the first builder is merged.
  for (const auto& [id, slot] : received.kinds_) {
    auto it = kinds_.find(id);
    if (it == kinds_.end()) return fail(IndexSetError::missing_index(id));
    if (it->second.tag != slot.tag)
      return refuse("index " + index_id_text(id) + " has kind tag " + std::to_string(slot.tag) +
                    ", expected " + std::to_string(it->second.tag));
    if (auto why = it->second.builder.get()->merge_mismatch(*slot.builder.get()))
      return refuse("index " + index_id_text(id) + ": " + *why);
  }
  // The checks above have found every id, so at() cannot miss. take() hands ownership of each
  // received builder to its counterpart here.
  for (auto& [id, slot] : received.kinds_)
    kinds_.at(id).builder.get_mut()->merge(slot.builder.take());
  return {};
}

}  // namespace oskel::bytes
