#pragma once

// The descriptions of the replication records' JSON forms (json/record_form.h) and the codecs of
// their values, shared by the writers and readers of manifest_json.cc and
// manifest_exchange_json.cc.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "oskel/bytes/store/replication/snapshot/manifest_json.h"
#include "oskel/json/parse_whole.h"
#include "oskel/json/record_form.h"

namespace oskel::bytes::manifest_forms {

using json::field;
using json::field_at;
using json::JsonPullReader;
using json::JsonReadResult;
using json::parse_whole;

// The array form the exchange's records and the older records also take.
inline constexpr json::RecordReading kArrays{json::RecordArrays::kElements};

// The end of a tick as manifests carry it: its start plus its interval, wrapping at 2^128, which
// peers read back into the same interval (the range a store reads stops at the largest key).
inline u128 wire_tick_end(const TickRange& t) { return t.start + t.tick_interval; }

// The older records from the current ones, and the current ones from the older ones with the
// fields those leave out at their fixed values.
inline LegacyIngestBuf to_legacy(const IngestBufSnapshot& b) {
  return LegacyIngestBuf{b.file_id, {b.tick.start, wire_tick_end(b.tick)}, b.order_within_tick};
}
inline IngestBufSnapshot from_legacy(const LegacyIngestBuf& b, std::uint64_t read_head) {
  IngestBufSnapshot s;
  s.file_id = b.id;
  s.tick = TickRange{b.range.start, b.range.end - b.range.start};
  s.order_within_tick = b.order_within_tick;
  s.read_head = read_head;
  s.schema = Schema::Stream;
  return s;
}
inline StableSpanSnapshot legacy_span_snapshot(const FileId& id) {
  StableSpanSnapshot s;
  s.file_id = id;
  s.schema = Schema::Stream;
  return s;
}
inline IndexSetSnapshot from_legacy(const LegacyKind::StableSpanIndexSet& k) {
  IndexSetSnapshot x;
  x.file_id = k.index_set_id;
  x.schema = Schema::Stream;
  x.source = IndexSetSource::stable_span(legacy_span_snapshot(k.span_id));
  return x;
}

// ---- value codecs ------------------------------------------------------------------------------

// A 128-bit value: an integer beyond 2^128 - 1, or one with a minus sign, is out of range.
JsonReadResult<u128> read_u128(JsonPullReader& r);

struct IdCodec {
  void write(std::string& out, const FileId& id) const { append_u128(out, id.to_u128()); }
  JsonReadResult<void> read(JsonPullReader& r, FileId& id) const {
    id = FileId::from_u128(OSKEL_TRY(read_u128(r)));
    return {};
  }
};

struct SchemaCodec {
  void write(std::string& out, Schema schema) const { append_json(out, schema); }
  JsonReadResult<void> read(JsonPullReader& r, Schema& schema) const {
    schema = OSKEL_TRY(read_schema(r));
    return {};
  }
};

// The tick of an ingest buffer as the range it covers.
struct TickCodec {
  void write(std::string& out, const TickRange& t) const {
    append_json_range(out, t.start, wire_tick_end(t));
  }
  JsonReadResult<void> read(JsonPullReader& r, TickRange& t) const {
    const auto [start, end] = OSKEL_TRY(read_json_range(r, "struct Range"));
    // The inverse of the writer's wrapping end, so that every tick reads back unchanged.
    t = TickRange{start, end - start};
    return {};
  }
};

// Key ranges and byte ranges: {"start":..,"end":..}.
struct RangeCodec {
  template <class Tag>
  void write(std::string& out, const KeyRange<Tag>& range) const {
    append_json(out, range);
  }
  void write(std::string& out, const ByteRange& range) const { append_json(out, range); }
  template <class Tag>
  JsonReadResult<void> read(JsonPullReader& r, KeyRange<Tag>& range) const {
    range = OSKEL_TRY(read_key_range<Tag>(r));
    return {};
  }
  JsonReadResult<void> read(JsonPullReader& r, ByteRange& range) const {
    range = OSKEL_TRY(read_byte_range(r));
    return {};
  }
};

inline constexpr json::U64Codec kU64{"u64"};
inline constexpr json::OptionalCodec<json::U64Codec> kOptionU64{{"option"}};

// The record itself, for a field whose codec reads or writes the whole record.
inline constexpr auto kSelf = [](auto& rec) -> auto& { return rec; };

// ---- the snapshot records ----------------------------------------------------------------------

inline constexpr auto kBufForm = json::record_form(
    "struct IngestBufSnapshot", field("id", &IngestBufSnapshot::file_id, IdCodec{}),
    field("schema", &IngestBufSnapshot::schema, SchemaCodec{}),
    field("range", &IngestBufSnapshot::tick, TickCodec{}),
    field("order_within_tick", &IngestBufSnapshot::order_within_tick, kU64),
    field("sequence_recover_min", &IngestBufSnapshot::sequence_recover_min, kOptionU64),
    field("read_head", &IngestBufSnapshot::read_head, kU64));

inline constexpr auto kSpanForm = json::record_form(
    "struct StableSpanSnapshot", field("id", &StableSpanSnapshot::file_id, IdCodec{}),
    field("schema", &StableSpanSnapshot::schema, SchemaCodec{}),
    field("physical_range", &StableSpanSnapshot::physical_range, RangeCodec{}),
    field("physical_count", &StableSpanSnapshot::physical_count, kU64),
    field("logical_range", &StableSpanSnapshot::logical_range, RangeCodec{}),
    field("sequence_recover_max", &StableSpanSnapshot::sequence_recover_max, kOptionU64),
    field("file_size", &StableSpanSnapshot::file_size, kU64));
// The order in which `Kind` writes a stable span's members.
inline constexpr std::array<std::uint8_t, 7> kKindSpanOrder = {0, 6, 1, 2, 4, 5, 3};

inline constexpr auto kColumnsForm = json::record_form(
    "struct ColumnSpanSnapshot", field("id", &ColumnSpanSnapshot::file_id, IdCodec{}),
    field("schema", &ColumnSpanSnapshot::schema, SchemaCodec{}),
    field("logical_range", &ColumnSpanSnapshot::logical_range, RangeCodec{}),
    field("physical_range", &ColumnSpanSnapshot::physical_range, RangeCodec{}),
    field("file_size", &ColumnSpanSnapshot::file_size, kU64));
// The order in which `Kind` writes a column span's members.
inline constexpr std::array<std::uint8_t, 5> kKindColumnsOrder = {0, 4, 1, 2, 3};

// The stable span an index set belongs to, and one member of it.
inline constexpr auto kSpanOf = [](auto& x) -> auto& {
  return std::get<IndexSetSource::StableSpan>(x.source.value).span;
};
template <auto Member>
inline constexpr auto kSpanMember = [](auto& x) -> auto& {
  return kSpanOf(x).*Member;
};

inline constexpr auto kIndexForm =
    json::record_form("struct StableSpanIndexSetSnapshot",
                      field("index_set_id", &IndexSetSnapshot::file_id, IdCodec{}),
                      field("schema", &IndexSetSnapshot::schema, SchemaCodec{}),
                      field_at("span", kSpanOf, json::record_codec(kSpanForm)));

// The index set of `Kind`: its own id and schema, then the span's members with a "span_" prefix.
inline constexpr auto kKindIndexForm = json::record_form(
    "struct variant Kind::StableSpanIndexSet", field("id", &IndexSetSnapshot::file_id, IdCodec{}),
    field("schema", &IndexSetSnapshot::schema, SchemaCodec{}),
    field_at("span_id", kSpanMember<&StableSpanSnapshot::file_id>, IdCodec{}),
    field_at("span_file_size", kSpanMember<&StableSpanSnapshot::file_size>, kU64),
    field_at("span_schema", kSpanMember<&StableSpanSnapshot::schema>, SchemaCodec{}),
    field_at("span_physical_range", kSpanMember<&StableSpanSnapshot::physical_range>, RangeCodec{}),
    field_at("span_logical_range", kSpanMember<&StableSpanSnapshot::logical_range>, RangeCodec{}),
    field_at("span_sequence_recover_max", kSpanMember<&StableSpanSnapshot::sequence_recover_max>,
             kOptionU64),
    field_at("span_physical_count", kSpanMember<&StableSpanSnapshot::physical_count>, kU64));

// ---- the older records -------------------------------------------------------------------------

// The older ingest buffer: its object, or an array of exactly its three values in key order.
inline constexpr auto kLegacyBufForm =
    json::record_form("struct IngestBuf", kArrays, field("id", &LegacyIngestBuf::id, IdCodec{}),
                      field("range", &LegacyIngestBuf::range, RangeCodec{}),
                      field("order_within_tick", &LegacyIngestBuf::order_within_tick, kU64));

// The older stable span of a manifest operation.
inline constexpr auto kLegacySpanForm = json::record_form(
    "struct StableSpan", kArrays, field("id", &StableSpanSnapshot::file_id, IdCodec{}),
    field("physical_range", &StableSpanSnapshot::physical_range, RangeCodec{}),
    field("physical_count", &StableSpanSnapshot::physical_count, kU64),
    field("logical_range", &StableSpanSnapshot::logical_range, RangeCodec{}));

// The older stable span of a `Kind`.
inline constexpr auto kLegacyKindSpanForm = json::record_form(
    "struct variant Kind::StableSpan", field("id", &LegacyKind::StableSpan::id, IdCodec{}),
    field("physical_range", &LegacyKind::StableSpan::physical_range, RangeCodec{}),
    field("logical_range", &LegacyKind::StableSpan::logical_range, RangeCodec{}),
    field("physical_count", &LegacyKind::StableSpan::physical_count, kU64));

inline constexpr auto kLegacyIndexForm = json::record_form(
    "struct StableSpanIndexSet", kArrays,
    field("index_set_id", &LegacyKind::StableSpanIndexSet::index_set_id, IdCodec{}),
    field("span_id", &LegacyKind::StableSpanIndexSet::span_id, IdCodec{}));

// `form` read from its object only.
template <class Form>
constexpr Form object_only(Form form) {
  form.reading = {};
  return form;
}

// ---- the exchange's records --------------------------------------------------------------------

inline constexpr auto kIdentifierForm =
    json::record_form("struct InstanceId", kArrays, field_at("value", kSelf, IdCodec{}));

inline constexpr auto kSnapshotNumberForm = json::record_form(
    "struct SnapshotNumber", kArrays, field("model", &SnapshotNumber::model, kU64),
    field("write_ops", &SnapshotNumber::write_ops, kU64));

// ---- variants ----------------------------------------------------------------------------------

// "struct variant Type::Name" for each name of a variant list.
template <std::size_t N>
std::array<std::string, N> variant_descriptions(std::string_view type,
                                                const std::array<std::string_view, N>& names) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = "struct variant " + std::string(type) + "::" + std::string(names[i]);
  }
  return out;
}

// Reads the object of one variant of `names`: `payload(index, description)` reads its value.
template <std::size_t N, class F>
auto read_variant(JsonPullReader& r, const std::array<std::string_view, N>& names,
                  const std::array<std::string, N>& descriptions, F&& payload)
    -> decltype(payload(std::size_t{}, std::string_view{})) {
  const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(names));
  OSKEL_TRY(r.expect_payload(head, descriptions[head.index]));
  auto value = OSKEL_TRY(payload(head.index, descriptions[head.index]));
  OSKEL_TRY(r.end_variant(head));
  return value;
}

}  // namespace oskel::bytes::manifest_forms
