/*
 * Allocates from the C heap while keeping a per-thread byte account, and lets a holder lend its
 * account to a thread and take it back. Each allocator call adjusts the account by the sizes it is
 * given, so callers must pass the original size when they free or resize. A holder attaches before
 * the work and detaches on the same thread afterwards.
 */
#include "oskel/runtime/alloc.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "oskel/std/panic.h"
#include "thread_rng.h"

namespace oskel::runtime {
namespace detail {
constinit thread_local ThreadAccount tls_account __attribute__((tls_model("initial-exec"))){};
constinit std::atomic<bool> memory_tracking_switch{false};
}  // namespace detail

namespace {

constexpr std::size_t kHeapAlignment = 16;

// A size of 0 becomes 1, so null means failure alone. Memory from both branches can go to `free`,
// which is why `dealloc` ignores the alignment.
void* heap_alloc(std::size_t size, std::size_t alignment) noexcept {
  if (alignment <= kHeapAlignment) return std::malloc(size == 0 ? 1 : size);
  void* p = nullptr;
  if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) return nullptr;
  return p;
}

}  // namespace

void* CountingAllocator::alloc(std::size_t size, std::size_t alignment) noexcept {
  account_charge(size);
  return heap_alloc(size, alignment);
}

void* CountingAllocator::alloc_zeroed(std::size_t size, std::size_t alignment) noexcept {
  account_charge(size);
  if (alignment <= kHeapAlignment) return std::calloc(size == 0 ? 1 : size, 1);
  void* p = heap_alloc(size, alignment);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void CountingAllocator::dealloc(void* p, std::size_t size, std::size_t /*alignment*/) noexcept {
  account_credit(size);
  std::free(p);
}

void* CountingAllocator::realloc(void* p, std::size_t old_size, std::size_t alignment,
                                 std::size_t new_size) noexcept {
  if (new_size > old_size) {
    account_charge(new_size - old_size);
  } else {
    account_credit(old_size - new_size);
  }
  // `std::realloc` promises no more than the 16-byte alignment, so stricter ones take a new block,
  // copy the smaller of the two sizes and free the old block.
  if (alignment <= kHeapAlignment) return std::realloc(p, new_size == 0 ? 1 : new_size);
  void* q = heap_alloc(new_size, alignment);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, old_size < new_size ? old_size : new_size);
  std::free(p);
  return q;
}

ThreadAllocationAccount::ThreadAllocationAccount() noexcept {
  std::uint64_t m = detail::thread_random_u64();
  if (m == 0) m = 1;  // 0 means "no holder attached"
  marker_ = m;
  saved_marker_ = m;
  saved_bytes_ = 0;
}

// A saved marker equal to `marker_` means detached; attaching zeroes it, so a second attach
// panics.
[[gnu::no_sanitize("null")]] void ThreadAllocationAccount::attach() {
  if (saved_marker_ != marker_) {
    panic("assertion `left == right` failed: an account holder was attached twice");
  }
  detail::tls_account = ThreadAccount{marker_, saved_bytes_};
  saved_marker_ = 0;
  saved_bytes_ = 0;
}

[[gnu::no_sanitize("null")]] void ThreadAllocationAccount::detach() noexcept {
  ThreadAccount& a = detail::tls_account;
  // Takes the bytes back only from this holder's own account; the thread's account is cleared
  // either way.
  if (a.marker == marker_) {
    saved_marker_ = a.marker;
    saved_bytes_ = a.bytes;
  }
  a = ThreadAccount{};
}

}  // namespace oskel::runtime
