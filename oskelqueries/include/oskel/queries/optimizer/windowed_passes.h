#pragma once

// "optimize windowed operations": a read that projects a time bucket of each record's id
// timestamp and groups by that bucket first can be evaluated window by window. The grouping
// becomes a windowed grouping, sorts by the bucket become the read's scan direction (and windowed
// sorts where they have further keys), fills become windowed fills, and, unless the plan must
// stay serial, the level splits into a parallel level partitioned into the time windows under a
// serial level that takes the windows in order.

#include <cstdint>
#include <optional>

#include "oskel/queries/optimizer/optimizer_pass.h"
#include "oskel/queries/plan/query_plan.h"

namespace oskel::queries {

// The first projected column `interval(origin, width, timestamp(id()))` whose origin and width
// are constant whole numbers of 64 bits and whose width is not 0.
struct IntervalProjection {
  uint64_t column = 0;
  uint64_t origin = 0;
  uint64_t width = 0;
  friend bool operator==(const IntervalProjection&, const IntervalProjection&) = default;
};
std::optional<IntervalProjection> find_interval_projection(const ReadInput& read);

const OptimizerPass& optimize_windowed_operations_pass();

}  // namespace oskel::queries
