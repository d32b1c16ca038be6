/*
 * Opens a set of indexes from a byte range, answers which pages of a span may hold a term, and
 * combines such answers with AND and OR. Opening records where the body of each readable frame
 * lies but leaves its checksum to the first lookup that needs it; the verdict is then shared
 * between threads through verdicts_. A lookup does not report errors to its caller: a missing id
 * or a damaged body yields all pages, so more is scanned but no hit is lost. Combining keeps to
 * the same rule when two page sets differ in shape.
 */
#include "oskel/bytes/persistent/index_set/index_set.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/platform/mapped_region.h"
#include "oskel/std/platform/random.h"

namespace oskel::bytes {
namespace {

// An id's 16 bytes, as read from a frame header or the old form's map.
IndexId read_id(std::span<const std::uint8_t> bytes) {
  IndexId id;
  std::copy_n(bytes.begin(), std::min(bytes.size(), id.size()), id.begin());
  return id;
}

// The old form's map. Each answer is kept as the selection a lookup returns.
Result<void, std::string> read_legacy(std::span<const std::uint8_t> bytes,
                                      std::vector<std::pair<IndexId, HitSelection>>& out) {
  ByteReader r(bytes);
  const std::string eof = "unexpected end of file";
  auto count = r.le64();
  if (!count) return fail(eof);
  // A record takes at least 16 + 4 bytes, so a count too large for the data is refused before the
  // loop; 100 bytes left allow at most 5.
  if (*count > r.remaining() / 20) return fail(eof);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto id = r.bytes(16);
    auto variant = r.le32();
    if (!id || !variant) return fail(eof);
    // Variant 1 keeps this starting value.
    HitSelection answer = HitSelection::all_pages();
    switch (*variant) {
      case 0: answer = HitSelection::no_hits(); break;
      case 1: break;
      case 2: {
        auto len = r.le64();
        if (!len || *len > r.remaining()) return fail(eof);
        auto raw = r.bytes(static_cast<std::size_t>(*len));
        auto nbits = r.le64();
        if (!raw || !nbits) return fail(eof);
        if (*nbits > *len * 8)
          return fail("invalid value: " + std::to_string(*nbits) + " bits in " +
                      std::to_string(*len) + " bytes, expected a valid bit vector");
        BitVector all = page_bits_from_bytes(*raw);
        std::vector<std::uint32_t> words = all.storage();
        words.resize((*nbits + 31) / 32);
        // Bits past the stored count are cleared: 35 bits keep two words, the second masked with
        // 7.
        if (*nbits % 32 != 0) words.back() &= (1u << (*nbits % 32)) - 1;
        answer = HitSelection::pages(BitVector(std::move(words), *nbits));
        break;
      }
      default:
        return fail(std::string("invalid value: integer `") + std::to_string(*variant) +
                    "`, expected variant index 0 <= i < 3");
    }
    out.emplace_back(read_id(*id), std::move(answer));
  }
  return {};
}

}  // namespace

// Mixes both halves of the id with a seed drawn at random for each set, so hash values differ
// between sets and must not be stored or compared across them. Copying with memcpy puts no
// alignment demand on the id.
std::size_t IndexSet::IdHash::operator()(const IndexId& id) const {
  std::uint64_t a, b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  std::uint64_t h = (a ^ seed) * 0x9E3779B97F4A7C15ull;
  h ^= (h >> 32) ^ b;
  h *= 0xD6E8FEB86659FD93ull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

// Checks the 8-byte identifier, then reads either the old map or a run of frames. The set keeps
// owner because bytes_ is a view that must stay valid as long as the set lives.
Result<std::shared_ptr<const IndexSet>, IndexSetError> IndexSet::open(
    std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner) {
  ByteReader r(bytes);
  const auto read_ident = r.le64();
  if (!read_ident)
    return fail(IndexSetError::wrapping(
        IndexSetError::Kind::Type,
        corrupt_data_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  const std::uint64_t ident = *read_ident;
  auto kind = FileIdentifier::from_u64(ident);
  if (!kind ||
      (*kind != FileIdentifierKind::IndexSet && *kind != FileIdentifierKind::IndexSetLegacy))
    return fail(IndexSetError::wrapping(IndexSetError::Kind::Type,
                                        FileIdentifierError::invalid(ident).to_error()));

  std::shared_ptr<IndexSet> set(new IndexSet());
  set->bytes_ = bytes;
  set->owner_ = std::move(owner);
  // The hasher carries the seed, so the map has to be set up with it before the first insert.
  set->by_id_ =
      boost::unordered_flat_map<IndexId, std::size_t, IdHash>(0, IdHash{platform::random_u64()});
  StoreMetrics& m = StoreMetrics::get();

  if (*kind == FileIdentifierKind::IndexSetLegacy) {
    set->legacy_ = true;
    std::vector<std::pair<IndexId, HitSelection>> answers;
    if (auto r = read_legacy(bytes.subspan(8), answers); !r)
      return fail(IndexSetError::corruption(std::move(r).error()));
    for (auto& [id, answer] : answers) {
      Entry e;
      e.id = id;
      e.stored = std::move(answer);
      auto [it, inserted] = set->by_id_.try_emplace(id, set->entries_.size());
      if (inserted) {
        set->entries_.push_back(std::move(e));
      } else {
        set->entries_[it->second] = std::move(e);
      }
    }
  } else {
    // A frame is a header followed by len body bytes, with no padding between frames. One that is
    // cut short fails the whole open, while one of an unknown kind is passed over.
    while (!r.at_end()) {
      const auto header = r.bytes(kIndexSetFrameHeader);
      if (!header) return fail(IndexSetError::frame(IndexSetFormatError::input_too_short()));
      ByteReader h(*header);
      // The fields are id, tag, checksum and body length, in that order. These reads are not
      // tested, so the header length must cover them.
      const IndexId id = read_id(*h.bytes(std::tuple_size_v<IndexId>));
      const std::uint32_t tag = *h.le32();
      const std::uint32_t crc = *h.le32();
      const std::uint32_t len = *h.le32();
      const std::uint64_t start = r.offset();
      // The body is stepped over before its kind is looked up, so that the continue statements
      // below resume at the next frame.
      if (!r.skip(len))
        return fail(IndexSetError::corruption("the frame length " + std::to_string(len) +
                                              " exceeds the remaining data"));
      const std::uint64_t at = r.offset();
      const IndexKindDescriptor* k = index_kind_by_tag(tag);
      if (k == nullptr) {
        // Such a frame gets no entry and does not displace an earlier one with the same id. If the
        // id has no other frame, looking it up counts as missing.
        m.index_set_open_unknown_kind.add();
        continue;
      }
      IndexKindLookup reader = k->open_reader();
      if (reader == nullptr) {
        m.index_set_open_unsupported_kind.add();
        continue;
      }
      Entry e;
      e.id = id;
      e.kind = k->kind;
      e.reader = reader;
      // Offsets count from the start of the bytes, identifier included. start is later handed to
      // the reader as the body offset, from which btree4_lookup finds its nodes.
      e.start = start;
      e.end = at;
      e.crc = crc;
      // A later frame with the same id replaces the earlier one.
      auto [it, inserted] = set->by_id_.try_emplace(id, set->entries_.size());
      if (inserted) {
        set->entries_.push_back(std::move(e));
      } else {
        set->entries_[it->second] = std::move(e);
      }
    }
  }
  // Made once the entries are final, since a slot is an entry's index. The cells start at zero,
  // which therefore has to be the value of kUnchecked.
  set->verdicts_ = std::make_unique<std::atomic<std::uint8_t>[]>(set->entries_.size());
  return std::shared_ptr<const IndexSet>(std::move(set));
}

// Gives one row for each id, in the order the ids first appeared; a repeated id shows the values
// of its last readable frame.
std::vector<IndexSet::TableEntry> IndexSet::table() const {
  std::vector<TableEntry> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(TableEntry{e.id, e.kind, e.start, e.end});
  return out;
}

Result<std::shared_ptr<const IndexSet>, IndexSetError> IndexSet::open_file(
    const std::filesystem::path& path) {
  auto mapped = platform::MappedRegion::map_file(path);
  if (!mapped)
    return fail(IndexSetError::wrapping(IndexSetError::Kind::FileOpen,
                                        mapped.error().to_error_naming_path()));
  auto region = std::move(*mapped).into_shared();
  // The view is taken before region is moved into the set. It stays valid because the move passes
  // on the shared pointer and leaves the mapping in place.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(region->data()),
                               static_cast<std::size_t>(region->size()));
  auto set = OSKEL_TRY(open(bytes, std::move(region)));
  StoreMetrics::get().index_set_open.add();
  return set;
}

// Returns the errors that lookup turns into all pages. slot must be e's index in entries_, or the
// verdict would belong to another body.
Result<HitSelection, IndexSetError> IndexSet::lookup_entry(
    const Entry& e, std::size_t slot, std::uint64_t span_size,
    std::span<const std::uint8_t> term) const {
  if (legacy_) {
    // Old answers cover the same single term as bitmap_lookup.
    if (term.size() != 1 || term[0] != 1) return HitSelection::all_pages();
    return e.stored;
  }
  if (e.start > e.end || e.end > bytes_.size())
    return fail(IndexSetError::corruption("the body lies outside the file"));
  const auto body = bytes_.subspan(e.start, e.end - e.start);
  std::atomic<std::uint8_t>& verdict = verdicts_[slot];
  std::uint8_t v = verdict.load(std::memory_order_acquire);
  // The result is kept, so later lookups do not read the whole body again, and a bad body stays
  // bad for the life of the set.
  if (v == kUnchecked) {
    // Two first lookups may both compute it; they store the same verdict.
    v = crc32c(body) == e.crc ? kCrcGood : kCrcBad;
    verdict.store(v, std::memory_order_release);
  }
  if (v == kCrcBad) return fail(IndexSetError::corruption("the body does not match its checksum"));
  return e.reader(span_size, term, body, e.start);
}

HitSelection IndexSet::lookup(IndexSetLookupContext& ctx, const IndexId& id,
                              std::span<const std::uint8_t> term) const {
  StoreMetrics& m = StoreMetrics::get();
  auto it = by_id_.find(id);
  if (it == by_id_.end()) {
    ++ctx.missing;
    m.index_set_lookup_missing.add();
    return HitSelection::all_pages();
  }
  // Counts ids that were found, including those whose lookup then fails.
  ++ctx.answered;
  auto r = lookup_entry(entries_[it->second], it->second, ctx.span_size, term);
  if (!r) {
    m.index_set_lookup_failed.add();
    return HitSelection::all_pages();
  }
  return std::move(*r);
}

// ---- combining answers ----

namespace {

// The word loops, 128 bits at a time on the baseline (SSE2) and 256 bits at a time where AVX2 is
// present; both give identical results and end with the same scalar tail.
template <bool And>
bool combine_sse(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out,
                 std::size_t n) {
  // The return value tells whether out has a set bit. With n = 27, three passes here take 24 words
  // and the tail takes 3; combine_avx2 takes 16 and 11, with the same outcome.
  std::size_t i = 0;
  __m128i any = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    // Unaligned loads are needed, as the spans promise no more than the alignment of a 32-bit
    // word.
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 4));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 4));
    const __m128i r0 = And ? _mm_and_si128(a0, b0) : _mm_or_si128(a0, b0);
    const __m128i r1 = And ? _mm_and_si128(a1, b1) : _mm_or_si128(a1, b1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), r0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), r1);
    // Gathers the result bits so that one test after the loop replaces a branch in it.
    any = _mm_or_si128(any, _mm_or_si128(r0, r1));
  }
  std::uint32_t rest = 0;
  for (; i < n; ++i) {
    out[i] = And ? a[i] & b[i] : a[i] | b[i];
    rest |= out[i];
  }
  // A mask of 0xFFFF means that the 16 bytes gathered in the loop are zero.
  return rest != 0 || _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF;
}

// The target attribute compiles this function for AVX2 while the rest of the file keeps the
// baseline, so it must run only where the processor has AVX2.
template <bool And>
__attribute__((target("avx2"))) bool combine_avx2(const std::uint32_t* a, const std::uint32_t* b,
                                                  std::uint32_t* out, std::size_t n) {
  std::size_t i = 0;
  __m256i any = _mm256_setzero_si256();
  for (; i + 16 <= n; i += 16) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 8));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 8));
    const __m256i r0 = And ? _mm256_and_si256(a0, b0) : _mm256_or_si256(a0, b0);
    const __m256i r1 = And ? _mm256_and_si256(a1, b1) : _mm256_or_si256(a1, b1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8), r1);
    any = _mm256_or_si256(any, _mm256_or_si256(r0, r1));
  }
  std::uint32_t rest = 0;
  for (; i < n; ++i) {
    out[i] = And ? a[i] & b[i] : a[i] | b[i];
    rest |= out[i];
  }
  return rest != 0 || !_mm256_testz_si256(any, any);
}

// Decided on the first call and then fixed, so later changes to the environment have no effect. A
// setting that is empty or begins with 0 does not count; another value selects the SSE2 loops.
bool use_avx2() {
  static const bool yes = [] {
    const char* force = std::getenv("OSKEL_FORCE_SCALAR");
    if (force != nullptr && *force != '\0' && *force != '0') return false;
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

}  // namespace

// Reports on the processor alone, without regard to OSKEL_FORCE_SCALAR.
bool page_words_avx2_available() { return __builtin_cpu_supports("avx2") != 0; }

// a and b must hold at least out.size() words, as out alone sets the count, and avx2 may be true
// only where the processor has it. The result also counts bits past the last page, since the
// length in bits is not known here.
bool combine_page_words(bool and_op, bool avx2, std::span<const std::uint32_t> a,
                        std::span<const std::uint32_t> b, std::span<std::uint32_t> out) {
  const std::size_t n = out.size();
  if (avx2)
    return and_op ? combine_avx2<true>(a.data(), b.data(), out.data(), n)
                  : combine_avx2<false>(a.data(), b.data(), out.data(), n);
  return and_op ? combine_sse<true>(a.data(), b.data(), out.data(), n)
                : combine_sse<false>(a.data(), b.data(), out.data(), n);
}

void or_page_words(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                   std::span<std::uint32_t> out) {
  combine_page_words(false, use_avx2(), a, b, out);
}

bool and_page_words(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                    std::span<std::uint32_t> out) {
  return combine_page_words(true, use_avx2(), a, b, out);
}

namespace {

// Words of a page set with the bits beyond its count cleared, so a stray bit cannot survive.
std::uint32_t tail_mask(std::uint64_t nbits) {
  // Multiples of 32 need their own case, because (1u << 0) - 1 would clear the whole word; 40 bits
  // give 0xFF.
  return nbits % 32 == 0 ? 0xFFFFFFFFu : (1u << (nbits % 32)) - 1;
}

// Word counts are compared as well as lengths, because a deserialized BitVector may carry more
// words than its length needs.
bool combinable(const BitVector& a, const BitVector& b) {
  return a.len() == b.len() && a.storage().size() == (a.len() + 31) / 32 &&
         b.storage().size() == a.storage().size();
}

}  // namespace

// All pages wins over the other side, and no hits gives way to it. Two maps of different shape
// give all pages, which still covers their union.
HitSelection or_selections(const HitSelection& a, const HitSelection& b) {
  if (a.is_all_pages() || b.is_all_pages()) return HitSelection::all_pages();
  if (a.is_no_hits()) return b;
  if (b.is_no_hits()) return a;
  if (!combinable(*a.map(), *b.map())) return HitSelection::all_pages();
  std::vector<std::uint32_t> out(a.map()->storage().size());
  or_page_words(a.map()->storage(), b.map()->storage(), out);
  if (!out.empty()) out.back() &= tail_mask(a.map()->len());
  return HitSelection::pages(BitVector(std::move(out), a.map()->len()));
}

// Here no hits wins and all pages gives way. Two maps of different shape again give all pages,
// wider than the intersection but without losing a hit.
HitSelection and_selections(const HitSelection& a, const HitSelection& b) {
  if (a.is_no_hits() || b.is_no_hits()) return HitSelection::no_hits();
  if (a.is_all_pages()) return b;
  if (b.is_all_pages()) return a;
  if (!combinable(*a.map(), *b.map())) return HitSelection::all_pages();
  std::vector<std::uint32_t> out(a.map()->storage().size());
  bool any = and_page_words(a.map()->storage(), b.map()->storage(), out);
  if (!out.empty()) {
    out.back() &= tail_mask(a.map()->len());
    // Only when the last word lost its bits to the mask can the answer change.
    if (any && out.back() == 0) {
      // Say 40 pages where both sides share just a stray bit 45: the AND reports a set bit, the
      // mask 0xFF empties the last word, and this rescan finds nothing left.
      any = false;
      for (std::uint32_t w : out) any |= w != 0;
    }
  }
  // An empty intersection is returned as no hits, which lets later combinations take their early
  // return.
  if (!any) return HitSelection::no_hits();
  return HitSelection::pages(BitVector(std::move(out), a.map()->len()));
}

}  // namespace oskel::bytes
