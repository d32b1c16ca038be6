/*
 * Builds the text forms of the snapshot records. Each record feeds its fields to a RecordText in a
 * fixed order and returns what finish yields. The forms nest: an index set prints its source,
 * which in turn prints the whole stable span it was built from.
 */
#include "oskel/bytes/store/replication/snapshot/snapshot_records.h"

#include "oskel/bytes/store/kernel/model/record_text.h"

namespace oskel::bytes {

std::string IngestBufSnapshot::text() const {
  RecordText t("IngestBufSnapshot");
  t.id("file_id", file_id);
  t.field("tick", tick.text());
  t.number("order_within_tick", order_within_tick);
  t.number("read_head", read_head);
  // The recover bound may be absent, so it goes through optional rather than number.
  t.optional("sequence_recover_min", sequence_recover_min);
  t.field("schema", schema_name(schema));
  return t.finish();
}

std::string StableSpanSnapshot::text() const {
  RecordText t("StableSpanSnapshot");
  t.id("file_id", file_id);
  t.number("file_size", file_size);
  t.field("physical_range", physical_range.text());
  t.number("physical_count", physical_count);
  t.field("logical_range", logical_range.text());
  t.optional("sequence_recover_max", sequence_recover_max);
  t.field("schema", schema_name(schema));
  return t.finish();
}

// The stable span is the one kind of source printed here, so the wrapper name is a constant.
std::string IndexSetSource::text() const { return "StableSpan(" + span().text() + ")"; }

std::string IndexSetSnapshot::text() const {
  RecordText t("IndexSetSnapshot");
  t.id("file_id", file_id);
  t.field("source", source.text());
  t.field("schema", schema_name(schema));
  return t.finish();
}

std::string ColumnSpanSnapshot::text() const {
  RecordText t("ColumnSpanSnapshot");
  t.id("file_id", file_id);
  t.number("file_size", file_size);
  // The logical range precedes the physical one here, the reverse of the stable span's text, so
  // the two outputs do not line up field by field.
  t.field("logical_range", logical_range.text());
  t.field("physical_range", physical_range.text());
  t.field("schema", schema_name(schema));
  return t.finish();
}

std::string ReplicationGroupId::text() const {
  std::string out = "ReplicationGroupId(";
  append_u128(out, value);
  out += ')';
  return out;
}

}  // namespace oskel::bytes
