// The handshake signature: an Argon2id PHC text over the key's bytes salted with the instance id
// and the nonce; the vector below was computed once with python3-argon2
// (argon2.low_level.hash_secret, type ID, version 19, m=19456, t=2, p=1, 32 bytes).

#include <gtest/gtest.h>

#include <set>

#include "oskel/net/connection/handshake.h"
#include "oskel/std/base64.h"

namespace oskel::net {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A key that is not UTF-8 text: the signature hashes bytes.
const std::string kKey("oskel-cluster-key\x00\xff", 19);
constexpr std::string_view kNonce = "AAECAwQFBgcICQoLDA0ODw";
const u128 kInstanceId = make_u128(0x0123456789abcdefULL, 0x00112233445566ffULL);

TEST(HandshakeSignatureTest, MatchesTheReferenceVector) {
  Result<std::string> signature =
      compute_handshake_signature(bytes(kKey), bytes(kNonce), kInstanceId);
  ASSERT_TRUE(signature) << signature.error().full_message();
  EXPECT_EQ(*signature,
            "$argon2id$v=19$m=19456,t=2,p=1$/2ZVRDMiEQDvzauJZ0UjAUFBRUNBd1FGQmdjSUNRb0xEQTBPRHc"
            "$tKVnqfS26OmHEDepLPHTm5fhvcy4RbL+qBRbpZ/hF+I");
  // The layout: 51 characters of salt (38 bytes), 43 of hash (32 bytes).
  const std::string_view s = *signature;
  const std::size_t salt_at = s.find('$', 1 + s.find("p=1")) + 1;
  const std::size_t hash_at = s.rfind('$') + 1;
  EXPECT_EQ(hash_at - 1 - salt_at, 51u);
  EXPECT_EQ(s.size() - hash_at, 43u);
  // The same key and nonce with another instance id: another signature.
  Result<std::string> other =
      compute_handshake_signature(bytes(kKey), bytes(kNonce), kInstanceId + 1);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other,
            "$argon2id$v=19$m=19456,t=2,p=1$AGdVRDMiEQDvzauJZ0UjAUFBRUNBd1FGQmdjSUNRb0xEQTBPRHc"
            "$pq2pWSHPdQKdpnz2e1pSTOYzfKLvdwDcjjWhbpQdTrg");
}

TEST(HandshakeSignatureTest, ANonceLongerThanThirtyTwoBytesCannotBeSigned) {
  EXPECT_TRUE(compute_handshake_signature(bytes("k"), std::vector<std::uint8_t>(32, 'a'), 1));
  Result<std::string> too_long =
      compute_handshake_signature(bytes("k"), std::vector<std::uint8_t>(33, 'a'), 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "a handshake salt of 49 bytes is longer than 48 bytes");
}

TEST(HandshakeSignatureTest, NoncesAreTwentyTwoBase64CharactersAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    Result<std::string> nonce = make_nonce();
    ASSERT_TRUE(nonce);
    EXPECT_EQ(nonce->size(), 22u);
    auto decoded = base64_decode(*nonce);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 16u);
    EXPECT_EQ(base64_encode(*nonce).size(), 30u);
    seen.insert(*nonce);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(HandshakeSignatureTest, ComparisonNeedsEveryByteAndTheSameLength) {
  const std::string expected = "$argon2id$v=19$abc";
  EXPECT_TRUE(signature_matches(bytes(expected), expected));
  EXPECT_FALSE(signature_matches(bytes(expected + "x"), expected));
  EXPECT_FALSE(signature_matches(bytes(expected.substr(1)), expected));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::string changed = expected;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_FALSE(signature_matches(bytes(changed), expected)) << i;
  }
  EXPECT_TRUE(signature_matches({}, ""));
}

}  // namespace
}  // namespace oskel::net
