/*
 * Writes the control records of a snapshot exchange as JSON text and reads them back. Each
 * append_json overload adds one record to the caller's string, and each parse function hands
 * parse_whole a lambda that pulls the record from a JsonPullReader. A variant travels as an object
 * whose one key is its name, or as a bare string when it has no payload; readers get the name's
 * position in a table and branch on it. Manifests and operations have a legacy and a current form,
 * told apart by the variant name or, where there is none, by a flag from the caller.
 */
#include "oskel/oskel/cluster/protocol/snapshots/snapshot_messages.h"

#include <array>
#include <utility>

#include "oskel/json/parse_whole.h"
#include "oskel/std/overload.h"

namespace oskel::cluster::snapshots {

namespace {

using bytes::read_record;
using json::JsonPullReader;
using json::JsonReadResult;
using json::JsonValueKind;
using json::parse_whole;

// A name's position here is the head.index that parse_begin_exchange_response branches on, and
// kExpected there follows the same order. The writers spell the names in their own literals, so
// renaming a variant means changing both places.
constexpr std::array<std::string_view, 3> kResponseNames = {"UpToDate", "NeedsUpdate",
                                                            "NeedsUpdate.2026.1"};
// Index 0 is the legacy form and 1 the current one, both with a payload; 2 is a bare string.
// parse_snapshot_command relies on that order.
constexpr std::array<std::string_view, 3> kCommandNames = {"Apply", "Apply.2026.1", "Completed"};
// Only index 0 carries a payload, so parse_snapshot_reply treats every other index as a bare
// string.
constexpr std::array<std::string_view, 3> kReplyNames = {"NeedsPayload", "Continue", "Completed"};
constexpr std::array<std::string_view, 3> kBoundNames = {"Included", "Excluded", "Unbounded"};

// Included at 5 comes out as {"Included":5}, Unbounded as a bare string.
void append_bound(std::string& out, const PayloadBound& b) {
  switch (b.kind) {
    case PayloadBound::Kind::Included: out += "{\"Included\":"; break;
    case PayloadBound::Kind::Excluded: out += "{\"Excluded\":"; break;
    // This returns where the others break: no object was opened, so neither a position nor a
    // closing brace may follow.
    case PayloadBound::Kind::Unbounded: out += "\"Unbounded\""; return;
  }
  out += std::to_string(b.position);
  out += '}';
}

JsonReadResult<PayloadBound> read_bound(JsonPullReader& r) {
  const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kBoundNames));
  // The unbounded form has no number, so it is closed and returned before expect_payload would
  // demand one.
  if (head.index == 2) {
    OSKEL_TRY(r.expect_unit_payload(head));
    OSKEL_TRY(r.end_variant(head));
    return PayloadBound::unbounded();
  }
  OSKEL_TRY(r.expect_payload(head, "u64"));
  const std::uint64_t n = OSKEL_TRY(r.expect_u64("u64"));
  OSKEL_TRY(r.end_variant(head));
  // Index 2 has already returned, so whatever is not 0 here is Excluded.
  return head.index == 0 ? PayloadBound::included(n) : PayloadBound::excluded(n);
}

// Reads the number at full width and narrows it only after a range check: 255 passes, while 256 is
// an error instead of wrapping to 0.
JsonReadResult<std::uint8_t> read_compression(JsonPullReader& r) {
  OSKEL_TRY(r.peek_kind());
  // Taken before the number is consumed, so that the error below points at the value and not past
  // it.
  const std::size_t at = r.offset();
  const std::uint64_t v = OSKEL_TRY(r.expect_u64("u8"));
  if (v > 255) {
    return std::unexpected(
        r.error_at(at, json::JsonReadErrorKind::InvalidValue,
                   "invalid value: integer `" + std::to_string(v) + "`, expected u8"));
  }
  return static_cast<std::uint8_t>(v);
}

// {"manifest": ...} of the form the variant names.
JsonReadResult<ReplicationManifest> read_apply_manifest(JsonPullReader& r, bool legacy) {
  static constexpr std::array<std::string_view, 1> kKeys = {"manifest"};
  // Filled by the callback. The dereference at the end relies on the only key being required:
  // read_record must not succeed without having read it.
  std::optional<ReplicationManifest> m;
  OSKEL_TRY(read_record(r, "struct ApplyManifest", kKeys, bytes::all_required<1>(),
                        [&](std::size_t) -> JsonReadResult<void> {
                          m = legacy ? OSKEL_TRY(bytes::read_legacy_replication_manifest(r))
                                     : OSKEL_TRY(bytes::read_replication_manifest(r));
                          return {};
                        }));
  return std::move(*m);
}

// Reads the body shared by both Apply variants into the current struct; parse_snapshot_command
// wraps it again for the legacy one. Only the operation is required, and the final dereference of
// op depends on that.
JsonReadResult<SnapshotCommand::Apply> read_apply(JsonPullReader& r, bool legacy) {
  static constexpr std::array<std::string_view, 2> kKeys = {"operation", "compression"};
  std::optional<ReplicationOperation> op;
  // Stays 0 when the record has no compression key.
  std::uint8_t compression = 0;
  OSKEL_TRY(read_record(
      r, "struct Apply", kKeys, {true, false},
      [&](std::size_t i) -> JsonReadResult<void> {
        if (i == 0) {
          op = legacy ? OSKEL_TRY(bytes::read_legacy_replication_operation(r))
                      : OSKEL_TRY(bytes::read_replication_operation(r));
        } else {
          compression = OSKEL_TRY(read_compression(r));
        }
        return {};
      },
      1));
  return SnapshotCommand::Apply{std::move(*op), compression};
}

}  // namespace

// All three keys are written every time, an absent snapshot as null, so the commas can sit in the
// literals.
void append_json(std::string& out, const BeginExchangeRequest& request) {
  out += "{\"from_snapshot\":";
  if (request.from_snapshot) {
    bytes::append_json(out, *request.from_snapshot);
  } else {
    out += "null";
  }
  out += ",\"for_instance\":";
  bytes::append_json_identifier(out, request.for_instance);
  out += ",\"compression\":";
  out += std::to_string(request.compression);
  out += '}';
}

Result<void, bytes::ReplicationWireError> append_json(std::string& out,
                                                      const BeginExchangeResponse& response) {
  return std::visit(Overload{
                        [&](const BeginExchangeResponse::UpToDate& u)
                            -> Result<void, bytes::ReplicationWireError> {
                          // Three objects open here, for the variant, its up_to_date field and the
                          // leader record; the three braces after the identifier close them.
                          out += "{\"UpToDate\":{\"up_to_date\":{\"leader\":";
                          bytes::append_json_identifier(out, u.leader);
                          out += "}}}";
                          return {};
                        },
                        [&](const BeginExchangeResponse::LegacyNeedsUpdate& n)
                            -> Result<void, bytes::ReplicationWireError> {
                          // Built aside because append_legacy_json can fail, and returning then
                          // must not leave half a record in out.
                          std::string manifest;
                          OSKEL_TRY(bytes::append_legacy_json(manifest, n.manifest));
                          out += "{\"NeedsUpdate\":{\"to_apply\":{\"manifest\":";
                          out += manifest;
                          out += "}}}";
                          return {};
                        },
                        [&](const BeginExchangeResponse::NeedsUpdate& n)
                            -> Result<void, bytes::ReplicationWireError> {
                          // The current form has no failure path here, so it goes straight into
                          // out without a temporary.
                          out += "{\"NeedsUpdate.2026.1\":{\"to_apply\":{\"manifest\":";
                          bytes::append_json(out, n.manifest);
                          out += "}}}";
                          return {};
                        },
                    },
                    response.value);
}

// This record has no variant name to show which manifest form it holds, so legacy must follow the
// form of the leader's response, and the reader needs the same flag.
Result<void, bytes::ReplicationWireError> append_json(std::string& out,
                                                      const BeginOperationsCommand& command,
                                                      bool legacy) {
  // Starts as the text for no manifest, so that case needs no branch of its own.
  std::string manifest = "null";
  if (command.updated_manifest) {
    // Without this the manifest would be appended after the word null.
    manifest.clear();
    if (legacy) {
      OSKEL_TRY(bytes::append_legacy_json(manifest, *command.updated_manifest));
    } else {
      bytes::append_json(manifest, *command.updated_manifest);
    }
  }
  out += "{\"updated_manifest\":";
  out += manifest;
  out += '}';
  return {};
}

// Both Apply forms go through one lambda and differ only in the name and in the operation's
// writer; Completed is a bare string.
Result<void, bytes::ReplicationWireError> append_json(std::string& out,
                                                      const SnapshotCommand& command) {
  auto apply = [&](std::string_view name, const SnapshotCommand::Apply& a,
                   bool legacy) -> Result<void, bytes::ReplicationWireError> {
    // The operation is written aside first, so a legacy one that fails leaves out unchanged.
    std::string op;
    if (legacy) {
      OSKEL_TRY(bytes::append_legacy_json(op, a.operation));
    } else {
      bytes::append_json(op, a.operation);
    }
    out += "{\"";
    out += name;
    out += "\":{\"operation\":";
    out += op;
    out += ",\"compression\":";
    // The uint8_t promotes to int, so 1 is written as a digit; appending it to the string directly
    // would add the character with that code.
    out += std::to_string(a.compression);
    out += "}}";
    return {};
  };
  return std::visit(
      Overload{
          [&](const SnapshotCommand::LegacyApply& a) { return apply("Apply", a.apply, true); },
          [&](const SnapshotCommand::Apply& a) { return apply("Apply.2026.1", a, false); },
          [&](const SnapshotCommand::Completed&) -> Result<void, bytes::ReplicationWireError> {
            out += "\"Completed\"";
            return {};
          },
      },
      command.value);
}

// A request from Included 0 to Excluded 10 becomes
// {"NeedsPayload":{"start":{"Included":0},"end":{"Excluded":10}}}.
void append_json(std::string& out, const SnapshotReply& reply) {
  std::visit(Overload{
                 [&](const SnapshotReply::NeedsPayload& n) {
                   out += "{\"NeedsPayload\":{\"start\":";
                   append_bound(out, n.start);
                   out += ",\"end\":";
                   append_bound(out, n.end);
                   out += "}}";
                 },
                 [&](const SnapshotReply::Continue&) { out += "\"Continue\""; },
                 [&](const SnapshotReply::Completed&) { out += "\"Completed\""; },
             },
             reply.value);
}

// Only for_instance must be present. A missing from_snapshot and an explicit null both mean no
// snapshot, and a missing compression keeps the default of BeginExchangeRequest.
json::JsonReadResult<BeginExchangeRequest> parse_begin_exchange_request(std::string_view text) {
  return parse_whole<BeginExchangeRequest>(
      text, [](JsonPullReader& r) -> JsonReadResult<BeginExchangeRequest> {
        static constexpr std::array<std::string_view, 3> kKeys = {"from_snapshot", "for_instance",
                                                                  "compression"};
        BeginExchangeRequest out;
        OSKEL_TRY(read_record(
            r, "struct BeginExchangeRequest", kKeys, {false, true, false},
            [&](std::size_t i) -> JsonReadResult<void> {
              // The index is the key's position in kKeys, so reordering the keys means reordering
              // these cases and the required flags too.
              switch (i) {
                case 0:
                  if (OSKEL_TRY(r.peek_kind()) == JsonValueKind::Null) {
                    OSKEL_TRY(r.expect_null("option"));
                    out.from_snapshot.reset();
                  } else {
                    out.from_snapshot =
                        OSKEL_TRY(bytes::read_snapshot_number(r, "struct FollowerSnapshotNumber"));
                  }
                  break;
                case 1:
                  out.for_instance = OSKEL_TRY(bytes::read_identifier(r, "struct InstanceId"));
                  break;
                default: out.compression = OSKEL_TRY(read_compression(r)); break;
              }
              return {};
            },
            2));
        return out;
      });
}

json::JsonReadResult<BeginExchangeResponse> parse_begin_exchange_response(std::string_view text) {
  return parse_whole<BeginExchangeResponse>(
      text, [](JsonPullReader& r) -> JsonReadResult<BeginExchangeResponse> {
        const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kResponseNames));
        // Indexed like kResponseNames but named after the C++ alternatives: the wire name
        // NeedsUpdate at index 1 is LegacyNeedsUpdate here.
        static constexpr std::array<const char*, 3> kExpected = {
            "struct variant BeginExchangeResponse::UpToDate",
            "struct variant BeginExchangeResponse::LegacyNeedsUpdate",
            "struct variant BeginExchangeResponse::NeedsUpdate"};
        OSKEL_TRY(r.expect_payload(head, kExpected[head.index]));
        // Held until end_variant has succeeded, so that a record whose variant does not close
        // properly is not returned.
        std::optional<BeginExchangeResponse> out;
        if (head.index == 0) {
          static constexpr std::array<std::string_view, 1> kOuter = {"up_to_date"};
          static constexpr std::array<std::string_view, 1> kInner = {"leader"};
          InstanceId leader;
          OSKEL_TRY(read_record(
              r, kExpected[0], kOuter, bytes::all_required<1>(),
              [&](std::size_t) -> JsonReadResult<void> {
                // The leader sits one record deeper, so the outer callback reads nothing itself
                // and passes the inner result up.
                return read_record(r, "struct UpToDate", kInner, bytes::all_required<1>(),
                                   [&](std::size_t) -> JsonReadResult<void> {
                                     leader =
                                         OSKEL_TRY(bytes::read_identifier(r, "struct InstanceId"));
                                     return {};
                                   });
              }));
          out = BeginExchangeResponse{BeginExchangeResponse::UpToDate{leader}};
        } else {
          static constexpr std::array<std::string_view, 1> kKeys = {"to_apply"};
          // Index 0 was handled above, which leaves 1 for the legacy form and 2 for the current
          // one.
          const bool legacy = head.index == 1;
          std::optional<ReplicationManifest> m;
          OSKEL_TRY(read_record(r, kExpected[head.index], kKeys, bytes::all_required<1>(),
                                [&](std::size_t) -> JsonReadResult<void> {
                                  m = OSKEL_TRY(read_apply_manifest(r, legacy));
                                  return {};
                                }));
          // The manifest has the same type in both cases. The alternative chosen here keeps its
          // form known, and the follower writes its own command in that form.
          if (legacy) {
            out = BeginExchangeResponse{BeginExchangeResponse::LegacyNeedsUpdate{std::move(*m)}};
          } else {
            out = BeginExchangeResponse{BeginExchangeResponse::NeedsUpdate{std::move(*m)}};
          }
        }
        OSKEL_TRY(r.end_variant(head));
        return std::move(*out);
      });
}

// The text does not tell the manifest's form, so the caller must pass it. A missing
// updated_manifest and a null one both leave the field as constructed.
json::JsonReadResult<BeginOperationsCommand> parse_begin_operations_command(std::string_view text,
                                                                            bool legacy) {
  return parse_whole<BeginOperationsCommand>(
      text, [&](JsonPullReader& r) -> JsonReadResult<BeginOperationsCommand> {
        static constexpr std::array<std::string_view, 1> kKeys = {"updated_manifest"};
        BeginOperationsCommand out;
        OSKEL_TRY(read_record(r, "struct BeginOperationsCommand", kKeys, {false},
                              [&](std::size_t) -> JsonReadResult<void> {
                                if (OSKEL_TRY(r.peek_kind()) == JsonValueKind::Null) {
                                  OSKEL_TRY(r.expect_null("option"));
                                  return {};
                                }
                                out.updated_manifest =
                                    legacy ? OSKEL_TRY(bytes::read_legacy_replication_manifest(r))
                                           : OSKEL_TRY(bytes::read_replication_manifest(r));
                                return {};
                              }));
        return out;
      });
}

json::JsonReadResult<SnapshotCommand> parse_snapshot_command(std::string_view text) {
  return parse_whole<SnapshotCommand>(
      text, [](JsonPullReader& r) -> JsonReadResult<SnapshotCommand> {
        const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kCommandNames));
        // Completed has no body and must be closed and returned before a payload is demanded; the
        // two Apply forms share the rest.
        if (head.index == 2) {
          OSKEL_TRY(r.expect_unit_payload(head));
          OSKEL_TRY(r.end_variant(head));
          return SnapshotCommand{SnapshotCommand::Completed{}};
        }
        OSKEL_TRY(r.expect_payload(head, head.index == 0
                                             ? "struct variant SnapshotCommand::LegacyApply"
                                             : "struct variant SnapshotCommand::Apply"));
        SnapshotCommand::Apply a = OSKEL_TRY(read_apply(r, head.index == 0));
        OSKEL_TRY(r.end_variant(head));
        // The body no longer shows which form it came in, so the index decides again whether it is
        // wrapped as LegacyApply.
        if (head.index == 0) return SnapshotCommand{SnapshotCommand::LegacyApply{std::move(a)}};
        return SnapshotCommand{std::move(a)};
      });
}

json::JsonReadResult<SnapshotReply> parse_snapshot_reply(std::string_view text) {
  return parse_whole<SnapshotReply>(text, [](JsonPullReader& r) -> JsonReadResult<SnapshotReply> {
    const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kReplyNames));
    // Continue and Completed carry nothing, so both are closed the same way and only then told
    // apart by index.
    if (head.index != 0) {
      OSKEL_TRY(r.expect_unit_payload(head));
      OSKEL_TRY(r.end_variant(head));
      if (head.index == 1) return SnapshotReply{SnapshotReply::Continue{}};
      return SnapshotReply{SnapshotReply::Completed{}};
    }
    OSKEL_TRY(r.expect_payload(head, "struct variant SnapshotReply::NeedsPayload"));
    static constexpr std::array<std::string_view, 2> kKeys = {"start", "end"};
    SnapshotReply::NeedsPayload n;
    // Both bounds are required. The callback's index is the position in kKeys, not in the text, so
    // 0 is the start and 1 the end.
    OSKEL_TRY(read_record(r, "struct NeedsPayload", kKeys, bytes::all_required<2>(),
                          [&](std::size_t i) -> JsonReadResult<void> {
                            (i == 0 ? n.start : n.end) = OSKEL_TRY(read_bound(r));
                            return {};
                          }));
    OSKEL_TRY(r.end_variant(head));
    return SnapshotReply{n};
  });
}

}  // namespace oskel::cluster::snapshots
