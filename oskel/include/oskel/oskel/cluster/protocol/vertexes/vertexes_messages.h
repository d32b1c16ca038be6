#pragma once

// The two messages of the "vertexes" channel, each one JSON text: the follower's
// `ReceiveVertexesRequest` (its address and instance id, the changes of its data files since its
// previous request on the connection, its idle capacity per feature set, the jobs that failed
// there) and the leader's `ReceiveVertexesResponse` (the vertexes to run, the jobs it no longer
// runs). A message holds exactly one value; anything after it but whitespace is "trailing
// characters". The forms follow the query fragment records (vertex_data.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/json/pull_reader.h"
#include "oskel/oskel/cluster/protocol/vertexes/vertex_data.h"
#include "oskel/std/u128.h"

namespace oskel::cluster::vertexes {

using AvailableFile = FileRangeRecord;

// One change of a follower's reported files: `Add` and `Update` carry the file, `Remove` only
// its id (`file.id`).
struct AvailableFileChange {
  enum class Kind : std::uint8_t { Add, Update, Remove };
  Kind kind = Kind::Add;
  AvailableFile file;
  friend bool operator==(const AvailableFileChange&, const AvailableFileChange&) = default;
};

// The idle workers of one feature set ("local" left out).
struct AvailableCapacity {
  std::vector<std::string> features;
  std::uint64_t count = 0;
  friend bool operator==(const AvailableCapacity&, const AvailableCapacity&) = default;
};

struct ReceiveVertexesRequest {
  std::string address;
  u128 instance_id = 0;
  std::vector<AvailableFileChange> available_files;
  std::vector<AvailableCapacity> available_capacity;
  std::vector<u128> failed_jobs;
  friend bool operator==(const ReceiveVertexesRequest&, const ReceiveVertexesRequest&) = default;
};

struct ReceiveVertexesResponse {
  std::vector<VertexData> vertexes;
  std::vector<u128> inactive_jobs;
};

void append_json(std::string& out, const AvailableFileChange& v);
void append_json(std::string& out, const AvailableCapacity& v);
void append_json(std::string& out, const ReceiveVertexesRequest& v);
void append_json(std::string& out, const ReceiveVertexesResponse& v);

json::JsonReadResult<AvailableFileChange> read_available_file_change(json::JsonPullReader& r);
json::JsonReadResult<AvailableCapacity> read_available_capacity(json::JsonPullReader& r);
json::JsonReadResult<ReceiveVertexesRequest> read_receive_vertexes_request(json::JsonPullReader& r);
json::JsonReadResult<ReceiveVertexesResponse> read_receive_vertexes_response(
    json::JsonPullReader& r);

// A whole message text (one value, then only whitespace; at most 127 nested levels).
json::JsonReadResult<ReceiveVertexesRequest> parse_receive_vertexes_request(std::string_view text);
json::JsonReadResult<ReceiveVertexesResponse> parse_receive_vertexes_response(
    std::string_view text);

// The message texts, the response's buffer starting at 128 bytes.
std::string encode_receive_vertexes_request(const ReceiveVertexesRequest& request);
std::string encode_receive_vertexes_response(const ReceiveVertexesResponse& response);

}  // namespace oskel::cluster::vertexes
