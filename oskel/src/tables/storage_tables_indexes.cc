/*
 * Serves the fixed list of index kinds, the index chunks of a store, and an index store object
 * whose capabilities list declared indexes and close the store. The two functions that read the
 * store drain a reader to its end and then finish it, and an error on the way discards the rows
 * gathered so far. DeclaredIndexesOperations reshapes what read_declared_indexes returns for the
 * expression layer.
 */
#include "oskel/oskel/tables/storage_tables_indexes.h"

#include <string>
#include <utility>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/store/stream/index/store_index_chunk_reader.h"
#include "oskel/bytes/store/stream/index/stored_index_definition.h"
#include "oskel/oskel/tables/runtime_tables.h"
#include "oskel/oskel/tables/storage_tables_close.h"
#include "oskel/queries/optimizer/index_passes.h"

namespace oskel::tables {

// A byte that names no kind gives no value, which leaves it to the caller whether that is an
// error.
std::optional<std::string_view> index_kind_name(std::uint8_t kind) {
  const std::optional<value::IndexKind> k = value::index_kind_from_byte(kind);
  if (!k) return std::nullopt;
  return value::index_kind_name(*k);
}

// Comes from the built-in table and not from a store, so it has no way to fail.
std::vector<Value> sys_index_kinds_rows() {
  std::vector<Value> rows;
  for (const IndexKindEntry& k : kIndexKinds) {
    std::vector<Member> members;
    members.push_back(row_member("kind", Value::string(k.kind)));
    members.push_back(row_member("description", Value::string(k.description)));
    rows.push_back(row_object(std::move(members)));
  }
  return rows;
}

// An unknown kind byte is an error here, and through sys_index_chunks_rows it fails the whole
// listing, so a caller never gets one with chunks silently missing.
Result<Value> sys_index_chunks_row(const bytes::IndexChunkEntry& entry) {
  const std::optional<std::string_view> kind = index_kind_name(entry.kind);
  if (!kind) return fail(StorageTableError::unknown_index_kind(entry.kind).to_error());
  std::vector<Member> members;
  members.push_back(row_member("index_id", row_number(entry.index_id)));
  members.push_back(row_member("size_bytes", row_number(entry.size_bytes)));
  members.push_back(row_member("kind", Value::string(*kind)));
  return row_object(std::move(members));
}

Result<std::vector<Value>> sys_index_chunks_rows(bytes::Store& store) {
  auto reader = store.read_index_chunks();
  if (!reader) return fail(std::move(reader).error().to_error());
  std::vector<Value> rows;
  while (reader->next()) {
    auto row = sys_index_chunks_row(reader->current());
    if (!row) return fail(std::move(row).error());
    rows.push_back(std::move(*row));
  }
  // next() answers just yes or no, so the reader's completion is checked before the rows count as
  // a full listing.
  if (auto done = reader->complete(); !done) return fail(std::move(done).error().to_error());
  return rows;
}

// Decodes each stored definition in the reader's order. The reader is marked finished only after a
// clean end; the error returns skip that step.
Result<std::vector<value::StoredIndexDefinition>> read_declared_indexes(bytes::Store& store) {
  auto reader = store.open_sys_indexes_reader();
  if (!reader) return fail(std::move(reader).error().to_error());
  std::vector<value::StoredIndexDefinition> out;
  for (;;) {
    // The result has two layers: the outer one is a failed step, the inner one is empty at the end
    // of the entries.
    auto entry = reader->step();
    if (!entry) return fail(std::move(entry).error().to_error());
    if (!*entry) break;
    auto codec = reader->compression();
    if (!codec) return fail(std::move(codec).error().to_error());
    // The call appends to `out` itself, and the stored value is passed as one whole chunk.
    OSKEL_TRY(bytes::decode_stored_index_definition(reader->scratch(), **codec,
                                                    bytes::ChunkedPayload::whole((*entry)->value),
                                                    (*entry)->id, out));
  }
  if (auto done = bytes::mark_reader_finished(*reader); !done) {
    return fail(std::move(done).error().to_error());
  }
  return out;
}

Result<std::vector<expr::DeclaredExpressionIndex>> DeclaredIndexesOperations::declared_indexes() {
  std::vector<value::StoredIndexDefinition> read = OSKEL_TRY(read_declared_indexes(*store_));
  std::vector<expr::DeclaredExpressionIndex> out;
  out.reserve(read.size());
  // Taken by mutable reference so that the expression can be moved out; `read` is not used again
  // afterwards.
  for (value::StoredIndexDefinition& d : read) {
    expr::DeclaredExpressionIndex index;
    index.id = queries::declared_index_id_bytes(d.id);
    index.expression = std::move(d.expr);
    index.object = d.object.value_or("");
    index.encoding = static_cast<uint8_t>(d.encoding);
    out.push_back(std::move(index));
  }
  return out;
}

runtime::TypeIdentity IndexStore::type_id() const {
  return runtime::type_identity("oskel::tables::IndexStore");
}

void IndexStore::provide(runtime::CapabilityRequest& request) const {
  runtime::provide_in_order<runtime::IndexStoreCapabilities>(request, *this);
}

// The type_identity argument carries no data and serves to select among the build overloads.
std::unique_ptr<runtime::GetDeclaredIndexesOperations> IndexStore::build(
    std::type_identity<runtime::GetDeclaredIndexesCapability>, runtime::NoInput) const {
  return std::make_unique<DeclaredIndexesOperations>(store_);
}

// Works on the same store handle as the index listing, so closing affects the store itself and not
// just this object.
std::unique_ptr<runtime::CloseOperations> IndexStore::build(
    std::type_identity<runtime::CloseCapability>, runtime::NoInput) const {
  return std::make_unique<StoreCloseOperations>(store_);
}

runtime::ObjectHandle make_sys_index_kinds() {
  return std::make_shared<SysIndexKinds>(SysIndexKindsTable{});
}
runtime::ObjectHandle make_sys_index_chunks(StoreHandle store) {
  return std::make_shared<SysIndexChunks>(SysIndexChunksTable{std::move(store)});
}
runtime::ObjectHandle make_index_store(StoreHandle store) {
  return std::make_shared<IndexStore>(std::move(store));
}

}  // namespace oskel::tables
