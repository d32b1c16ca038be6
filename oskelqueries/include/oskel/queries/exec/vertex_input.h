#pragma once

// The vertex input compiler: turns one vertex's input and blocks into its runnable row stream.
// A read asks the source object's "select" (or "partition records") value for the whole stream;
// every other input prepares its source (the port's receiver, one empty row, a procedure call,
// a delete) and links the blocks over it (`link_select_source`). Each input kind counts its
// preparation in the query metrics, after the snapshot check and before the work.
//
// Port rows travel between vertexes as owned value rows (no views into the sender's buffers): the
// rows a vertex sends are mostly made by its operators as values, so copying them out is cheaper
// than encoding them for the receiver to decode again. An encoded row reaching a port (a
// replayed rowset) is decoded once by the sender.

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "oskel/queries/exec/dataflow.h"
#include "oskel/queries/exec/partition_select.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/runtime/channel/receiver.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/row_stream.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

// One row on a port's channel.
using PortRow = std::vector<value::Value>;
using PortReceiver = runtime::ChannelReceiver<PortRow>;
using PortSender = runtime::ChannelSender<PortRow>;

// The storage of port rows is reused: a vertex sending many rows (a partial grouping's groups)
// would otherwise allocate a vector per row on its thread and have the consumer free it on
// another, which costs both threads more than the row's work. A consumed row is emptied and kept
// by its thread; a thread keeping many hands them on in bundles to a shared stash (bounded),
// where senders take them from. Neither call fails; a row past a small width is not kept.
// An empty row with room for `width` values.
PortRow take_port_row(std::size_t width);
// Gives a row's storage back once its values are no longer needed (they are released here).
void recycle_port_row(PortRow&& row);
// The owned copy of a value that a port row holds: as `to_owned`, but a text of up to 15 bytes
// is held inline (no storage of its own to allocate and release).
value::Value port_value(const value::Value& v);

// What a job vertex runs: its materialized input and blocks, its trace context, the fixed time
// of its query, and the channel ends it was given (the receiver of a `Port` input, the sender of
// its output once bound). A vertex sent to another node leaves with these.
struct VertexParts {
  VertexInput input;
  std::deque<Block> blocks;
  DiagnosticContextData diagnostic_ctxt;
  std::optional<std::uint64_t> fixed_now;
  std::optional<PortReceiver> receiver;
  std::optional<PortSender> sender;
};

struct VertexInputRequest {
  VertexInput input;
  std::deque<Block> blocks;
  QueryRuntime runtime;
  runtime::TaskDescriptor task;
  // The receiver of a `Port` input.
  std::optional<PortReceiver> receiver;
  // The dataflow's snapshot; null when it has none.
  SnapshotHandle snapshot;
};

// Errors: the snapshot rules ("snapshots are not supported by unpartitioned reads", "partitioned
// reads require a snapshot", "partitioned stored procedures require a snapshot", "snapshots are
// not supported by deletes"), "an input port should come with a receiver", the namespace's, the
// capabilities', and compilation errors of arguments and blocks.
Result<std::unique_ptr<value::RowStream>> compile_vertex_input(VertexInputRequest request);

// The `SelectRequest` of a read: a bookmark's `every` becomes the row budget and leaves the
// arguments; the other arguments stay in order.
SelectRequest select_request(ReadInput read);

// The row stream of a port: every row the receiver gets, in its order, one per step after the
// task's budget check; the end of the channel finishes it; a failed receive is the failure of the
// query's task when it has one.
std::unique_ptr<value::RowStream> port_row_stream(PortReceiver receiver,
                                                  runtime::TaskExecutionContext task);

}  // namespace oskel::queries
