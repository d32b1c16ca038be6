#include "oskel/net/client/open_connection.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "oskel/net/connection/handshake.h"
#include "oskel/net/errors.h"
#include "oskel/net/runtime.h"

namespace oskel::net {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The signature, computed on a blocking thread.
Task<Result<std::string>> sign(AuthenticationKey key, std::vector<std::uint8_t> nonce, u128 id) {
  return run_blocking([key = std::move(key), nonce = std::move(nonce), id] {
    return compute_handshake_signature(key.bytes(), nonce, id);
  });
}

Task<Result<Connection>> run_client(WebSocketConnector connector, std::string uri,
                                    std::string protocol, AuthenticationKey key, u128 instance_id,
                                    std::optional<u128> expected_peer) {
  Result<Connection> connection = co_await connector.connect(std::move(uri));
  if (!connection) co_return fail(std::move(connection.error()));

  Result<ChallengeResponse> challenge =
      co_await receive_message<ChallengeResponse>(connection->receiver());
  if (!challenge) co_return fail(std::move(challenge.error()));
  if (challenge->version == 0) co_return fail(net_error(NetError::Kind::ServerVersion));

  Result<std::string> signature = co_await sign(key, challenge->nonce, instance_id);
  if (!signature)
    co_return fail(net_error(NetError::Kind::ClientSignature, std::move(signature.error())));
  Result<std::string> client_nonce = make_nonce();
  if (!client_nonce) {
    co_return fail(net_error(NetError::Kind::ClientSignature, std::move(client_nonce.error())));
  }

  HandshakeRequest request{kHandshakeVersion, std::move(protocol), instance_id,
                           bytes_of(*signature), bytes_of(*client_nonce)};
  // The proof expected of the peer the caller named, hashed while the server hashes twice.
  std::optional<Result<std::string>> expected_ahead;
  Result<HandshakeResponse> response = fail(net_error(NetError::Kind::ServerProof));
  if (expected_peer) {
    auto [answered, ahead] = co_await (request_message<HandshakeResponse>(*connection, request) &&
                                       sign(key, bytes_of(*client_nonce), *expected_peer));
    response = std::move(answered);
    expected_ahead.emplace(std::move(ahead));
  } else {
    response = co_await request_message<HandshakeResponse>(*connection, request);
  }
  if (!response) co_return fail(std::move(response.error()));
  if (response->status_code >= 300) {
    Error status = NetError::handshake_status(response->status_code).to_error();
    if (response->status_description) {
      co_return fail(net_error(NetError::Kind::StatusDescription, *response->status_description,
                               std::move(status)));
    }
    co_return fail(std::move(status));
  }

  // An acceptance counts only with the server's proof of the key over the nonce this client
  // chose, over plain and TLS connections alike: a status alone is what any process that can
  // listen where the peer was could send, and what follows the handshake (a leader's manifest)
  // would otherwise be taken from a node that never showed it holds the key.
  if (!response->instance_id || !response->proof)
    co_return fail(net_error(NetError::Kind::ServerProof));
  Result<std::string> expected = fail(net_error(NetError::Kind::ServerProof));
  if (expected_ahead && *response->instance_id == *expected_peer) {
    expected = std::move(*expected_ahead);
  } else {
    expected = co_await sign(key, bytes_of(*client_nonce), *response->instance_id);
  }
  if (!expected || !signature_matches(*response->proof, *expected)) {
    co_return fail(net_error(NetError::Kind::ServerProof));
  }
  connection->end_handshake();
  co_return std::move(*connection);
}

}  // namespace

Task<Result<Connection>> open_connection(const WebSocketConnector& connector, std::string uri,
                                         std::string protocol, AuthenticationKey key,
                                         u128 instance_id, std::optional<u128> expected_peer) {
  return run_client(connector, std::move(uri), std::move(protocol), std::move(key), instance_id,
                    expected_peer);
}

}  // namespace oskel::net
