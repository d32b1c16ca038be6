// The Memoize operator: a partition's rows recorded into the namespace's rowset cache once its
// upstream ran to the end, replayed without running the upstream, and passed through when there
// is no partition key, no cache, a stopped consumer or a row too large to cache.

#include <gtest/gtest.h>

#include "linker_test_support.h"
#include "oskel/queries/linker/link.h"
#include "oskel/queries/rowset_cache/rowset_cache.h"
#include "oskel/runtime/system/runtime_tables.h"

namespace oskel::queries {
namespace {

using namespace testing;
using Rows = std::vector<std::string>;
using K = ReductionOperation::Kind;

struct CachedStore {
  CachedStore() {
    cache = std::make_shared<const RowsetCache>(1 << 20);
    EXPECT_TRUE(ns->register_object(std::make_shared<const runtime::RowsetCacheObject>(cache)));
  }
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  std::shared_ptr<const RowsetCache> cache;
};

struct Linked {
  Result<Rows> rows;
  int handed_out = 0;
};

// Links `blocks` over `rows` under `partition` and drains the stream step by step.
Linked run(runtime::NamespaceHandle ns, std::vector<std::vector<std::string>> rows,
           std::deque<Block> blocks, std::optional<std::string> partition,
           std::optional<size_t> stop_after = std::nullopt) {
  Linked out{Rows{}, 0};
  const QueryRuntime rt{std::move(ns), runtime::RuntimeExecutionContext::standalone(),
                        std::nullopt};
  auto s = link_select_source(std::make_unique<FixedRows>(std::move(rows), &out.handed_out),
                              std::move(blocks), runtime::TaskDescriptor{}, rt, partition);
  if (!s) {
    out.rows = std::unexpected(std::move(s).error());
    return out;
  }
  Collect sink;
  sink.stop_after = stop_after;
  out.rows = drain_by_steps(**s, sink);
  return out;
}

Rows ok(const Linked& r) {
  EXPECT_TRUE(r.rows) << (r.rows ? "" : r.rows.error().full_message());
  return r.rows ? *r.rows : Rows{"<failed>"};
}

std::deque<Block> counted(std::string key) {
  return {reducer({reduction(K::Count, "col(0)")}), MemoizeBlock{1, std::move(key)}};
}

TEST(LinkerMemoize, RecordsOnceThenReplaysWithoutTheUpstream) {
  CachedStore store;
  Linked first = run(store.ns, {{"1"}, {"2"}, {"3"}}, counted("count"), "p1");
  EXPECT_EQ(ok(first), Rows{"3"});
  EXPECT_EQ(first.handed_out, 3);
  EXPECT_EQ(store.cache->entry_count(), 1u);
  ASSERT_TRUE(store.cache->get("count", "p1"));

  // The same computation over the same partition replays; the upstream gives nothing.
  Linked again = run(store.ns, {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}, counted("count"), "p1");
  EXPECT_EQ(ok(again), Rows{"3"});
  EXPECT_EQ(again.handed_out, 0);
  // Another partition, or another computation, is computed and kept apart.
  EXPECT_EQ(ok(run(store.ns, {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}, counted("count"), "p2")),
            Rows{"5"});
  EXPECT_EQ(ok(run(store.ns, {{"1"}}, counted("other"), "p1")), Rows{"1"});
  EXPECT_EQ(store.cache->entry_count(), 3u);
}

TEST(LinkerMemoize, ReplayGivesEveryRowInOrderWithAbsentValues) {
  CachedStore store;
  const std::vector<std::vector<std::string>> rows = {
      {"1", "\"a\""}, {"-", "[1,{\"b\":null}]"}, {"3", "-"}};
  std::deque<Block> blocks = {MemoizeBlock{2, "rows"}};
  const Rows expected = {"1 \"a\"", "- [1,{\"b\":null}]", "3 -"};
  EXPECT_EQ(ok(run(store.ns, rows, blocks, "p")), expected);
  Linked replayed = run(store.ns, {}, blocks, "p");
  EXPECT_EQ(ok(replayed), expected);
  EXPECT_EQ(replayed.handed_out, 0);
  // A consumer that stops early still gets the first rows of the replay.
  EXPECT_EQ(ok(run(store.ns, {}, blocks, "p", 2)), (Rows{"1 \"a\"", "- [1,{\"b\":null}]"}));
}

TEST(LinkerMemoize, NothingIsStoredUnlessEveryRowWasRecorded) {
  CachedStore store;
  std::deque<Block> blocks = {MemoizeBlock{1, "rows"}};
  // A consumer that stops before the end: the rows so far are not the partition's rows.
  EXPECT_EQ(ok(run(store.ns, {{"1"}, {"2"}, {"3"}}, blocks, "p", 1)), Rows{"1"});
  EXPECT_EQ(store.cache->entry_count(), 0u);
  // A row too large to cache: every row is still handed on.
  const std::string big = "\"" + std::string(600, 'x') + "\"";
  Linked large = run(store.ns, {{"1"}, {big}, {"3"}}, blocks, "p");
  EXPECT_EQ(ok(large).size(), 3u);
  EXPECT_EQ(store.cache->entry_count(), 0u);
  // The full run afterwards is recorded.
  EXPECT_EQ(ok(run(store.ns, {{"1"}, {"2"}}, blocks, "p")), (Rows{"1", "2"}));
  EXPECT_EQ(store.cache->entry_count(), 1u);
}

TEST(LinkerMemoize, RowsOfAnotherWidthAreNeitherStoredNorReplayed) {
  CachedStore store;
  // The block says two columns, the rows have one: they could not be read back as rows.
  EXPECT_EQ(ok(run(store.ns, {{"1"}, {"2"}}, {MemoizeBlock{2, "rows"}}, "p")), (Rows{"1", "2"}));
  EXPECT_EQ(store.cache->entry_count(), 0u);
  // Rows held under the key at another width are not this block's: they are computed again.
  EXPECT_EQ(ok(run(store.ns, {{"1", "2"}}, {MemoizeBlock{2, "rows"}}, "q")), Rows{"1 2"});
  Linked other = run(store.ns, {{"7"}}, {MemoizeBlock{1, "rows"}}, "q");
  EXPECT_EQ(ok(other), Rows{"7"});
  EXPECT_EQ(other.handed_out, 1);
}

TEST(LinkerMemoize, WithoutAPartitionKeyOrACacheRowsPassThrough) {
  CachedStore store;
  Linked unsettled = run(store.ns, {{"1"}, {"2"}}, counted("count"), std::nullopt);
  EXPECT_EQ(ok(unsettled), Rows{"2"});
  EXPECT_EQ(store.cache->entry_count(), 0u);
  EXPECT_EQ(ok(run(runtime::Namespace::create(), {{"1"}, {"2"}}, counted("count"), "p")),
            Rows{"2"});
}

TEST(LinkerMemoize, CorruptCachedRowsAreAnErrorValue) {
  CachedStore store;
  for (std::string_view bytes : {std::string_view("\x07"),
                                 std::string_view("\x03\x05\x00\x00\x00"
                                                  "12",
                                                  7),
                                 std::string_view("\x03\x01", 2)}) {
    auto rowset = EncodedRowset::adopt(bytes, 1);
    ASSERT_TRUE(rowset);
    const std::string partition = "bad" + std::to_string(bytes.size());
    store.cache->set("rows", partition, std::move(*rowset));
    Linked r = run(store.ns, {{"1"}}, {MemoizeBlock{1, "rows"}}, partition);
    EXPECT_FALSE(r.rows) << bytes.size();
    EXPECT_EQ(r.handed_out, 0);
  }
}

}  // namespace
}  // namespace oskel::queries
