// The global operator new and delete of the engine's programs: every block is charged to the
// allocating thread's account and credited to the freeing thread's, both sized by the heap's own
// usable size so the two sides always agree. Out of memory aborts, except in the nothrow forms,
// whose callers handle null (for example by falling back to a smaller buffer).

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "oskel/runtime/alloc.h"

namespace {

using oskel::runtime::account_charge;
using oskel::runtime::account_credit;

[[noreturn, gnu::cold]] void out_of_memory(std::size_t size) noexcept {
  std::fprintf(stderr, "memory allocation of %zu bytes failed\n", size);
  std::abort();
}

inline void* try_counted_alloc(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) [[likely]] account_charge(malloc_usable_size(p));
  return p;
}

inline void* try_counted_alloc_aligned(std::size_t size, std::size_t alignment) noexcept {
  if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return try_counted_alloc(size);
  void* p = nullptr;
  if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) [[unlikely]] return nullptr;
  account_charge(malloc_usable_size(p));
  return p;
}

inline void* counted_alloc(std::size_t size) noexcept {
  void* p = try_counted_alloc(size);
  if (p == nullptr) [[unlikely]] out_of_memory(size);
  return p;
}

inline void* counted_alloc_aligned(std::size_t size, std::size_t alignment) noexcept {
  void* p = try_counted_alloc_aligned(size, alignment);
  if (p == nullptr) [[unlikely]] out_of_memory(size);
  return p;
}

inline void counted_free(void* p) noexcept {
  if (p == nullptr) return;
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
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  counted_free(p);
}
