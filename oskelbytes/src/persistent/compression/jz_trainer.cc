/*
 * Learns which text pieces recur and writes the best of them out as a dictionary. Pieces enter one
 * map through the observe functions: a new piece is pending until enough sightings promote it, and
 * from then on it has a count and a length to score by. When either group outgrows capacity, a
 * prune or a reselection thins it, after which the store behind the long keys may be compacted.
 * write_dictionary reads only promoted entries and leaves the trainer unchanged.
 */
#include "oskel/bytes/persistent/compression/jz_trainer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "oskel/bytes/persistent/compression/jz.h"
#include "oskel/bytes/persistent/diskmap.h"
#include "oskel/std/endian.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/platform/random.h"
#include "oskel/std/murmur3.h"
#include "oskel/std/panic.h"
#include "oskel/std/saturate.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// The n + 2 taken off is what write_dictionary spends on a fragment: its bytes and a two-byte
// length. A 10-byte piece therefore costs 12. Length counts only beyond 6 bytes and up to
// length_cap.
std::uint64_t DictionaryTrainer::score(std::uint64_t n, std::uint64_t k, double scale) const {
  const double a = std::pow(
      std::max<double>(double(std::min<std::uint64_t>(length_cap, n)) - 6.0, 0.0), length_exponent);
  const double b = std::pow(std::min<double>(double(k) * scale, double(count_cap)), count_exponent);
  return saturate_to_u64(a * b - double(n + 2));
}

namespace {
// Pieces come from ingested documents: the trainer's map is keyed with a per-process random seed.
std::uint64_t process_seed() { return platform::process_hash_seed(); }
}  // namespace

// The map hash of the n bytes at p; the cutters fetch the seed once a text.
[[gnu::always_inline]] inline std::uint64_t piece_hash(const char* p, std::size_t n,
                                                       std::uint64_t seed) {
  return XXH3_64bits_withSeed(p, n, seed);
}

// Has to give the same value as piece_hash with the process seed, because observe_text and
// cut_text compute hashes that way for the same map.
std::uint64_t DictionaryTrainer::Hash::of(std::string_view s) noexcept {
  return piece_hash(s.data(), s.size(), process_seed());
}

const char* DictionaryTrainer::LongPieces::copy(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (n > room_) {
    // A piece longer than kBlock gets a block of its own size. Whatever room the previous block
    // had left is abandoned but still counted in allocated_.
    const std::size_t size = std::max(kBlock, n);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    allocated_ += size;
    used_ = 0;
    room_ = size;
  }
  char* to = blocks_.back().get() + used_;
  std::memcpy(to, bytes.data(), n);
  used_ += n;
  room_ -= n;
  return to;
}

namespace {
// The bytes of the long keys in a map.
template <class Map>
std::size_t far_bytes(const Map& map) {
  std::size_t live = 0;
  for (const auto& [k, e] : map)
    if (k.is_far()) live += k.view().size();
  return live;
}
}  // namespace

// live is the byte total of the long keys now in the map. With 3 MiB live, nothing is copied until
// the store has allocated more than 7 MiB.
void DictionaryTrainer::compact_long_pieces(std::size_t live) {
  // Compacting copies every live long key, so it waits until erased bytes are most of the store.
  if (long_pieces_.allocated() <= 2 * live + 4 * 256 * 1024) return;
  LongPieces fresh;
  for (const auto& [k, e] : map_)
    if (k.is_far()) k.relocate(fresh.copy(k.view()));
  // Frees the old blocks, so every far key must already point into fresh. Relocating leaves a
  // key's bytes the same, so its place in the map stays right.
  long_pieces_ = std::move(fresh);
}

// Also finds pending entries, so check promoted before relying on count or length. The pointer
// goes into the map and may dangle once a later observation prunes or reselects.
const DictionaryTrainer::Entry* DictionaryTrainer::find(std::string_view piece) const {
  auto it = map_.find(piece);
  return it == map_.end() ? nullptr : &it->second;
}

void DictionaryTrainer::count_observed(std::uint64_t n) {
  observed_ = saturating_add<std::uint64_t>(observed_, n);
  if (observed_ >= kTrainerObservedHalvingPoint) {
    // Total and promoted counts are halved together, which keeps coverage and the scale in
    // write_dictionary about the same. Counts round down, 7 to 3; pending sightings are left
    // alone.
    observed_ /= 2;
    for (auto& [k, e] : map_)
      if (e.promoted) e.count /= 2;
  }
}

void DictionaryTrainer::observe(std::span<const std::uint8_t> piece) {
  const std::uint64_t n = piece.size();
  // Counted before the keyed test: pieces that are never stored still belong to the total that
  // coverage divides by.
  count_observed(n);
  if (!keyed(n)) return;
  const std::string_view key(reinterpret_cast<const char*>(piece.data()), piece.size());
  observe_keyed(key, Hash::of(key));
}

[[gnu::always_inline]] inline void DictionaryTrainer::observe_keyed(std::string_view key,
                                                                    std::uint64_t hash) {
  const std::size_t n = key.size();
  // One hash per sighting: the probe carries it into the lookup and the insertion.
  const Probe probe{key, hash};
  auto it = map_.find(probe);
  if (it != map_.end()) {
    // Most sightings are of promoted pieces: those are counted here.
    Entry& e = it->second;
    if (!e.promoted) return sighted(it, key);
    if (e.count != 0xFFFFFFFFu) ++e.count;
    return;
  }
  // Runs before the insertion, so the new piece, with its single sighting, is not dropped at once.
  // The prune may rebuild the map, but the iterator found above is not used again.
  if (pending_ > capacity) prune_pending();
  Entry e;
  e.sightings = 1;
  // The caller's bytes need not outlive the call: a long key views a copy in long_pieces_, a short
  // one is built directly from the bytes.
  if (n > Key::kInline) {
    map_.emplace(Key(std::string_view(long_pieces_.copy(key), n), probe.hash), e);
  } else {
    map_.emplace(Key(key, probe.hash), e);
  }
  ++pending_;
}

// Only a repeat sighting gets here, so a piece is never promoted on its first, even if
// promote_after is 1.
void DictionaryTrainer::sighted(Map::iterator it, std::string_view key) {
  Entry& e = it->second;
  if (e.promoted) {
    if (e.count != 0xFFFFFFFFu) ++e.count;
    return;
  }
  if (e.sightings != 0xFFFF) ++e.sightings;
  if (e.sightings < promote_after) return;
  if (promoted_ > capacity) {
    // The hash is read while the iterator is still valid. The entry itself is still pending, and
    // reselection erases only promoted ones, so the second find succeeds.
    const Probe probe{key, it->first.hash()};
    reselect_promoted();
    it = map_.find(probe);  // the map was rebuilt
  }
  Entry& p = it->second;
  p.promoted = true;
  // Sightings made while pending carry over: a piece promoted on its third sighting starts with a
  // count of 3.
  p.count = p.sightings;
  // This hash goes into the written dictionary's hit map, so it uses a fixed seed of 0, unlike the
  // map hash, whose seed differs by process.
  p.hash = murmur3_x86_32(key.data(), key.size(), 0);
  p.length = static_cast<std::uint32_t>(key.size());
  --pending_;
  ++promoted_;
}

void DictionaryTrainer::observe_text(std::span<const std::uint8_t> text) {
  const char* const p = reinterpret_cast<const char*>(text.data());
  const std::uint64_t seed = process_seed();
  jz_for_each_piece(text, [&](std::size_t a, std::size_t e) {
    count_observed(e - a);
    if (keyed(e - a)) observe_keyed({p + a, e - a}, piece_hash(p + a, e - a, seed));
  });
}

// Flattened: the piece loop, the hash and the appends are a few steps each, taken for every piece.
[[gnu::flatten]] bool DictionaryTrainer::cut_text(std::span<const std::uint8_t> text,
                                                  std::size_t min_len,
                                                  std::vector<std::uint32_t>& ends,
                                                  std::vector<std::uint64_t>& hashes) {
  // Ends are kept as 32-bit offsets, so a longer text is refused before anything is appended.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  const char* const p = reinterpret_cast<const char*>(text.data());
  const std::uint64_t seed = process_seed();
  jz_for_each_piece(text, [&](std::size_t a, std::size_t e) {
    ends.push_back(static_cast<std::uint32_t>(e));
    // Only pieces of a storable length get a hash, so hashes can be shorter than ends. With
    // min_len 5, pieces of 3, 10 and 70000 bytes give three ends and one hash. This test must
    // agree with keyed, or observe_cut_text would pair pieces with the wrong hashes.
    if (e - a <= 65535 && e - a >= min_len) hashes.push_back(piece_hash(p + a, e - a, seed));
  });
  return true;
}

void DictionaryTrainer::observe_cut_text(std::span<const std::uint8_t> text, const CutText& cut) {
  // A cut made for another trainer, or of another text, is not used.
  const bool whole = cut.ends.empty() ? text.empty() : cut.ends.back() == text.size();
  if (cut.min_len != min_len || !whole) return observe_text(text);
  const char* const p = reinterpret_cast<const char*>(text.data());
  std::size_t a = 0;
  std::size_t h = 0;
  // The first comparison keeps the subtraction in the second from wrapping around.
  if (observed_ < kTrainerObservedHalvingPoint &&
      text.size() < kTrainerObservedHalvingPoint - observed_) {
    // No piece of the text reaches the halving point: the pieces' bytes, the text's, are counted
    // at once.
    observed_ += text.size();
    for (const std::uint32_t e : cut.ends) {
      if (keyed(e - a)) observe_keyed({p + a, e - a}, cut.hashes[h++]);
      a = e;
    }
    return;
  }
  // Near the halving point bytes are added piece by piece, so the halving falls at the same piece
  // as in observe_text.
  for (const std::uint32_t e : cut.ends) {
    count_observed(e - a);
    if (keyed(e - a)) observe_keyed({p + a, e - a}, cut.hashes[h++]);
    a = e;
  }
}

// Keeps the best capacity * retain promoted entries, using a heap whose top is the weakest kept so
// far. With capacity 1000 and retain 0.75, 750 survive. On equal scores the entry visited later
// wins.
void DictionaryTrainer::reselect_promoted() {
  struct Scored {
    std::uint64_t score;
    Key key;
    Entry entry;
  };
  const std::size_t keep = static_cast<std::size_t>(double(capacity) * retain);
  auto cmp = [](const Scored& a, const Scored& b) { return a.score > b.score; };  // min-heap
  std::priority_queue<Scored, std::vector<Scored>, decltype(cmp)> heap(cmp);
  for (const auto& [key, e] : map_) {
    if (!e.promoted) continue;
    Scored s{score(e.length, e.count), key, e};
    if (keep == 0) continue;
    if (heap.size() < keep) {
      heap.push(std::move(s));
    } else if (s.score >= heap.top().score) {
      heap.pop();
      heap.push(std::move(s));
    }
  }
  boost::unordered::erase_if(map_, [](const auto& kv) { return kv.second.promoted; });
  promoted_ = heap.size();
  while (!heap.empty()) {
    // Moving the key out of the top is harmless to the heap: pop orders by score alone, which is
    // not touched.
    Scored& s = const_cast<Scored&>(heap.top());
    map_.emplace(std::move(s.key), s.entry);
    heap.pop();
  }
  // Comes last, when all surviving keys are back in the map: compaction relocates only keys it
  // finds there, and one still in the heap would keep a pointer into freed blocks.
  compact_long_pieces(far_bytes(map_));
}

// Entries seen once all go, even if fewer than target remain. Those seen more often stay in the
// order the map is walked, not by rank, until target is reached.
void DictionaryTrainer::prune_pending() {
  const std::size_t target = static_cast<std::size_t>(double(pending_) * retain);
  std::size_t kept = 0;
  std::size_t live = 0;  // the long keys' bytes that stay
  boost::unordered::erase_if(map_, [&](const auto& kv) {
    const bool keep = kv.second.promoted || (kept < target && kv.second.sightings >= 2);
    if (!keep) return true;
    if (!kv.second.promoted) ++kept;
    if (kv.first.is_far()) live += kv.first.view().size();
    return false;
  });
  pending_ = kept;
  compact_long_pieces(live);
}

std::uint64_t DictionaryTrainer::coverage() const {
  if (observed_ == 0) return 0;
  // Count times length can fill 64 bits for a single entry, so the sum and the factor of 100 need
  // the wider type. A 20-byte piece counted 30 times in 1000 observed bytes gives 60.
  u128 covered = 0;
  for (const auto& [k, e] : map_)
    if (e.promoted) covered += static_cast<u128>(e.count) * e.length;
  const u128 pct = covered * 100 / observed_;
  return pct > 100 ? 100 : static_cast<std::uint64_t>(pct);
}

Result<std::size_t> write_dictionary(const DictionaryTrainer& trainer,
                                     std::uint64_t max_fragment_bytes, std::uint64_t expected_size,
                                     std::vector<std::uint8_t>& out) {
  const std::uint64_t limit = std::min<std::uint64_t>(max_fragment_bytes, 0xFFFFFFFFu);
  // Counts are only ever scaled down. With 1000 bytes observed and 200 expected, a count of 50 is
  // scored as 10.
  double scale = 1.0;
  if (expected_size > 0 && trainer.observed_ > 0) {
    const double s = double(expected_size) / double(trainer.observed_);
    if (s < 1.0) scale = s;
  }
  struct Pick {
    std::uint64_t density;
    std::uint64_t score;
    // Points into the trainer's map, which stays unmodified for the whole call.
    const DictionaryTrainer::Key* key;
    const DictionaryTrainer::Entry* entry;
  };
  auto cmp = [](const Pick& a, const Pick& b) { return a.density > b.density; };  // min-heap
  std::priority_queue<Pick, std::vector<Pick>, decltype(cmp)> heap(cmp);
  for (const auto& [key, e] : trainer.map_) {
    if (!e.promoted) continue;
    const std::uint64_t sc = trainer.score(e.length, e.count, scale);
    Pick p{DictionaryTrainer::density(sc, e.length), sc, &key, &e};
    if (heap.size() < trainer.capacity) {
      heap.push(p);
    } else if (trainer.capacity > 0 && p.density >= heap.top().density) {
      heap.pop();
      heap.push(p);
    }
  }
  std::vector<Pick> picks;
  picks.reserve(heap.size());
  while (!heap.empty()) {
    picks.push_back(heap.top());
    heap.pop();
  }
  std::reverse(picks.begin(), picks.end());  // highest density first

  const std::size_t before = out.size();
  auto hit_map = DiskMap4Builder::with_limit(trainer.promoted_ + 1);
  std::uint64_t offset = 0;
  for (const Pick& p : picks) {
    if (expected_size > 0 && p.score == 0) continue;
    // Tested before a fragment is written, so the last one may run past the limit: at limit 100
    // and offset 95, a 20-byte piece still goes in and ends at 117. Each recorded offset is at
    // most the limit and so fits 32 bits.
    if (offset > limit) break;
    const std::string_view bytes = p.key->view();
    if (bytes.size() > 65535) panic("fragment length overflow");
    put_le16(out, static_cast<std::uint16_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    // The offset is that of the fragment's length prefix, counted from where this dictionary
    // starts in out.
    hit_map.insert(p.entry->hash, static_cast<std::uint32_t>(offset));
    offset += bytes.size() + 2;
  }
  const std::size_t h = std::move(hit_map).write_to(out);
  if (h > 0xFFFFFFFFu) {
    // Takes the fragments and the hit map off again, so on this failure out is as the caller
    // passed it.
    out.resize(before);
    return fail(io_error(IoErrorKind::InvalidData,
                         "jz failed to computing dictionary hitmap length",
                         io_error(IoErrorKind::InvalidData, "the dictionary hitmap is too long"))
                    .with_detail(JzError{"computing dictionary hitmap length"}));
  }
  // The hit map's length closes the dictionary, after the fragments and the map, and is included
  // in the returned size.
  put_le32(out, static_cast<std::uint32_t>(h));
  return out.size() - before;
}

TrainerWithSettings make_dictionary_trainer(bool expected_size_flag) {
  TrainerWithSettings t;
  t.trainer = std::make_shared<SharedDictionaryTrainer>();
  t.settings.dictionary_percent = expected_size_flag ? 30 : 10;
  t.settings.use_expected_size = expected_size_flag;
  return t;
}

}  // namespace oskel::bytes
