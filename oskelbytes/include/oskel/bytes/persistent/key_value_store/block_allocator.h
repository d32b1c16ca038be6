#pragma once

// Storage for the large arrays of the key-value store: the replay's change log and the sorted base
// of a snapshot map. A store of a million keys builds about 130 MB of them at every open and drops
// them at every close. Blocks that large are always fresh mappings from the C library (smaller
// ones are reused from its heap, already mapped); in 4 KiB pages that is some 30,000 page faults
// per open, each charged and zeroed on its own, which cost about as much as the replay itself.
// Blocks of 32 MiB and more are therefore aligned to 2 MiB and marked for transparent huge pages
// (a hint: where the system declines, they are ordinary pages). Smaller blocks come from the
// ordinary allocator: on reused heap memory the mark would only cost. Every block is allocated
// through `operator new`, so the engine's accounts count it as usual.

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>

namespace oskel::bytes {

template <class T>
class KeyValueBlockAllocator {
 public:
  using value_type = T;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kLargeBlock = std::size_t{32} << 20;

  KeyValueBlockAllocator() = default;
  template <class U>
  KeyValueBlockAllocator(const KeyValueBlockAllocator<U>&) noexcept {}  // NOLINT

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargeBlock) return std::allocator<T>().allocate(n);
    void* p = ::operator new (rounded(bytes), std::align_val_t{kHugePage});
    (void)::madvise(p, rounded(bytes), MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargeBlock) return std::allocator<T>().deallocate(p, n);
    ::operator delete (p, rounded(bytes), std::align_val_t{kHugePage});
  }

  template <class U>
  friend bool operator==(const KeyValueBlockAllocator&, const KeyValueBlockAllocator<U>&) {
    return true;
  }

 private:
  // Whole huge pages, so that the block's last one is eligible too.
  static std::size_t rounded(std::size_t bytes) {
    return (bytes + kHugePage - 1) & ~(kHugePage - 1);
  }
};

}  // namespace oskel::bytes
