// The writer against a real store: one kind of enlistment per writer, refused (not stopped) when
// a second kind joins, and what commit and end leave behind.

#include "writer_handle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/oskel/assembly/registered_objects.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "store_handle.h"

namespace oskel::c {
namespace {

namespace fs = std::filesystem;

struct StoreWithCollection {
  fs::path dir;
  runtime::NamespaceHandle ns;

  StoreWithCollection() {
    std::string tmpl = (fs::temp_directory_path() / "oskelc-writer-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    const fs::path path = dir / "stem.oskel";
    {
      auto store =
          bytes::Store::open(path, bytes::kOpenStandalone, assembly::default_store_params());
      EXPECT_TRUE(store.has_value());
      if (store) {
        EXPECT_TRUE((*store)->create_document_collection("docs").has_value());
      }
    }
    OskelLimits limits{};
    limits.worker_threads = 2;
    auto opened = assembly::StoreNamespace::open(store_options(limits, path.string()));
    EXPECT_TRUE(opened) << opened.error().full_message();
    if (opened) ns = std::move(*opened);
  }
  ~StoreWithCollection() {
    if (ns) {
      assembly::StoreNamespace::close(ns);
      ns.release();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

constexpr std::string_view kEvent = R"({"@t":"2024-05-01T10:00:00Z","@mt":"hi"})";
// Event ids carry their time in the high half; the store fills the low half.
constexpr u128 kId = static_cast<u128>(0x08dc6a0000000001ull) << 64;

TEST(Writer, AStreamAndACollectionInOneWriterAreRefusedAsAnError) {
  StoreWithCollection s;
  ASSERT_TRUE(s.ns);
  WriterState w(s.ns);
  ASSERT_TRUE(w.put("stream", kEvent, kId));
  auto other = w.put("docs", R"({"a":1})", 7);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "transactions with multiple enlistments are not currently supported");
  auto removal = w.remove("docs", 7);
  ASSERT_FALSE(removal);
  // The writer keeps its first enlistment: more stream writes join it, and the commit works.
  EXPECT_TRUE(w.writer.enlistments().has_enlistment());
  ASSERT_TRUE(w.put("stream", kEvent, kId + (static_cast<u128>(1) << 64)));
  EXPECT_TRUE(w.commit());
  EXPECT_TRUE(w.writer.completed());
  // After the commit the writer starts afresh: now the collection may enlist.
  EXPECT_TRUE(w.put("docs", R"({"a":1})", 7));
  EXPECT_TRUE(w.remove("docs", 7));
  EXPECT_TRUE(w.commit());
}

TEST(Writer, AnUncommittedStreamWriterReleasesTheWriteLockWhenDropped) {
  StoreWithCollection s;
  ASSERT_TRUE(s.ns);
  {
    WriterState w(s.ns);
    ASSERT_TRUE(w.put("stream", kEvent, kId));
    EXPECT_FALSE(w.writer.completed());
  }
  WriterState next(s.ns);
  ASSERT_TRUE(next.put("stream", kEvent, kId + (static_cast<u128>(1) << 64)));
  EXPECT_TRUE(next.abort());
}

}  // namespace
}  // namespace oskel::c
