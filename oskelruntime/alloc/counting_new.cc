// The global operator new and delete of the engine's programs: every block is charged to the
// allocating thread's account and credited to the freeing thread's, both sized by the heap's own
// usable size so the two sides always agree. Out of memory aborts, except in the nothrow forms,
// whose callers handle null (for example by falling back to a smaller buffer).

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "oskel/runtime/alloc.h"

// The heap's three entry points are called through the GOT rather than a PLT stub: one indirect
// jump less on each side of every counted allocation.
extern "C" {
void* malloc(std::size_t) noexcept __attribute__((noplt));
void free(void*) noexcept __attribute__((noplt));
std::size_t malloc_usable_size(void*) noexcept __attribute__((noplt));
}

namespace {

using oskel::runtime::account_charge;
using oskel::runtime::account_credit;

[[noreturn, gnu::cold]] void out_of_memory(std::size_t size) noexcept {
  std::fprintf(stderr, "memory allocation of %zu bytes failed\n", size);
  std::abort();
}

// A zero-byte request is asked of the heap as one byte only when the heap answers it with null,
// which keeps a test and a move off the common path.
[[gnu::cold, gnu::noinline]] void* retry_zero_size() noexcept { return std::malloc(1); }

inline void* try_counted_alloc(std::size_t size) noexcept {
  void* p = std::malloc(size);
  if (p == nullptr) [[unlikely]] {
    if (size != 0) return nullptr;
    p = retry_zero_size();
    if (p == nullptr) return nullptr;
  }
  account_charge(malloc_usable_size(p));
  return p;
}

inline void* try_counted_alloc_aligned(std::size_t size, std::size_t alignment) noexcept {
  if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return try_counted_alloc(size);
  void* p = nullptr;
  if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) [[unlikely]]
    return nullptr;
  account_charge(malloc_usable_size(p));
  return p;
}

inline void* counted_alloc(std::size_t size) noexcept {
  void* p = try_counted_alloc(size);
  if (p == nullptr) [[unlikely]]
    out_of_memory(size);
  return p;
}

inline void* counted_alloc_aligned(std::size_t size, std::size_t alignment) noexcept {
  void* p = try_counted_alloc_aligned(size, alignment);
  if (p == nullptr) [[unlikely]]
    out_of_memory(size);
  return p;
}

// A null pointer needs no test of its own: its usable size is 0 and freeing it does nothing.
inline void counted_free(void* p) noexcept {
  account_credit(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return try_counted_alloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return try_counted_alloc(size);
}
void* operator new(std::size_t size, std::align_val_t al) {
  return counted_alloc_aligned(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al) {
  return counted_alloc_aligned(size, static_cast<std::size_t>(al));
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return try_counted_alloc_aligned(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return try_counted_alloc_aligned(size, static_cast<std::size_t>(al));
}

void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  counted_free(p);
}
