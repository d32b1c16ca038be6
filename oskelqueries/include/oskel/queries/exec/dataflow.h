#pragma once

// The dataflow of one query and the materializer that builds it from the optimized plan.
//
// Each plan level becomes one vertex (a serial level) or one vertex per storage partition (a
// parallel level, whose placement is set). A level that reads a nested plan reads the output of
// the inner level's vertexes through an input port; every level has one port, named by a random
// version-4 UUID drawn when it is materialized, and all segment vertexes of a parallel level
// write to that port with their segment numbers. The root level's vertex is pulled by the
// query's caller; every other vertex goes to the job pile.
//
// Requirements of a vertex: "v2" always; "sched_class_{depth}" on every vertex but the root
// (the root's direct producers have depth 0); "local" for a serial vertex that reads storage or
// runs a procedure, or when the query prefers local placement; "remote" when the query prefers
// remote placement (a serial vertex that reads storage stays "local").
//
// Partitioned reads share one storage snapshot per dataflow, created by the single provider of
// "create snapshot" when the first parallel level is met.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oskel/queries/exec/job_pile.h"
#include "oskel/queries/exec/partition_select.h"
#include "oskel/queries/exec/query_context.h"
#include "oskel/queries/plan/query_plan.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::queries {

// The placement preference of a query: 0 none, 1 local (an `exec` statement), 2 remote (the
// `remote` directive).
inline constexpr std::uint8_t kPlacementNone = 0;
inline constexpr std::uint8_t kPlacementLocal = 1;
inline constexpr std::uint8_t kPlacementRemote = 2;

// How a consumer reads a level's port.
struct InputPortData {
  u128 id = 0;
  bool sequential = false;  // merge: segments in order; else unordered
  std::optional<std::uint64_t> channel_capacity;
  std::uint32_t segment_count = 0;
  std::uint64_t propagated_cols = 0;
  friend bool operator==(const InputPortData&, const InputPortData&) = default;
};

// What a procedure call over one partition runs (never built by the materializer).
struct PartitionExecuteData {
  std::string procedure_id;
  std::vector<Expression> arguments;
  std::uint64_t output_cols = 0;
};

struct PortVertexInput {
  InputPortData port;
};
struct ScalarVertexInput {};
struct ReadRecordsVertexInput {
  ReadInput read;
};
struct ReadPartitionVertexInput {
  ReadInput read;
  PartitionHandle partition;
};
struct ExecuteProcedureVertexInput {
  ExecInput exec;
};
struct ExecutePartitionVertexInput {
  PartitionExecuteData exec;
  PartitionHandle partition;
};
struct DeleteRecordsVertexInput {
  DeleteInput del;
};

// Variant order: Port, Scalar, ReadRecords, ReadPartition, ExecuteProcedure, ExecutePartition,
// DeleteRecords (the order of `VertexInputKind`).
using VertexInput = std::variant<PortVertexInput, ScalarVertexInput, ReadRecordsVertexInput,
                                 ReadPartitionVertexInput, ExecuteProcedureVertexInput,
                                 ExecutePartitionVertexInput, DeleteRecordsVertexInput>;

inline VertexInputKind vertex_input_kind(const VertexInput& input) {
  return static_cast<VertexInputKind>(input.index());
}

// A vertex's trace context: the trace, the parent span and the vertex's own span (0: none) and
// whether the trace is sampled. A vertex task is registered in the query's task table under its
// span id, the key under which its span reads the task's statistics.
struct DiagnosticContextData {
  u128 trace_id = 0;
  std::uint64_t span_parent = 0;
  std::uint64_t span_id = 0;
  bool sampled = false;
  friend bool operator==(const DiagnosticContextData&, const DiagnosticContextData&) = default;
};

// One vertex as the materializer builds it.
struct DataflowVertex {
  VertexInput input;
  // The query's tracked-task id, the same in every vertex of one dataflow.
  u128 job_id = 0;
  std::deque<Block> blocks;
  TextSet requirements;
  VertexOutput output;
  // Left empty by the materializer; scheduling gives each job vertex its span.
  DiagnosticContextData diagnostic_ctxt;
  // The query clock every vertex of the query reads as its current time (see `QueryContext`).
  std::optional<std::uint64_t> fixed_now;
};

// The root vertex reduced to its input and its blocks.
struct RootVertex {
  VertexInput input;
  std::deque<Block> blocks;
};

struct Dataflow {
  RootVertex root;
  // Every other vertex: consumers before their producers, segments of a level in order.
  std::vector<DataflowVertex> vertexes;
  // The snapshot of the partitioned reads; null when the dataflow has none.
  SnapshotHandle snapshot;
  bool trace = false;
  // The query runs for analysis: the root answers the events its vertexes reported.
  bool analyze = false;
};

// The placement preference the planner derives for `planned`: local for an `exec` statement,
// else remote for the `remote` directive, else none.
std::uint8_t placement_preference(const PlannedQuery& planned);

// Builds the dataflow of `plan` (see above). Errors: the namespace's (name resolution, lookup,
// capability take), snapshot creation, the partition operation, and "remote" placement while no
// remote runner is attached to the store's job pile. A parallel root, a parallel level over
// anything but a read, and a missing segment number stop the program.
Result<Dataflow> materialize_dataflow(QueryPlan plan, std::uint8_t placement,
                                      const QueryContext& context);

// A random version-4 UUID from the kernel's randomness.
u128 random_port_id();

}  // namespace oskel::queries
