/*
 * Carries one vertex of a query from the leader to a follower. On the leader,
 * prepare_remote_vertex converts the input, registers the task, wires its edges through the
 * network and moves the blocks into the message. On the follower, run_received_vertex gets the
 * job's context, rebuilds the input, checks the partition's files, binds channels and edges, and
 * submits the vertex to the run. The to_wire and to_local functions are pairs, so a change to one
 * side needs its match on the other. Both ends take the output width from vertex_output_columns.
 */
#include "oskel/oskel/cluster/protocol/vertexes/remote_vertex.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/oskel/cluster/protocol/vertexes/vertexes_exchange.h"
#include "oskel/oskel/tables/series_object.h"
#include "oskel/oskel/tables/stream_object.h"
#include "oskel/oskel/tables/stream_object_snapshot.h"
#include "oskel/queries/capabilities/create_snapshot.h"
#include "oskel/queries/exec/execution_error.h"
#include "oskel/queries/exec/scheduling.h"
#include "oskel/queries/optimizer/verify_plan.h"
#include "oskel/queries/records/source_columns.h"
#include "oskel/runtime/channel/registry.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/random.h"
#include "oskel/value/functions/pattern_set.h"

namespace oskel::cluster::vertexes {

namespace {

using queries::PortRow;

// What a condition or projection reads of each record, from the plan's form: no list is the whole
// record, an empty list nothing, otherwise the display texts of a run of the read's sparse
// columns.
EvalRequirementsData eval_to_wire(
    const queries::SourceColumns& columns,
    const std::optional<std::vector<std::vector<std::string>>>& paths) {
  EvalRequirementsData d;
  if (!columns) return d;
  if (columns->empty()) {
    d.kind = EvalRequirementsData::Kind::None;
    return d;
  }
  d.kind = EvalRequirementsData::Kind::SparseColumnRange;
  std::vector<std::string> texts;
  if (paths) {
    for (const auto& p : *paths) texts.push_back(queries::accessor_path_text(p));
  }
  const std::size_t n = columns->size();
  // Looks for the first place where the columns stand side by side in the list: with paths a, b,
  // c, d and columns b, c it matches at start 1 and sends the range 1 to 3, end excluded. The
  // bound start + n keeps std::equal inside the list, and more columns than paths means no pass at
  // all.
  for (std::size_t start = 0; start + n <= texts.size(); ++start) {
    if (std::equal(columns->begin(), columns->end(), texts.begin() + start)) {
      d.range = U64Range{start, start + n};
      return d;
    }
  }
  // The columns are not a run of the list: the expressions then read the whole record.
  d.kind = EvalRequirementsData::Kind::Value;
  return d;
}

// The wire sends positions in the list of paths while the plan names columns by display text, so
// the range is turned back into texts here. No value and an empty list must stay distinct: the
// first reads the whole record, the second nothing.
queries::SourceColumns eval_to_local(const EvalRequirementsData& d,
                                     const std::optional<std::vector<AccessorPathData>>& paths) {
  switch (d.kind) {
    case EvalRequirementsData::Kind::Value: return std::nullopt;
    case EvalRequirementsData::Kind::None: return std::vector<std::string>{};
    case EvalRequirementsData::Kind::SparseColumnRange: break;
  }
  std::vector<std::string> texts;
  const std::uint64_t size = paths ? paths->size() : 0;
  // The range is also cut at the length of the list: a range of 1 to 5 over three paths yields
  // paths 1 and 2. Without a list the size is 0 and no path is touched.
  for (std::uint64_t i = d.range.start; i < d.range.end && i < size; ++i) {
    texts.push_back(queries::accessor_path_text((*paths)[i].segments));
  }
  return texts;
}

// The error returned is the one the context hands back from its fail call, so a caller can fail
// the task and leave in one statement.
Result<void> fail_task(const runtime::RuntimeExecutionContext& task, Error error) {
  return fail(task->fail(std::move(error)));
}

// Both types are filled by position, here and in the function below, so their fields must keep the
// same order.
DiagnosticContextData context_to_wire(const queries::DiagnosticContextData& d) {
  return {d.trace_id, d.span_parent, d.span_id, d.sampled};
}
queries::DiagnosticContextData context_to_local(const DiagnosticContextData& d) {
  return {d.trace_id, d.span_parent, d.span_id, d.sampled};
}

// The partition's files against the files of this node's snapshot.
Result<void> check_snapshot_files(const queries::Snapshot& snapshot,
                                  const std::optional<PartitionData>& partition) {
  if (!partition) return {};
  // Asked separately because snapshot_files gives an empty list, not an error, when there is no
  // storage engine source. A partition that names no files would then pass the check against a
  // snapshot that cannot read it.
  if (tables::storage_engine_source(snapshot) == nullptr) {
    return fail(ClusterError::partition_files_missing().to_error());
  }
  const std::vector<FileRangeRecord> local = OSKEL_TRY(snapshot_files(snapshot));
  return check_partition_files(*partition, local);
}

}  // namespace

Result<queries::SnapshotHandle> create_storage_snapshot(runtime::Namespace& ns) {
  std::unique_ptr<runtime::CreateSnapshotOperations> ops =
      OSKEL_TRY(ns.single_provider<runtime::CreateSnapshotCapability>());
  // The provider comes back as the runtime's general type, but filling a queries::Snapshot takes
  // the query layer's subclass. A provider of another kind ends in an error here instead of a null
  // dereference below.
  auto* create = dynamic_cast<const queries::QueryCreateSnapshot*>(ops.get());
  if (create == nullptr) {
    return fail(queries::ExecutionError::not_a_query_capability("create snapshot", "its provider")
                    .to_error());
  }
  // Filled before it is wrapped in a handle, so a failed create hands out no half-filled snapshot.
  auto snapshot = std::make_shared<queries::Snapshot>();
  OSKEL_TRY(create->create(*snapshot));
  return queries::SnapshotHandle(std::move(snapshot));
}

Result<std::vector<FileRangeRecord>> snapshot_files(const queries::Snapshot& snapshot) {
  std::vector<FileRangeRecord> out;
  const tables::StorageEngineSnapshot* source = tables::storage_engine_source(snapshot);
  // No source is an empty list and not an error; a caller that must tell this from a source
  // without files has to ask storage_engine_source itself.
  if (source == nullptr) return out;
  auto files = source->files();
  if (!files) return fail(files.error().to_error());
  out.reserve(files->size());
  for (const tables::PartitionFile& f : *files) {
    FileRangeRecord r;
    r.id = f.id;
    // Ranges are copied only where present, because check_partition_files compares a range only
    // when both sides have one and treats a missing one differently from an empty one.
    if (f.byte_range) r.byte_range = U64Range{f.byte_range->start, f.byte_range->end};
    if (f.id_range) r.id_range = U128Range{f.id_range->start, f.id_range->end};
    out.push_back(r);
  }
  return out;
}

// ---- conversions ------------------------------------------------------------------------------

Result<RecordSourceReadProducerData> read_to_wire(const queries::ReadInput& read) {
  RecordSourceReadProducerData d;
  d.source_id = read.source;
  if (read.sparse_accessors) {
    std::vector<AccessorPathData> paths;
    for (const auto& p : *read.sparse_accessors) paths.push_back(AccessorPathData{p});
    d.sparse_accessors = std::move(paths);
  }
  d.condition.expr = read.condition;
  // Both requirements are expressed as positions in the same list of sparse accessors that was
  // just sent, so the list and the two requirements must come from one read.
  d.condition.eval_requirements = eval_to_wire(read.condition_source, read.sparse_accessors);
  d.projection.exprs = read.projection;
  d.projection.eval_requirements = eval_to_wire(read.projection_source, read.sparse_accessors);
  // An absent direction stays absent on the wire, so the other node can tell it from an explicit
  // Forwards.
  if (read.scan_direction) {
    d.direction = *read.scan_direction == queries::ScanDirection::Backwards
                      ? ReadDirectionData::Backwards
                      : ReadDirectionData::Forwards;
  }
  d.range_start = read.bounds.start;
  d.range_end = read.bounds.end;
  for (const queries::PlanDirective& directive : read.directives) {
    if (const auto* f = std::get_if<queries::FragmentsPlanDirective>(&directive)) {
      ByteFilterArg arg;
      // Without a matcher the argument still goes out, with no patterns, so the directive itself
      // is not lost.
      if (f->matcher) arg.patterns = f->matcher->patterns();
      d.args.emplace_back(std::move(arg));
    } else if (const auto* b = std::get_if<queries::BookmarkPlanDirective>(&directive)) {
      d.args.emplace_back(BookmarkArg{b->every});
    } else {
      // The plan names an index by its text; the wire carries look-ups by value.
      return fail(ClusterError::unsendable_index().to_error());
    }
  }
  return d;
}

Result<queries::ReadInput> read_to_local(RecordSourceReadProducerData d) {
  // Runs before anything is moved out of d, so the check sees the whole message.
  OSKEL_TRY(check_read_producer(d));
  queries::ReadInput read;
  read.source = std::move(d.source_id);
  // Both requirements must be converted before the loop below moves the segments out of
  // d.sparse_accessors: eval_to_local reads those same segments, and afterwards it would build its
  // texts from emptied paths.
  read.condition_source = eval_to_local(d.condition.eval_requirements, d.sparse_accessors);
  read.projection_source = eval_to_local(d.projection.eval_requirements, d.sparse_accessors);
  if (d.sparse_accessors) {
    std::vector<std::vector<std::string>> paths;
    for (AccessorPathData& p : *d.sparse_accessors) paths.push_back(std::move(p.segments));
    read.sparse_accessors = std::move(paths);
  }
  read.condition = std::move(d.condition.expr);
  read.projection = std::move(d.projection.exprs);
  if (d.direction) {
    read.scan_direction = *d.direction == ReadDirectionData::Backwards
                              ? queries::ScanDirection::Backwards
                              : queries::ScanDirection::Forwards;
  }
  read.bounds = queries::IdBounds{d.range_start, d.range_end};
  for (RecordSourceRowProducerArgData& arg : d.args) {
    if (auto* f = std::get_if<ByteFilterArg>(&arg)) {
      std::vector<std::variant<std::string, std::string_view>> patterns;
      for (std::string& p : f->patterns) patterns.emplace_back(std::move(p));
      // There are two ways to get no set: a compile error fails the whole read, while an empty
      // optional leaves the directive in place without a matcher, the form that read_to_wire sends
      // as an empty pattern list.
      std::optional<value::PatternSet> set = OSKEL_TRY(value::compile_pattern_set(patterns));
      queries::FragmentsPlanDirective directive;
      if (set) directive.matcher = std::make_shared<const value::PatternSet>(std::move(*set));
      read.directives.emplace_back(std::move(directive));
    } else if (const auto* b = std::get_if<BookmarkArg>(&arg)) {
      read.directives.emplace_back(queries::BookmarkPlanDirective{b->every});
    } else {
      return fail(ClusterError::unsendable_index().to_error());
    }
  }
  return read;
}

Result<PartitionData> partition_to_wire(const queries::PartitionHandle& partition) {
  // A metric series partition travels as the same record; the node that reads it takes it back
  // as one of the series.
  std::optional<tables::StreamPartition> series;
  // Points either into the partition or at the local copy in series, which is declared outside the
  // branch so that it is still alive when the files are copied below.
  const tables::StreamPartition* record = nullptr;
  if (const tables::SeriesPartitionData* s = tables::series_partition_of(partition)) {
    series = tables::series_partition_record(*s);
    record = &*series;
  } else if (const auto* own =
                 dynamic_cast<const tables::StreamSourcePartition*>(partition.get())) {
    record = &own->partition;
  } else {
    return fail(ClusterError::unsendable_partition().to_error());
  }
  PartitionData d;
  d.range = U128Range{record->range.start, record->range.end};
  for (const tables::PartitionFile& f : record->files) {
    PartitionFile file;
    file.id = f.id;
    if (f.byte_range) file.byte_range = U64Range{f.byte_range->start, f.byte_range->end};
    if (f.id_range) file.id_range = U128Range{f.id_range->start, f.id_range->end};
    d.files.push_back(file);
  }
  return d;
}

// The result is a stream partition whatever kind was sent, as the conversion above writes both
// kinds in the same form.
queries::PartitionHandle partition_to_local(const PartitionData& d) {
  tables::StreamPartition p;
  p.range = tables::IdRange{d.range.start, d.range.end};
  for (const PartitionFile& f : d.files) {
    tables::PartitionFile file;
    file.id = f.id;
    if (f.byte_range) file.byte_range = tables::ByteRange{f.byte_range->start, f.byte_range->end};
    if (f.id_range) file.id_range = tables::IdRange{f.id_range->start, f.id_range->end};
    p.files.push_back(file);
  }
  return std::make_shared<const tables::StreamSourcePartition>(std::move(p));
}

// Takes the input by const reference and copies from it. prepare_remote_vertex relies on this: it
// still passes the same input to vertex_output_columns after the conversion, and a failed
// conversion leaves the vertex untouched.
Result<VertexInputData> input_to_wire(const queries::VertexInput& input) {
  if (const auto* port = std::get_if<queries::PortVertexInput>(&input)) {
    InputPortData d;
    d.id = port->port.id;
    d.merge = port->port.sequential ? PortMergeData::Sequential : PortMergeData::Unordered;
    d.channel_capacity = port->port.channel_capacity;
    d.segment_count = port->port.segment_count;
    d.propagated_cols = port->port.propagated_cols;
    return VertexInputData(d);
  }
  if (std::holds_alternative<queries::ScalarVertexInput>(input)) {
    return VertexInputData(ScalarInputData{});
  }
  if (const auto* read = std::get_if<queries::ReadPartitionVertexInput>(&input)) {
    PartitionReadData d{OSKEL_TRY(read_to_wire(read->read)),
                        OSKEL_TRY(partition_to_wire(read->partition))};
    return VertexInputData(std::move(d));
  }
  if (const auto* exec = std::get_if<queries::ExecutePartitionVertexInput>(&input)) {
    PartitionExecuteData d{
        StoredProcedureData{exec->exec.procedure_id, exec->exec.arguments, exec->exec.output_cols},
        OSKEL_TRY(partition_to_wire(exec->partition))};
    return VertexInputData(std::move(d));
  }
  return fail(ClusterError::unconvertible_input().to_error());
}

Result<queries::VertexInput> input_to_local(VertexInputData data) {
  if (auto* port = std::get_if<InputPortData>(&data)) {
    queries::InputPortData p;
    p.id = port->id;
    p.sequential = port->merge == PortMergeData::Sequential;
    p.channel_capacity = port->channel_capacity;
    // A channel has at most 2^32 - 1 segments.
    if (port->segment_count > std::numeric_limits<std::uint32_t>::max()) {
      return fail(ClusterError::unconvertible_input().to_error());
    }
    // Exact because of the check above; without it a count of 2^32 would narrow to 0 and turn the
    // port into one with no segments, which reads as an empty input.
    p.segment_count = static_cast<std::uint32_t>(port->segment_count);
    p.propagated_cols = port->propagated_cols;
    return queries::VertexInput(queries::PortVertexInput{p});
  }
  if (std::holds_alternative<ScalarInputData>(data)) {
    return queries::VertexInput(queries::ScalarVertexInput{});
  }
  if (auto* read = std::get_if<PartitionReadData>(&data)) {
    queries::ReadInput local = OSKEL_TRY(read_to_local(std::move(read->producer)));
    return queries::VertexInput(
        queries::ReadPartitionVertexInput{std::move(local), partition_to_local(read->data)});
  }
  // The other kinds have returned by now. std::get throws on any other alternative, so a kind
  // added to the wire variant needs its own branch above this line.
  auto& exec = std::get<PartitionExecuteData>(data);
  queries::PartitionExecuteData local{std::move(exec.producer.procedure_id),
                                      std::move(exec.producer.arguments),
                                      exec.producer.output_cols};
  return queries::VertexInput(
      queries::ExecutePartitionVertexInput{std::move(local), partition_to_local(exec.data)});
}

Result<void> check_partition_files(const PartitionData& partition,
                                   std::span<const FileRangeRecord> local_files) {
  // Each wanted file must be found by id, and where both sides give a range the local one must
  // contain the wanted one: local bytes 0 to 100 hold a wanted 20 to 50, but not 50 to 120. A
  // partition without files passes.
  for (const PartitionFile& wanted : partition.files) {
    const auto it = std::find_if(local_files.begin(), local_files.end(),
                                 [&](const FileRangeRecord& f) { return f.id == wanted.id; });
    if (it == local_files.end()) return fail(ClusterError::partition_files_missing().to_error());
    if (wanted.byte_range && it->byte_range &&
        (it->byte_range->start > wanted.byte_range->start ||
         it->byte_range->end < wanted.byte_range->end)) {
      return fail(ClusterError::partition_files_missing().to_error());
    }
    // Bytes cannot be measured against ids, so a local file known only by an id range counts as
    // not holding the wanted bytes. A local file with no range at all is accepted.
    if (wanted.byte_range && !it->byte_range && it->id_range) {
      return fail(ClusterError::partition_files_missing().to_error());
    }
    if (wanted.id_range && it->id_range &&
        (it->id_range->start > wanted.id_range->start ||
         it->id_range->end < wanted.id_range->end)) {
      return fail(ClusterError::partition_files_missing().to_error());
    }
  }
  return {};
}

std::uint64_t vertex_output_columns(const queries::VertexInput& input,
                                    const std::deque<queries::Block>& blocks) {
  // Blocks run after the input and the last one shapes the rows that leave, so the input's own
  // width matters only when there are no blocks.
  if (!blocks.empty()) return queries::block_output_width(blocks.back());
  if (const auto* port = std::get_if<queries::PortVertexInput>(&input)) {
    return port->port.propagated_cols;
  }
  if (const auto* read = std::get_if<queries::ReadPartitionVertexInput>(&input)) {
    return read->read.projection.size();
  }
  if (const auto* exec = std::get_if<queries::ExecutePartitionVertexInput>(&input)) {
    return exec->exec.output_cols;
  }
  // A scalar input brings no columns of its own.
  return 0;
}

// ---- the leader -------------------------------------------------------------------------------

std::uint64_t merged_port_capacity(std::optional<std::uint64_t> requested, std::uint64_t segments) {
  const std::uint64_t each = runtime::channel_capacity(requested);
  // Also keeps the division below from dividing by zero.
  if (segments == 0) return each;
  // Compared by division so that the product cannot overflow before it is capped. If the limit
  // were 1000, 64 segments of 10 rows would give 640, while 64 of 20 would be capped, as 20 is
  // above 1000 / 64 = 15.
  if (each > runtime::kMaxChannelCapacity / segments) return runtime::kMaxChannelCapacity;
  return each * segments;
}

Result<VertexData> prepare_remote_vertex(queries::WorkItem item, const RemotePlacement& placement,
                                         RemoteTaskRegistry& registry, FollowerState& follower,
                                         edges::EdgeNetwork& network) {
  const runtime::RuntimeExecutionContext& task = item.task;
  queries::VertexParts* parts = item.vertex.body ? item.vertex.body->parts() : nullptr;
  if (parts == nullptr) {
    return fail(task->fail(ClusterError::unconvertible_input().to_error()));
  }
  // Work that is handed out has its output bound already, so a missing one is a broken invariant
  // of this process and not an error of the query.
  if (!item.vertex.output || !parts->sender) panic("a handed-out vertex has no bound output");
  const queries::VertexOutput& output = *item.vertex.output;

  // Converted first: a vertex that cannot travel leaves nothing wired behind.
  Result<VertexInputData> wire = input_to_wire(parts->input);
  if (!wire) return fail(task->fail(std::move(wire).error()));
  // The registry knows a port only if the vertex that reads it was registered with a routed port.
  // An unknown port means that its rows are to come back to this node, so a consumer has to be
  // registered before its producers are prepared for them to find it.
  const u128 consumer = registry.node_of(output.port).value_or(placement.self);

  // The port of a vertex placed here whose producers, placed after it, send their rows
  // straight to its node.
  std::optional<u128> routed_port;
  if (auto* port = std::get_if<InputPortData>(&*wire)) {
    if (!parts->receiver) panic("a port vertex has no receiver");
    // The port may hold what its segments' channels hold together, so that no segment's rows
    // wait for room behind another's.
    const std::uint64_t merged = merged_port_capacity(port->channel_capacity, port->segment_count);
    // Sent in both cases below. Four segments with an effective capacity of 16 rows, for example,
    // give a port of 64, unless the limit is lower.
    port->channel_capacity = merged;
    // When every producer of an unordered port is still queued and can run only on a follower,
    // each will be placed after this vertex and send its segment to the consumer's node itself,
    // instead of to this node and on in a second trip: nothing reaches this node's channel of
    // the port, whose receiver goes. A producer that could run here would write into that
    // channel, and a sequential port reads its segments in order: those ports take all their
    // rows through this node, merged into one edge, which may hold as many rows as the
    // segments' edges would hold together (within the edge limit), so that merging does not put
    // the segments' payloads in a row: a port of 64 one-row segments (the partial results of a
    // reduction) would otherwise cross in 64 round trips, one row each.
    const bool direct = port->merge == PortMergeData::Unordered && port->segment_count > 0 &&
                        item.remote_producers == port->segment_count;
    if (direct) {
      // No edge is opened here. Registering the port below lets node_of lead each producer, when
      // it is prepared later, to this vertex's node.
      routed_port = port->id;
    } else {
      network.begin_outgoing_edge(task, std::move(*parts->receiver), placement.target,
                                  edges::EdgeKey{port->id, 0}, port->propagated_cols, merged);
      // The wire data must describe the port as it is now served: one edge under segment 0. The
      // receiver on this node has already merged the segments, in order for a sequential port, so
      // with a single segment left Unordered loses nothing. With the old count the follower would
      // open edges for segments that this node does not send.
      port->segment_count = 1;
      port->merge = PortMergeData::Unordered;
    }
    parts->receiver.reset();
  }
  // Comes after the conversion and the routing decision, since a registered port is at once
  // visible to node_of. From here on the follower's failures and its cancellation can reach the
  // task through the registry.
  registry.register_task(follower, placement.target, task, routed_port);

  const edges::EdgeKey output_key{output.port, output.segment};
  if (consumer == placement.self) {
    // The sender goes to the network under the output's port and segment, so rows the follower
    // sends back under that key land in the channel that the consumer on this node reads.
    network.incoming_edge(edges::IncomingEdge{std::move(*parts->sender), task, output_key,
                                              vertex_output_columns(parts->input, parts->blocks),
                                              std::nullopt});
  } else {
    // The consumer's node takes this vertex's rows from its follower: this node's segment of the
    // port carries nothing.
    (void)parts->sender->complete();
  }
  parts->sender.reset();

  VertexData d;
  d.job_id = item.vertex.job_id;
  d.diagnostic_ctxt = context_to_wire(parts->diagnostic_ctxt);
  d.fixed_now = parts->fixed_now;
  d.input = std::move(*wire);
  // The blocks are moved only now, because vertex_output_columns above still reads the last of
  // them for the width of the edge.
  d.blocks.assign(std::make_move_iterator(parts->blocks.begin()),
                  std::make_move_iterator(parts->blocks.end()));
  d.output = OutgoingEdgeData{placement.target_address, consumer, output.port, output.segment,
                              output.capacity};
  d.requirements.assign(item.vertex.requirements.begin(), item.vertex.requirements.end());
  return d;
}

// ---- the follower -----------------------------------------------------------------------------

Result<void> run_received_vertex(VertexData vertex, const ReceivedVertexContext& context) {
  // Obtained first because the later failures are reported through stop, which fails this context
  // and with it the other vertexes of the job. Only a failure to get the context is returned
  // directly.
  const runtime::RuntimeExecutionContext task =
      OSKEL_TRY(context.jobs->get_or_create(vertex.job_id));
  auto stop = [&](Error error) -> Result<void> { return fail_task(task, std::move(error)); };

  queries::TextSet requirements(vertex.requirements.begin(), vertex.requirements.end());
  // Copied before input_to_local takes the input by move: the file checks below compare the
  // partition in its wire form.
  std::optional<PartitionData> partition_wire;
  if (const auto* read = std::get_if<PartitionReadData>(&vertex.input)) partition_wire = read->data;
  if (const auto* exec = std::get_if<PartitionExecuteData>(&vertex.input)) {
    partition_wire = exec->data;
  }
  Result<queries::VertexInput> local = input_to_local(std::move(vertex.input));
  if (!local) return stop(std::move(local).error());
  std::deque<queries::Block> blocks(std::make_move_iterator(vertex.blocks.begin()),
                                    std::make_move_iterator(vertex.blocks.end()));
  // Taken while the input and blocks are still here, as both are moved into the remote vertex at
  // the end.
  const std::uint64_t columns = vertex_output_columns(*local, blocks);

  // Stays empty for port and scalar inputs, which read no partition.
  queries::SnapshotHandle snapshot;
  if (std::holds_alternative<queries::ReadPartitionVertexInput>(*local) ||
      std::holds_alternative<queries::ExecutePartitionVertexInput>(*local)) {
    if (context.snapshot && context.files != nullptr) {
      // The exchange's snapshot: its files are the ones the request reported, against which the
      // leader chose this partition.
      snapshot = context.snapshot;
      if (partition_wire) {
        if (tables::storage_engine_source(*snapshot) == nullptr) {
          return stop(ClusterError::partition_files_missing().to_error());
        }
        if (Result<void> held = check_partition_files(*partition_wire, *context.files); !held) {
          return stop(std::move(held).error());
        }
      }
    } else {
      // This snapshot is made only now and may hold other files than the leader knew of, so the
      // partition is checked against the files of this very snapshot before it is read.
      Result<queries::SnapshotHandle> made = create_storage_snapshot(*context.ns);
      if (!made) return stop(std::move(made).error());
      snapshot = std::move(*made);
      if (Result<void> held = check_snapshot_files(*snapshot, partition_wire); !held) {
        return stop(std::move(held).error());
      }
    }
  }

  std::optional<queries::PortReceiver> receiver;
  if (const auto* port = std::get_if<queries::PortVertexInput>(&*local)) {
    // The channel must be registered before its senders and receiver are looked up, since the
    // lookups go by the same task and port id.
    const queries::InputPortData& p = port->port;
    const std::size_t capacity = runtime::channel_capacity(p.channel_capacity);
    // With no segment the channel has no sender and the vertex sees an empty input.
    if (auto r = runtime::ChannelRegistry::register_channel<PortRow>(task, p.id, p.sequential,
                                                                     capacity, p.segment_count);
        !r) {
      return stop(std::move(r).error());
    }
    // Each segment has its own sender, which waits in the network under the port id and segment
    // number. A producer writes to the same pair: the rows for segment 3 of a port arrive under
    // that port id and 3. A port merged by the leader has just segment 0.
    for (std::uint32_t i = 0; i < p.segment_count; ++i) {
      Result<queries::PortSender> sender =
          runtime::ChannelRegistry::lookup_sender<PortRow>(task, p.id, i);
      if (!sender) return stop(std::move(sender).error());
      context.network->incoming_edge(edges::IncomingEdge{
          std::move(*sender), task, edges::EdgeKey{p.id, i}, p.propagated_cols, std::nullopt});
    }
    Result<queries::PortReceiver> r =
        runtime::ChannelRegistry::lookup_receiver<PortRow>(task, p.id);
    if (!r) return stop(std::move(r).error());
    receiver.emplace(std::move(*r));
  }

  const OutgoingEdgeData& out = vertex.output;
  const std::size_t capacity = runtime::channel_capacity(out.channel_capacity);
  std::optional<queries::PortSender> sender;
  // The consumer is on another node, so the vertex writes into a local channel with one segment
  // and the network drains the other end towards that node.
  if (out.instance_id != context.self) {
    // A fresh id keeps this bridge apart from the channels registered on the same task under the
    // plan's port ids. It stays local: the edge below goes out under the plan's port and segment.
    const u128 local_id = platform::uuid_to_u128(platform::random_uuid_v4());
    if (auto r =
            runtime::ChannelRegistry::register_channel<PortRow>(task, local_id, false, capacity, 1);
        !r) {
      return stop(std::move(r).error());
    }
    Result<queries::PortReceiver> r =
        runtime::ChannelRegistry::lookup_receiver<PortRow>(task, local_id);
    if (!r) return stop(std::move(r).error());
    Result<queries::PortSender> s =
        runtime::ChannelRegistry::lookup_sender<PortRow>(task, local_id, 0);
    if (!s) return stop(std::move(s).error());
    context.network->begin_outgoing_edge(task, std::move(*r), out.instance_id,
                                         edges::EdgeKey{out.port_id, out.segment}, columns,
                                         capacity);
    sender.emplace(std::move(*s));
  } else {
    // The consumer is on this node, and its edge was put in the network by the segment loop above
    // when that vertex was received. Taking the edge out gives its sender to this vertex, so the
    // rows go straight into the consumer's channel without a trip over the network. If the edge is
    // not there, the consumer has not been set up or its edge is already taken, and the task
    // fails.
    std::optional<edges::IncomingEdge> edge =
        context.network->take_incoming(edges::EdgeKey{out.port_id, out.segment});
    if (!edge) return stop(ClusterError::output_vertex_gone().to_error());
    sender.emplace(std::move(edge->sender));
  }

  // Guards the narrowing cast below, where a segment of 2^32 would turn into segment 0 and name
  // another producer's place.
  if (out.segment > std::numeric_limits<std::uint32_t>::max()) {
    return stop(ClusterError::unconvertible_input().to_error());
  }
  queries::RemoteVertex remote{
      queries::VertexParts{std::move(*local), std::move(blocks),
                           context_to_local(vertex.diagnostic_ctxt), vertex.fixed_now,
                           std::move(receiver), std::move(sender)},
      task,
      context.ns,
      std::move(snapshot),
      queries::VertexOutput{out.port_id, static_cast<std::uint32_t>(out.segment),
                            out.channel_capacity, out.address, out.instance_id},
      requirements};
  // The vertex keeps the full set it was sent with; the list derived here is used only for the
  // submit call.
  const std::vector<std::string> run_requirements = local_run_requirements(vertex.requirements);
  Result<void> submitted =
      context.run->submit(run_requirements, [remote = std::move(remote)]() mutable -> Result<void> {
        // Moving out of the capture needs the mutable lambda and leaves the captured vertex spent,
        // so this work can run only once.
        return queries::distribute_remote(std::move(remote));
      });
  // The vertex was moved into the lambda, so a refused submit cannot be tried again from here; the
  // task is failed instead.
  if (!submitted) return stop(std::move(submitted).error());
  return {};
}

}  // namespace oskel::cluster::vertexes
