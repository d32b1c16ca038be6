#pragma once

// The steps of one "vertexes" exchange that both nodes agree on, outside the connection loop:
// how a follower's reported files enter the leader's file set for it, how capacity groups
// travel, and the leader's check that a request speaks for the peer its connection authenticated.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/oskel/cluster/protocol/vertexes/vertexes_messages.h"
#include "oskel/queries/exec/file_set.h"
#include "oskel/queries/exec/job_pile.h"
#include "oskel/runtime/capabilities/run_managed_work.h"
#include "oskel/std/error.h"

namespace oskel::cluster::vertexes {

// The idle time a follower waits after an answer with neither vertexes nor inactive jobs.
inline constexpr std::uint32_t kEmptyExchangePauseMs = 7;

// The files a follower reported last on its connection, by id.
using ReportedFiles = boost::unordered_flat_map<u128, AvailableFile, runtime::detail::U128Hash>;

// The changes from `reported` to `current` (in the order of `current`, then the removals), each
// counted (VERTEXES_CLIENT_FILE_ADD, _UPDATE, _REMOVE); `reported` then holds exactly `current`.
// A connection starts with nothing reported, so its first request lists every file as `Add`.
std::vector<AvailableFileChange> diff_available_files(ReportedFiles& reported,
                                                      std::span<const AvailableFile> current);

// Whether the follower pauses before its next request: only after an answer with neither
// vertexes nor inactive jobs.
bool pause_after(const ReceiveVertexesResponse& response);

// What the leader keeps of one reported file: its rows (the byte range) and, when an id range is
// given, that range with a full mask; a file without an id range is held whole.
queries::FileDescription file_description(const AvailableFile& file);

// Applies the changes in order, counting each (VERTEXES_SERVER_FILE_ADD, _UPDATE, _REMOVE) before
// it is applied; the first refused change ends the list with its error, the later ones are not
// applied.
Result<void> apply_file_changes(queries::FileSet& files,
                                std::span<const AvailableFileChange> changes);

// The feature set the leader matches queued vertexes against for one capacity entry: "remote"
// and the entry's features; a peer that names "local" is refused ("remote nodes cannot advertise
// the `local` feature").
Result<queries::TextSet> remote_capacity_features(std::span<const std::string> features);

// One capacity group of this node on the wire: its features without "local", its idle count.
AvailableCapacity capacity_group_to_wire(const runtime::CapacityGroup& group);

// The leader wires edges and keeps its per-peer state by the request's `instance_id`: it must be
// the instance the connection's handshake authenticated.
Result<void> check_request_peer(const ReceiveVertexesRequest& request,
                                const std::optional<u128>& authenticated);

// The requirements a follower runs a received vertex with: "remote" is taken as met (the leader
// matched it against "remote" and the reported features), every other name stays.
std::vector<std::string> local_run_requirements(std::span<const std::string> requirements);

}  // namespace oskel::cluster::vertexes
