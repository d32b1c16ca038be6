// The connection handshake's records from a peer: the first byte picks the server's challenge,
// the client's request or the server's answer, the rest is the text. A record that reads writes
// back to a text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oskel/net/connection/handshake.h"

namespace {

template <class T>
void round_trip(std::string_view text) {
  const auto record = T::read_json(text);
  if (!record) return;
  std::string out;
  record->write_json(out);
  const auto again = T::read_json(out);
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: round_trip<oskel::net::ChallengeResponse>(text); break;
    case 1: round_trip<oskel::net::HandshakeRequest>(text); break;
    default: round_trip<oskel::net::HandshakeResponse>(text); break;
  }
  return 0;
}
