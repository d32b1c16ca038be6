/*
 * Holds the table that ties an index kind to its name, tag, builder functions and lookup, along
 * with the key and error helpers the kinds share and two of the lookups. Code that knows the kind
 * and code that has read a tag from a frame end at the same descriptor. A lookup takes the span
 * size, a term and a body, and answers with no hits, all pages or a page set. All pages means that
 * the index cannot narrow the search; lists that point outside the body or the span are reported
 * as corruption.
 */
#include "oskel/bytes/persistent/index_set/index_kind.h"

#include <array>

#include "oskel/bytes/persistent/diskmap.h"
#include "oskel/bytes/persistent/index_set/btree4.h"
#include "oskel/bytes/persistent/index_set/kind_builders.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/panic.h"
#include "oskel/std/hex.h"

namespace oskel::bytes {
namespace {

template <class T>
Result<std::unique_ptr<IndexKindBuilder>> restore_as(std::span<const std::uint8_t> bytes) {
  return T::restore(bytes);
}
// Wraps a lookup in a function so that the descriptor hands it out on call; IndexSet::open takes a
// null result as a kind it cannot read.
template <IndexKindLookup F>
IndexKindLookup reader() {
  return F;
}

// Rows must stand in the numeric order of IndexKind, since index_kind uses the enum value as the
// index.
constexpr std::array<IndexKindDescriptor, 3> kKinds = {{
    {IndexKind::Bitmap, index_kind_name(IndexKind::Bitmap), kBitmapKindTag,
     &BitmapIndexBuilder::for_span_size, &restore_as<BitmapIndexBuilder>, &reader<&bitmap_lookup>},
    {IndexKind::Hashmap4, index_kind_name(IndexKind::Hashmap4), kHashmap4KindTag,
     &Hash4IndexBuilder::for_span_size, &restore_as<Hash4IndexBuilder>, &reader<&hashmap4_lookup>},
    {IndexKind::BTree4, index_kind_name(IndexKind::BTree4), kBTree4KindTag,
     &BTree4IndexBuilder::for_span_size, &restore_as<BTree4IndexBuilder>, &reader<&btree4_lookup>},
}};

// Byte b with its bit order reversed: stored page bits run from the high-order bit down, a
// `BitVector` counts from bit 0 up.
constexpr std::array<std::uint8_t, 256> kReversed = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    // 0x01 becomes 0x80 and 0x03 becomes 0xC0.
    unsigned r = 0;
    for (unsigned i = 0; i < 8; ++i)
      if (b & (1u << i)) r |= 0x80u >> i;
    t[b] = static_cast<std::uint8_t>(r);
  }
  return t;
}();

}  // namespace

std::string index_id_text(const IndexId& id) { return uuid_text(id); }

// Panics when the variant has no place for a cause: that is a mistake in the calling code, not bad
// input.
IndexSetError IndexSetError::wrapping(Kind kind, Error cause) {
  if (!kVariants[static_cast<int>(kind)].wraps())
    panic("index set error variant does not wrap an error");
  return IndexSetError(kind, {}, std::move(cause));
}

IndexSetError IndexSetError::term_too_long() {
  return wrapping(Kind::InvalidArgument, IndexTermError::too_long().to_error());
}

void panic_cannot_downcast(std::string_view name) {
  panic("cannot downcast to " + std::string(name));
}

Error state_truncated() { return IndexSetError::plain(IndexSetError::Kind::StateTruncated); }

// Reads up to 4 bytes as a little-endian number, with absent high bytes as 0. {0x01, 0x02} gives
// 0x0201; {1} and {1, 0} give the same key, and an empty term gives 0.
std::optional<std::uint32_t> term_key(std::span<const std::uint8_t> term) {
  if (term.size() > 4) return std::nullopt;
  std::uint32_t key = 0;
  for (std::size_t i = 0; i < term.size(); ++i) key |= std::uint32_t(term[i]) << (8 * i);
  return key;
}

// Makes sure that term and page both fit in 32 bits. A larger page is reported, as cutting it down
// would mark some other page.
Result<KeyedHit, IndexSetError> keyed_hit(std::uint64_t page, std::span<const std::uint8_t> term) {
  const auto key = term_key(term);
  if (!key) return fail(IndexSetError::term_too_long());
  if (page > 0xFFFFFFFFu)
    return fail(IndexSetError::wrapping(
        IndexSetError::Kind::PageOverflow,
        IndexSetError::plain(IndexSetError::Kind::PageTooBig, {std::uint64_t{page}})));
  return KeyedHit{*key, static_cast<std::uint32_t>(page)};
}

const IndexKindDescriptor& index_kind(IndexKind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

// Returns null for an unknown tag, which IndexSet::open takes as a frame to skip.
const IndexKindDescriptor* index_kind_by_tag(std::uint32_t tag) {
  for (const auto& k : kKinds)
    if (k.tag == tag) return &k;
  return nullptr;
}

// Gives 8 bits for each stored byte. {0x80, 0x01} reverses to 0x01 and 0x80, which makes the word
// 0x8001: pages 0 and 15 of 16.
BitVector page_bits_from_bytes(std::span<const std::uint8_t> bytes) {
  const std::uint64_t nbits = std::uint64_t{bytes.size()} * 8;
  std::vector<std::uint32_t> words((bytes.size() + 3) / 4, 0);
  for (std::size_t k = 0; k < bytes.size(); ++k)
    words[k / 4] |= std::uint32_t{kReversed[bytes[k]]} << (8 * (k % 4));
  return BitVector(std::move(words), nbits);
}

Result<HitSelection, IndexSetError> bitmap_lookup(std::uint64_t span_size,
                                                  std::span<const std::uint8_t> term,
                                                  std::span<const std::uint8_t> body,
                                                  std::uint64_t) {
  // The bitmap covers one term, the single byte 1, and can say nothing about others.
  if (term.size() != 1 || term[0] != 1) return HitSelection::all_pages();
  // A lone 0xFF stands for the whole span whatever its page count, so it is tested before the
  // bytes are read as bits.
  if (body.size() == 1 && body[0] == 0xFF) return HitSelection::all_pages();
  if (body.empty()) return HitSelection::no_hits();
  const std::uint64_t pages = span_pages(span_size);
  BitVector bits = page_bits_from_bytes(body);
  // A bitmap with fewer bits than the span has pages keeps its own length.
  if (bits.len() > pages) {
    // Cut to P bits, clearing whatever the last bytes held beyond them.
    std::vector<std::uint32_t> words = bits.storage();
    words.resize((pages + 31) / 32);
    // 10 pages give the mask 0x3FF. A multiple of 32 is left out because the shift would give a
    // mask of 0 and clear a full word.
    if (pages % 32 != 0) words.back() &= (1u << (pages % 32)) - 1;
    bits = BitVector(std::move(words), pages);
  }
  return HitSelection::pages(std::move(bits));
}

Result<HitSelection, IndexSetError> hashmap4_lookup(std::uint64_t span_size,
                                                    std::span<const std::uint8_t> term,
                                                    std::span<const std::uint8_t> body,
                                                    std::uint64_t) {
  const auto key = term_key(term);
  if (!key) return fail(IndexSetError::term_too_long());
  // A body that cannot hold a bucket table reads as one bucket that lies beyond it.
  if (body.size() < 8 || body.size() % 4 != 0) return HitSelection::all_pages();
  // The first word serves as the table's length in bytes, so 64 means 16 buckets. The size check
  // above makes this read succeed.
  const std::uint32_t table = *ByteReader(body).le32();
  if (table < 4 || table > body.size()) return HitSelection::all_pages();

  const auto probe = DiskMap4View(body).probe(*key, table / 4);
  switch (probe.state) {
    case DiskMap4View::Probe::State::Absent: return HitSelection::no_hits();
    case DiskMap4View::Probe::State::Damaged:
      return fail(IndexSetError::corruption("a hashmap4 bucket or list lies outside the body"));
    case DiskMap4View::Probe::State::Found: break;
  }
  const std::uint64_t from = probe.entry.from, to = probe.entry.to;
  if (to < from || to > body.size() || (to - from) % 4 != 0)
    return fail(IndexSetError::corruption("a hashmap4 list lies outside the body"));
  const std::uint64_t count = (to - from) / 4;
  if (count == 0) return HitSelection::no_hits();
  const auto list = body.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  // The marker must be caught before the loop below, which would take it for a page number.
  if (count == 1 && *ByteReader(list).le32() == kDiskMapSaturated) return HitSelection::all_pages();
  const std::uint64_t pages = span_pages(span_size);
  std::vector<std::uint32_t> words((pages + 31) / 32, 0);
  ByteReader entries(list);
  for (std::uint64_t i = 0; i < count; ++i) {
    // count comes from the list's own length, so these reads cannot run out.
    const std::uint32_t page = *entries.le32();
    if (page >= pages)
      return fail(IndexSetError::corruption("a hashmap4 list names page " + std::to_string(page) +
                                            " of a span of " + std::to_string(pages) + " pages"));
    words[page / 32] |= 1u << (page % 32);
  }
  return HitSelection::pages(BitVector(std::move(words), pages));
}

}  // namespace oskel::bytes
