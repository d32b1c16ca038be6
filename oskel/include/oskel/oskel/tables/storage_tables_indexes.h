#pragma once

// The index tables and the `index_store` object:
//
//   sys_index_kinds    three fixed rows, `kind` and `description`, in the order bitmap,
//                      hashmap4, btree4; no store state
//   sys_index_chunks   one row per index of every stable span's index set, in the chunk
//                      reader's order: `index_id` (128-bit), `size_bytes` (the index's bytes
//                      inside its index set file) and `kind` (its name)
//   index_store        "get declared indexes" reads every declaration of the store's
//                      "sys_indexes" collection in id order; "close" closes the store

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "oskel/bytes/store/stream/index/index_chunk_reader.h"
#include "oskel/oskel/tables/storage_tables.h"
#include "oskel/runtime/capabilities/get_declared_indexes.h"
#include "oskel/value/expr/planner_routines.h"
#include "oskel/value/index/index_definition.h"

namespace oskel::tables {

struct IndexKindEntry {
  std::string_view kind;
  std::string_view description;
};
// The index kinds in their fixed order; an index set's kind byte is the position.
inline constexpr std::array<IndexKindEntry, 3> kIndexKinds = {{
    {value::index_kind_name(value::IndexKind::Bitmap),
     "low-cardinality bitmap indexing for arbitrary predicates"},
    {value::index_kind_name(value::IndexKind::Hashmap4),
     "high-cardinality indexing for 4 byte values using a persistent hash map"},
    {value::index_kind_name(value::IndexKind::BTree4),
     "high-cardinality indexing for 4 byte values using a persistent B+ tree"},
}};
static_assert(kIndexKinds.size() == value::kIndexKindNames.size());
// The name of an index set's kind byte; none for a byte of no kind.
std::optional<std::string_view> index_kind_name(std::uint8_t kind);

std::vector<Value> sys_index_kinds_rows();
// The row of one chunk; a kind byte of no kind is an error naming it.
Result<Value> sys_index_chunks_row(const bytes::IndexChunkEntry& entry);
Result<std::vector<Value>> sys_index_chunks_rows(bytes::Store& store);

// Every declaration of "sys_indexes" in collection (id) order, decoded as the index store reads
// them: a malformed declaration is counted and skipped; a reader or payload error is the result.
// The reader is marked finished at its end.
Result<std::vector<value::StoredIndexDefinition>> read_declared_indexes(bytes::Store& store);

struct SysIndexKindsTable {
  static constexpr std::string_view kName = "sys_index_kinds";
  static constexpr std::string_view kTypeName = "oskel::tables::SysIndexKinds";
  static constexpr std::array<std::string_view, 2> kColumns = {"kind", "description"};
  using Capabilities = runtime::SystemTableCapabilities;
  Result<std::vector<Value>> rows() const { return sys_index_kinds_rows(); }
};

struct SysIndexChunksTable {
  static constexpr std::string_view kName = "sys_index_chunks";
  static constexpr std::string_view kTypeName = "oskel::tables::SysIndexChunks";
  static constexpr std::array<std::string_view, 3> kColumns = {"index_id", "size_bytes", "kind"};
  using Capabilities = runtime::SystemTableCapabilities;
  StoreHandle store;
  Result<std::vector<Value>> rows() const { return sys_index_chunks_rows(*store); }
};

using SysIndexKinds = StorageRowsTable<SysIndexKindsTable>;
using SysIndexChunks = StorageRowsTable<SysIndexChunksTable>;

// The value of "get declared indexes": reads the declarations afresh at each call. The
// optimizer's index choice reads them through `expr::DeclaredIndexesCapability`.
class DeclaredIndexesOperations final : public runtime::GetDeclaredIndexesOperations,
                                        public expr::DeclaredIndexesCapability {
 public:
  explicit DeclaredIndexesOperations(StoreHandle store) : store_(std::move(store)) {}
  Result<std::vector<value::StoredIndexDefinition>> read() const {
    return read_declared_indexes(*store_);
  }
  // A declaration naming no object belongs to none.
  Result<std::vector<expr::DeclaredExpressionIndex>> declared_indexes() override;

 private:
  StoreHandle store_;
};

class IndexStore final : public runtime::Object {
 public:
  static constexpr std::string_view kName = "index_store";

  explicit IndexStore(StoreHandle store) : store_(std::move(store)) {}
  runtime::TypeIdentity type_id() const override;
  std::string_view name() const override { return kName; }
  void provide(runtime::CapabilityRequest& request) const override;

  std::unique_ptr<runtime::GetDeclaredIndexesOperations> build(
      std::type_identity<runtime::GetDeclaredIndexesCapability>, runtime::NoInput) const;
  std::unique_ptr<runtime::CloseOperations> build(std::type_identity<runtime::CloseCapability>,
                                                  runtime::NoInput) const;

 private:
  StoreHandle store_;
};

}  // namespace oskel::tables
