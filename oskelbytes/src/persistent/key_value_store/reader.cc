/*
 * Reads the values of one snapshot through a mapping of its file. Opening maps just the prefix
 * that the snapshot has applied, so records appended later stay out of view. Every read resolves a
 * location to a span, either in the mapping or in a memory block that the location holds. A reader
 * is counted in a shared counter from opening until it is released.
 */
#include "oskel/bytes/persistent/key_value_store/reader.h"

#include "oskel/bytes/persistent/key_value_store/error.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

Result<KeyValueReader> KeyValueReader::open(std::shared_ptr<const KeyValueSnapshot> snapshot,
                                            KeyValueReaderCounter counter) {
  auto view = platform::MappedRegion::map_file_prefix(snapshot->path, snapshot->applied);
  if (!view)
    return fail(KeyValueStoreError::file_open(snapshot->path.string(), std::move(view).error()));
  // Counted only after the mapping succeeded, so a failed open leaves nothing to undo.
  if (counter) counter->fetch_add(1, std::memory_order_relaxed);
  StoreMetrics::get().keyvalues_read.add();
  return KeyValueReader(std::move(snapshot), std::move(counter), std::move(*view));
}

void KeyValueReader::release() noexcept {
  if (counter_) {
    counter_->fetch_sub(1, std::memory_order_relaxed);
    // Dropping the counter makes a second release do nothing, so a reader is never subtracted
    // twice.
    counter_.reset();
  }
}

KeyValueReader& KeyValueReader::operator=(KeyValueReader&& other) noexcept {
  if (this != &other) {
    // This reader's own count has to be given back before its counter is overwritten.
    release();
    snapshot_ = std::move(other.snapshot_);
    counter_ = std::move(other.counter_);
    view_ = std::move(other.view_);
  }
  return *this;
}

KeyValueReader::~KeyValueReader() { release(); }

std::span<const std::uint8_t> KeyValueReader::meta_bytes() const {
  if (!snapshot_->meta) return {};
  return value_at(ValueLocation::in_file(*snapshot_->meta));
}

std::span<const std::uint8_t> KeyValueReader::value_at(const ValueLocation& location) const {
  const std::uint8_t* base;
  std::uint64_t size;
  if (location.memory) {
    base = location.memory->data();
    size = location.memory->size();
  } else {
    base = reinterpret_cast<const std::uint8_t*>(view_.data());
    size = view_.size();
  }
  // The order of the two ends is checked as well as the upper limit, because a reversed range
  // would make the size wrap around.
  if (location.range.start > location.range.end || location.range.end > size)
    panic("a value location lies outside the key-value store view");
  if (location.range.start == location.range.end) return {};
  return {base + location.range.start, static_cast<std::size_t>(location.range.size())};
}

// An absent key gives nullopt, while a key with an empty value gives an empty span.
std::optional<std::span<const std::uint8_t>> KeyValueReader::get(const StoreKey& key) const {
  const ValueLocation* location = snapshot_->entries.lookup(key);
  if (location == nullptr) return std::nullopt;
  return value_at(*location);
}

std::map<StoreKey, Bytes> KeyValueReader::load_all() const {
  std::map<StoreKey, Bytes> out;
  for (const auto& [key, loc] : snapshot_->entries) {
    auto v = value_at(loc);
    // Entries are visited in key order, so the end is the right hint for each insertion.
    out.emplace_hint(out.end(), key, Bytes(v.begin(), v.end()));
  }
  return out;
}

}  // namespace oskel::bytes
