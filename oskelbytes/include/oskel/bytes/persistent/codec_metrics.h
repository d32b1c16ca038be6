#pragma once

// The storage read counters that the payload readers bump (process-wide, relaxed).

#include <vector>

#include "oskel/runtime/metrics.h"

namespace oskel::bytes {

struct CodecMetrics {
  runtime::MetricCell read_bytes_compressed{"READ_BYTES_COMPRESSED", runtime::MetricKind::kCounter,
                                            "The number of compressed bytes read."};
  runtime::MetricCell read_bytes_uncompressed{"READ_BYTES_UNCOMPRESSED",
                                              runtime::MetricKind::kCounter,
                                              "The number of uncompressed bytes read."};
  runtime::MetricCell read_record_uncompressed{"READ_RECORD_UNCOMPRESSED",
                                               runtime::MetricKind::kCounter,
                                               "The number of uncompressed records read."};
  runtime::MetricCell read_record_snappy{"READ_RECORD_SNAPPY", runtime::MetricKind::kCounter,
                                         "The number of snappy compressed records read."};
  runtime::MetricCell read_record_jz{"READ_RECORD_JZ", runtime::MetricKind::kCounter,
                                     "The number of JSON-aware compressed records read."};

  static CodecMetrics& get() noexcept;
  // The descriptors with their current values, in the order above.
  static std::vector<runtime::MetricDescriptor> descriptors();
};

// The counters of the compression chosen for each new data file, per feature (stream, series,
// docs), bumped by the code that makes the choice.
struct CompressDecisionMetrics {
#define OSKEL_COMPRESS_DECISION_CELLS(prefix, PREFIX)                                             \
  runtime::MetricCell prefix##_fallback_no_trainer{                                             \
      PREFIX "_COMPRESS_BUILDER_FALLBACK_NO_TRAINER", runtime::MetricKind::kCounter,             \
      "A new file used fallback compression because no dictionary trainer is available."};      \
  runtime::MetricCell prefix##_fallback_too_small{                                              \
      PREFIX "_COMPRESS_BUILDER_FALLBACK_TOO_SMALL", runtime::MetricKind::kCounter,              \
      "A new file used fallback compression because its estimated size is too small."};         \
  runtime::MetricCell prefix##_fallback_poor_coverage{                                          \
      PREFIX "_COMPRESS_BUILDER_FALLBACK_POOR_COVERAGE", runtime::MetricKind::kCounter,          \
      "A new file used fallback compression because the estimated dictionary coverage is too "   \
      "small."};                                                                                 \
  runtime::MetricCell prefix##_jz{PREFIX "_COMPRESS_BUILDER_JZ", runtime::MetricKind::kCounter, \
                                  "A new file used dictionary compression."};
  OSKEL_COMPRESS_DECISION_CELLS(stream, "STREAM")
  OSKEL_COMPRESS_DECISION_CELLS(series, "SERIES")
  OSKEL_COMPRESS_DECISION_CELLS(docs, "DOCS")
#undef OSKEL_COMPRESS_DECISION_CELLS

  static CompressDecisionMetrics& get() noexcept;
  // The twelve descriptors: the three fallbacks and the dictionary choice, stream, series, docs.
  static std::vector<runtime::MetricDescriptor> descriptors();
};

}  // namespace oskel::bytes
