#pragma once

// Thread naming, priority and listing. Names and priorities are informative: these never fail
// their caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/std/error.h"

namespace oskel::platform {

// The kernel keeps at most 15 bytes of a thread name; longer names are cut at a UTF-8
// character boundary within 15 bytes.
inline constexpr std::size_t kMaxThreadNameBytes = 15;
std::string_view truncate_thread_name(std::string_view name) noexcept;

// Names the calling thread; failures are ignored.
void set_current_thread_name(std::string_view name) noexcept;
// The calling thread's name; empty when it cannot be read.
std::string current_thread_name();

// The kernel thread id (gettid) of the calling thread.
std::uint32_t current_thread_id() noexcept;

// The nice value given to lowered threads.
inline constexpr int kLoweredNice = 5;
// Lowers the calling thread's priority (nice kLoweredNice) only when its nice value is 0;
// a thread at any other nice value, or whose value cannot be read, is left alone.
// Returns true when the priority was lowered.
bool lower_current_thread_priority() noexcept;
// The calling thread's nice value, or none when it cannot be read.
std::optional<int> current_thread_nice() noexcept;
// Asks the scheduler to give the calling thread turns of at most `slice` (`sched_setattr`), so
// that it is run soon after it wakes; only a thread of the normal scheduling class, and kernels
// without custom slices ignore it. Returns true when the request was taken.
bool request_current_thread_slice(std::chrono::nanoseconds slice) noexcept;
// The calling thread's slice as the kernel reports it (0 for the kernel's default), or none when
// it cannot be read.
std::optional<std::uint64_t> current_thread_slice() noexcept;

struct NativeThread {
  std::uint32_t thread_id = 0;
  std::string name;  // empty when it could not be read
};
// The threads of this process (/proc/self/task), in thread-id order.
Result<std::vector<NativeThread>> list_process_threads();

}  // namespace oskel::platform
