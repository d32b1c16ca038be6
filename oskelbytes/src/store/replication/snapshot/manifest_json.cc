#include "oskel/bytes/store/replication/snapshot/manifest_json.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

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

// ---- writing -----------------------------------------------------------------------------------

// The members of one object, written in the order they are given. Keys are plain ASCII names.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // `"name":`; the caller writes the value.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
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

 private:
  std::string& out_;
  bool first_ = true;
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

JsonReadResult<FileId> read_file_id(JsonPullReader& r) {
  return FileId::from_u128(OSKEL_TRY(r.expect_u128("u128")));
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
  // The tick as the range it covers; the end wraps at 2^128 as the tick's own end does.
  append_json_range(w.key("range"), b.tick.start, b.tick.end());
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

JsonReadResult<std::pair<u128, u128>> read_json_range(JsonPullReader& r,
                                                      std::string_view expected) {
  static constexpr std::array<std::string_view, 2> kKeys = {"start", "end"};
  std::pair<u128, u128> range;
  OSKEL_TRY(read_members(r, expected, kKeys, [&](std::size_t i) -> JsonReadResult<void> {
    (i == 0 ? range.first : range.second) = OSKEL_TRY(r.expect_u128("u128"));
    return {};
  }));
  return range;
}

JsonReadResult<ByteRange> read_byte_range(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 2> kKeys = {"start", "end"};
  ByteRange range;
  OSKEL_TRY(read_members(r, "struct Range", kKeys, [&](std::size_t i) -> JsonReadResult<void> {
    (i == 0 ? range.start : range.end) = OSKEL_TRY(read_u64(r));
    return {};
  }));
  return range;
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

}  // namespace oskel::bytes
