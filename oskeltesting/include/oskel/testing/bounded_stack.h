#pragma once

// Runs a test body on a thread whose stack is the size the test claims the engine needs, so that
// a claim of a bounded stack is checked on that stack rather than on the process's main one.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

namespace oskel::testing {

// Under a sanitizer a claim is checked on a stack a factor larger, measured on the deepest
// statements and expressions the parser and the JSON form accept against the -O2 build without
// sanitizers (where the stack is exactly the claim). AddressSanitizer puts red zones around the
// locals and the ci build compiles at -O1: 3.7 to 7 times the stack. ThreadSanitizer keeps its
// state of each thread (about 0.8 MB) in thread-local storage, which comes out of the thread's
// stack, and its frames take 1.1 to 1.2 times the stack: a 1 MiB claim peaks at 2.1 MB.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kSanitizedStackFactor = 8;
#elif defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSanitizedStackFactor = 3;
#else
inline constexpr std::size_t kSanitizedStackFactor = 1;
#endif

// Runs `f` on a new thread with a stack of `claimed` bytes (times the sanitizers' factor) and
// waits for it. The thread's own bookkeeping and thread-local storage come out of that stack, as
// they do for any thread the engine starts; a use beyond it reaches the guard page and crashes.
template <class F>
void on_bounded_stack(std::size_t claimed, F f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, claimed * kSanitizedStackFactor), 0);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  const int created = pthread_create(&thread, &attr, trampoline, &f);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(created, 0);
  pthread_join(thread, nullptr);
}

}  // namespace oskel::testing
