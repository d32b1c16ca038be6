#pragma once

// A read of a key-value store: a share of one snapshot and a read-only mapped view of the file
// prefix that the snapshot covers. It sees exactly the transactions completed when it was made,
// however the store changes afterwards (a checkpoint may even delete the file: the view stays
// valid). A reader may move to another thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/key_value_store/snapshot.h"
#include "oskel/std/error.h"
#include "oskel/std/platform/mapped_region.h"

namespace oskel::bytes {

using KeyValueReaderCounter = std::shared_ptr<std::atomic<std::int64_t>>;

class KeyValueReader {
 public:
  // Maps the snapshot's file prefix [0, applied); kFileOpen with the path on failure (also when
  // the file is now shorter). Counts the reader.
  static Result<KeyValueReader> open(std::shared_ptr<const KeyValueSnapshot> snapshot,
                                     KeyValueReaderCounter counter);

  KeyValueReader(KeyValueReader&& other) noexcept = default;
  KeyValueReader& operator=(KeyValueReader&& other) noexcept;
  KeyValueReader(const KeyValueReader&) = delete;
  KeyValueReader& operator=(const KeyValueReader&) = delete;
  ~KeyValueReader();

  const KeyValueSnapshot& snapshot() const { return *snapshot_; }
  const std::shared_ptr<const KeyValueSnapshot>& snapshot_share() const { return snapshot_; }
  const std::filesystem::path& path() const { return snapshot_->path; }

  // The meta records' bytes, or an empty slice when the file has none.
  std::span<const std::uint8_t> meta_bytes() const;
  // The current value of a key, or none.
  std::optional<std::span<const std::uint8_t>> get(const StoreKey& key) const;
  std::optional<std::span<const std::uint8_t>> get(std::string_view key) const {
    return get(StoreKey::from_bytes(key));
  }
  // The bytes at a location found while walking the snapshot's map.
  std::span<const std::uint8_t> value_at(const ValueLocation& location) const;

  // The same bytes as a payload source for the record decoders; the reader's `path()` names the
  // file in their error messages.
  std::optional<ChunkedPayload> get_payload(const StoreKey& key) const {
    auto v = get(key);
    if (!v) return std::nullopt;
    return ChunkedPayload::whole(*v);
  }
  ChunkedPayload payload_at(const ValueLocation& location) const {
    return ChunkedPayload::whole(value_at(location));
  }

  // Every pair of the snapshot, in key order, with owned copies of the values.
  std::map<StoreKey, Bytes> load_all() const;

 private:
  KeyValueReader(std::shared_ptr<const KeyValueSnapshot> s, KeyValueReaderCounter c,
                 platform::MappedRegion view)
      : snapshot_(std::move(s)), counter_(std::move(c)), view_(std::move(view)) {}
  void release() noexcept;

  std::shared_ptr<const KeyValueSnapshot> snapshot_;
  KeyValueReaderCounter counter_;
  platform::MappedRegion view_;
};

}  // namespace oskel::bytes
