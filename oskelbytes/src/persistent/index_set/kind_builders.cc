/*
 * Implements the bitmap and hashmap4 index builders, which collect page hits for terms and can be
 * saved, restored and merged. Each builder has two stored forms: a compact byte state through
 * state_len, write_state and restore, and a tree of named values through serialize and
 * deserialize. state_len must predict exactly what write_state appends, since the enclosing set
 * stores it as a prefix and panics on a difference. merge_mismatch reports why two builders cannot
 * be combined, and is meant to be asked before merge, which takes ownership of the other builder.
 */
#include "oskel/bytes/persistent/index_set/kind_builders.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>

#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "state_codec.h"

namespace oskel::bytes {
namespace {

// Gives a refusal message when the kinds differ and nullopt when they match. The merge_mismatch
// methods run it first because their static_cast is valid only for equal kinds.
std::optional<std::string> other_kind(const IndexKindBuilder& self, const IndexKindBuilder& other) {
  if (other.kind() == self.kind()) return std::nullopt;
  return "cannot merge a " + std::string(index_kind(other.kind()).name) + " builder into a " +
         std::string(index_kind(self.kind()).name) + " builder";
}

}  // namespace

// ---- bitmap ----

Result<void, IndexSetError> BitmapIndexBuilder::mark_hit(std::uint64_t page,
                                                         std::span<const std::uint8_t> term) {
  BitVector& bits = hits_.hits().get_mut();
  // Only the one-byte term 1 sets a bit. An empty term, a 0 or a longer term succeeds without
  // recording anything, even when the page is out of range.
  if (term.size() != 1 || term[0] != 1) return {};
  // Pages are counted from zero: with 40 pages, 39 is the last one accepted and 40 is refused.
  if (page >= bits.len())
    return fail(IndexSetError::wrapping(
        IndexSetError::Kind::InvalidArgument,
        IndexSetError::plain(IndexSetError::Kind::PageOutsideBitmap,
                             {std::uint64_t{page}, std::uint64_t{bits.len()}})));
  bits.set(page);
  return {};
}

std::vector<std::uint8_t> BitmapIndexBuilder::finish() {
  // Taking the bits leaves the holder empty, and merge_mismatch later reads that as an already
  // finished builder.
  BitVector bits = hits_.hits().take();
  return bitmap_index_output(bits.storage(), bits.len());
}

// Unequal page counts panic here instead of returning an error, so callers go through
// merge_mismatch first to get a refusal they can handle.
void BitmapIndexBuilder::merge(std::unique_ptr<IndexKindBuilder> other) {
  auto b = downcast_builder<BitmapIndexBuilder>(std::move(other));
  BitVector& mine = hits_.hits().get_mut();
  const BitVector theirs = b->hits_.hits().take();
  if (mine.len() != theirs.len())
    panic("assertion `left == right` failed\n  left: " + std::to_string(mine.len()) +
          "\n right: " + std::to_string(theirs.len()));
  // The union is built word by word: 0b0101 and 0b0011 give 0b0111, so a page hit on either side
  // stays hit. Equal bit counts are what let both sides be walked with one index.
  std::vector<std::uint32_t> words = mine.storage();
  for (std::size_t i = 0; i < words.size(); ++i) words[i] |= theirs.storage()[i];
  mine = BitVector(std::move(words), mine.len());
}

std::optional<std::string> BitmapIndexBuilder::merge_mismatch(const IndexKindBuilder& other) const {
  if (auto k = other_kind(*this, other)) return k;
  const auto& b = static_cast<const BitmapIndexBuilder&>(other);
  // Tested before the lengths are read, because a finished builder no longer holds any bits to
  // measure.
  if (hits_.hits().is_empty() || b.hits_.hits().is_empty())
    return "a bitmap builder was already finished";
  const std::uint64_t mine = hits_.hits().get().len(), theirs = b.hits_.hits().get().len();
  if (mine != theirs)
    return "cannot merge a bitmap of " + std::to_string(theirs) + " pages into one of " +
           std::to_string(mine) + " pages";
  return std::nullopt;
}

std::uint64_t BitmapIndexBuilder::state_len() const {
  // The word count and the bit count take 8 bytes each, and every word takes 4. A bitmap of 40
  // pages has 2 words and so needs 16 + 8 = 24 bytes.
  return 16 + 4 * std::uint64_t{hits_.hits().get().storage().size()};
}

void BitmapIndexBuilder::write_state(std::vector<std::uint8_t>& out) const {
  const BitVector& bits = hits_.hits().get();
  // The count written first is in words. The bit count follows the words, since the word count
  // alone cannot tell 33 pages from 64.
  put_le64(out, bits.storage().size());
  for (std::uint32_t w : bits.storage()) put_le32(out, w);
  put_le64(out, bits.len());
}

Result<std::unique_ptr<IndexKindBuilder>> BitmapIndexBuilder::restore(
    std::span<const std::uint8_t> bytes) {
  state_codec::StateReader r(bytes);
  const std::uint64_t n = OSKEL_TRY(r.length(4));
  std::vector<std::uint32_t> words;
  words.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) words.push_back(OSKEL_TRY(r.u32()));
  const std::uint64_t nbits = OSKEL_TRY(r.u64());
  OSKEL_TRY(r.end());
  // The word count must be the bit count divided by 32, rounded up: 40 bits need 1 + 1 = 2 words
  // and 64 need exactly 2. Adding the remainder test after the division avoids the overflow that
  // adding 31 first could cause for a huge count.
  if (n != nbits / 32 + (nbits % 32 != 0))
    return fail(
        IndexSetError::plain(IndexSetError::Kind::InvalidBitVector, {nbits, std::uint64_t{n}}));
  // Bits beyond the count would make a full set look partial.
  if (nbits % 32 != 0) words.back() &= (1u << (nbits % 32)) - 1;
  return std::make_unique<BitmapIndexBuilder>(
      BitmapIndexBuilder(HitMapBuilder(BitVector(std::move(words), nbits))));
}

// ---- hashmap4 ----

Result<void, IndexSetError> Hash4IndexBuilder::mark_hit(std::uint64_t page,
                                                        std::span<const std::uint8_t> term) {
  // A term that yields no key returns its error here, before the map is touched.
  const KeyedHit hit = OSKEL_TRY(keyed_hit(page, term));
  map.insert(hit.key, hit.page);
  return {};
}

void Hash4IndexBuilder::merge(std::unique_ptr<IndexKindBuilder> other) {
  auto b = downcast_builder<Hash4IndexBuilder>(std::move(other));
  // Value limits are not compared here; merge_mismatch is the place that refuses builders whose
  // limits differ.
  map.merge(std::move(b->map));
}

std::optional<std::string> Hash4IndexBuilder::merge_mismatch(const IndexKindBuilder& other) const {
  if (auto k = other_kind(*this, other)) return k;
  const auto& b = static_cast<const Hash4IndexBuilder&>(other);
  if (b.map.max_values_per_hash() != map.max_values_per_hash())
    return "cannot merge a hashmap4 builder with max_values_per_hash " +
           std::to_string(b.map.max_values_per_hash()) + " into one with " +
           std::to_string(map.max_values_per_hash());
  return std::nullopt;
}

std::uint64_t Hash4IndexBuilder::state_len() const {
  // The entry count and the value limit take 16 bytes. Each entry adds a 4-byte key, an 8-byte
  // value count, 4 bytes per value and a flag byte, so one entry with three values gives 16 + 4 +
  // 8 + 12 + 1 = 41.
  std::uint64_t n = 16;
  for (const auto& [key, e] : map.entries()) n += 4 + 8 + 4 * std::uint64_t{e.values.size()} + 1;
  return n;
}

void Hash4IndexBuilder::write_state(std::vector<std::uint8_t>& out) const {
  put_le64(out, map.entries().size());
  // One scratch vector serves every entry, and assign replaces its contents each time.
  std::vector<std::uint32_t> values;
  for (const auto& [key, e] : map.entries()) {
    put_le32(out, key);
    // Ascending, so that equal states serialise to equal bytes.
    values.assign(e.values.begin(), e.values.end());
    std::sort(values.begin(), values.end());
    put_le64(out, values.size());
    for (std::uint32_t v : values) put_le32(out, v);
    out.push_back(e.saturated ? 1 : 0);
  }
  put_le64(out, map.max_values_per_hash());
}

Result<std::unique_ptr<IndexKindBuilder>> Hash4IndexBuilder::restore(
    std::span<const std::uint8_t> bytes) {
  state_codec::StateReader r(bytes);
  // The smallest entry is 13 bytes: key, value count and flag with no values. The count is refused
  // if the bytes left cannot hold that many.
  const std::uint64_t n = OSKEL_TRY(r.length(13));
  std::map<std::uint32_t, DiskMap4BuilderEntry> entries;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t key = OSKEL_TRY(r.u32());
    // The inner count is checked against the remaining input too, so the reserve below cannot be
    // driven beyond what the bytes could hold.
    const std::uint64_t count = OSKEL_TRY(r.length(4));
    DiskMap4BuilderEntry e;
    e.values.reserve(count);
    for (std::uint64_t j = 0; j < count; ++j) e.values.insert(OSKEL_TRY(r.u32()));
    e.saturated = OSKEL_TRY(r.boolean());
    if (e.saturated) {
      // A saturated entry stands for every page whatever values the sender listed.
      e.values.clear();
      e.values.insert(kDiskMapSaturated);
    }
    // A key that occurs twice keeps the later entry; the two are not combined.
    entries[key] = std::move(e);
  }
  // The limit is stored after the entries, which is why they are gathered in a local map before
  // the builder can be made.
  const std::uint64_t limit = OSKEL_TRY(r.u64());
  OSKEL_TRY(r.end());
  // Zero is refused before it can reach with_limit.
  if (limit == 0) return fail(IndexSetError::plain(IndexSetError::Kind::ZeroValueLimit));
  auto b = std::make_unique<Hash4IndexBuilder>(DiskMap4Builder::with_limit(limit));
  // The entries are moved in whole and not replayed through insert, so each saturated flag stays
  // as it was read.
  b->map.mutable_entries() = std::move(entries);
  return std::unique_ptr<IndexKindBuilder>(std::move(b));
}

// ---- value-tree forms ----

Result<SerialValue> BitmapIndexBuilder::serialize() const {
  // The hits serialize themselves and may fail, in which case that error is passed on and no
  // record is built.
  auto inner = hits_.serialize();
  if (!inner) return fail(std::move(inner).error());
  return SerialValue(SerialRecord{"BitmapIndexBuilder", {{"hits", std::move(*inner)}}});
}

Result<BitmapIndexBuilder> BitmapIndexBuilder::deserialize(const SerialValue& v) {
  static constexpr std::array<std::string_view, 1> kFields = {"hits"};
  auto f = read_record(v, "struct BitmapIndexBuilder", kFields);
  if (!f) return fail(std::move(f).error());
  // read_record returns the values in the order of kFields, so index 0 is the hits field.
  return BitmapIndexBuilder(OSKEL_TRY(HitMapBuilder::deserialize((*f)[0])));
}

// Each entry becomes a pair of key and nested record. Keys, values and the limit are all widened
// to u64, and deserialize_diskmap4 narrows keys and values back to 32 bits.
SerialValue serialize_diskmap4(const DiskMap4Builder& b) {
  SerialMap entries;
  for (const auto& [key, e] : b.entries()) {
    SerialSeq values;
    for (std::uint32_t v : e.values) values.emplace_back(std::uint64_t{v});
    SerialRecord record;
    record.name = "DiskMap4BuilderEntry";
    record.fields.reserve(2);
    record.fields.emplace_back("values", SerialValue(std::move(values)));
    record.fields.emplace_back("saturated", SerialValue(e.saturated));
    entries.emplace_back();
    // The pair is filled in place through its variant members, and the record sits behind a shared
    // pointer to const.
    entries.back().first.v = std::uint64_t{key};
    entries.back().second.v = std::make_shared<const SerialRecord>(std::move(record));
  }
  return SerialRecord{
      "DiskMap4Builder",
      {{"entries", SerialValue(std::move(entries))},
       {"max_values_per_hash", SerialValue(std::uint64_t{b.max_values_per_hash()})}}};
}

Result<DiskMap4Builder> deserialize_diskmap4(const SerialValue& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"entries", "max_values_per_hash"};
  static constexpr std::array<std::string_view, 2> kEntryFields = {"values", "saturated"};
  auto f = read_record(v, "struct DiskMap4Builder", kFields);
  if (!f) return fail(std::move(f).error());
  // The limit is the second field but is read first, because the builder needs it before any entry
  // can be added.
  const std::uint64_t limit = OSKEL_TRY(read_u64((*f)[1]));
  DiskMap4Builder b = DiskMap4Builder::with_limit(limit);
  // The value must already hold a map; any other alternative is reported as a type error.
  const auto* map = std::get_if<SerialMap>(&(*f)[0].v);
  if (!map) return fail(SerialError::invalid_type((*f)[0], "a map"));
  for (const auto& [k, ev] : *map) {
    const std::uint32_t key = OSKEL_TRY(read_u32(k));
    auto ef = read_record(ev, "struct DiskMap4BuilderEntry", kEntryFields);
    if (!ef) return fail(std::move(ef).error());
    const auto* values = std::get_if<SerialSeq>(&(*ef)[0].v);
    if (!values) return fail(SerialError::invalid_type((*ef)[0], "a sequence"));
    DiskMap4BuilderEntry entry;
    for (const SerialValue& x : *values) entry.values.insert(OSKEL_TRY(read_u32(x)));
    entry.saturated = OSKEL_TRY(read_bool((*ef)[1]));
    // Assigning through the key means that a repeated key keeps its last entry.
    b.mutable_entries()[key] = std::move(entry);
  }
  return b;
}

// Packs a term of up to 4 bytes into a key, lowest byte first: the bytes 0x01 0x02 give 0x0201.
// Missing bytes count as zero, so an empty term has key 0. Longer terms are refused before the map
// changes.
Result<void> Hash4IndexBuilder::add_term(std::span<const std::uint8_t> term,
                                         std::uint32_t position) {
  if (term.size() > 4) return fail(IndexTermError::too_long().to_error());
  std::uint32_t key = 0;
  for (std::size_t i = 0; i < term.size(); ++i) key |= std::uint32_t(term[i]) << (8 * i);
  map.insert(key, position);
  return {};
}

SerialValue Hash4IndexBuilder::serialize() const {
  // The single field is named by its position, matching deserialize, which reads the record as a
  // sequence.
  return SerialRecord{"Hash4IndexBuilder", {{"0", serialize_diskmap4(map)}}};
}

Result<Hash4IndexBuilder> Hash4IndexBuilder::deserialize(const SerialValue& v) {
  // A tuple record: read as a sequence of one element.
  SerialValue seq = v.as_seq();
  const auto* s = std::get_if<SerialSeq>(&seq.v);
  if (!s) return fail(SerialError::invalid_type(v, "tuple struct Hash4IndexBuilder"));
  // Checked before element 0 is used below. The error names the length found and the one expected.
  if (s->empty())
    return fail(SerialError::invalid_length(0, "tuple struct Hash4IndexBuilder with 1 element"));
  return Hash4IndexBuilder{OSKEL_TRY(deserialize_diskmap4((*s)[0]))};
}

}  // namespace oskel::bytes
