#include "oskel/bytes/persistent/compression/jz.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "oskel/bytes/persistent/compression/jz_trainer.h"
#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/bytes/persistent/diskmap.h"
#include "oskel/std/endian.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/murmur3.h"

namespace oskel::bytes {
namespace {

Error context(std::string op, Error source) {
  std::string message = "jz failed to " + op;
  return io_error(IoErrorKind::InvalidData, std::move(message), std::move(source))
      .with_detail(JzError{std::move(op)});
}
Error context(std::string op, std::string source_message) {
  return context(std::move(op), io_error(IoErrorKind::InvalidData, std::move(source_message)));
}
Error truncated(std::string op) {
  return context(std::move(op), io_error(IoErrorKind::UnexpectedEof, "the input is truncated"));
}
Error corrupted(std::string op) {
  return context(std::move(op), "the compressed payload is corrupted");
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
    return fail(context("read dictionary fragment", std::move(*err)));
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
    return fail(context("reading dictionary hitmap length", "the input has been truncated"));
  const std::uint64_t h = load_u32_le(blob.data() + blob.size() - 4);
  if (h > blob.size() - 4)
    return fail(context("load dictionary", "the length of the dictionary hitmap is invalid"));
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

// ---- piece cutting ----

namespace jz_detail {

namespace {
// Bit i set when byte i of the 16 at `p` is `a` or `b`.
#if defined(__SSE2__)
inline unsigned match16(const std::uint8_t* p, char a, char b) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hit =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(a)), _mm_cmpeq_epi8(v, _mm_set1_epi8(b)));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The index of the first byte at or after `i` that is `a` or `b`, or `n`.
inline std::size_t find_either(const std::uint8_t* p, std::size_t i, std::size_t n, char a,
                               char b) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    if (const unsigned m = match16(p + i, a, b)) return i + __builtin_ctz(m);
    i += 16;
  }
#endif
  // Eight bytes at a time: a byte equal to `a` or `b` turns its lane's high bit on.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t x = w ^ (kOnes * static_cast<std::uint8_t>(a));
    const std::uint64_t y = w ^ (kOnes * static_cast<std::uint8_t>(b));
    const std::uint64_t hit = ((x - kOnes) & ~x & kHigh) | ((y - kOnes) & ~y & kHigh);
    if (hit) return i + __builtin_ctzll(hit) / 8;
    i += 8;
  }
  while (i < n && p[i] != a && p[i] != b) ++i;
  return i;
}
}  // namespace

std::size_t find_quote_or_comma(const std::uint8_t* p, std::size_t i, std::size_t n) {
  return find_either(p, i, n, '"', ',');
}

std::size_t skip_string(const std::uint8_t* p, std::size_t i, std::size_t n) {
  ++i;  // past the opening quote
  while (true) {
    i = find_either(p, i, n, '"', '\\');
    if (i >= n) return n;
    if (p[i] == '"') return i + 1;
    i += 2;  // a backslash escapes the byte after it
    if (i >= n) return n;
  }
}

}  // namespace jz_detail

// ---- header and scan ----

Result<JzHeader> JzHeader::read(std::span<const std::uint8_t> stored, const JzDictionary& dict) {
  if (stored.empty()) return fail(truncated("read vlen"));
  if (stored[0] == 0)
    return fail(io_error(IoErrorKind::InvalidData, "the compressed header is zeroed"));
  std::size_t pos = 1;
  std::uint64_t len = 0;
  if (!read_var(stored.data(), stored.size(), &pos, stored[0], &len))
    return fail(truncated("read var64"));
  JzHeader h;
  h.dict = dict;
  h.chunks = stored.subspan(pos);
  h.stored_len = stored.size();
  h.decompressed_len = len;
  const std::uint64_t m = h.chunks.size();
  if (m < (1ull << 59) && m * 32 < len) {
    auto scanned = jz_scan_length(dict, h.chunks);
    if (!scanned) return fail(std::move(scanned).error());
    if (*scanned != len)
      return fail(io_error(IoErrorKind::InvalidData,
                           "the compressed header reported a length of " + std::to_string(len) +
                               ", but the actual length computed was " + std::to_string(*scanned)));
  }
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
          return fail(context("scan uncompressed fragment",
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
        return fail(context("scan chunk header", "invalid byte " + hex));
      }
    }
  }
  return total;
}

// ---- decoding ----

Result<void> JzDecoder::decode_into(std::uint8_t* out, std::size_t room) {
  const std::uint64_t len = header_.decompressed_len;
  if (room < len)
    return fail(context("decompress value", "the size of the input buffer is too small for " +
                                                std::to_string(len) + " bytes"));
  const std::uint8_t* p = header_.chunks.data();
  const std::size_t m = header_.chunks.size();
  const std::span<const std::uint8_t> region = header_.dict.fragments;
  std::size_t pos = 0;
  std::uint64_t written = 0;
  while (m - pos > 4) {
    const std::uint8_t tag = p[pos++];
    std::uint64_t v;
    if (!read_var(p, m, &pos, tag, &v)) return fail(truncated("read var64"));
    switch (tag & 0xF8) {
      case kInline: {
        const std::size_t left = m - pos;
        if (left < 4 || v > left - 4 || v > len - written)
          return fail(corrupted("decompress inline chunk"));
        if (v != 0) std::memcpy(out + written, p + pos, v);
        written += v;
        pos += v;
        break;
      }
      case kReference: {
        std::span<const std::uint8_t> frag;
        if (fragment_at(region, v, &frag) || frag.size() > len - written)
          return fail(corrupted("decompress dictionary chunk"));
        if (!frag.empty()) std::memcpy(out + written, frag.data(), frag.size());
        written += frag.size();
        break;
      }
      default: return fail(corrupted("decompress chunk header"));
    }
  }
  if (written != len)
    return fail(context("decompress value", "the decompressed length " + std::to_string(written) +
                                                " does not match the expected length " +
                                                std::to_string(len)));
  if (m - pos != 4) return fail(truncated("read crc"));
  const std::uint32_t stored = load_u32_le(p + pos);
  const std::uint32_t actual = crc32c(out, len);
  if (actual != stored)
    return fail(context("decompressing value",
                        "the decompressed checksum " + std::to_string(actual) +
                            " does not match the expected checksum " + std::to_string(stored)));
  finished_ = true;
  return {};
}

Result<void> JzDecoder::read_value(std::vector<std::uint8_t>& out) {
  if (finished_) return {};
  const std::size_t before = out.size();
  out.resize(before + header_.decompressed_len);
  auto r = decode_into(out.data() + before, header_.decompressed_len);
  if (!r) out.resize(before);
  return r;
}

Result<void> JzDecoder::read_value(std::string& out) {
  if (finished_) return {};
  const std::size_t before = out.size();
  out.resize(before + header_.decompressed_len);
  auto r =
      decode_into(reinterpret_cast<std::uint8_t*>(out.data()) + before, header_.decompressed_len);
  if (!r) out.resize(before);
  return r;
}

Result<std::size_t> JzDecoder::read_for_reader(std::span<std::uint8_t> out) {
  if (finished_) return 0;
  OSKEL_TRY(decode_into(out.data(), out.size()));
  return static_cast<std::size_t>(header_.decompressed_len);
}

Result<void> jz_decode(std::span<const std::uint8_t> stored, const JzDictionary& dict,
                       std::vector<std::uint8_t>& out) {
  auto h = JzHeader::read(stored, dict);
  if (!h) return fail(std::move(h).error());
  JzDecoder d(std::move(*h));
  return d.read_value(out);
}

// ---- encoding ----

template <class Observe>
JzPlan JzPlan::build_with(const JzDictionary& dict, std::span<const std::uint8_t> text,
                          Observe&& observe) {
  JzPlan plan;
  const std::size_t n = text.size();
  plan.text_ = text;
  plan.crc_ = crc32c(text);
  plan.size_ = 1 + var_width(n) + 4;
  plan.chunks_.reserve(n < 1920 ? n / 32 + 4 : 64);
  std::size_t covered = 0;
  const bool can_match = dict.bucket_count != 0;
  jz_for_each_piece(text, [&](std::size_t a, std::size_t e) {
    auto piece = text.subspan(a, e - a);
    observe(piece);
    if (!can_match) return;
    const std::uint32_t h = murmur3_x86_32(piece.data(), piece.size(), 0);
    auto o = dict.find(piece, h);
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

JzPlan JzPlan::build(const JzDictionary& dict, std::span<const std::uint8_t> text) {
  return build_with(dict, text, [](std::span<const std::uint8_t>) {});
}

JzPlan JzPlan::build_training(const JzDictionary& dict, DictionaryTrainer& trainer,
                              std::span<const std::uint8_t> text) {
  return build_with(dict, text,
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

Result<std::size_t> jz_encode(const JzDictionary& dict, std::span<const std::uint8_t> text,
                              std::vector<std::uint8_t>& out) {
  JzPlan plan = JzPlan::build(dict, text);
  const std::size_t before = out.size();
  out.resize(before + plan.size());
  auto r = plan.write(std::span(out).subspan(before));
  if (!r) out.resize(before);
  return r;
}

}  // namespace oskel::bytes
