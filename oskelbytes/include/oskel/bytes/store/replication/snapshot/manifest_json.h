#pragma once

// The JSON form of the replication records: what nodes exchange, so the key names, their order,
// the variant names and the number encodings are fixed.
//
// Values. A file id is a bare JSON number in decimal (up to 39 digits); 64-bit sizes, counts and
// offsets are bare numbers, an absent optional one is `null`. A `Schema` is the number 1 (stream),
// 2 (series) or 3 (docs), never a string; reading refuses any other integer with "invalid value:
// integer `4`, expected a known schema value". A range is {"start": .., "end": ..}, half-open.
//
// Records. Keys are written in a fixed order, compact (no whitespace):
//   IngestBufSnapshot   "id", "schema", "range", "order_within_tick", "sequence_recover_min",
//                       "read_head" ("range" is the tick: start .. start + interval, in 128 bits)
//   StableSpanSnapshot  "id", "schema", "physical_range", "physical_count", "logical_range",
//                       "sequence_recover_max", "file_size"
//   IndexSetSnapshot    "index_set_id", "schema", "span" (the span's StableSpanSnapshot)
//   ColumnSpanSnapshot  "id", "schema", "logical_range", "physical_range", "file_size"
// Reading takes the keys in any order; a key it does not know is passed over (a newer peer may
// add one), a repeated key fails with "duplicate field `id`", a missing one with "missing field
// `id`".
//
// Variants (`ManifestOperation`, `Kind` and their older forms) are an object with exactly one
// key, the variant's name, whose value is the variant's object: {"DeleteColumnSpan":{"span":{..}}}.
// A bare string naming a variant is refused with the reader's invalid-type error, an unknown name
// with its unknown-variant error listing the accepted names, anything else where the object or
// its closing brace is due with a syntax error.
//
// Reading never trusts its text: whatever does not fit is an error value of the pull reader
// (oskel/json/pull_reader.h) with its position, and nothing partial is kept.

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/frame.h"
#include "oskel/bytes/store/replication/snapshot/manifest_operation.h"
#include "oskel/bytes/store/replication/snapshot/replication_manifest.h"
#include "oskel/bytes/store/replication/snapshot/snapshot_number.h"
#include "oskel/bytes/store/replication/snapshot/snapshot_records.h"
#include "oskel/json/object_fields.h"
#include "oskel/json/pull_reader.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

// A record the older snapshot protocol cannot express: nothing is written for it.
inline constexpr ErrorDomain kReplicationWireDomain{"replication wire",
                                                    ErrorCategory::kInvalidOperation};

class ReplicationWireError : public TableError<ReplicationWireError> {
 public:
  enum class Kind : int { ColumnSpansUnsupported };
  static constexpr const ErrorDomain& kDomain = kReplicationWireDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"ColumnSpansUnsupported", "column spans are not supported in this protocol version"},
  };
  explicit ReplicationWireError(Kind k) : TableError(k) {}
};

// Expectation texts of the reading errors.
inline constexpr std::string_view kSchemaExpectation = "a known schema value";

// ---- writing (appends to `out`) --------------------------------------------------------------

void append_json(std::string& out, Schema schema);
// {"start":..,"end":..} of a 128-bit range.
void append_json_range(std::string& out, u128 start, u128 end);
template <class Tag>
void append_json(std::string& out, const KeyRange<Tag>& range) {
  append_json_range(out, range.start, range.end);
}
void append_json(std::string& out, const ByteRange& range);
void append_json(std::string& out, const IngestBufSnapshot& buf);
void append_json(std::string& out, const StableSpanSnapshot& span);
void append_json(std::string& out, const IndexSetSnapshot& index);
void append_json(std::string& out, const ColumnSpanSnapshot& span);
void append_json(std::string& out, const ManifestOperation& op);
// A JSON array of operations.
void append_json(std::string& out, std::span<const ManifestOperation> ops);
void append_json(std::string& out, const Kind& kind);
void append_json(std::string& out, const LegacyIngestBuf& buf);
void append_json(std::string& out, const LegacyKind& kind);
// `{"Name":` of an older manifest operation: the caller writes the payload and the closing `}`.
void append_legacy_manifest_operation_head(std::string& out, LegacyManifestOperationName name);

template <class T>
std::string to_json(const T& value) {
  std::string out;
  append_json(out, value);
  return out;
}

// ---- the exchange's records ---------------------------------------------------------------------
//
// Identifiers (`InstanceId`, `ReplicationGroupId`) are {"value": N}, N the 16 bytes read as one
// big-endian number. Snapshot numbers are {"model": .., "write_ops": ..}. A replication operation
// is {"kind": Kind, "action": Action}; `Action` is {"Write":{"src_len","chunk"}}, the string
// "Delete" or {"UpdateMetadata":{"kind"}}. A manifest is the object of its nine members
// (`is_full_sync`, `from_snapshot`, `replication_group`, `cluster_generation`,
// `max_ingest_buf_ordering`, `leader`, `to_snapshot`, `params`, `ops`); the form of the older
// protocol has `version` second and its operations in their older shape, which has no column
// spans. Readers of these records also take the array of the members in that order.

void append_json_identifier(std::string& out, const FileId& id);
void append_json(std::string& out, const SnapshotNumber& number);
void append_json(std::string& out, const Action& action);
void append_json(std::string& out, const ReplicationOperation& op);
void append_json(std::string& out, const ReplicationManifest& manifest);
// The older forms; a column span anywhere is refused (ColumnSpansUnsupported) and `out` is left
// as it was.
Result<void, ReplicationWireError> append_legacy_json(std::string& out,
                                                      const ManifestOperation& op);
Result<void, ReplicationWireError> append_legacy_json(std::string& out,
                                                      const ReplicationOperation& op);
Result<void, ReplicationWireError> append_legacy_json(std::string& out,
                                                      const ReplicationManifest& manifest);

// ---- reading (the value at the reader's cursor) ----------------------------------------------

json::JsonReadResult<Schema> read_schema(json::JsonPullReader& r);
// A 128-bit range {"start", "end"}; `expected` names it in messages.
json::JsonReadResult<std::pair<u128, u128>> read_json_range(json::JsonPullReader& r,
                                                            std::string_view expected);
template <class Tag>
json::JsonReadResult<KeyRange<Tag>> read_key_range(json::JsonPullReader& r) {
  auto p = read_json_range(r, "struct Range");
  if (!p) return std::unexpected(std::move(p.error()));
  return KeyRange<Tag>{p->first, p->second};
}
json::JsonReadResult<ByteRange> read_byte_range(json::JsonPullReader& r);
json::JsonReadResult<IngestBufSnapshot> read_ingest_buf_snapshot(json::JsonPullReader& r);
json::JsonReadResult<StableSpanSnapshot> read_stable_span_snapshot(json::JsonPullReader& r);
json::JsonReadResult<IndexSetSnapshot> read_index_set_snapshot(json::JsonPullReader& r);
json::JsonReadResult<ColumnSpanSnapshot> read_column_span_snapshot(json::JsonPullReader& r);
json::JsonReadResult<ManifestOperation> read_manifest_operation(json::JsonPullReader& r);
// A JSON array of operations (the manifest's "ops").
json::JsonReadResult<std::vector<ManifestOperation>> read_manifest_operations(
    json::JsonPullReader& r);
json::JsonReadResult<Kind> read_kind(json::JsonPullReader& r);
// From its object, or from an array of exactly its three values in key order.
json::JsonReadResult<LegacyIngestBuf> read_legacy_ingest_buf(json::JsonPullReader& r);
json::JsonReadResult<LegacyKind> read_legacy_kind(json::JsonPullReader& r);
// The name of an older manifest operation and the head of its variant object; the caller reads
// the payload and then calls `r.end_variant(head)`.
json::JsonReadResult<std::pair<LegacyManifestOperationName, json::JsonVariantHead>>
begin_legacy_manifest_operation(json::JsonPullReader& r);

// `expected` names the record ("struct InstanceId", "struct LeaderSnapshotNumber", ...).
json::JsonReadResult<FileId> read_identifier(json::JsonPullReader& r, std::string_view expected);
json::JsonReadResult<SnapshotNumber> read_snapshot_number(json::JsonPullReader& r,
                                                          std::string_view expected);
// Every member value a string; a repeated name keeps its last value.
json::JsonReadResult<std::vector<ManifestParam>> read_manifest_params(json::JsonPullReader& r);
json::JsonReadResult<Action> read_action(json::JsonPullReader& r);
json::JsonReadResult<ReplicationOperation> read_replication_operation(json::JsonPullReader& r);
json::JsonReadResult<ReplicationManifest> read_replication_manifest(json::JsonPullReader& r);
// The older forms, read into the current values (the fields they lack get fixed values).
json::JsonReadResult<ManifestOperation> read_legacy_manifest_operation(json::JsonPullReader& r);
json::JsonReadResult<ReplicationOperation> read_legacy_replication_operation(
    json::JsonPullReader& r);
json::JsonReadResult<ReplicationManifest> read_legacy_replication_manifest(json::JsonPullReader& r);

// Reads a record given as an object (members by name, in any order; others passed over) or as an
// array of its members in declaration order. `required[i]` false lets member i be left out of the
// object form (the caller's default stays). A repeated member fails at its value, the first
// missing required one at the closing brace, a short array with the record's element count (an
// array may stop after `min_elements`, leaving the rest at their defaults).
template <std::size_t N, class F>
json::JsonReadResult<void> read_record(json::JsonPullReader& r, std::string_view expected,
                                       const std::array<std::string_view, N>& names,
                                       const std::array<bool, N>& required, F&& field,
                                       std::size_t min_elements = N) {
  return json::read_record_fields(
      r, expected, std::span<const std::string_view>(names), std::forward<F>(field),
      [&](std::size_t i) { return !required[i]; },
      json::RecordReading{json::RecordArrays::kElements, min_elements});
}

template <std::size_t N>
constexpr std::array<bool, N> all_required() {
  std::array<bool, N> a{};
  a.fill(true);
  return a;
}

// A whole text holding one value and nothing after it but whitespace.
json::JsonReadResult<std::vector<ManifestOperation>> parse_manifest_operations(
    std::string_view text);
json::JsonReadResult<ManifestOperation> parse_manifest_operation(std::string_view text);
json::JsonReadResult<Kind> parse_kind(std::string_view text);
json::JsonReadResult<ReplicationOperation> parse_replication_operation(std::string_view text);
json::JsonReadResult<ReplicationOperation> parse_legacy_replication_operation(
    std::string_view text);
json::JsonReadResult<ReplicationManifest> parse_replication_manifest(std::string_view text);
json::JsonReadResult<ReplicationManifest> parse_legacy_replication_manifest(std::string_view text);
json::JsonReadResult<ManifestOperation> parse_legacy_manifest_operation(std::string_view text);

}  // namespace oskel::bytes
