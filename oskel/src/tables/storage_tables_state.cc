/*
 * Produces the rows of the system tables for store parameters, stream bounds and stream size, and
 * supplies the read transactions behind the first two. Each row function reads the store, copies
 * plain values into row objects and turns a StoreError into the general error type. The make
 * functions at the end wrap a store handle in the matching table object.
 */
#include "oskel/oskel/tables/storage_tables_state.h"

#include <memory>
#include <optional>
#include <utility>

#include "oskel/bytes/store/stream/stream_model.h"
#include "oskel/oskel/tables/runtime_tables.h"

namespace oskel::tables {

// A failure to begin is wrapped as BeginTransaction here, so callers only convert the error and
// need not name the step that failed.
Result<bytes::KernelReadTransaction, bytes::StoreError> begin_store_read(bytes::Store& store) {
  auto read = store.kernel().read();
  if (!read) {
    return fail(bytes::StoreError(bytes::StoreError::Kind::BeginTransaction,
                                  std::move(read).error().to_error()));
  }
  return std::move(*read);
}

Result<ParamsReader, bytes::StoreError> read_store_params(const bytes::Store& store) {
  auto read = store.kernel().read();
  if (!read) {
    return fail(bytes::StoreError(bytes::StoreError::Kind::BeginTransaction,
                                  std::move(read).error().to_error()));
  }
  // The fields are copied into an array while the transaction is still in place, because the next
  // line moves it into the reader.
  const std::array<bytes::StoreParamField, 20> params = read->params().fmt_fields();
  return ParamsReader(params, std::move(*read));
}

Result<std::vector<Value>> sys_params_rows(bytes::Store& store) {
  auto params = read_store_params(store);
  if (!params) return fail(std::move(params).error().to_error());
  std::vector<Value> rows;
  // The reader keeps the transaction it was given while the rows are collected, and is closed once
  // next() yields nothing more.
  while (std::optional<bytes::StoreParamField> field = params->next()) {
    std::vector<Member> members;
    members.push_back(row_member("parameter", Value::string(field->first)));
    members.push_back(row_member("value", row_number(field->second)));
    rows.push_back(row_object(std::move(members)));
  }
  params->close();
  return rows;
}

Result<std::vector<Value>> sys_stream_bounds_rows(bytes::Store& store) {
  auto read = begin_store_read(store);
  if (!read) return fail(std::move(read).error().to_error());
  // Two unbounded ends snap to the whole extent of the stream.
  const std::optional<bytes::KeyRangeResult> bounds =
      read->model().stream.snap_range(bytes::SnapBound{false, bytes::KeyBound::unbounded()},
                                      bytes::SnapBound{true, bytes::KeyBound::unbounded()});
  // The bounds were taken out as a value, so the read can complete before the rows are built.
  read->complete();
  std::vector<Value> rows;
  // An empty stream gives an empty table, not a row of equal ends: bounds of 5 and 5, or none, add
  // nothing, while 5 and 9 add one row.
  if (bounds && bounds->start < bounds->end) {
    std::vector<Member> members;
    members.push_back(row_member("start", row_number(bounds->start)));
    members.push_back(row_member("end", row_number(bounds->end)));
    rows.push_back(row_object(std::move(members)));
  }
  return rows;
}

Result<std::vector<Value>> sys_stream_size_rows(bytes::Store& store) {
  // The kernel begins its own read view for the computation and reports BeginTransaction or
  // GetStreamSizeOnDisk itself.
  auto total = store.kernel().stream_size_on_disk();
  if (!total) return fail(std::move(total).error().to_error());
  std::vector<Member> members;
  members.push_back(row_member("total_bytes", row_number(*total)));
  std::vector<Value> rows;
  rows.push_back(row_object(std::move(members)));
  return rows;
}

runtime::ObjectHandle make_sys_params(StoreHandle store) {
  return std::make_shared<SysParams>(SysParamsTable{std::move(store)});
}
runtime::ObjectHandle make_sys_stream_bounds(StoreHandle store) {
  return std::make_shared<SysStreamBounds>(SysStreamBoundsTable{std::move(store)});
}
runtime::ObjectHandle make_sys_stream_size(StoreHandle store) {
  return std::make_shared<SysStreamSize>(SysStreamSizeTable{std::move(store)});
}

}  // namespace oskel::tables
