#include "oskel/std/platform/process.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace oskel::platform {

namespace {

// The first line of a small text file, without its newline; none when unreadable.
std::optional<std::string> read_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::uint64_t physical_memory_bytes() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

std::uint32_t logical_cpu_count() noexcept {
  // The calling thread's affinity: under `taskset` (or a cpuset) the process runs on fewer
  // processors than the machine has, and the count of the machine's would oversize every split.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::uint32_t physical_core_count_in(const std::filesystem::path& cpu_dir) noexcept {
  try {
    std::set<std::pair<std::uint64_t, std::uint64_t>> cores;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(cpu_dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) continue;
      if (!parse_u64(std::string_view(name).substr(3))) continue;  // cpufreq, cpuidle, ...
      const auto topo = entry.path() / "topology";
      const auto core = read_line(topo / "core_id");
      if (!core) continue;  // offline processors have no topology
      const auto package = read_line(topo / "physical_package_id");
      const auto core_id = parse_u64(*core);
      if (!core_id) continue;
      const auto package_id = package ? parse_u64(*package) : std::optional<std::uint64_t>(0);
      cores.emplace(package_id.value_or(0), *core_id);
    }
    return static_cast<std::uint32_t>(cores.size());
  } catch (...) {
    return 0;
  }
}

std::uint32_t physical_core_count() noexcept {
  static const std::uint32_t count = [] {
    const std::uint32_t n = physical_core_count_in("/sys/devices/system/cpu");
    return n == 0 ? logical_cpu_count() : n;
  }();
  return count;
}

std::optional<std::uint64_t> cgroup_memory_limit_in(std::string_view proc_self_cgroup,
                                                    const std::filesystem::path& mount) noexcept {
  try {
    // cgroup v2 has one line "0::/path"; v1 hierarchies have other numbers.
    std::istringstream lines{std::string(proc_self_cgroup)};
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("0::", 0) != 0) continue;
      std::string rel = line.substr(3);
      while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
      // A deleted cgroup is shown with a suffix; its files are gone.
      const auto dir = rel.empty() ? mount : mount / rel;
      const auto text = read_line(dir / "memory.max");
      if (!text || *text == "max") return std::nullopt;
      return parse_u64(*text);
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> cgroup_memory_limit() noexcept {
  try {
    std::ifstream in("/proc/self/cgroup");
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return cgroup_memory_limit_in(ss.str(), "/sys/fs/cgroup");
  } catch (...) {
    return std::nullopt;
  }
}

std::uint32_t process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace oskel::platform
