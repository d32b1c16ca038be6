/*
 * Declares four metric tables, and for each a way to reach the shared instance and a way to list
 * it. Counting code goes through `get()`, picks a cell by position and updates it in place;
 * listing code calls `descriptors()` or the free catalogue function that forwards to it, and
 * receives an array by value. Name, kind and description sit together in a cell's initializer,
 * while its position comes from where that initializer stands. Two tables pair their positions
 * with an enum and a `cell()` accessor; the other two are addressed by bare index. Reordering a
 * table therefore changes what existing counting code counts, without a compile error.
 */
#pragma once

// The process-wide metric tables of the engine's outer layers: the engine's own metrics (query
// execution, index executor, C interface, index store, cluster work items and channels), the query
// engine's jobs and rowset cache, the column library and the network transport. Each table is an
// array of `MetricCell`s in catalogue order; code counts a cell by its fixed position (the
// `EngineMetric` enum, or its index), never by name. The tables are constant-initialised, so first
// use needs no synchronisation, and they are never reset.

#include <array>
#include <cstddef>

#include "oskel/runtime/metrics.h"

namespace oskel::runtime {

// Positions in EngineMetrics, in catalogue order.
enum class EngineMetric : std::size_t {
  // The number of queries begun but not yet ended is this cell less the three
  // `QUERY_EXECUTE_END_*` cells. With 10 begun, 6 done, 1 cancelled and 2 partial, one query is
  // still open.
  kQueryExecuteBegin = 0,
  // Not an ending: a query that fails here is counted again under one of the next three positions,
  // so adding this cell to them would count that query twice.
  kQueryExecuteResumeError = 1,
  // Going by the three descriptions, reading all rows is what decides first: this position is for
  // exhausted queries, and the next two divide those that stopped earlier.
  kQueryExecuteEndDone = 2,
  // Needs both conditions of its description: rows were left unread and the token was in the
  // canceled state at the end.
  kQueryExecuteEndCancel = 3,
  // Covers errors as well as consumers that simply stopped reading, so a high value is not by
  // itself a sign of failure.
  kQueryExecuteEndPartial = 4,
  kQueryWorkingSetLimitExceeded = 5,
  // Its cell is a `kPoint` described as the number seen in the last update, so it is to be read as
  // a level and not as a total over all updates. The cells around it are counters.
  kIndexerInvalidDefinitionsLastUpdate = 6,
  kIndexerExecuteUpToDate = 7,
  kIndexerExecuteSerial = 8,
  kIndexerExecuteParallel = 9,
  // Described per partition, where the position before it is described per parallel run. One
  // parallel run over 8 partitions would by those descriptions add 1 there and 8 here, so the
  // quotient of the two is the mean number of partitions in a run.
  kIndexerExecuteParallelPartition = 10,
  // This position and the next one separate first-time indexing of a span from repeated indexing
  // of a span that already had an index.
  kIndexerExecuteUnindexed = 11,
  kIndexerExecuteOutdated = 12,
  // The three `ABI_*` cells describe outcomes at the same place, `c_abi::result`, and differ in
  // the cause: a caught panic, an internal error or an I/O error.
  kAbiPanic = 13,
  kAbiInternalError = 14,
  kAbiIoError = 15,
  kIndexStoreInvalidDefinition = 16,
  // This position and the two after it each name a reason for the condition that the position
  // before describes in general. The descriptions do not say whether one bad definition raises
  // both the general cell and a specific one, so the four should not be summed as if they were
  // disjoint.
  kIndexStoreInvalidDefinitionUnknownKind = 17,
  kIndexStoreInvalidDefinitionUnknownEncoding = 18,
  kIndexStoreInvalidDefinitionInvalidExpr = 19,
  // A `kPoint` cell among counters: it holds a number of threads, not a number of events.
  kClusterIoPoolThreads = 20,
  // The counterpart for work run on its originating node is in another table,
  // `VERTEX_EXECUTE_LOCAL` in `QueryMetrics`, at index 7. The share of remote work needs both
  // tables.
  kVertexExecuteRemote = 21,
  kVertexRemoteSend = 22,
  kVertexRemoteReceive = 23,
  // In the `kVertexes*` group, "client" is the node that asks for work and "server" is the node
  // that is asked. One fruitless request is thus described by this cell on the asking node and by
  // `kVertexesServerEmptyExchange` on the other.
  kVertexesClientEmptyExchange = 24,
  kVertexesClientFileAdd = 25,
  kVertexesClientFileUpdate = 26,
  kVertexesClientFileRemove = 27,
  // Its cell has the same description text as `kVertexesServerTaskCancelByClient`, so in a listing
  // the two can be told apart by name alone.
  kVertexesClientTaskCancelByServer = 28,
  kVertexesServerEmptyExchange = 29,
  kVertexesServerTaskCancelByClient = 30,
  // The three server file positions describe files on a remote node, while the three client ones
  // above describe files without that qualification. Swapping the groups would compile and mix the
  // two up.
  kVertexesServerFileAdd = 31,
  kVertexesServerFileUpdate = 32,
  kVertexesServerFileRemove = 33,
  // Sends and receives of one row happen in different processes. The send and receive cells of a
  // single process therefore need not agree, and a comparison has to add them up over the nodes of
  // the cluster.
  kEdgesRowSend = 34,
  kEdgesRowReceive = 35,
  // Completions have their own pair of cells, so the row cells can be read as row counts with no
  // end-of-channel messages mixed in.
  kEdgesDoneSend = 36,
  kEdgesDoneReceive = 37,
  kSnapshotsCompressionPercentage = 38,
  // The four exchange cells are described as attempts, so they say nothing about how many
  // exchanges succeeded. Here the server pair comes before the client pair, the reverse of the
  // `kVertexes*` group; an offset worked out in one group does not carry over to the other.
  kSnapshotsServerExchangeRequestResponse = 39,
  kSnapshotsServerExchangeFirehose = 40,
  kSnapshotsClientExchangeRequestResponse = 41,
  // The last position, 42, has to stay one below `EngineMetrics::kSize`. The size is written by
  // hand and not derived from the enum, so a new metric needs an enumerator, an initializer at the
  // same place and a larger size.
  kSnapshotsClientExchangeFirehose = 42,
};

// The engine's own metrics: 43 cells.
struct EngineMetrics {
  // Sets the length of both `cells` and the array that `descriptors()` returns, and also that of
  // `engine_metric_catalogue()`, so callers that spell out the array type depend on it.
  static constexpr std::size_t kSize = 43;
  // The n-th initializer must belong to the enumerator with value n: `ABI_PANIC` is the fourteenth
  // entry and `kAbiPanic` is 13. The outer braces start the `std::array` and the inner ones its
  // built-in array. More initializers than `kSize` do not compile, but two swapped ones do.
  // Because this is a default member initializer, each `EngineMetrics` object gets its own cells;
  // counts made on an instance other than the one from `get()` do not reach the shared table.
  std::array<MetricCell, kSize> cells{{
      MetricCell{"QUERY_EXECUTE_BEGIN", MetricKind::kCounter,
                 "A query began execution. Every query that is begun will eventually contribute "
                 "to\n    one of the `QUERY_EXECUTE_END_*` metrics."},
      MetricCell{"QUERY_EXECUTE_RESUME_ERROR", MetricKind::kCounter,
                 "A query failed to move to the next row. These queries still contribute to\n    "
                 "one of the `QUERY_EXECUTE_END_*` counts. Cancellation is observed as an error\n  "
                 "  during `resume()`."},
      MetricCell{"QUERY_EXECUTE_END_DONE", MetricKind::kCounter,
                 "A query completed execution with all rows read."},
      MetricCell{"QUERY_EXECUTE_END_CANCEL", MetricKind::kCounter,
                 "A query completed execution without reading all rows, and with its cancellation "
                 "token in the canceled state."},
      MetricCell{"QUERY_EXECUTE_END_PARTIAL", MetricKind::kCounter,
                 "A query completed execution without reading all rows. This includes queries that "
                 "produced errors,\n    as well as those that produced results lazily and were not "
                 "exhausted by the consumer."},
      MetricCell{
          "QUERY_WORKING_SET_LIMIT_EXCEEDED", MetricKind::kCounter,
          "A query was terminated because it used more working set than the internal hard limit."},
      MetricCell{"INDEXER_INVALID_DEFINITIONS_LAST_UPDATE", MetricKind::kPoint,
                 "The number of invalid index definitions (id or predicate) observed during the "
                 "last update."},
      MetricCell{"INDEXER_EXECUTE_UP_TO_DATE", MetricKind::kCounter,
                 "The executor didn't need to schedule any indexing work."},
      MetricCell{"INDEXER_EXECUTE_SERIAL", MetricKind::kCounter,
                 "The executor ran indexing serially."},
      MetricCell{"INDEXER_EXECUTE_PARALLEL", MetricKind::kCounter,
                 "The executor ran indexing in parallel."},
      MetricCell{"INDEXER_EXECUTE_PARALLEL_PARTITION", MetricKind::kCounter,
                 "The executor ran an indexing partition."},
      MetricCell{"INDEXER_EXECUTE_UNINDEXED", MetricKind::kCounter,
                 "The executor scheduled indexing of a new span."},
      MetricCell{"INDEXER_EXECUTE_OUTDATED", MetricKind::kCounter,
                 "The executor scheduled reindexing of an already-indexed span."},
      MetricCell{"ABI_PANIC", MetricKind::kCounter,
                 "A panic was caught at the C ABI (`c_abi::result`)."},
      MetricCell{"ABI_INTERNAL_ERROR", MetricKind::kCounter,
                 "An internal error was propagated from the C ABI (`c_abi::result`)."},
      MetricCell{"ABI_IO_ERROR", MetricKind::kCounter,
                 "An I/O error was propagated from the C ABI (`c_abi::result`)."},
      MetricCell{"INDEX_STORE_INVALID_DEFINITION", MetricKind::kCounter,
                 "The index store read an invalid definition from `sys_indexes`."},
      MetricCell{"INDEX_STORE_INVALID_DEFINITION_UNKNOWN_KIND", MetricKind::kCounter,
                 "The index store read an invalid definition from `sys_indexes` because it has an "
                 "unknown kind."},
      MetricCell{"INDEX_STORE_INVALID_DEFINITION_UNKNOWN_ENCODING", MetricKind::kCounter,
                 "The index store read an invalid definition from `sys_indexes` because it has an "
                 "unknown encoding."},
      MetricCell{"INDEX_STORE_INVALID_DEFINITION_INVALID_EXPR", MetricKind::kCounter,
                 "The index store read an invalid definition from `sys_indexes` because it has an "
                 "unparsable expression."},
      MetricCell{"CLUSTER_IO_POOL_THREADS", MetricKind::kPoint,
                 "The number of IO threads in the cluster thread pool."},
      MetricCell{"VERTEX_EXECUTE_REMOTE", MetricKind::kCounter,
                 "A work item received from a remote node was executed."},
      MetricCell{"VERTEX_REMOTE_SEND", MetricKind::kCounter,
                 "A work item was sent to another node."},
      MetricCell{"VERTEX_REMOTE_RECEIVE", MetricKind::kCounter,
                 "A work item was received from another node."},
      MetricCell{"VERTEXES_CLIENT_EMPTY_EXCHANGE", MetricKind::kCounter,
                 "The node requested work from a remote node but received none."},
      MetricCell{"VERTEXES_CLIENT_FILE_ADD", MetricKind::kCounter,
                 "A new data file became available."},
      MetricCell{"VERTEXES_CLIENT_FILE_UPDATE", MetricKind::kCounter, "A data file changed."},
      MetricCell{"VERTEXES_CLIENT_FILE_REMOVE", MetricKind::kCounter,
                 "A data file became unavailable."},
      MetricCell{"VERTEXES_CLIENT_TASK_CANCEL_BY_SERVER", MetricKind::kCounter,
                 "A remote node reported a failure running a task so it was cancelled."},
      MetricCell{"VERTEXES_SERVER_EMPTY_EXCHANGE", MetricKind::kCounter,
                 "A remote node requested work from this node but none could be sent."},
      MetricCell{"VERTEXES_SERVER_TASK_CANCEL_BY_CLIENT", MetricKind::kCounter,
                 "A remote node reported a failure running a task so it was cancelled."},
      MetricCell{"VERTEXES_SERVER_FILE_ADD", MetricKind::kCounter,
                 "A new data file became available on a remote node."},
      MetricCell{"VERTEXES_SERVER_FILE_UPDATE", MetricKind::kCounter,
                 "A data file on a remote node changed."},
      MetricCell{"VERTEXES_SERVER_FILE_REMOVE", MetricKind::kCounter,
                 "A data file on a remote node became unavailable."},
      MetricCell{"EDGES_ROW_SEND", MetricKind::kCounter, "A row was sent to a remote node."},
      MetricCell{"EDGES_ROW_RECEIVE", MetricKind::kCounter,
                 "A row was received from a remote node."},
      MetricCell{"EDGES_DONE_SEND", MetricKind::kCounter,
                 "A channel completion was sent to a remote node."},
      MetricCell{"EDGES_DONE_RECEIVE", MetricKind::kCounter,
                 "A channel completion was received from a remote node."},
      MetricCell{"SNAPSHOTS_COMPRESSION_PERCENTAGE", MetricKind::kPoint,
                 "The ratio of compressed to uncompressed snapshots data, where values above 100 "
                 "indicate higher levels of compression."},
      MetricCell{"SNAPSHOTS_SERVER_EXCHANGE_REQUEST_RESPONSE", MetricKind::kCounter,
                 "The snapshots server attempted an incremental exchange."},
      MetricCell{"SNAPSHOTS_SERVER_EXCHANGE_FIREHOSE", MetricKind::kCounter,
                 "The snapshots server attempted a fast exchange."},
      MetricCell{"SNAPSHOTS_CLIENT_EXCHANGE_REQUEST_RESPONSE", MetricKind::kCounter,
                 "The snapshots client attempted an incremental exchange."},
      MetricCell{"SNAPSHOTS_CLIENT_EXCHANGE_FIREHOSE", MetricKind::kCounter,
                 "The snapshots client attempted a fast exchange."},
  }};

  // The process-wide table.
  static EngineMetrics& get() noexcept;
  // The process-wide cell of one metric.
  static MetricCell& cell(EngineMetric m) noexcept {
    // The cast is needed because a scoped enum does not convert to an index by itself.
    // `std::array::operator[]` promises no bounds check, so the value must be below 43; the named
    // enumerators all are, but a number cast to `EngineMetric` might not be. For example,
    // `kAbiIoError` becomes 15 and selects `ABI_IO_ERROR`.
    return get().cells[static_cast<std::size_t>(m)];
  }
  // Every cell's descriptor with its current value, in catalogue order.
  static std::array<MetricDescriptor, kSize> descriptors() noexcept;
};
// `inline` lets this definition stand in a header that several source files include.
inline std::array<MetricDescriptor, EngineMetrics::kSize> engine_metric_catalogue() noexcept {
  // The array comes back by value, so the caller owns it and must call again to see later counts.
  return EngineMetrics::descriptors();
}

// The query engine's jobs, input preparation and rowset cache: 24 cells.
struct QueryMetrics {
  // Must equal the number of initializers below; the last one,
  // `ROWSET_CACHE_DISCARDED_WORK_BYTES`, is at index 23.
  static constexpr std::size_t kSize = 24;
  // No enum names these positions, so counting code relies on the bare index: `JOB_ENQUEUE` is 2
  // and `ROWSET_CACHE_GET_HIT` is 20. An entry put in the middle shifts every later index and the
  // counts silently land under the wrong names; adding at the end keeps existing indexes valid.
  // The four `kPoint` cells, at 0, 1, 17 and 18, describe current levels, and the other twenty are
  // counters. `ROWSET_CACHE_DISCARDED_WORK_BYTES` measures bytes, so it is not comparable with the
  // event counts beside it.
  std::array<MetricCell, kSize> cells{{
      MetricCell{"MANAGED_THREAD_POOL_THREADS", MetricKind::kPoint,
                 "The number of managed threads in the thread pool."},
      MetricCell{"JOB_PILE_ALLOWED_CONCURRENT_ACTIVE_JOBS", MetricKind::kPoint,
                 "The number of concurrent active jobs."},
      MetricCell{"JOB_ENQUEUE", MetricKind::kCounter, "A job was enqueued."},
      MetricCell{"JOB_START", MetricKind::kCounter, "An enqueued job was started."},
      MetricCell{"JOB_COMPLETE", MetricKind::kCounter,
                 "A job was completed - this could be a result of cancellation as well as full "
                 "processing of\n           the job's vertexes."},
      MetricCell{"JOB_VERTEX_SCHEDULED", MetricKind::kCounter, "A runnable vertex was found."},
      MetricCell{"JOB_TIMEOUT_IN_QUEUE", MetricKind::kCounter,
                 "A job timed out before it could start."},
      MetricCell{"VERTEX_EXECUTE_LOCAL", MetricKind::kCounter,
                 "A work item was executed locally on the originating node."},
      MetricCell{
          "PREPARE_INPUT_PORT", MetricKind::kCounter,
          "A vertex input representing an inbound data flow from other vertexes was compiled and\n "
          "          linked to the corresponding channel receiver, ready for execution."},
      MetricCell{"PREPARE_INPUT_SCALAR", MetricKind::kCounter,
                 "A scalar vertex input was compiled, ready for execution."},
      MetricCell{"PREPARE_INPUT_READ_RECORDS", MetricKind::kCounter,
                 "An un-partitioned read vertex input was compiled and linked to the underlying "
                 "storage\n           object, ready for execution."},
      MetricCell{"PREPARE_INPUT_READ_PARTITION", MetricKind::kCounter,
                 "A partitioned read vertex input was compiled and linked to the underlying "
                 "storage object,\n           ready for execution."},
      MetricCell{"PREPARE_INPUT_EXECUTE_PROCEDURE", MetricKind::kCounter,
                 "A stored procedure vertex input was compiled and linked to the underlying "
                 "storage object,\n           ready for execution. *"},
      MetricCell{"PREPARE_INPUT_EXECUTE_PROCEDURE_PARTITION", MetricKind::kCounter,
                 "A partitioned stored procedure vertex input was compiled and linked to the "
                 "underlying storage object, ready for execution."},
      MetricCell{"PREPARE_INPUT_DELETE_RECORDS", MetricKind::kCounter,
                 "A delete vertex input was compiled and linked to the underlying storage object, "
                 "ready for execution."},
      MetricCell{"DATAFLOW_MATERIALIZE", MetricKind::kCounter, "A dataflow was constructed."},
      MetricCell{"DATAFLOW_VERTEX_MATERIALIZE", MetricKind::kCounter,
                 "A dataflow vertex was materialized."},
      MetricCell{"ROWSET_CACHE_SIZE_BYTES", MetricKind::kPoint,
                 "The current size of the rowset cache in bytes."},
      MetricCell{"ROWSET_CACHE_SIZE_ENTRIES", MetricKind::kPoint,
                 "The number of rowsets currently in the rowset cache."},
      MetricCell{"ROWSET_CACHE_SET", MetricKind::kCounter,
                 "A rowset was added to the rowset cache."},
      MetricCell{"ROWSET_CACHE_GET_HIT", MetricKind::kCounter,
                 "A rowset cache lookup was successful."},
      MetricCell{"ROWSET_CACHE_GET_MISS", MetricKind::kCounter,
                 "A rowset cache lookup was performed but no matching rowset was found."},
      MetricCell{"ROWSET_CACHE_GC", MetricKind::kCounter, "The rowset cache was trimmed."},
      MetricCell{"ROWSET_CACHE_DISCARDED_WORK_BYTES", MetricKind::kCounter,
                 "Measures the work done constructing cacheable rowsets that were subsequently "
                 "discarded\n        because the resulting cache entry or a row contained in it "
                 "would be too big."},
  }};

  // The process-wide table.
  static QueryMetrics& get() noexcept;
  // Every cell's descriptor with its current value, in catalogue order.
  static std::array<MetricDescriptor, kSize> descriptors() noexcept;
};
// Same forwarding shape as the engine's catalogue function, but with this table's own length in
// the type. The four results are distinct types of 43, 24, 3 and 23 elements, so code that lists
// them all has to handle each one separately or copy them into one container.
inline std::array<MetricDescriptor, QueryMetrics::kSize> query_metric_catalogue() noexcept {
  return QueryMetrics::descriptors();
}

// The column library: 3 counters.
enum class ColumnsMetric : std::size_t {
  // Concerns columns whose path starts with `usr` but cannot be interpreted further; by its
  // description, a path without that prefix does not belong here.
  kColumnUnrecognizedPath = 0,
  // An amount in bytes and not a number of deduplications, so one success is expected to add the
  // size it reused instead of 1.
  kColumnsDedupReusedBytes = 1,
  // Counts comparisons that were paid for and then found the streams unequal. It is the cost side
  // of the cell before it, but in a different unit, so the two cannot be subtracted from each
  // other.
  kColumnsDedupFalsePositive = 2,
};
struct ColumnsMetrics {
  // One more than the last `ColumnsMetric` value, 2; both have to change together.
  static constexpr std::size_t kSize = 3;
  // The order must follow `ColumnsMetric`, since `cell()` turns the enumerator straight into an
  // index here.
  std::array<MetricCell, kSize> cells{{
      MetricCell{"COLUMN_UNRECOGNIZED_PATH", MetricKind::kCounter,
                 "A column with prefix `usr` is present in the byte store, but its segments "
                 "could not be\n        interpreted as a valid column path."},
      MetricCell{"COLUMNS_DEDUP_REUSED_BYTES", MetricKind::kCounter,
                 "Tracks the size of the of successful presence stream deduplications we "
                 "perform."},
      MetricCell{"COLUMNS_DEDUP_FALSE_POSITIVE", MetricKind::kCounter,
                 "Tracks the number of expensive failed equality comparisons we perform in "
                 "presence stream deduping."},
  }};

  // The process-wide table.
  static ColumnsMetrics& get() noexcept;
  // Taking a `ColumnsMetric` and not a plain number makes the compiler reject an `EngineMetric`
  // passed by mistake, although both enums start at 0.
  static MetricCell& cell(ColumnsMetric m) noexcept {
    // Returns a reference into the shared table, so an update through it is seen by later
    // listings. The index is unchecked and must be below 3: `kColumnsDedupFalsePositive` gives 2,
    // the last cell.
    return get().cells[static_cast<std::size_t>(m)];
  }
  // Every cell's descriptor with its current value, in catalogue order.
  static std::array<MetricDescriptor, kSize> descriptors() noexcept;
};
// Takes its length from `ColumnsMetrics::kSize`, so a longer table changes this return type
// without an edit here.
inline std::array<MetricDescriptor, ColumnsMetrics::kSize> columns_metric_catalogue() noexcept {
  return ColumnsMetrics::descriptors();
}

// The network transport: 23 cells (21 counters, 2 gauges). The descriptions are stored as written,
// with white space at both ends; listing trims it and keeps inner line breaks.
struct NetworkMetrics {
  // The highest index in use is 22, `NET_WS_POISON_RECV`.
  static constexpr std::size_t kSize = 23;
  // Addressed by bare index like `QueryMetrics`, so the order is fixed here too. The two gauges,
  // at 19 and 20, stand before the last two counters, so code that wants them apart must look at a
  // cell's kind and not at its position. Being numbers of current connections, they can fall as
  // well as rise. By the descriptions, an accepted connection (index 1) goes on either to
  // `NET_INCOMING_ESTABLISHED` or to one of the not-established cells at 2 to 5, and a running one
  // finishes at 7 or 8. Indexes 9 and 10 measure bytes.
  std::array<MetricCell, kSize> cells{{
      MetricCell{"NET_INCOMING_SOCKET_NOT_ACCEPTED", MetricKind::kCounter,
                 " A connection was not accepted. "},
      MetricCell{"NET_INCOMING_SOCKET_ACCEPTED", MetricKind::kCounter,
                 " A connection was accepted. "},
      MetricCell{"NET_INCOMING_NOT_ESTABLISHED_INVALID_KEY", MetricKind::kCounter,
                 " A connection was not established because the authentication key was invalid. "},
      MetricCell{"NET_INCOMING_NOT_ESTABLISHED_UNKNOWN_PROTOCOL", MetricKind::kCounter,
                 " A connection was not established because it requested an unknown handler. "},
      MetricCell{"NET_INCOMING_NOT_ESTABLISHED_ERR", MetricKind::kCounter,
                 " A connection was accepted, but could not be properly established. "},
      MetricCell{"NET_INCOMING_NOT_ESTABLISHED_VERSION", MetricKind::kCounter,
                 " An incoming connection was not established because of mismatched version "
                 "requirements. "},
      MetricCell{"NET_INCOMING_ESTABLISHED", MetricKind::kCounter,
                 " A connection was accepted and successfully authenticated. "},
      MetricCell{"NET_INCOMING_COMPLETED", MetricKind::kCounter,
                 " A running connection completed normally and was closed. "},
      MetricCell{"NET_INCOMING_COMPLETED_ERR", MetricKind::kCounter,
                 " A running connection failed and was closed. "},
      MetricCell{"NET_BYTES_SENT", MetricKind::kCounter,
                 "\n    The total number of bytes sent on all connections.\n\n    Note that this "
                 "value only accounts for Oskel's messages, it doesn't include bytes\n    the "
                 "underlying transport protocol adds.\n    "},
      MetricCell{"NET_BYTES_RECEIVED", MetricKind::kCounter,
                 "\n    The total number of bytes received on all connections.\n\n    Note that "
                 "this value only accounts for Oskel's messages, it doesn't include bytes\n    the "
                 "underlying transport protocol adds.\n    "},
      MetricCell{"NET_SERVICE_RESTART_ERR", MetricKind::kCounter,
                 " An internal network service failed with an error, and was restarted. "},
      MetricCell{"NET_SERVICE_RESTART_PANIC", MetricKind::kCounter,
                 " An internal network service failed with a panic, and was restarted. "},
      MetricCell{"NET_TASK_ERR", MetricKind::kCounter,
                 " An internal network task failed with an error. "},
      MetricCell{"NET_TASK_PANIC", MetricKind::kCounter,
                 " An internal network task failed with a panic. "},
      MetricCell{"NET_SEND_TIMEOUT", MetricKind::kCounter, " A network send request timed out. "},
      MetricCell{"NET_SEND_ERR", MetricKind::kCounter, " A network send request failed. "},
      MetricCell{"NET_RECV_TIMEOUT", MetricKind::kCounter,
                 " A network receive request timed out. "},
      MetricCell{"NET_RECV_ERR", MetricKind::kCounter, " A network receive request failed. "},
      MetricCell{"NET_ACTIVE_INBOUND_TRANSPORT_CONNECTIONS", MetricKind::kGauge,
                 "\n    The number of clients currently connected to this server. Note that this "
                 "counts the underlying\n    transport connections, which may not be fully "
                 "authenticated or established.\n    "},
      MetricCell{"NET_ACTIVE_OUTBOUND_TRANSPORT_CONNECTIONS", MetricKind::kGauge,
                 "\n    The number of servers that this client is currently connected to. Note "
                 "that this counts the underlying\n    transport connections, which may not be "
                 "fully authenticated or established.\n    "},
      MetricCell{"NET_WS_POISON_SEND", MetricKind::kCounter,
                 " A websocket worker's sender was poisoned due to remote hang up or failure. "},
      MetricCell{"NET_WS_POISON_RECV", MetricKind::kCounter,
                 " A websocket worker's receiver was poisoned due to remote hang up or failure. "},
  }};

  // The process-wide table.
  static NetworkMetrics& get() noexcept;
  // Every cell's descriptor with its current value, in catalogue order.
  static std::array<MetricDescriptor, kSize> descriptors() noexcept;
};
inline std::array<MetricDescriptor, NetworkMetrics::kSize> network_metric_catalogue() noexcept {
  // Forwards to the static method, so no `NetworkMetrics` object is created for a listing.
  return NetworkMetrics::descriptors();
}

}  // namespace oskel::runtime
