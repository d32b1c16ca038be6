/*
 * Keeps the figures that guide payload compression: a ring of recent per-tick byte totals, and one
 * set of stats per feature, made on first request and handed out again afterwards.
 */
#include "oskel/bytes/store/payload/compression_stats.h"

#include <algorithm>

#include "oskel/std/panic.h"

namespace oskel::bytes {

// At least one bucket is kept, because record() takes a remainder by the bucket count.
TickSizeWindow::TickSizeWindow(std::size_t buckets) : buckets_(std::max<std::size_t>(buckets, 1)) {}

void TickSizeWindow::record(u128 reference, TickInterval tick_interval, u128 tick_start,
                            std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  const u128 n = buckets_.size();
  const u128 distance = tick_start > reference ? tick_start - reference : reference - tick_start;
  if (tick_interval * n < distance) return;  // too far from the present to estimate it
  Bucket& b = buckets_[static_cast<std::size_t>((tick_start / tick_interval) % n)];
  // Ticks a whole ring apart share a slot: with 12 buckets and an interval of 10, ticks 0 and 120
  // both map to slot 0. A different start therefore resets the total first.
  if (b.tick_start != tick_start) b = Bucket{tick_start, 0};
  b.total += bytes;
}

// Averages over the buckets that hold bytes, so totals of 300 and 100 in a ring of 12 give 200.
std::uint64_t TickSizeWindow::average() const {
  std::lock_guard lock(mu_);
  std::uint64_t sum = 0;
  std::uint64_t filled = 0;
  for (const Bucket& b : buckets_) {
    sum += b.total;
    if (b.total != 0) ++filled;
  }
  return filled == 0 ? 0 : sum / filled;
}

std::uint64_t coverage_percent(const DictionaryTrainer& trainer) { return trainer.coverage(); }

CompressionStats CompressionStatsRegistry::get_or_create(StoreFeature feature) {
  std::lock_guard lock(mu_);
  auto it = stats_.find(feature);
  if (it == stats_.end()) {
    it = stats_.emplace(feature, factory_ ? factory_(feature) : default_compression_stats(feature))
             .first;
  }
  return it->second;
}

CompressionStats default_compression_stats(StoreFeature) {
  return CompressionStats{std::make_shared<TickSizeWindow>(12), make_dictionary_trainer(false)};
}

}  // namespace oskel::bytes
