#include "oskel/oskel/assembly/cluster_start.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "oskel/net/events.h"
#include "oskel/net/server/connection_server.h"
#include "oskel/net/transport/websockets/listen_endpoint.h"
#include "oskel/net/util/named_task.h"
#include "oskel/oskel/cluster/client_settings.h"
#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/oskel/cluster/protocol/edges/edges_client.h"
#include "oskel/oskel/cluster/protocol/edges/edges_server.h"
#include "oskel/oskel/cluster/protocol/snapshots/snapshots_channel.h"
#include "oskel/oskel/cluster/protocol/vertexes/vertexes_channel.h"
#include "oskel/queries/exec/job_pile.h"
#include "oskel/runtime/capabilities/run_job.h"
#include "oskel/runtime/capabilities/track_tasks.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/process.h"

namespace oskel::assembly {

namespace {

namespace asio = boost::asio;
using cluster::ClusterError;
using cluster::ClusterState;
using cluster::NetworkTaskEnd;
using net::EventLevel;

// The network runtime's threads: two, or one when the process may run on three processors or
// fewer. Its tasks mostly hand messages on; on so few processors a second thread mostly adds
// hand-offs between threads (a wake-up and a switch for each) while the query's own workers wait
// for the processors.
//
// Its blocking threads: half the processors, two to eight. A leader compresses every piece of a
// snapshot there (raw deflate at level 7, the slow step of a full sync), several ahead of the one
// on the wire; two threads left the other processors idle while a follower waited.
net::NetRuntime::Options runtime_options() {
  net::NetRuntime::Options o;
  const std::uint32_t cpus = platform::logical_cpu_count();
  if (cpus <= 3) o.worker_threads = 1;
  o.blocking_threads = std::clamp<std::size_t>(cpus / 2, 2, 8);
  return o;
}

// The one report of the network task to its starter: the services are up, or why not.
struct Availability {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<void>> report;
  bool sender_gone = false;
  bool abandoned = false;
};

class AvailabilitySender {
 public:
  explicit AvailabilitySender(std::shared_ptr<Availability> a) : a_(std::move(a)) {}
  AvailabilitySender(AvailabilitySender&& other) noexcept : a_(std::move(other.a_)) {}
  AvailabilitySender& operator=(AvailabilitySender&&) = delete;
  ~AvailabilitySender() {
    if (!a_) return;
    {
      std::lock_guard lock(a_->mu);
      a_->sender_gone = true;
    }
    a_->cv.notify_all();
  }
  // False when the starter has given up waiting.
  bool send(Result<void> report) {
    std::shared_ptr<Availability> a = std::move(a_);
    bool delivered = false;
    {
      std::lock_guard lock(a->mu);
      if (!a->abandoned) {
        a->report.emplace(std::move(report));
        delivered = true;
      }
      a->sender_gone = true;
    }
    a->cv.notify_all();
    return delivered;
  }

 private:
  std::shared_ptr<Availability> a_;
};

struct NetworkState {
  net::AuthenticationKey key;
  net::ListenEndpoint endpoint;
  runtime::CancellationToken token;
  std::shared_ptr<ClusterState> state;
  std::shared_ptr<cluster::edges::EdgeNetwork> edges;
  AvailabilitySender availability;
  net::OneshotReceiver<bool> stop;
  std::shared_ptr<NetworkTaskEnd> task_end;
};

struct Services {
  net::ServiceHandle acceptor;
  net::ServiceHandle snapshots_client;
  net::ServiceHandle edge_dispatcher;
  net::ServiceHandle vertexes_client;
};

// The services of the "vertexes" channel: the leader's record of work handed out, the
// follower's record of work received (both kept across connections), and the edges. The job
// pile's remote runner is attached while this node leads: only then do followers ask it for
// work, so elsewhere a query that needs "remote" fails at once instead of waiting for ever.
Result<cluster::vertexes::VertexesServices> vertexes_services(NetworkState& st, u128 self) {
  runtime::NamespaceHandle ns = OSKEL_TRY(st.state->ns().upgrade());
  std::shared_ptr<runtime::TaskTracker> tracker =
      OSKEL_TRY(ns->single_provider<runtime::TrackTasksCapability>());
  std::shared_ptr<const runtime::RunJobOperations> run_jobs =
      OSKEL_TRY(ns->single_provider<runtime::RunJobCapability>());
  if (const auto* pile = dynamic_cast<const queries::JobPileOperations*>(run_jobs.get())) {
    st.state->subscribe(
        cluster::kLeaderSetEvent, [run_jobs, pile, self](const cluster::NodeEvent& event) {
          const auto* set = std::get_if<cluster::NodeEvent::LeaderSet>(&event.value);
          pile->set_remote_runner_attached(set != nullptr && set->id == self);
        });
    st.state->subscribe(cluster::kLeaderClearedEvent, [run_jobs, pile](const cluster::NodeEvent&) {
      pile->set_remote_runner_attached(false);
    });
    pile->set_remote_runner_attached(st.state->leader() == self);
  }
  return cluster::vertexes::VertexesServices{
      st.state, std::make_shared<cluster::vertexes::RemoteTaskRegistry>(),
      std::make_shared<cluster::vertexes::RemoteJobRegistry>(std::move(tracker)), st.edges};
}

void emit(EventLevel level, std::string_view message, std::optional<std::string> err = {}) {
  std::vector<net::EventProperty> properties;
  if (err) properties.push_back({"err", std::move(*err)});
  net::emit_event(level, kClusterTarget, message, std::move(properties));
}

Result<Services> start_cluster_services(const net::Executor& ex, NetworkState& st) {
  Result<std::shared_ptr<bytes::Store>> store = st.state->storage_engine();
  if (!store) {
    st.token.cancel();
    return fail(std::move(store).error());
  }
  const u128 instance_id = (*store)->instance_id().to_u128();
  Result<cluster::vertexes::VertexesServices> vertexes = vertexes_services(st, instance_id);
  if (!vertexes) {
    st.token.cancel();
    return fail(std::move(vertexes).error());
  }
  auto server = std::make_shared<const net::ConnectionServer>(
      net::ConnectionServer::for_endpoint(st.endpoint, st.key, instance_id, st.token)
          .add_handler(std::string(cluster::snapshots::kSnapshotsChannel),
                       cluster::snapshots::snapshots_server(st.state))
          .add_handler(std::string(cluster::edges::kEdgesChannel),
                       cluster::edges::edges_server(st.edges))
          .add_handler(std::string(cluster::vertexes::kVertexesChannel),
                       cluster::vertexes::vertexes_server(*vertexes)));
  net::ServiceHandle acceptor =
      net::start_server_acceptor_service(net::new_strand(ex), std::move(server), st.token);
  cluster::ClientSettings settings{
      st.key, instance_id,
      net::WebSocketConnector(cluster::kClientConnectTimeout, st.token, /*auto_ping=*/true)};
  net::ServiceHandle snapshots_client =
      net::spawn_service(net::new_strand(ex), net::TaskDescription::fixed("snapshots client"),
                         st.token, [state = st.state, settings] {
                           return cluster::snapshots::run_snapshots_client(state, settings);
                         });
  net::ServiceHandle edge_dispatcher = net::spawn_service(
      net::new_strand(ex), net::TaskDescription::fixed("edge command dispatcher"), st.token,
      [edges = st.edges, state = st.state, settings, token = st.token] {
        return cluster::edges::run_edge_dispatcher(edges, state, settings, token);
      });
  net::ServiceHandle vertexes_client =
      net::spawn_service(net::new_strand(ex), net::TaskDescription::fixed("vertexes client"),
                         st.token, [services = *vertexes, settings] {
                           return cluster::vertexes::run_vertexes_client(services, settings);
                         });
  // (A service handle's assignment cancels the token it held: all are built in place.)
  Services services{std::move(acceptor), std::move(snapshots_client), std::move(edge_dispatcher),
                    std::move(vertexes_client)};
  return services;
}

// Emitted once, however the network task ends after it began.
struct ShutDownReport {
  std::shared_ptr<NetworkTaskEnd> task_end;
  ~ShutDownReport() {
    emit(EventLevel::kDebug, "cluster network shut down");
    task_end->finish();
  }
};

net::Task<void> run_cluster_network(NetworkState st) {
  ShutDownReport report{st.task_end};
  const net::Executor ex = co_await asio::this_coro::executor;
  Result<Services> started = fail(ClusterError::channel_closed().to_error());
  try {
    started = start_cluster_services(ex, st);
  } catch (const Panic& p) {
    started = fail(ClusterError::panicked(p.message()).to_error());
  } catch (const std::exception& e) {
    started = fail(ClusterError::panicked(e.what()).to_error());
  } catch (...) {
    started = fail(ClusterError::panicked("unknown").to_error());
  }
  if (!started) {
    (void)st.availability.send(fail(std::move(started).error()));
    co_return;
  }
  if (!st.availability.send(Result<void>{})) co_return;  // the starter has given up
  (void)co_await st.stop.receive();
  st.token.cancel();
  co_await net::stop_service(std::move(started->acceptor));
  co_await net::stop_service(std::move(started->snapshots_client));
  co_await net::stop_service(std::move(started->edge_dispatcher));
  co_await net::stop_service(std::move(started->vertexes_client));
}

}  // namespace

Result<ClusterHandle> start_cluster_network(const runtime::NamespaceHandle& ns,
                                            const ClusterSettings& settings) {
  // Without a key any peer that reaches the listener would pass the handshake.
  if (settings.authentication_key.empty()) return fail(ClusterError::empty_key().to_error());

  auto state = std::make_shared<ClusterState>(ns.weak());
  const net::NetRuntime::Options runtime_settings = runtime_options();
  auto runtime = std::make_unique<net::NetRuntime>(runtime_settings);
  runtime::EngineMetrics::cell(runtime::EngineMetric::kClusterIoPoolThreads)
      .store(runtime_settings.worker_threads);

  runtime::CancellationToken token;
  auto [stop_sender, stop_receiver] = net::make_oneshot<bool>();
  auto availability = std::make_shared<Availability>();

  // The password is handed over (and wiped there) by value: no copy of it stays here.
  net::ListenEndpoint endpoint = OSKEL_TRY(net::parse_listen_endpoint(
      settings.listen_endpoint, settings.listen_pfx_path, settings.listen_pfx_password));

  auto task_end = std::make_shared<NetworkTaskEnd>();
  auto edges = std::make_shared<cluster::edges::EdgeNetwork>();
  asio::co_spawn(
      runtime->strand(),
      run_cluster_network(NetworkState{
          net::AuthenticationKey(settings.authentication_key), std::move(endpoint), token, state,
          edges, AvailabilitySender(availability), std::move(stop_receiver), task_end}),
      asio::detached);

  std::optional<Result<void>> report;
  bool gone = false;
  {
    std::unique_lock lock(availability->mu);
    availability->cv.wait_for(lock, kNetworkStartWait,
                              [&] { return availability->report || availability->sender_gone; });
    report = std::move(availability->report);
    gone = availability->sender_gone;
    availability->abandoned = true;
  }
  if (report && *report) {
    emit(EventLevel::kDebug, "cluster network is active");
    return ClusterHandle{.state = std::move(state),
                         .node = std::make_shared<cluster::ClusterNodeHandle>(
                             std::move(runtime), std::move(stop_sender), task_end),
                         .leader_job_delay_ms = settings.leader_job_delay_ms,
                         .edges = std::move(edges)};
  }
  if (report) {
    Error error = std::move(*report).error();
    emit(EventLevel::kError, "cluster network failed to open", error.full_message());
    // Dropping the runtime ends the network task and everything it started.
    runtime.reset();
    return fail(std::move(error));
  }
  Error error =
      gone ? ClusterError::channel_closed().to_error() : ClusterError::timed_out().to_error();
  emit(EventLevel::kError, "cluster network did not open in time", error.full_message());
  runtime.reset();
  return fail(std::move(error));
}

}  // namespace oskel::assembly
