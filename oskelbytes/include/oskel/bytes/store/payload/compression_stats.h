#pragma once

// The statistics from which a writer chooses the compression of a new ingest buffer, one set per
// store and feature, shared by every writer of the store:
// - the tick size window: a ring of (tick start, bytes written) buckets over the ticks near the
//   present, whose average estimates how large a new tick's file will grow;
// - the dictionary trainer (with its file settings), which counts the pieces of written records
//   and gives the jz1 dictionary.
// Either may be absent; the steps that need it are then skipped. Each has its own mutex.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "oskel/bytes/persistent/compression/jz_trainer.h"
#include "oskel/bytes/store/kernel/store_feature.h"
#include "oskel/bytes/store/metadata/tick_interval.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

class TickSizeWindow {
 public:
  // A window of `buckets` buckets (at least one).
  explicit TickSizeWindow(std::size_t buckets);

  // Adds `bytes` to the bucket of the tick starting at `tick_start` unless the tick lies farther
  // than `tick_interval` x buckets (128-bit, wrapping) from `reference`. A bucket that held
  // another tick is reset to this one first. The interval must not be 0.
  void record(u128 reference, TickInterval tick_interval, u128 tick_start, std::uint64_t bytes);
  // The sum of the bucket totals over the count of non-empty buckets; 0 when all are empty.
  std::uint64_t average() const;
  std::size_t buckets() const { return buckets_.size(); }

 private:
  struct Bucket {
    u128 tick_start = 0;
    std::uint64_t total = 0;
  };
  mutable std::mutex mu_;
  std::vector<Bucket> buckets_;
};

struct CompressionStats {
  std::shared_ptr<TickSizeWindow> window;
  std::optional<TrainerWithSettings> trainer;

  // The window's average, absent without a window.
  std::optional<std::uint64_t> average() const {
    if (!window) return std::nullopt;
    return window->average();
  }
  SharedDictionaryTrainer* shared_trainer() const {
    return trainer && trainer->trainer ? trainer->trainer.get() : nullptr;
  }
};

// The share of observed bytes that the trainer's promoted pieces cover, 0 to 100 (0 before any
// byte was observed). The caller holds the trainer's lock.
std::uint64_t coverage_percent(const DictionaryTrainer& trainer);

// The store's statistics per feature, made by the store's factory on first use.
class CompressionStatsRegistry {
 public:
  using Factory = std::function<CompressionStats(StoreFeature)>;
  // With no factory each feature gets the default statistics below.
  explicit CompressionStatsRegistry(Factory factory = {}) : factory_(std::move(factory)) {}

  CompressionStats get_or_create(StoreFeature feature);

 private:
  std::mutex mu_;
  Factory factory_;
  std::map<StoreFeature, CompressionStats> stats_;
};

// The default statistics of a feature: a window of 12 buckets and a trainer with the default
// settings.
CompressionStats default_compression_stats(StoreFeature feature);

}  // namespace oskel::bytes
