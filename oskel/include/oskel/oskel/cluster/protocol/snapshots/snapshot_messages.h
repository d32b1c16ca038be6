#pragma once

// The control messages of the "snapshots" channel, each one JSON text: the follower's request,
// the leader's answer with the manifest, the follower's planned manifest, the leader's commands
// and the follower's replies. Variant names ending in ".2026.1" carry the current forms of
// manifests and operations; the names without it carry the 2024.1 forms, which a follower reads
// and keeps to for the rest of that exchange. Writers are compact, members in the order given;
// readers take members in any order, pass over unknown ones, also take a record as the array of
// its members, and refuse anything after the one value ("trailing characters").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "oskel/bytes/store/replication/follower/replication_follower.h"
#include "oskel/bytes/store/replication/snapshot/manifest_json.h"
#include "oskel/bytes/store/replication/snapshot/manifest_operation.h"
#include "oskel/bytes/store/replication/snapshot/replication_manifest.h"
#include "oskel/bytes/store/replication/snapshot/snapshot_number.h"
#include "oskel/json/pull_reader.h"
#include "oskel/std/error.h"

namespace oskel::cluster::snapshots {

using bytes::InstanceId;
using bytes::PayloadBound;
using bytes::ReplicationManifest;
using bytes::ReplicationOperation;
using bytes::SnapshotNumber;

// The first message of every exchange, from the follower.
struct BeginExchangeRequest {
  std::optional<SnapshotNumber> from_snapshot;
  InstanceId for_instance;
  // 0: none, 1: raw deflate.
  std::uint8_t compression = 0;
  friend bool operator==(const BeginExchangeRequest&, const BeginExchangeRequest&) = default;
};

// The leader's answer.
struct BeginExchangeResponse {
  struct UpToDate {
    InstanceId leader;
  };
  // "NeedsUpdate": the manifest in its 2024.1 form.
  struct LegacyNeedsUpdate {
    ReplicationManifest manifest;
  };
  // "NeedsUpdate.2026.1": the manifest in its current form.
  struct NeedsUpdate {
    ReplicationManifest manifest;
  };
  std::variant<UpToDate, LegacyNeedsUpdate, NeedsUpdate> value;
};

// The follower's planned manifest (none: the leader's stands), in the form of its exchange.
struct BeginOperationsCommand {
  std::optional<ReplicationManifest> updated_manifest;
};

// The leader's commands.
struct SnapshotCommand {
  struct Apply {
    ReplicationOperation operation;
    std::uint8_t compression = 0;
    friend bool operator==(const Apply&, const Apply&) = default;
  };
  // "Apply": the operation in its 2024.1 form.
  struct LegacyApply {
    Apply apply;
    friend bool operator==(const LegacyApply&, const LegacyApply&) = default;
  };
  struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  std::variant<LegacyApply, Apply, Completed> value;
  friend bool operator==(const SnapshotCommand&, const SnapshotCommand&) = default;
};

// The follower's replies.
struct SnapshotReply {
  struct NeedsPayload {
    PayloadBound start;
    PayloadBound end;
    friend bool operator==(const NeedsPayload&, const NeedsPayload&) = default;
  };
  struct Continue {
    friend bool operator==(const Continue&, const Continue&) = default;
  };
  struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  std::variant<NeedsPayload, Continue, Completed> value;
  friend bool operator==(const SnapshotReply&, const SnapshotReply&) = default;
};

// Writers. A 2024.1 form that would carry a column span is refused and nothing is written.
void append_json(std::string& out, const BeginExchangeRequest& request);
Result<void, bytes::ReplicationWireError> append_json(std::string& out,
                                                      const BeginExchangeResponse& response);
Result<void, bytes::ReplicationWireError> append_json(std::string& out,
                                                      const BeginOperationsCommand& command,
                                                      bool legacy);
Result<void, bytes::ReplicationWireError> append_json(std::string& out,
                                                      const SnapshotCommand& command);
void append_json(std::string& out, const SnapshotReply& reply);

// Readers of one whole message text; at most 127 nested levels ("recursion limit exceeded").
json::JsonReadResult<BeginExchangeRequest> parse_begin_exchange_request(std::string_view text);
json::JsonReadResult<BeginExchangeResponse> parse_begin_exchange_response(std::string_view text);
json::JsonReadResult<BeginOperationsCommand> parse_begin_operations_command(std::string_view text,
                                                                            bool legacy);
json::JsonReadResult<SnapshotCommand> parse_snapshot_command(std::string_view text);
json::JsonReadResult<SnapshotReply> parse_snapshot_reply(std::string_view text);

}  // namespace oskel::cluster::snapshots
