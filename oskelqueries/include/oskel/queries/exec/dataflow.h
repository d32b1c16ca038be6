#pragma once

// The dataflow of one query and the materializer that builds it from the optimized plan: the
// root vertex, which the query's caller pulls on its own thread, and the vertexes handed to the
// job pile. Until plans are split into levels, every plan is one serial level: the root reads
// the plan's input and applies its blocks, and there are no further vertexes.

#include <cstdint>
#include <deque>
#include <vector>

#include "oskel/queries/exec/query_context.h"
#include "oskel/queries/plan/query_plan.h"
#include "oskel/std/error.h"

namespace oskel::queries {

// The placement preference of a query: 0 none, 1 local (an `exec` statement), 2 remote (the
// `remote` directive).
inline constexpr std::uint8_t kPlacementNone = 0;
inline constexpr std::uint8_t kPlacementLocal = 1;
inline constexpr std::uint8_t kPlacementRemote = 2;

// What a vertex reads: the plan's input of its level.
using VertexInput = PlanInput;

// The root vertex reduced to its input and its blocks.
struct RootVertex {
  VertexInput input;
  std::deque<Block> blocks;
};

struct Dataflow {
  RootVertex root;
  // Every other vertex; none while plans have a single level.
  std::vector<RootVertex> vertexes;
  std::uint8_t placement = kPlacementNone;
  bool trace = false;
};

// The placement preference the planner derives for `planned`.
std::uint8_t placement_preference(const PlannedQuery& planned);

// Builds the dataflow of `plan`. A root that reads a nested plan is refused
// ("the query engine cannot run a nested plan yet"); the plan's list of applied passes is dropped.
Result<Dataflow> materialize_dataflow(QueryPlan plan, std::uint8_t placement,
                                      const QueryContext& context);

}  // namespace oskel::queries
