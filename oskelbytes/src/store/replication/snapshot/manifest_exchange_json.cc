// The exchange's records (identifiers, snapshot numbers, replication operations, manifests) in
// their current and older JSON forms.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "manifest_forms.h"
#include "oskel/bytes/store/replication/snapshot/manifest_json.h"
#include "oskel/json/escape.h"
#include "oskel/json/object_writer.h"
#include "oskel/std/error.h"
#include "oskel/std/overload.h"

namespace oskel::bytes {

using json::JsonPullReader;
using json::JsonReadResult;
using json::JsonValueKind;
using namespace manifest_forms;  // NOLINT: the forms and codecs of this file's records

namespace {

ReplicationWireError column_spans_unsupported() {
  return ReplicationWireError(ReplicationWireError::Kind::ColumnSpansUnsupported);
}

// Gives nothing for a column span, the one kind without an older form, so a caller has to test the
// result before using it. The conversion loses data: a stable span keeps its id, ranges and count,
// but not its schema, file size or sequence_recover_max.
std::optional<LegacyKind> legacy_kind_of(const Kind& kind) {
  return std::visit(
      Overload{
          [](const Kind::IngestBuf& k) -> std::optional<LegacyKind> {
            return LegacyKind::IngestBuf{to_legacy(k.buf)};
          },
          [](const Kind::StableSpan& k) -> std::optional<LegacyKind> {
            return LegacyKind::StableSpan{k.span.file_id, k.span.physical_range,
                                          k.span.logical_range, k.span.physical_count};
          },
          [](const Kind::StableSpanIndexSet& k) -> std::optional<LegacyKind> {
            // Just the id of the owning span survives here; the span's ranges, count and size have
            // no place in the older index set.
            return LegacyKind::StableSpanIndexSet{k.index.file_id, k.index.source.span().file_id};
          },
          [](const Kind::ColumnSpan&) -> std::optional<LegacyKind> { return std::nullopt; },
      },
      kind.value);
}

// Undoes legacy_kind_of only as far as the older form reaches. What that form leaves out gets a
// fixed or initial value, so a kind sent through both functions need not come back equal.
Kind kind_from_legacy(const LegacyKind& kind) {
  return std::visit(Overload{
                        [](const LegacyKind::IngestBuf& k) -> Kind {
                          // The older buffer carries no read head, so it becomes 0 whatever the
                          // sender had. Its range turns back into a start and an interval: 100 to
                          // 110 gives start 100, interval 10.
                          return Kind::IngestBuf{from_legacy(k.buf, 0)};
                        },
                        [](const LegacyKind::StableSpan& k) -> Kind {
                          // Starts from a snapshot holding the id and the Stream schema, then
                          // fills in the three members the older form has. File size and
                          // sequence_recover_max stay as a fresh snapshot has them.
                          StableSpanSnapshot s = legacy_span_snapshot(k.id);
                          s.physical_range = k.physical_range;
                          s.logical_range = k.logical_range;
                          s.physical_count = k.physical_count;
                          return Kind::StableSpan{std::move(s)};
                        },
                        [](const LegacyKind::StableSpanIndexSet& k) -> Kind {
                          return Kind::StableSpanIndexSet{from_legacy(k)};
                        },
                    },
                    kind.value);
}

// ---- value codecs of the exchange ------------------------------------------------------------------

// An identifier {"value": N} named `expected` in messages.
struct IdentifierCodec {
  // A view, not a copy: the text must outlive the codec. The forms below pass string literals,
  // which do.
  std::string_view expected;
  void write(std::string& out, const FileId& id) const { append_json_identifier(out, id); }
  void write(std::string& out, const ReplicationGroupId& id) const {
    // A group id is a bare 128-bit value, so it passes through FileId to share the one identifier
    // form; reading takes the same way back with to_u128.
    append_json_identifier(out, FileId::from_u128(id.value));
  }
  JsonReadResult<void> read(JsonPullReader& r, FileId& id) const {
    id = OSKEL_TRY(read_identifier(r, expected));
    return {};
  }
  JsonReadResult<void> read(JsonPullReader& r, ReplicationGroupId& id) const {
    id.value = OSKEL_TRY(read_identifier(r, expected)).to_u128();
    return {};
  }
};

// The follower's and the leader's snapshot numbers have the same JSON, an object of model and
// write_ops. Only the type named in error messages differs, which is why the name is a member.
struct SnapshotNumberCodec {
  std::string_view expected;
  void write(std::string& out, const SnapshotNumber& n) const { append_json(out, n); }
  JsonReadResult<void> read(JsonPullReader& r, SnapshotNumber& n) const {
    n = OSKEL_TRY(read_snapshot_number(r, expected));
    return {};
  }
};

// Parameters: an object of strings; a later entry of the same name replaces an earlier one.
struct ParamsCodec {
  void write(std::string& out, const std::vector<ManifestParam>& params) const {
    // Holds views into `params`, which stays untouched during the call. A vector with a linear
    // search keeps the order in which names first appear, at a cost that grows with the square of
    // the number of distinct names.
    std::vector<std::pair<std::string_view, std::string_view>> map;
    for (const ManifestParam& p : params) {
      auto it = std::find_if(map.begin(), map.end(),
                             [&](const auto& e) { return e.first == p.name.view(); });
      if (it != map.end()) {
        // Overwrites in place, so the name keeps its first position: a=1, b=2, a=3 is written as
        // {"a":"3","b":"2"}.
        it->second = p.value.view();
      } else {
        map.emplace_back(p.name.view(), p.value.view());
      }
    }
    out += '{';
    bool first = true;
    for (const auto& [name, value] : map) {
      if (!first) out += ',';
      first = false;
      json::append_json_string(name, out);
      out += ':';
      json::append_json_string(value, out);
    }
    out += '}';
  }
  JsonReadResult<void> read(JsonPullReader& r, std::vector<ManifestParam>& params) const {
    params = OSKEL_TRY(read_manifest_params(r));
    return {};
  }
};

// The manifest's operations in queue order, in the current or (`legacy`) the older form; the
// older one is written only after every operation was found to have one.
struct OpsCodec {
  bool legacy = false;
  void write(std::string& out, const ManifestOperationQueue& queue) const {
    out += '[';
    bool first = true;
    // The queue exposes its contents as two slices; walking front before back is what keeps the
    // operations in queue order.
    const auto [front, back] = queue.as_slices();
    for (const auto part : {front, back}) {
      for (const std::optional<ManifestOperation>& op : part) {
        // Empty slots are passed over before the comma is considered, so slots A, empty, B give
        // [A,B] with no stray separator.
        if (!op) continue;
        if (!first) out += ',';
        first = false;
        // The older writer's result is dropped on the next line, because append_legacy_json for
        // the manifest has already run legacy_expressible over the whole queue. A new caller of
        // the legacy form must do that check first, or a refusal would go unnoticed.
        if (legacy) {
          (void)append_legacy_json(out, *op);
        } else {
          append_json(out, *op);
        }
      }
    }
    out += ']';
  }
  JsonReadResult<void> read(JsonPullReader& r, ManifestOperationQueue& queue) const {
    // Operations are gathered in a vector first, so that the queue can be constructed with their
    // final count and is replaced only once the whole array has been read.
    std::vector<ManifestOperation> ops;
    if (legacy) {
      OSKEL_TRY(r.expect_array_begin("a sequence"));
      while (OSKEL_TRY(r.next_element())) {
        ops.push_back(OSKEL_TRY(read_legacy_manifest_operation(r)));
      }
    } else {
      ops = OSKEL_TRY(read_manifest_operations(r));
    }
    queue = ManifestOperationQueue(ops.size());
    for (ManifestOperation& op : ops) queue.push_back(std::move(op));
    return {};
  }
};

// The protocol version of the older form: written as it is, read and passed over.
struct VersionCodec {
  void write(std::string& out, const ReplicationManifest&) const {
    json::append_json_string(kReplicationManifestVersion, out);
  }
  JsonReadResult<void> read(JsonPullReader& r, ReplicationManifest&) const {
    OSKEL_TRY(r.expect_string("a string"));
    return {};
  }
};

using M = ReplicationManifest;

// The manifest in the current form, or with `version` second and older operations.
template <class... Version>
constexpr auto manifest_form(bool legacy, Version... version) {
  // The order of the fields is part of the format: kArrays also lets a manifest be read from an
  // array, where a value is known by its position. The version pack is empty for the current form
  // and holds one field for the older one, which moves from_snapshot from second place to third.
  // Adding or moving a field changes both forms.
  return json::record_form(
      "struct ReplicationManifest", kArrays,
      field("is_full_sync", &M::is_full_sync, json::BoolCodec{}), version...,
      field("from_snapshot", &M::from_snapshot,
            json::OptionalCodec<SnapshotNumberCodec>{{"struct FollowerSnapshotNumber"}})
          .optional(),
      field("replication_group", &M::replication_group,
            IdentifierCodec{"struct ReplicationGroupId"}),
      field("cluster_generation", &M::cluster_generation, kU64),
      field("max_ingest_buf_ordering", &M::max_ingest_buf_ordering, kU64),
      field("leader", &M::leader, IdentifierCodec{"struct InstanceId"}),
      field("to_snapshot", &M::to_snapshot, SnapshotNumberCodec{"struct LeaderSnapshotNumber"}),
      field("params", &M::params, ParamsCodec{}).optional(),
      field("ops", &M::ops, OpsCodec{legacy}));
}

constexpr auto kManifestForm = manifest_form(false);
// The manifest has no member for the version, so the field is bound to the whole record through
// kSelf and its codec ignores the record.
constexpr auto kLegacyManifestForm =
    manifest_form(true, field_at("version", kSelf, VersionCodec{}));

constexpr auto kWriteForm =
    json::record_form("", kArrays, field("src_len", &Action::Write::src_len, kU64),
                      field("chunk", &Action::Write::chunk, RangeCodec{}));

// Built once, on the first call, and shared afterwards. Entry i describes name i of
// Action::kNames, so the index of a variant head can be used on it directly.
const std::array<std::string, 3>& action_descriptions() {
  static const auto d = variant_descriptions("Action", Action::kNames);
  return d;
}

// A file's `Kind`, in the current or (`legacy`) the older form. It is read into an empty
// optional, as a kind has no empty value; the older form is written only for a kind that has
// one.
struct KindCodec {
  bool legacy = false;
  void write(std::string& out, const Kind& kind) const {
    if (legacy) {
      // Dereferences without a test: on an empty optional this would be undefined behaviour. The
      // append_legacy_json for operations ensures a value by checking both the operation's kind
      // and the kind inside a metadata update.
      append_json(out, *legacy_kind_of(kind));
    } else {
      append_json(out, kind);
    }
  }
  JsonReadResult<void> read(JsonPullReader& r, std::optional<Kind>& kind) const {
    if (legacy) {
      // The older kind is converted at once, so code above this codec handles the current Kind
      // whichever form was read.
      kind = kind_from_legacy(OSKEL_TRY(read_legacy_kind(r)));
    } else {
      kind = OSKEL_TRY(read_kind(r));
    }
    return {};
  }
};

// The parts of a record holding a kind, as they are read.
struct KindParts {
  std::optional<Kind> kind;
};
// Stands in for ReplicationOperation while reading, with the same member names, so that one form
// can write from the real record and read into this one.
struct OperationParts {
  std::optional<Kind> kind;
  std::optional<Action> action;
};
// Generic accessors instead of member pointers, because the same form meets different types:
// update_form sees Action::UpdateMetadata when writing and KindParts when reading.
constexpr auto kKindOf = [](auto& x) -> auto& { return x.kind; };
constexpr auto kActionOf = [](auto& x) -> auto& { return x.action; };

constexpr auto update_form(bool legacy) {
  return json::record_form("", kArrays, field_at("kind", kKindOf, KindCodec{legacy}));
}

struct ActionCodec {
  bool legacy = false;
  void write(std::string& out, const Action& action) const {
    // Delete has no payload and is written as the bare string "Delete". The other two are objects
    // keyed by the variant's name, such as {"Write":{"src_len":..,"chunk":..}}; the VariantWriter
    // must stay in scope until its payload has been written.
    std::visit(Overload{
                   [&](const Action::Write& a) {
                     json::VariantWriter v(out, "Write");
                     json::write_record(out, a, kWriteForm);
                   },
                   [&](const Action::Delete&) { out += "\"Delete\""; },
                   [&](const Action::UpdateMetadata& a) {
                     json::VariantWriter v(out, "UpdateMetadata");
                     json::write_record(out, a, update_form(legacy));
                   },
               },
               action.value);
  }
  JsonReadResult<void> read(JsonPullReader& r, std::optional<Action>& action) const {
    const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(Action::kNames));
    // The numbers here follow the order of Action::kNames: 0 is Write, 1 is Delete, and what
    // remains is UpdateMetadata. Reordering or extending that list means changing these branches
    // too. Delete is settled first, as it has no record to read.
    if (head.index == 1) {
      OSKEL_TRY(r.expect_unit_payload(head));
      OSKEL_TRY(r.end_variant(head));
      action = Action{Action::Delete{}};
      return {};
    }
    const std::string& expected = action_descriptions()[head.index];
    OSKEL_TRY(r.expect_payload(head, expected));
    if (head.index == 0) {
      Action::Write w;
      OSKEL_TRY(json::read_record(r, kWriteForm, w, expected));
      action = Action{w};
    } else {
      KindParts parts;
      OSKEL_TRY(json::read_record(r, update_form(legacy), parts, expected));
      // The form does not mark `kind` as optional, so a successful read_record is relied on to
      // have filled it before this dereference.
      action = Action{Action::UpdateMetadata{std::move(*parts.kind)}};
    }
    return r.end_variant(head);
  }
};

constexpr auto operation_form(bool legacy) {
  return json::record_form("struct ReplicationOperation", kArrays,
                           field_at("kind", kKindOf, KindCodec{legacy}),
                           field_at("action", kActionOf, ActionCodec{legacy}));
}

// The one flag reaches both the operation's own kind and, through ActionCodec, the kind nested in
// a metadata update, so the two are read in the same form.
JsonReadResult<ReplicationOperation> read_operation(JsonPullReader& r, bool legacy) {
  OperationParts parts;
  OSKEL_TRY(json::read_record(r, operation_form(legacy), parts));
  return ReplicationOperation{std::move(*parts.kind), std::move(*parts.action)};
}

// Whether every operation has an older form.
bool legacy_expressible(const ManifestOperation& op) {
  // Works by exclusion: whatever is not one of these three column span operations counts as
  // expressible. A new operation without an older form has to be added here, since OpsCodec does
  // not look at the result of writing it.
  return !op.is<ManifestOperation::CreateColumnSpan>() &&
         !op.is<ManifestOperation::ShrinkColumnSpan>() &&
         !op.is<ManifestOperation::DeleteColumnSpan>();
}

}  // namespace

void append_json_identifier(std::string& out, const FileId& id) {
  json::write_record(out, id, kIdentifierForm);
}

void append_json(std::string& out, const SnapshotNumber& number) {
  json::write_record(out, number, kSnapshotNumberForm);
}

// A default ActionCodec has `legacy` false, so this writes the current form.
void append_json(std::string& out, const Action& action) { ActionCodec{}.write(out, action); }

void append_json(std::string& out, const ReplicationOperation& op) {
  json::write_record(out, op, operation_form(false));
}

void append_json(std::string& out, const ReplicationManifest& manifest) {
  json::write_record(out, manifest, kManifestForm);
}

Result<void, ReplicationWireError> append_legacy_json(std::string& out,
                                                      const ReplicationOperation& op) {
  // Null unless the action is a metadata update. Such an update carries a second kind, which can
  // be a column span even when the operation's own kind is not, so both are tested.
  const auto* update = std::get_if<Action::UpdateMetadata>(&op.action.value);
  if (!legacy_kind_of(op.kind) || (update && !legacy_kind_of(update->kind))) {
    return fail(column_spans_unsupported());
  }
  // Reached only after both tests, so a refused operation leaves `out` exactly as it was.
  json::write_record(out, op, operation_form(true));
  return {};
}

Result<void, ReplicationWireError> append_legacy_json(std::string& out,
                                                      const ReplicationManifest& manifest) {
  // The whole queue is checked before the first byte is written. If only the third operation is a
  // CreateColumnSpan, the call fails with nothing appended, instead of leaving half a manifest in
  // `out`.
  const auto [front, back] = manifest.ops.as_slices();
  for (const auto part : {front, back}) {
    for (const std::optional<ManifestOperation>& op : part) {
      if (op && !legacy_expressible(*op)) return fail(column_spans_unsupported());
    }
  }
  json::write_record(out, manifest, kLegacyManifestForm);
  return {};
}

JsonReadResult<FileId> read_identifier(JsonPullReader& r, std::string_view expected) {
  FileId id;
  // Passing `expected` puts the caller's type name in messages in place of the form's own "struct
  // InstanceId", so a bad group id is reported as a ReplicationGroupId.
  OSKEL_TRY(json::read_record(r, kIdentifierForm, id, expected));
  return id;
}

JsonReadResult<SnapshotNumber> read_snapshot_number(JsonPullReader& r, std::string_view expected) {
  SnapshotNumber n;
  OSKEL_TRY(json::read_record(r, kSnapshotNumberForm, n, expected));
  return n;
}

JsonReadResult<std::vector<ManifestParam>> read_manifest_params(JsonPullReader& r) {
  OSKEL_TRY(r.expect_object_begin("struct Params"));
  std::vector<ManifestParam> out;
  for (;;) {
    // An empty name marks the end of the object, not a parameter whose name is the empty string;
    // that one arrives as an optional holding a string.
    std::optional<std::string> name = OSKEL_TRY(r.next_member());
    if (!name) break;
    std::string value = OSKEL_TRY(r.expect_string("a string"));
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const ManifestParam& p) { return p.name.view() == *name; });
    // Follows the same rule as ParamsCodec's writer: for {"a":"1","b":"2","a":"3"} the result is
    // a=3, b=2, in that order.
    if (it != out.end()) {
      it->value = ManifestText::owned(std::move(value));
    } else {
      // `name` and `value` are locals of this pass of the loop, so their text is moved into owned
      // storage; a mere view would dangle. The search above has finished with `name` by now.
      out.push_back({ManifestText::owned(std::move(*name)), ManifestText::owned(std::move(value))});
    }
  }
  return out;
}

JsonReadResult<Action> read_action(JsonPullReader& r) {
  // An Action is read into an empty optional and unwrapped only after the codec has succeeded,
  // when each of its branches has set a value.
  std::optional<Action> action;
  OSKEL_TRY(ActionCodec{}.read(r, action));
  return std::move(*action);
}

JsonReadResult<ReplicationOperation> read_replication_operation(JsonPullReader& r) {
  return read_operation(r, false);
}

JsonReadResult<ReplicationOperation> read_legacy_replication_operation(JsonPullReader& r) {
  return read_operation(r, true);
}

JsonReadResult<ReplicationManifest> read_replication_manifest(JsonPullReader& r) {
  ReplicationManifest m;
  OSKEL_TRY(json::read_record(r, kManifestForm, m));
  return m;
}

// Gives the same type as the current reader. The version string is not kept, and the operations
// have gone through the older operation reader, so later code need not know which form arrived.
JsonReadResult<ReplicationManifest> read_legacy_replication_manifest(JsonPullReader& r) {
  ReplicationManifest m;
  OSKEL_TRY(json::read_record(r, kLegacyManifestForm, m));
  return m;
}

// The parse_ functions take a text of their own, while the read_ functions continue on a reader
// that may stand inside a larger document. Each parse_ function only hands its matching reader to
// parse_whole.
JsonReadResult<ReplicationOperation> parse_replication_operation(std::string_view text) {
  return parse_whole<ReplicationOperation>(
      text, [](JsonPullReader& r) { return read_replication_operation(r); });
}

JsonReadResult<ReplicationOperation> parse_legacy_replication_operation(std::string_view text) {
  return parse_whole<ReplicationOperation>(
      text, [](JsonPullReader& r) { return read_legacy_replication_operation(r); });
}

JsonReadResult<ReplicationManifest> parse_replication_manifest(std::string_view text) {
  return parse_whole<ReplicationManifest>(
      text, [](JsonPullReader& r) { return read_replication_manifest(r); });
}

JsonReadResult<ReplicationManifest> parse_legacy_replication_manifest(std::string_view text) {
  return parse_whole<ReplicationManifest>(
      text, [](JsonPullReader& r) { return read_legacy_replication_manifest(r); });
}

}  // namespace oskel::bytes
