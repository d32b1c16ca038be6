#pragma once

// Storage for large arrays that are filled once or read at random places. Blocks that large are
// fresh mappings from the C library; in 4 KiB pages each page is faulted, charged and zeroed on
// its own, and a random read misses the address translation nearly every time. Blocks of
// `LargeBlock` bytes and more are therefore aligned to 2 MiB and marked for transparent huge
// pages (a hint: where the system declines, they are ordinary pages). Smaller blocks come from
// the ordinary allocator: on reused heap memory the mark would only cost. Every block is
// allocated through `operator new`, so the engine's accounts count it as usual.

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>

namespace oskel::runtime {

template <class T, std::size_t LargeBlock>
class HugePageAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = HugePageAllocator<U, LargeBlock>;
  };
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kLargeBlock = LargeBlock;
  static_assert(kLargeBlock >= kHugePage);

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U, LargeBlock>&) noexcept {}  // NOLINT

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
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator<U, LargeBlock>&) {
    return true;
  }

 private:
  // Whole huge pages, so that the block's last one is eligible too.
  static std::size_t rounded(std::size_t bytes) {
    return (bytes + kHugePage - 1) & ~(kHugePage - 1);
  }
};

}  // namespace oskel::runtime
