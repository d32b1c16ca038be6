#pragma once

// `sys_files`: one row per data file record of the store's metadata, in the metadata reader's
// order (stream ingest buffers, stable spans each followed by its index set, series ingest
// buffers, column spans, document collections). Every row has `id` (the file's 128-bit id in
// lower-case hexadecimal without leading zeros), `type` and `file_name`, then the members of its
// record type; a member the record holds no value for is absent, not null. Row ids are row
// positions, so the object is id-range aware and a read narrowed to an id range gets those rows.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/bytes/store/kernel/model/metadata_reader.h"
#include "oskel/oskel/tables/storage_tables.h"

namespace oskel::tables {

// "2a" for 42, "0" for 0.
std::string short_file_id_hex(const bytes::FileId& id);

// The row of one metadata record.
Value sys_files_row(const bytes::MetadataReaderRecord& record);
Result<std::vector<Value>> sys_files_rows(bytes::Store& store);

struct SysFilesTable {
  static constexpr std::string_view kName = "sys_files";
  static constexpr std::string_view kTypeName = "oskel::tables::SysFiles";
  static constexpr std::array<std::string_view, 17> kColumns = {"id",
                                                                "type",
                                                                "file_name",
                                                                "file_size",
                                                                "logical_range_start",
                                                                "logical_range_end",
                                                                "physical_range_start",
                                                                "physical_range_end",
                                                                "physical_count",
                                                                "sequence_recover_max",
                                                                "tick_start",
                                                                "order_within_tick",
                                                                "sequence_recover_min",
                                                                "write_head",
                                                                "last_modified_since_epoch_secs",
                                                                "index_set_id",
                                                                "collection_name"};
  using Capabilities = runtime::SysFilesCapabilities;
  StoreHandle store;
  Result<std::vector<Value>> rows() const { return sys_files_rows(*store); }
};

using SysFiles = StorageRowsTable<SysFilesTable>;

}  // namespace oskel::tables
