/*
 * Nests two CurrentCancellationScope objects on one thread and checks that current_cancellation()
 * returns the address of the innermost live scope's token, falls back to the enclosing one when a
 * scope ends, and is null outside them and on another thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "oskel/runtime/cancellation_token.h"

namespace oskel::runtime {
namespace {

TEST(CurrentCancellationTest, ScopesNestPerThread) {
  CancellationToken outer, inner;
  EXPECT_EQ(current_cancellation(), nullptr);
  {
    CurrentCancellationScope a(outer);
    EXPECT_EQ(current_cancellation(), &outer);
    {
      CurrentCancellationScope b(inner);
      EXPECT_EQ(current_cancellation(), &inner);
      // Another thread has its own (unset) current token.
      const CancellationToken* seen = &outer;
      std::thread([&] { seen = current_cancellation(); }).join();
      EXPECT_EQ(seen, nullptr);
    }
    EXPECT_EQ(current_cancellation(), &outer);
  }
  EXPECT_EQ(current_cancellation(), nullptr);
}

}  // namespace
}  // namespace oskel::runtime
