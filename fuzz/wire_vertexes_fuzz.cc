// Messages of the "vertexes" channel from a peer: the first byte picks the follower's request,
// the leader's response or one vertex record, the rest is the text. A text that reads writes
// back to a text that reads again and writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "oskel/oskel/cluster/protocol/vertexes/vertex_data.h"
#include "oskel/oskel/cluster/protocol/vertexes/vertexes_messages.h"

namespace {

using namespace oskel::cluster::vertexes;

// The text written for what `text` reads as, when it reads.
std::optional<std::string> rewrite(int kind, std::string_view text) {
  switch (kind) {
    case 0: {
      auto request = parse_receive_vertexes_request(text);
      if (!request) return std::nullopt;
      std::string out = encode_receive_vertexes_request(*request);
      // The request compares as a whole: its second reading is the first.
      auto again = parse_receive_vertexes_request(out);
      if (!again || !(*again == *request)) std::abort();
      return out;
    }
    case 1: {
      auto response = parse_receive_vertexes_response(text);
      if (!response) return std::nullopt;
      return encode_receive_vertexes_response(*response);
    }
    default: {
      oskel::json::JsonPullReader r = make_vertexes_reader(text);
      auto vertex = read_vertex_data(r);
      if (!vertex || !r.expect_end()) return std::nullopt;
      std::string out;
      append_json(out, *vertex);
      return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int kind = data[0] % 3;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto first = rewrite(kind, text);
  if (!first) return 0;
  const auto second = rewrite(kind, *first);
  if (!second || *second != *first) std::abort();
  return 0;
}
