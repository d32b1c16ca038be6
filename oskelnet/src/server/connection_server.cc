/*
 * Accepts connections and takes each from its socket to its protocol handler, while bounding how
 * many may be in their upgrade and handshake at once. The accept loop asks HandshakePlaces for a
 * place and then starts a task on a fresh strand, which waits for the first bytes, upgrades and
 * authenticates under a deadline, gives the place back and then serves. When the places are full,
 * the oldest holder is evicted if its grace is over, otherwise the newcomer is refused. Place list
 * and task share a PendingHandshake, through which an eviction reaches the task.
 */
#include "oskel/net/server/connection_server.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "oskel/net/errors.h"
#include "oskel/net/metrics.h"
#include "oskel/net/server/server_handshake.h"
#include "oskel/net/util/sleep.h"

namespace oskel::net {

namespace {

using Clock = std::chrono::steady_clock;

// The pause after the system ran out of descriptors or memory for a new connection.
constexpr std::chrono::milliseconds kResourcePause{100};

// Totals for the whole process, across all servers. The cells are independent and order nothing
// else, so relaxed access is enough.
struct ClosureCounts {
  std::atomic<std::uint64_t> evicted{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> silent{0};
  std::atomic<std::uint64_t> timed_out{0};
};
constinit ClosureCounts g_closures;

void add(std::atomic<std::uint64_t>& cell) { cell.fetch_add(1, std::memory_order_relaxed); }

// Closes `pending` to make room: its task sees its timer end early.
void evict(std::shared_ptr<PendingHandshake> pending) {
  // Set before the cancellation is posted, because the woken task reads this flag to tell an
  // eviction from a cancellation of the task itself.
  pending->evicted.store(true, std::memory_order_release);
  pending->state->closed.store(true, std::memory_order_release);
  // Copied out first: the order in which the arguments of post are evaluated is not fixed, and the
  // lambda empties `pending`.
  const Executor strand = pending->timer.get_executor();
  // A timer must not be used from two threads at once, and evictions come from the accept loop, so
  // the cancel runs on the connection's strand.
  asio::post(strand, [pending = std::move(pending)] { pending->timer.cancel(); });
}

// How a bounded step ended.
enum class StepEnd { kDone, kTimedOut, kEvicted };

// Runs `op` until `deadline`, or until the connection is closed to make room. The check of the
// eviction and the start of the wait happen in one turn of the connection's strand, on which
// the eviction's cancellation also runs, so an eviction is never missed.
template <class T>
Task<std::pair<StepEnd, std::optional<T>>> bounded_step(PendingHandshake& pending,
                                                        Clock::time_point deadline, Task<T> op) {
  using Out = std::pair<StepEnd, std::optional<T>>;
  // An eviction between two steps finds no wait to cancel, so the flag is its only trace.
  if (pending.evicted.load(std::memory_order_acquire))
    co_return Out{StepEnd::kEvicted, std::nullopt};
  const Executor ex = co_await asio::this_coro::executor;
  pending.timer.expires_at(deadline);
  // When one side ends, the group cancels the other, yet it completes only after both have ended.
  // The operation therefore no longer uses the socket it refers to when this function returns.
  auto [order, op_error, op_result, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::deferred),
          pending.timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order[0] is the index of the side that finished first: 0 for the operation, 1 for the timer.
  // An operation that won counts as done even if an eviction arrived just after.
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return Out{StepEnd::kDone, std::optional<T>(std::move(op_result))};
  }
  // Checked before timer_error, since an evicted wait also ends with an error and would otherwise
  // be thrown as a cancellation.
  if (pending.evicted.load(std::memory_order_acquire))
    co_return Out{StepEnd::kEvicted, std::nullopt};
  // The timer ends early only when the task itself is being cancelled: unwind with it.
  if (timer_error) throw boost::system::system_error(timer_error);
  co_return Out{StepEnd::kTimedOut, std::nullopt};
}

// Ends once the peer has sent something (or closed, or failed): then the upgrade has bytes to
// read.
Task<bool> first_bytes(asio::ip::tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read,
                                         asio::as_tuple(asio::use_awaitable));
  // An aborted wait throws here if the task was cancelled. Other errors still count as heard, and
  // the upgrade then meets the failure itself.
  if (ec == asio::error::operation_aborted) co_await cancellation_point();
  co_return true;
}

// TLS, the upgrade and the server stage of the handshake, each outcome counted.
Task<Result<std::optional<EstablishedConnection>>> establish_and_authenticate(
    std::shared_ptr<const AcceptSettings> settings, AcceptedSocket accepted, AuthenticationKey key,
    u128 instance_id, HandlerTable handlers, std::shared_ptr<IncomingHandshakeState> state) {
  Result<Connection> connection = co_await establish_connection(settings, std::move(accepted));
  if (!connection) {
    // A peer that fails the upgrade gives an empty success, not an error: it is counted here and
    // the task ends normally.
    state->count_outcome(NetMetric::kIncomingNotEstablishedErr);
    co_return std::optional<EstablishedConnection>();
  }
  co_return co_await server_handshake(std::move(*connection), std::move(key), instance_id,
                                      std::move(handlers), std::move(state));
}

bool less(const Timeout& a, const Timeout& b) {
  return a.secs != b.secs ? a.secs < b.secs : a.nanos < b.nanos;
}

// 5/4 of `t`, or `t` itself when that is beyond any deadline anyway.
Timeout five_quarters(Timeout t) {
  if (t.secs > (std::uint64_t{1} << 40)) return t;
  // For 10 s this is 10,000,000,000 / 4 * 5 = 12,500,000,000 ns, which is split into 12 s and
  // 500,000,000 ns.
  const std::uint64_t nanos = (t.secs * 1'000'000'000u + t.nanos) / 4 * 5;
  return Timeout{nanos / 1'000'000'000u, static_cast<std::uint32_t>(nanos % 1'000'000'000u)};
}

// Gives the place back when the connection's upgrade and handshake end, however they end.
struct PlaceRelease {
  std::shared_ptr<HandshakePlaces> places;
  std::shared_ptr<PendingHandshake> pending;
  // Called early once the handshake is over; the reset makes the destructor's call do nothing. The
  // destructor covers early returns and exceptions.
  void release() {
    if (places) places->release(*pending);
    places.reset();
  }
  ~PlaceRelease() { release(); }
};

// Counts a connection that the server closed in its upgrade or handshake.
void count_closure(PendingHandshake& pending, StepEnd end, bool silent) {
  pending.state->closed.store(true, std::memory_order_release);
  // The closure totals move only when count_outcome returns true, which keeps them in step with
  // the outcome metric.
  if (!pending.state->count_outcome(NetMetric::kIncomingNotEstablishedErr)) return;
  // An eviction takes precedence, so a connection evicted while silent is counted as evicted.
  if (end == StepEnd::kEvicted) {
    add(g_closures.evicted);
  } else if (silent) {
    add(g_closures.silent);
  } else {
    add(g_closures.timed_out);
  }
}

Task<Result<void>> handle_incoming_connection(std::shared_ptr<const AcceptSettings> settings,
                                              AcceptedSocket accepted, AuthenticationKey key,
                                              u128 instance_id, HandlerTable handlers,
                                              std::shared_ptr<HandshakePlaces> places,
                                              std::shared_ptr<PendingHandshake> pending,
                                              Timeout silent_limit) {
  // Made first, so every way out of this coroutine gives the place back. `pending` is copied
  // because the steps below still use it.
  PlaceRelease place{std::move(places), pending};
  const Timeout operation_timeout = settings->operation_timeout;
  {
    // The shorter limit applies: a silent limit of 5 s with an operation time-out of 2 s gives 2
    // s. No deadline at all becomes the latest time point, as the timer needs a value.
    const auto silent_deadline = deadline_after(std::min(silent_limit, operation_timeout, less));
    const Clock::time_point until = silent_deadline ? *silent_deadline : Clock::time_point::max();
    pending->state->deadline = until;
    auto [end, heard] = co_await bounded_step(*pending, until, first_bytes(accepted.socket));
    (void)heard;
    if (end != StepEnd::kDone) {
      count_closure(*pending, end, /*silent=*/true);
      co_return Result<void>{};
    }
  }
  // Each step of the upgrade and the handshake has the operation time-out; the whole is bounded
  // a quarter later, so a peer that feeds it a byte at a time cannot keep its place for longer.
  const auto whole_deadline = deadline_after(five_quarters(operation_timeout));
  const Clock::time_point deadline = whole_deadline ? *whole_deadline : Clock::time_point::max();
  // The state still holds the silent deadline, which could pass in the middle of the handshake, so
  // it is replaced before the next step starts.
  pending->state->deadline = deadline;
  auto [end, established] = co_await bounded_step(
      *pending, deadline,
      establish_and_authenticate(std::move(settings), std::move(accepted), std::move(key),
                                 instance_id, std::move(handlers), pending->state));
  // Given back before serving, so that long-lived connections do not use up the limit, which is
  // meant for handshakes.
  place.release();
  if (end != StepEnd::kDone) {
    count_closure(*pending, end, /*silent=*/false);
    co_return Result<void>{};
  }
  // A finished step holds a Result that holds an optional. An error is passed on, while an empty
  // optional is a connection that was already counted and perhaps refused, and so ends the task
  // without error.
  if (!*established) co_return fail(std::move(established->error()));
  if (!**established) co_return Result<void>{};

  EstablishedConnection& e = ***established;
  Result<void> served = co_await e.handler.serve(std::move(e.connection));
  if (served) {
    count(NetMetric::kIncomingCompleted);
    co_return Result<void>{};
  }
  count(NetMetric::kIncomingCompletedErr);
  co_return fail(net_error(NetError::Kind::HandlerFailed, std::move(served.error())));
}

}  // namespace

// The four cells are read one after another, so the numbers need not belong to a single instant.
HandshakeClosures handshake_closures() noexcept {
  return HandshakeClosures{g_closures.evicted.load(std::memory_order_relaxed),
                           g_closures.refused.load(std::memory_order_relaxed),
                           g_closures.silent.load(std::memory_order_relaxed),
                           g_closures.timed_out.load(std::memory_order_relaxed)};
}

PendingHandshake::PendingHandshake(const Executor& strand, Clock::time_point admitted_at)
    : timer(strand), admitted(admitted_at), state(std::make_shared<IncomingHandshakeState>()) {}

// A null result means refused, and the caller then drops the socket. Entries are appended in order
// of admission, so the front is the oldest, and if it is still within its grace, so are the rest.
std::shared_ptr<PendingHandshake> HandshakePlaces::admit(const Executor& strand) {
  const Clock::time_point now = Clock::now();
  std::shared_ptr<PendingHandshake> evicted;
  std::shared_ptr<PendingHandshake> admitted;
  {
    std::lock_guard lock(mu_);
    if (pending_.size() >= limit_) {
      // With a grace of 1000 ms, an oldest entry of 400 ms gets the newcomer refused, and one of
      // 1500 ms is evicted. The empty case arises with a limit of zero, which refuses everyone.
      if (pending_.empty() || now - pending_.front()->admitted < grace_) {
        add(g_closures.refused);
        return nullptr;
      }
      // Taken off the list at once, so the list stays within the limit although the evicted task
      // has yet to unwind.
      evicted = std::move(pending_.front());
      pending_.pop_front();
    }
    admitted = std::make_shared<PendingHandshake>(strand, now);
    pending_.push_back(admitted);
  }
  // Done after the lock is released, so that no posting happens while other tasks wait for the
  // list.
  if (evicted) evict(std::move(evicted));
  return admitted;
}

// Matches by address. An evicted entry is already gone when its task gets here, and finding
// nothing is then the normal end.
void HandshakePlaces::release(const PendingHandshake& pending) {
  std::lock_guard lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->get() == &pending) {
      pending_.erase(it);
      return;
    }
  }
}

std::size_t HandshakePlaces::in_progress() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

ConnectionServer::ConnectionServer(AcceptorFactory factory, AuthenticationKey key, u128 instance_id)
    : factory_(std::move(factory)),
      key_(std::move(key)),
      instance_id_(instance_id),
      places_(std::make_shared<HandshakePlaces>(handshake_limit_, eviction_grace_)) {}

ConnectionServer ConnectionServer::for_endpoint(ListenEndpoint endpoint, AuthenticationKey key,
                                                u128 instance_id, CancellationToken task_context,
                                                Timeout operation_timeout) {
  // Nothing is bound yet: the endpoint is bound when serve_connections calls the factory, so a
  // bind failure appears there, and a later run binds anew.
  AcceptorFactory factory = [endpoint = std::move(endpoint), task_context = std::move(task_context),
                             operation_timeout](const Executor& ex) {
    return bind_acceptor(ex, endpoint, task_context, operation_timeout);
  };
  return ConnectionServer(std::move(factory), std::move(key), instance_id);
}

ConnectionServer ConnectionServer::add_handler(std::string name, ConnectionHandler handler) && {
  // A second handler under the same name replaces the first.
  handlers_.insert_or_assign(std::move(name), std::move(handler));
  return std::move(*this);
}

ConnectionServer ConnectionServer::with_handshake_limit(std::size_t limit) && {
  handshake_limit_ = limit;
  // The places take their limit at construction, so a new set is made. It starts empty, which is
  // why this belongs before serving begins.
  places_ = std::make_shared<HandshakePlaces>(handshake_limit_, eviction_grace_);
  return std::move(*this);
}

ConnectionServer ConnectionServer::with_silent_limit(Timeout limit) && {
  silent_limit_ = limit;
  return std::move(*this);
}

ConnectionServer ConnectionServer::with_eviction_grace(std::chrono::milliseconds grace) && {
  eviction_grace_ = grace;
  places_ = std::make_shared<HandshakePlaces>(handshake_limit_, eviction_grace_);
  return std::move(*this);
}

// Loops until the listener itself fails, which ends the loop without an error. Failures of single
// connections are counted and passed over.
Task<Result<void>> serve_connections(std::shared_ptr<const ConnectionServer> server,
                                     CancellationToken task_context) {
  const Executor ex = co_await asio::this_coro::executor;
  Result<WebSocketAcceptor> acceptor = server->acceptor_factory()(ex);
  if (!acceptor)
    co_return fail(net_error(NetError::Kind::CreateAcceptor, std::move(acceptor.error())));
  for (;;) {
    Result<AcceptedSocket> accepted = co_await acceptor->accept();
    if (!accepted) {
      count(NetMetric::kIncomingNotEstablishedErr);
      const AcceptErrorKind kind = accept_error_kind(accepted.error());
      if (kind == AcceptErrorKind::kListener) co_return Result<void>{};
      // Without the pause, accept would fail again immediately and the loop would spin until
      // resources came back.
      if (kind == AcceptErrorKind::kResources) co_await sleep_for(kResourcePause);
      continue;
    }
    // One strand per connection keeps its task and its eviction from running at the same time,
    // while different connections still run in parallel.
    const Executor strand = new_strand(ex);
    const std::shared_ptr<const AcceptSettings>& settings = acceptor->settings();
    // Asked before the task is started, so a refused connection costs no task and no handshake
    // work.
    std::shared_ptr<PendingHandshake> pending = server->places()->admit(strand);
    if (pending == nullptr) {
      count(NetMetric::kIncomingNotEstablishedErr);
      continue;  // the socket closes as it is dropped
    }
    spawn_named_task(
        strand, TaskDescription::fixed("handle incoming connection"), task_context,
        handle_incoming_connection(settings, std::move(*accepted), server->key(),
                                   server->instance_id(), server->handlers(), server->places(),
                                   std::move(pending), server->silent_limit()));
  }
}

ServiceHandle start_server_acceptor_service(const Executor& ex,
                                            std::shared_ptr<const ConnectionServer> server,
                                            CancellationToken token, ServiceOptions options) {
  // The factory keeps its own server pointer and token and passes copies on, so it can be called
  // more than once.
  ServiceFactory factory = [server = std::move(server), token] {
    return serve_connections(server, token);
  };
  return spawn_service(ex, TaskDescription::fixed("server acceptor"), token, std::move(factory),
                       std::move(options));
}

}  // namespace oskel::net
