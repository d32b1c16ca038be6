#include "oskel/runtime/zeroed_block.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "oskel/runtime/alloc.h"
#include "oskel/std/panic.h"

namespace oskel::runtime {

namespace {

constexpr std::size_t kHeapAlignment = 32;

std::size_t whole_huge_pages(std::size_t bytes) {
  return (bytes + ZeroedBlock::kHugePage - 1) & ~(ZeroedBlock::kHugePage - 1);
}

// `bytes` (whole huge pages) of address space aligned to a huge page, mapped with `prot`: a
// larger range is mapped and what lies outside the aligned one is given back.
std::byte* map_aligned(std::size_t bytes, int prot, int flags) {
  const std::size_t over = bytes + ZeroedBlock::kHugePage;
  void* p = ::mmap(nullptr, over, prot, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  if (p == MAP_FAILED) panic("out of memory growing a table");
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned =
      (start + ZeroedBlock::kHugePage - 1) & ~std::uintptr_t{ZeroedBlock::kHugePage - 1};
  if (aligned != start) ::munmap(p, aligned - start);
  const std::uintptr_t end = start + over;
  if (aligned + bytes != end) {
    ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  }
  return reinterpret_cast<std::byte*>(aligned);
}

// Marks a new range for huge pages and faults it in for writing at once: the table placed in it
// reads places before it writes them, and a first read would map the shared zero page, to be
// replaced at the first write.
void prepare(std::byte* p, std::size_t bytes) {
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
  (void)::madvise(p, bytes, MADV_POPULATE_WRITE);
}

}  // namespace

void ZeroedBlock::grow(std::size_t bytes) {
  if (bytes <= size_) return;
  // Bytes past the size were never handed out: a mapping's are still zero.
  if (bytes <= held_) {
    size_ = bytes;
    return;
  }
  if (bytes < kMappedFrom) {
    void* p = data_ == nullptr ? CountingAllocator::alloc_zeroed(bytes, kHeapAlignment)
                               : CountingAllocator::realloc(data_, held_, kHeapAlignment, bytes);
    if (p == nullptr) panic("out of memory growing a table");
    data_ = static_cast<std::byte*>(p);
    std::memset(data_ + held_, 0, bytes - held_);
    size_ = held_ = bytes;
    return;
  }
  const std::size_t mapped = whole_huge_pages(bytes);
  if (held_ < kMappedFrom) {
    account_charge(mapped);
    // From the heap into a mapping of its own: the few bytes held are copied once.
    std::byte* p = map_aligned(mapped, PROT_READ | PROT_WRITE, 0);
    prepare(p, mapped);
    if (data_ != nullptr) {
      std::memcpy(p, data_, size_);
      CountingAllocator::dealloc(data_, held_, kHeapAlignment);
    }
    data_ = p;
  } else {
    account_charge(mapped - held_);
    // The pages held move with their contents; only the new range is faulted in, zero. In place
    // when the addresses after the block are free, otherwise at a new huge-page boundary, so
    // that whole huge pages move as they are.
    void* q = ::mremap(data_, held_, mapped, 0);
    if (q == MAP_FAILED) {
      std::byte* target = map_aligned(mapped, PROT_NONE, MAP_NORESERVE);
      q = ::mremap(data_, held_, mapped, MREMAP_MAYMOVE | MREMAP_FIXED, target);
      if (q == MAP_FAILED) panic("out of memory growing a table");
    }
    data_ = static_cast<std::byte*>(q);
    prepare(data_ + held_, mapped - held_);
  }
  size_ = bytes;
  held_ = mapped;
}

void ZeroedBlock::release() noexcept {
  if (held_ >= kMappedFrom) {
    ::munmap(data_, held_);
    account_credit(held_);
  } else if (data_ != nullptr) {
    CountingAllocator::dealloc(data_, held_, kHeapAlignment);
  }
  data_ = nullptr;
  size_ = 0;
  held_ = 0;
}

}  // namespace oskel::runtime
