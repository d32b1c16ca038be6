#pragma once

// The record a leader sends when a follower must catch up: the replication manifest to apply.
// Written as a compact JSON object with the one member "manifest", whose value is the manifest's
// own JSON object:
//   {"manifest":{...}}
// The manifest's writer belongs to the cluster wire types; this record asks of it only that it
// appends its object to the same buffer and reports a failure.

#include <concepts>
#include <string>
#include <string_view>

#include "oskel/json/escape.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// A manifest that writes its own compact JSON object, appending to a growable buffer.
template <class M>
concept ReplicationManifestWriter = requires(const M& manifest, std::string& out) {
  { manifest.serialize_json(out) } -> std::same_as<Result<void>>;
};

template <ReplicationManifestWriter Manifest>
struct ApplyManifest {
  static constexpr std::string_view kMemberName = "manifest";

  Manifest manifest;

  // Appends the record's JSON text. A failure of the manifest's writer is returned as it is, at
  // once: the buffer then ends with what the writer appended, without the closing brace, and
  // the caller (the exchange response's writer) stops there too.
  Result<void> serialize_json(std::string& out) const {
    out.push_back('{');
    json::append_json_string(kMemberName, out);
    out.push_back(':');
    OSKEL_TRY(manifest.serialize_json(out));
    out.push_back('}');
    return {};
  }
};

}  // namespace oskel::bytes
