#pragma once

// What a store's event stream holds, measured by reading and decoding every record once: the
// number of events, the summed length of their decoded payloads and the smallest and largest
// event id. The records come through the same whole-stream read that `export` uses, decoded by
// the reader's own step, so the figures are those of the engine's codecs.

#include <cstdint>
#include <string_view>

#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

// The type the statistics accept, as named in their refusal of any other object.
inline constexpr std::string_view kEventStreamTypeName =
    "oskel::byte_storage::event_stream::EventStream";

struct StreamStatistics {
  u128 min_id = 0;
  u128 max_id = 0;
  std::uint64_t events = 0;
  // 0 unless at least one record was read.
  std::uint64_t data_bytes = 0;
};

// The running figures of one scan; the ids are set together by the first record.
struct StatisticsAccumulator {
  std::uint64_t data_bytes = 0;
  std::optional<u128> min_id;
  std::optional<u128> max_id;
  std::uint64_t events = 0;

  void add(u128 id, std::size_t payload_length);
  StreamStatistics result() const;
};

// The statistics of the object `object` of `store`. Every failure is `CommandFailed` "reading
// store": a name the store does not have ("{name} is not registered"), an object that is not the
// event stream ("the object is not an instance of `...EventStream`"), and any read or decode
// error (a damaged file is handed to the store's quarantine before the error returns).
Result<StreamStatistics, UtilityError> collect_stream_statistics(
    const runtime::NamespaceHandle& store, std::string_view object);

}  // namespace oskel::tl
