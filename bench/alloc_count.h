#pragma once

// Heap allocations of a benchmark program, counted per thread by replacing the global operator
// new: the figure per row or per item is the difference of `tls_allocations` around the measured
// call. Include from exactly one source file of a benchmark program (it defines the operators).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
thread_local std::uint64_t tls_allocations = 0;
}  // namespace

// The replaced operators pair malloc with free themselves; GCC sees only the new/free pairing
// once they are inlined into the benchmark registrations and warns about it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  ++tls_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
