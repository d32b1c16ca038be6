#include "oskel/oskel/cluster/protocol/vertexes/vertexes_channel.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oskel/net/client/open_connection.h"
#include "oskel/net/connection/connection.h"
#include "oskel/net/runtime.h"
#include "oskel/net/util/sleep.h"
#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/oskel/cluster/protocol/vertexes/remote_vertex.h"
#include "oskel/oskel/cluster/protocol/vertexes/vertexes_exchange.h"
#include "oskel/oskel/cluster/protocol/vertexes/vertexes_messages.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/oskel/tables/stream_object_snapshot.h"
#include "oskel/queries/capabilities/create_snapshot.h"
#include "oskel/queries/exec/execution_error.h"
#include "oskel/queries/exec/job_pile.h"
#include "oskel/runtime/capabilities/run_job.h"
#include "oskel/runtime/capabilities/run_managed_work.h"
#include "oskel/runtime/engine_metrics.h"

namespace oskel::cluster::vertexes {

namespace {

using net::Connection;
using net::Message;
using net::Task;
using runtime::EngineMetric;
using runtime::EngineMetrics;

constexpr std::chrono::milliseconds kIdleRunPause{250};

// ---- the leader -------------------------------------------------------------------------------

// One exchange's outcome: the response to send, or the error that ends the connection (already
// the network failure, or the leadership path's cause).
struct Answer {
  std::optional<ReceiveVertexesResponse> response;
  std::optional<Error> failure;
  bool leadership = false;
};

Result<const queries::JobPileOperations*> job_pile_of(
    const std::unique_ptr<runtime::RunJobOperations>& ops) {
  const auto* pile = dynamic_cast<const queries::JobPileOperations*>(ops.get());
  if (pile == nullptr) {
    return fail(
        queries::ExecutionError::not_a_query_capability("run jobs", "its provider").to_error());
  }
  return pile;
}

// Steps 4 to 8 of one exchange, on a request that arrived as text.
Answer answer_request(const VertexesServices& svc, FollowerState& follower, queries::FileSet& files,
                      const Connection& connection, u128 self, std::string_view text) {
  Answer answer;
  auto request = parse_receive_vertexes_request(text);
  if (!request) {
    answer.failure = request.error().to_error();
    return answer;
  }
  if (Result<void> peer = check_request_peer(*request, connection.peer_instance_id()); !peer) {
    answer.failure = std::move(peer).error();
    return answer;
  }
  svc.tasks->fail_remote_tasks(follower, request->failed_jobs);
  if (Result<void> applied = apply_file_changes(files, request->available_files); !applied) {
    answer.failure = std::move(applied).error();
    return answer;
  }
  ReceiveVertexesResponse response;
  response.inactive_jobs = svc.tasks->take_inactive(follower);

  Result<runtime::NamespaceHandle> ns = svc.state->ns().upgrade();
  if (!ns) {
    answer.failure = std::move(ns).error();
    return answer;
  }
  auto ops = (*ns)->single_provider<runtime::RunJobCapability>();
  if (!ops) {
    answer.failure = std::move(ops).error();
    return answer;
  }
  Result<const queries::JobPileOperations*> pile = job_pile_of(*ops);
  if (!pile) {
    answer.failure = std::move(pile).error();
    return answer;
  }
  const RemotePlacement placement{self, request->instance_id, request->address};
  for (const AvailableCapacity& capacity : request->available_capacity) {
    Result<queries::TextSet> features = remote_capacity_features(capacity.features);
    if (!features) {
      answer.failure = std::move(features).error();
      return answer;
    }
    for (std::uint64_t i = 0; i < capacity.count; ++i) {
      std::optional<Result<VertexData>> vertex;
      {
        const std::lock_guard placing(svc.tasks->placement_mutex());
        std::optional<queries::WorkItem> item = (*pile)->schedule(*features, files);
        if (!item) break;
        // A job that ended meanwhile is not sent; it still used up its place.
        if (item->task.check_canceled()) continue;
        vertex = prepare_remote_vertex(std::move(*item), placement, *svc.tasks, follower,
                                       *svc.network);
      }
      if (*vertex) response.vertexes.push_back(std::move(**vertex));
    }
  }
  answer.response = std::move(response);
  return answer;
}

// The network-failure path: the peer's work fails with the failure, which ends the connection.
Error end_connection(const VertexesServices& svc, FollowerState& follower, Error cause) {
  Error failure = ClusterError::network_cancel(std::move(cause)).to_error();
  (void)svc.tasks->cancel_follower_tasks(follower, failure);
  return failure;
}

Task<Result<void>> serve_vertexes_connection(VertexesServices svc, Connection connection) {
  std::shared_ptr<FollowerState> follower = svc.tasks->add_follower();
  Result<std::shared_ptr<bytes::Store>> store = svc.state->storage_engine();
  if (!store) co_return fail(std::move(store).error());
  const u128 self = (*store)->instance_id().to_u128();
  store->reset();
  queries::FileSet files;

  for (;;) {
    Result<bool> leads = svc.state->is_self_leader();
    if (!leads) co_return fail(end_connection(svc, *follower, std::move(leads).error()));
    if (!*leads) {
      (void)svc.tasks->cancel_follower_tasks(
          *follower,
          ClusterError::leadership_cancel(ClusterError::not_leading().to_error()).to_error());
      co_return fail(end_connection(svc, *follower, ClusterError::not_leading().to_error()));
    }
    svc.tasks->sweep();

    Result<Message> message = co_await connection.receive();
    if (!message) co_return fail(end_connection(svc, *follower, std::move(message).error()));
    if (message->kind != Message::Kind::kText) {
      co_return fail(end_connection(svc, *follower, ClusterError::unexpected_binary().to_error()));
    }
    Answer answer = answer_request(svc, *follower, files, connection, self, message->view());
    if (answer.failure) {
      co_return fail(end_connection(svc, *follower, std::move(*answer.failure)));
    }
    const std::size_t sent = answer.response->vertexes.size();
    std::string text = encode_receive_vertexes_response(*answer.response);
    answer.response.reset();
    if (Result<void> done = co_await connection.send(Message::text(std::move(text))); !done) {
      co_return fail(end_connection(svc, *follower, std::move(done).error()));
    }
    if (sent != 0) {
      EngineMetrics::cell(EngineMetric::kVertexRemoteSend).add(sent);
    } else {
      EngineMetrics::cell(EngineMetric::kVertexesServerEmptyExchange).increment();
    }
  }
}

// ---- the follower -----------------------------------------------------------------------------

// What a snapshot's file list depends on: the store's kernel, the generations of its file model
// and of its write states (an ingest buffer's committed length), and the quarantine records of
// the process (a file that keeps failing leaves the list). While none of them moved, the list of
// a new snapshot is the last one.
struct FileListKey {
  const void* kernel = nullptr;
  std::uint64_t file_generation = 0;
  std::uint64_t write_state_generation = 0;
  std::uint64_t quarantine_records = 0;
  friend bool operator==(const FileListKey&, const FileListKey&) = default;
};

std::uint64_t quarantine_records() {
  const bytes::StoreMetrics& m = bytes::StoreMetrics::get();
  return m.stable_span_quarantine.get() + m.column_span_quarantine.get() +
         m.ingest_buf_quarantine.get();
}

std::optional<FileListKey> file_list_key(const queries::Snapshot& snapshot) {
  const tables::StorageEngineSnapshot* source = tables::storage_engine_source(snapshot);
  if (source == nullptr) return std::nullopt;
  const bytes::KernelReadTransaction& txn = source->transaction();
  return FileListKey{txn.kernel().get(), txn.file_generation(), txn.write_state_generation(),
                     quarantine_records()};
}

// A list is rebuilt at least this often, whatever the key says: a quarantine record that is
// lifted again moves no counter.
constexpr std::chrono::seconds kFileListMaxAge{1};

struct ClientState {
  u128 leader = 0;
  u128 self = 0;
  std::string self_address;
  ReportedFiles reported;
  // The last snapshot's file list and what it was built from; `reported` matches it when
  // `reported_list` is that list.
  std::optional<FileListKey> list_key;
  std::chrono::steady_clock::time_point list_built;
  std::shared_ptr<const std::vector<AvailableFile>> list;
  std::shared_ptr<const std::vector<AvailableFile>> reported_list;
};

// The storage snapshot an exchange reports its files from, kept until the vertexes of its answer
// have started: they run on it.
struct ExchangeSnapshot {
  queries::SnapshotHandle snapshot;
  std::shared_ptr<const std::vector<AvailableFile>> files;
};

// The file list of `taken`'s snapshot: the last one while its key holds, else built anew.
Result<void> take_file_list(ClientState& st, ExchangeSnapshot& taken) {
  const std::optional<FileListKey> key = file_list_key(*taken.snapshot);
  const auto now = std::chrono::steady_clock::now();
  if (key && st.list && st.list_key == key && now - st.list_built < kFileListMaxAge) {
    taken.files = st.list;
    return {};
  }
  auto built = std::make_shared<const std::vector<AvailableFile>>(
      OSKEL_TRY(snapshot_files(*taken.snapshot)));
  st.list_key = key;
  st.list_built = now;
  st.list = built;
  taken.files = std::move(built);
  return {};
}

// Steps 1 to 5 of an exchange: the request to send, and the failed jobs it reports.
Result<ReceiveVertexesRequest> build_request(const VertexesServices& svc, ClientState& st,
                                             ExchangeSnapshot& taken) {
  const std::optional<u128> leader = svc.state->leader();
  if (!leader || *leader != st.leader) {
    return fail(ClusterError::leadership_changed().to_error());
  }
  runtime::NamespaceHandle ns = OSKEL_TRY(svc.state->ns().upgrade());
  taken.snapshot = OSKEL_TRY(create_storage_snapshot(*ns));
  OSKEL_TRY(take_file_list(st, taken));
  std::unique_ptr<runtime::RunManagedWorkOperations> run =
      OSKEL_TRY(ns->single_provider<runtime::RunManagedWorkCapability>());
  ReceiveVertexesRequest request;
  request.address = st.self_address;
  request.instance_id = st.self;
  // The list the leader last heard of has no changes to report.
  if (st.reported_list != taken.files) {
    request.available_files = diff_available_files(st.reported, *taken.files);
    st.reported_list = taken.files;
  }
  for (const runtime::CapacityGroup& group : run->capacity_groups()) {
    request.available_capacity.push_back(capacity_group_to_wire(group));
  }
  request.failed_jobs = svc.jobs->failed_jobs();
  return request;
}

// Steps 7 to 10: retire what was reported, cancel what the leader no longer runs, start the
// received vertexes (a vertex that cannot start fails its job, reported with the next request).
Result<void> handle_response(const VertexesServices& svc, const ClientState& st,
                             const std::vector<u128>& reported, const ExchangeSnapshot& taken,
                             ReceiveVertexesResponse response) {
  EngineMetrics::cell(EngineMetric::kVertexRemoteReceive).add(response.vertexes.size());
  svc.jobs->retire_reported_jobs(reported);
  (void)svc.jobs->cancel_inactive_jobs(response.inactive_jobs);
  if (response.vertexes.empty()) return {};
  runtime::NamespaceHandle ns = OSKEL_TRY(svc.state->ns().upgrade());
  std::unique_ptr<runtime::RunManagedWorkOperations> run =
      OSKEL_TRY(ns->single_provider<runtime::RunManagedWorkCapability>());
  ReceivedVertexContext context{ns,      svc.jobs.get(), svc.network.get(), run.get(),
                                st.self, taken.snapshot, taken.files.get()};
  for (VertexData& vertex : response.vertexes) {
    (void)run_received_vertex(std::move(vertex), context);
  }
  return {};
}

// Every failure after the start-up checks ends this node's part of every job.
Error fail_all_work(const VertexesServices& svc, Error cause) {
  Error failure = ClusterError::network_cancel(std::move(cause)).to_error();
  const std::vector<u128> jobs = svc.jobs->cancel_all(failure);
  svc.network->fail_task_registrations(jobs, failure);
  return failure;
}

Task<Result<void>> vertexes_client_run(VertexesServices svc, ClientSettings settings) {
  Result<bool> leads = svc.state->is_self_leader();
  if (!leads) co_return fail(std::move(leads).error());
  const std::optional<u128> leader = *leads ? std::nullopt : svc.state->leader();
  std::shared_ptr<const std::string> address = leader ? svc.state->node(*leader) : nullptr;
  if (address == nullptr) {
    // Nothing to ask now: the runner starts the next run at once.
    co_await net::sleep_for(kIdleRunPause);
    co_return Result<void>{};
  }
  ClientState st;
  st.leader = *leader;
  st.self = settings.instance_id;
  std::shared_ptr<const std::string> self_address = svc.state->node(st.self);
  if (self_address == nullptr) {
    co_await net::sleep_for(kIdleRunPause);
    co_return fail(ClusterError::self_address_unknown().to_error());
  }
  st.self_address = *self_address;

  Result<Connection> connection =
      co_await net::open_connection(settings.connector, *address, std::string(kVertexesChannel),
                                    settings.key, settings.instance_id, st.leader);
  if (!connection) co_return fail(fail_all_work(svc, std::move(connection).error()));
  for (;;) {
    ExchangeSnapshot taken;
    Result<ReceiveVertexesRequest> request = build_request(svc, st, taken);
    if (!request) co_return fail(fail_all_work(svc, std::move(request).error()));
    const std::vector<u128> reported = request->failed_jobs;
    std::string text = encode_receive_vertexes_request(*request);
    if (Result<void> sent = co_await connection->send(Message::text(std::move(text))); !sent) {
      co_return fail(fail_all_work(svc, std::move(sent).error()));
    }
    Result<Message> message = co_await connection->receive();
    if (!message) co_return fail(fail_all_work(svc, std::move(message).error()));
    if (message->kind != Message::Kind::kText) {
      co_return fail(fail_all_work(svc, ClusterError::unexpected_binary().to_error()));
    }
    auto response = parse_receive_vertexes_response(message->view());
    if (!response) co_return fail(fail_all_work(svc, response.error().to_error()));
    const bool idle = pause_after(*response);
    Result<void> handled = handle_response(svc, st, reported, taken, std::move(*response));
    taken = ExchangeSnapshot{};
    if (!handled) {
      co_return fail(fail_all_work(svc, std::move(handled).error()));
    }
    if (idle) {
      EngineMetrics::cell(EngineMetric::kVertexesClientEmptyExchange).increment();
      co_await net::sleep_for(std::chrono::milliseconds(kEmptyExchangePauseMs));
    }
  }
}

}  // namespace

Result<std::vector<AvailableFile>> current_files(runtime::Namespace& ns) {
  const queries::SnapshotHandle snapshot = OSKEL_TRY(create_storage_snapshot(ns));
  return snapshot_files(*snapshot);
}

net::ConnectionHandler vertexes_server(VertexesServices services) {
  return net::ConnectionHandler{std::string(kVertexesChannel),
                                [services = std::move(services)](Connection connection) {
                                  return serve_vertexes_connection(services, std::move(connection));
                                }};
}

net::TaskFuture run_vertexes_client(VertexesServices services, ClientSettings settings) {
  return vertexes_client_run(std::move(services), std::move(settings));
}

}  // namespace oskel::cluster::vertexes
