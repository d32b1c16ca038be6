#include "oskel/oskel/cluster/protocol/snapshots/snapshots_channel.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "oskel/bytes/store/replication/follower/replication_follower.h"
#include "oskel/bytes/store/replication/leader/replication_leader.h"
#include "oskel/net/client/open_connection.h"
#include "oskel/net/connection/connection.h"
#include "oskel/net/errors.h"
#include "oskel/net/runtime.h"
#include "oskel/net/util/sleep.h"
#include "oskel/net/util/waker.h"
#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/oskel/cluster/protocol/snapshots/snapshot_messages.h"
#include "oskel/oskel/cluster/protocol/snapshots/snapshot_payload.h"
#include "oskel/runtime/engine_metrics.h"

namespace oskel::cluster::snapshots {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using net::Connection;
using net::Message;
using net::Task;
using runtime::EngineMetric;
using runtime::EngineMetrics;
using StoreRef = std::shared_ptr<bytes::Store>;

void count(EngineMetric metric) { EngineMetrics::cell(metric).increment(); }

// ---- test faults ------------------------------------------------------------------------------

std::atomic<SnapshotsServerFault> g_fault{SnapshotsServerFault::kNone};
std::atomic<std::uint64_t> g_fault_piece{0};
// The pieces served since the fault was set, by every connection of the process.
std::atomic<std::uint64_t> g_pieces_served{0};

// The fault due for the piece now being served, taken once.
SnapshotsServerFault take_fault() {
  const std::uint64_t n = g_pieces_served.fetch_add(1, std::memory_order_acq_rel);
  SnapshotsServerFault fault = g_fault.load(std::memory_order_acquire);
  if (fault == SnapshotsServerFault::kNone || n != g_fault_piece.load()) {
    return SnapshotsServerFault::kNone;
  }
  if (!g_fault.compare_exchange_strong(fault, SnapshotsServerFault::kNone)) {
    return SnapshotsServerFault::kNone;
  }
  return fault;
}

// ---- messages ---------------------------------------------------------------------------------

Task<Result<void>> send_text(Connection& connection, std::string text) {
  co_return co_await connection.send(Message::text(std::move(text)));
}

template <class T>
using Parser = json::JsonReadResult<T> (*)(std::string_view);

// The next message, read as one control record; binary is "unexpected binary payload".
template <class T>
Task<Result<T>> receive_record(Connection& connection, Parser<T> parse) {
  Result<Message> message = co_await connection.receive();
  if (!message) co_return fail(std::move(message).error());
  if (message->kind != Message::Kind::kText) {
    co_return fail(net::net_error(net::NetError::Kind::UnexpectedBinary));
  }
  auto record = parse(message->view());
  if (!record) co_return fail(record.error().to_error());
  co_return std::move(*record);
}

json::JsonReadResult<BeginOperationsCommand> parse_current_operations_command(
    std::string_view text) {
  return parse_begin_operations_command(text, false);
}

Result<std::string> command_text(const SnapshotCommand& command) {
  std::string out;
  out.reserve(128);
  if (auto written = append_json(out, command); !written) {
    return fail(written.error().to_error());
  }
  return out;
}

std::string reply_text(const SnapshotReply& reply) {
  std::string out;
  out.reserve(64);
  append_json(out, reply);
  return out;
}

// ---- the leader's side ------------------------------------------------------------------------

// Sends one sliced piece: its Apply command, then its bytes.
Task<Result<void>> send_sliced_piece(Connection& connection, PayloadPiece& piece,
                                     std::uint8_t compression) {
  const SnapshotsServerFault fault = take_fault();
  SnapshotCommand command{SnapshotCommand::Apply{
      piece.operation,
      fault == SnapshotsServerFault::kCompressionTwo ? std::uint8_t{2} : compression}};
  Result<std::string> text = command_text(command);
  if (!text) co_return fail(std::move(text).error());
  Message control = fault == SnapshotsServerFault::kBinaryCommand
                        ? Message::binary(std::move(*text))
                        : Message::text(std::move(*text));
  if (Result<void> sent = co_await connection.send(std::move(control)); !sent) {
    co_return fail(std::move(sent).error());
  }
  if (fault == SnapshotsServerFault::kFlipPayloadByte && !piece.bytes.empty()) {
    piece.bytes[piece.bytes.size() / 2] ^= 0x5A;
  }
  if (fault == SnapshotsServerFault::kCutPayload) piece.bytes.resize(piece.bytes.size() / 2);
  co_return co_await connection.send(Message::binary(std::move(piece.bytes)));
}

// Slices one piece of the current Write on a blocking thread and sends it. Answers whether bytes
// remain after it.
Task<Result<bool>> send_piece(Connection& connection, CurrentPayload& current,
                              std::optional<RequestedRange> request, std::uint8_t compression) {
  const bool compress = compression == kCompressionDeflate;
  Result<PayloadPiece> piece = co_await net::run_blocking(
      [&current, request, compress] { return slice_snapshot_payload(current, request, compress); });
  if (!piece) co_return fail(std::move(piece).error());
  if (Result<void> sent = co_await send_sliced_piece(connection, *piece, compression); !sent) {
    co_return fail(std::move(sent).error());
  }
  co_return piece->remaining;
}

// A Write whose first piece is read and compressed on a blocking thread ahead of its turn, while
// the pieces before it travel and the follower applies them: compression is the slow step of an
// exchange, and a request-response sync would otherwise leave it idle for every round trip. The
// wire order is unchanged; only the preparation runs ahead. The job owns everything it touches,
// so an exchange that ends while it runs leaves nothing dangling.
struct PreparedWrite {
  PreparedWrite(const net::Executor& strand, CurrentPayload payload)
      : current(std::move(payload)), ready(strand, asio::steady_timer::time_point::max()) {}
  CurrentPayload current;
  // Set on the exchange's strand when the job ends; `ready` is cancelled then.
  std::optional<Result<PayloadPiece>> first;
  asio::steady_timer ready;
};

void start_preparing(const net::Executor& strand, std::shared_ptr<PreparedWrite> prepared,
                     bool compress) {
  auto work = asio::make_work_guard(strand);
  net::BlockingPool& pool = net::blocking_pool_of(strand);
  asio::post(pool.executor(), [prepared = std::move(prepared), compress,
                               work = std::move(work)]() mutable {
    Result<PayloadPiece> piece = slice_snapshot_payload(prepared->current, std::nullopt, compress);
    auto target = work.get_executor();
    asio::dispatch(target, [prepared = std::move(prepared), piece = std::move(piece),
                            work = std::move(work)]() mutable {
      work.reset();
      prepared->first.emplace(std::move(piece));
      prepared->ready.cancel();
    });
  });
}

// Waits until the prepared piece is there (the job always ends: it is bounded work).
Task<void> await_prepared(PreparedWrite& prepared) {
  while (!prepared.first) {
    boost::system::error_code ignored;
    co_await prepared.ready.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// An operation taken from the leader before its turn: a Write with its source, in preparation,
// or any other operation as it is.
struct QueuedOperation {
  std::shared_ptr<PreparedWrite> write;
  std::optional<bytes::ReplicationOperation> other;
  // The operation creates its file; `first_piece` is the size of the piece prepared for it.
  bool creates = false;
  std::uint64_t first_piece = 0;
};

// How many operations are taken and prepared ahead of the one being sent: at least two, and
// more while what they hold is small, so that many small files keep the compression busy.
constexpr std::size_t kPrepareAhead = 2;
constexpr std::size_t kPrepareAheadSmall = 128;
constexpr std::uint64_t kPrepareAheadBytes = 8ull << 20;
// How many operations are taken after each one sent, until the queue is full.
constexpr std::size_t kTakenPerSend = 8;

// In a full sync the follower answers every operation. One that creates its file and is sent
// whole, and one without bytes, is always answered Continue, so the next ones go out without
// waiting for that answer, up to this many unanswered: many small files do not cost a round trip
// each. Any other operation waits until every earlier one is answered, then is served request by
// request.
constexpr std::size_t kAnswersAhead = 256;

// Reads answers until at most `keep` operations are unanswered; each must be Continue.
Task<Result<void>> take_continues(Connection& connection, std::size_t& unanswered,
                                  std::size_t keep) {
  while (unanswered > keep) {
    Result<SnapshotReply> reply =
        co_await receive_record<SnapshotReply>(connection, &parse_snapshot_reply);
    if (!reply) co_return fail(std::move(reply).error());
    if (std::holds_alternative<SnapshotReply::Completed>(reply->value)) {
      co_return fail(ClusterError::terminated_early().to_error());
    }
    if (!std::holds_alternative<SnapshotReply::Continue>(reply->value)) {
      co_return fail(ClusterError::unexpected_response().to_error());
    }
    --unanswered;
  }
  co_return Result<void>{};
}

// Waits for the follower's answer to one operation in a request-response exchange: its
// `NeedsPayload` requests are served, `Continue` ends the operation.
Task<Result<void>> serve_requests(Connection& connection, CurrentPayload* current,
                                  std::uint8_t compression) {
  for (;;) {
    Result<SnapshotReply> reply =
        co_await receive_record<SnapshotReply>(connection, &parse_snapshot_reply);
    if (!reply) co_return fail(std::move(reply).error());
    if (std::holds_alternative<SnapshotReply::Continue>(reply->value)) co_return Result<void>{};
    if (std::holds_alternative<SnapshotReply::Completed>(reply->value)) {
      co_return fail(ClusterError::terminated_early().to_error());
    }
    const auto& needs = std::get<SnapshotReply::NeedsPayload>(reply->value);
    if (current == nullptr) co_return fail(ClusterError::unexpected_response().to_error());
    Result<bool> sent = co_await send_piece(connection, *current,
                                            RequestedRange{needs.start, needs.end}, compression);
    if (!sent) co_return fail(std::move(sent).error());
  }
}

// One exchange that needs an update, from the manifest to the recorded snapshot.
Task<Result<void>> run_leader_exchange(Connection& connection, bytes::ReplicationLeader& leader,
                                       std::uint8_t compression) {
  auto manifest = leader.manifest();
  if (!manifest) co_return fail(manifest.error().to_error());
  bool full_sync = (*manifest)->is_full_sync;
  {
    std::string text;
    auto written =
        append_json(text, BeginExchangeResponse{BeginExchangeResponse::NeedsUpdate{**manifest}});
    if (!written) co_return fail(written.error().to_error());
    if (Result<void> sent = co_await send_text(connection, std::move(text)); !sent) {
      co_return fail(std::move(sent).error());
    }
  }
  Result<BeginOperationsCommand> command = co_await receive_record<BeginOperationsCommand>(
      connection, &parse_current_operations_command);
  if (!command) co_return fail(std::move(command).error());
  if (command->updated_manifest) {
    full_sync = command->updated_manifest->is_full_sync;
    if (auto accepted = leader.accept_updated_manifest(std::move(*command->updated_manifest));
        !accepted) {
      co_return fail(accepted.error().to_error());
    }
  }
  count(full_sync ? EngineMetric::kSnapshotsServerExchangeRequestResponse
                  : EngineMetric::kSnapshotsServerExchangeFirehose);

  const net::Executor strand = co_await asio::this_coro::executor;
  const bool compress = compression == kCompressionDeflate;
  std::deque<QueuedOperation> queue;
  std::uint64_t queued_bytes = 0;
  bool taken_all = false;
  // Takes operations from the leader until enough wait behind the one being sent, at most `most`
  // in one call: taking one opens its file, so the first operation goes out after a few, and
  // the queue grows to its length while the ones before travel.
  auto fill = [&](std::size_t most) -> Result<void> {
    for (std::size_t taken = 0;
         taken < most && !taken_all &&
         (queue.size() < kPrepareAhead ||
          (queue.size() < kPrepareAheadSmall && queued_bytes < kPrepareAheadBytes));
         ++taken) {
      auto served = leader.next_operation();
      if (!served) return fail(served.error().to_error());
      if (!*served) {
        taken_all = true;
        break;
      }
      bytes::ReplicationLeader::ServedOperation& op = **served;
      QueuedOperation queued;
      queued.creates = op.creates;
      if (std::holds_alternative<bytes::Action::Write>(op.operation.action.value) && op.source) {
        queued.first_piece = std::min<std::uint64_t>(op.source->length, kPayloadPieceBytes);
        queued_bytes += queued.first_piece;
        queued.write = std::make_shared<PreparedWrite>(
            strand,
            CurrentPayload{
                std::move(op.operation),
                std::make_shared<const bytes::ReplicationLeader::Source>(std::move(*op.source)),
                std::nullopt});
        start_preparing(strand, queued.write, compress);
      } else {
        queued.other = std::move(op.operation);
      }
      queue.push_back(std::move(queued));
    }
    return Result<void>{};
  };
  if (Result<void> filled = fill(kPrepareAhead); !filled) {
    co_return fail(std::move(filled).error());
  }

  std::size_t unanswered = 0;
  while (!queue.empty()) {
    QueuedOperation op = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= op.first_piece;
    if (op.write) {
      PreparedWrite& prepared = *op.write;
      co_await await_prepared(prepared);
      Result<PayloadPiece> piece = std::move(*prepared.first);
      if (!piece) co_return fail(std::move(piece).error());
      const bool ahead = full_sync && op.creates && !piece->remaining;
      if (full_sync && !ahead) {
        // Its answers, which may ask for more of it, must be the next ones read.
        Result<void> answered = co_await take_continues(connection, unanswered, 0);
        if (!answered) co_return fail(std::move(answered).error());
      }
      if (Result<void> sent = co_await send_sliced_piece(connection, *piece, compression); !sent) {
        co_return fail(std::move(sent).error());
      }
      // The next operations prepare while this piece travels and is applied.
      if (Result<void> filled = fill(kTakenPerSend); !filled) {
        co_return fail(std::move(filled).error());
      }
      if (ahead) {
        ++unanswered;
        Result<void> answered =
            co_await take_continues(connection, unanswered, kAnswersAhead - 1);
        if (!answered) co_return fail(std::move(answered).error());
      } else if (full_sync) {
        Result<void> answered = co_await serve_requests(connection, &prepared.current, compression);
        if (!answered) co_return fail(std::move(answered).error());
      } else {
        bool remaining = piece->remaining;
        while (remaining) {
          Result<bool> more = co_await send_piece(connection, prepared.current, std::nullopt,
                                                  compression);
          if (!more) co_return fail(std::move(more).error());
          remaining = *more;
        }
      }
      continue;
    }
    Result<std::string> text =
        command_text(SnapshotCommand{SnapshotCommand::Apply{std::move(*op.other), compression}});
    if (!text) co_return fail(std::move(text).error());
    if (Result<void> sent = co_await send_text(connection, std::move(*text)); !sent) {
      co_return fail(std::move(sent).error());
    }
    if (Result<void> filled = fill(kTakenPerSend); !filled) {
      co_return fail(std::move(filled).error());
    }
    if (full_sync) {
      ++unanswered;
      Result<void> answered = co_await take_continues(connection, unanswered, kAnswersAhead - 1);
      if (!answered) co_return fail(std::move(answered).error());
    }
  }
  if (Result<void> answered = co_await take_continues(connection, unanswered, 0); !answered) {
    co_return fail(std::move(answered).error());
  }

  Result<std::string> completed = command_text(SnapshotCommand{SnapshotCommand::Completed{}});
  if (!completed) co_return fail(std::move(completed).error());
  if (Result<void> sent = co_await send_text(connection, std::move(*completed)); !sent) {
    co_return fail(std::move(sent).error());
  }
  Result<SnapshotReply> reply =
      co_await receive_record<SnapshotReply>(connection, &parse_snapshot_reply);
  if (!reply) co_return fail(std::move(reply).error());
  if (!std::holds_alternative<SnapshotReply::Completed>(reply->value)) {
    co_return fail(ClusterError::unexpected_response().to_error());
  }
  if (auto applied = leader.apply_snapshot(); !applied) co_return fail(applied.error().to_error());
  co_return Result<void>{};
}

Task<Result<void>> serve_snapshots_connection(std::shared_ptr<ClusterState> state,
                                              Connection connection) {
  for (;;) {
    Result<bool> leads = state->is_self_leader();
    if (!leads) co_return fail(std::move(leads).error());
    if (!*leads) co_return Result<void>{};

    Result<BeginExchangeRequest> request =
        co_await receive_record<BeginExchangeRequest>(connection, &parse_begin_exchange_request);
    if (!request) co_return fail(std::move(request).error());
    // The leader records and cancels exchanges by this id: it must be the peer's own.
    const std::optional<u128>& peer = connection.peer_instance_id();
    if (!peer || *peer != request->for_instance.to_u128()) {
      co_return fail(
          ClusterError::foreign_instance(request->for_instance.to_u128(), peer.value_or(0))
              .to_error());
    }
    const std::uint8_t compression =
        request->compression <= kCompressionDeflate ? request->compression : kCompressionDeflate;

    Result<StoreRef> store = state->storage_engine();
    if (!store) co_return fail(std::move(store).error());
    auto begun = (*store)->begin_leader_exchange(request->for_instance, request->from_snapshot);
    if (!begun) co_return fail(begun.error().to_error());
    if (!*begun) {
      co_await net::sleep_for(kUpToDatePause);
      store = state->storage_engine();
      if (!store) co_return fail(std::move(store).error());
      std::string text;
      auto written = append_json(
          text, BeginExchangeResponse{BeginExchangeResponse::UpToDate{(*store)->instance_id()}});
      if (!written) co_return fail(written.error().to_error());
      if (Result<void> sent = co_await send_text(connection, std::move(text)); !sent) {
        co_return fail(std::move(sent).error());
      }
      continue;
    }
    // Dropped unapplied (a failure anywhere), the exchange is aborted: the follower's next one
    // is a full sync.
    Result<void> ran = co_await run_leader_exchange(connection, **begun, compression);
    begun->reset();
    if (!ran) co_return fail(std::move(ran).error());
  }
}

// ---- the follower's side ----------------------------------------------------------------------

struct ExchangeCounters {
  std::uint64_t compressed = 0;
  std::uint64_t decompressed = 0;
};

// The bytes of one Write as the follower applies them: the message's own bytes when they travel
// as they are, else inflated into `inflated`.
Result<std::span<const std::uint8_t>> payload_bytes(const Message& message,
                                                    std::uint8_t compression,
                                                    const bytes::Action::Write& write,
                                                    ExchangeCounters& counters,
                                                    std::vector<std::uint8_t>& inflated) {
  if (compression == kCompressionNone) {
    counters.decompressed += message.size();
    return message.bytes();
  }
  if (compression != kCompressionDeflate) {
    return fail(ClusterError::unsupported_compression(compression).to_error());
  }
  counters.compressed += message.size();
  const std::uint64_t width = write.chunk.end < write.chunk.start ? 0 : write.chunk.size();
  inflated = OSKEL_TRY(inflate_raw(message.bytes(), width));
  counters.decompressed += inflated.size();
  return std::span<const std::uint8_t>(inflated);
}

// An operation on a small chunk, or without bytes, is applied on the connection's own thread:
// it is a few calls on one file, and the hand-off to a blocking thread and back would cost more
// than the apply itself, once for every file of a store of many small ones. A larger chunk, and
// any apply that may sync the file system, goes to a blocking thread.
constexpr std::uint64_t kInlineApplyBytes = 64ull << 10;

bool applies_inline(const bytes::ReplicationFollower& follower,
                    const bytes::ReplicationOperation& op) {
  if (const auto* write = std::get_if<bytes::Action::Write>(&op.action.value)) {
    if (write->chunk.end < write->chunk.start ||
        write->chunk.end - write->chunk.start > kInlineApplyBytes) {
      return false;
    }
  }
  return !follower.apply_may_sync(op);
}

// One command of the leader with the bytes of its Write; no command once it has sent Completed.
struct ReceivedOperation {
  std::optional<SnapshotCommand::Apply> apply;
  std::optional<Message> payload;
};

Task<Result<ReceivedOperation>> receive_operation(Connection& connection) {
  Result<SnapshotCommand> next =
      co_await receive_record<SnapshotCommand>(connection, &parse_snapshot_command);
  if (!next) co_return fail(std::move(next).error());
  ReceivedOperation out;
  if (std::holds_alternative<SnapshotCommand::Completed>(next->value)) co_return out;
  out.apply = std::holds_alternative<SnapshotCommand::Apply>(next->value)
                  ? std::move(std::get<SnapshotCommand::Apply>(next->value))
                  : std::move(std::get<SnapshotCommand::LegacyApply>(next->value).apply);
  if (std::holds_alternative<bytes::Action::Write>(out.apply->operation.action.value)) {
    Result<Message> message = co_await connection.receive();
    if (!message) co_return fail(std::move(message).error());
    if (message->kind != Message::Kind::kBinary) {
      co_return fail(net::net_error(net::NetError::Kind::UnexpectedText));
    }
    out.payload = std::move(*message);
  }
  co_return out;
}

// The follower's answers in a full sync, sent in order by a task of their own while the next
// operations are applied: the leader sends ahead of them, and waiting for each answer to be
// written before applying the next operation would add that hand-off to every small file.
struct AnswerQueue {
  std::deque<std::string> texts;
  // Set by the applying task when it ends: the answers left are sent, then the task ends.
  bool done = false;
  std::shared_ptr<net::ChannelWaker> waker;
};

struct AnswersSent {};

Task<Result<AnswersSent>> send_answers(Connection& connection, AnswerQueue& answers) {
  for (;;) {
    if (!answers.texts.empty()) {
      std::string text = std::move(answers.texts.front());
      answers.texts.pop_front();
      Result<void> sent = co_await send_text(connection, std::move(text));
      if (!sent) co_return fail(std::move(sent).error());
      continue;
    }
    if (answers.done) co_return AnswersSent{};
    co_await answers.waker->wait();
  }
}

// Stops the applying task (waiting for the leader's next operation, which stops coming once the
// leader waits for answers) when an answer could not be sent. An applying task that fails lets
// the answers already queued go out first.
struct StopApplyingOnSendFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr&, const Result<void>&) const {
    return asio::cancellation_type::none;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr& e,
                                       const Result<AnswersSent>& r) const {
    return (e || !r) ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

// An operation of the leader with what was prepared for its apply. In a full sync it is received
// ahead of its apply, and a blocking thread prepares it meanwhile: its payload inflated and, for a
// whole ingest buffer, a file without a name that holds it. The preparation writes `inflated` and
// `written`, then sets `ready`; the applying task reads them only after that. Applied as it is
// received, it has nothing prepared.
struct AheadOperation {
  AheadOperation(SnapshotCommand::Apply a, std::optional<Message> p)
      : apply(std::move(a)), payload(std::move(p)) {}

  SnapshotCommand::Apply apply;
  std::optional<Message> payload;
  std::optional<Result<std::vector<std::uint8_t>>> inflated;
  std::optional<platform::File> written;
  std::atomic<bool> ready{false};
};

// How many received operations may wait for their apply: enough to keep a blocking thread
// writing the files ahead of the applies while the applies take them in, and few enough that the
// payloads held stay small.
constexpr std::size_t kAppliesAhead = 16;

// The operations received and not yet applied, in the leader's order; both tasks run on the
// connection's executor, only the preparations on blocking threads.
struct AheadQueue {
  std::deque<std::shared_ptr<AheadOperation>> ops;
  // Set when the receiving task ends, after Completed or a failure (which the group reports).
  bool receiving_ended = false;
  std::shared_ptr<net::ChannelWaker> applier;   // woken by a new, or newly prepared, operation
  std::shared_ptr<net::ChannelWaker> receiver;  // woken when an apply makes room
};

// Whether an operation's payload is worth preparing away from the connection's thread: one to
// inflate, or a whole buffer to write.
bool prepares_ahead(const AheadOperation& op) {
  if (!op.payload) return false;
  return op.apply.compression == kCompressionDeflate ||
         (op.apply.compression == kCompressionNone &&
          bytes::ReplicationFollower::writes_buffer_whole(op.apply.operation));
}

// Inflates the payload (a failure is kept for the apply to report, as an inline inflate would)
// and writes a whole buffer into a file without a name; a file that could not be written is left
// to the apply, which writes its own and reports what fails there.
void prepare(AheadOperation& op, const std::filesystem::path& directory) {
  std::span<const std::uint8_t> bytes = op.payload->bytes();
  if (op.apply.compression == kCompressionDeflate) {
    const auto& write = std::get<bytes::Action::Write>(op.apply.operation.action.value);
    const std::uint64_t width = write.chunk.end < write.chunk.start ? 0 : write.chunk.size();
    op.inflated.emplace(inflate_raw(bytes, width));
    if (!*op.inflated) return;
    bytes = **op.inflated;
  }
  if (!bytes::ReplicationFollower::writes_buffer_whole(op.apply.operation)) return;
  auto written = bytes::ReplicationFollower::write_unnamed(directory, bytes);
  if (written && *written) op.written = std::move(**written);
}

// Receives the leader's operations until Completed, queueing each for the applying task with its
// preparation started on a blocking thread.
Task<Result<void>> receive_ahead(Connection& connection, AheadQueue& queue,
                                 std::filesystem::path directory) {
  struct Ended {
    AheadQueue& queue;
    ~Ended() {
      queue.receiving_ended = true;
      queue.applier->wake();
    }
  } ended{queue};
  const net::Executor ex = co_await asio::this_coro::executor;
  net::BlockingPool& pool = net::blocking_pool_of(ex);
  for (;;) {
    while (queue.ops.size() >= kAppliesAhead) co_await queue.receiver->wait();
    Result<ReceivedOperation> next = co_await receive_operation(connection);
    if (!next) co_return fail(std::move(next).error());
    if (!next->apply) co_return Result<void>{};
    auto op = std::make_shared<AheadOperation>(std::move(*next->apply), std::move(next->payload));
    queue.ops.push_back(op);
    if (prepares_ahead(*op)) {
      asio::post(pool.executor(), [op, directory, waker = queue.applier] {
        prepare(*op, directory);
        op->ready.store(true, std::memory_order_release);
        waker->wake();
      });
    } else {
      op->ready.store(true, std::memory_order_relaxed);
      queue.applier->wake();
    }
  }
}

// Applies one operation, with its payload inflated here unless that was done ahead, and with the
// buffer written ahead, if any. Small operations are applied on the connection's own thread.
Task<Result<bytes::ApplyOutcome>> apply_one(bytes::ReplicationFollower& follower,
                                            AheadOperation& op, ExchangeCounters& counters) {
  AheadOperation* const raw = &op;
  auto apply_now = [&follower, raw, &counters]() -> Result<bytes::ApplyOutcome> {
    std::vector<std::uint8_t> inflated;
    std::span<const std::uint8_t> bytes;
    if (raw->payload) {
      const auto& write = std::get<bytes::Action::Write>(raw->apply.operation.action.value);
      if (raw->inflated) {
        if (!*raw->inflated) return fail(raw->inflated->error());
        counters.compressed += raw->payload->size();
        counters.decompressed += (*raw->inflated)->size();
        bytes = **raw->inflated;
      } else {
        bytes = OSKEL_TRY(
            payload_bytes(*raw->payload, raw->apply.compression, write, counters, inflated));
      }
    }
    auto applied = follower.apply(raw->apply.operation, bytes, std::move(raw->written));
    if (!applied) return fail(applied.error().to_error());
    return *applied;
  };
  // (Not a conditional expression around the co_await: GCC 12 destroys such a temporary result
  // twice.)
  std::optional<Result<bytes::ApplyOutcome>> outcome;
  if (applies_inline(follower, raw->apply.operation)) {
    outcome.emplace(apply_now());
  } else {
    outcome.emplace(co_await net::run_blocking(apply_now));
  }
  co_return std::move(*outcome);
}

// Applies the queued operations in order as each is ready, and queues the answer to each.
Task<Result<void>> apply_ahead(bytes::ReplicationFollower& follower, AheadQueue& queue,
                               ExchangeCounters& counters, AnswerQueue& answers) {
  for (;;) {
    if (queue.ops.empty() || !queue.ops.front()->ready.load(std::memory_order_acquire)) {
      if (queue.ops.empty() && queue.receiving_ended) co_return Result<void>{};
      co_await queue.applier->wait();
      continue;
    }
    std::shared_ptr<AheadOperation> op = std::move(queue.ops.front());
    queue.ops.pop_front();
    queue.receiver->wake();
    Result<bytes::ApplyOutcome> outcome = co_await apply_one(follower, *op, counters);
    if (!outcome) co_return fail(std::move(outcome).error());
    SnapshotReply reply{SnapshotReply::Continue{}};
    if (const auto* needs = outcome->needs()) {
      reply = SnapshotReply{SnapshotReply::NeedsPayload{needs->start, needs->end}};
    }
    answers.texts.push_back(reply_text(reply));
    answers.waker->wake();
  }
}

// Ends the other task of a full sync's pipeline when one fails; the receiving task's end after
// Completed leaves the applying task to finish the queue.
struct StopPipelineOnFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const Result<void>& r) const {
    return (e || !r) ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

// Applies the leader's operations until it sends Completed. Small operations are applied on the
// connection's own thread; `answers`, in a full sync, takes the answer to each. In a full sync
// the next operations are received, and their payloads inflated and whole buffers written on
// blocking threads, while the earlier ones are applied: the many small files of a store then cost
// the follower's thread little more than taking each into the plan.
Task<Result<void>> apply_operations(Connection& connection, bytes::ReplicationFollower& follower,
                                    ExchangeCounters& counters, AnswerQueue* answers) {
  struct Done {
    AnswerQueue* answers;
    ~Done() {
      if (answers == nullptr) return;
      answers->done = true;
      answers->waker->wake();
    }
  } done{answers};
  if (answers != nullptr) {
    AheadQueue queue;
    queue.applier = co_await net::make_channel_waker();
    queue.receiver = co_await net::make_channel_waker();
    const net::Executor ex = co_await asio::this_coro::executor;
    auto [order, receive_error, received, apply_error, applied] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, receive_ahead(connection, queue, follower.directory()),
                           asio::deferred),
            asio::co_spawn(ex, apply_ahead(follower, queue, counters, *answers), asio::deferred))
            .async_wait(StopPipelineOnFailure{}, asio::use_awaitable);
    (void)order;
    // A failed receive ends the applies (their task is then cancelled); a failed apply ends the
    // receives: the first failure is the one reported.
    if (!receive_error && !received) co_return fail(std::move(received).error());
    if (!apply_error && !applied) co_return fail(std::move(applied).error());
    if (apply_error) std::rethrow_exception(apply_error);
    if (receive_error) std::rethrow_exception(receive_error);
    co_return Result<void>{};
  }
  for (;;) {
    Result<ReceivedOperation> next = co_await receive_operation(connection);
    if (!next) co_return fail(std::move(next).error());
    if (!next->apply) break;
    AheadOperation op(std::move(*next->apply), std::move(next->payload));
    Result<bytes::ApplyOutcome> outcome = co_await apply_one(follower, op, counters);
    if (!outcome) co_return fail(std::move(outcome).error());
  }
  co_return Result<void>{};
}

Task<Result<void>> run_follower_exchange(Connection& connection, ClusterState& state, u128 leader) {
  Result<StoreRef> store = state.storage_engine();
  if (!store) co_return fail(std::move(store).error());
  StoreRef engine = *store;
  const bytes::InstanceId leader_id = bytes::InstanceId::from_u128(leader);
  // Only trivially destructible captures in a closure handed to an awaited call: GCC 12 may
  // destroy such a temporary twice, which for a shared owner means one release too many.
  bytes::Store* const raw_engine = engine.get();
  auto begun = co_await net::run_blocking(
      [raw_engine, leader_id] { return raw_engine->begin_replication_follower(leader_id); });
  if (!begun) co_return fail(begun.error().to_error());
  // Dropped before it finished, the follower aborts its plan and removes the files it fetched.
  std::optional<bytes::ReplicationFollower> follower(std::move(*begun));

  {
    std::string text;
    append_json(text, BeginExchangeRequest{bytes::follower_snapshot_number(engine->kernel()),
                                           engine->instance_id(), kCompressionDeflate});
    if (Result<void> sent = co_await send_text(connection, std::move(text)); !sent) {
      co_return fail(std::move(sent).error());
    }
  }
  Result<BeginExchangeResponse> response =
      co_await receive_record<BeginExchangeResponse>(connection, &parse_begin_exchange_response);
  if (!response) co_return fail(std::move(response).error());
  auto finish = [&follower] { return follower->finish(); };
  if (std::holds_alternative<BeginExchangeResponse::UpToDate>(response->value)) {
    auto finished = co_await net::run_blocking(finish);
    if (!finished) co_return fail(finished.error().to_error());
    co_return Result<void>{};
  }
  const bool legacy =
      std::holds_alternative<BeginExchangeResponse::LegacyNeedsUpdate>(response->value);
  bytes::ReplicationManifest received =
      legacy
          ? std::move(std::get<BeginExchangeResponse::LegacyNeedsUpdate>(response->value).manifest)
          : std::move(std::get<BeginExchangeResponse::NeedsUpdate>(response->value).manifest);
  bool full_sync = received.is_full_sync;
  auto planned = co_await net::run_blocking(
      [&follower, &received] { return follower->plan(std::move(received)); });
  if (!planned) co_return fail(planned.error().to_error());
  BeginOperationsCommand command;
  if (*planned != nullptr) {
    command.updated_manifest = **planned;
    full_sync = (*planned)->is_full_sync;
  }
  {
    std::string text;
    if (auto written = append_json(text, command, legacy); !written) {
      co_return fail(written.error().to_error());
    }
    if (Result<void> sent = co_await send_text(connection, std::move(text)); !sent) {
      co_return fail(std::move(sent).error());
    }
  }
  count(full_sync ? EngineMetric::kSnapshotsClientExchangeRequestResponse
                  : EngineMetric::kSnapshotsClientExchangeFirehose);

  ExchangeCounters counters;
  if (full_sync) {
    std::shared_ptr<net::ChannelWaker> waker = co_await net::make_channel_waker();
    AnswerQueue answers;
    answers.waker = std::move(waker);
    const net::Executor ex = co_await asio::this_coro::executor;
    auto [order, apply_error, applying, answer_error, answering] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, apply_operations(connection, *follower, counters, &answers),
                           asio::deferred),
            asio::co_spawn(ex, send_answers(connection, answers), asio::deferred))
            .async_wait(StopApplyingOnSendFailure{}, asio::use_awaitable);
    (void)order;
    if (!apply_error && !applying) co_return fail(std::move(applying).error());
    if (answer_error) std::rethrow_exception(answer_error);
    if (!answering) co_return fail(std::move(answering).error());
    if (apply_error) std::rethrow_exception(apply_error);
  } else {
    Result<void> applied = co_await apply_operations(connection, *follower, counters, nullptr);
    if (!applied) co_return fail(std::move(applied).error());
  }
  EngineMetrics::cell(EngineMetric::kSnapshotsCompressionPercentage)
      .store(compression_percentage(counters.compressed, counters.decompressed));
  auto finished = co_await net::run_blocking(finish);
  if (!finished) co_return fail(finished.error().to_error());
  if (Result<void> sent =
          co_await send_text(connection, reply_text(SnapshotReply{SnapshotReply::Completed{}}));
      !sent) {
    co_return fail(std::move(sent).error());
  }
  co_return Result<void>{};
}

// How often an idle client looks at the leader while it waits out its idle pause.
constexpr std::chrono::milliseconds kIdleLookPause{10};

Task<void> pause_until_leader_changes(const ClusterState& state, std::optional<u128> seen) {
  co_await net::sleep_while([&] { return state.leader() == seen; }, kIdleRunPause, kIdleLookPause);
}

Task<Result<void>> snapshots_client_run(std::shared_ptr<ClusterState> state,
                                        ClientSettings settings) {
  Result<bool> leads = state->is_self_leader();
  if (!leads) co_return fail(std::move(leads).error());
  const std::optional<u128> leader = *leads ? std::nullopt : state->leader();
  std::shared_ptr<const std::string> address = leader ? state->node(*leader) : nullptr;
  if (address == nullptr) {
    // Nothing to follow now: the runner starts the next run at once, after the idle pause or as
    // soon as the leader changes, so that a follow begins without waiting out the pause.
    co_await pause_until_leader_changes(*state, state->leader());
    co_return Result<void>{};
  }
  Result<Connection> connection =
      co_await net::open_connection(settings.connector, *address, std::string(kSnapshotsChannel),
                                    settings.key, settings.instance_id, *leader);
  if (!connection) co_return fail(std::move(connection).error());
  for (;;) {
    const std::optional<u128> current = state->leader();
    if (!current || *current != *leader) {
      co_return fail(ClusterError::leadership_changed().to_error());
    }
    Result<void> exchanged = co_await run_follower_exchange(*connection, *state, *leader);
    if (!exchanged) co_return fail(std::move(exchanged).error());
  }
}

}  // namespace

net::ConnectionHandler snapshots_server(std::shared_ptr<ClusterState> state) {
  return net::ConnectionHandler{std::string(kSnapshotsChannel),
                                [state = std::move(state)](Connection connection) {
                                  return serve_snapshots_connection(state, std::move(connection));
                                }};
}

net::TaskFuture run_snapshots_client(std::shared_ptr<ClusterState> state, ClientSettings settings) {
  return snapshots_client_run(std::move(state), std::move(settings));
}

void set_snapshots_server_fault(SnapshotsServerFault fault, std::uint64_t piece) {
  g_fault_piece.store(piece);
  g_pieces_served.store(0);
  g_fault.store(fault);
}

}  // namespace oskel::cluster::snapshots
