#pragma once

// The dictionary trainer: counts the pieces of the records a store writes and, when a new file is
// started with the jz1 scheme, writes the best of them as that file's dictionary.
//
// A piece is pending until it has been seen `promote_after` times, then promoted with a count.
// Memory is bounded: above `capacity` pending entries the pending ones are pruned to half (keeping
// those seen at least twice), and above `capacity` promoted entries the promoted ones are cut to
// the best half by score. Old sightings fade: when `observed` passes 335,544,320 bytes it and
// every promoted count are halved.
//
// A trainer is shared by the writers of a store feature; `SharedDictionaryTrainer` pairs it with
// the mutex that every use holds (one record, or one dictionary, per lock hold).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/std/error.h"

namespace oskel::bytes {

class DictionaryTrainer {
 public:
  struct Entry {
    bool promoted = false;
    std::uint16_t sightings = 0;  // pending
    std::uint32_t count = 0;      // promoted
    std::uint32_t hash = 0;       // promoted
    std::uint32_t length = 0;     // promoted
  };

  std::size_t min_len = 10;
  std::size_t capacity = 10000;
  double retain = 0.5;
  double length_exponent = 1.0;
  double count_exponent = 1.0;
  std::uint16_t promote_after = 4;
  std::uint16_t length_cap = 1024;
  std::uint16_t count_cap = 65535;

  // Counts one sighting of a piece.
  void observe(std::span<const std::uint8_t> piece);
  void observe(std::string_view piece) {
    observe(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
  }
  // Cuts the text into pieces (as the jz1 encoder does) and observes each.
  void observe_text(std::span<const std::uint8_t> text);

  // A text's pieces worked out ahead, away from the trainer's lock: where each ends, and the map
  // hash of each piece a trainer with this `min_len` keys (min_len to 65,535 bytes long), in
  // order.
  struct CutText {
    std::size_t min_len = 0;
    std::span<const std::uint32_t> ends;
    std::span<const std::uint64_t> hashes;
  };
  // Appends the ends and hashes of `text`'s pieces for a trainer with `min_len`; false (nothing
  // appended) for a text too long for 32-bit ends.
  static bool cut_text(std::span<const std::uint8_t> text, std::size_t min_len,
                       std::vector<std::uint32_t>& ends, std::vector<std::uint64_t>& hashes);
  // Observes `text` as `observe_text` does, from its pieces as `cut_text` gave them; the state
  // after is the same. A cut for another `min_len` is ignored and the text cut again.
  void observe_cut_text(std::span<const std::uint8_t> text, const CutText& cut);

  // The share of observed bytes that promoted pieces cover, 0 to 100.
  std::uint64_t coverage() const;

  // The score of a promoted entry of length n and count k with count scale s, and its density.
  std::uint64_t score(std::uint64_t n, std::uint64_t k, double scale = 1.0) const;
  static std::uint64_t density(std::uint64_t score, std::uint64_t n) {
    return score * 1024 / (n + 2);
  }

  std::size_t pending() const { return pending_; }
  std::size_t promoted() const { return promoted_; }
  std::uint64_t observed() const { return observed_; }
  const Entry* find(std::string_view piece) const;
  std::size_t entry_count() const { return map_.size(); }

 private:
  friend Result<std::size_t> write_dictionary(const DictionaryTrainer&, std::uint64_t,
                                              std::uint64_t, std::vector<std::uint8_t>&);
  // The two halves of `observe`: the observed bytes (with their fading), and the sighting of a
  // piece the map keys, whose hash is given.
  void count_observed(std::uint64_t n);
  void observe_keyed(std::string_view key, std::uint64_t hash);
  bool keyed(std::uint64_t n) const { return n <= 65535 && n >= min_len; }
  void reselect_promoted();
  void prune_pending();
  // Moves the long keys into a fresh store when erased ones hold most of the current one; `live`
  // is the bytes of the long keys in the map.
  void compact_long_pieces(std::size_t live);

  // A piece's bytes with their map hash, computed once per observation. Most pieces that the
  // trainer sees once and prunes again (unique values) fit the inline room; longer ones point
  // into the trainer's long-piece store, so neither kind allocates or frees on its own and a key
  // is copied as plain bytes.
  class Key {
   public:
    static constexpr std::size_t kInline = 36;
    // Bytes longer than kInline must lie in storage that outlives the key.
    Key(std::string_view bytes, std::uint64_t hash)
        : hash_(hash), size_(static_cast<std::uint32_t>(bytes.size())) {
      if (size_ > kInline) {
        far_ = bytes.data();
      } else if (size_ != 0) {
        copy_short(inline_, bytes.data(), size_);
      }
    }
    std::string_view view() const { return {size_ > kInline ? far_ : inline_, size_}; }
    std::uint64_t hash() const { return hash_; }
    bool is_far() const { return size_ > kInline; }
    // Points a long key at a copy of its bytes; its hash and equality are unchanged.
    void relocate(const char* to) const { far_ = to; }

   private:
    // Copies n bytes (1 to kInline) by a few overlapping fixed-width moves, not a library call.
    static void copy_short(char* to, const char* from, std::size_t n) {
      if (n >= 16) {
        std::memcpy(to, from, 16);
        if (n > 32) std::memcpy(to + 16, from + 16, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
      } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
      } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
      } else {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
      }
    }
    std::uint64_t hash_;
    std::uint32_t size_;
    union {
      char inline_[kInline];
      mutable const char* far_;
    };
  };
  // The bytes of long keys, kept in large blocks. Erased keys leave their bytes behind until the
  // store is compacted after a prune or a reselection.
  class LongPieces {
   public:
    const char* copy(std::string_view bytes);
    std::size_t allocated() const { return allocated_; }

   private:
    static constexpr std::size_t kBlock = 256 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0, room_ = 0, allocated_ = 0;
  };
  // A lookup by bytes whose hash is already known.
  struct Probe {
    std::string_view bytes;
    std::uint64_t hash;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const noexcept { return k.hash(); }
    std::size_t operator()(const Probe& p) const noexcept { return p.hash; }
    std::size_t operator()(std::string_view s) const noexcept { return of(s); }
    static std::uint64_t of(std::string_view s) noexcept;
  };
  struct Eq {
    using is_transparent = void;
    static std::string_view bytes(const Key& k) { return k.view(); }
    static std::string_view bytes(const Probe& p) { return p.bytes; }
    static std::string_view bytes(std::string_view s) { return s; }
    template <class A, class B>
    [[gnu::always_inline]] bool operator()(const A& a, const B& b) const noexcept {
      return same(bytes(a), bytes(b));
    }
    // Equality of two pieces; those of up to 32 bytes, nearly all, by a few overlapping loads
    // instead of a library call per probe that meets its key.
    [[gnu::always_inline]] static bool same(std::string_view a, std::string_view b) noexcept {
      const std::size_t n = a.size();
      if (n != b.size()) return false;
      const char* x = a.data();
      const char* y = b.data();
      const auto word = [](const char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
      };
      const auto half = [](const char* p) {
        std::uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
      };
      if (n > 32) return std::memcmp(x, y, n) == 0;
      if (n > 16) {
        return ((word(x) ^ word(y)) | (word(x + 8) ^ word(y + 8)) |
                (word(x + n - 16) ^ word(y + n - 16)) | (word(x + n - 8) ^ word(y + n - 8))) == 0;
      }
      if (n >= 8) return ((word(x) ^ word(y)) | (word(x + n - 8) ^ word(y + n - 8))) == 0;
      if (n >= 4) return ((half(x) ^ half(y)) | (half(x + n - 4) ^ half(y + n - 4))) == 0;
      return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
    }
  };
  using Map = boost::unordered_flat_map<Key, Entry, Hash, Eq>;
  // Another sighting of the piece at `it` (of the bytes `key`): counted, or promoted.
  void sighted(Map::iterator it, std::string_view key);

  Map map_;
  LongPieces long_pieces_;
  std::size_t pending_ = 0;
  std::size_t promoted_ = 0;
  std::uint64_t observed_ = 0;
};

inline constexpr std::uint64_t kTrainerObservedHalvingPoint = 0x14000000;

// Appends a dictionary blob built from the trainer's promoted pieces, in decreasing density, until
// the fragment region exceeds `max_fragment_bytes` (clamped to 0xFFFFFFFF). With an expected file
// size E > 0, counts are scaled by E / observed (when below 1) and zero-score pieces are left out.
// The count of bytes appended.
Result<std::size_t> write_dictionary(const DictionaryTrainer& trainer,
                                     std::uint64_t max_fragment_bytes, std::uint64_t expected_size,
                                     std::vector<std::uint8_t>& out);

// A trainer with the mutex its users hold.
struct SharedDictionaryTrainer {
  std::mutex mutex;
  DictionaryTrainer trainer;
};

// The file-level settings that go with a trainer: below the minimum estimated file size or the
// minimum coverage a new file is written without a dictionary; otherwise its dictionary may take
// `dictionary_percent` of the estimated file size, and `use_expected_size` passes that size to
// `write_dictionary` (count scaling and zero-score filter).
struct JzFileSettings {
  std::uint64_t min_file_size = 0x100000;
  std::uint64_t min_coverage = 10;
  std::uint64_t dictionary_percent = 10;
  bool use_expected_size = false;
};

struct TrainerWithSettings {
  std::shared_ptr<SharedDictionaryTrainer> trainer;
  JzFileSettings settings;
};

// A new trainer with the default constants; `expected_size_flag` selects the 30% dictionary with
// the expected size passed on, else 10% without it.
TrainerWithSettings make_dictionary_trainer(bool expected_size_flag);

}  // namespace oskel::bytes
