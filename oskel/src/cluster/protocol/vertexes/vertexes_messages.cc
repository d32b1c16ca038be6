/*
 * Writes and reads the JSON text of the two messages in an exchange: the follower's request and
 * the leader's response. The append functions build the text by hand, from the innermost parts
 * outwards, and the read functions pull the same shape back out of a reader, stopping at the first
 * error. Both directions have to agree on key names, and the readers demand every key, so a field
 * added or renamed on one side must change on the other as well. The encode and parse functions at
 * the end are the entry points for whole messages.
 */
#include "oskel/oskel/cluster/protocol/vertexes/vertexes_messages.h"

#include <array>
#include <utility>

#include "oskel/bytes/store/replication/snapshot/manifest_json.h"
#include "oskel/json/escape.h"
#include "oskel/json/parse_whole.h"

namespace oskel::cluster::vertexes {

using json::JsonPullReader;
using json::JsonReadResult;

namespace {

// The position of a name is the numeric value of its Kind: writing indexes this array with the
// kind, and reading casts the matched index back. Reordering either the names or the enum alone
// would turn one change into another.
constexpr std::array<std::string_view, 3> kChangeNames = {"Add", "Update", "Remove"};

void append_ids(std::string& out, const std::vector<u128>& ids) {
  out += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    append_u128(out, ids[i]);
  }
  out += ']';
}

// Reads an array of any element type. `each` is called once per element and must consume exactly
// that element, or the next step of the reader starts in the wrong place. An empty array makes no
// calls and succeeds.
template <class F>
JsonReadResult<void> read_list(JsonPullReader& r, F&& each) {
  OSKEL_TRY(r.expect_array_begin());
  while (OSKEL_TRY(r.next_element())) OSKEL_TRY(each());
  return {};
}

JsonReadResult<std::vector<u128>> read_ids(JsonPullReader& r) {
  std::vector<u128> ids;
  OSKEL_TRY(read_list(r, [&]() -> JsonReadResult<void> {
    ids.push_back(OSKEL_TRY(read_wire_u128(r)));
    return {};
  }));
  return ids;
}

}  // namespace

// Writes an object with a single key, the name of the change. Its value is the bare id for a
// Remove, where the file's ranges no longer matter, and the full file record for an Add or Update.
void append_json(std::string& out, const AvailableFileChange& v) {
  out += "{\"";
  out += kChangeNames[static_cast<std::size_t>(v.kind)];
  out += "\":";
  if (v.kind == AvailableFileChange::Kind::Remove) {
    append_u128(out, v.file.id);
  } else {
    append_json(out, v.file);
  }
  out += '}';
}

void append_json(std::string& out, const AvailableCapacity& v) {
  out += "{\"features\":[";
  for (std::size_t i = 0; i < v.features.size(); ++i) {
    if (i) out += ',';
    json::append_json_string(v.features[i], out);
  }
  out += "],\"count\":";
  out += std::to_string(v.count);
  out += '}';
}

// Empty lists are written as [] rather than left out, because the reader requires all five keys.
void append_json(std::string& out, const ReceiveVertexesRequest& v) {
  out += "{\"address\":";
  json::append_json_string(v.address, out);
  out += ",\"instance_id\":";
  append_u128(out, v.instance_id);
  out += ",\"available_files\":[";
  for (std::size_t i = 0; i < v.available_files.size(); ++i) {
    if (i) out += ',';
    append_json(out, v.available_files[i]);
  }
  out += "],\"available_capacity\":[";
  for (std::size_t i = 0; i < v.available_capacity.size(); ++i) {
    if (i) out += ',';
    append_json(out, v.available_capacity[i]);
  }
  out += "],\"failed_jobs\":";
  append_ids(out, v.failed_jobs);
  out += '}';
}

void append_json(std::string& out, const ReceiveVertexesResponse& v) {
  out += "{\"vertexes\":[";
  for (std::size_t i = 0; i < v.vertexes.size(); ++i) {
    if (i) out += ',';
    append_json(out, v.vertexes[i]);
  }
  out += "],\"inactive_jobs\":";
  append_ids(out, v.inactive_jobs);
  out += '}';
}

// The head ties the steps together: its index selects the kind, and the same head has to be passed
// to end_variant once the payload is read, so the object is closed properly. The payload's type
// depends on the kind, which must therefore be set first.
JsonReadResult<AvailableFileChange> read_available_file_change(JsonPullReader& r) {
  const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kChangeNames));
  OSKEL_TRY(r.expect_payload(head, "newtype variant"));
  AvailableFileChange change;
  change.kind = static_cast<AvailableFileChange::Kind>(head.index);
  if (change.kind == AvailableFileChange::Kind::Remove) {
    change.file.id = OSKEL_TRY(read_wire_u128(r));
  } else {
    change.file = OSKEL_TRY(read_file_record(r, "struct AvailableFile"));
  }
  OSKEL_TRY(r.end_variant(head));
  return change;
}

JsonReadResult<AvailableCapacity> read_available_capacity(JsonPullReader& r) {
  // The callback receives a key's position in this array, so `count` must stay at 1 to match the
  // test below; any other index is read as the feature list.
  static constexpr std::array<std::string_view, 2> kKeys = {"features", "count"};
  AvailableCapacity c;
  OSKEL_TRY(bytes::read_record(r, "struct AvailableCapacity", kKeys, bytes::all_required<2>(),
                               [&](std::size_t i) -> JsonReadResult<void> {
                                 if (i == 1) {
                                   c.count = OSKEL_TRY(read_wire_u64(r));
                                   return {};
                                 }
                                 return read_list(r, [&]() -> JsonReadResult<void> {
                                   c.features.push_back(OSKEL_TRY(r.expect_string()));
                                   return {};
                                 });
                               }));
  return c;
}

JsonReadResult<ReceiveVertexesRequest> read_receive_vertexes_request(JsonPullReader& r) {
  // The cases below are positions in this array: 0 is the address and 4, handled by `default`, is
  // the failed jobs. A key inserted in the middle shifts the later cases, and the count given to
  // all_required has to grow with it.
  static constexpr std::array<std::string_view, 5> kKeys = {
      "address", "instance_id", "available_files", "available_capacity", "failed_jobs"};
  ReceiveVertexesRequest q;
  OSKEL_TRY(bytes::read_record(
      r, "struct ReceiveVertexesRequest", kKeys, bytes::all_required<5>(),
      [&](std::size_t i) -> JsonReadResult<void> {
        switch (i) {
          case 0: q.address = OSKEL_TRY(r.expect_string()); return {};
          case 1: q.instance_id = OSKEL_TRY(read_wire_u128(r)); return {};
          case 2:
            return read_list(r, [&]() -> JsonReadResult<void> {
              q.available_files.push_back(OSKEL_TRY(read_available_file_change(r)));
              return {};
            });
          case 3:
            return read_list(r, [&]() -> JsonReadResult<void> {
              q.available_capacity.push_back(OSKEL_TRY(read_available_capacity(r)));
              return {};
            });
          default: q.failed_jobs = OSKEL_TRY(read_ids(r)); return {};
        }
      }));
  return q;
}

JsonReadResult<ReceiveVertexesResponse> read_receive_vertexes_response(JsonPullReader& r) {
  // Position 1 goes to the id list, any other to the vertexes; the two fields are filled whichever
  // key comes first in the text.
  static constexpr std::array<std::string_view, 2> kKeys = {"vertexes", "inactive_jobs"};
  ReceiveVertexesResponse s;
  OSKEL_TRY(bytes::read_record(r, "struct ReceiveVertexesResponse", kKeys, bytes::all_required<2>(),
                               [&](std::size_t i) -> JsonReadResult<void> {
                                 if (i == 1) {
                                   s.inactive_jobs = OSKEL_TRY(read_ids(r));
                                   return {};
                                 }
                                 return read_list(r, [&]() -> JsonReadResult<void> {
                                   s.vertexes.push_back(OSKEL_TRY(read_vertex_data(r)));
                                   return {};
                                 });
                               }));
  return s;
}

// Goes through parse_whole, so the request has to be the entire text and not just its beginning. A
// failure is returned as a JSON read error, which the caller converts to its own error type.
JsonReadResult<ReceiveVertexesRequest> parse_receive_vertexes_request(std::string_view text) {
  return json::parse_whole<ReceiveVertexesRequest>(
      make_vertexes_reader(text),
      [](JsonPullReader& r) { return read_receive_vertexes_request(r); });
}

JsonReadResult<ReceiveVertexesResponse> parse_receive_vertexes_response(std::string_view text) {
  return json::parse_whole<ReceiveVertexesResponse>(
      make_vertexes_reader(text),
      [](JsonPullReader& r) { return read_receive_vertexes_response(r); });
}

std::string encode_receive_vertexes_request(const ReceiveVertexesRequest& request) {
  std::string out;
  // Just a starting size: a request with many file changes grows the string further.
  out.reserve(128);
  append_json(out, request);
  return out;
}

// A partition read takes a little over a kilobyte.
constexpr std::size_t kVertexTextEstimate = 1536;

std::string encode_receive_vertexes_response(const ReceiveVertexesResponse& response) {
  // Three vertexes reserve 128 + 3 * 1536 = 4736 bytes, and an empty answer 128. The estimate does
  // not limit the size; longer vertexes still fit by growing the string.
  std::string out;
  // Room for the usual vertexes at once: growing a message of several kilobytes copies it over
  // and over.
  out.reserve(128 + kVertexTextEstimate * response.vertexes.size());
  append_json(out, response);
  return out;
}

}  // namespace oskel::cluster::vertexes
