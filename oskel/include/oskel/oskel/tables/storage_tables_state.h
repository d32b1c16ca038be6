#pragma once

// The tables of the store's own state: `sys_params` (the twenty tuning parameters in listing
// order, each `parameter` and its 128-bit `value`), `sys_stream_bounds` (the event stream's id
// extent [`start`, `end`), one row when the stream holds anything, else none) and
// `sys_stream_size` (`total_bytes`, the event stream's bytes on disk). Each reads the store in a
// read transaction of its own; one that cannot begin is the store error BeginTransaction.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "oskel/bytes/store/metadata/store_params.h"

#include "oskel/oskel/tables/storage_tables.h"

namespace oskel::tables {

// A read transaction of the store, or BeginTransaction around the kernel's refusal.
Result<bytes::KernelReadTransaction, bytes::StoreError> begin_store_read(bytes::Store& store);

// The store's parameters by readable name (`StoreParams::fmt_fields`, listing order), taken from
// one read transaction and handed out front to back. The transaction stays open until `close`
// (or the reader's end), so the list describes the one model snapshot it was read from.
class ParamsReader {
 public:
  static constexpr std::string_view name() { return "ParamsReader"; }

  ParamsReader(std::array<bytes::StoreParamField, 20> params, bytes::KernelReadTransaction read)
      : params_(params), read_(std::move(read)) {}
  // The moved-from reader is closed without completing what it no longer holds.
  ParamsReader(ParamsReader&& other) noexcept
      : params_(other.params_),
        next_(other.next_),
        closed_(other.closed_),
        read_(std::move(other.read_)) {
    other.read_.reset();
    other.closed_ = true;
  }
  ParamsReader& operator=(ParamsReader&&) = delete;
  ~ParamsReader() { close(); }

  // The next parameter; none after the last one or once closed.
  std::optional<bytes::StoreParamField> next() {
    if (closed_ || next_ == params_.size()) return std::nullopt;
    return params_[next_++];
  }
  // Completes the read transaction; a second close does nothing.
  void close() {
    if (closed_) return;
    closed_ = true;
    if (read_) read_->complete();
    read_.reset();
  }
  bool closed() const { return closed_; }

 private:
  std::array<bytes::StoreParamField, 20> params_;
  std::size_t next_ = 0;
  bool closed_ = false;
  std::optional<bytes::KernelReadTransaction> read_;
};

// Begins a read transaction of the store (BeginTransaction around the kernel's refusal; nothing
// stays open then) and lists its parameters.
Result<ParamsReader, bytes::StoreError> read_store_params(const bytes::Store& store);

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
