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

// The address space reserved for a mapping of `bytes`: room for four doublings, so that a
// table growing from a few huge pages never moves. Moving a mapping's pages flushes the address
// translations of every core running the process, once per huge page.
constexpr std::size_t kReservedGrowth = 16;

// Opens a reserved range for writing, marks it for huge pages and faults it in for writing at
// once: the table placed in it reads places before it writes them, and a first read would map
// the shared zero page, to be replaced at the first write.
void open_range(std::byte* p, std::size_t bytes) {
  if (::mprotect(p, bytes, PROT_READ | PROT_WRITE) != 0) panic("out of memory growing a table");
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
  (void)::madvise(p, bytes, MADV_POPULATE_WRITE);
}

std::byte* reserve(std::size_t bytes) {
  return map_aligned(bytes * kReservedGrowth, PROT_NONE, MAP_NORESERVE);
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
  account_charge(mapped - (held_ < kMappedFrom ? 0 : held_));
  if (held_ < kMappedFrom) {
    // From the heap into a mapping of its own: the few bytes held are copied once.
    std::byte* p = reserve(mapped);
    open_range(p, mapped);
    if (data_ != nullptr) {
      std::memcpy(p, data_, size_);
      CountingAllocator::dealloc(data_, held_, kHeapAlignment);
    }
    data_ = p;
    reserved_ = mapped * kReservedGrowth;
  } else if (mapped <= reserved_) {
    open_range(data_ + held_, mapped - held_);
  } else {
    // The pages held move with their contents to a larger reservation, as whole huge pages;
    // only the new range is faulted in, zero.
    std::byte* target = reserve(mapped);
    if (::mremap(data_, held_, held_, MREMAP_MAYMOVE | MREMAP_FIXED, target) == MAP_FAILED) {
      open_range(target, held_);
      std::memcpy(target, data_, size_);
      ::munmap(data_, held_);
    }
    if (reserved_ > held_) ::munmap(data_ + held_, reserved_ - held_);
    data_ = target;
    reserved_ = mapped * kReservedGrowth;
    open_range(data_ + held_, mapped - held_);
  }
  size_ = bytes;
  held_ = mapped;
}

void ZeroedBlock::release() noexcept {
  if (held_ >= kMappedFrom) {
    ::munmap(data_, reserved_);
    account_credit(held_);
  } else if (data_ != nullptr) {
    CountingAllocator::dealloc(data_, held_, kHeapAlignment);
  }
  data_ = nullptr;
  size_ = 0;
  held_ = 0;
  reserved_ = 0;
}

}  // namespace oskel::runtime
