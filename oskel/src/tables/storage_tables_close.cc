/*
 * Closes a store by repeated attempts: close() reports a kernel error merely as false, and
 * close_within sleeps and tries again until an attempt succeeds or the limit has passed.
 */
#include "oskel/oskel/tables/storage_tables_close.h"

#include <algorithm>
#include <thread>

namespace oskel::tables {

bool StoreCloseOperations::close() { return store_->kernel().close().has_value(); }

// A tenth of the limit, held between 1 and 10 ms: a limit of 50 ms pauses 5 ms, one of 2 s pauses
// 10 ms.
std::chrono::nanoseconds StoreCloseOperations::retry_pause(std::chrono::nanoseconds limit) {
  using std::chrono::milliseconds;
  return std::clamp<std::chrono::nanoseconds>(limit / 10, milliseconds(1), milliseconds(10));
}

bool StoreCloseOperations::close_within(std::chrono::nanoseconds limit) {
  const auto first = std::chrono::steady_clock::now();
  const auto pause = retry_pause(limit);
  for (;;) {
    // Tried before the clock is read, so even a zero limit gets one attempt.
    if (close()) return true;
    if (std::chrono::steady_clock::now() - first > limit) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace oskel::tables
