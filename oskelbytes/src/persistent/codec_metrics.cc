/*
 * Picks metrics out of StoreMetrics and groups them into two smaller sets, one for reads by codec
 * and one for the outcomes of compression decisions. Each set is a function-local static that get
 * fills from StoreMetrics on its first call, and descriptors goes through get, so it works whether
 * or not the set was used before.
 */
#include "oskel/bytes/persistent/codec_metrics.h"

#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {

CodecMetrics& CodecMetrics::get() noexcept {
  // The language runs this initializer once, even when several threads arrive together. As get is
  // noexcept, an exception thrown in here would end the process.
  static CodecMetrics metrics = [] {
    StoreMetrics& m = StoreMetrics::get();
    // The values are matched to members by position, so this order has to follow the declaration
    // order of the struct.
    return CodecMetrics{m.read_bytes_compressed, m.read_bytes_uncompressed,
                        m.read_record_uncompressed, m.read_record_snappy, m.read_record_jz};
  }();
  return metrics;
}

std::vector<runtime::MetricDescriptor> CodecMetrics::descriptors() {
  const CodecMetrics& m = get();
  return {m.read_bytes_compressed.describe(), m.read_bytes_uncompressed.describe(),
          m.read_record_uncompressed.describe(), m.read_record_snappy.describe(),
          m.read_record_jz.describe()};
}

CompressDecisionMetrics& CompressDecisionMetrics::get() noexcept {
  static CompressDecisionMetrics metrics = [] {
    StoreMetrics& m = StoreMetrics::get();
    // Also positional: four outcomes for stream, then the same four for series and for docs.
    // Swapping two entries of the same type would still compile but report under the wrong name.
    return CompressDecisionMetrics{m.stream_compress_builder_fallback_no_trainer,
                                   m.stream_compress_builder_fallback_too_small,
                                   m.stream_compress_builder_fallback_poor_coverage,
                                   m.stream_compress_builder_jz,
                                   m.series_compress_builder_fallback_no_trainer,
                                   m.series_compress_builder_fallback_too_small,
                                   m.series_compress_builder_fallback_poor_coverage,
                                   m.series_compress_builder_jz,
                                   m.docs_compress_builder_fallback_no_trainer,
                                   m.docs_compress_builder_fallback_too_small,
                                   m.docs_compress_builder_fallback_poor_coverage,
                                   m.docs_compress_builder_jz};
  }();
  return metrics;
}

std::vector<runtime::MetricDescriptor> CompressDecisionMetrics::descriptors() {
  const CompressDecisionMetrics& m = get();
  // Ordered by outcome first and then by stream, series and docs, unlike the initializer above;
  // here the order affects only the returned list.
  return {m.stream_fallback_no_trainer.describe(),
          m.series_fallback_no_trainer.describe(),
          m.docs_fallback_no_trainer.describe(),
          m.stream_fallback_too_small.describe(),
          m.series_fallback_too_small.describe(),
          m.docs_fallback_too_small.describe(),
          m.stream_fallback_poor_coverage.describe(),
          m.series_fallback_poor_coverage.describe(),
          m.docs_fallback_poor_coverage.describe(),
          m.stream_jz.describe(),
          m.series_jz.describe(),
          m.docs_jz.describe()};
}

}  // namespace oskel::bytes
