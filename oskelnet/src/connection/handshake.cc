/*
 * Turns the handshake records into JSON and back, and computes the Argon2id signatures by which
 * each side shows that it holds the key. One constexpr form per record serves both writing and
 * reading, so the two directions cannot drift apart. A signature is text that carries its
 * parameters, salt and hash, so the side that checks one computes the same text from its own key
 * and compares the whole with signature_matches.
 */
#include "oskel/net/connection/handshake.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <array>

#include "oskel/json/record_form.h"
#include "oskel/net/connection/connection.h"
#include "oskel/net/errors.h"
#include "oskel/std/base64.h"
#include "oskel/std/endian.h"
#include "oskel/std/platform/random.h"

namespace oskel::net {

namespace {

using json::JsonPullReader;
using json::JsonReadErrorKind;
using json::JsonReadResult;

// Bytes as a Base64 string (standard alphabet, no padding, no stray bits).
struct Base64Codec {
  void write(std::string& out, std::span<const std::uint8_t> bytes) const {
    out.push_back('"');
    base64_encode_to(bytes, out);
    out.push_back('"');
  }
  JsonReadResult<void> read(JsonPullReader& r, std::vector<std::uint8_t>& v) const {
    OSKEL_TRY(r.peek_kind());
    // The offset is noted before the string is consumed, so a Base64 error points at the value and
    // not past its end.
    const std::size_t at = r.offset();
    const std::string text = OSKEL_TRY(r.expect_string("a Base64 string"));
    auto bytes = base64_decode(text);
    if (!bytes) {
      return std::unexpected(
          r.error_at(at, JsonReadErrorKind::InvalidValue, bytes.error().message()));
    }
    v = std::move(*bytes);
    return {};
  }
};

constexpr json::UnsignedCodec<std::uint8_t> kVersion{"u8", 255};
constexpr json::OptionalCodec<Base64Codec> kOptionalBase64{};

constexpr auto kChallengeForm =
    json::record_form("struct ChallengeResponse", kControlRecordReading,
                      json::field("version", &ChallengeResponse::version, kVersion),
                      json::field("nonce", &ChallengeResponse::nonce, Base64Codec{}));

// A request without a client nonce leaves the field out, and the server stage then accepts it
// without sending a proof.
constexpr auto kRequestForm =
    json::record_form("struct HandshakeRequest", kControlRecordReading,
                      json::field("version", &HandshakeRequest::version, kVersion),
                      json::field("protocol", &HandshakeRequest::protocol, json::StringCodec{}),
                      json::field("instance_id", &HandshakeRequest::instance_id, json::U128Codec{}),
                      json::field("signature", &HandshakeRequest::signature, Base64Codec{}),
                      json::field("client_nonce", &HandshakeRequest::client_nonce, kOptionalBase64)
                          .omitted_when_empty());

// The instance id and the proof are left out when empty, as they are in refusals, so their absence
// shows that the server has proved nothing.
constexpr auto kResponseForm = json::record_form(
    "struct HandshakeResponse", kControlRecordReading,
    json::field("status_code", &HandshakeResponse::status_code,
                json::UnsignedCodec<std::uint32_t>{"u32", 0xFFFFFFFFu}),
    json::field("status_description", &HandshakeResponse::status_description,
                json::OptionalCodec<json::StringCodec>{})
        .optional(),
    json::field("instance_id", &HandshakeResponse::instance_id,
                json::OptionalCodec<json::U128Codec>{})
        .omitted_when_empty(),
    json::field("proof", &HandshakeResponse::proof, kOptionalBase64).omitted_when_empty());

template <class Rec, class Form>
Result<Rec> read_handshake_record(std::string_view text, const Form& form) {
  // Filled in place by the reader; a failed read returns its error here, so a partly filled record
  // does not get out.
  Rec rec;
  OSKEL_TRY(read_control_record(text, form, rec));
  return rec;
}

}  // namespace

void ChallengeResponse::write_json(std::string& out) const {
  json::write_record(out, *this, kChallengeForm);
}

Result<ChallengeResponse> ChallengeResponse::read_json(std::string_view text) {
  return read_handshake_record<ChallengeResponse>(text, kChallengeForm);
}

void HandshakeRequest::write_json(std::string& out) const {
  json::write_record(out, *this, kRequestForm);
}

Result<HandshakeRequest> HandshakeRequest::read_json(std::string_view text) {
  return read_handshake_record<HandshakeRequest>(text, kRequestForm);
}

void HandshakeResponse::write_json(std::string& out) const {
  json::write_record(out, *this, kResponseForm);
}

Result<HandshakeResponse> HandshakeResponse::read_json(std::string_view text) {
  return read_handshake_record<HandshakeResponse>(text, kResponseForm);
}

// The result is Base64 text, and both sides sign the characters of that text, not the random bytes
// behind it. Decoding it before signing on one side alone would make every signature differ.
// Without randomness there is no fallback value, just an error.
Result<std::string> make_nonce() {
  std::array<std::uint8_t, kNonceBytes> bytes{};
  if (auto ok = platform::fill_random(std::span<std::uint8_t>(bytes)); !ok) {
    return fail(net_error(NetError::Kind::NoRandomness, std::move(ok.error())));
  }
  return base64_encode(bytes);
}

// The key is the Argon2 password, and the instance id with the nonce is the salt, so equal inputs
// give an equal string on both sides, and a signature made for one id or nonce does not fit
// another. The hash is slow by design, which is why callers run this on a pool thread.
Result<std::string> compute_handshake_signature(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> nonce,
                                                u128 instance_id) {
  // The instance id's 16 bytes, least significant first, then the nonce.
  std::vector<std::uint8_t> salt;
  // Id 1 gives the byte 01 and fifteen zero bytes; with a nonce of 22 bytes the salt is 38 bytes
  // long. An empty nonce still leaves 16 bytes, above Argon2's minimum of 8.
  salt.reserve(16 + nonce.size());
  put_le128(salt, instance_id);
  salt.insert(salt.end(), nonce.begin(), nonce.end());
  // The nonce may come from the peer, so its length is checked before any hashing is paid for.
  if (salt.size() > kMaxSaltBytes) return fail(NetError::salt_too_long(salt.size()).to_error());

  std::array<std::uint8_t, kArgon2HashBytes> hash{};
  const int rc =
      argon2id_hash_raw(kArgon2TimeCost, kArgon2MemoryKib, kArgon2Parallelism, key.data(),
                        key.size(), salt.data(), salt.size(), hash.data(), hash.size());
  if (rc != ARGON2_OK) return fail(Error(kArgon2Domain, rc, argon2_error_message(rc)));

  // The text has to match the parameters passed to the hash above, and 19 is the decimal form of
  // the Argon2 version 0x13 that argon2id_hash_raw uses. A change to this layout breaks agreement
  // with peers that still build the old one.
  std::string out = "$argon2id$v=19$m=" + std::to_string(kArgon2MemoryKib) +
                    ",t=" + std::to_string(kArgon2TimeCost) +
                    ",p=" + std::to_string(kArgon2Parallelism) + "$";
  base64_encode_to(salt, out);
  out.push_back('$');
  base64_encode_to(hash, out);
  return out;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so the time of an answer does not
// tell how much of a presented signature was right. It compares equal lengths, hence the size
// check first.
bool signature_matches(std::span<const std::uint8_t> presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  if (presented.empty()) return true;
  return CRYPTO_memcmp(presented.data(), expected.data(), presented.size()) == 0;
}

}  // namespace oskel::net
