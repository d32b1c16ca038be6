#pragma once

// Partitioned reads of one large stable span: a run that is a span alone is cut into id ranges
// at page boundaries so that several workers share it, each piece read from the page its first
// event lies on (found by seek); the pieces follow each other in the read's order, as the
// partitions of several files do.

#include <cstdint>
#include <vector>

#include "oskel/oskel/tables/stream_object.h"

namespace oskel::tables {

// One piece per `piece_bytes` of the span's file and at most `max_pieces` of them (0: twice the
// logical processors). A span of less than two pieces, or of one page, stays whole.
struct SpanSplitPolicy {
  std::uint64_t piece_bytes = std::uint64_t{1} << 20;
  std::uint64_t max_pieces = 0;
};

// `plan_stream_partitions` with the policy given; a single read is not cut, a windowed one only
// at boundaries of its windows.
Result<std::vector<StreamPartition>> plan_stream_partitions(const queries::Snapshot& snapshot,
                                                            PartitionSelectRequest request,
                                                            const SpanSplitPolicy& split);

}  // namespace oskel::tables
