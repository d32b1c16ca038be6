#pragma once

// A store directory for the storage table tests: opened once so that its lock file and metadata
// exist, with the means to write file records into its metadata by hand before the store is
// opened again, and the helpers that read a table's rows as JSON text.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "oskel/bytes/store/stream/index/collection_registry.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/oskel/tables/system_rows.h"
#include "oskel/runtime/namespace/capability.h"
#include "oskel/value/json/write.h"

namespace oskel::tables::testing {

namespace fs = std::filesystem;

inline bytes::FileId fid(u128 v) { return bytes::FileId::from_u128(v); }

struct StoreDir {
  fs::path path;

  explicit StoreDir(const bytes::StoreParams& defaults = {}) {
    std::string tmpl = (fs::temp_directory_path() / "oskel-tables-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = tmpl;
    auto s = open(bytes::kOpenStandalone, defaults);
    if (!s) throw std::runtime_error(s.error().message());
  }
  ~StoreDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;

  Result<std::shared_ptr<bytes::Store>, bytes::StoreError> open(
      std::uint8_t mode = bytes::kOpenStandalone, const bytes::StoreParams& defaults = {}) const {
    return bytes::Store::open(path / "s.oskel", mode, defaults);
  }
  std::shared_ptr<bytes::Store> open_ok(std::uint8_t mode = bytes::kOpenStandalone) const {
    auto s = open(mode);
    if (!s) throw std::runtime_error(s.error().to_error().full_message());
    return *s;
  }
  void touch(const std::string& name) const { std::ofstream(path / name) << "x"; }

  // Commits the records `fill` stages, with the store closed.
  void edit(const std::function<void(bytes::MetadataBatch&)>& fill) const {
    auto list = bytes::StoreDirectory::list(bytes::StoreFiles{path, "s"});
    if (!list || list->empty()) throw std::runtime_error("no metadata");
    auto md = bytes::Metadata::open(list->back().path, std::nullopt);
    if (!md) throw std::runtime_error(md.error().full_message());
    auto batch = md->begin_batch();
    if (!batch) throw std::runtime_error(batch.error().full_message());
    fill(*batch);
    if (!std::move(*batch).commit()) throw std::runtime_error("commit");
  }
};

// Creates the "sys_indexes" collection of a leader, as the store assembly does.
inline void register_sys_indexes(const std::shared_ptr<bytes::Store>& store) {
  bytes::CollectionRegistry registry(store);
  registry.on_create([](const bytes::CollectionDescription& d) -> Result<void> {
    if (auto r = d.store->create_document_collection(*d.name); !r)
      return fail(r.error().to_error());
    return {};
  });
  if (!bytes::Store::register_sys_indexes(store, registry)) throw std::runtime_error("sys_indexes");
}

// The member `name` of an object row, or null.
inline const value::Value* member_of(const value::Value& row, std::string_view name) {
  for (const value::Member& m : row.as_members()) {
    if (m.name.as_str() == name) return &m.value;
  }
  return nullptr;
}

inline std::vector<std::string> labels(const runtime::Object& object) {
  std::vector<std::string> out;
  for (const auto& e : runtime::capability_labels(object)) out.emplace_back(e.label);
  return out;
}

inline std::vector<std::string> json_rows(const std::vector<SystemRow>& rows) {
  std::vector<std::string> out;
  for (const SystemRow& row : rows) out.push_back(value::write_json_string(row.row));
  return out;
}

// The rows of a table's select as JSON text, their ids checked to count from 0.
inline Result<std::vector<std::string>> select_json(const runtime::Object& table) {
  auto select = runtime::take_capability<runtime::SelectCapability>(table);
  if (!select) return fail(std::move(select).error());
  std::vector<SystemRow> rows = static_cast<SystemRowsSelect&>(**select).convert();
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, u128(i));
  return json_rows(rows);
}

}  // namespace oskel::tables::testing
