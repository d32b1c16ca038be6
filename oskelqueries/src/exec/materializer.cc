/*
 * Turns a query plan into a dataflow: a root vertex plus the vertexes that feed it through ports.
 * The recursion goes down to the innermost layer first, and each level pushes its vertexes to the
 * front of a shared queue, so consumers end up ahead of their producers and the root is in front.
 * The same state carries the snapshot, created at most once and only when a partitioned read needs
 * it. The plan is consumed on the way, since serial levels move their inputs and blocks out.
 * Before the result is assembled, a query that needs a remote runner fails if none is attached.
 */
#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <variant>

#include "oskel/queries/capabilities/create_snapshot.h"
#include "oskel/queries/exec/dataflow.h"
#include "oskel/queries/exec/execution_error.h"
#include "oskel/queries/optimizer/verify_plan.h"
#include "oskel/runtime/capabilities/run_job.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/random.h"

namespace oskel::queries {

namespace {

// DATAFLOW_MATERIALIZE and DATAFLOW_VERTEX_MATERIALIZE in the query metric table.
constexpr std::size_t kDataflowMaterialize = 15;
constexpr std::size_t kDataflowVertexMaterialize = 16;

constexpr std::string_view kV2 = "v2";
constexpr std::string_view kLocal = "local";
constexpr std::string_view kRemote = "remote";

// The context is borrowed and must be set before the first vertex is materialized.
struct WorkingState {
  std::deque<DataflowVertex> queue;
  std::shared_ptr<Snapshot> snapshot;
  std::uint8_t placement = kPlacementNone;
  const QueryContext* context = nullptr;
  u128 job_id = 0;
};

// The last block decides the width; a level without blocks passes on the width of its input.
std::uint64_t output_width(const QueryPlan& level) {
  if (!level.blocks.empty()) return block_output_width(level.blocks.back());
  return producer_width(level);
}

// The level must have a placement, which is dereferenced without a test.
PartitionRequest partition_request(const QueryPlan& level, const ReadInput& read) {
  PartitionRequest request;
  const Partitioning& partitioning = level.placement->partitioning;
  if (const auto* w = std::get_if<WindowedPartitioning>(&partitioning)) {
    request.windowed = true;
    // The plan's window comes from `interval(origin, width, timestamp(id()))`, in timestamp
    // units; sources cut their id space, whose high 64 bits are the timestamp.
    request.window_origin = w->start << 64;
    request.window_width = w->width << 64;
  }
  request.bounds = read.bounds;
  for (const PlanDirective& d : read.directives) {
    // Bookmark directives are held back from the source's arguments; the others keep their order.
    if (!std::holds_alternative<BookmarkPlanDirective>(d)) request.args.push_back(d);
  }
  request.backwards = read.scan_direction == ScanDirection::Backwards;
  request.single = std::holds_alternative<NoPartitioning>(partitioning);
  return request;
}

Result<void> create_snapshot(WorkingState& state) {
  if (state.snapshot) return {};
  auto snapshot = std::make_shared<Snapshot>();
  std::unique_ptr<runtime::CreateSnapshotOperations> ops =
      OSKEL_TRY(state.context->ns->single_provider<runtime::CreateSnapshotCapability>());
  // The capability can be provided by an object that is not a query provider, which is reported as
  // an error, not a panic.
  auto* create = dynamic_cast<const QueryCreateSnapshot*>(ops.get());
  if (create == nullptr) {
    return fail(
        ExecutionError::not_a_query_capability("create snapshot", "its provider").to_error());
  }
  OSKEL_TRY(create->create(*snapshot));
  // Stored only after creation succeeded, so a failure leaves the state without a half-made
  // snapshot.
  state.snapshot = std::move(snapshot);
  return {};
}

Result<InputPortData> materialize_vertex(WorkingState& state, QueryPlan& level,
                                         std::optional<std::uint64_t> depth) {
  TextSet requirements;
  requirements.insert(std::string(kV2));
  // The root has no depth and names no class; the layer below it gets sched_class_0 and the next
  // sched_class_1, tags that the managed pool gives to its class groups.
  if (depth) requirements.insert("sched_class_" + std::to_string(*depth));
  // Taken before the blocks and the input are moved out of the level below.
  const std::uint64_t width = output_width(level);

  if (!level.placement) {
    VertexInput input;
    bool storage = false;
    // The case numbers follow the order of the input variant's alternatives. Reordering them would
    // make std::get throw or send an input to the wrong branch.
    switch (level.input.index()) {
      case 0:
        input = ReadRecordsVertexInput{std::move(std::get<ReadInput>(level.input))};
        storage = true;
        break;
      case 1:
        input = DeleteRecordsVertexInput{std::move(std::get<DeleteInput>(level.input))};
        storage = true;
        break;
      case 2:
        input = ExecuteProcedureVertexInput{std::move(std::get<ExecInput>(level.input))};
        storage = true;
        break;
      case 3: input = ScalarVertexInput{}; break;
      default: {
        QueryPlan& inner = *std::get<LayerInput>(level.input).plan;
        InputPortData port =
            OSKEL_TRY(materialize_vertex(state, inner, depth ? *depth + 1 : std::uint64_t{0}));
        input = PortVertexInput{port};
        break;
      }
    }
    // Serial reads, deletes and procedures are tied to this node even under remote placement;
    // scalar and port inputs follow the preference, and without one they carry neither tag.
    if (state.placement == kPlacementLocal || storage) {
      requirements.insert(std::string(kLocal));
    } else if (state.placement == kPlacementRemote) {
      requirements.insert(std::string(kRemote));
    }
    const u128 port = random_port_id();
    // The inner layer is already in the queue, so pushing to the front puts this consumer before
    // its producers. A Job offers only the front vertex of each group, and a producer ahead of its
    // consumer in one group would hold that group back.
    state.queue.push_front(DataflowVertex{std::move(input), state.job_id, std::move(level.blocks),
                                          std::move(requirements),
                                          VertexOutput{port, 0, std::nullopt, {}, 0}});
    // A serial level is one producer, hence a partition count of 1.
    return InputPortData{port, false, std::nullopt, 1, width};
  }

  auto* read = std::get_if<ReadInput>(&level.input);
  if (read == nullptr) panic("only read inputs can be parallelized");
  // Unlike a serial read, a partitioned read is not forced to be local: remote placement tags it
  // remote.
  if (state.placement == kPlacementLocal) {
    requirements.insert(std::string(kLocal));
  } else if (state.placement == kPlacementRemote) {
    requirements.insert(std::string(kRemote));
  }
  const u128 port = random_port_id();

  runtime::Namespace& ns = *state.context->ns;
  const runtime::ObjectId id = OSKEL_TRY(ns.resolve_name(read->source));
  std::unique_ptr<runtime::PartitionSelectOperations> ops =
      OSKEL_TRY(ns.take_by_id<runtime::PartitionSelectCapability>(id));
  auto* select = dynamic_cast<const QueryPartitionSelect*>(ops.get());
  if (select == nullptr) {
    return fail(
        ExecutionError::not_a_query_capability("partition records", read->source).to_error());
  }
  const PartitionRequest request = partition_request(level, *read);
  // Partitions are chosen against the snapshot, so it must exist first; a later partitioned read
  // in the same query reuses it.
  OSKEL_TRY(create_snapshot(state));
  if (!state.snapshot) panic("snapshot has been created");
  std::vector<PartitionHandle> partitions = OSKEL_TRY(select->partitions(*state.snapshot, request));

  const Placement& send = *level.placement;
  const auto n = static_cast<std::uint32_t>(partitions.size());
  // Walking backwards while pushing to the front leaves the segments in ascending order: for 3
  // partitions, 2, 1 and 0 are pushed and the queue starts 0, 1, 2. With no partitions nothing is
  // queued and the port reports 0 producers.
  std::uint32_t segment = n;
  for (auto it = partitions.rbegin(); it != partitions.rend(); ++it) {
    if (segment == 0) panic("missing segment number");
    --segment;
    // The read, blocks and requirements are copied because every partition needs its own; only the
    // partition handle is moved.
    state.queue.push_front(
        DataflowVertex{ReadPartitionVertexInput{*read, std::move(*it)}, state.job_id, level.blocks,
                       requirements, VertexOutput{port, segment, send.channel_capacity, {}, 0}});
  }
  return InputPortData{port, send.sequential(), send.channel_capacity, n, width};
}

// A vertex that requires "remote" while nothing on this node hands such vertexes to a remote
// runner would wait for ever and hold its job's slot: the query fails before it starts.
Result<void> check_remote_runner(const WorkingState& state) {
  const bool needs_remote = std::any_of(state.queue.begin(), state.queue.end(),
                                        [](auto& v) { return v.requirements.contains(kRemote); });
  if (!needs_remote) return {};
  auto ops = state.context->ns->single_provider<runtime::RunJobCapability>();
  // A failed lookup and a provider that is not a job pile end in the same error as a pile without
  // a runner.
  if (ops) {
    if (const auto* pile = dynamic_cast<const JobPileOperations*>(ops->get());
        pile != nullptr && pile->remote_runner_attached()) {
      return {};
    }
  }
  return fail(JobPileError::no_remote_runner().to_error());
}

Result<Dataflow> materialize_layers(QueryPlan& plan, std::uint8_t placement,
                                    const QueryContext& context) {
  WorkingState state;
  state.placement = placement;
  state.context = &context;
  state.job_id = context.task->task_id();
  if (plan.placement) panic("unexpected parallel layer at root");
  OSKEL_TRY(materialize_vertex(state, plan, std::nullopt));
  if (state.queue.empty()) panic("serial layer produced a vertex");
  // The root was pushed last, so it is in front. Only its input and blocks are kept, and since it
  // leaves the queue before the check and the vertex metric, its requirements cannot fail the
  // query and it is not counted.
  DataflowVertex root = std::move(state.queue.front());
  state.queue.pop_front();
  OSKEL_TRY(check_remote_runner(state));

  auto& metrics = runtime::QueryMetrics::get().cells;
  metrics[kDataflowMaterialize].increment();
  metrics[kDataflowVertexMaterialize].add(state.queue.size());

  Dataflow dataflow;
  dataflow.root = RootVertex{std::move(root.input), std::move(root.blocks)};
  dataflow.vertexes.reserve(state.queue.size());
  // The clock is read once so that all queued vertexes see the same time however late they run.
  const std::optional<std::uint64_t> now = context.clock();
  for (DataflowVertex& v : state.queue) {
    v.fixed_now = now;
    dataflow.vertexes.push_back(std::move(v));
  }
  dataflow.snapshot = std::move(state.snapshot);
  return dataflow;
}

}  // namespace

// Random ids let ports be named without a shared counter, including across jobs.
u128 random_port_id() { return platform::uuid_to_u128(platform::random_uuid_v4()); }

std::uint8_t placement_preference(const PlannedQuery& planned) {
  // Tested before the mode, so a procedure call stays local even when remote execution was
  // requested.
  if (std::holds_alternative<ExecInput>(planned.plan.input)) return kPlacementLocal;
  if (planned.mode == ExecutionMode::Remote) return kPlacementRemote;
  return kPlacementNone;
}

Result<Dataflow> materialize_dataflow(QueryPlan plan, std::uint8_t placement,
                                      const QueryContext& context) {
  plan.applied_passes.clear();
  Dataflow dataflow = OSKEL_TRY(materialize_layers(plan, placement, context));
  // Still valid here, as materializing moves only the inputs and blocks out of the plan.
  dataflow.analyze = plan.analyze;
  return dataflow;
}

}  // namespace oskel::queries
