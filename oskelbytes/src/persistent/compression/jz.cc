#include "oskel/bytes/persistent/compression/jz.h"

#include <algorithm>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "oskel/bytes/persistent/compression/jz_trainer.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/persistent/diskmap.h"
#include "oskel/std/bits.h"
#include "oskel/std/endian.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/platform/random.h"
#include "oskel/std/murmur3.h"

namespace oskel::bytes {
namespace {

Error context(std::string op, Error source) {
  std::string message = "jz failed to " + op;
  return io_error(IoErrorKind::InvalidData, std::move(message), std::move(source))
      .with_detail(JzError{std::move(op)});
}
// A failure of `op` that is not the stored bytes' fault (a buffer too small, a value too long).
Error context(std::string op, std::string source_message) {
  return context(std::move(op), io_error(IoErrorKind::InvalidData, std::move(source_message)));
}
// Damage `op` found in a stored value or dictionary.
Error damaged(std::string op, std::string source_message) {
  return context(std::move(op),
                 corrupt_data_error(IoErrorKind::InvalidData, std::move(source_message)));
}
Error truncated(std::string op) {
  return context(std::move(op),
                 corrupt_data_error(IoErrorKind::UnexpectedEof, "the input is truncated"));
}
Error corrupted(std::string op) {
  return damaged(std::move(op), "the compressed payload is corrupted");
}

// The number of bytes needed for v (0 for 0).
int var_width(std::uint64_t v) { return v == 0 ? 0 : 8 - __builtin_clzll(v) / 8; }

// Reads the var integer whose count is in the low 3 bits of `tag`, from p[*pos..n).
bool read_var(const std::uint8_t* p, std::size_t n, std::size_t* pos, std::uint8_t tag,
              std::uint64_t* value) {
  const int c = tag & 7;
  if (n - *pos < static_cast<std::size_t>(c)) return false;
  std::uint64_t v = 0;
  for (int i = c - 1; i >= 0; --i) v = (v << 8) | p[*pos + i];
  *pos += c;
  *value = v;
  return true;
}

void put_var(std::uint8_t*& out, std::uint64_t v, int w) {
  for (int i = 0; i < w; ++i) *out++ = static_cast<std::uint8_t>(v >> (8 * i));
}

// Masks of a var integer's bytes in a word loaded from its first byte, by byte count.
constexpr std::uint64_t kVarMask[8] = {
    0, 0xFF, 0xFFFF, 0xFF'FFFF, 0xFFFF'FFFF, 0xFF'FFFF'FFFF, 0xFFFF'FFFF'FFFF, 0xFF'FFFF'FFFF'FFFF};

constexpr std::uint8_t kInline = 0x70;
constexpr std::uint8_t kReference = 0xC0;

// The fragment at `offset`, or a failure message.
std::optional<std::string> fragment_at(std::span<const std::uint8_t> region, std::uint64_t offset,
                                       std::span<const std::uint8_t>* out) {
  const std::uint64_t f_len = region.size();
  if (offset + 2 > f_len)
    return "the index " + std::to_string(offset) + " points to a truncated fragment";
  const std::uint64_t f = load_u16_le(region.data() + offset);
  if (offset + 2 + f > f_len)
    return "the index " + std::to_string(offset) + " and length " + std::to_string(f) +
           " point to a truncated fragment";
  *out = region.subspan(offset + 2, f);
  return std::nullopt;
}

// The one-bucket hit map that misses every lookup.
constexpr std::uint8_t kMissingHitMap[8] = {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

// ---- dictionary view ----

Result<std::span<const std::uint8_t>> JzDictionary::fragment(std::uint64_t offset) const {
  std::span<const std::uint8_t> out;
  if (auto err = fragment_at(fragments, offset, &out))
    return fail(damaged("read dictionary fragment", std::move(*err)));
  return out;
}

std::optional<std::uint32_t> JzDictionary::find(std::span<const std::uint8_t> piece,
                                                std::uint32_t hash) const {
  if (bucket_count == 0) return std::nullopt;
  // The hit map is a hashmap4 from piece hashes to fragment offsets; an entry that runs past the
  // end of the map is read up to the end.
  const auto entry = DiskMap4View(hit_map).locate(hash, bucket_count);
  if (!entry) return std::nullopt;
  const std::uint64_t to = std::min<std::uint64_t>(entry->to, hit_map.size());
  for (std::uint64_t at = entry->from; at + 4 <= to; at += 4) {
    const std::uint32_t offset = load_u32_le(hit_map.data() + at);
    if (offset == kDiskMapSaturated) break;
    std::span<const std::uint8_t> frag;
    if (fragment_at(fragments, offset, &frag)) continue;
    if (frag.size() == piece.size() &&
        (piece.empty() || std::memcmp(frag.data(), piece.data(), piece.size()) == 0))
      return offset;
  }
  return std::nullopt;
}

Result<JzDictionary> load_dictionary(std::span<const std::uint8_t> blob) {
  if (blob.size() < 4)
    return fail(damaged("reading dictionary hitmap length", "the input has been truncated"));
  const std::uint64_t h = load_u32_le(blob.data() + blob.size() - 4);
  if (h > blob.size() - 4)
    return fail(damaged("load dictionary", "the length of the dictionary hitmap is invalid"));
  const std::uint64_t r = blob.size() - 4 - h;
  JzDictionary d;
  d.blob = blob;
  d.fragments = blob.first(r);
  d.hit_map = blob.subspan(r, h);
  const std::uint32_t first = h >= 4 ? load_u32_le(d.hit_map.data()) : 0;
  if (h % 4 != 0 || h < 8 || first < 4 || first > h) {
    d.hit_map = std::span<const std::uint8_t>(kMissingHitMap);
    d.bucket_count = 0;
  } else {
    d.bucket_count = first / 4;
  }
  return d;
}

// ---- the encoder's lookup ----

namespace {

// The distinct words of the hit map that a lookup may answer with, ascending: those that lie at a
// place some lookup reads an answer from. A lookup reads the value run of one key of one bucket;
// here every key's run counts (a key listed twice is only ever found at its first place), which
// keeps every answer among them. Asking only these spares asking the bucket table, the keys and
// the run offsets, whose words, taken as fragment offsets, mostly point into the middle of
// fragments: each such ask hashed up to 64 KiB of bytes read as a bogus fragment. A damaged map's
// run may start at any byte, not only at a multiple of 4, and the lookup answers with the words it
// reads there. A map whose buckets list more keys than it has words (only a damaged one) is not
// walked: the word at every byte of it is asked.
std::vector<std::uint32_t> answer_words(std::span<const std::uint8_t> map,
                                        std::uint32_t bucket_count) {
  const std::uint64_t size = map.size();
  const auto word = [&](std::uint64_t at) -> std::optional<std::uint32_t> {
    if (at + 4 > size) return std::nullopt;
    return load_u32_le(map.data() + at);
  };
  const auto every_word = [&] {
    std::vector<std::uint32_t> words;
    words.reserve(size);
    for (std::uint64_t at = 0; at + 4 <= size; ++at) words.push_back(*word(at));
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
  };

  // Where the value runs begin and end, as a count of the runs covering each place: +1 at a
  // run's first read, -1 one word past its last; places of different remainders mod 4 are read
  // by different runs, so each remainder keeps its own count.
  std::vector<std::int32_t> cover(size + 4, 0);
  std::uint64_t walked = 0;
  for (std::uint64_t b = 0; b < bucket_count; ++b) {
    const auto start = word(4 * b);
    if (!start) continue;
    const auto first = word(*start);
    if (!first || *first < *start) continue;
    const std::uint64_t e = (std::uint64_t(*first) - *start) / 8;
    if (std::uint64_t(*start) + 8 * e > size) continue;
    walked += e;
    if (walked > size / 4) return every_word();
    // The bucket's last run ends where the next bucket's table begins, the map's last at its end.
    std::optional<std::uint32_t> last_end = static_cast<std::uint32_t>(size);
    if (b + 1 < bucket_count) last_end = word(4 * (b + 1));
    for (std::uint64_t i = 0; i < e; ++i) {
      const std::uint64_t from = *word(*start + 4 * i);
      const std::optional<std::uint32_t> to = i + 1 < e ? word(*start + 4 * (i + 1)) : last_end;
      if (!to) continue;
      const std::uint64_t end = std::min<std::uint64_t>(*to, size);
      if (from + 4 > end) continue;
      cover[from] += 1;
      cover[from + (end - from - 4) / 4 * 4 + 4] -= 1;
    }
  }
  std::vector<std::uint32_t> read;
  std::int32_t running[4] = {0, 0, 0, 0};
  for (std::uint64_t at = 0; at + 4 <= size; ++at) {
    std::int32_t& r = running[at % 4];
    r += cover[at];
    if (r > 0) read.push_back(load_u32_le(map.data() + at));
  }
  std::sort(read.begin(), read.end());
  read.erase(std::unique(read.begin(), read.end()), read.end());
  return read;
}

}  // namespace

JzFinder::JzFinder(const JzDictionary& dict) : dict_(dict), seed_(platform::process_hash_seed()) {
  if (dict.bucket_count == 0) return;
  // Every answer of the hit map is one of its words: each distinct word that a lookup may answer
  // with and that points at a fragment is asked for that fragment's bytes. Equal bytes get one
  // answer, so distinct answers are distinct pieces.
  const std::vector<std::uint32_t> words = answer_words(dict.hit_map, dict.bucket_count);
  std::vector<std::uint32_t> answers;
  for (const std::uint32_t w : words) {
    std::span<const std::uint8_t> frag;
    if (fragment_at(dict.fragments, w, &frag) || frag.empty()) continue;
    if (auto o = dict.find(frag, murmur3_x86_32(frag.data(), frag.size(), 0)); o && *o == w)
      answers.push_back(w);
  }
  if (answers.empty()) return;
  std::size_t size = 16;
  while (size < 2 * answers.size()) size *= 2;
  slots_.assign(size, kFree);
  filter_.assign((std::size_t{1} << kFilterBits) / 64, 0);
  mask_ = size - 1;
  min_len_ = 65535;
  for (const std::uint32_t o : answers) {
    std::span<const std::uint8_t> frag;
    fragment_at(dict.fragments, o, &frag);
    const std::uint64_t h = hash(frag);
    slots_[slot_of(frag, h)] = (h >> 32 << 32) | o;
    if (frag.size() >= kFilteredFrom) {
      const std::size_t k = filter_key(frag.data(), frag.size());
      filter_[k / 64] |= std::uint64_t{1} << (k % 64);
    }
    min_len_ = std::min(min_len_, frag.size());
    max_len_ = std::max(max_len_, frag.size());
  }
  count_ = answers.size();
}

[[gnu::always_inline]] inline std::uint64_t JzFinder::hash(
    std::span<const std::uint8_t> piece) const {
  // Pieces come from ingested documents: keyed with the per-process seed, as the trainer's are.
  return XXH3_64bits_withSeed(piece.data(), piece.size(), seed_);
}

[[gnu::always_inline]] inline std::size_t JzFinder::slot_of(std::span<const std::uint8_t> piece,
                                                            std::uint64_t h) const {
  const std::uint64_t tag = h >> 32;
  const std::uint8_t* region = dict_.fragments.data();
  const std::size_t n = piece.size();
  for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
    const std::uint64_t s = slots_[i];
    if (s == kFree) return i;
    if ((s >> 32) != tag) continue;
    const std::uint8_t* f = region + static_cast<std::uint32_t>(s);
    if (load_u16_le(f) == n && std::memcmp(f + 2, piece.data(), n) == 0) return i;
  }
}

[[gnu::always_inline]] inline std::size_t JzFinder::filter_key(const std::uint8_t* p,
                                                               std::size_t n) {
  return static_cast<std::size_t>(((load_u64_le(p + n - 8) ^ n) * 0x9E3779B97F4A7C15u) >>
                                  (64 - kFilterBits));
}

// Flattened: the filter, the hash and the probe are a few steps each, taken for most pieces.
[[gnu::flatten]] std::optional<std::uint32_t> JzFinder::find(
    std::span<const std::uint8_t> piece) const {
  const std::size_t n = piece.size();
  if (n < min_len_ || n > max_len_) return std::nullopt;
  if (n >= kFilteredFrom) {
    const std::size_t k = filter_key(piece.data(), n);
    if ((filter_[k / 64] >> (k % 64) & 1) == 0) return std::nullopt;
  }
  const std::uint64_t s = slots_[slot_of(piece, hash(piece))];
  if (s == kFree) return std::nullopt;
  return static_cast<std::uint32_t>(s);
}

// ---- piece cutting ----

namespace jz_detail {

namespace {
// Bits of the 64 bytes at `p` that equal a quote and a comma; `backslash` is nonzero when one of
// them is a backslash (its bits need not say which).
struct BlockMasks {
  std::uint64_t quote = 0, comma = 0, backslash = 0;
};

#if !defined(__SSE2__)
inline BlockMasks masks_by_bytes(const std::uint8_t* p, std::size_t len) {
  BlockMasks m;
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (p[i] == '"') m.quote |= bit;
    if (p[i] == ',') m.comma |= bit;
    if (p[i] == '\\') m.backslash |= bit;
  }
  return m;
}
#endif

inline BlockMasks masks_of(const std::uint8_t* p) {
  BlockMasks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i backslash = _mm_set1_epi8('\\');
  // A cut asks only whether the block has a backslash: the lanes' matches are joined first.
  __m128i any_backslash = _mm_setzero_si128();
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto bits = [&](__m128i c) {
      return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)))}
             << (16 * k);
    };
    m.quote |= bits(quote);
    m.comma |= bits(comma);
    any_backslash = _mm_or_si128(any_backslash, _mm_cmpeq_epi8(v, backslash));
  }
  m.backslash = static_cast<std::uint16_t>(_mm_movemask_epi8(any_backslash));
#else
  m = masks_by_bytes(p, 64);
#endif
  return m;
}

// The same for the len bytes at `p` (less than 64). Whole 16-byte lanes are read in place; the
// last, partial lane is read as the 16 bytes that end with the block when the block holds that
// many, so only blocks shorter than 16 bytes are copied. (Reading a copy made by narrower stores
// stalls on store forwarding.)
inline BlockMasks masks_of_short(const std::uint8_t* p, std::size_t len) {
  BlockMasks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i backslash = _mm_set1_epi8('\\');
  auto add_lane = [&](__m128i v, unsigned shift, unsigned at) {
    const auto bits = [&](__m128i c) {
      const auto b = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)));
      return std::uint64_t{static_cast<std::uint16_t>(b >> shift)} << at;
    };
    m.quote |= bits(quote);
    m.comma |= bits(comma);
    m.backslash |= bits(backslash);
  };
  const std::size_t whole = len / 16;
  for (std::size_t k = 0; k < whole; ++k)
    add_lane(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)), 0,
             static_cast<unsigned>(16 * k));
  if (const std::size_t rest = len % 16; rest != 0) {
    if (len >= 16) {
      add_lane(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + len - 16)),
               static_cast<unsigned>(16 - rest), static_cast<unsigned>(16 * whole));
    } else {
      std::uint8_t lane[16] = {};
      std::memcpy(lane, p, rest);
      add_lane(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lane)), 0, 0);
    }
  }
#else
  m = masks_by_bytes(p, len);
#endif
  return m;
}

}  // namespace

std::uint64_t piece_ends(const std::uint8_t* p, std::size_t len, CutState& state) {
  // A short last block has no bits past its end: they neither cut nor open a string.
  const BlockMasks m = len == kCutBlock ? masks_of(p) : masks_of_short(p, len);
  if (m.backslash == 0 && !state.escaped) {
    // Without escapes every quote opens or closes a string: the bytes inside are those after an
    // odd count of quotes (counting the opening quote itself).
    std::uint64_t inside = prefix_xor(m.quote);
    if (state.in_string) inside = ~inside;
    state.in_string = (inside >> 63) != 0;
    return m.comma & ~inside;
  }
  // A block with backslashes is read byte by byte: a backslash escapes only inside a string.
  std::uint64_t ends = 0;
  bool in_string = state.in_string;
  bool escaped = state.escaped;
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint8_t c = p[i];
    if (escaped) {
      escaped = false;
    } else if (in_string) {
      if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      ends |= std::uint64_t{1} << i;
    }
  }
  state.in_string = in_string;
  state.escaped = escaped;
  return ends;
}

}  // namespace jz_detail

// ---- header and scan ----

namespace {

// The chunks and the declared length of a stored value, checked as JzHeader::read checks them.
[[gnu::always_inline]] inline Result<void> read_header_parts(std::span<const std::uint8_t> stored,
                                                             const JzDictionary& dict,
                                                             std::span<const std::uint8_t>& chunks,
                                                             std::uint64_t& len) {
  if (stored.empty()) return fail(truncated("read vlen"));
  if (stored[0] == 0)
    return fail(corrupt_data_error(IoErrorKind::InvalidData, "the compressed header is zeroed"));
  std::size_t pos = 1;
  len = 0;
  if (stored.size() >= 9) {
    // The length's bytes from one load.
    const unsigned width = stored[0] & 7u;
    len = load_u64_le(stored.data() + 1) & kVarMask[width];
    pos += width;
  } else if (!read_var(stored.data(), stored.size(), &pos, stored[0], &len)) {
    return fail(truncated("read var64"));
  }
  chunks = stored.subspan(pos);
  const std::uint64_t m = chunks.size();
  if (m < (1ull << 59) && m * 32 < len) [[unlikely]] {
    auto scanned = jz_scan_length(dict, chunks);
    if (!scanned) return fail(std::move(scanned).error());
    if (*scanned != len)
      return fail(corrupt_data_error(
          IoErrorKind::InvalidData,
          "the compressed header reported a length of " + std::to_string(len) +
              ", but the actual length computed was " + std::to_string(*scanned)));
  }
  return {};
}

}  // namespace

Result<JzHeader> JzHeader::read(std::span<const std::uint8_t> stored, const JzDictionary& dict) {
  JzHeader h;
  OSKEL_TRY(read_header_parts(stored, dict, h.chunks, h.decompressed_len));
  h.dict = dict;
  h.stored_len = stored.size();
  return h;
}

Result<std::uint64_t> jz_scan_length(const JzDictionary& dict,
                                     std::span<const std::uint8_t> chunks) {
  const std::uint8_t* p = chunks.data();
  const std::size_t m = chunks.size();
  std::uint64_t total = 0;
  std::size_t pos = 0;
  while (m - pos >= 5) {
    const std::uint8_t tag = p[pos++];
    std::uint64_t v;
    if (!read_var(p, m, &pos, tag, &v)) return fail(truncated("read var64"));
    switch (tag & 0xF8) {
      case kInline:
        if (m - pos < v)
          return fail(damaged("scan uncompressed fragment",
                              "the decompressed payload length is corrupted"));
        total += v;
        pos += v;
        break;
      case kReference: {
        auto frag = dict.fragment(v);
        if (!frag) return fail(std::move(frag).error());
        total += frag->size();
        break;
      }
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const std::uint8_t b = tag & 0xF8;
        std::string hex;
        if (b >= 16) hex += kHex[b >> 4];
        hex += kHex[b & 15];
        return fail(damaged("scan chunk header", "invalid byte " + hex));
      }
    }
  }
  return total;
}

// ---- decoding ----

namespace {

// The most bytes past a piece that decoding may write (and read past its source).
constexpr std::size_t kJzCopySlack = 32;

// Copies `n` bytes (W to 2W) as the first and the last W, both loaded before either is stored.
template <std::size_t W>
inline void copy_word_ends(std::uint8_t* out, const std::uint8_t* src, std::size_t n) {
  std::uint8_t a[W], b[W];
  std::memcpy(a, src, W);
  std::memcpy(b, src + n - W, W);
  std::memcpy(out, a, W);
  std::memcpy(out + n - W, b, W);
}

// Copies `n` bytes (at most 64) with a few loads and stores that overlap instead of a call: every
// byte read lies in the source's `n` and every byte written in the destination's `n`, so no
// margin is needed on either side.
inline void copy_short(std::uint8_t* out, const std::uint8_t* src, std::size_t n) {
  if (n > 32) {
    copy_word_ends<32>(out, src, n);
  } else if (n >= 16) {
    copy_word_ends<16>(out, src, n);
  } else if (n >= 8) {
    copy_word_ends<8>(out, src, n);
  } else if (n >= 4) {
    copy_word_ends<4>(out, src, n);
  } else if (n != 0) {
    const std::uint8_t a = src[0], b = src[n / 2], c = src[n - 1];
    out[0] = a;
    out[n / 2] = b;
    out[n - 1] = c;
  }
}

// A piece is copied as 32 or 64 bytes where both its source and the output have them: one fixed
// copy for most pieces, whatever their length; the bytes past the piece are written over by the
// next one or lie past the value. With kSlack the output has kJzCopySlack bytes past the value,
// which is room enough: a piece of more than 32 bytes ends at least 32 bytes before the end of
// the output, less than 64 from its start. Otherwise `to_end` bounds the output.
template <bool kSlack>
[[gnu::always_inline]] inline void copy_piece(std::uint8_t* to, const std::uint8_t* to_end,
                                              const std::uint8_t* src, const std::uint8_t* src_end,
                                              std::size_t n) {
  // Pieces of up to this many bytes are copied in line.
  constexpr std::size_t kShortCopy = 64;
  const std::size_t readable = static_cast<std::size_t>(src_end - src);
  if (n <= kJzCopySlack && readable >= kJzCopySlack &&
      (kSlack || static_cast<std::size_t>(to_end - to) >= kJzCopySlack)) {
    std::memcpy(to, src, kJzCopySlack);
  } else if (n <= kShortCopy) {
    if (n > kJzCopySlack && readable >= kShortCopy &&
        (kSlack || static_cast<std::size_t>(to_end - to) >= kShortCopy)) {
      std::memcpy(to, src, kShortCopy);
    } else {
      copy_short(to, src, n);
    }
  } else {
    std::memcpy(to, src, n);
  }
}

[[gnu::cold, gnu::noinline]] Error length_mismatch(std::uint64_t written, std::uint64_t len) {
  return damaged("decompress value", "the decompressed length " + std::to_string(written) +
                                         " does not match the expected length " +
                                         std::to_string(len));
}

[[gnu::cold, gnu::noinline]] Error checksum_mismatch(std::uint32_t actual, std::uint32_t stored) {
  return damaged("decompressing value", "the decompressed checksum " + std::to_string(actual) +
                                            " does not match the expected checksum " +
                                            std::to_string(stored));
}

[[gnu::cold, gnu::noinline]] Error small_buffer(std::uint64_t len) {
  return context("decompress value",
                 "the size of the input buffer is too small for " + std::to_string(len) + " bytes");
}

// Why a chunk could not be decoded.
enum class ChunkFault : std::uint8_t { None, TruncatedVar, Reference, Inline, Header };

[[gnu::cold, gnu::noinline]] Error chunk_error(ChunkFault fault) {
  switch (fault) {
    case ChunkFault::TruncatedVar: return truncated("read var64");
    case ChunkFault::Reference: return corrupted("decompress dictionary chunk");
    case ChunkFault::Inline: return corrupted("decompress inline chunk");
    default: return corrupted("decompress chunk header");
  }
}

// What one chunk step works on: the chunks (`q` the next one, the CRC's 4 bytes at `end - 4`),
// the fragments, and the output (`o` its next byte, `left_out` the bytes the value still needs).
struct ChunkCursor {
  const std::uint8_t* q;
  const std::uint8_t* begin;
  const std::uint8_t* end;
  const std::uint8_t* region;
  std::uint64_t region_size;
  const std::uint8_t* region_read_end;
  std::uint8_t* o;
  const std::uint8_t* out_end;
  std::uint64_t left_out;
};

// Decodes the chunk at c.q (at least 5 bytes before the end). kFast: the 8 bytes after its tag
// lie in the chunks.
template <bool kFast, bool kSlack>
[[gnu::always_inline]] inline ChunkFault decode_chunk(ChunkCursor& c) {
  const std::uint8_t tag = *c.q++;
  const unsigned width = tag & 7u;
  std::uint64_t v;
  if (kFast || c.end - c.q >= 8) {
    // The integer's bytes from one load (little-endian, `width` of them).
    v = load_u64_le(c.q) & kVarMask[width];
  } else {
    if (static_cast<std::size_t>(c.end - c.q) < width) return ChunkFault::TruncatedVar;
    if (width == 0) {
      v = 0;
    } else if (c.q + width - c.begin >= 8) {
      // The 8 bytes that end with the integer's.
      v = load_u64_le(c.q + width - 8) >> (64 - 8 * width);
    } else {
      v = 0;
      for (unsigned i = width; i-- > 0;) v = (v << 8) | c.q[i];
    }
  }
  c.q += width;
  const std::uint8_t kind = tag & 0xF8;
  if (kind == kReference) {
    if (v + 2 > c.region_size) [[unlikely]]
      return ChunkFault::Reference;
    const std::uint64_t f = load_u16_le(c.region + v);
    if (v + 2 + f > c.region_size || f > c.left_out) [[unlikely]]
      return ChunkFault::Reference;
    copy_piece<kSlack>(c.o, c.out_end, c.region + v + 2, c.region_read_end, f);
    c.o += f;
    c.left_out -= f;
  } else if (kind == kInline) {
    const std::size_t left = static_cast<std::size_t>(c.end - c.q);
    if (left < 4 || v > left - 4 || v > c.left_out) [[unlikely]]
      return ChunkFault::Inline;
    copy_piece<kSlack>(c.o, c.out_end, c.q, c.end, v);
    c.o += v;
    c.left_out -= v;
    c.q += v;
  } else [[unlikely]] {
    return ChunkFault::Header;
  }
  return ChunkFault::None;
}

// The chunks of a value of `len` bytes decoded into `out`, up to `out_end` (at least `len` bytes
// on; with kSlack, kJzCopySlack more). `region_read_end` bounds the bytes that may be read from
// the fragments on (the fragments' own end, or the end of the blob that holds them).
template <bool kSlack>
[[gnu::always_inline]] inline Result<void> decode_chunk_run(std::span<const std::uint8_t> chunks,
                                                            std::span<const std::uint8_t> fragments,
                                                            const std::uint8_t* region_read_end,
                                                            std::uint64_t len, std::uint8_t* out,
                                                            const std::uint8_t* out_end) {
  ChunkCursor c{chunks.data(),
                chunks.data(),
                chunks.data() + chunks.size(),
                fragments.data(),
                fragments.size(),
                region_read_end,
                out,
                out_end,
                len};
  ChunkFault fault = ChunkFault::None;
  // Chunks that start more than 8 bytes before the end have their integer's 8 bytes in the chunks
  // (the CRC's 4 bytes are there too, so the loop below takes every other chunk).
  if (chunks.size() > 9) {
    const std::uint8_t* const fast_end = c.end - 9;
    while (c.q < fast_end) {
      fault = decode_chunk<true, kSlack>(c);
      if (fault != ChunkFault::None) [[unlikely]]
        return fail(chunk_error(fault));
    }
  }
  while (c.end - c.q > 4) {
    fault = decode_chunk<false, kSlack>(c);
    if (fault != ChunkFault::None) [[unlikely]]
      return fail(chunk_error(fault));
  }
  if (c.left_out != 0) [[unlikely]]
    return fail(length_mismatch(len - c.left_out, len));
  if (c.end - c.q != 4) [[unlikely]]
    return fail(truncated("read crc"));
  const std::uint32_t stored = load_u32_le(c.q);
  const std::uint32_t actual = crc32c(out, len);
  if (actual != stored) [[unlikely]]
    return fail(checksum_mismatch(actual, stored));
  return {};
}

// Decodes the chunks of a value of `len` bytes into `out` (`room` bytes) and checks its CRC.
Result<void> decode_chunks(std::span<const std::uint8_t> chunks, const JzDictionary& dict,
                           std::uint64_t len, std::uint8_t* out, std::size_t room) {
  if (room < len) [[unlikely]]
    return fail(small_buffer(len));
  const std::span<const std::uint8_t> fragments = dict.fragments;
  // A loaded dictionary's fragments start its blob, which goes on with the hit map: copies may
  // read on to the blob's end.
  const std::uint8_t* region_read_end = fragments.data() + fragments.size();
  const std::span<const std::uint8_t> blob = dict.blob;
  const auto at = [](const std::uint8_t* b) { return reinterpret_cast<std::uintptr_t>(b); };
  if (!fragments.empty() && at(fragments.data()) >= at(blob.data()) &&
      at(region_read_end) <= at(blob.data() + blob.size()))
    region_read_end = blob.data() + blob.size();
  if (room - len >= kJzCopySlack)
    return decode_chunk_run<true>(chunks, fragments, region_read_end, len, out, out + room);
  return decode_chunk_run<false>(chunks, fragments, region_read_end, len, out, out + room);
}

}  // namespace

Result<void> JzDecoder::decode_into(std::uint8_t* out, std::size_t room) {
  OSKEL_TRY(decode_chunks(header_.chunks, header_.dict, header_.decompressed_len, out, room));
  finished_ = true;
  return {};
}

// The value is decoded with room for the decoder's fixed copies past its end, then cut to its
// length.
Result<void> JzDecoder::read_value(std::vector<std::uint8_t>& out) {
  if (finished_) return {};
  const std::size_t before = out.size();
  const std::size_t len = header_.decompressed_len;
  out.resize(before + len + kJzCopySlack);
  auto r = decode_into(out.data() + before, len + kJzCopySlack);
  out.resize(r ? before + len : before);
  return r;
}

Result<void> JzDecoder::read_value(std::string& out) {
  if (finished_) return {};
  const std::size_t before = out.size();
  const std::size_t len = header_.decompressed_len;
  out.resize(before + len + kJzCopySlack);
  auto r = decode_into(reinterpret_cast<std::uint8_t*>(out.data()) + before, len + kJzCopySlack);
  out.resize(r ? before + len : before);
  return r;
}

Result<std::size_t> JzDecoder::read_for_reader(std::span<std::uint8_t> out) {
  if (finished_) return 0;
  OSKEL_TRY(decode_into(out.data(), out.size()));
  return static_cast<std::size_t>(header_.decompressed_len);
}

Result<std::size_t> jz_decode_reusing(std::span<const std::uint8_t> stored,
                                      const JzDictionary& dict, std::vector<std::uint8_t>& buffer) {
  std::span<const std::uint8_t> chunks;
  std::uint64_t len = 0;
  OSKEL_TRY(read_header_parts(stored, dict, chunks, len));
  // The declared length was checked against the chunks where they could not produce it.
  const std::size_t room = len + kJzCopySlack;
  if (buffer.size() < room) buffer.resize(room);
  OSKEL_TRY(decode_chunks(chunks, dict, len, buffer.data(), room));
  return static_cast<std::size_t>(len);
}

Result<void> jz_decode(std::span<const std::uint8_t> stored, const JzDictionary& dict,
                       std::vector<std::uint8_t>& out) {
  auto h = JzHeader::read(stored, dict);
  if (!h) return fail(std::move(h).error());
  JzDecoder d(std::move(*h));
  return d.read_value(out);
}

// ---- encoding ----

template <class Find, class Observe>
JzPlan JzPlan::build_with(bool can_match, Find&& find, std::span<const std::uint8_t> text,
                          Observe&& observe) {
  JzPlan plan;
  const std::size_t n = text.size();
  plan.text_ = text;
  plan.crc_ = crc32c(text);
  plan.size_ = 1 + var_width(n) + 4;
  plan.chunks_.reserve(n < 1920 ? n / 32 + 4 : 64);
  std::size_t covered = 0;
  jz_for_each_piece(text, [&](std::size_t a, std::size_t e) {
    auto piece = text.subspan(a, e - a);
    observe(piece);
    if (!can_match) return;
    auto o = find(piece);
    if (!o) return;
    if (covered < a) {
      plan.chunks_.push_back({false, covered, a});
      plan.size_ += 1 + var_width(a - covered) + (a - covered);
    }
    plan.chunks_.push_back({true, *o, 0});
    plan.size_ += 1 + var_width(*o);
    covered = e;
  });
  if (covered < n) {
    plan.chunks_.push_back({false, covered, n});
    plan.size_ += 1 + var_width(n - covered) + (n - covered);
  }
  return plan;
}

namespace {
// The lookup of `JzDictionary::find`: the piece's MurmurHash3, then the hit map.
auto find_in(const JzDictionary& dict) {
  return [&dict](std::span<const std::uint8_t> piece) {
    return dict.find(piece, murmur3_x86_32(piece.data(), piece.size(), 0));
  };
}
auto find_in(const JzFinder& finder) {
  return [&finder](std::span<const std::uint8_t> piece) { return finder.find(piece); };
}
}  // namespace

JzPlan JzPlan::build(const JzDictionary& dict, std::span<const std::uint8_t> text) {
  return build_with(dict.bucket_count != 0, find_in(dict), text,
                    [](std::span<const std::uint8_t>) {});
}

JzPlan JzPlan::build_training(const JzDictionary& dict, DictionaryTrainer& trainer,
                              std::span<const std::uint8_t> text) {
  return build_with(dict.bucket_count != 0, find_in(dict), text,
                    [&](std::span<const std::uint8_t> piece) { trainer.observe(piece); });
}

JzPlan JzPlan::build_training(const JzFinder& finder, DictionaryTrainer& trainer,
                              std::span<const std::uint8_t> text) {
  return build_with(!finder.empty(), find_in(finder), text,
                    [&](std::span<const std::uint8_t> piece) { trainer.observe(piece); });
}

Result<std::size_t> JzPlan::write(std::span<std::uint8_t> out) {
  if (written_) return 0;
  if (out.size() < size_)
    return fail(context("compress value", "the size of the input buffer is too small for " +
                                              std::to_string(size_) + " bytes"));
  auto vlen_error = [](int w) {
    return context("write vlen",
                   io_error(IoErrorKind::InvalidData, "unsupported vlen " + std::to_string(w)));
  };
  std::uint8_t* o = out.data();
  const int w = var_width(text_.size());
  if (w == 8) return fail(vlen_error(w));
  *o++ = static_cast<std::uint8_t>(0x88 | w);
  put_var(o, text_.size(), w);
  for (const Chunk& c : chunks_) {
    if (c.reference) {
      const int cw = var_width(c.a);
      if (cw == 8) return fail(vlen_error(cw));
      *o++ = static_cast<std::uint8_t>(kReference | cw);
      put_var(o, c.a, cw);
    } else {
      const std::uint64_t len = c.b - c.a;
      const int cw = var_width(len);
      if (cw == 8) return fail(vlen_error(cw));
      *o++ = static_cast<std::uint8_t>(kInline | cw);
      put_var(o, len, cw);
      if (len != 0) std::memcpy(o, text_.data() + c.a, len);
      o += len;
    }
  }
  store_u32_le(o, crc_);
  o += 4;
  written_ = true;
  return size_;
}

namespace {

template <class Find>
Result<std::size_t> encode_with(bool can_match, Find&& find, std::span<const std::uint8_t> text,
                                std::vector<std::uint8_t>& out) {
  // One pass, writing as it cuts: the header needs only the text's length, and the CRC is of the
  // text itself. The chunks are those `JzPlan::build` chooses.
  auto vlen_error = [](int w) {
    return context("write vlen",
                   io_error(IoErrorKind::InvalidData, "unsupported vlen " + std::to_string(w)));
  };
  const std::size_t n = text.size();
  const int w = var_width(n);
  if (w == 8) return fail(vlen_error(w));
  const std::size_t before = out.size();
  // References rarely take more room than the pieces they stand for: room for the whole text
  // inline is nearly always enough, and `room` grows the buffer when it is not.
  out.resize(before + 1 + w + n + 4 + 32);
  std::size_t at = before;
  auto room = [&](std::size_t k) {
    if (out.size() - at < k) out.resize(std::max(at + k, out.size() + out.size() / 2));
  };
  out[at++] = static_cast<std::uint8_t>(0x88 | w);
  {
    std::uint8_t* o = out.data() + at;
    put_var(o, n, w);
    at += w;
  }
  auto put_inline = [&](std::size_t from, std::size_t to) -> bool {
    const std::uint64_t len = to - from;
    const int cw = var_width(len);
    if (cw == 8) return false;
    room(1 + cw + len);
    std::uint8_t* o = out.data() + at;
    *o++ = static_cast<std::uint8_t>(kInline | cw);
    put_var(o, len, cw);
    std::memcpy(o, text.data() + from, len);
    at += 1 + cw + len;
    return true;
  };
  std::size_t covered = 0;
  int bad_width = 0;
  if (can_match) {
    jz_for_each_piece(text, [&](std::size_t a, std::size_t e) {
      if (bad_width != 0) return;
      auto o = find(text.subspan(a, e - a));
      if (!o) return;
      if (covered < a && !put_inline(covered, a)) {
        bad_width = var_width(a - covered);
        return;
      }
      const int cw = var_width(*o);
      room(1 + cw);
      std::uint8_t* p = out.data() + at;
      *p++ = static_cast<std::uint8_t>(kReference | cw);
      put_var(p, *o, cw);
      at += 1 + cw;
      covered = e;
    });
  }
  if (bad_width == 0 && covered < n && !put_inline(covered, n)) bad_width = var_width(n - covered);
  if (bad_width != 0) {
    out.resize(before);
    return fail(vlen_error(bad_width));
  }
  room(4);
  store_u32_le(out.data() + at, crc32c(text));
  at += 4;
  out.resize(at);
  return at - before;
}

}  // namespace

Result<std::size_t> jz_encode(const JzDictionary& dict, std::span<const std::uint8_t> text,
                              std::vector<std::uint8_t>& out) {
  return encode_with(dict.bucket_count != 0, find_in(dict), text, out);
}

Result<std::size_t> jz_encode(const JzFinder& finder, std::span<const std::uint8_t> text,
                              std::vector<std::uint8_t>& out) {
  return encode_with(!finder.empty(), find_in(finder), text, out);
}

}  // namespace oskel::bytes
