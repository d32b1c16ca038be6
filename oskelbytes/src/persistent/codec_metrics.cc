#include "oskel/bytes/persistent/codec_metrics.h"

namespace oskel::bytes {

CodecMetrics& CodecMetrics::get() noexcept {
  static CodecMetrics metrics;
  return metrics;
}

std::vector<runtime::MetricDescriptor> CodecMetrics::descriptors() {
  const CodecMetrics& m = get();
  return {m.read_bytes_compressed.describe(), m.read_bytes_uncompressed.describe(),
          m.read_record_uncompressed.describe(), m.read_record_snappy.describe(),
          m.read_record_jz.describe()};
}

CompressDecisionMetrics& CompressDecisionMetrics::get() noexcept {
  static CompressDecisionMetrics metrics;
  return metrics;
}

std::vector<runtime::MetricDescriptor> CompressDecisionMetrics::descriptors() {
  const CompressDecisionMetrics& m = get();
  return {m.stream_fallback_no_trainer.describe(),     m.series_fallback_no_trainer.describe(),
          m.docs_fallback_no_trainer.describe(),       m.stream_fallback_too_small.describe(),
          m.series_fallback_too_small.describe(),      m.docs_fallback_too_small.describe(),
          m.stream_fallback_poor_coverage.describe(),  m.series_fallback_poor_coverage.describe(),
          m.docs_fallback_poor_coverage.describe(),    m.stream_jz.describe(),
          m.series_jz.describe(),                      m.docs_jz.describe()};
}

}  // namespace oskel::bytes
