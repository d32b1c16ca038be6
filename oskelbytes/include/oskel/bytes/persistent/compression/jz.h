#pragma once

// jz1: compression of one JSON value against a dictionary of text fragments. The text is cut
// after every comma outside a string; each piece found byte for byte in the dictionary is stored
// as a reference to it, the rest inline.
//
// Var integers: the low 3 bits of the byte before them give a count c (0..7), and the c bytes
// that follow hold the value little-endian (c = 0 is the value 0).
//
// Stored value:
//   header byte   0x88 | c, c = byte count of the decompressed length (readers use only the low 3
//                 bits and refuse a zero byte)
//   length        c bytes, the decompressed length L
//   chunks        0x70 | c, run length r, r text bytes        (inline run)
//                 0xC0 | c, offset of a fragment               (dictionary reference)
//   CRC           CRC-32C of the whole decompressed text, u32 little-endian
//
// Dictionary blob (the compression meta value after its scheme byte):
//   fragment region  R bytes: fragments, each a u16 length f and f bytes
//   hit map          H bytes: hashmap4 from MurmurHash3 x86_32 (seed 0) of a fragment to the
//                    offset of its length field in the fragment region
//   H                u32
//
// Every failure is an I/O error of the invalid-data kind; a context failure reads
// "jz failed to {op}" with the underlying error as its cause and `JzError` as its detail.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/std/error.h"

namespace oskel::bytes {

class DictionaryTrainer;

// The operation that failed (the typed detail of a context failure).
struct JzError {
  std::string op;
};

// A view of a dictionary blob; nothing is copied. A malformed hit map is replaced by one that
// misses every lookup (bucket_count 0 marks it).
struct JzDictionary {
  std::span<const std::uint8_t> blob;
  std::span<const std::uint8_t> fragments;
  std::span<const std::uint8_t> hit_map;
  std::uint32_t bucket_count = 0;

  // The offset of the first fragment stored under `hash` whose bytes equal `piece`.
  std::optional<std::uint32_t> find(std::span<const std::uint8_t> piece, std::uint32_t hash) const;
  // The fragment whose length field is at `offset`.
  Result<std::span<const std::uint8_t>> fragment(std::uint64_t offset) const;
  // An empty dictionary (nothing found, no fragments).
  static JzDictionary empty() { return {}; }
};

Result<JzDictionary> load_dictionary(std::span<const std::uint8_t> blob);

// The encoder's lookup of a dictionary: every piece the hit map can answer for, keyed by its bytes
// in one flat table that a piece probes with one hash. It answers as `JzDictionary::find` does with
// the piece's MurmurHash3 (the first fragment under that hash whose bytes are the piece's), also
// for a damaged hit map: each word of the map that points at a fragment is looked up that way when
// the table is made. The dictionary's bytes must outlive it.
class JzFinder {
 public:
  explicit JzFinder(const JzDictionary& dict);

  const JzDictionary& dictionary() const { return dict_; }
  // Nothing is ever found (the dictionary's hit map has no bucket or answers for no fragment).
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  std::optional<std::uint32_t> find(std::span<const std::uint8_t> piece) const;

 private:
  static constexpr std::uint64_t kFree = ~std::uint64_t{0};
  // Most pieces of a text are not in the dictionary. A bit per key of the last eight bytes and
  // the length, set for every piece the table holds, turns most of those away before the hash.
  static constexpr unsigned kFilterBits = 16;
  static constexpr std::size_t kFilteredFrom = 8;  // shorter pieces are not filtered
  static std::size_t filter_key(const std::uint8_t* p, std::size_t n);
  std::uint64_t hash(std::span<const std::uint8_t> piece) const;
  // The slot holding `piece`, or the free slot where it would go.
  std::size_t slot_of(std::span<const std::uint8_t> piece, std::uint64_t h) const;

  JzDictionary dict_;
  // Each slot: the upper half of the piece's hash over the fragment offset, or kFree.
  std::vector<std::uint64_t> slots_;
  std::vector<std::uint64_t> filter_;
  std::uint64_t mask_ = 0;
  std::uint64_t seed_ = 0;
  std::size_t count_ = 0;
  std::size_t min_len_ = 1, max_len_ = 0;
};

// Calls `piece(start, end)` for every piece of the text: a piece ends after a comma outside a
// string; the last piece is the rest of the text (when not empty).
template <class F>
void jz_for_each_piece(std::span<const std::uint8_t> text, F&& piece);

// A parsed header, ready for decoding.
struct JzHeader {
  JzDictionary dict;
  std::span<const std::uint8_t> chunks;  // chunk bytes followed by the CRC
  std::uint64_t stored_len = 0;
  std::uint64_t decompressed_len = 0;

  static Result<JzHeader> read(std::span<const std::uint8_t> stored, const JzDictionary& dict);
  static Result<JzHeader> read_for_reader(std::span<const std::uint8_t> stored,
                                          const JzDictionary& dict) {
    return read(stored, dict);
  }
};

// The decompressed length the chunks add up to.
Result<std::uint64_t> jz_scan_length(const JzDictionary& dict,
                                     std::span<const std::uint8_t> chunks);

class JzDecoder {
 public:
  explicit JzDecoder(JzHeader header) : header_(std::move(header)) {}

  const JzHeader& header() const { return header_; }
  bool finished() const { return finished_; }

  // Decompresses the whole value, appending it to `out`; later calls do nothing. On failure the
  // length of `out` is unchanged.
  Result<void> read_value(std::vector<std::uint8_t>& out);
  Result<void> read_value(std::string& out);
  // Decompresses into `out` (which must hold the whole value); the length on the first call,
  // 0 afterwards.
  Result<std::size_t> read_for_reader(std::span<std::uint8_t> out);

 private:
  Result<void> decode_into(std::uint8_t* out, std::size_t room);
  JzHeader header_;
  bool finished_ = false;
};

// Decodes one stored value, appending the text to `out`.
Result<void> jz_decode(std::span<const std::uint8_t> stored, const JzDictionary& dict,
                       std::vector<std::uint8_t>& out);
// Decodes one stored value into the start of `buffer`, which only grows, by the bytes the value
// and the decoder's fixed copies need, and is never cleared: the bytes past the value are left
// as they are. The value's length; the errors of JzHeader::read and JzDecoder::read_value.
Result<std::size_t> jz_decode_reusing(std::span<const std::uint8_t> stored,
                                      const JzDictionary& dict, std::vector<std::uint8_t>& buffer);

// The encoder's plan for one value: which pieces become references, and the exact stored size.
class JzPlan {
 public:
  struct Chunk {
    bool reference;
    std::uint64_t a;  // inline: start offset; reference: fragment offset
    std::uint64_t b;  // inline: end offset
  };

  static JzPlan build(const JzDictionary& dict, std::span<const std::uint8_t> text);
  // The same, observing every piece with the trainer (whose lock the caller holds) first.
  static JzPlan build_training(const JzDictionary& dict, DictionaryTrainer& trainer,
                               std::span<const std::uint8_t> text);
  static JzPlan build_training(const JzFinder& finder, DictionaryTrainer& trainer,
                               std::span<const std::uint8_t> text);

  std::size_t size() const { return size_; }
  std::uint32_t crc() const { return crc_; }
  const std::vector<Chunk>& chunks() const { return chunks_; }
  bool written() const { return written_; }

  // Writes the stored form into `out` (at least size() bytes); a second call returns 0.
  Result<std::size_t> write(std::span<std::uint8_t> out);

 private:
  template <class Find, class Observe>
  static JzPlan build_with(bool can_match, Find&& find, std::span<const std::uint8_t> text,
                           Observe&& observe);
  std::vector<Chunk> chunks_;
  std::span<const std::uint8_t> text_;
  std::size_t size_ = 0;
  std::uint32_t crc_ = 0;
  bool written_ = false;
};

// Encodes one value, appending the stored form to `out`; the count appended.
Result<std::size_t> jz_encode(const JzDictionary& dict, std::span<const std::uint8_t> text,
                              std::vector<std::uint8_t>& out);
// The same through the flat table of the dictionary (the same bytes, fewer steps a piece).
Result<std::size_t> jz_encode(const JzFinder& finder, std::span<const std::uint8_t> text,
                              std::vector<std::uint8_t>& out);

// ---- piece cutting ----

namespace jz_detail {
// What a cut carries from one block of text to the next.
struct CutState {
  bool in_string = false;
  bool escaped = false;  // the block ended on a backslash inside a string
};
inline constexpr std::size_t kCutBlock = 64;
// Bit i set when byte i of the block p[0..len) (len at most kCutBlock) is a comma outside a string;
// `state` is the string state before the block on entry and after it on return.
std::uint64_t piece_ends(const std::uint8_t* p, std::size_t len, CutState& state);
}  // namespace jz_detail

template <class F>
void jz_for_each_piece(std::span<const std::uint8_t> text, F&& piece) {
  const std::uint8_t* p = text.data();
  const std::size_t n = text.size();
  jz_detail::CutState state;
  std::size_t start = 0;
  for (std::size_t base = 0; base < n; base += jz_detail::kCutBlock) {
    std::uint64_t ends =
        jz_detail::piece_ends(p + base, std::min(jz_detail::kCutBlock, n - base), state);
    while (ends != 0) {
      const std::size_t e = base + static_cast<std::size_t>(__builtin_ctzll(ends)) + 1;
      piece(start, e);
      start = e;
      ends &= ends - 1;
    }
  }
  if (start < n) piece(start, n);
}

}  // namespace oskel::bytes
