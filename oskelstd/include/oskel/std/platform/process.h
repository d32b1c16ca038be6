#pragma once

// Facts about the machine and this process. These are informative: they never fail their
// caller (an unreadable fact is 0 or none).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace oskel::platform {

// Total physical memory in bytes (sysconf); 0 when unknown.
std::uint64_t physical_memory_bytes() noexcept;

// Logical processors the calling thread may run on (its affinity mask; hardware_concurrency
// when the mask cannot be read); at least 1.
std::uint32_t logical_cpu_count() noexcept;

// Physical cores: distinct (package, core) ids under /sys/devices/system/cpu; falls back to
// the logical count when the topology cannot be read.
std::uint32_t physical_core_count() noexcept;
// The same from a given cpu directory (for tests); 0 when no topology was found there.
std::uint32_t physical_core_count_in(const std::filesystem::path& cpu_dir) noexcept;

// The memory limit (memory.max) of this process's own cgroup v2, or none when there is no
// limit ("max"), no cgroup v2 or the file cannot be read.
std::optional<std::uint64_t> cgroup_memory_limit() noexcept;
// The same from given inputs (for tests): the text of /proc/self/cgroup and the cgroup v2
// mount point.
std::optional<std::uint64_t> cgroup_memory_limit_in(std::string_view proc_self_cgroup,
                                                    const std::filesystem::path& mount) noexcept;

// This process's id.
std::uint32_t process_id() noexcept;

}  // namespace oskel::platform
