#pragma once

// The storage read counters that the payload readers bump, and the counters of the compression
// chosen for new files, as the persistent layer names them. They are cells of the storage
// catalogue (StoreMetrics), which lists them; these views only give the readers short names.

#include <vector>

#include "oskel/runtime/metrics.h"

namespace oskel::bytes {

struct CodecMetrics {
  runtime::MetricCell& read_bytes_compressed;
  runtime::MetricCell& read_bytes_uncompressed;
  runtime::MetricCell& read_record_uncompressed;
  runtime::MetricCell& read_record_snappy;
  runtime::MetricCell& read_record_jz;

  static CodecMetrics& get() noexcept;
  // The descriptors with their current values, in the order above.
  static std::vector<runtime::MetricDescriptor> descriptors();
};

// The counters of the compression chosen for each new data file, per feature (stream, series,
// docs), bumped by the code that makes the choice.
struct CompressDecisionMetrics {
  runtime::MetricCell& stream_fallback_no_trainer;
  runtime::MetricCell& stream_fallback_too_small;
  runtime::MetricCell& stream_fallback_poor_coverage;
  runtime::MetricCell& stream_jz;
  runtime::MetricCell& series_fallback_no_trainer;
  runtime::MetricCell& series_fallback_too_small;
  runtime::MetricCell& series_fallback_poor_coverage;
  runtime::MetricCell& series_jz;
  runtime::MetricCell& docs_fallback_no_trainer;
  runtime::MetricCell& docs_fallback_too_small;
  runtime::MetricCell& docs_fallback_poor_coverage;
  runtime::MetricCell& docs_jz;

  static CompressDecisionMetrics& get() noexcept;
  // The twelve descriptors: the three fallbacks and the dictionary choice, stream, series, docs.
  static std::vector<runtime::MetricDescriptor> descriptors();
};

}  // namespace oskel::bytes
