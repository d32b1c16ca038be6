// Every handshake record's reader answers a sweep of texts near the record's form (members left
// out, repeated, of another type, unknown ones, array forms, cuts) exactly as fixed here: the
// record it reads written back, or its error. Nodes of other builds speak these records, so each
// of those answers is part of the handshake.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "oskel/net/connection/handshake.h"
#include "oskel/testing/json_record_mutations.h"

namespace oskel::net {
namespace {

template <class T>
std::string answer(std::string_view text) {
  Result<T> record = T::read_json(text);
  if (!record) {
    return "err " + std::to_string(record.error().code()) + " " + record.error().full_message();
  }
  std::string out = "ok ";
  record->write_json(out);
  return out;
}

struct Case {
  std::string_view text;
  std::function<std::string(std::string_view)> answer;
  std::uint64_t fingerprint;
};

TEST(HandshakeRecordsAnswers, EveryRecordAnswersItsSweepAsFixed) {
  const Case cases[] = {
      {R"({"version":1,"nonce":"QUFFQ0F3UUZCZ2NJQ1FvTERBME9Edw"})", answer<ChallengeResponse>,
       16602919722880894799u},
      {R"({"version":1,"protocol":"vertexes","instance_id":340282366920938463463374607431768211455,)"
       R"("signature":"JGFyZ29uMmlkJHY9MTkkeA","client_nonce":"QUFFQ0F3UUZCZ2NJQ1FvTERBME9Edw"})",
       answer<HandshakeRequest>, 17793581140255551604u},
      {R"({"status_code":200,"status_description":null,"instance_id":42,"proof":"cHJvb2Y"})",
       answer<HandshakeResponse>, 6788202541842048321u},
      {R"({"status_code":401,"status_description":"no \"key\""})", answer<HandshakeResponse>,
       13479746420352849310u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(c.answer(c.text), "ok " + std::string(c.text));
    const std::uint64_t got = testing::json_answer_fingerprint(c.text, c.answer);
    EXPECT_EQ(got, c.fingerprint) << got << "u";
  }
}

}  // namespace
}  // namespace oskel::net
