#pragma once

// The in-memory view of a key-value store file: every live key and where its current value lies.
// A snapshot is shared with readers and never changed while another share exists: the store
// replaces it copy-on-write.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/frame.h"
#include "oskel/bytes/persistent/key_value_store/key.h"

namespace oskel::bytes {

// Where the current value of a key lies: a range of the file, or a range of a shared in-memory
// buffer (values of a legacy checkpoint record).
struct ValueLocation {
  ByteRange range;
  std::shared_ptr<const Bytes> memory;

  bool in_memory() const { return memory != nullptr; }
  static ValueLocation in_file(ByteRange r) { return {r, nullptr}; }
};

// One committed change, in order: a put with its value's location, or a delete.
struct KeyValueCommittedEntry {
  StoreKey key;
  std::optional<ValueLocation> put;  // none: delete

  static KeyValueCommittedEntry make_put(StoreKey k, ValueLocation l) {
    return {std::move(k), std::move(l)};
  }
  static KeyValueCommittedEntry make_delete(StoreKey k) { return {std::move(k), std::nullopt}; }
};

// The nodes of one snapshot map, carved from blocks that the map owns together. A store of
// millions of keys builds its map at every open and drops it at every close: one allocation per
// node would cost more than reading the file. Every node of a map has the same size, so a freed
// node goes to a free list and is reused by the next insert; the blocks go when the map (every
// copy of the allocator) goes. A pool belongs to one map: a copied map gets a pool of its own, so
// snapshots shared with readers on other threads never share one.
class KeyValueNodePool {
 public:
  KeyValueNodePool() = default;
  KeyValueNodePool(const KeyValueNodePool&) = delete;
  KeyValueNodePool& operator=(const KeyValueNodePool&) = delete;

  void* allocate(std::size_t size, std::size_t align);
  void deallocate(void* p, std::size_t size, std::size_t align) noexcept;

 private:
  struct FreeNode {
    FreeNode* next;
  };
  std::size_t node_size_ = 0;  // the size this pool serves (the first one asked for)
  FreeNode* free_ = nullptr;
  std::byte* next_ = nullptr;  // unused space of the newest block
  std::size_t left_ = 0;       // nodes still free there
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
};

template <class T>
class KeyValueNodeAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  KeyValueNodeAllocator() : pool_(std::make_shared<KeyValueNodePool>()) {}
  template <class U>
  KeyValueNodeAllocator(const KeyValueNodeAllocator<U>& other) noexcept  // NOLINT
      : pool_(other.pool_) {}

  T* allocate(std::size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    // A map moved from gives up its pool with its nodes; it takes a new one when used again.
    if (!pool_) pool_ = std::make_shared<KeyValueNodePool>();
    return static_cast<T*>(pool_->allocate(sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    pool_->deallocate(p, sizeof(T), alignof(T));
  }
  // A copied map takes a pool of its own.
  KeyValueNodeAllocator select_on_container_copy_construction() const {
    return KeyValueNodeAllocator();
  }

  template <class U>
  friend bool operator==(const KeyValueNodeAllocator& a, const KeyValueNodeAllocator<U>& b) {
    return a.pool_ == b.pool_;
  }

 private:
  template <class U>
  friend class KeyValueNodeAllocator;
  std::shared_ptr<KeyValueNodePool> pool_;
};

class KeyValueSnapshot {
 public:
  using Map = std::map<StoreKey, ValueLocation, std::less<StoreKey>,
                       KeyValueNodeAllocator<std::pair<const StoreKey, ValueLocation>>>;
  // The store's slot; readers hold shares of it as pointers to const.
  using Slot = std::shared_ptr<KeyValueSnapshot>;

  std::optional<ByteRange> meta;   // the meta records in the file
  std::filesystem::path path;      // the file
  std::uint64_t applied = 0;       // file offset up to which transactions are reflected
  Map entries;

  // Applies the committed entries of the file range [from, to) in order. Copies the snapshot
  // first when other shares of it exist. Stops the program when `from` is not `applied` or the
  // range moves backwards.
  static void apply(Slot& slot, std::uint64_t from, std::uint64_t to,
                    std::vector<KeyValueCommittedEntry>&& committed);
  // Replaces the contents with those of a checkpoint written to a new file.
  static void apply_checkpoint(Slot& slot, std::filesystem::path new_path,
                               std::optional<ByteRange> new_meta, bool unexpected_incoming,
                               std::uint64_t new_end,
                               std::vector<KeyValueCommittedEntry>&& entries);

  // Applies one committed entry to the map (put inserts or replaces, delete removes).
  static void apply_entry(Map& map, KeyValueCommittedEntry&& e);

 private:
  static KeyValueSnapshot& make_unique(Slot& slot);
};

}  // namespace oskel::bytes
