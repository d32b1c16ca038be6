#pragma once

// Handles that must stay on the host thread that created them (query cursors, writers). Every use
// compares the box's creator with the calling thread; a foreign thread ends the process.

#include <cstdint>
#include <utility>

namespace oskel::c {

// This thread's id: 0, 1, 2 ... in the order of each thread's first request; never reused.
uint64_t current_thread_id();

// Writes "attempted to access resource from a different thread" and a line feed to standard
// output and ends the process at once with code 7: no clean-up runs and nothing is returned.
[[noreturn]] void fail_fast_foreign_thread();

template <class T>
struct ThreadBound {
  uint64_t creator;
  T payload;

  template <class... Args>
  static ThreadBound* create(Args&&... args) {
    return new ThreadBound{current_thread_id(), T(std::forward<Args>(args)...)};
  }

  // The payload, after checking that the caller is the creator.
  T& checked() {
    if (creator != current_thread_id()) fail_fast_foreign_thread();
    return payload;
  }

  // Frees the box, after checking that the caller is the creator.
  static void destroy(ThreadBound* box) {
    if (box->creator != current_thread_id()) fail_fast_foreign_thread();
    delete box;
  }
};

// The object of the thread-bound test functions: one 32-bit counter (a 16-byte box).
struct TestCounter {
  uint32_t count = 0;
};
using TestThreadBound = ThreadBound<TestCounter>;
static_assert(sizeof(TestThreadBound) == 16);

}  // namespace oskel::c
