/*
 * Checks that a store is still open and translates the host's plain limits and texts into the
 * options the engine opens with. Sizes and counts given as zero, and empty certificate texts,
 * become absent values. Borrowed views are copied into owned strings, paths and bytes, so the
 * settings do not depend on the host's memory.
 */
#include "store_handle.h"

#include <chrono>
#include <limits>
#include <string>

#include "oskel/bytes/store/kernel/transactions/kernel_error.h"

namespace oskel::c {
namespace {

std::optional<std::uint64_t> unless_zero(std::uint64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

// Milliseconds as a span of nanoseconds; a span beyond the largest one representable (about 292
// years) is held at it.
std::chrono::nanoseconds span_of_ms(std::uint64_t ms) {
  constexpr std::uint64_t kMaxMs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000;
  // The limit is 9223372036854 ms; up to it the sum below fits in 64 signed bits. For example,
  // 1500 ms gives 1 s plus 500000000 ns.
  if (ms > kMaxMs) return std::chrono::nanoseconds::max();
  const std::uint64_t seconds = ms / 1000;
  const std::uint64_t nanos = (ms % 1000) * 1'000'000;
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

}  // namespace

Result<void> check_store_open(const runtime::NamespaceHandle& store) {
  // An empty handle is refused with the same error as a closed store.
  if (store && !store->is_closed()) return {};
  return fail(bytes::KernelError::invalid_state(bytes::KernelState::Closed).to_error());
}

assembly::StoreNamespaceOptions store_options(const OskelLimits& limits_in, std::string_view path) {
  const OskelLimits limits = limits_in;  // read once
  assembly::StoreNamespaceOptions o;
  o.memory_limit = unless_zero(limits.memory_limit);
  o.worker_threads = unless_zero(limits.worker_threads);
  o.query_working_set_limit = unless_zero(limits.query_memory_budget);
  o.max_active_jobs = unless_zero(limits.max_active_jobs);
  o.lower_thread_priority = limits.deprioritize_threads != 0;
  // Zero is not made absent here: it gives a span of zero.
  o.coalesce_duration = span_of_ms(limits.coalesce_time_ms);
  // The store sizes its rowset cache itself; the job queue time-out and the check interval keep
  // their defaults.
  o.rowset_cache = true;
  o.store_path = std::filesystem::path(std::string(path));
  return o;
}

assembly::ClusterSettings cluster_settings(const ClusterArguments& a) {
  assembly::ClusterSettings s;
  s.store_path = std::filesystem::path(std::string(a.path));
  s.listen_endpoint = std::string(a.listen_endpoint);
  // An empty text leaves the option unset instead of setting an empty path.
  if (!a.listen_pfx_path.empty())
    s.listen_pfx_path = std::filesystem::path(std::string(a.listen_pfx_path));
  if (!a.listen_pfx_password.empty()) s.listen_pfx_password = std::string(a.listen_pfx_password);
  s.authentication_key.assign(a.authentication_key.begin(), a.authentication_key.end());
  s.leader_job_delay_ms = a.leader_job_delay_ms;
  return s;
}

}  // namespace oskel::c
