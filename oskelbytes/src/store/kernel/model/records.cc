/*
 * Gives the kernel's records their text forms and compares key ranges. The text() methods of the
 * models build on RecordText, nesting the texts of the ranges and index sets they contain. Schemas
 * have two spellings: the capitalised one of schema_name, which the model texts use, and the
 * lower-case one of schema_text. Both panic on a value outside the enum.
 */
#include "oskel/bytes/store/kernel/model/records.h"

#include "oskel/bytes/store/kernel/model/record_text.h"

#include "oskel/std/panic.h"

namespace oskel::bytes {

std::string_view schema_name(Schema schema) {
  switch (schema) {
    case Schema::Stream: return "Stream";
    case Schema::Series: return "Series";
    case Schema::Docs: return "Docs";
  }
  panic("unknown schema");
}

std::string_view schema_text(Schema schema) {
  switch (schema) {
    case Schema::Stream: return "stream";
    case Schema::Series: return "series";
    case Schema::Docs: return "docs";
  }
  panic("unknown schema");
}

// Bounds 3 and 9 give "3..9".
std::string key_range_text(u128 start, u128 end) {
  std::string out;
  append_u128(out, start);
  out += "..";
  append_u128(out, end);
  return out;
}

// The ranges exclude their end: [0, 5) and [5, 9) only touch, so s and e are both 5 and they do
// not overlap. An empty range counts as a point that overlaps a range it lies in or at whose edge
// it sits: [5, 5) overlaps [5, 9), and so does [9, 9).
bool key_ranges_overlap(u128 a_start, u128 a_end, u128 b_start, u128 b_end) {
  const u128 s = a_start > b_start ? a_start : b_start;
  const u128 e = a_end < b_end ? a_end : b_end;
  if (s < e) return true;
  return s == e && (a_start == a_end || b_start == b_end);
}

std::string file_id_text(const FileId& id) { return format_u128(id.to_u128()); }

std::string TickRange::text() const {
  std::string out = "TickRange { start: ";
  append_u128(out, start);
  out += ", tick_interval: ";
  append_u128(out, tick_interval);
  out += " }";
  return out;
}

std::string IngestBufModel::text() const {
  return RecordText("IngestBufModel")
      .id("file_id", file_id)
      .path("path", path)
      .field("tick_range", tick_range.text())
      .optional("override_last_modified", override_last_modified)
      .optional("override_file_size", override_file_size)
      .number("order_within_tick", order_within_tick)
      .optional("sequence_recover_min", sequence_recover_min)
      .field("schema", schema_name(schema))
      .finish();
}

std::string StableSpanModel::text() const {
  return RecordText("StableSpanModel")
      .id("file_id", file_id)
      .path("path", path)
      .field("logical_range", logical_range.text())
      .field("physical_range", physical_range.text())
      .field("index_set", index_set ? index_set->text() : std::string("None"))
      .number("file_size", file_size)
      .number("physical_count", physical_count)
      .optional("sequence_recover_max", sequence_recover_max)
      .field("schema", schema_name(schema))
      .finish();
}

std::string IndexSetModel::text() const {
  return RecordText("IndexSetModel")
      .id("file_id", file_id)
      .path("path", path)
      .field("schema", schema_name(schema))
      .finish();
}

}  // namespace oskel::bytes
