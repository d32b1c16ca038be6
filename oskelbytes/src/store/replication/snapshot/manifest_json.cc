#include "oskel/bytes/store/replication/snapshot/manifest_json.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "oskel/json/escape.h"
#include "oskel/json/object_writer.h"

#include "oskel/json/object_fields.h"
#include "oskel/std/error.h"
#include "oskel/std/overload.h"

namespace oskel::bytes {

using json::JsonPullReader;
using json::JsonReadError;
using json::JsonReadErrorKind;
using json::JsonReadResult;
using json::JsonValueKind;

namespace {

// The end of a tick as manifests carry it: its start plus its interval, wrapping at 2^128, which
// peers read back into the same interval (the range a store reads stops at the largest key).
u128 wire_tick_end(const TickRange& t) { return t.start + t.tick_interval; }

// ---- writing -----------------------------------------------------------------------------------

// The members of one object, with the manifest's value forms.
class ObjectWriter : public json::ObjectWriter {
 public:
  using json::ObjectWriter::ObjectWriter;
  void number(std::string_view name, u128 v) { append_u128(key(name), v); }
  void id(std::string_view name, const FileId& id) { number(name, id.to_u128()); }
  void optional(std::string_view name, const std::optional<std::uint64_t>& v) {
    if (v) {
      number(name, *v);
    } else {
      key(name) += "null";
    }
  }
  void schema(std::string_view name, Schema s) { append_json(key(name), s); }
  template <class T>
  void record(std::string_view name, const T& value) {
    append_json(key(name), value);
  }
};

// `{"Name":` ... `}`: the object of one variant.
class VariantWriter {
 public:
  VariantWriter(std::string& out, std::string_view name) : out_(out) {
    out_ += "{\"";
    out_ += name;
    out_ += "\":";
  }
  ~VariantWriter() { out_ += '}'; }
  VariantWriter(const VariantWriter&) = delete;
  VariantWriter& operator=(const VariantWriter&) = delete;

 private:
  std::string& out_;
};

// ---- reading -----------------------------------------------------------------------------------

// A 128-bit value: an integer beyond 2^128 - 1, or one with a minus sign, is out of range.
JsonReadResult<u128> read_u128(JsonPullReader& r) {
  OSKEL_TRY(r.peek_kind());
  const std::size_t at = r.offset();
  auto v = r.expect_u128("u128");
  if (v) return *v;
  const std::string_view text = r.text().substr(at);
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const bool integer =
      i > digits && (i == text.size() || (text[i] != '.' && text[i] != 'e' && text[i] != 'E'));
  if (integer) {
    return std::unexpected(r.error_at(at, JsonReadErrorKind::InvalidValue, "number out of range"));
  }
  return std::unexpected(std::move(v.error()));
}

JsonReadResult<FileId> read_file_id(JsonPullReader& r) {
  return FileId::from_u128(OSKEL_TRY(read_u128(r)));
}

JsonReadResult<std::uint64_t> read_u64(JsonPullReader& r) { return r.expect_u64("u64"); }

JsonReadResult<std::optional<std::uint64_t>> read_optional_u64(JsonPullReader& r) {
  if (OSKEL_TRY(r.peek_kind()) == JsonValueKind::Null) {
    OSKEL_TRY(r.expect_null("option"));
    return std::optional<std::uint64_t>();
  }
  return std::optional<std::uint64_t>(OSKEL_TRY(r.expect_u64("option")));
}

// Reads an object whose members are named in `names`: `field(i)` reads the value of member i.
// Every member is required.
template <std::size_t N, class F>
JsonReadResult<void> read_members(JsonPullReader& r, std::string_view expected,
                                  const std::array<std::string_view, N>& names, F&& field) {
  return json::read_object_fields(r, expected, std::span<const std::string_view>(names),
                                  std::forward<F>(field));
}

// ---- the records -------------------------------------------------------------------------------

void write_ingest_buf(std::string& out, const IngestBufSnapshot& b) {
  ObjectWriter w(out);
  w.id("id", b.file_id);
  w.schema("schema", b.schema);
  // The tick as the range it covers.
  append_json_range(w.key("range"), b.tick.start, wire_tick_end(b.tick));
  w.number("order_within_tick", b.order_within_tick);
  w.optional("sequence_recover_min", b.sequence_recover_min);
  w.number("read_head", b.read_head);
}

JsonReadResult<IngestBufSnapshot> read_ingest_buf(JsonPullReader& r, std::string_view expected) {
  static constexpr std::array<std::string_view, 6> kKeys = {
      "id", "schema", "range", "order_within_tick", "sequence_recover_min", "read_head"};
  IngestBufSnapshot b;
  OSKEL_TRY(read_members(r, expected, kKeys, [&](std::size_t i) -> JsonReadResult<void> {
    switch (i) {
      case 0: b.file_id = OSKEL_TRY(read_file_id(r)); break;
      case 1: b.schema = OSKEL_TRY(read_schema(r)); break;
      case 2: {
        const auto [start, end] = OSKEL_TRY(read_json_range(r, "struct Range"));
        // The inverse of the writer's wrapping end, so that every tick reads back unchanged.
        b.tick = TickRange{start, end - start};
        break;
      }
      case 3: b.order_within_tick = OSKEL_TRY(read_u64(r)); break;
      case 4: b.sequence_recover_min = OSKEL_TRY(read_optional_u64(r)); break;
      default: b.read_head = OSKEL_TRY(read_u64(r)); break;
    }
    return {};
  }));
  return b;
}

// The members of a stable span in the snapshot record's order, or in the order of `Kind`.
enum class SpanOrder { Snapshot, Kind };

void write_stable_span(std::string& out, const StableSpanSnapshot& s, SpanOrder order) {
  ObjectWriter w(out);
  w.id("id", s.file_id);
  if (order == SpanOrder::Snapshot) {
    w.schema("schema", s.schema);
    w.record("physical_range", s.physical_range);
    w.number("physical_count", s.physical_count);
    w.record("logical_range", s.logical_range);
    w.optional("sequence_recover_max", s.sequence_recover_max);
    w.number("file_size", s.file_size);
  } else {
    w.number("file_size", s.file_size);
    w.schema("schema", s.schema);
    w.record("physical_range", s.physical_range);
    w.record("logical_range", s.logical_range);
    w.optional("sequence_recover_max", s.sequence_recover_max);
    w.number("physical_count", s.physical_count);
  }
}

JsonReadResult<StableSpanSnapshot> read_stable_span(JsonPullReader& r, std::string_view expected) {
  static constexpr std::array<std::string_view, 7> kKeys = {"id",
                                                            "schema",
                                                            "physical_range",
                                                            "physical_count",
                                                            "logical_range",
                                                            "sequence_recover_max",
                                                            "file_size"};
  StableSpanSnapshot s;
  OSKEL_TRY(read_members(r, expected, kKeys, [&](std::size_t i) -> JsonReadResult<void> {
    switch (i) {
      case 0: s.file_id = OSKEL_TRY(read_file_id(r)); break;
      case 1: s.schema = OSKEL_TRY(read_schema(r)); break;
      case 2: s.physical_range = OSKEL_TRY(read_key_range<StableSpanPhysicalTag>(r)); break;
      case 3: s.physical_count = OSKEL_TRY(read_u64(r)); break;
      case 4: s.logical_range = OSKEL_TRY(read_key_range<StableSpanLogicalTag>(r)); break;
      case 5: s.sequence_recover_max = OSKEL_TRY(read_optional_u64(r)); break;
      default: s.file_size = OSKEL_TRY(read_u64(r)); break;
    }
    return {};
  }));
  return s;
}

void write_column_span(std::string& out, const ColumnSpanSnapshot& s, SpanOrder order) {
  ObjectWriter w(out);
  w.id("id", s.file_id);
  if (order == SpanOrder::Snapshot) {
    w.schema("schema", s.schema);
  } else {
    w.number("file_size", s.file_size);
    w.schema("schema", s.schema);
  }
  w.record("logical_range", s.logical_range);
  w.record("physical_range", s.physical_range);
  if (order == SpanOrder::Snapshot) w.number("file_size", s.file_size);
}

JsonReadResult<ColumnSpanSnapshot> read_column_span(JsonPullReader& r, std::string_view expected) {
  static constexpr std::array<std::string_view, 5> kKeys = {"id", "schema", "logical_range",
                                                            "physical_range", "file_size"};
  ColumnSpanSnapshot s;
  OSKEL_TRY(read_members(r, expected, kKeys, [&](std::size_t i) -> JsonReadResult<void> {
    switch (i) {
      case 0: s.file_id = OSKEL_TRY(read_file_id(r)); break;
      case 1: s.schema = OSKEL_TRY(read_schema(r)); break;
      case 2: s.logical_range = OSKEL_TRY(read_key_range<ColumnSpanLogicalTag>(r)); break;
      case 3: s.physical_range = OSKEL_TRY(read_key_range<ColumnSpanPhysicalTag>(r)); break;
      default: s.file_size = OSKEL_TRY(read_u64(r)); break;
    }
    return {};
  }));
  return s;
}

JsonReadResult<IndexSetSnapshot> read_index_set(JsonPullReader& r, std::string_view expected) {
  static constexpr std::array<std::string_view, 3> kKeys = {"index_set_id", "schema", "span"};
  IndexSetSnapshot x;
  OSKEL_TRY(read_members(r, expected, kKeys, [&](std::size_t i) -> JsonReadResult<void> {
    switch (i) {
      case 0: x.file_id = OSKEL_TRY(read_file_id(r)); break;
      case 1: x.schema = OSKEL_TRY(read_schema(r)); break;
      default:
        x.source = IndexSetSource::stable_span(
            OSKEL_TRY(read_stable_span(r, "struct StableSpanSnapshot")));
        break;
    }
    return {};
  }));
  return x;
}

// The index set of `Kind`: its own id and schema, then the span's fields with a "span_" prefix.
void write_kind_index_set(std::string& out, const IndexSetSnapshot& x) {
  const StableSpanSnapshot& s = x.source.span();
  ObjectWriter w(out);
  w.id("id", x.file_id);
  w.schema("schema", x.schema);
  w.id("span_id", s.file_id);
  w.number("span_file_size", s.file_size);
  w.schema("span_schema", s.schema);
  w.record("span_physical_range", s.physical_range);
  w.record("span_logical_range", s.logical_range);
  w.optional("span_sequence_recover_max", s.sequence_recover_max);
  w.number("span_physical_count", s.physical_count);
}

JsonReadResult<IndexSetSnapshot> read_kind_index_set(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 9> kKeys = {"id",
                                                            "schema",
                                                            "span_id",
                                                            "span_file_size",
                                                            "span_schema",
                                                            "span_physical_range",
                                                            "span_logical_range",
                                                            "span_sequence_recover_max",
                                                            "span_physical_count"};
  IndexSetSnapshot x;
  StableSpanSnapshot s;
  OSKEL_TRY(read_members(r, "struct variant Kind::StableSpanIndexSet", kKeys,
                         [&](std::size_t i) -> JsonReadResult<void> {
                           switch (i) {
                             case 0: x.file_id = OSKEL_TRY(read_file_id(r)); break;
                             case 1: x.schema = OSKEL_TRY(read_schema(r)); break;
                             case 2: s.file_id = OSKEL_TRY(read_file_id(r)); break;
                             case 3: s.file_size = OSKEL_TRY(read_u64(r)); break;
                             case 4: s.schema = OSKEL_TRY(read_schema(r)); break;
                             case 5:
                               s.physical_range =
                                   OSKEL_TRY(read_key_range<StableSpanPhysicalTag>(r));
                               break;
                             case 6:
                               s.logical_range = OSKEL_TRY(read_key_range<StableSpanLogicalTag>(r));
                               break;
                             case 7:
                               s.sequence_recover_max = OSKEL_TRY(read_optional_u64(r));
                               break;
                             default: s.physical_count = OSKEL_TRY(read_u64(r)); break;
                           }
                           return {};
                         }));
  x.source = IndexSetSource::stable_span(std::move(s));
  return x;
}

// The older ingest buffer record: its object, or (when `array_form`) also an array of exactly its
// three values in key order.
JsonReadResult<LegacyIngestBuf> read_legacy_buf(JsonPullReader& r, std::string_view expected,
                                                bool array_form) {
  LegacyIngestBuf b;
  auto field = [&](std::size_t i) -> JsonReadResult<void> {
    switch (i) {
      case 0: b.id = OSKEL_TRY(read_file_id(r)); break;
      case 1: b.range = OSKEL_TRY(read_key_range<LegacyRangeTag>(r)); break;
      default: b.order_within_tick = OSKEL_TRY(read_u64(r)); break;
    }
    return {};
  };
  if (array_form && OSKEL_TRY(r.peek_kind()) == JsonValueKind::Array) {
    OSKEL_TRY(r.expect_array_begin(expected));
    for (std::size_t i = 0; i < 3; ++i) {
      OSKEL_TRY(r.expect_element(i, 3, expected));
      OSKEL_TRY(field(i));
    }
    OSKEL_TRY(r.expect_array_end());
    return b;
  }
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "range", "order_within_tick"};
  OSKEL_TRY(read_members(r, expected, kKeys, field));
  return b;
}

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

const std::array<std::string, 11>& operation_descriptions() {
  static const auto d = variant_descriptions("ManifestOperation", ManifestOperation::kNames);
  return d;
}
const std::array<std::string, 4>& kind_descriptions() {
  static const auto d = variant_descriptions("Kind", Kind::kNames);
  return d;
}
const std::array<std::string, 3>& legacy_kind_descriptions() {
  static const auto d = variant_descriptions("Kind", LegacyKind::kNames);
  return d;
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

using MO = ManifestOperation;

// The payload of one manifest operation: an object of the variant's fields.
JsonReadResult<MO> read_operation_payload(JsonPullReader& r, std::size_t index,
                                          std::string_view expected) {
  constexpr std::string_view kBuf = "struct IngestBufSnapshot";
  constexpr std::string_view kSpan = "struct StableSpanSnapshot";
  constexpr std::string_view kIndex = "struct StableSpanIndexSetSnapshot";
  constexpr std::string_view kColumns = "struct ColumnSpanSnapshot";
  // The records of a variant with one field.
  std::optional<IngestBufSnapshot> buf;
  std::optional<StableSpanSnapshot> span;
  std::optional<IndexSetSnapshot> index_set;
  std::optional<ColumnSpanSnapshot> columns;
  std::uint64_t src_len = 0;
  ByteRange bytes;
  std::pair<u128, u128> range;
  auto one = [&](std::string_view key, auto read) -> JsonReadResult<void> {
    const std::array<std::string_view, 1> keys = {key};
    return read_members(r, expected, keys, [&](std::size_t) { return read(); });
  };
  auto two = [&](std::string_view k0, auto read0, std::string_view k1,
                 auto read1) -> JsonReadResult<void> {
    const std::array<std::string_view, 2> keys = {k0, k1};
    return read_members(r, expected, keys,
                        [&](std::size_t i) { return i == 0 ? read0() : read1(); });
  };
  auto buf_field = [&]() -> JsonReadResult<void> {
    buf = OSKEL_TRY(read_ingest_buf(r, kBuf));
    return {};
  };
  auto span_field = [&]() -> JsonReadResult<void> {
    span = OSKEL_TRY(read_stable_span(r, kSpan));
    return {};
  };
  auto index_field = [&]() -> JsonReadResult<void> {
    index_set = OSKEL_TRY(read_index_set(r, kIndex));
    return {};
  };
  auto columns_field = [&]() -> JsonReadResult<void> {
    columns = OSKEL_TRY(read_column_span(r, kColumns));
    return {};
  };
  auto range_field = [&]() -> JsonReadResult<void> {
    range = OSKEL_TRY(read_json_range(r, "struct Range"));
    return {};
  };
  switch (index) {
    case 0:
      OSKEL_TRY(two("buf", buf_field, "src_len", [&]() -> JsonReadResult<void> {
        src_len = OSKEL_TRY(read_u64(r));
        return {};
      }));
      return MO::CreateIngestBuf{std::move(*buf), src_len};
    case 1:
      OSKEL_TRY(two("buf", buf_field, "range", [&]() -> JsonReadResult<void> {
        bytes = OSKEL_TRY(read_byte_range(r));
        return {};
      }));
      return MO::AppendIngestBuf{std::move(*buf), bytes};
    case 2: OSKEL_TRY(one("buf", buf_field)); return MO::DeleteIngestBuf{std::move(*buf)};
    case 3: OSKEL_TRY(one("span", span_field)); return MO::CreateStableSpan{std::move(*span)};
    case 4:
      OSKEL_TRY(two("span", span_field, "range", range_field));
      return MO::ShrinkStableSpan{std::move(*span), {range.first, range.second}};
    case 5: OSKEL_TRY(one("span", span_field)); return MO::DeleteStableSpan{std::move(*span)};
    case 6:
      OSKEL_TRY(one("index", index_field));
      return MO::CreateStableSpanIndexSet{std::move(*index_set)};
    case 7:
      OSKEL_TRY(one("index", index_field));
      return MO::DeleteStableSpanIndexSet{std::move(*index_set)};
    case 8: OSKEL_TRY(one("span", columns_field)); return MO::CreateColumnSpan{std::move(*columns)};
    case 9:
      OSKEL_TRY(two("span", columns_field, "range", range_field));
      return MO::ShrinkColumnSpan{std::move(*columns), {range.first, range.second}};
    default:
      OSKEL_TRY(one("span", columns_field));
      return MO::DeleteColumnSpan{std::move(*columns)};
  }
}

template <class T, class F>
JsonReadResult<T> parse_whole(std::string_view text, F&& read) {
  JsonPullReader r(text);
  T value = OSKEL_TRY(read(r));
  OSKEL_TRY(r.expect_end());
  return value;
}

}  // namespace

// ---- writing -----------------------------------------------------------------------------------

void append_json(std::string& out, Schema schema) {
  // 1, 2, 3 on the wire for the in-memory 0, 1, 2.
  out += static_cast<char>('1' + static_cast<int>(schema));
}

void append_json_range(std::string& out, u128 start, u128 end) {
  out += "{\"start\":";
  append_u128(out, start);
  out += ",\"end\":";
  append_u128(out, end);
  out += '}';
}

void append_json(std::string& out, const ByteRange& range) {
  append_json_range(out, range.start, range.end);
}

void append_json(std::string& out, const IngestBufSnapshot& buf) { write_ingest_buf(out, buf); }

void append_json(std::string& out, const StableSpanSnapshot& span) {
  write_stable_span(out, span, SpanOrder::Snapshot);
}

void append_json(std::string& out, const IndexSetSnapshot& index) {
  ObjectWriter w(out);
  w.id("index_set_id", index.file_id);
  w.schema("schema", index.schema);
  w.record("span", index.source.span());
}

void append_json(std::string& out, const ColumnSpanSnapshot& span) {
  write_column_span(out, span, SpanOrder::Snapshot);
}

void append_json(std::string& out, const ManifestOperation& op) {
  VariantWriter v(out, op.name());
  ObjectWriter w(out);
  std::visit(Overload{
                 [&](const MO::CreateIngestBuf& o) {
                   w.record("buf", o.buf);
                   w.number("src_len", o.src_len);
                 },
                 [&](const MO::AppendIngestBuf& o) {
                   w.record("buf", o.buf);
                   w.record("range", o.range);
                 },
                 [&](const MO::DeleteIngestBuf& o) { w.record("buf", o.buf); },
                 [&](const MO::CreateStableSpan& o) { w.record("span", o.span); },
                 [&](const MO::ShrinkStableSpan& o) {
                   w.record("span", o.span);
                   w.record("range", o.range);
                 },
                 [&](const MO::DeleteStableSpan& o) { w.record("span", o.span); },
                 [&](const MO::CreateStableSpanIndexSet& o) { w.record("index", o.index); },
                 [&](const MO::DeleteStableSpanIndexSet& o) { w.record("index", o.index); },
                 [&](const MO::CreateColumnSpan& o) { w.record("span", o.span); },
                 [&](const MO::ShrinkColumnSpan& o) {
                   w.record("span", o.span);
                   w.record("range", o.range);
                 },
                 [&](const MO::DeleteColumnSpan& o) { w.record("span", o.span); },
             },
             op.value);
}

void append_json(std::string& out, std::span<const ManifestOperation> ops) {
  out += '[';
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i) out += ',';
    append_json(out, ops[i]);
  }
  out += ']';
}

void append_json(std::string& out, const Kind& kind) {
  VariantWriter v(out, kind.name());
  std::visit(
      Overload{
          [&](const Kind::IngestBuf& k) { write_ingest_buf(out, k.buf); },
          [&](const Kind::StableSpan& k) { write_stable_span(out, k.span, SpanOrder::Kind); },
          [&](const Kind::StableSpanIndexSet& k) { write_kind_index_set(out, k.index); },
          [&](const Kind::ColumnSpan& k) { write_column_span(out, k.span, SpanOrder::Kind); },
      },
      kind.value);
}

void append_json(std::string& out, const LegacyIngestBuf& buf) {
  ObjectWriter w(out);
  w.id("id", buf.id);
  w.record("range", buf.range);
  w.number("order_within_tick", buf.order_within_tick);
}

void append_json(std::string& out, const LegacyKind& kind) {
  VariantWriter v(out, kind.name());
  std::visit(Overload{
                 [&](const LegacyKind::IngestBuf& k) { append_json(out, k.buf); },
                 [&](const LegacyKind::StableSpan& k) {
                   ObjectWriter w(out);
                   w.id("id", k.id);
                   w.record("physical_range", k.physical_range);
                   w.record("logical_range", k.logical_range);
                   w.number("physical_count", k.physical_count);
                 },
                 [&](const LegacyKind::StableSpanIndexSet& k) {
                   ObjectWriter w(out);
                   w.id("index_set_id", k.index_set_id);
                   w.id("span_id", k.span_id);
                 },
             },
             kind.value);
}

void append_legacy_manifest_operation_head(std::string& out, LegacyManifestOperationName name) {
  out += "{\"";
  out += kLegacyManifestOperationNames[static_cast<std::size_t>(name)];
  out += "\":";
}

// ---- reading -----------------------------------------------------------------------------------

JsonReadResult<Schema> read_schema(JsonPullReader& r) {
  OSKEL_TRY(r.peek_kind());
  const std::size_t at = r.offset();
  const std::uint64_t v = OSKEL_TRY(r.expect_u64(kSchemaExpectation));
  if (v < 1 || v > 3) {
    return std::unexpected(r.error_at(at, JsonReadErrorKind::InvalidValue,
                                      "invalid value: integer `" + std::to_string(v) +
                                          "`, expected " + std::string(kSchemaExpectation)));
  }
  return static_cast<Schema>(v - 1);
}

namespace {

// A range: {"start": .., "end": ..} with nothing else, or [start, end].
template <class T, class ReadBound>
JsonReadResult<std::pair<T, T>> read_range(JsonPullReader& r, std::string_view expected,
                                           ReadBound&& bound) {
  std::pair<T, T> range{};
  if (OSKEL_TRY(r.peek_kind()) == JsonValueKind::Array) {
    OSKEL_TRY(r.expect_array_begin(expected));
    OSKEL_TRY(r.expect_element(0, 2, expected));
    range.first = OSKEL_TRY(bound(r));
    OSKEL_TRY(r.expect_element(1, 2, expected));
    range.second = OSKEL_TRY(bound(r));
    OSKEL_TRY(r.expect_array_end());
    return range;
  }
  OSKEL_TRY(r.expect_object_begin(expected));
  std::array<bool, 2> seen{};
  for (;;) {
    std::optional<std::string> member = OSKEL_TRY(r.next_member());
    if (!member) break;
    std::size_t i = 0;
    if (*member == "start") {
      i = 0;
    } else if (*member == "end") {
      i = 1;
    } else {
      return std::unexpected(
          r.error_at(r.offset(), JsonReadErrorKind::InvalidValue,
                     "unknown field `" + *member + "`, expected `start` or `end`"));
    }
    OSKEL_TRY(r.peek_kind());
    if (seen[i]) {
      return std::unexpected(r.error_at(r.offset(), JsonReadErrorKind::DuplicateField,
                                        "duplicate field `" + *member + "`"));
    }
    seen[i] = true;
    (i == 0 ? range.first : range.second) = OSKEL_TRY(bound(r));
  }
  const std::size_t close = r.offset() - 1;
  for (std::size_t i = 0; i < 2; ++i) {
    if (!seen[i]) {
      return std::unexpected(
          r.error_at(close, JsonReadErrorKind::MissingField,
                     std::string("missing field `") + (i == 0 ? "start" : "end") + "`"));
    }
  }
  return range;
}

}  // namespace

JsonReadResult<std::pair<u128, u128>> read_json_range(JsonPullReader& r,
                                                      std::string_view expected) {
  return read_range<u128>(r, expected, [](JsonPullReader& rr) { return read_u128(rr); });
}

JsonReadResult<ByteRange> read_byte_range(JsonPullReader& r) {
  const auto [start, end] = OSKEL_TRY(read_range<std::uint64_t>(
      r, "struct Range", [](JsonPullReader& rr) { return read_u64(rr); }));
  return ByteRange{start, end};
}

JsonReadResult<IngestBufSnapshot> read_ingest_buf_snapshot(JsonPullReader& r) {
  return read_ingest_buf(r, "struct IngestBufSnapshot");
}

JsonReadResult<StableSpanSnapshot> read_stable_span_snapshot(JsonPullReader& r) {
  return read_stable_span(r, "struct StableSpanSnapshot");
}

JsonReadResult<IndexSetSnapshot> read_index_set_snapshot(JsonPullReader& r) {
  return read_index_set(r, "struct StableSpanIndexSetSnapshot");
}

JsonReadResult<ColumnSpanSnapshot> read_column_span_snapshot(JsonPullReader& r) {
  return read_column_span(r, "struct ColumnSpanSnapshot");
}

JsonReadResult<ManifestOperation> read_manifest_operation(JsonPullReader& r) {
  return read_variant(r, ManifestOperation::kNames, operation_descriptions(),
                      [&](std::size_t index, std::string_view expected) {
                        return read_operation_payload(r, index, expected);
                      });
}

JsonReadResult<std::vector<ManifestOperation>> read_manifest_operations(JsonPullReader& r) {
  OSKEL_TRY(r.expect_array_begin("a sequence"));
  std::vector<ManifestOperation> ops;
  while (OSKEL_TRY(r.next_element())) ops.push_back(OSKEL_TRY(read_manifest_operation(r)));
  return ops;
}

JsonReadResult<Kind> read_kind(JsonPullReader& r) {
  return read_variant(r, Kind::kNames, kind_descriptions(),
                      [&](std::size_t index, std::string_view expected) -> JsonReadResult<Kind> {
                        switch (index) {
                          case 0: return Kind::IngestBuf{OSKEL_TRY(read_ingest_buf(r, expected))};
                          case 1: return Kind::StableSpan{OSKEL_TRY(read_stable_span(r, expected))};
                          case 2:
                            return Kind::StableSpanIndexSet{OSKEL_TRY(read_kind_index_set(r))};
                          default:
                            return Kind::ColumnSpan{OSKEL_TRY(read_column_span(r, expected))};
                        }
                      });
}

JsonReadResult<LegacyIngestBuf> read_legacy_ingest_buf(JsonPullReader& r) {
  return read_legacy_buf(r, "struct IngestBuf", /*array_form=*/true);
}

JsonReadResult<LegacyKind> read_legacy_kind(JsonPullReader& r) {
  return read_variant(
      r, LegacyKind::kNames, legacy_kind_descriptions(),
      [&](std::size_t index, std::string_view expected) -> JsonReadResult<LegacyKind> {
        switch (index) {
          case 0: return LegacyKind::IngestBuf{OSKEL_TRY(read_legacy_buf(r, expected, false))};
          case 1: {
            static constexpr std::array<std::string_view, 4> kKeys = {
                "id", "physical_range", "logical_range", "physical_count"};
            LegacyKind::StableSpan s;
            OSKEL_TRY(read_members(r, expected, kKeys, [&](std::size_t i) -> JsonReadResult<void> {
              switch (i) {
                case 0: s.id = OSKEL_TRY(read_file_id(r)); break;
                case 1:
                  s.physical_range = OSKEL_TRY(read_key_range<StableSpanPhysicalTag>(r));
                  break;
                case 2: s.logical_range = OSKEL_TRY(read_key_range<StableSpanLogicalTag>(r)); break;
                default: s.physical_count = OSKEL_TRY(read_u64(r)); break;
              }
              return {};
            }));
            return s;
          }
          default: {
            static constexpr std::array<std::string_view, 2> kKeys = {"index_set_id", "span_id"};
            LegacyKind::StableSpanIndexSet x;
            OSKEL_TRY(read_members(r, expected, kKeys, [&](std::size_t i) -> JsonReadResult<void> {
              (i == 0 ? x.index_set_id : x.span_id) = OSKEL_TRY(read_file_id(r));
              return {};
            }));
            return x;
          }
        }
      });
}

JsonReadResult<std::pair<LegacyManifestOperationName, json::JsonVariantHead>>
begin_legacy_manifest_operation(JsonPullReader& r) {
  const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kLegacyManifestOperationNames));
  return std::pair{static_cast<LegacyManifestOperationName>(head.index), head};
}

JsonReadResult<std::vector<ManifestOperation>> parse_manifest_operations(std::string_view text) {
  return parse_whole<std::vector<ManifestOperation>>(
      text, [](JsonPullReader& r) { return read_manifest_operations(r); });
}

JsonReadResult<ManifestOperation> parse_manifest_operation(std::string_view text) {
  return parse_whole<ManifestOperation>(
      text, [](JsonPullReader& r) { return read_manifest_operation(r); });
}

JsonReadResult<Kind> parse_kind(std::string_view text) {
  return parse_whole<Kind>(text, [](JsonPullReader& r) { return read_kind(r); });
}

// ---- the exchange's records ----------------------------------------------------------------------

namespace {

void write_params(std::string& out, const std::vector<ManifestParam>& params) {
  // A later entry of the same name replaces an earlier one.
  std::vector<std::pair<std::string_view, std::string_view>> map;
  for (const ManifestParam& p : params) {
    auto it = std::find_if(map.begin(), map.end(),
                           [&](const auto& e) { return e.first == p.name.view(); });
    if (it != map.end()) {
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

Result<void, ReplicationWireError> write_manifest(std::string& out, const ReplicationManifest& m,
                                                  bool legacy) {
  // Written aside first: a refused operation leaves `out` as it was.
  std::string text;
  {
    ObjectWriter w(text);
    w.key("is_full_sync") += m.is_full_sync ? "true" : "false";
    if (legacy) json::append_json_string(kReplicationManifestVersion, w.key("version"));
    if (m.from_snapshot) {
      append_json(w.key("from_snapshot"), *m.from_snapshot);
    } else {
      w.key("from_snapshot") += "null";
    }
    append_json_identifier(w.key("replication_group"),
                           FileId::from_u128(m.replication_group.value));
    w.number("cluster_generation", m.cluster_generation);
    w.number("max_ingest_buf_ordering", m.max_ingest_buf_ordering);
    append_json_identifier(w.key("leader"), m.leader);
    append_json(w.key("to_snapshot"), m.to_snapshot);
    write_params(w.key("params"), m.params);
    std::string& ops = w.key("ops");
    ops += '[';
    bool first = true;
    const auto [front, back] = m.ops.as_slices();
    for (const auto part : {front, back}) {
      for (const std::optional<ManifestOperation>& op : part) {
        if (!op) continue;
        if (!first) ops += ',';
        first = false;
        if (legacy) {
          OSKEL_TRY(append_legacy_json(ops, *op));
        } else {
          append_json(ops, *op);
        }
      }
    }
    ops += ']';
  }
  out += text;
  return {};
}

// ---- the older shapes ----

using LMO = LegacyManifestOperationName;

ReplicationWireError column_spans_unsupported() {
  return ReplicationWireError(ReplicationWireError::Kind::ColumnSpansUnsupported);
}

void write_legacy_buf(std::string& out, const IngestBufSnapshot& b) {
  ObjectWriter w(out);
  w.id("id", b.file_id);
  append_json_range(w.key("range"), b.tick.start, wire_tick_end(b.tick));
  w.number("order_within_tick", b.order_within_tick);
}

void write_legacy_span(std::string& out, const StableSpanSnapshot& s) {
  ObjectWriter w(out);
  w.id("id", s.file_id);
  w.record("physical_range", s.physical_range);
  w.number("physical_count", s.physical_count);
  w.record("logical_range", s.logical_range);
}

void write_legacy_index(std::string& out, const IndexSetSnapshot& x) {
  ObjectWriter w(out);
  w.id("index_set_id", x.file_id);
  w.id("span_id", x.source.span().file_id);
}

std::optional<LegacyKind> legacy_kind_of(const Kind& kind) {
  return std::visit(
      Overload{
          [](const Kind::IngestBuf& k) -> std::optional<LegacyKind> {
            return LegacyKind::IngestBuf{
                LegacyIngestBuf{k.buf.file_id,
                                {k.buf.tick.start, wire_tick_end(k.buf.tick)},
                                k.buf.order_within_tick}};
          },
          [](const Kind::StableSpan& k) -> std::optional<LegacyKind> {
            return LegacyKind::StableSpan{k.span.file_id, k.span.physical_range,
                                          k.span.logical_range, k.span.physical_count};
          },
          [](const Kind::StableSpanIndexSet& k) -> std::optional<LegacyKind> {
            return LegacyKind::StableSpanIndexSet{k.index.file_id, k.index.source.span().file_id};
          },
          [](const Kind::ColumnSpan&) -> std::optional<LegacyKind> { return std::nullopt; },
      },
      kind.value);
}

// The records the older forms leave out, filled with their fixed values.
IngestBufSnapshot from_legacy(const LegacyIngestBuf& b, std::uint64_t read_head) {
  IngestBufSnapshot s;
  s.file_id = b.id;
  s.tick = TickRange{b.range.start, b.range.end - b.range.start};
  s.order_within_tick = b.order_within_tick;
  s.read_head = read_head;
  s.schema = Schema::Stream;
  return s;
}

StableSpanSnapshot legacy_span_snapshot(const FileId& id) {
  StableSpanSnapshot s;
  s.file_id = id;
  s.schema = Schema::Stream;
  return s;
}

Kind from_legacy(const LegacyKind& kind) {
  return std::visit(Overload{
                        [](const LegacyKind::IngestBuf& k) -> Kind {
                          return Kind::IngestBuf{from_legacy(k.buf, 0)};
                        },
                        [](const LegacyKind::StableSpan& k) -> Kind {
                          StableSpanSnapshot s = legacy_span_snapshot(k.id);
                          s.physical_range = k.physical_range;
                          s.logical_range = k.logical_range;
                          s.physical_count = k.physical_count;
                          return Kind::StableSpan{std::move(s)};
                        },
                        [](const LegacyKind::StableSpanIndexSet& k) -> Kind {
                          IndexSetSnapshot x;
                          x.file_id = k.index_set_id;
                          x.schema = Schema::Stream;
                          x.source = IndexSetSource::stable_span(legacy_span_snapshot(k.span_id));
                          return Kind::StableSpanIndexSet{std::move(x)};
                        },
                    },
                    kind.value);
}

JsonReadResult<LegacyIngestBuf> read_legacy_buf_checked(JsonPullReader& r,
                                                        std::string_view expected) {
  // As in the current form, an end below the start is the tick's end wrapping at 2^128.
  return read_legacy_buf(r, expected, true);
}

JsonReadResult<StableSpanSnapshot> read_legacy_span(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 4> kKeys = {"id", "physical_range",
                                                            "physical_count", "logical_range"};
  StableSpanSnapshot s = legacy_span_snapshot(FileId{});
  OSKEL_TRY(read_record(
      r, "struct StableSpan", kKeys, all_required<4>(), [&](std::size_t i) -> JsonReadResult<void> {
        switch (i) {
          case 0: s.file_id = OSKEL_TRY(read_file_id(r)); break;
          case 1: s.physical_range = OSKEL_TRY(read_key_range<StableSpanPhysicalTag>(r)); break;
          case 2: s.physical_count = OSKEL_TRY(read_u64(r)); break;
          default: s.logical_range = OSKEL_TRY(read_key_range<StableSpanLogicalTag>(r)); break;
        }
        return {};
      }));
  return s;
}

JsonReadResult<IndexSetSnapshot> read_legacy_index(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 2> kKeys = {"index_set_id", "span_id"};
  FileId index_id;
  FileId span_id;
  OSKEL_TRY(read_record(r, "struct StableSpanIndexSet", kKeys, all_required<2>(),
                        [&](std::size_t i) -> JsonReadResult<void> {
                          (i == 0 ? index_id : span_id) = OSKEL_TRY(read_file_id(r));
                          return {};
                        }));
  IndexSetSnapshot x;
  x.file_id = index_id;
  x.schema = Schema::Stream;
  x.source = IndexSetSource::stable_span(legacy_span_snapshot(span_id));
  return x;
}

const std::array<std::string, 9>& legacy_operation_descriptions() {
  static const auto d = variant_descriptions("ManifestOperation", kLegacyManifestOperationNames);
  return d;
}

const std::array<std::string, 3>& action_descriptions() {
  static const auto d = variant_descriptions("Action", Action::kNames);
  return d;
}

template <class ReadKind>
JsonReadResult<Action> read_action_with(JsonPullReader& r, ReadKind&& read_kind_of) {
  const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(Action::kNames));
  if (head.index == 1) {
    OSKEL_TRY(r.expect_unit_payload(head));
    OSKEL_TRY(r.end_variant(head));
    return Action{Action::Delete{}};
  }
  const std::string& expected = action_descriptions()[head.index];
  OSKEL_TRY(r.expect_payload(head, expected));
  std::optional<Action> out;
  if (head.index == 0) {
    static constexpr std::array<std::string_view, 2> kKeys = {"src_len", "chunk"};
    Action::Write w;
    OSKEL_TRY(read_record(r, expected, kKeys, all_required<2>(),
                          [&](std::size_t i) -> JsonReadResult<void> {
                            if (i == 0) {
                              w.src_len = OSKEL_TRY(read_u64(r));
                            } else {
                              w.chunk = OSKEL_TRY(read_byte_range(r));
                            }
                            return {};
                          }));
    out = Action{w};
  } else {
    static constexpr std::array<std::string_view, 1> kKeys = {"kind"};
    std::optional<Kind> kind;
    OSKEL_TRY(read_record(r, expected, kKeys, all_required<1>(),
                          [&](std::size_t) -> JsonReadResult<void> {
                            kind = OSKEL_TRY(read_kind_of(r));
                            return {};
                          }));
    out = Action{Action::UpdateMetadata{std::move(*kind)}};
  }
  OSKEL_TRY(r.end_variant(head));
  return std::move(*out);
}

template <class ReadKind>
JsonReadResult<ReplicationOperation> read_operation_with(JsonPullReader& r,
                                                         ReadKind&& read_kind_of) {
  static constexpr std::array<std::string_view, 2> kKeys = {"kind", "action"};
  std::optional<Kind> kind;
  std::optional<Action> action;
  OSKEL_TRY(read_record(r, "struct ReplicationOperation", kKeys, all_required<2>(),
                        [&](std::size_t i) -> JsonReadResult<void> {
                          if (i == 0) {
                            kind = OSKEL_TRY(read_kind_of(r));
                          } else {
                            action = OSKEL_TRY(read_action_with(r, read_kind_of));
                          }
                          return {};
                        }));
  return ReplicationOperation{std::move(*kind), std::move(*action)};
}

JsonReadResult<Kind> read_legacy_kind_as_current(JsonPullReader& r) {
  return from_legacy(OSKEL_TRY(read_legacy_kind(r)));
}

template <class ReadOps>
JsonReadResult<ReplicationManifest> read_manifest_with(JsonPullReader& r, bool legacy,
                                                       ReadOps&& read_ops) {
  static constexpr std::array<std::string_view, 10> kKeys = {"is_full_sync",
                                                             "version",
                                                             "from_snapshot",
                                                             "replication_group",
                                                             "cluster_generation",
                                                             "max_ingest_buf_ordering",
                                                             "leader",
                                                             "to_snapshot",
                                                             "params",
                                                             "ops"};
  static constexpr std::array<std::string_view, 9> kCurrentKeys = {"is_full_sync",
                                                                   "from_snapshot",
                                                                   "replication_group",
                                                                   "cluster_generation",
                                                                   "max_ingest_buf_ordering",
                                                                   "leader",
                                                                   "to_snapshot",
                                                                   "params",
                                                                   "ops"};
  ReplicationManifest m;
  std::vector<ManifestOperation> ops;
  // Member i of the older order.
  auto field = [&](std::size_t i) -> JsonReadResult<void> {
    switch (i) {
      case 0: m.is_full_sync = OSKEL_TRY(r.expect_bool("a boolean")); break;
      case 1: (void)OSKEL_TRY(r.expect_string("a string")); break;
      case 2:
        if (OSKEL_TRY(r.peek_kind()) == JsonValueKind::Null) {
          OSKEL_TRY(r.expect_null("option"));
          m.from_snapshot.reset();
        } else {
          m.from_snapshot = OSKEL_TRY(read_snapshot_number(r, "struct FollowerSnapshotNumber"));
        }
        break;
      case 3:
        m.replication_group.value =
            OSKEL_TRY(read_identifier(r, "struct ReplicationGroupId")).to_u128();
        break;
      case 4: m.cluster_generation = OSKEL_TRY(read_u64(r)); break;
      case 5: m.max_ingest_buf_ordering = OSKEL_TRY(read_u64(r)); break;
      case 6: m.leader = OSKEL_TRY(read_identifier(r, "struct InstanceId")); break;
      case 7:
        m.to_snapshot = OSKEL_TRY(read_snapshot_number(r, "struct LeaderSnapshotNumber"));
        break;
      case 8: m.params = OSKEL_TRY(read_manifest_params(r)); break;
      default: ops = OSKEL_TRY(read_ops(r)); break;
    }
    return {};
  };
  if (legacy) {
    OSKEL_TRY(read_record(r, "struct ReplicationManifest", kKeys,
                          {true, true, false, true, true, true, true, true, false, true}, field));
  } else {
    OSKEL_TRY(read_record(r, "struct ReplicationManifest", kCurrentKeys,
                          {true, false, true, true, true, true, true, false, true},
                          [&](std::size_t i) { return field(i == 0 ? 0 : i + 1); }));
  }
  m.ops = ManifestOperationQueue(ops.size());
  for (ManifestOperation& op : ops) m.ops.push_back(std::move(op));
  return m;
}

}  // namespace

void append_json_identifier(std::string& out, const FileId& id) {
  out += "{\"value\":";
  append_u128(out, id.to_u128());
  out += '}';
}

void append_json(std::string& out, const SnapshotNumber& number) {
  out += "{\"model\":";
  append_u128(out, number.model);
  out += ",\"write_ops\":";
  append_u128(out, number.write_ops);
  out += '}';
}

void append_json(std::string& out, const Action& action) {
  std::visit(Overload{
                 [&](const Action::Write& a) {
                   VariantWriter v(out, "Write");
                   ObjectWriter w(out);
                   w.number("src_len", a.src_len);
                   w.record("chunk", a.chunk);
                 },
                 [&](const Action::Delete&) { out += "\"Delete\""; },
                 [&](const Action::UpdateMetadata& a) {
                   VariantWriter v(out, "UpdateMetadata");
                   ObjectWriter w(out);
                   w.record("kind", a.kind);
                 },
             },
             action.value);
}

void append_json(std::string& out, const ReplicationOperation& op) {
  ObjectWriter w(out);
  w.record("kind", op.kind);
  w.record("action", op.action);
}

void append_json(std::string& out, const ReplicationManifest& manifest) {
  (void)write_manifest(out, manifest, false);
}

Result<void, ReplicationWireError> append_legacy_json(std::string& out,
                                                      const ManifestOperation& op) {
  auto head = [&](LMO name) { append_legacy_manifest_operation_head(out, name); };
  std::visit(Overload{
                 [&](const MO::CreateIngestBuf& o) {
                   head(LMO::CreateIngestBuf);
                   ObjectWriter w(out);
                   write_legacy_buf(w.key("buf"), o.buf);
                   w.number("src_len", o.src_len);
                 },
                 [&](const MO::AppendIngestBuf& o) {
                   head(LMO::AppendIngestBuf);
                   ObjectWriter w(out);
                   write_legacy_buf(w.key("buf"), o.buf);
                   w.record("range", o.range);
                 },
                 [&](const MO::DeleteIngestBuf& o) {
                   head(LMO::DeleteIngestBuf);
                   ObjectWriter w(out);
                   write_legacy_buf(w.key("buf"), o.buf);
                 },
                 [&](const MO::CreateStableSpan& o) {
                   head(LMO::CreateStableSpan);
                   ObjectWriter w(out);
                   write_legacy_span(w.key("span"), o.span);
                 },
                 [&](const MO::ShrinkStableSpan& o) {
                   head(LMO::ShrinkStableSpan);
                   ObjectWriter w(out);
                   write_legacy_span(w.key("span"), o.span);
                   w.record("range", o.range);
                 },
                 [&](const MO::DeleteStableSpan& o) {
                   head(LMO::DeleteStableSpan);
                   ObjectWriter w(out);
                   write_legacy_span(w.key("span"), o.span);
                 },
                 [&](const MO::CreateStableSpanIndexSet& o) {
                   head(LMO::CreateStableSpanIndexSet);
                   ObjectWriter w(out);
                   write_legacy_index(w.key("index"), o.index);
                 },
                 [&](const MO::DeleteStableSpanIndexSet& o) {
                   head(LMO::DeleteStableSpanIndexSet);
                   ObjectWriter w(out);
                   write_legacy_index(w.key("index"), o.index);
                 },
                 [&](const MO::CreateColumnSpan&) {},
                 [&](const MO::ShrinkColumnSpan&) {},
                 [&](const MO::DeleteColumnSpan&) {},
             },
             op.value);
  if (op.is<MO::CreateColumnSpan>() || op.is<MO::ShrinkColumnSpan>() ||
      op.is<MO::DeleteColumnSpan>()) {
    return fail(column_spans_unsupported());
  }
  out += '}';
  return {};
}

Result<void, ReplicationWireError> append_legacy_json(std::string& out,
                                                      const ReplicationOperation& op) {
  std::optional<LegacyKind> kind = legacy_kind_of(op.kind);
  if (!kind) return fail(column_spans_unsupported());
  std::optional<LegacyKind> nested;
  if (const auto* u = std::get_if<Action::UpdateMetadata>(&op.action.value)) {
    nested = legacy_kind_of(u->kind);
    if (!nested) return fail(column_spans_unsupported());
  }
  ObjectWriter w(out);
  append_json(w.key("kind"), *kind);
  if (nested) {
    std::string& o = w.key("action");
    VariantWriter v(o, "UpdateMetadata");
    ObjectWriter inner(o);
    append_json(inner.key("kind"), *nested);
  } else {
    append_json(w.key("action"), op.action);
  }
  return {};
}

Result<void, ReplicationWireError> append_legacy_json(std::string& out,
                                                      const ReplicationManifest& manifest) {
  return write_manifest(out, manifest, true);
}

JsonReadResult<FileId> read_identifier(JsonPullReader& r, std::string_view expected) {
  static constexpr std::array<std::string_view, 1> kKeys = {"value"};
  FileId id;
  OSKEL_TRY(
      read_record(r, expected, kKeys, all_required<1>(), [&](std::size_t) -> JsonReadResult<void> {
        id = OSKEL_TRY(read_file_id(r));
        return {};
      }));
  return id;
}

JsonReadResult<SnapshotNumber> read_snapshot_number(JsonPullReader& r, std::string_view expected) {
  static constexpr std::array<std::string_view, 2> kKeys = {"model", "write_ops"};
  SnapshotNumber n;
  OSKEL_TRY(read_record(r, expected, kKeys, all_required<2>(),
                        [&](std::size_t i) -> JsonReadResult<void> {
                          (i == 0 ? n.model : n.write_ops) = OSKEL_TRY(read_u64(r));
                          return {};
                        }));
  return n;
}

JsonReadResult<std::vector<ManifestParam>> read_manifest_params(JsonPullReader& r) {
  OSKEL_TRY(r.expect_object_begin("struct Params"));
  std::vector<ManifestParam> out;
  for (;;) {
    std::optional<std::string> name = OSKEL_TRY(r.next_member());
    if (!name) break;
    std::string value = OSKEL_TRY(r.expect_string("a string"));
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const ManifestParam& p) { return p.name.view() == *name; });
    if (it != out.end()) {
      it->value = ManifestText::owned(std::move(value));
    } else {
      out.push_back({ManifestText::owned(std::move(*name)), ManifestText::owned(std::move(value))});
    }
  }
  return out;
}

JsonReadResult<Action> read_action(JsonPullReader& r) {
  return read_action_with(r, [](JsonPullReader& rr) { return read_kind(rr); });
}

JsonReadResult<ReplicationOperation> read_replication_operation(JsonPullReader& r) {
  return read_operation_with(r, [](JsonPullReader& rr) { return read_kind(rr); });
}

JsonReadResult<ReplicationOperation> read_legacy_replication_operation(JsonPullReader& r) {
  return read_operation_with(r, [](JsonPullReader& rr) { return read_legacy_kind_as_current(rr); });
}

JsonReadResult<ManifestOperation> read_legacy_manifest_operation(JsonPullReader& r) {
  return read_variant(
      r, kLegacyManifestOperationNames, legacy_operation_descriptions(),
      [&](std::size_t index, std::string_view expected) -> JsonReadResult<MO> {
        std::optional<LegacyIngestBuf> buf;
        std::optional<StableSpanSnapshot> span;
        std::optional<IndexSetSnapshot> index_set;
        std::uint64_t src_len = 0;
        ByteRange bytes;
        std::pair<u128, u128> range;
        auto read_buf = [&]() -> JsonReadResult<void> {
          buf = OSKEL_TRY(read_legacy_buf_checked(r, "struct IngestBuf"));
          return {};
        };
        auto read_span = [&]() -> JsonReadResult<void> {
          span = OSKEL_TRY(read_legacy_span(r));
          return {};
        };
        auto read_index = [&]() -> JsonReadResult<void> {
          index_set = OSKEL_TRY(read_legacy_index(r));
          return {};
        };
        auto one = [&](std::string_view key, auto read) -> JsonReadResult<void> {
          const std::array<std::string_view, 1> keys = {key};
          return read_record(r, expected, keys, all_required<1>(),
                             [&](std::size_t) { return read(); });
        };
        auto two = [&](std::string_view k0, auto read0, std::string_view k1,
                       auto read1) -> JsonReadResult<void> {
          const std::array<std::string_view, 2> keys = {k0, k1};
          return read_record(r, expected, keys, all_required<2>(),
                             [&](std::size_t i) { return i == 0 ? read0() : read1(); });
        };
        auto read_bytes = [&]() -> JsonReadResult<void> {
          bytes = OSKEL_TRY(read_byte_range(r));
          return {};
        };
        switch (static_cast<LMO>(index)) {
          case LMO::CreateIngestBuf:
            OSKEL_TRY(two("buf", read_buf, "src_len", [&]() -> JsonReadResult<void> {
              src_len = OSKEL_TRY(read_u64(r));
              return {};
            }));
            return MO::CreateIngestBuf{from_legacy(*buf, src_len), src_len};
          case LMO::AppendIngestBuf:
            OSKEL_TRY(two("buf", read_buf, "range", read_bytes));
            return MO::AppendIngestBuf{from_legacy(*buf, bytes.end), bytes};
          case LMO::TruncateIngestBuf:
            // A truncation is the buffer as it is up to the range's end, fetched anew.
            OSKEL_TRY(two("buf", read_buf, "range", read_bytes));
            return MO::CreateIngestBuf{from_legacy(*buf, bytes.end), bytes.end};
          case LMO::DeleteIngestBuf:
            OSKEL_TRY(one("buf", read_buf));
            return MO::DeleteIngestBuf{from_legacy(*buf, 0)};
          case LMO::CreateStableSpan:
            OSKEL_TRY(one("span", read_span));
            return MO::CreateStableSpan{std::move(*span)};
          case LMO::ShrinkStableSpan:
            OSKEL_TRY(two("span", read_span, "range", [&]() -> JsonReadResult<void> {
              range = OSKEL_TRY(read_json_range(r, "struct Range"));
              return {};
            }));
            return MO::ShrinkStableSpan{std::move(*span), {range.first, range.second}};
          case LMO::DeleteStableSpan:
            OSKEL_TRY(one("span", read_span));
            return MO::DeleteStableSpan{std::move(*span)};
          case LMO::CreateStableSpanIndexSet:
            OSKEL_TRY(one("index", read_index));
            return MO::CreateStableSpanIndexSet{std::move(*index_set)};
          default:
            OSKEL_TRY(one("index", read_index));
            return MO::DeleteStableSpanIndexSet{std::move(*index_set)};
        }
      });
}

JsonReadResult<ReplicationManifest> read_replication_manifest(JsonPullReader& r) {
  return read_manifest_with(r, false,
                            [](JsonPullReader& rr) { return read_manifest_operations(rr); });
}

JsonReadResult<ReplicationManifest> read_legacy_replication_manifest(JsonPullReader& r) {
  return read_manifest_with(r, true, [](JsonPullReader& rr) -> JsonReadResult<std::vector<MO>> {
    OSKEL_TRY(rr.expect_array_begin("a sequence"));
    std::vector<MO> ops;
    while (OSKEL_TRY(rr.next_element()))
      ops.push_back(OSKEL_TRY(read_legacy_manifest_operation(rr)));
    return ops;
  });
}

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

JsonReadResult<ManifestOperation> parse_legacy_manifest_operation(std::string_view text) {
  return parse_whole<ManifestOperation>(
      text, [](JsonPullReader& r) { return read_legacy_manifest_operation(r); });
}

}  // namespace oskel::bytes
