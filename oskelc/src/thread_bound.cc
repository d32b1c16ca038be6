/*
 * Numbers threads on first request and ends the process when a ThreadBound box is used from
 * another thread.
 */
#include "thread_bound.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

namespace oskel::c {
namespace {

std::atomic<uint64_t> g_next_thread_id{0};
// Zero is a real id, so the largest value marks a thread without one.
constexpr uint64_t kUnassigned = std::numeric_limits<uint64_t>::max();
constinit thread_local uint64_t t_thread_id = kUnassigned;

}  // namespace

uint64_t current_thread_id() {
  if (t_thread_id == kUnassigned) t_thread_id = g_next_thread_id.fetch_add(1);
  return t_thread_id;
}

void fail_fast_foreign_thread() {
  static constexpr char kMessage[] = "attempted to access resource from a different thread\n";
  size_t off = 0;
  while (off < sizeof(kMessage) - 1) {
    ssize_t n = ::write(STDOUT_FILENO, kMessage + off, sizeof(kMessage) - 1 - off);
    // An interrupted write is retried; any other failure stops the output but still reaches the
    // exit.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::_exit(7);
}

}  // namespace oskel::c
