#include "oskel/std/platform/thread.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>

#include "oskel/std/platform/os_error.h"

namespace oskel::platform {

std::string_view truncate_thread_name(std::string_view name) noexcept {
  if (name.size() <= kMaxThreadNameBytes) return name;
  std::size_t n = kMaxThreadNameBytes;
  // Back up over continuation bytes so no UTF-8 character is cut in half.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

void set_current_thread_name(std::string_view name) noexcept {
  char buf[kMaxThreadNameBytes + 1] = {};
  const std::string_view cut = truncate_thread_name(name);
  // An interior NUL would end the name early; that is all it can do.
  cut.copy(buf, cut.size());
  (void)::pthread_setname_np(::pthread_self(), buf);
}

std::string current_thread_name() {
  char buf[64] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return std::string(buf);
}

std::uint32_t current_thread_id() noexcept { return static_cast<std::uint32_t>(::gettid()); }

std::optional<int> current_thread_nice() noexcept {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (nice == -1 && errno != 0) return std::nullopt;
  return nice;
}

bool lower_current_thread_priority() noexcept {
  // On Linux PRIO_PROCESS with a thread id addresses that one thread.
  const auto nice = current_thread_nice();
  if (!nice || *nice != 0) return false;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLoweredNice) == 0;
}

namespace {

// The kernel's `struct sched_attr` up to its first version (48 bytes), which every kernel that
// has the call accepts.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
};

bool read_sched_attr(SchedAttr& attr) noexcept {
  return ::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0;
}

}  // namespace

bool request_current_thread_slice(std::chrono::nanoseconds slice) noexcept {
  SchedAttr attr{};
  if (!read_sched_attr(attr)) return false;
  // A real-time or idle policy set by the host stays as it is.
  if (attr.policy != SCHED_OTHER) return false;
  attr.size = sizeof attr;
  attr.flags = 0;
  attr.runtime = static_cast<std::uint64_t>(slice.count());
  return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

std::optional<std::uint64_t> current_thread_slice() noexcept {
  SchedAttr attr{};
  if (!read_sched_attr(attr)) return std::nullopt;
  return attr.runtime;
}

Result<std::vector<NativeThread>> list_process_threads() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/task"), &::closedir);
  if (!dir) return fail(os_error("opendir", errno, "/proc/self/task"));
  std::vector<NativeThread> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return fail(os_error("readdir", errno, "/proc/self/task"));
      break;
    }
    const std::string_view name = e->d_name;
    std::uint32_t tid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    NativeThread t{tid, {}};
    // A thread that ended meanwhile, or whose name cannot be read, is listed with no name.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (comm) {
      std::getline(comm, t.name);
    }
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end(),
            [](const NativeThread& a, const NativeThread& b) { return a.thread_id < b.thread_id; });
  return out;
}

}  // namespace oskel::platform
