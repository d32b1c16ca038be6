#pragma once

// The kernel's set of document collections of one store (one ".docc" file each), by name. The map
// is persistent: a copy shares it, a change copies only the path to the changed entry, so a
// published value never changes and an untouched map stays shared between generations.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/bytes/store/kernel/model/model_error.h"
#include "oskel/bytes/store/kernel/model/persistent_map.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

class DocsModel {
 public:
  using ByName = PersistentMap<std::string, DocumentCollectionModel>;

  // Adds every collection in the given order; a repeated name is returned as an error with the
  // message `add_collection` would stop with.
  static Result<DocsModel, KernelModelError> from_metadata(
      std::vector<DocumentCollectionModel> collections);

  const ByName& collections() const { return by_name_; }
  const DocumentCollectionModel* find(std::string_view name) const {
    return by_name_.find(std::string(name));
  }
  bool shares_with(const DocsModel& o) const { return by_name_.root() == o.by_name_.root(); }

  void add_collection(DocumentCollectionModel collection);
  void remove_collection(const std::string& name, const FileId& expected);
  void set_collection_path(const std::string& name, const FileId& expected,
                           const std::filesystem::path& path);

 private:
  std::optional<std::string> try_add_collection(DocumentCollectionModel collection);

  ByName by_name_;
};

}  // namespace oskel::bytes
