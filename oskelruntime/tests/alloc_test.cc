/*
 * Checks that heap use lands on the account of the thread that causes it, through the global new
 * and delete operators, CountingAllocator and the holders that carry a count from one thread to
 * another. Cases that compare exact totals mostly run on a fresh thread, where nothing the test
 * runner allocated gets in. The expected unit differs: the operators are held to
 * malloc_usable_size, CountingAllocator to the size asked for.
 */
#include "oskel/runtime/alloc.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "oskel/std/panic.h"

// Huge requests must come back as null instead of stopping the sanitizer run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace oskel::runtime {
namespace {

// Runs `f` on a fresh thread, whose account starts at {0, 0}.
template <class F>
void on_fresh_thread(F&& f) {
  // A failed ASSERT inside `f` returns from `f` alone, and the test body goes on after the join.
  // The join also makes it sound for `f` to capture locals by reference and for the caller to read
  // them afterwards.
  std::thread t(std::forward<F>(f));
  t.join();
}

TEST(CountingNew, NewDeletePairIsChargedToTheAllocatingThread) {
  std::uint64_t main_before = current_account_bytes();
  on_fresh_thread([] {
    const std::uint64_t before = current_account_bytes();
    auto* block = new std::array<char, 100>();
    // The heap may round 100 up, so the expected charge is read from the block itself.
    const std::uint64_t usable = malloc_usable_size(block);
    EXPECT_GE(usable, 100u);
    EXPECT_EQ(current_account_bytes(), before + usable);
    delete block;
    EXPECT_EQ(current_account_bytes(), before);

    // A char array carries no hidden length in front, so this pointer is the start of the block,
    // as malloc_usable_size and the direct operator delete[] call need.
    auto* aligned = new (std::align_val_t{256}) char[1000];
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 256, 0u);
    EXPECT_EQ(current_account_bytes(), before + malloc_usable_size(aligned));
    ::operator delete[](aligned, std::align_val_t{256});
    EXPECT_EQ(current_account_bytes(), before);
  });
  // A megabyte held by another thread lands on that thread's account, not on this one.
  std::vector<char>* kept = nullptr;
  on_fresh_thread([&] {
    kept = new std::vector<char>(1 << 20);
    EXPECT_GE(current_account_bytes(), 1u << 20);
  });
  // Signed, because this thread's count may also have fallen since main_before, and an unsigned
  // difference would then read as nearly 2^64. The limit of 65536 leaves room for what starting
  // threads costs here, yet is far below the 1048576 bytes held by the other thread.
  EXPECT_LT(static_cast<std::int64_t>(current_account_bytes() - main_before), 1 << 16);
  delete kept;
}

TEST(CountingNew, ZeroSizedBlocksAreRealAndNullFreesNothing) {
  on_fresh_thread([] {
    void* a = ::operator new(0);
    void* b = ::operator new[](0, std::nothrow);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(current_account_bytes(), malloc_usable_size(a) + malloc_usable_size(b));
    ::operator delete(a);
    ::operator delete[](b, std::nothrow);
    EXPECT_EQ(current_account_bytes(), 0u);

    // Starts from a non-zero count: at zero, a wrong credit for a null pointer would be hidden,
    // since the count stops there.
    set_current_account_bytes(40);
    ::operator delete(nullptr);
    ::operator delete[](nullptr);
    ::operator delete (nullptr, std::size_t{64});
    ::operator delete (nullptr, std::align_val_t{64});
    EXPECT_EQ(current_account_bytes(), 40u);
  });
}

TEST(CountingNew, BlockFreedOnAnotherThreadCreditsThatThread) {
  std::vector<int>* v = nullptr;
  std::uint64_t producer_after = 0;
  on_fresh_thread([&] {
    v = new std::vector<int>(1000);
    producer_after = current_account_bytes();
  });
  EXPECT_GE(producer_after, 4000u);
  on_fresh_thread([&] {
    // Far less than the 4000 or more bytes about to be credited, so a plain subtraction would go
    // below zero.
    set_current_account_bytes(10);
    delete v;
    EXPECT_EQ(current_account_bytes(), 0u);  // stops at zero, never wraps
  });
}

TEST(CountingNew, OutOfMemoryAbortsExceptInTheNothrowForms) {
  // With a 64-bit size_t this is 2^62 - 1: more than any address space can hold, yet small enough
  // that rounding up for alignment cannot overflow.
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 4;
  on_fresh_thread([huge] {
    EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
    EXPECT_EQ(::operator new[](huge, std::align_val_t{64}, std::nothrow), nullptr);
    EXPECT_EQ(current_account_bytes(), 0u);  // nothing was handed out, nothing is charged
  });
  // The statement runs in a child process, so the abort ends only that one, and the pattern is
  // matched against its error output.
  EXPECT_DEATH(
      {
        void* p = ::operator new(huge);
        ::operator delete(p);
      },
      "memory allocation of [0-9]+ bytes failed");
}

TEST(CountingAllocator, AlignmentsAreHonouredAndCountedBySizeAskedFor) {
  for (std::size_t alignment :
       {std::size_t{8}, std::size_t{16}, std::size_t{32}, std::size_t{64}, std::size_t{4096}}) {
    SCOPED_TRACE(alignment);
    on_fresh_thread([alignment] {
      void* p = CountingAllocator::alloc(1000, alignment);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
      EXPECT_EQ(current_account_bytes(), 1000u);
      // Proves all 1000 bytes writable, and leaves non-zero bytes behind: if the heap hands this
      // memory out again below, an alloc_zeroed that did not clear it would show.
      std::memset(p, 0xAB, 1000);
      CountingAllocator::dealloc(p, 1000, alignment);
      EXPECT_EQ(current_account_bytes(), 0u);

      auto* z = static_cast<unsigned char*>(CountingAllocator::alloc_zeroed(300, alignment));
      ASSERT_NE(z, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(z) % alignment, 0u);
      for (int i = 0; i < 300; ++i) ASSERT_EQ(z[i], 0) << i;
      CountingAllocator::dealloc(z, 300, alignment);
      EXPECT_EQ(current_account_bytes(), 0u);
    });
  }
}

TEST(CountingAllocator, ReallocAdjustsByTheDifferenceAndKeepsContents) {
  for (std::size_t alignment : {std::size_t{16}, std::size_t{64}}) {
    SCOPED_TRACE(alignment);
    on_fresh_thread([alignment] {
      auto* p = static_cast<unsigned char*>(CountingAllocator::alloc(100, alignment));
      for (int i = 0; i < 100; ++i) p[i] = static_cast<unsigned char>(i);
      // The count follows the difference both ways: 100 - 60 = 40 here, then 40 + 60 = 100.
      p = static_cast<unsigned char*>(CountingAllocator::realloc(p, 100, alignment, 40));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(current_account_bytes(), 40u);
      p = static_cast<unsigned char*>(CountingAllocator::realloc(p, 40, alignment, 100));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(current_account_bytes(), 100u);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
      // Only the first 40 bytes outlive the shrink; what the later growth adds has no defined
      // contents.
      for (int i = 0; i < 40; ++i) ASSERT_EQ(p[i], i);
      CountingAllocator::dealloc(p, 100, alignment);
      EXPECT_EQ(current_account_bytes(), 0u);
    });
  }
}

TEST(CountingAllocator, AccountNeverWrapsAndStaysChargedWhenTheHeapRefuses) {
  on_fresh_thread([] {
    void* p = CountingAllocator::alloc(100, 8);
    // States 150 for a block charged at 100, so the count must stop at zero instead of wrapping.
    CountingAllocator::dealloc(p, 150, 8);
    EXPECT_EQ(current_account_bytes(), 0u);

    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 4;
    EXPECT_EQ(CountingAllocator::alloc(huge, 8), nullptr);
    // Unlike the nothrow operators, which charge nothing on failure, a refused alloc stays on the
    // account, so the next refusal adds to it.
    EXPECT_EQ(current_account_bytes(), huge);
    EXPECT_EQ(CountingAllocator::alloc(huge, 64), nullptr);
    EXPECT_EQ(current_account_bytes(), 2 * std::uint64_t{huge});

    // A refused growth leaves the old block valid and the account charged.
    set_current_account_bytes(0);
    void* q = CountingAllocator::alloc(10, 64);
    EXPECT_EQ(CountingAllocator::realloc(q, 10, 64, huge), nullptr);
    // The 10 bytes already charged plus a difference of huge - 10 make exactly huge.
    EXPECT_EQ(current_account_bytes(), huge);
    // Freed with its old size, 10, because the refused realloc left the block as it was.
    CountingAllocator::dealloc(q, 10, 64);

    // Only 10 below the maximum, so charging 100 must stick at the top.
    set_current_account_bytes(std::numeric_limits<std::uint64_t>::max() - 10);
    account_charge(100);
    EXPECT_EQ(current_account_bytes(), std::numeric_limits<std::uint64_t>::max());
  });
}

TEST(ThreadAllocationAccount, CountFollowsTheHolderBetweenThreads) {
  ThreadAllocationAccount holder(0x1234);
  on_fresh_thread([&] {
    holder.attach();
    EXPECT_EQ(current_account_marker(), 0x1234u);
    EXPECT_EQ(current_account_bytes(), 0u);
    // While the count is out on a thread, the holder's saved marker reads zero; detach puts marker
    // and count back and clears the thread's.
    EXPECT_EQ(holder.saved_marker(), 0u);
    account_charge(500);
    holder.detach();
    EXPECT_EQ(current_account_marker(), 0u);
    EXPECT_EQ(current_account_bytes(), 0u);
  });
  EXPECT_EQ(holder.saved_marker(), 0x1234u);
  EXPECT_EQ(holder.saved_bytes(), 500u);
  on_fresh_thread([&] {
    account_charge(77);  // unowned bytes are overwritten by the attach
    holder.attach();
    EXPECT_EQ(current_account_bytes(), 500u);
    account_credit(200);
    holder.detach();
  });
  // 500 carried over from the first thread less the 200 credited on the second; the 77 leaves no
  // trace.
  EXPECT_EQ(holder.saved_bytes(), 300u);
}

TEST(ThreadAllocationAccount, DetachOfAHolderTheThreadDoesNotCarryDiscardsTheThreadCount) {
  ThreadAllocationAccount a(1);
  ThreadAllocationAccount b(2);
  on_fresh_thread([&] {
    a.attach();
    account_charge(40);
    a.detach();
    b.attach();
    account_charge(9);
    // The thread's marker is 2 and a's is 1, so the 9 bytes are not saved into a, which keeps its
    // 40, but the thread is cleared all the same.
    a.detach();  // the thread carries b, not a
    EXPECT_EQ(current_account_marker(), 0u);
    EXPECT_EQ(current_account_bytes(), 0u);
  });
  EXPECT_EQ(a.saved_marker(), 1u);
  EXPECT_EQ(a.saved_bytes(), 40u);
  // b was never detached: its count was discarded with the thread's.
  EXPECT_EQ(b.saved_marker(), 0u);
}

TEST(ThreadAllocationAccount, AttachingTwiceWithoutDetachPanics) {
  ThreadAllocationAccount holder(9);
  // Runs on the test runner's own thread, whose count the attach replaces and the detach leaves at
  // zero. The refused second attach must leave the first intact, so that the detach after it still
  // works.
  holder.attach();
  EXPECT_THROW(holder.attach(), Panic);
  holder.detach();
  EXPECT_NO_THROW(holder.attach());
  holder.detach();
}

TEST(ThreadAllocationAccount, RandomMarkersAreNonZeroAndDistinct) {
  ThreadAllocationAccount a;
  ThreadAllocationAccount b;
  // Zero has to stay out of the markers, as it stands for a thread without a holder and for a
  // holder that is attached.
  EXPECT_NE(a.marker(), 0u);
  EXPECT_NE(a.marker(), b.marker());
  EXPECT_EQ(a.saved_marker(), a.marker());
  EXPECT_EQ(a.saved_bytes(), 0u);
}

TEST(AttachedAccount, DetachesOnUnwind) {
  ThreadAllocationAccount holder(5);
  on_fresh_thread([&] {
    try {
      AttachedAccount guard(holder);
      account_charge(64);
      // Unwinding destroys the guard before the handler is entered, so the thread is already
      // detached when its marker is checked.
      panic("boom");
    } catch (const Panic&) {}
    EXPECT_EQ(current_account_marker(), 0u);
  });
  // A lower bound, since whatever panic allocates while the guard is attached may be charged as
  // well.
  EXPECT_GE(holder.saved_bytes(), 64u);
}

// The switch is process-wide and never turned off: when the whole program runs in one process,
// another test may have turned it on already, and only what follows can be checked.
TEST(MemoryTracking, SwitchTurnsOnOnce) {
  enable_memory_tracking();
  EXPECT_TRUE(memory_tracking_enabled());
  // Enabling again must leave the switch on, not flip it.
  enable_memory_tracking();
  EXPECT_TRUE(memory_tracking_enabled());
}

}  // namespace
}  // namespace oskel::runtime
