/*
 * Decides whether a file gets a dictionary trained from earlier data, and writes its compression
 * record if so. Without a trainer, with too small a file or with poor coverage, meta is left as it
 * was and the call still succeeds. Each call raises one counter of the given data kind, naming the
 * outcome.
 */
#include "oskel/bytes/persistent/compression/compression_choice.h"

#include <limits>
#include <mutex>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {

namespace {

struct KindCounters {
  StoreCounter& no_trainer;
  StoreCounter& too_small;
  StoreCounter& poor_coverage;
  StoreCounter& jz;
};

KindCounters counters_for(CompressionDataKind kind) {
  StoreMetrics& m = StoreMetrics::get();
  switch (kind) {
    // Leaves the switch for the final return, which also serves values outside the enum.
    case CompressionDataKind::Stream: break;
    case CompressionDataKind::Series:
      return {m.series_compress_builder_fallback_no_trainer,
              m.series_compress_builder_fallback_too_small,
              m.series_compress_builder_fallback_poor_coverage, m.series_compress_builder_jz};
    case CompressionDataKind::Docs:
      return {m.docs_compress_builder_fallback_no_trainer,
              m.docs_compress_builder_fallback_too_small,
              m.docs_compress_builder_fallback_poor_coverage, m.docs_compress_builder_jz};
  }
  return {m.stream_compress_builder_fallback_no_trainer,
          m.stream_compress_builder_fallback_too_small,
          m.stream_compress_builder_fallback_poor_coverage, m.stream_compress_builder_jz};
}

}  // namespace

std::uint64_t dictionary_budget(std::uint64_t percent, std::uint64_t estimated_size) {
  // For example, 10 percent of 2,000,000 gives a budget of 200,000 bytes.
  return saturate_to_u64(double(percent) / 100.0 * double(estimated_size));
}

Result<void> CompressionChooser::choose(CompressionDataKind kind, std::uint64_t estimated_size,
                                        FileMetaValues& meta) const {
  const KindCounters counters = counters_for(kind);
  if (!trainer_ || !trainer_->trainer) {
    counters.no_trainer.add();
    return {};
  }
  const JzFileSettings& settings = trainer_->settings;
  // Held until the record is written, so the dictionary comes from the same trainer state whose
  // coverage was measured. write_trained_jz_meta relies on this lock.
  std::lock_guard lock(trainer_->trainer->mutex);
  if (estimated_size < settings.min_file_size) {
    counters.too_small.add();
    return {};
  }
  if (trainer_->trainer->trainer.coverage() < settings.min_coverage) {
    counters.poor_coverage.add();
    return {};
  }
  counters.jz.add();
  return write_trained_jz_meta(trainer_->trainer->trainer,
                               dictionary_budget(settings.dictionary_percent, estimated_size),
                               settings.use_expected_size ? estimated_size : 0, meta);
}

}  // namespace oskel::bytes
