#pragma once

// An opened index set file, shared read-only between readers, and its lookups.
//
// Current form (file identifier kind 8): the 8-byte identifier, then frames back to back to the
// end of the file, all integers little-endian:
//   16-byte index id, u32 kind tag, u32 CRC-32C of the body, u32 body length L, L body bytes
// Old form (kind 7, read only): one serialised map: u64 entry count, per entry a 16-byte index id
// and a u32 variant: 0 no page, 1 every page, 2 page bits (u64 byte count, the bytes, u64 bit
// count).
//
// Opening reads the frame headers only. Each body's CRC is checked at the first lookup that
// reads it and the verdict kept, so a torn or flipped body answers "every page" rather than
// hiding hits; a lookup never fails outwards: a failure counts INDEX_SET_LOOKUP_FAILED and
// answers `AllPages`.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/bytes/persistent/hit_selection.h"
#include "oskel/bytes/persistent/index_set/index_kind.h"
#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// A frame's header: the id (16 bytes), the kind's tag (u32), the CRC-32C of the body (u32) and
// the body's length (u32); the body follows.
inline constexpr std::uint64_t kIndexSetFrameHeader = 28;
inline constexpr std::uint64_t kIndexSetFrameCrcOffset = 20;

class IndexSet;

// One lookup operation's view of an index set: the span size and what it answered.
struct IndexSetLookupContext {
  const IndexSet* set = nullptr;
  std::uint64_t span_size = 0;
  std::uint64_t answered = 0;  // lookups whose id the set holds
  std::uint64_t missing = 0;   // lookups whose id it does not
};

// The kernel model's record of one index set file.
struct IndexSetModel {
  FileId file_id;
  std::filesystem::path path;
  Schema schema = Schema::Stream;

  // "IndexSetModel { file_id: 1, path: \"a.index\", schema: Stream }".
  std::string text() const;
  friend bool operator==(const IndexSetModel&, const IndexSetModel&) = default;
};

class IndexSet {
 public:
  // Reads the frame headers of `bytes` (the whole file). `owner` keeps the bytes alive (the
  // mapping) for as long as the set lives.
  static Result<std::shared_ptr<const IndexSet>, IndexSetError> open(
      std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner = {});

  // Maps the file and opens it as the live set does: counts INDEX_SET_OPEN on success; a failure
  // to map is `FileOpen` naming the path, and after a failed open the mapping is dropped.
  static Result<std::shared_ptr<const IndexSet>, IndexSetError> open_file(
      const std::filesystem::path& path);

  HitSelection lookup(IndexSetLookupContext& ctx, const IndexId& id,
                      std::span<const std::uint8_t> term) const;

  std::size_t index_count() const { return by_id_.size(); }

  // One index of the set as its table lists it: the body's byte range in the file (both 0 in
  // the old form, which has no frames).
  struct TableEntry {
    IndexId id{};
    IndexKind kind = IndexKind::Bitmap;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  // Every index in table order (the order of first appearance in the file).
  std::vector<TableEntry> table() const;
  bool contains(const IndexId& id) const { return by_id_.contains(id); }
  bool legacy() const { return legacy_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  IndexSet(const IndexSet&) = delete;
  IndexSet& operator=(const IndexSet&) = delete;

 private:
  struct Entry {
    IndexId id{};
    IndexKind kind = IndexKind::Bitmap;
    IndexKindLookup reader = nullptr;
    std::uint64_t start = 0;  // body range in the file
    std::uint64_t end = 0;
    std::uint32_t crc = 0;
    HitSelection stored = HitSelection::all_pages();  // the old form's answer
  };
  struct IdHash {
    std::uint64_t seed;
    std::size_t operator()(const IndexId& id) const;
  };
  enum : std::uint8_t { kUnchecked = 0, kCrcGood = 1, kCrcBad = 2 };

  IndexSet() : by_id_(0, IdHash{0}) {}
  Result<HitSelection, IndexSetError> lookup_entry(const Entry& e, std::size_t slot,
                                                   std::uint64_t span_size,
                                                   std::span<const std::uint8_t> term) const;

  std::span<const std::uint8_t> bytes_;
  std::shared_ptr<const void> owner_;
  bool legacy_ = false;
  std::vector<Entry> entries_;
  boost::unordered_flat_map<IndexId, std::size_t, IdHash> by_id_;
  // One CRC verdict per entry, set by the first lookup that reads the body.
  std::unique_ptr<std::atomic<std::uint8_t>[]> verdicts_;
};

// Combining the answers of a predicate tree over index lookups: "or" unites (`AllPages` absorbs,
// `NoHits` is neutral, page sets are OR-ed), "and" intersects (`NoHits` absorbs, `AllPages` is
// neutral, page sets are AND-ed; an intersection with no page left is `NoHits`). Page sets of
// different lengths cannot be combined page by page and give `AllPages`, which is always safe.
HitSelection or_selections(const HitSelection& a, const HitSelection& b);
HitSelection and_selections(const HitSelection& a, const HitSelection& b);

// The word-wise loops behind them: out[i] = a[i] | b[i] / a[i] & b[i] (equal lengths). The AND
// returns whether any bit is left. They use AVX2 where the processor has it (OSKEL_FORCE_SCALAR=1
// forces the baseline path); `combine_page_words` runs a chosen path, for tests of both.
void or_page_words(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                   std::span<std::uint32_t> out);
bool and_page_words(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                    std::span<std::uint32_t> out);
bool combine_page_words(bool and_op, bool avx2, std::span<const std::uint32_t> a,
                        std::span<const std::uint32_t> b, std::span<std::uint32_t> out);
bool page_words_avx2_available();

}  // namespace oskel::bytes
