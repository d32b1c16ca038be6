#pragma once

// The tables of the store's own state: `sys_params` (the twenty tuning parameters in listing
// order, each `parameter` and its 128-bit `value`), `sys_stream_bounds` (the event stream's id
// extent [`start`, `end`), one row when the stream holds anything, else none) and
// `sys_stream_size` (`total_bytes`, the event stream's bytes on disk). Each reads the store in a
// read transaction of its own; one that cannot begin is the store error BeginTransaction.

#include <array>
#include <string_view>
#include <vector>

#include "oskel/oskel/tables/storage_tables.h"

namespace oskel::tables {

// A read transaction of the store, or BeginTransaction around the kernel's refusal.
Result<bytes::KernelReadTransaction, bytes::StoreError> begin_store_read(bytes::Store& store);

Result<std::vector<Value>> sys_params_rows(bytes::Store& store);
Result<std::vector<Value>> sys_stream_bounds_rows(bytes::Store& store);
Result<std::vector<Value>> sys_stream_size_rows(bytes::Store& store);

struct SysParamsTable {
  static constexpr std::string_view kName = "sys_params";
  static constexpr std::string_view kTypeName = "oskel::tables::SysParams";
  static constexpr std::array<std::string_view, 2> kColumns = {"parameter", "value"};
  using Capabilities = runtime::SystemTableCapabilities;
  StoreHandle store;
  Result<std::vector<Value>> rows() const { return sys_params_rows(*store); }
};

struct SysStreamBoundsTable {
  static constexpr std::string_view kName = "sys_stream_bounds";
  static constexpr std::string_view kTypeName = "oskel::tables::SysStreamBounds";
  static constexpr std::array<std::string_view, 2> kColumns = {"start", "end"};
  using Capabilities = runtime::SystemTableCapabilities;
  StoreHandle store;
  Result<std::vector<Value>> rows() const { return sys_stream_bounds_rows(*store); }
};

struct SysStreamSizeTable {
  static constexpr std::string_view kName = "sys_stream_size";
  static constexpr std::string_view kTypeName = "oskel::tables::SysStreamSize";
  static constexpr std::array<std::string_view, 1> kColumns = {"total_bytes"};
  using Capabilities = runtime::SystemTableCapabilities;
  StoreHandle store;
  Result<std::vector<Value>> rows() const { return sys_stream_size_rows(*store); }
};

using SysParams = StorageRowsTable<SysParamsTable>;
using SysStreamBounds = StorageRowsTable<SysStreamBoundsTable>;
using SysStreamSize = StorageRowsTable<SysStreamSizeTable>;

}  // namespace oskel::tables
