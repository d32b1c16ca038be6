#include "oskel/bytes/persistent/key_value_store/snapshot.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "oskel/std/panic.h"

namespace oskel::bytes {

namespace {
constexpr std::size_t kFirstBlockNodes = 64;
constexpr std::size_t kLargestBlockNodes = std::size_t{1} << 16;
}  // namespace

void* KeyValueNodePool::allocate(std::size_t size, std::size_t align) {
  if (node_size_ == 0) node_size_ = size < sizeof(FreeNode) ? sizeof(FreeNode) : size;
  if (size > node_size_ || align > alignof(std::max_align_t) || size < sizeof(FreeNode)) {
    return ::operator new(size);
  }
  if (free_ != nullptr) return std::exchange(free_, free_->next);
  if (left_ == 0) {
    // Each block doubles the last, up to a bound: a small map stays small, a large one takes
    // few allocations.
    const std::size_t doublings = blocks_.size() < 10 ? blocks_.size() : 10;
    const std::size_t nodes = std::min(kFirstBlockNodes << doublings, kLargestBlockNodes);
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(nodes * node_size_));
    next_ = blocks_.back().get();
    left_ = nodes;
  }
  void* p = next_;
  next_ += node_size_;
  --left_;
  return p;
}

void KeyValueNodePool::deallocate(void* p, std::size_t size, std::size_t align) noexcept {
  if (size > node_size_ || align > alignof(std::max_align_t) || size < sizeof(FreeNode)) {
    ::operator delete(p);
    return;
  }
  free_ = ::new (p) FreeNode{free_};
}

KeyValueSnapshot& KeyValueSnapshot::make_unique(Slot& slot) {
  if (!slot) {
    slot = std::make_shared<KeyValueSnapshot>();
  } else if (slot.use_count() > 1) {
    slot = std::make_shared<KeyValueSnapshot>(*slot);
  } else {
    // The other shares may just have been dropped on reader threads, and the count was read
    // without ordering. Taking and dropping a share is a read-modify-write of the count with
    // acquire-release order (libstdc++), which orders everything those threads did with the
    // snapshot before the changes that follow.
    Slot probe = slot;
    probe.reset();
  }
  return *slot;
}

void KeyValueSnapshot::apply_entry(Map& map, KeyValueCommittedEntry&& e) {
  if (e.put) {
    auto [it, inserted] = map.try_emplace(std::move(e.key), std::move(*e.put));
    if (!inserted) it->second = std::move(*e.put);
  } else {
    map.erase(e.key);
  }
}

void KeyValueSnapshot::apply(Slot& slot, std::uint64_t from, std::uint64_t to,
                             std::vector<KeyValueCommittedEntry>&& committed) {
  KeyValueSnapshot& s = make_unique(slot);
  if (from != s.applied) {
    panic("the range of operations isn't consistent with the current snapshot (" +
          std::to_string(from) + " != " + std::to_string(s.applied) + ")");
  }
  if (to < from) panic("the range of operations doesn't move forwards");
  for (auto& e : committed) apply_entry(s.entries, std::move(e));
  committed.clear();
  s.applied = to;
}

void KeyValueSnapshot::apply_checkpoint(Slot& slot, std::filesystem::path new_path,
                                        std::optional<ByteRange> new_meta,
                                        bool unexpected_incoming, std::uint64_t new_end,
                                        std::vector<KeyValueCommittedEntry>&& entries) {
  if (unexpected_incoming)
    panic("the checkpoint doesn't include incoming data from the start of the new file");
  KeyValueSnapshot& s = make_unique(slot);
  s.entries.clear();
  for (auto& e : entries) apply_entry(s.entries, std::move(e));
  entries.clear();
  s.applied = new_end;
  s.path = std::move(new_path);
  s.meta = new_meta;
}

}  // namespace oskel::bytes
