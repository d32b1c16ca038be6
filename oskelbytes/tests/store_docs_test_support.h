#pragma once

// A store of document collections in a temporary directory. Reopening drops everything in memory
// and opens the directory again, as after a crash.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/docs/docs_kernel.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes::docstest {

namespace fs = std::filesystem;
using Documents = std::map<u128, std::string>;

inline DocumentIdRange all_ids() { return {}; }

class DocsStore {
 public:
  explicit DocsStore(std::uint32_t checkpoint_frequency = 533) {
    params_.document_collection_checkpoint_frequency = checkpoint_frequency;
    open();
  }
  ~DocsStore() { close(); }

  Store& store() { return *store_; }
  Kernel& kernel() { return store_->kernel(); }
  const StoreFiles& files() const { return files_; }
  const fs::path& dir() const { return dir_.path; }

  // Opens the directory as a store opens: the metadata recovered, unlisted files set aside, the
  // kernel built over the listed collections.
  void open() {
    auto opened = Store::open(files_.metadata_path(), kOpenStandalone, params_);
    ASSERT_TRUE(opened) << opened.error().to_error().full_message();
    store_ = std::move(*opened);
  }

  void close() {
    if (!store_) return;
    (void)store_->kernel().close();
    store_.reset();
  }

  void reopen() {
    platform::disarm_all_faults();
    close();
    open();
  }

  // The collection's entry in the current model.
  std::optional<DocumentCollectionModel> entry(std::string_view name) {
    return find_document_collection(kernel(), name);
  }
  // Every file name in the directory with the given extension.
  std::set<std::string> names_with(std::string_view extension) const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path)) {
      const std::string name = entry.path().filename().string();
      if (name.size() >= extension.size() &&
          name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
        out.insert(name);
    }
    return out;
  }

 private:
  kerneltest::KernelDir dir_;
  StoreFiles files_{dir_.path, "s"};
  StoreParams params_;
  std::shared_ptr<Store> store_;
};

// Every document of the collection in the order read, decoded.
inline std::vector<std::pair<u128, std::string>> read_in_order(Store& store, std::string_view name,
                                                               const DocumentIdRange& range,
                                                               bool reverse) {
  std::vector<std::pair<u128, std::string>> out;
  auto reader = store.read_document_collection(name, range, reverse);
  EXPECT_TRUE(reader) << reader.error().to_error().full_message();
  if (!reader) return out;
  for (;;) {
    auto doc = reader->next_document();
    EXPECT_TRUE(doc) << doc.error().to_error().full_message();
    if (!doc || !*doc) break;
    out.emplace_back((*doc)->id, std::string((*doc)->document));
  }
  EXPECT_TRUE(mark_reader_finished(*reader));
  return out;
}

inline Documents read_all(Store& store, std::string_view name) {
  Documents out;
  for (auto& [id, text] : read_in_order(store, name, all_ids(), false)) out[id] = text;
  return out;
}

// One writer that sets the documents and commits.
inline Result<void, StoreError> commit_documents(Store& store, std::string_view name,
                                                 const Documents& docs) {
  auto writer = OSKEL_TRY(store.write_document_collection(name));
  for (const auto& [id, text] : docs) {
    if (auto r = writer.set(id, text); !r)
      return fail(StoreError(StoreError::Kind::WriteDocumentCollection, r.error().to_error()));
  }
  if (auto r = writer.commit(); !r)
    return fail(StoreError(StoreError::Kind::WriteDocumentCollection, r.error().to_error()));
  return {};
}

}  // namespace oskel::bytes::docstest
