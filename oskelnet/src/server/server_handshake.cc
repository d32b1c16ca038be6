/*
 * Runs the server stage of the handshake: it sends a challenge nonce, checks the signature in the
 * peer's request, then the version and the protocol, and answers with an acceptance or a refusal.
 * Signatures are computed on the handshake check pool, and outcomes are counted through the state
 * shared with the connection's task. A peer that fails or is refused gives an empty outcome; an
 * error is returned only when the acceptance cannot be sent.
 */
#include "oskel/net/server/server_handshake.h"

#include "oskel/net/connection/handshake.h"
#include "oskel/net/errors.h"
#include "oskel/net/events.h"
#include "oskel/net/metrics.h"
#include "oskel/net/runtime.h"

namespace oskel::net {

namespace {

using Outcome = std::optional<EstablishedConnection>;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline constexpr std::string_view kCheckingOperation = "checking an incoming handshake";

// The signature, computed on a handshake check thread; skipped when the connection is no longer
// wanted by the time the thread comes to it.
Task<Result<std::string>> sign(std::shared_ptr<const IncomingHandshakeState> state,
                               AuthenticationKey key, std::vector<std::uint8_t> nonce, u128 id) {
  // The pool is separate from the general one, so a rush of handshakes does not hold up other
  // blocking jobs.
  return run_blocking<HandshakeCheckPool>([state = std::move(state), key = std::move(key),
                                           nonce = std::move(nonce), id]() -> Result<std::string> {
    // Checked when the job starts; a hash already under way runs to its end. The time-out error
    // lets the caller tell a skipped job from a failed computation.
    if (!state->wanted()) return fail(TimedOut(std::string(kCheckingOperation)).to_error());
    return compute_handshake_signature(key.bytes(), nonce, id);
  });
}

// Sends a refusal; its failure is of no consequence.
Task<void> refuse(Connection& connection, const HandshakeResponse& response) {
  (void)co_await send_message(connection.sender(), response);
}

// Carries neither instance id nor proof, so a client cannot take it for an authenticated answer.
HandshakeResponse refusal(std::uint32_t status, std::string description) {
  return HandshakeResponse{status, std::move(description), std::nullopt, std::nullopt};
}

Task<Result<Outcome>> run_server_stage(Connection connection, AuthenticationKey key,
                                       u128 instance_id, HandlerTable handlers,
                                       std::shared_ptr<IncomingHandshakeState> state) {
  // Hides the free function of the same name, so the outcomes below go through the shared state.
  auto count = [&state](NetMetric metric) { state->count_outcome(metric); };
  // A fresh nonce per connection keeps a signature recorded on one connection from fitting
  // another.
  Result<std::string> nonce = make_nonce();
  if (!nonce) {
    count(NetMetric::kIncomingNotEstablishedErr);
    co_return Outcome();
  }
  const ChallengeResponse challenge{kHandshakeVersion, bytes_of(*nonce)};
  if (!co_await send_message(connection.sender(), challenge)) {
    count(NetMetric::kIncomingNotEstablishedErr);
    co_return Outcome();
  }
  Result<HandshakeRequest> request =
      co_await receive_message<HandshakeRequest>(connection.receiver());
  if (!request) {
    count(NetMetric::kIncomingNotEstablishedErr);
    co_return Outcome();
  }

  std::vector<std::uint8_t> challenge_nonce = bytes_of(*nonce);
  // Signs the id the peer claims together with the nonce sent above, so a match shows both that
  // the peer holds the key and that the id was signed with it. The key is passed as a copy because
  // the proof needs it again.
  Result<std::string> expected =
      co_await sign(state, key, std::move(challenge_nonce), request->instance_id);
  if (!expected && expected.error().is(kTimedOutDomain)) {
    // Closed by the server before its turn came: nobody waits for an answer.
    count(NetMetric::kIncomingNotEstablishedErr);
    co_return Outcome();
  }
  // Comes before the version and protocol checks, so a peer without the key learns nothing about
  // either. A computation that failed for another reason is refused in the same way.
  if (!expected || !signature_matches(request->signature, *expected)) {
    count(NetMetric::kIncomingNotEstablishedInvalidKey);
    const HandshakeResponse response = refusal(401, std::string(kInvalidKeyDescription));
    co_await refuse(connection, response);
    co_return Outcome();
  }
  // The match must be exact: a newer version is turned away just like an older one.
  if (request->version != kHandshakeVersion) {
    count(NetMetric::kIncomingNotEstablishedVersion);
    emit_event(EventLevel::kWarn, kServerTarget, "unsupported connection version",
               {{"version", std::to_string(request->version)}});
    const HandshakeResponse response =
        refusal(400, "unsupported connection version; " + std::to_string(kHandshakeVersion) +
                         " is required");
    co_await refuse(connection, response);
    co_return Outcome();
  }
  // The iterator points into this coroutine's own table, which lives until the handler is taken
  // from it at the end.
  const auto handler = handlers.find(request->protocol);
  if (handler == handlers.end()) {
    count(NetMetric::kIncomingNotEstablishedUnknownProtocol);
    const HandshakeResponse response = refusal(404, "unknown protocol " + request->protocol);
    co_await refuse(connection, response);
    co_return Outcome();
  }

  HandshakeResponse accepted{200, std::nullopt, std::nullopt, std::nullopt};
  if (request->client_nonce) {
    // The mirror of the check above: now the client's nonce is signed with the server's own id, so
    // the client can recompute it from the id in the response.
    Result<std::string> proof = co_await sign(state, key, *request->client_nonce, instance_id);
    if (!proof) {
      // A client nonce no signature can take: a malformed request, not answered.
      count(NetMetric::kIncomingNotEstablishedErr);
      co_return Outcome();
    }
    accepted.instance_id = instance_id;
    accepted.proof = bytes_of(*proof);
  }
  // The peer is authenticated: full-sized messages from here on.
  connection.end_handshake();
  // Recorded only now, when the signature that covers this id has been verified.
  connection.set_peer_instance_id(request->instance_id);
  // The peer passed every check, so a failure to tell it so is reported as an error and not as an
  // empty outcome.
  if (Result<void> sent = co_await send_message(connection.sender(), accepted); !sent) {
    count(NetMetric::kIncomingNotEstablishedErr);
    co_return fail(
        net_error(NetError::Kind::CompleteHandshake,
                  net_error(NetError::Kind::SendHandshakeResponse, std::move(sent.error()))));
  }
  // Counted after the send, so a connection is established only once its acceptance has gone out.
  count(NetMetric::kIncomingEstablished);
  co_return Outcome(EstablishedConnection{std::move(connection), handler->second});
}

}  // namespace

Task<Result<std::optional<EstablishedConnection>>> server_handshake(
    Connection connection, AuthenticationKey key, u128 instance_id, HandlerTable handlers,
    std::shared_ptr<IncomingHandshakeState> state) {
  // A caller without a state gets a private one, so the stage can use it without null checks.
  if (state == nullptr) state = std::make_shared<IncomingHandshakeState>();
  return run_server_stage(std::move(connection), std::move(key), instance_id, std::move(handlers),
                          std::move(state));
}

}  // namespace oskel::net
