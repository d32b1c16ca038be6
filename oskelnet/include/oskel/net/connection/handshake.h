#pragma once

// The connection handshake's messages and signature. The server challenges with a fresh nonce,
// the client answers with its version, the channel it wants, its instance id and a signature of
// the nonce made with the shared key, and the server answers with a status. The nodes
// authenticate each other: the client also sends a nonce of its own, and a server that accepts
// answers with its instance id and a proof, made like the client's signature over the client's
// nonce and the server's instance id, which the client checks before it uses the connection: an
// acceptance without a proof, or with one that does not match, is refused.
// Readers pass over members they do not know, so either side may be older.
//
// A nonce is 16 random bytes written as unpadded Base64: its 22 characters are what a signature
// uses, and on the wire they are Base64-encoded once more (30 characters).
//
// A signature is the PHC text of an Argon2id hash (version 19, m=19456 KiB, t=2, p=1, 32 bytes)
// of the key, salted with the instance id (16 bytes, least significant first) followed by the
// nonce: "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>", both in unpadded Base64.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::net {

inline constexpr std::uint8_t kHandshakeVersion = 1;
inline constexpr std::size_t kNonceBytes = 16;
// The longest salt whose unpadded Base64 fits the PHC text's 64 characters.
inline constexpr std::size_t kMaxSaltBytes = 48;

inline constexpr std::uint32_t kArgon2MemoryKib = 19456;
inline constexpr std::uint32_t kArgon2TimeCost = 2;
inline constexpr std::uint32_t kArgon2Parallelism = 1;
inline constexpr std::size_t kArgon2HashBytes = 32;

inline constexpr std::string_view kInvalidKeyDescription = "the authentication key is invalid";

struct ChallengeResponse {
  std::uint8_t version = kHandshakeVersion;
  std::vector<std::uint8_t> nonce;  // the nonce text's bytes

  void write_json(std::string& out) const;
  static Result<ChallengeResponse> read_json(std::string_view text);
  friend bool operator==(const ChallengeResponse&, const ChallengeResponse&) = default;
};

struct HandshakeRequest {
  std::uint8_t version = kHandshakeVersion;
  std::string protocol;
  u128 instance_id = 0;
  std::vector<std::uint8_t> signature;  // the signature text's bytes
  // The client's own nonce, which the server's proof signs; absent from older clients.
  std::optional<std::vector<std::uint8_t>> client_nonce;

  void write_json(std::string& out) const;
  static Result<HandshakeRequest> read_json(std::string_view text);
  friend bool operator==(const HandshakeRequest&, const HandshakeRequest&) = default;
};

struct HandshakeResponse {
  std::uint32_t status_code = 200;
  std::optional<std::string> status_description;
  // With an acceptance: the server's instance id and its proof of the key.
  std::optional<u128> instance_id;
  std::optional<std::vector<std::uint8_t>> proof;

  void write_json(std::string& out) const;
  static Result<HandshakeResponse> read_json(std::string_view text);
  friend bool operator==(const HandshakeResponse&, const HandshakeResponse&) = default;
};

// A fresh nonce: 16 bytes from the operating system's random source as unpadded Base64.
Result<std::string> make_nonce();

// The signature text of `key` over `nonce` and `instance_id`; fails when the salt would be
// longer than 48 bytes (a nonce longer than 32 bytes). Takes tens of milliseconds and about
// 19 MiB: callers on the network runtime run it on a blocking thread.
Result<std::string> compute_handshake_signature(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> nonce,
                                                u128 instance_id);

// Whether `presented` is byte for byte `expected`, in a time that depends only on the lengths.
bool signature_matches(std::span<const std::uint8_t> presented, std::string_view expected);

}  // namespace oskel::net
