#include "oskel/net/connection/handshake.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <array>

#include "oskel/json/escape.h"
#include "oskel/net/connection/json_record.h"
#include "oskel/net/errors.h"
#include "oskel/std/base64.h"
#include "oskel/std/platform/random.h"

namespace oskel::net {

namespace {

using json::JsonPullReader;
using json::JsonReadErrorKind;
using json::JsonReadResult;

void append_base64_field(std::string& out, std::string_view name,
                         std::span<const std::uint8_t> bytes) {
  out.push_back('"');
  out.append(name);
  out.append("\":\"");
  base64_encode_to(bytes, out);
  out.push_back('"');
}

void append_name(std::string& out, std::string_view name) {
  out.push_back('"');
  out.append(name);
  out.append("\":");
}

JsonReadResult<std::uint64_t> read_bounded(JsonPullReader& r, std::uint64_t max,
                                           std::string_view type) {
  const std::size_t at = r.offset();
  const std::uint64_t v = OSKEL_TRY(r.expect_u64(type));
  if (v > max) {
    return std::unexpected(r.error_at(
        at, JsonReadErrorKind::InvalidValue,
        "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type)));
  }
  return v;
}

// A Base64 string (standard alphabet, no padding, no stray bits) as its bytes.
JsonReadResult<std::vector<std::uint8_t>> read_base64(JsonPullReader& r) {
  OSKEL_TRY(r.peek_kind());
  const std::size_t at = r.offset();
  const std::string text = OSKEL_TRY(r.expect_string("a Base64 string"));
  auto bytes = base64_decode(text);
  if (!bytes) {
    return std::unexpected(
        r.error_at(at, JsonReadErrorKind::InvalidValue, bytes.error().message()));
  }
  return std::move(*bytes);
}

template <class T>
JsonReadResult<std::optional<T>> read_optional(JsonPullReader& r, auto&& read) {
  if (OSKEL_TRY(r.peek_kind()) == json::JsonValueKind::Null) {
    OSKEL_TRY(r.expect_null("option"));
    return std::optional<T>();
  }
  return std::optional<T>(OSKEL_TRY(read(r)));
}

}  // namespace

void ChallengeResponse::write_json(std::string& out) const {
  out.append("{\"version\":");
  out.append(std::to_string(version));
  out.push_back(',');
  append_base64_field(out, "nonce", nonce);
  out.push_back('}');
}

Result<ChallengeResponse> ChallengeResponse::read_json(std::string_view text) {
  static constexpr std::array<JsonField, 2> kFields{{{"version"}, {"nonce"}}};
  ChallengeResponse m;
  OSKEL_TRY(read_json_record(text, "struct ChallengeResponse", kFields,
                             [&](std::size_t i, JsonPullReader& r) -> JsonReadResult<void> {
                               if (i == 0) {
                                 m.version = static_cast<std::uint8_t>(
                                     OSKEL_TRY(read_bounded(r, 255, "u8")));
                               } else {
                                 m.nonce = OSKEL_TRY(read_base64(r));
                               }
                               return {};
                             }));
  return m;
}

void HandshakeRequest::write_json(std::string& out) const {
  out.append("{\"version\":");
  out.append(std::to_string(version));
  out.append(",\"protocol\":");
  json::append_json_string(protocol, out);
  out.append(",\"instance_id\":");
  append_u128(out, instance_id);
  out.push_back(',');
  append_base64_field(out, "signature", signature);
  if (client_nonce) {
    out.push_back(',');
    append_base64_field(out, "client_nonce", *client_nonce);
  }
  out.push_back('}');
}

Result<HandshakeRequest> HandshakeRequest::read_json(std::string_view text) {
  static constexpr std::array<JsonField, 5> kFields{
      {{"version"}, {"protocol"}, {"instance_id"}, {"signature"}, {"client_nonce", false}}};
  HandshakeRequest m;
  OSKEL_TRY(read_json_record(
      text, "struct HandshakeRequest", kFields,
      [&](std::size_t i, JsonPullReader& r) -> JsonReadResult<void> {
        switch (i) {
          case 0:
            m.version = static_cast<std::uint8_t>(OSKEL_TRY(read_bounded(r, 255, "u8")));
            break;
          case 1: m.protocol = OSKEL_TRY(r.expect_string()); break;
          case 2: m.instance_id = OSKEL_TRY(r.expect_u128()); break;
          case 3: m.signature = OSKEL_TRY(read_base64(r)); break;
          default:
            m.client_nonce = OSKEL_TRY(read_optional<std::vector<std::uint8_t>>(r, read_base64));
            break;
        }
        return {};
      }));
  return m;
}

void HandshakeResponse::write_json(std::string& out) const {
  out.append("{\"status_code\":");
  out.append(std::to_string(status_code));
  out.append(",\"status_description\":");
  if (status_description) {
    json::append_json_string(*status_description, out);
  } else {
    out.append("null");
  }
  if (instance_id) {
    out.push_back(',');
    append_name(out, "instance_id");
    append_u128(out, *instance_id);
  }
  if (proof) {
    out.push_back(',');
    append_base64_field(out, "proof", *proof);
  }
  out.push_back('}');
}

Result<HandshakeResponse> HandshakeResponse::read_json(std::string_view text) {
  static constexpr std::array<JsonField, 4> kFields{
      {{"status_code"}, {"status_description", false}, {"instance_id", false}, {"proof", false}}};
  HandshakeResponse m;
  OSKEL_TRY(read_json_record(
      text, "struct HandshakeResponse", kFields,
      [&](std::size_t i, JsonPullReader& r) -> JsonReadResult<void> {
        switch (i) {
          case 0:
            m.status_code =
                static_cast<std::uint32_t>(OSKEL_TRY(read_bounded(r, 0xFFFFFFFFu, "u32")));
            break;
          case 1:
            m.status_description = OSKEL_TRY(read_optional<std::string>(
                r, [](JsonPullReader& rr) { return rr.expect_string(); }));
            break;
          case 2:
            m.instance_id = OSKEL_TRY(
                read_optional<u128>(r, [](JsonPullReader& rr) { return rr.expect_u128(); }));
            break;
          default:
            m.proof = OSKEL_TRY(read_optional<std::vector<std::uint8_t>>(r, read_base64));
            break;
        }
        return {};
      }));
  return m;
}

Result<std::string> make_nonce() {
  std::array<std::uint8_t, kNonceBytes> bytes{};
  if (auto ok = platform::fill_random(std::span<std::uint8_t>(bytes)); !ok) {
    return fail(net_error(NetError::Kind::NoRandomness, std::move(ok.error())));
  }
  return base64_encode(bytes);
}

Result<std::string> compute_handshake_signature(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> nonce,
                                                u128 instance_id) {
  std::vector<std::uint8_t> salt(16 + nonce.size());
  for (int i = 0; i < 16; ++i)
    salt[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(instance_id >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), salt.begin() + 16);
  if (salt.size() > kMaxSaltBytes) return fail(NetError::salt_too_long(salt.size()).to_error());

  std::array<std::uint8_t, kArgon2HashBytes> hash{};
  const int rc =
      argon2id_hash_raw(kArgon2TimeCost, kArgon2MemoryKib, kArgon2Parallelism, key.data(),
                        key.size(), salt.data(), salt.size(), hash.data(), hash.size());
  if (rc != ARGON2_OK) return fail(Error(kArgon2Domain, rc, argon2_error_message(rc)));

  std::string out = "$argon2id$v=19$m=" + std::to_string(kArgon2MemoryKib) +
                    ",t=" + std::to_string(kArgon2TimeCost) +
                    ",p=" + std::to_string(kArgon2Parallelism) + "$";
  base64_encode_to(salt, out);
  out.push_back('$');
  base64_encode_to(hash, out);
  return out;
}

bool signature_matches(std::span<const std::uint8_t> presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  if (presented.empty()) return true;
  return CRYPTO_memcmp(presented.data(), expected.data(), presented.size()) == 0;
}

}  // namespace oskel::net
