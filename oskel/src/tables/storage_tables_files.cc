/*
 * Builds the rows of a table that lists the store's files. sys_files_rows walks the metadata
 * reader, and sys_files_row turns each record into an object whose members depend on the
 * alternative its variant holds. Optional values that are absent are left out of the row and not
 * written as null, so rows of one type can differ in shape.
 */
#include "oskel/oskel/tables/storage_tables_files.h"

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "oskel/oskel/tables/runtime_tables.h"
#include "oskel/std/panic.h"

namespace oskel::tables {

using bytes::MetadataReaderRecord;
using bytes::MetadataRecordKind;

// Writes the id in lower-case hex without leading zeros, so 31 gives "1f". The lowest digit is
// found first, which is why each one goes in at the front.
std::string short_file_id_hex(const bytes::FileId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  u128 v = id.to_u128();
  // The loop below would leave zero as an empty string.
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), kDigits[static_cast<unsigned>(v & 0xf)]);
    v >>= 4;
  }
  return out;
}

namespace {

// Adds the members that ingest buffers alone carry, after the common ones.
void ingest_buf_members(const bytes::StreamBufMetadata& r, std::vector<Member>& members) {
  members.push_back(row_member("tick_start", row_number(r.tick_start)));
  members.push_back(row_member("order_within_tick", row_number(r.order_within_tick)));
  if (r.sequence_recover_min) {
    members.push_back(row_member("sequence_recover_min", row_number(*r.sequence_recover_min)));
  }
  if (r.write_head) members.push_back(row_member("write_head", row_number(*r.write_head)));
  if (r.last_modified_since_epoch) {
    members.push_back(row_member("last_modified_since_epoch_secs",
                                 row_number(r.last_modified_since_epoch->secs)));
  }
}

// A template because stream spans and series spans are separate types that share these five field
// names.
template <class Span>
void span_range_members(const Span& r, std::vector<Member>& members) {
  members.push_back(row_member("file_size", row_number(r.file_size)));
  members.push_back(row_member("logical_range_start", row_number(r.logical_range_start)));
  members.push_back(row_member("logical_range_end", row_number(r.logical_range_end)));
  members.push_back(row_member("physical_range_start", row_number(r.physical_range_start)));
  members.push_back(row_member("physical_range_end", row_number(r.physical_range_end)));
}

}  // namespace

Value sys_files_row(const MetadataReaderRecord& record) {
  std::vector<Member> members;
  members.push_back(row_member("id", Value::string(short_file_id_hex(record.file_id))));
  members.push_back(row_member("type", Value::string(record.type())));
  // Dispatch happens at compile time, so each branch may use fields the other alternatives lack.
  // The plain string has to be split off first, as it has no file_name field.
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, std::string>) {
          // An index set is its file name alone.
          members.push_back(row_member("file_name", Value::string(r)));
        } else {
          members.push_back(row_member("file_name", Value::string(r.file_name)));
          if constexpr (std::is_same_v<R, bytes::StreamBufMetadata>) {
            ingest_buf_members(r, members);
          } else if constexpr (std::is_same_v<R, bytes::StreamSpanMetadata>) {
            span_range_members(r, members);
            members.push_back(row_member("physical_count", row_number(r.physical_count)));
            if (r.sequence_recover_max) {
              members.push_back(
                  row_member("sequence_recover_max", row_number(*r.sequence_recover_max)));
            }
            if (r.index_set) {
              // Goes through row_number, while a row's own `id` is hex text, so matching a span to
              // its index set takes a conversion: 31 here is "1f" there.
              members.push_back(row_member("index_set_id", row_number(r.index_set->to_u128())));
            }
          } else if constexpr (std::is_same_v<R, bytes::SeriesSpanMetadata>) {
            span_range_members(r, members);
          } else {
            // A new alternative in the variant stops the build here; without this check it would
            // be treated as a document collection.
            static_assert(std::is_same_v<R, bytes::DocumentCollectionMetadata>);
            members.push_back(row_member("collection_name", Value::string(r.collection_name)));
          }
        }
      },
      record.record);
  return row_object(std::move(members));
}

// Gathers the whole listing in memory before returning. A reader that cannot be opened fails the
// call, while one without records gives an empty list.
Result<std::vector<Value>> sys_files_rows(bytes::Store& store) {
  auto reader = store.read_metadata();
  if (!reader) return fail(std::move(reader).error().to_error());
  std::vector<Value> rows;
  while (reader->advance()) rows.push_back(sys_files_row(*reader->current()));
  // Dropping the reader completes its read transaction.
  return rows;
}

runtime::ObjectHandle make_sys_files(StoreHandle store) {
  return std::make_shared<SysFiles>(SysFilesTable{std::move(store)});
}

}  // namespace oskel::tables
