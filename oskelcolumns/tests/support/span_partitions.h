#pragma once

// Column span partitions over spans written from records, under a read transaction of a small
// store kernel whose live set holds the quarantine; and the row path's answers over the same
// records, for the differential tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/columns/read/chunk/chunk_row_consumer.h"
#include "oskel/columns/read/span/column_span_partition.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"
#include "support/column_spans.h"

namespace oskel::columns::testing {

struct StoreKernel {
  TempDir dir;
  std::shared_ptr<bytes::LiveSet> live_set = std::make_shared<bytes::LiveSet>();
  std::shared_ptr<bytes::Kernel> kernel;

  StoreKernel() {
    bytes::MetadataFiles files(dir.path(), "s", "metadata", 1);
    const fs::path first = files.next_path();
    if (!bytes::KeyValueStore::create(first)) std::abort();
    auto md = bytes::Metadata::open(first, files);
    if (!md) std::abort();
    kernel = bytes::Kernel::create(std::move(*md), std::make_shared<const bytes::StoreParams>(),
                                   live_set);
  }
  bytes::KernelReadTransaction read() {
    auto r = kernel->read();
    if (!r) std::abort();
    return std::move(*r);
  }
};

inline bytes::ColumnSpanModel span_model(const bytes::ColumnSpanHandle& handle, u128 id = 41) {
  bytes::ColumnSpanModel m;
  m.file_id = bytes::FileId::from_u128(id);
  m.path = handle.path();
  m.file_size = handle.file_len();
  return m;
}

// A partition whose rows hold the ids [data_start, data_end) read for [start, end).
inline std::unique_ptr<ColumnOrientedSeriesPartition> partition_of(
    const bytes::ColumnSpanHandle& handle, StoreKernel* store, u128 data_start, u128 data_end,
    u128 start, u128 end) {
  std::optional<bytes::KernelReadTransaction> txn;
  if (store) txn.emplace(store->read());
  return std::make_unique<ColumnOrientedSeriesPartition>(span_model(handle), data_start, data_end,
                                                         handle, start, end, std::move(txn));
}

inline std::string text_of_value(const value::Value& v) {
  return v.is_present() ? value::write_json_string(v) : std::string("<absent>");
}

// The rows a projection handed on, one text per row.
struct RowTexts {
  std::vector<std::string> rows;
  std::optional<std::size_t> fail_at;
  Result<RowAnswer> consume(std::span<const value::Value> row) {
    if (fail_at && rows.size() == *fail_at) return fail(Error::generic("consumer failed"));
    std::string out;
    for (const value::Value& v : row) out += text_of_value(v) + " ";
    rows.push_back(std::move(out));
    return RowAnswer::Continue;
  }
};

}  // namespace oskel::columns::testing
