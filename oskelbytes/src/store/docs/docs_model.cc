/*
 * Keeps the document collections by name. Loading from metadata reports a duplicate name as an
 * error, whereas the direct mutators panic on a duplicate, a missing name or a file id that
 * differs from the expected one.
 */
#include "oskel/bytes/store/docs/docs_model.h"

#include "oskel/std/panic.h"

namespace oskel::bytes {

namespace {

void check_id(const FileId& left, const FileId& right, std::string_view what) {
  if (left == right) return;
  panic("assertion `left == right` failed: " + std::string(what) +
        "\n  left: " + file_id_text(left) + "\n right: " + file_id_text(right));
}

}  // namespace

Result<DocsModel, KernelModelError> DocsModel::from_metadata(
    std::vector<DocumentCollectionModel> collections) {
  DocsModel m;
  for (DocumentCollectionModel& c : collections) {
    // Loading stops at the first duplicate name and the partly filled model is dropped.
    if (auto failure = m.try_add_collection(std::move(c))) {
      return fail(KernelModelError::inconsistent(std::move(*failure)));
    }
  }
  return m;
}

std::optional<std::string> DocsModel::try_add_collection(DocumentCollectionModel collection) {
  // Copied before the collection is moved into the map, since the name serves as the key of that
  // same insert.
  std::string name = collection.name;
  if (by_name_.contains(name)) return "a document set with the name `" + name + "` already exists";
  by_name_.insert(name, std::move(collection));
  return std::nullopt;
}

void DocsModel::add_collection(DocumentCollectionModel collection) {
  if (auto failure = try_add_collection(std::move(collection))) panic(std::move(*failure));
}

void DocsModel::remove_collection(const std::string& name, const FileId& expected) {
  std::optional<DocumentCollectionModel> removed = by_name_.erase(name);
  if (!removed) panic("no document collection exists for `" + name + "`");
  // The erased entry is handed back by the map, so its id is compared after it has already left
  // the map.
  check_id(removed->file_id, expected,
           "the removed document collection does not match the expected file id");
}

void DocsModel::set_collection_path(const std::string& name, const FileId& expected,
                                    const std::filesystem::path& path) {
  const DocumentCollectionModel* present = by_name_.find(name);
  if (present == nullptr)
    panic("no document collection exists with id `" + file_id_text(expected) + "`");
  check_id(present->file_id, expected,
           "the document collection to update does not match the expected file id");
  // Works on a copy and puts it back under the same name, so every field but the path is kept.
  DocumentCollectionModel changed = *present;
  changed.path = path;
  by_name_.insert_or_assign(name, std::move(changed));
}

}  // namespace oskel::bytes
