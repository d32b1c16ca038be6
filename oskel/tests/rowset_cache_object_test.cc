// The rowset cache of an assembled store: `rowset_cache` is the single provider of "cache
// rowsets" and hands out handles on the store's one cache, sized as the options say, and
// `sys_rowset_cache` lists what was stored through them (partition bytes in hex).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "query_test_support.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/tables/system_rows.h"
#include "oskel/queries/rowset_cache/rowset_cache.h"
#include "oskel/runtime/capabilities/cache_rowsets.h"
#include "oskel/runtime/namespace/capability.h"
#include "oskel/value/json/write.h"

namespace oskel::assembly {
namespace {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;

std::vector<std::string> select_json(runtime::Namespace& ns, std::string_view name) {
  std::vector<std::string> out;
  auto id = ns.resolve_name(name);
  EXPECT_TRUE(id) << name;
  if (!id) return out;
  auto select = ns.take_by_id<runtime::SelectCapability>(*id);
  EXPECT_TRUE(select) << name;
  if (!select) return out;
  for (tables::SystemRow& row : static_cast<tables::SystemRowsSelect&>(**select).convert()) {
    out.push_back(value::write_json_string(row.row));
  }
  return out;
}

TEST(RowsetCacheObject, HandlesShareTheStoresCacheAndTheTableListsIt) {
  TempDir dir;
  StoreNamespaceOptions options;
  options.worker_threads = 0;
  options.rowset_cache = true;
  options.rowset_cache_size = 4096;
  options.store_path = dir.path / "s.oskel";
  auto opened = StoreNamespace::open(options);
  ASSERT_TRUE(opened) << opened.error().full_message();
  runtime::NamespaceHandle store = std::move(*opened);

  auto first = store->single_provider<runtime::CacheRowsetsCapability>();
  ASSERT_TRUE(first) << first.error().full_message();
  auto* ops = dynamic_cast<queries::RowsetCacheOperations*>(first->get());
  ASSERT_NE(ops, nullptr);
  ops->set("select count() group by time(1h)", std::string("\x00\xab", 2),
           *queries::EncodedRowset::adopt("\x01\x01", 2));

  auto second = store->single_provider<runtime::CacheRowsetsCapability>();
  ASSERT_TRUE(second);
  auto* again = dynamic_cast<queries::RowsetCacheOperations*>(second->get());
  ASSERT_NE(again, nullptr);
  auto found = again->get("select count() group by time(1h)", std::string("\x00\xab", 2));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bytes.view(), "\x01\x01");

  auto rows = select_json(*store, "sys_rowset_cache");
  ASSERT_EQ(rows.size(), 1u);
  const std::string& row = rows[0];
  EXPECT_EQ(
      row.rfind(R"j({"computation":"select count() group by time(1h)","ms_since_last_access":)j",
                0),
      0u)
      << row;
  EXPECT_NE(row.find(R"("partition":"00ab","rowset_size_bytes":2})"), std::string::npos) << row;

  // A rowset bigger than the configured budget is trimmed away at once, with the rest.
  ops->set("big", "p", *queries::EncodedRowset::adopt(std::string(5000, '\x01'), 1));
  EXPECT_FALSE(again->get("select count() group by time(1h)", std::string("\x00\xab", 2)));
  EXPECT_TRUE(select_json(*store, "sys_rowset_cache").empty());
  StoreNamespace::close(store);
}

}  // namespace
}  // namespace oskel::assembly
