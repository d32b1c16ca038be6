#include "oskel/bytes/store/tick/tick_block_buffer.h"

#include <malloc.h>

#include <new>
#include <utility>

#include "oskel/bytes/store/kernel/per_kernel.h"
#include "oskel/runtime/alloc.h"

namespace oskel::bytes {
namespace {

// Whether the program's operator new charges the thread's account (the engine's programs) or not
// (a host of the library that keeps its own): seen once, on a probe block. The block is asked of
// operator new by a call, not a new-expression, and its address handed to an empty asm statement
// that the compiler must assume reads it: an optimizer may drop an allocation nothing uses (GCC
// does at -O2, and the probe then always answered "not counted").
bool allocations_counted() {
  static const bool counted = [] {
    const std::uint64_t before = runtime::current_account_bytes();
    void* probe = ::operator new(sizeof(std::uint64_t));
    asm volatile("" : : "r"(probe) : "memory");
    const bool charged = runtime::current_account_bytes() > before;
    ::operator delete(probe, sizeof(std::uint64_t));
    return charged;
  }();
  return counted;
}

// The heap's size of a buffer's block, as the counting operator new charged it.
std::uint64_t held_bytes(const std::vector<std::uint8_t>& buffer) {
  if (buffer.capacity() == 0 || !allocations_counted()) return 0;
  return malloc_usable_size(const_cast<std::uint8_t*>(buffer.data()));
}

PerKernel<KeptBlockBuffer>& kept_buffers() {
  static auto* k = new PerKernel<KeptBlockBuffer>();  // lives as long as any kernel may ask
  return *k;
}

}  // namespace

KeptBlockBuffer::~KeptBlockBuffer() { runtime::account_charge(held_bytes(buffer_)); }

std::vector<std::uint8_t> KeptBlockBuffer::take() {
  std::vector<std::uint8_t> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(buffer_);
  }
  runtime::account_charge(held_bytes(taken));
  return taken;
}

void KeptBlockBuffer::keep(std::vector<std::uint8_t> buffer) {
  if (buffer.capacity() == 0) return;
  buffer.clear();
  runtime::account_credit(held_bytes(buffer));
  {
    std::lock_guard lock(mu_);
    if (buffer.capacity() > buffer_.capacity()) buffer.swap(buffer_);
  }
  // The smaller of the two is freed here, charged first so that its free evens out.
  runtime::account_charge(held_bytes(buffer));
}

std::size_t KeptBlockBuffer::kept_capacity() const {
  std::lock_guard lock(mu_);
  return buffer_.capacity();
}

KeptBlockBuffer& kept_block_buffer_of(const Kernel& kernel) { return kept_buffers().of(kernel); }

void drop_kept_block_buffer(const Kernel& kernel) { kept_buffers().drop(kernel); }

}  // namespace oskel::bytes
