/*
 * Turns snapshot records, manifest operations and kinds into JSON text and back, in a current form
 * and an older one. Tables of payload descriptions drive both directions: the writers search a
 * table by the C++ type an operation holds, the readers by the index of the variant name found in
 * the text. The order of each table therefore has to match its array of names. The append
 * functions add to the end of the caller's string, the read functions take one value from a shared
 * reader, and the parse functions run a read function over a text. A failed read goes back to the
 * caller as an error value and ends the read at that point.
 */
#include "oskel/bytes/store/replication/snapshot/manifest_json.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "manifest_forms.h"
#include "oskel/json/object_writer.h"
#include "oskel/std/error.h"
#include "oskel/std/overload.h"

namespace oskel::bytes {

using json::JsonPullReader;
using json::JsonReadErrorKind;
using json::JsonReadResult;
using json::JsonValueKind;
using namespace manifest_forms;  // NOLINT: the forms and codecs of this file's records
using MO = ManifestOperation;
using LMO = LegacyManifestOperationName;

namespace manifest_forms {

// Reads an unsigned 128-bit number and, when that fails, scans the raw text again to choose the
// error. Text that is a plain integer gets "number out of range"; for other text the reader's own
// error is passed on.
JsonReadResult<u128> read_u128(JsonPullReader& r) {
  OSKEL_TRY(r.peek_kind());
  // Taken before the read attempt, because the scan below has to start at the number's first
  // character wherever the failed read left the reader.
  const std::size_t at = r.offset();
  auto v = r.expect_u128("u128");
  if (v) return *v;
  const std::string_view text = r.text().substr(at);
  std::size_t i = 0;
  // The sign is skipped but not counted as a digit, so a lone "-" does not pass for an integer.
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // With "-5" the digits start at 1 and the scan ends at 2, so it is an integer out of range. With
  // "1.5" the scan stops at the point, and with "1e3" at the exponent, so both keep the original
  // error.
  const bool integer =
      i > digits && (i == text.size() || (text[i] != '.' && text[i] != 'e' && text[i] != 'E'));
  if (integer) {
    return std::unexpected(r.error_at(at, JsonReadErrorKind::InvalidValue, "number out of range"));
  }
  return std::unexpected(std::move(v.error()));
}

}  // namespace manifest_forms

namespace {

// ---- the older records ---------------------------------------------------------------------------

// An ingest buffer in its older form (its read head is the operation's to fill).
struct LegacyBufCodec {
  void write(std::string& out, const IngestBufSnapshot& b) const {
    json::write_record(out, to_legacy(b), kLegacyBufForm);
  }
  // Reads into the older record first and converts it afterwards, so b is left as it was when the
  // read fails.
  JsonReadResult<void> read(JsonPullReader& r, IngestBufSnapshot& b) const {
    LegacyIngestBuf legacy;
    // As in the current form, an end below the start is the tick's end wrapping at 2^128.
    OSKEL_TRY(json::read_record(r, kLegacyBufForm, legacy));
    // The 0 stands in for the read head, which the older text does not carry. from_legacy_payload
    // replaces it for creations, appends and truncations; a deletion keeps the 0.
    b = from_legacy(legacy, 0);
    return {};
  }
};

// An index set in its older form: its id and its span's.
struct LegacyIndexCodec {
  void write(std::string& out, const IndexSetSnapshot& x) const {
    // Only the two file ids reach the text, so the rest of the snapshot cannot be had back from
    // the older form.
    json::write_record(out, LegacyKind::StableSpanIndexSet{x.file_id, x.source.span().file_id},
                       kLegacyIndexForm);
  }
  JsonReadResult<void> read(JsonPullReader& r, IndexSetSnapshot& x) const {
    LegacyKind::StableSpanIndexSet legacy;
    OSKEL_TRY(json::read_record(r, kLegacyIndexForm, legacy));
    x = from_legacy(legacy);
    return {};
  }
};

// ---- the operations' payloads ----------------------------------------------------------------------

// The description of the payload of one variant, `Rec`.
template <class Rec, class Form>
struct Payload {
  using Record = Rec;
  Form form;
};
// Rec is named by the caller, since it cannot be deduced from the fields in a way that
// read_payload could use; the type of the form is deduced. The text used in errors is supplied
// when the payload is read, not here.
template <class Rec, class... Fields>
constexpr auto payload(json::RecordReading reading, Fields... fields) {
  const auto form = json::record_form("", reading, fields...);
  return Payload<Rec, decltype(form)>{form};
}

constexpr auto kBuf = json::record_codec(kBufForm);
constexpr auto kSpan = json::record_codec(kSpanForm);
constexpr auto kIndex = json::record_codec(kIndexForm);
constexpr auto kColumns = json::record_codec(kColumnsForm);
// How the current payloads are read; the older table passes kArrays in its place.
constexpr json::RecordReading kObject{};

// In the order of ManifestOperation's variants.
constexpr auto kOperationPayloads = std::make_tuple(
    payload<MO::CreateIngestBuf>(kObject, field("buf", &MO::CreateIngestBuf::buf, kBuf),
                                 field("src_len", &MO::CreateIngestBuf::src_len, kU64)),
    payload<MO::AppendIngestBuf>(kObject, field("buf", &MO::AppendIngestBuf::buf, kBuf),
                                 field("range", &MO::AppendIngestBuf::range, RangeCodec{})),
    payload<MO::DeleteIngestBuf>(kObject, field("buf", &MO::DeleteIngestBuf::buf, kBuf)),
    payload<MO::CreateStableSpan>(kObject, field("span", &MO::CreateStableSpan::span, kSpan)),
    payload<MO::ShrinkStableSpan>(kObject, field("span", &MO::ShrinkStableSpan::span, kSpan),
                                  field("range", &MO::ShrinkStableSpan::range, RangeCodec{})),
    payload<MO::DeleteStableSpan>(kObject, field("span", &MO::DeleteStableSpan::span, kSpan)),
    payload<MO::CreateStableSpanIndexSet>(
        kObject, field("index", &MO::CreateStableSpanIndexSet::index, kIndex)),
    payload<MO::DeleteStableSpanIndexSet>(
        kObject, field("index", &MO::DeleteStableSpanIndexSet::index, kIndex)),
    payload<MO::CreateColumnSpan>(kObject, field("span", &MO::CreateColumnSpan::span, kColumns)),
    payload<MO::ShrinkColumnSpan>(kObject, field("span", &MO::ShrinkColumnSpan::span, kColumns),
                                  field("range", &MO::ShrinkColumnSpan::range, RangeCodec{})),
    payload<MO::DeleteColumnSpan>(kObject, field("span", &MO::DeleteColumnSpan::span, kColumns)));

// These codecs keep the tables below uniform: the older operations fill the same in-memory records
// as the current ones, and only the codec of the nested buffer, span or index set differs.
constexpr LegacyBufCodec kLegacyBuf{};
constexpr auto kLegacySpan = json::record_codec(kLegacySpanForm);
constexpr LegacyIndexCodec kLegacyIndex{};

// In the order of the older names; a truncation reads as an append would.
constexpr auto kLegacyPayloads = std::make_tuple(
    payload<MO::CreateIngestBuf>(kArrays, field("buf", &MO::CreateIngestBuf::buf, kLegacyBuf),
                                 field("src_len", &MO::CreateIngestBuf::src_len, kU64)),
    payload<MO::AppendIngestBuf>(kArrays, field("buf", &MO::AppendIngestBuf::buf, kLegacyBuf),
                                 field("range", &MO::AppendIngestBuf::range, RangeCodec{})),
    payload<MO::AppendIngestBuf>(kArrays, field("buf", &MO::AppendIngestBuf::buf, kLegacyBuf),
                                 field("range", &MO::AppendIngestBuf::range, RangeCodec{})),
    payload<MO::DeleteIngestBuf>(kArrays, field("buf", &MO::DeleteIngestBuf::buf, kLegacyBuf)),
    payload<MO::CreateStableSpan>(kArrays, field("span", &MO::CreateStableSpan::span, kLegacySpan)),
    payload<MO::ShrinkStableSpan>(kArrays, field("span", &MO::ShrinkStableSpan::span, kLegacySpan),
                                  field("range", &MO::ShrinkStableSpan::range, RangeCodec{})),
    payload<MO::DeleteStableSpan>(kArrays, field("span", &MO::DeleteStableSpan::span, kLegacySpan)),
    payload<MO::CreateStableSpanIndexSet>(
        kArrays, field("index", &MO::CreateStableSpanIndexSet::index, kLegacyIndex)),
    payload<MO::DeleteStableSpanIndexSet>(
        kArrays, field("index", &MO::DeleteStableSpanIndexSet::index, kLegacyIndex)));

// Reads the payload of variant `index` of `payloads` as its operation.
template <std::size_t I = 0, class Payloads>
JsonReadResult<MO> read_payload(JsonPullReader& r, const Payloads& payloads, std::size_t index,
                                std::string_view expected) {
  // Turns the run-time index into a compile-time one by stepping through the table. Index 2 fails
  // to match at 0 and at 1, then reads the third entry. The last entry is taken without a
  // comparison, so the caller must pass an index below the size of the table.
  if constexpr (I + 1 < std::tuple_size_v<Payloads>) {
    if (index != I) return read_payload<I + 1>(r, payloads, index, expected);
  }
  typename std::tuple_element_t<I, Payloads>::Record value{};
  OSKEL_TRY(json::read_record(r, std::get<I>(payloads).form, value, expected));
  return MO(std::move(value));
}

// Writes `{"Name":payload}` of the first variant of `payloads` that holds `value`'s record;
// false when none does.
template <std::size_t I = 0, class T, class Payloads, std::size_t N>
bool write_payload(std::string& out, const T& value, const Payloads& payloads,
                   const std::array<std::string_view, N>& names) {
  // The end of the table was reached without a match, and nothing has been appended to the output
  // by then.
  if constexpr (I == std::tuple_size_v<Payloads>) {
    return false;
  } else if constexpr (std::is_same_v<typename std::tuple_element_t<I, Payloads>::Record, T>) {
    // The name is picked by the position of the entry. The writer object has to outlive the record
    // written next, since nothing else here closes the brace around the payload. AppendIngestBuf
    // stands twice in the older table, and the search stops at the first, so a truncation is never
    // written from here.
    json::VariantWriter v(out, names[I]);
    json::write_record(out, value, std::get<I>(payloads).form);
    return true;
  } else {
    return write_payload<I + 1>(out, value, payloads, names);
  }
}

// The read head the older operations leave to their byte counts, and a truncation as the
// buffer as it is up to the range's end, fetched anew.
MO from_legacy_payload(LMO name, MO op) {
  switch (name) {
    case LMO::CreateIngestBuf: {
      // The alternative asked for must be the record type that the table names for this position,
      // or std::get throws.
      auto& o = std::get<MO::CreateIngestBuf>(op.value);
      o.buf.read_head = o.src_len;
      return op;
    }
    case LMO::AppendIngestBuf: {
      auto& o = std::get<MO::AppendIngestBuf>(op.value);
      o.buf.read_head = o.range.end;
      return op;
    }
    case LMO::TruncateIngestBuf: {
      // A truncation was read as an append, so the append alternative is the one held here. A
      // range of 0 to 40 becomes a creation with a read head and a source length of 40.
      auto& o = std::get<MO::AppendIngestBuf>(op.value);
      o.buf.read_head = o.range.end;
      // The read head is set before the buffer is moved out, and the range is a separate member
      // that the move leaves alone.
      return MO::CreateIngestBuf{std::move(o.buf), o.range.end};
    }
    // Spans, index sets and buffer deletions have no byte count to take a read head from and pass
    // through unchanged.
    default: return op;
  }
}

// Built on the first call and kept for the life of the program, so the reference stays valid. The
// texts follow the order of the names, which lets one index serve both.
const std::array<std::string, 11>& operation_descriptions() {
  static const auto d = variant_descriptions("ManifestOperation", ManifestOperation::kNames);
  return d;
}
// Built with the same type name as the current operations, although the list of names is a
// different one.
const std::array<std::string, 9>& legacy_operation_descriptions() {
  static const auto d = variant_descriptions("ManifestOperation", kLegacyManifestOperationNames);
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

// Reads one record into a fresh value and returns it only on success. The expectation is a
// separate argument so that a record inside a variant can report the variant's text instead of the
// form's own.
template <class Rec, class Form>
JsonReadResult<Rec> read_as(JsonPullReader& r, const Form& form, std::string_view expected) {
  Rec rec{};
  OSKEL_TRY(json::read_record(r, form, rec, expected));
  return rec;
}

}  // namespace

// ---- writing -------------------------------------------------------------------------------------

void append_json(std::string& out, Schema schema) {
  // 1, 2, 3 on the wire for the in-memory 0, 1, 2.
  out += static_cast<char>('1' + static_cast<int>(schema));
}

// Writes the object form only, as in {"start":3,"end":9}; read_range also takes the array form
// [3,9].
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

// The same form object serves read_ingest_buf_snapshot, so a change to its fields changes both
// writing and reading. The same holds for the span, index set and column span below.
void append_json(std::string& out, const IngestBufSnapshot& buf) {
  json::write_record(out, buf, kBufForm);
}

void append_json(std::string& out, const StableSpanSnapshot& span) {
  json::write_record(out, span, kSpanForm);
}

void append_json(std::string& out, const IndexSetSnapshot& index) {
  json::write_record(out, index, kIndexForm);
}

void append_json(std::string& out, const ColumnSpanSnapshot& span) {
  json::write_record(out, span, kColumnsForm);
}

// The result of write_payload is dropped because kOperationPayloads has an entry for each
// alternative. A new alternative needs an entry there too, otherwise nothing would be written for
// it.
void append_json(std::string& out, const ManifestOperation& op) {
  std::visit([&](const auto& o) { write_payload(out, o, kOperationPayloads, MO::kNames); },
             op.value);
}

void append_json(std::string& out, std::span<const ManifestOperation> ops) {
  out += '[';
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // The comma goes before each element but the first, so an empty list gives [].
    if (i) out += ',';
    append_json(out, ops[i]);
  }
  out += ']';
}

void append_json(std::string& out, const Kind& kind) {
  // Lives until the function returns, which keeps the variant open while the visit writes the
  // record inside it.
  json::VariantWriter v(out, kind.name());
  std::visit(Overload{
                 [&](const Kind::IngestBuf& k) { json::write_record(out, k.buf, kBufForm); },
                 [&](const Kind::StableSpan& k) {
                   // A span inside a kind is written in another field order than inside an
                   // operation, so append_json for the span cannot be reused here. Column spans
                   // are handled the same way.
                   json::write_record(out, k.span, kSpanForm, kKindSpanOrder);
                 },
                 [&](const Kind::StableSpanIndexSet& k) {
                   json::write_record(out, k.index, kKindIndexForm);
                 },
                 [&](const Kind::ColumnSpan& k) {
                   json::write_record(out, k.span, kColumnsForm, kKindColumnsOrder);
                 },
             },
             kind.value);
}

void append_json(std::string& out, const LegacyIngestBuf& buf) {
  json::write_record(out, buf, kLegacyBufForm);
}

void append_json(std::string& out, const LegacyKind& kind) {
  json::VariantWriter v(out, kind.name());
  std::visit(
      Overload{
          [&](const LegacyKind::IngestBuf& k) { append_json(out, k.buf); },
          [&](const LegacyKind::StableSpan& k) { json::write_record(out, k, kLegacyKindSpanForm); },
          [&](const LegacyKind::StableSpanIndexSet& k) {
            json::write_record(out, k, kLegacyIndexForm);
          },
      },
      kind.value);
}

// Writes only the opening, {"Name": with nothing after the colon; the caller has to add the
// payload and the closing brace. The enum value is used directly as an index, so the enum must
// keep the order of the names.
void append_legacy_manifest_operation_head(std::string& out, LegacyManifestOperationName name) {
  out += "{\"";
  out += kLegacyManifestOperationNames[static_cast<std::size_t>(name)];
  out += "\":";
}

// Writes an operation in the older form, or fails for the three column span operations, which have
// no entry in the older table. The output is unchanged on failure. A buffer's read head is not
// written; a creation with a source length of 40 gets 40 back as its read head when read.
Result<void, ReplicationWireError> append_legacy_json(std::string& out,
                                                      const ManifestOperation& op) {
  const bool written = std::visit(
      [&](const auto& o) {
        return write_payload(out, o, kLegacyPayloads, kLegacyManifestOperationNames);
      },
      op.value);
  if (!written)
    return fail(ReplicationWireError(ReplicationWireError::Kind::ColumnSpansUnsupported));
  return {};
}

// ---- reading -------------------------------------------------------------------------------------

JsonReadResult<Schema> read_schema(JsonPullReader& r) {
  OSKEL_TRY(r.peek_kind());
  // Kept from before the number is consumed, so that a range error points at the number and not
  // behind it.
  const std::size_t at = r.offset();
  const std::uint64_t v = OSKEL_TRY(r.expect_u64(kSchemaExpectation));
  // Checked before the subtraction, since 0 would wrap around in unsigned arithmetic. The values
  // 1, 2 and 3 become 0, 1 and 2, the reverse of what append_json writes.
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
  // Both bounds are read by the callable passed in, which sets their width and their errors. The
  // bounds are not compared with each other, so a caller that needs them in order has to check
  // that itself.
  std::pair<T, T> range{};
  if (OSKEL_TRY(r.peek_kind()) == JsonValueKind::Array) {
    OSKEL_TRY(r.expect_array_begin(expected));
    OSKEL_TRY(r.expect_element(0, 2, expected));
    range.first = OSKEL_TRY(bound(r));
    OSKEL_TRY(r.expect_element(1, 2, expected));
    range.second = OSKEL_TRY(bound(r));
    // Refuses a third element; the two calls above refuse a missing one.
    OSKEL_TRY(r.expect_array_end());
    return range;
  }
  OSKEL_TRY(r.expect_object_begin(expected));
  // Members may come in either order, so their presence is tracked apart from the values; a bound
  // of 0 could not be told from an absent one otherwise.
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
      // An unknown member ends the read instead of being skipped.
      return std::unexpected(
          r.error_at(r.offset(), JsonReadErrorKind::InvalidValue,
                     "unknown field `" + *member + "`, expected `start` or `end`"));
    }
    // Moves on to the member's value first, so that a duplicate is reported at the position of the
    // second value, before that value is read.
    OSKEL_TRY(r.peek_kind());
    if (seen[i]) {
      return std::unexpected(r.error_at(r.offset(), JsonReadErrorKind::DuplicateField,
                                        "duplicate field `" + *member + "`"));
    }
    seen[i] = true;
    (i == 0 ? range.first : range.second) = OSKEL_TRY(bound(r));
  }
  // The closing brace has just been consumed, so one step back is the brace itself, where a
  // missing field is reported. For {} that is offset 1, and "start" is named because it is checked
  // first.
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
  // Goes through read_u128 rather than the reader directly, to get its error for integers out of
  // range.
  return read_range<u128>(r, expected, [](JsonPullReader& rr) { return read_u128(rr); });
}

JsonReadResult<ByteRange> read_byte_range(JsonPullReader& r) {
  // Bounds here are 64 bits wide, so a number that fits only in 128 bits is an error in a byte
  // range.
  const auto [start, end] = OSKEL_TRY(read_range<std::uint64_t>(
      r, "struct Range", [](JsonPullReader& rr) { return rr.expect_u64("u64"); }));
  return ByteRange{start, end};
}

JsonReadResult<IngestBufSnapshot> read_ingest_buf_snapshot(JsonPullReader& r) {
  return read_as<IngestBufSnapshot>(r, kBufForm, kBufForm.expected);
}

JsonReadResult<StableSpanSnapshot> read_stable_span_snapshot(JsonPullReader& r) {
  return read_as<StableSpanSnapshot>(r, kSpanForm, kSpanForm.expected);
}

JsonReadResult<IndexSetSnapshot> read_index_set_snapshot(JsonPullReader& r) {
  return read_as<IndexSetSnapshot>(r, kIndexForm, kIndexForm.expected);
}

JsonReadResult<ColumnSpanSnapshot> read_column_span_snapshot(JsonPullReader& r) {
  return read_as<ColumnSpanSnapshot>(r, kColumnsForm, kColumnsForm.expected);
}

JsonReadResult<ManifestOperation> read_manifest_operation(JsonPullReader& r) {
  // The index counts positions in the names, and kOperationPayloads has the same order, so it
  // selects the payload without a further lookup.
  return read_variant(r, ManifestOperation::kNames, operation_descriptions(),
                      [&](std::size_t index, std::string_view expected) {
                        return read_payload(r, kOperationPayloads, index, expected);
                      });
}

JsonReadResult<std::vector<ManifestOperation>> read_manifest_operations(JsonPullReader& r) {
  OSKEL_TRY(r.expect_array_begin("a sequence"));
  // An empty array gives an empty vector. The first element that fails ends the read, and the
  // operations gathered so far are dropped.
  std::vector<ManifestOperation> ops;
  while (OSKEL_TRY(r.next_element())) ops.push_back(OSKEL_TRY(read_manifest_operation(r)));
  return ops;
}

JsonReadResult<ManifestOperation> read_legacy_manifest_operation(JsonPullReader& r) {
  return read_variant(r, kLegacyManifestOperationNames, legacy_operation_descriptions(),
                      [&](std::size_t index, std::string_view expected) -> JsonReadResult<MO> {
                        // The payload alone does not tell a truncation from an append, since both
                        // arrive as AppendIngestBuf. The index is what separates them in the next
                        // step.
                        MO op = OSKEL_TRY(read_payload(r, kLegacyPayloads, index, expected));
                        return from_legacy_payload(static_cast<LMO>(index), std::move(op));
                      });
}

JsonReadResult<Kind> read_kind(JsonPullReader& r) {
  return read_variant(
      r, Kind::kNames, kind_descriptions(),
      [&](std::size_t index, std::string_view expected) -> JsonReadResult<Kind> {
        // The cases follow the order of Kind::kNames, and the default stands for the fourth and
        // last name. A further kind needs a case of its own, or it would be read as a column span.
        switch (index) {
          case 0:
            return Kind::IngestBuf{OSKEL_TRY(read_as<IngestBufSnapshot>(r, kBufForm, expected))};
          case 1:
            return Kind::StableSpan{OSKEL_TRY(read_as<StableSpanSnapshot>(r, kSpanForm, expected))};
          case 2:
            // Reports the form's own expectation, unlike the other three, which report the
            // variant's.
            return Kind::StableSpanIndexSet{
                OSKEL_TRY(read_as<IndexSetSnapshot>(r, kKindIndexForm, kKindIndexForm.expected))};
          default:
            return Kind::ColumnSpan{
                OSKEL_TRY(read_as<ColumnSpanSnapshot>(r, kColumnsForm, expected))};
        }
      });
}

JsonReadResult<LegacyIngestBuf> read_legacy_ingest_buf(JsonPullReader& r) {
  return read_as<LegacyIngestBuf>(r, kLegacyBufForm, kLegacyBufForm.expected);
}

JsonReadResult<LegacyKind> read_legacy_kind(JsonPullReader& r) {
  // Narrowed copies used only for a kind. The buffer and index set inside an older operation, and
  // a buffer read by itself, keep the forms as they are.
  static constexpr auto kBufObject = object_only(kLegacyBufForm);
  static constexpr auto kIndexObject = object_only(kLegacyIndexForm);
  return read_variant(
      r, LegacyKind::kNames, legacy_kind_descriptions(),
      [&](std::size_t index, std::string_view expected) -> JsonReadResult<LegacyKind> {
        switch (index) {
          case 0:
            return LegacyKind::IngestBuf{
                OSKEL_TRY(read_as<LegacyIngestBuf>(r, kBufObject, expected))};
          case 1:
            // The alternative is itself the record here, so it converts straight to the result,
            // while the buffer above has to be wrapped in its alternative first.
            return OSKEL_TRY(read_as<LegacyKind::StableSpan>(r, kLegacyKindSpanForm, expected));
          default:
            return OSKEL_TRY(read_as<LegacyKind::StableSpanIndexSet>(r, kIndexObject, expected));
        }
      });
}

// Reads only the opening of an older operation and leaves the payload to the caller, who gets the
// head along with the name. Truncations keep their own name on this path, since
// from_legacy_payload is not involved.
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

// Goes through read_legacy_manifest_operation, so read heads are already filled in and a
// truncation comes back as a creation.
JsonReadResult<ManifestOperation> parse_legacy_manifest_operation(std::string_view text) {
  return parse_whole<ManifestOperation>(
      text, [](JsonPullReader& r) { return read_legacy_manifest_operation(r); });
}

}  // namespace oskel::bytes
