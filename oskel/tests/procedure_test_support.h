#pragma once

// Calling storage procedures the way a query's exec vertex does (the "exec" conversion, argument
// expressions compiled from text, the row stream run into a collecting sink), over a store
// opened in a temporary directory.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "oskel/runtime/namespace/capability.h"
#include "procedure_call_support.h"

namespace oskel::procedures::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "oskel-procedures-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A standalone store of its own directory.
class TestStore {
 public:
  explicit TestStore(bytes::StoreParams params = {}) {
    auto opened = bytes::Store::open(bytes::StoreFiles{dir_.path, "s"}.metadata_path(),
                                     bytes::kOpenStandalone, params);
    EXPECT_TRUE(opened) << opened.error().to_error().full_message();
    if (opened) store_ = std::move(*opened);
  }
  ~TestStore() {
    if (store_) (void)store_->kernel().close();
  }
  const std::shared_ptr<bytes::Store>& handle() const { return store_; }
  bytes::Store& operator*() const { return *store_; }
  bytes::Store* operator->() const { return store_.get(); }
  bytes::Kernel& kernel() const { return store_->kernel(); }
  // The parameters of the current view.
  bytes::StoreParams params() const {
    auto read = store_->kernel().read();
    EXPECT_TRUE(read);
    bytes::StoreParams p = read->params();
    read->complete();
    return p;
  }

 private:
  TempDir dir_;
  std::shared_ptr<bytes::Store> store_;
};

struct CallOutcome {
  Result<void> result;
  std::vector<std::vector<Value>> rows;

  // The error's message, or "" on success.
  std::string error() const { return result ? std::string() : result.error().message(); }
};

// Runs the call once; `arguments` are expression texts.
inline CallOutcome call(const runtime::Object& procedure, const std::vector<std::string>& arguments,
                        std::optional<std::uint64_t> query_time = std::nullopt) {
  CallOutcome out;
  auto stream = exec_stream(procedure, arguments, query_time);
  if (!stream) {
    out.result = fail(Error::generic("no stream"));
    return out;
  }
  CollectingSink sink;
  out.result = stream->run_to_completion(sink);
  out.rows = std::move(sink.rows);
  return out;
}

}  // namespace oskel::procedures::testing
