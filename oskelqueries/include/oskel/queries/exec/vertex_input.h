#pragma once

// The vertex input compiler: turns one vertex's input and blocks into its runnable row stream.
// A read asks the source object's "select" (or "partition records") value for the whole stream;
// every other input prepares its source (the port's receiver, one empty row, a procedure call,
// a delete) and links the blocks over it (`link_select_source`). Each input kind counts its
// preparation in the query metrics, after the snapshot check and before the work.
//
// Port rows travel between vertexes as owned value rows (no views into the sender's buffers): the
// rows a vertex sends are mostly made by its operators as values, so copying them out is cheaper
// than encoding them for the receiver to decode again. A text too long to be held in its value
// lies, when it fits, in the row's own storage past its values (the value a view of it), valid
// for as long as the row. An encoded row reaching a port (a replayed rowset) is decoded once by
// the sender.

#include <chrono>
#include <cstdint>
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
#include "oskel/value/json/dataframe.h"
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
// Gives a row's storage back once its values are no longer needed. They are released here, or,
// when among them are short owned texts and the others hold nothing of their own, by the
// `take_port_row` that takes the storage next (on the sending thread, which makes such texts
// again).
void recycle_port_row(PortRow&& row);
// The owned copy of a value that a port row holds: as `to_owned`, but a text of up to 15 bytes
// is held inline (no storage of its own to allocate and release).
value::Value port_value(const value::Value& v);

// A vertex hands the rows it sends over in groups (one synchronisation with the consumer per
// group rather than per row). Its output registers here, for the thread it runs on, what it has
// gathered and not yet handed over; a port stream about to wait for its input hands that over
// first, so that no row waits for a group which the wait keeps from filling.
class GatheredPortRows {
 public:
  virtual void hand_over() = 0;

 protected:
  ~GatheredPortRows() = default;
};

// Registers `rows` as the calling thread's gathered rows while it lives (restoring the previous
// registration after).
class GatheredPortRowsScope {
 public:
  explicit GatheredPortRowsScope(GatheredPortRows* rows);
  GatheredPortRowsScope(const GatheredPortRowsScope&) = delete;
  GatheredPortRowsScope& operator=(const GatheredPortRowsScope&) = delete;
  ~GatheredPortRowsScope();

 private:
  GatheredPortRows* previous_;
};

// Rows a port sender gathers in its private batch before it offers the batch to the consumer:
// one synchronisation with the consumer (and with the other senders of its channel) per group
// rather than per row. A group stays small against the channel's batch, so that a consumer that
// has drained the channel waits for no more than a group's worth of work.
inline constexpr std::uint32_t kPortGroupRows = 64;
// While the consumer waits for rows, a row is handed over at once (but not more often than this):
// a row that a slowly producing vertex finds (a rare match under a limit) reaches a waiting
// consumer without waiting for its group to fill, and a consumer that keeps up with fast senders
// does not bring back a hand-over per row.
inline constexpr std::chrono::microseconds kPortOfferInterval{100};

// A vertex's output: hands each row to the port's channel as an owned copy, in groups of
// `kPortGroupRows`; the rest of a group goes with `complete`, when the vertex is about to wait
// for its input (`hand_over`, through the thread's `GatheredPortRowsScope`), or with a row that
// comes while the consumer waits (`kPortOfferInterval`). With
// `hold_last`, each row waits in the sink until the next one comes, and the last goes with the
// completion: an output of one row per vertex (a partial reduction) then never holds the
// vertex's thread waiting for room while the consumer takes the other vertexes' rows. A consumer
// found gone (it stopped early, or the query ended) answers stop from then on.
class PortSenderSink final : public value::RowSink, public GatheredPortRows {
 public:
  PortSenderSink(PortSender& sender, bool hold_last) : sender_(sender), hold_last_(hold_last) {}
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override;
  // Ports carry value rows: an encoded row is decoded once and sent as owned values.
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override;
  void hand_over() override;
  bool closed() const { return closed_; }
  // Completes the sender, with the held row when there is one.
  Result<void> complete();

 private:
  // Whether this row goes at once, to a waiting consumer.
  bool offer_now();

  PortSender& sender_;
  const bool hold_last_;
  bool holding_ = false;
  PortRow held_;
  // What the held row charged to this thread's account.
  std::uint64_t held_bytes_ = 0;
  value::DataFrameRowReader reader_;
  // Rows added to the sender's batch since it was last offered to the consumer.
  std::uint32_t gathered_ = 0;
  // When a row last went at once to a waiting consumer.
  std::chrono::steady_clock::time_point last_offer_{};
  // The time-stamp counter's tick before which the clock need not be read (`offer_now`).
  std::uint64_t next_clock_tick_ = 0;
  bool closed_ = false;
};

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
