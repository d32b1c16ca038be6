#pragma once

// The set of key tuples a distinct stage, a distinct count or a distinct chunk consumer has seen.
// A key is a run of optional values (an absent value is a legal component, unlike any present
// one); two keys are one when they have the same length and, position by position, both are
// absent or both are present and `Value::eq` (so the decimals 1 and 1.0 are one key, while number
// texts compare by their bytes). Lookups take a borrowed key, such as a scratch row of views; only
// a new key is copied, into an owned list (inline up to three values). Keys come from documents,
// so the hash carries the per-process random seed of the grouping keys. The set only grows.
//
// One-value keys that are strings, the common distinct over a text member, are kept apart: a
// string equals only a string with the same bytes, so those keys are their bytes, copied into
// their table slot when short and into blocks the set owns otherwise (no allocation per key),
// beside their hashes.

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <span>
#include <utility>
#include <vector>

#include "oskel/runtime/zeroed_block.h"
#include "oskel/std/platform/random.h"
#include "oskel/value/functions/inline_list.h"
#include "oskel/value/value/text_hash.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

class KeyTupleSet {
 public:
  // Whether an equal key is stored.
  bool contains(std::span<const Value> key) const {
    if (is_text_key(key)) return texts_.contains(key[0].as_str());
    return set_.contains(Probe{key, hash(key), &keys_});
  }
  // True when an equal key was already stored (the set is unchanged); otherwise stores an owned
  // copy of `key` and answers false. The caller keeps its key either way. One hash per call.
  bool insert_if_absent(std::span<const Value> key) {
    if (is_text_key(key)) return texts_.insert_if_absent(key[0].as_str());
    const std::uint64_t h = hash(key);
    if (set_.contains(Probe{key, h, &keys_})) return true;
    store(h, InlineList::owned_copy_of(key));
    return false;
  }
  // As insert_if_absent, but takes the values of a new key over instead of copying them; they
  // must already be independent of any buffer. Values of a key already stored stay with the
  // caller, and so does a one-value string key (its bytes are copied).
  bool insert_owned_if_absent(std::span<Value> key) {
    std::span<const Value> view(key);
    if (is_text_key(view)) return texts_.insert_if_absent(view[0].as_str());
    const std::uint64_t h = hash(view);
    if (set_.contains(Probe{view, h, &keys_})) return true;
    store(h, InlineList::from(key));
    return false;
  }
  std::size_t size() const { return keys_.size() + texts_.size(); }
  // An independent copy of every stored key.
  KeyTupleSet clone() const {
    KeyTupleSet copy;
    copy.keys_.reserve(keys_.size());
    for (const InlineList& k : keys_) copy.keys_.push_back(InlineList::owned_copy_of(k.as_slice()));
    copy.set_ = set_;
    copy.texts_ = texts_.clone();
    return copy;
  }

 private:
  static bool is_text_key(std::span<const Value> key) {
    return key.size() == 1 && key[0].is_string();
  }

 public:
  // The one-value string keys: each text once, in its slot or in blocks of the set, with its hash
  // beside it.
  class TextKeys {
   public:
    TextKeys() = default;
    TextKeys(TextKeys&& other) noexcept { swap(other); }
    TextKeys& operator=(TextKeys&& other) noexcept {
      TextKeys(std::move(other)).swap(*this);
      return *this;
    }
    void swap(TextKeys& other) noexcept {
      block_.swap(other.block_);
      std::swap(slots_, other.slots_);
      std::swap(mask_, other.mask_);
      std::swap(extent_, other.extent_);
      std::swap(size_, other.size_);
      blocks_.swap(other.blocks_);
      std::swap(free_, other.free_);
      std::swap(free_size_, other.free_size_);
    }
    // A text of up to `kInline` bytes lies in its slot, so finding it reads one place; a longer
    // one is a copy in the set's blocks.
    static constexpr std::size_t kInline = 23;

    // A text of up to `kInline` bytes as its slot holds it: its bytes, zero past its end, and
    // its size. Two short texts are one exactly when these 24 bytes are the same, so a probe
    // compares and a new text is stored by whole words.
    struct ShortText {
      char bytes[kInline];
      std::uint8_t tag;  // the size of a short text, kLong for a copy
      static constexpr std::uint8_t kLong = 0xFF;
      // `text` must be at most `kInline` bytes long.
      static ShortText of(std::string_view text) {
        ShortText t;
        std::memset(&t, 0, sizeof t);
        copy_short(t.bytes, text.data(), text.size());
        t.tag = static_cast<std::uint8_t>(text.size());
        return t;
      }
      bool operator==(const ShortText& other) const {
        std::uint64_t a[3];
        std::uint64_t b[3];
        std::memcpy(a, this, sizeof a);
        std::memcpy(b, &other, sizeof b);
        return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2])) == 0;
      }
    };
    static_assert(sizeof(ShortText) == 24);

    // The hash of a short text, from the three words of its slot form (its size among them):
    // far fewer steps than hashing its bytes, for the texts hashed on every row. Never 0.
    static std::uint64_t hash(const ShortText& text) {
      using text_hash_detail::fold_multiply;
      std::uint64_t w[3];
      std::memcpy(w, &text, sizeof w);
      const std::uint64_t seed = platform::process_hash_seed();
      const std::uint64_t h = fold_multiply(fold_multiply(w[0] ^ seed ^ 0xe7037ed1a0b428dbULL,
                                                          w[1] ^ 0x8ebc6af09c88c6e3ULL),
                                            w[2] ^ seed ^ 0x589965cc75374cc3ULL);
      return h == 0 ? 1 : h;
    }

    bool contains(std::string_view text) const { return find(text, hash(text)) != nullptr; }
    bool insert_if_absent(std::string_view text) {
      if (text.size() > kInline) return insert_hashed(text, hash(text));
      const ShortText slot = ShortText::of(text);
      return insert_short(slot, hash(slot));
    }
    // As insert_if_absent, with the text's `hash` computed beforehand.
    bool insert_hashed(std::string_view text, std::uint64_t h);
    // As insert_hashed, for a short text in its slot form.
    bool insert_short(const ShortText& text, std::uint64_t h);
    // Asks for the place where a text of hash `h` would be probed first, ahead of its insert.
    void prefetch(std::uint64_t h) const {
      if (slots_ != nullptr) __builtin_prefetch(&slots_[h & mask_]);
    }
    std::size_t size() const { return size_; }
    TextKeys clone() const;
    // Never 0, the mark of an empty slot. A short text hashes as its slot form does.
    static std::uint64_t hash(std::string_view text);

   private:
    // Half a cache line, aligned to its size, so a probe that finds its text in the first slot
    // reads one line.
    struct alignas(32) Slot {
      std::uint64_t hash;  // 0: empty
      // The text when short; otherwise (tagged kLong) the address and the size of its copy.
      ShortText key;
      std::string_view text() const {
        if (key.tag != ShortText::kLong) return std::string_view(key.bytes, key.tag);
        const char* data;
        std::size_t size;
        std::memcpy(&data, key.bytes, sizeof data);
        std::memcpy(&size, key.bytes + sizeof data, sizeof size);
        return std::string_view(data, size);
      }
    };
    static_assert(sizeof(Slot) == 32);
    // The homes of a first table, and the places past the homes added at a time.
    static constexpr std::size_t kFirstHomes = 16;
    static constexpr std::size_t kPastHomes = 64;
    const Slot* find(std::string_view text, std::uint64_t h) const;
    void grow();
    // Puts a slot taken out of the table back, at the first free place from its home.
    void place(const Slot& s);
    // Makes room past the last slot, so that the last one stays free.
    void lengthen();
    std::size_t homes() const { return slots_ == nullptr ? 0 : mask_ + 1; }
    // Copies `n` bytes (at most `kInline`) by whole words where it can, without reading past
    // them.
    static void copy_short(char* out, const char* in, std::size_t n) {
      if (n >= 16) {
        std::memcpy(out, in, 16);
        std::memcpy(out + n - 8, in + n - 8, 8);
      } else if (n >= 8) {
        std::memcpy(out, in, 8);
        std::memcpy(out + n - 8, in + n - 8, 8);
      } else if (n >= 4) {
        std::memcpy(out, in, 4);
        std::memcpy(out + n - 4, in + n - 4, 4);
      } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
      }
    }
    // A copy of the bytes in the set's blocks.
    const char* keep(std::string_view text);
    static void set_long(Slot& slot, const char* data, std::size_t size);

    // Open addressing with linear probing, at most three quarters of the home places full. A
    // probe runs on from its home without wrapping to the start: the places past the last home
    // take the runs that pass it, and the table's very last place is always free, so every probe
    // ends. The table doubles in place (its block grows at its end and the slots are moved within
    // it), so a growth faults in only the new half. Large tables are read at random places; their
    // block is in huge pages, which spare a translation miss on nearly every probe.
    runtime::ZeroedBlock block_;
    Slot* slots_ = nullptr;   // the block's
    std::size_t mask_ = 0;    // the home places less one
    std::size_t extent_ = 0;  // the places, the homes and those past them
    std::size_t size_ = 0;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;
    std::size_t free_size_ = 0;
  };

  // The one-value string keys, for callers that hash and prefetch ahead of their inserts.
  TextKeys& text_keys() { return texts_; }

 private:
  // The table holds only a key's hash and its place among the stored keys, so a probe walks
  // 16-byte slots instead of whole key lists; the keys themselves are read only to confirm a
  // hash match. No two slots hold equal keys (a key is stored only after a failed lookup), so
  // slots compare by place.
  struct Slot {
    std::uint64_t hash;
    std::uint32_t index;
  };
  struct Probe {
    std::span<const Value> key;
    std::uint64_t hash;
    const std::vector<InlineList>* keys;
  };
  struct Hash {
    using is_transparent = void;
    // The hash is already mixed with the per-process seed and spreads every bit.
    using is_avalanching = void;
    std::size_t operator()(const Slot& s) const { return s.hash; }
    std::size_t operator()(const Probe& p) const { return p.hash; }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(const Slot& a, const Slot& b) const { return a.index == b.index; }
    bool operator()(const Probe& a, const Slot& b) const {
      return a.hash == b.hash && InlineList::slices_equal(a.key, (*a.keys)[b.index].as_slice());
    }
    bool operator()(const Slot& a, const Probe& b) const { return (*this)(b, a); }
  };

  static std::uint64_t hash(std::span<const Value> key);
  void store(std::uint64_t hash, InlineList key);

  std::vector<InlineList> keys_;
  boost::unordered_flat_set<Slot, Hash, Eq> set_;
  TextKeys texts_;
};

}  // namespace oskel::value
