#include "oskel/bytes/store/payload/store_compression_stats.h"

#include <map>
#include <mutex>
#include <utility>

#include "oskel/bytes/store/kernel/transactions/kernel.h"

namespace oskel::bytes {

namespace {

// The registries of the running stores, by their kernel. An entry whose kernel is gone is
// dropped at the next lookup, so a new kernel never meets an old store's trainers.
struct Registries {
  std::mutex mu;
  std::map<std::weak_ptr<const Kernel>, std::shared_ptr<CompressionStatsRegistry>,
           std::owner_less<std::weak_ptr<const Kernel>>>
      by_kernel;
};

Registries& registries() {
  static Registries* r = new Registries();  // lives as long as any store may ask
  return *r;
}

}  // namespace

std::shared_ptr<CompressionStatsRegistry> store_compression_stats(const Kernel& kernel) {
  std::weak_ptr<const Kernel> key = kernel.weak_from_this();
  if (key.expired()) return std::make_shared<CompressionStatsRegistry>();
  Registries& r = registries();
  std::lock_guard lock(r.mu);
  std::erase_if(r.by_kernel, [](const auto& entry) { return entry.first.expired(); });
  auto [it, added] = r.by_kernel.try_emplace(std::move(key));
  if (added) it->second = std::make_shared<CompressionStatsRegistry>();
  return it->second;
}

}  // namespace oskel::bytes
