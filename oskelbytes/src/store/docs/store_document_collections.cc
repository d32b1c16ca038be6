// The store's entry points to its document collections.

#include <filesystem>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/docs/document_collection_errors.h"
#include "oskel/bytes/store/docs/docs_kernel.h"
#include "oskel/bytes/store/store.h"

namespace oskel::bytes {

Result<DocumentCollectionReader, StoreError> Store::read_document_collection(
    std::string_view name, const DocumentIdRange& range, bool reverse) {
  auto read = kernel_->read();
  if (!read) return fail(StoreError(StoreError::Kind::BeginTransaction, read.error().to_error()));
  auto reader = DocumentCollectionReader::open(std::move(*read), name, range, reverse);
  if (!reader)
    return fail(StoreError(StoreError::Kind::ReadDocumentCollection, reader.error().to_error()));
  return std::move(*reader);
}

Result<DocumentCollectionWriter, StoreError> Store::write_document_collection(
    std::string_view name) {
  auto write = kernel_->begin_write();
  if (!write) return fail(StoreError(StoreError::Kind::BeginTransaction, write.error().to_error()));
  auto writer = DocumentCollectionWriter::open(std::move(*write), name);
  if (!writer)
    return fail(StoreError(StoreError::Kind::WriteDocumentCollection, writer.error().to_error()));
  return std::move(*writer);
}

Result<void, StoreError> Store::create_document_collection(std::string_view name) {
  auto write = kernel_->begin_write();
  if (!write) return fail(StoreError(StoreError::Kind::BeginTransaction, write.error().to_error()));
  if (find_document_collection(*kernel_, name)) {
    write->complete();
    return {};
  }
  auto refuse = [&](Error cause) {
    write->complete();
    return fail(StoreError(
        StoreError::Kind::CreateDocumentCollection,
        DocumentCollectionCreateError::create(std::string(name), std::move(cause)).to_error()));
  };
  const std::filesystem::path path = kernel_->files().collection_path();
  {
    auto created = KeyValueStore::create(path);
    if (!created) return refuse(std::move(created).error());
  }  // closed: the live set opens it when it is first read or written
  if (auto added = add_document_collection(*kernel_, name, path); !added) {
    // The file stays: a metadata commit that failed part way may still be listed after the next
    // open, which needs the file then; when it is not listed, that open moves it aside.
    return refuse(added.error().to_error());
  }
  write->complete();
  return {};
}

namespace {

// The names of the docs model's collections that `keep` accepts, in the model's order, read in
// one read transaction.
template <class Keep>
Result<std::vector<std::string>, StoreError> collection_names(Kernel& kernel, Keep keep) {
  auto read = kernel.read();
  if (!read) return fail(StoreError(StoreError::Kind::BeginTransaction, read.error().to_error()));
  std::vector<std::string> names;
  for (const auto& [name, collection] : read->model().docs.collections()) {
    if (keep(name)) names.push_back(name);
  }
  read->complete();
  return names;
}

}  // namespace

Result<std::vector<std::string>, StoreError> Store::document_collection_names() {
  return collection_names(*kernel_, [](const std::string&) { return true; });
}

Result<std::vector<std::string>, StoreError> Store::find_document_collections_named(
    std::string_view name) {
  return collection_names(*kernel_, [name](const std::string& n) { return n == name; });
}

}  // namespace oskel::bytes
