#pragma once

// The storage-side system tables and storage objects of an opened store, one factory each:
//
//   sys_params         the store's twenty tuning parameters, in listing order
//   sys_files          every data file the metadata lists, one row per file record
//   sys_stream_bounds  the event stream's id extent, one row or none
//   sys_stream_size    the event stream's bytes on disk
//   sys_index_kinds    the three index kinds (no store state)
//   sys_index_chunks   every index of every index set
//   sys_leader_state   the leader and the followers it tracks
//   sys_storage        creates the storage part of a query snapshot (no rows)
//   index_store        reads the declared indexes (no rows)
//   sys_ticks          the store's ticks with their byte statistics (a record source)
//   sys_columns        every column of every column span of the metric series (a record source)
//
// The row tables compute all their rows when "select" is taken (never when it is only listed),
// each in its own read transaction, and hold nothing between queries.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "oskel/bytes/store/store.h"
#include "oskel/oskel/tables/system_rows.h"
#include "oskel/runtime/capabilities/answer_orders.h"
#include "oskel/runtime/namespace/object.h"
#include "oskel/std/error_table.h"
#include "oskel/value/value/value.h"

namespace oskel::tables {

using StoreHandle = std::shared_ptr<bytes::Store>;

// The refusals of the storage tables' own rows and readers: a kind byte of no index kind was read
// from an index set file (a damaged file), an ingest buffer's file has no size to read (an I/O
// error); a reader finished twice is asked for an operation its state does not allow.
constexpr ErrorCategory storage_table_error_category(int code);
inline constexpr ErrorDomain kStorageTableDomain{"storage table", &storage_table_error_category};

class StorageTableError : public TableError<StorageTableError> {
 public:
  enum class Kind : int { UnknownIndexKind, LeaderStateFinished, FileSize };
  static constexpr const ErrorDomain& kDomain = kStorageTableDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"UnknownIndexKind", "unknown index kind {kind}", {"kind"}},
      {"LeaderStateFinished", "the leader state reader is already finished"},
      {"FileSize", "failed to read the size of `{path}`", {"path"}},
  };
  static StorageTableError unknown_index_kind(std::uint8_t kind) {
    return {Kind::UnknownIndexKind, {std::uint64_t{kind}}};
  }
  static StorageTableError leader_state_finished() {
    return StorageTableError(Kind::LeaderStateFinished);
  }
  static StorageTableError file_size(const std::filesystem::path& path) {
    return {Kind::FileSize, {ErrorText{path.string()}}};
  }

 private:
  friend TableError;
  using TableError::TableError;
};

constexpr ErrorCategory storage_table_error_category(int code) {
  switch (static_cast<StorageTableError::Kind>(code)) {
    case StorageTableError::Kind::UnknownIndexKind: return ErrorCategory::kCorruption;
    case StorageTableError::Kind::LeaderStateFinished: return ErrorCategory::kInvalidOperation;
    default: return ErrorCategory::kIo;
  }
}

// A table object over a row source `Table`: its name and type name, its members, its answer order
// (`Table::Capabilities`, flags included) and `rows()`, which reads the store afresh.
template <class Table>
class StorageRowsTable final : public runtime::Object {
 public:
  explicit StorageRowsTable(Table table) : table_(std::move(table)) {}

  runtime::TypeIdentity type_id() const override {
    return runtime::type_identity(Table::kTypeName);
  }
  std::string_view name() const override { return Table::kName; }
  void provide(runtime::CapabilityRequest& request) const override {
    runtime::provide_in_order<typename Table::Capabilities>(request, *this);
  }

  std::vector<std::string> build(std::type_identity<runtime::ThisMembersMetadata>,
                                 runtime::NoInput) const {
    return {Table::kColumns.begin(), Table::kColumns.end()};
  }
  Result<std::unique_ptr<runtime::SelectConversion>> build(
      std::type_identity<runtime::SelectCapability>, runtime::NoInput) const {
    auto rows = table_.rows();
    if (!rows) return fail(std::move(rows).error());
    return select_rows(std::move(*rows));
  }

  const Table& table() const { return table_; }

 private:
  Table table_;
};

// A member whose name is a static text.
inline value::Member row_member(std::string_view static_name, value::Value v) {
  return value::Member(value::ShortStr::borrowed(static_name), false, std::move(v));
}

runtime::ObjectHandle make_sys_params(StoreHandle store);
runtime::ObjectHandle make_sys_files(StoreHandle store);
runtime::ObjectHandle make_sys_stream_bounds(StoreHandle store);
runtime::ObjectHandle make_sys_stream_size(StoreHandle store);
runtime::ObjectHandle make_sys_index_kinds();
runtime::ObjectHandle make_sys_index_chunks(StoreHandle store);
runtime::ObjectHandle make_sys_leader_state(StoreHandle store);
runtime::ObjectHandle make_sys_storage(StoreHandle store);
runtime::ObjectHandle make_index_store(StoreHandle store);
runtime::ObjectHandle make_sys_ticks(StoreHandle store);
runtime::ObjectHandle make_sys_columns(StoreHandle store);

}  // namespace oskel::tables
