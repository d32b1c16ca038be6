// The handshake's records, byte for byte: written compact in declared order; read by member name
// (unknown members passed over, repeated or missing required ones refused), or as arrays; only
// whitespace after the value; Base64 members strict (no padding, no stray bits); 128-bit ids in
// full.

#include <gtest/gtest.h>

#include <string>

#include "oskel/net/connection/handshake.h"

namespace oskel::net {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
template <class T>
std::string written(const T& record) {
  std::string out;
  record.write_json(out);
  return out;
}

TEST(HandshakeRecordsTest, ChallengeCarriesTheNonceTextBase64EncodedOnceMore) {
  const ChallengeResponse challenge{1, bytes("AAECAwQFBgcICQoLDA0ODw")};
  // 22 characters of nonce become 30 on the wire.
  EXPECT_EQ(written(challenge), R"({"version":1,"nonce":"QUFFQ0F3UUZCZ2NJQ1FvTERBME9Edw"})");
  Result<ChallengeResponse> back = ChallengeResponse::read_json(written(challenge));
  ASSERT_TRUE(back) << back.error().full_message();
  EXPECT_EQ(*back, challenge);
  Result<ChallengeResponse> seven =
      ChallengeResponse::read_json(R"({"nonce":"YWJj","version":7,"extra":[1,{"x":null}]})");
  ASSERT_TRUE(seven) << seven.error().full_message();
  EXPECT_EQ(seven->version, 7);
  EXPECT_EQ(seven->nonce, bytes("abc"));
}

TEST(HandshakeRecordsTest, RequestAndResponseRoundTripWithTheirAddedMembers) {
  const u128 max_id = ~u128{0};
  const HandshakeRequest request{1, "vertexes", max_id, bytes("$argon2id$v=19$x"),
                                 bytes("AAECAwQFBgcICQoLDA0ODw")};
  const std::string text = written(request);
  EXPECT_EQ(
      text,
      R"({"version":1,"protocol":"vertexes","instance_id":340282366920938463463374607431768211455,)"
      R"("signature":"JGFyZ29uMmlkJHY9MTkkeA","client_nonce":"QUFFQ0F3UUZCZ2NJQ1FvTERBME9Edw"})");
  Result<HandshakeRequest> back = HandshakeRequest::read_json(text);
  ASSERT_TRUE(back) << back.error().full_message();
  EXPECT_EQ(*back, request);
  EXPECT_EQ(back->instance_id, max_id);

  // An older client sends no nonce of its own.
  Result<HandshakeRequest> old = HandshakeRequest::read_json(
      R"({"version":1,"protocol":"edges","instance_id":5,"signature":"YWJj"})");
  ASSERT_TRUE(old) << old.error().full_message();
  EXPECT_FALSE(old->client_nonce.has_value());

  const HandshakeResponse accepted{200, std::nullopt, u128{42}, bytes("proof")};
  EXPECT_EQ(written(accepted),
            R"({"status_code":200,"status_description":null,"instance_id":42,"proof":"cHJvb2Y"})");
  EXPECT_EQ(*HandshakeResponse::read_json(written(accepted)), accepted);
  const HandshakeResponse refused{401, std::string("the authentication key is invalid"),
                                  std::nullopt, std::nullopt};
  EXPECT_EQ(written(refused),
            R"({"status_code":401,"status_description":"the authentication key is invalid"})");
  // A missing description reads as null; the array form lists the members in order.
  EXPECT_EQ(*HandshakeResponse::read_json(R"({"status_code":300})"),
            (HandshakeResponse{300, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(
      *HandshakeResponse::read_json(R"([404,"unknown protocol X"])"),
      (HandshakeResponse{404, std::string("unknown protocol X"), std::nullopt, std::nullopt}));
  EXPECT_EQ(*ChallengeResponse::read_json(R"([1,"YWJj"])"), (ChallengeResponse{1, bytes("abc")}));
}

TEST(HandshakeRecordsTest, MalformedRecordsAreErrorsNeverStops) {
  struct Case {
    std::string_view text;
    std::string_view message_part;
  };
  const Case cases[] = {
      {R"({"version":1,"nonce":"YWJj=="})", "invalid base64"},           // padding
      {R"({"version":1,"nonce":"YWJk"})", ""},                           // fine (control)
      {R"({"version":1,"nonce":"YWI="})", "invalid base64"},             // padding
      {R"({"version":1,"nonce":"YWJ"})", "invalid base64 last symbol"},  // stray bits
      {R"({"version":1})", "missing field `nonce`"},
      {R"({"version":1,"nonce":"YWJj","version":1})", "duplicate field `version`"},
      {R"({"version":256,"nonce":"YWJj"})", "expected u8"},
      {R"({"version":-1,"nonce":"YWJj"})", "u8"},
      {R"({"version":"1","nonce":"YWJj"})", "invalid type"},
      {R"({"version":1,"nonce":"YWJj"} )", ""},  // whitespace may follow
      {"{\"version\":1,\"nonce\":\"YWJj\"}\n\t\r", ""},
      {R"({"version":1,"nonce":"YWJj"}x)", "trailing characters"},
      {R"([1])", "invalid length 1"},
      {R"([1,"YWJj",3])", "trailing characters"},
      {R"({"version":1,"nonce":"YWJj")", "EOF"},
      {"", "EOF"},
      {"nul", "EOF"},
  };
  for (const Case& c : cases) {
    Result<ChallengeResponse> r = ChallengeResponse::read_json(c.text);
    if (c.message_part.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().full_message();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos)
        << c.text << ": " << r.error().message();
  }
  // Nesting deeper than 128 levels is refused, in a member nobody reads.
  std::string deep = R"({"version":1,"nonce":"YWJj","x":)";
  for (int i = 0; i < 130; ++i) deep += "[";
  for (int i = 0; i < 130; ++i) deep += "]";
  deep += "}";
  Result<ChallengeResponse> too_deep = ChallengeResponse::read_json(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().message().find("recursion limit exceeded"), std::string::npos);
  // Every cut of a valid request is an error value.
  const std::string full = written(HandshakeRequest{1, "snapshots", 77, bytes("sig"), bytes("n")});
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(HandshakeRequest::read_json(std::string_view(full).substr(0, n))) << n;
  }
}

}  // namespace
}  // namespace oskel::net
