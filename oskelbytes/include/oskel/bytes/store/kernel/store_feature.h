#pragma once

// The part of the byte store a record belongs to. Ticks, ingest buffers and the tick writer know
// only the event stream and the metric series; document collections have writers of their own.

#include <cstdint>

#include "oskel/bytes/persistent/compression/compression_choice.h"
#include "oskel/bytes/store/kernel/model/records.h"

namespace oskel::bytes {

enum class StoreFeature : std::uint8_t { Stream = 0, Series = 1, Docs = 2 };

inline Schema schema_of(StoreFeature f) {
  return f == StoreFeature::Series ? Schema::Series
         : f == StoreFeature::Docs ? Schema::Docs
                                   : Schema::Stream;
}
inline CompressionDataKind data_kind_of(StoreFeature f) {
  return static_cast<CompressionDataKind>(static_cast<std::uint8_t>(f));
}

}  // namespace oskel::bytes
