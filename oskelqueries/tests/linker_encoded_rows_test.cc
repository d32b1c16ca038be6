// Encoded rows through linked chains: Limit and the Memoize recorder hand them on undecoded, a
// replay hands out the cached bytes themselves, decoding stages refuse malformed rows (and
// release them), and the rowset cache lookup of a Memoize block lands in the task's statistics.

#include <gtest/gtest.h>

#include "linker_test_support.h"
#include "oskel/queries/linker/link.h"
#include "oskel/queries/rowset_cache/rowset_cache.h"
#include "oskel/runtime/system/runtime_tables.h"

namespace oskel::queries {
namespace {

using namespace testing;
using Rows = std::vector<std::string>;
using Owner = value::EncodedRow::Owner;

struct CachedStore {
  CachedStore() {
    cache = std::make_shared<const RowsetCache>(1 << 20);
    EXPECT_TRUE(ns->register_object(std::make_shared<const runtime::RowsetCacheObject>(cache)));
  }
  QueryRuntime runtime() const { return QueryRuntime{ns, context, std::nullopt}; }
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  runtime::RuntimeExecutionContext context = runtime::RuntimeExecutionContext::standalone();
  std::shared_ptr<const RowsetCache> cache;
};

runtime::TaskDescriptor task(uint64_t id) {
  runtime::TaskDescriptor d;
  d.task_id = runtime::TaskId{id};
  return d;
}

std::vector<std::string> encoded(std::vector<std::vector<std::string>> rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(EncodedRows::encode(r));
  return out;
}

std::unique_ptr<value::RowStream> linked(std::unique_ptr<value::RowStream> source,
                                         std::deque<Block> blocks, const QueryRuntime& rt,
                                         std::optional<std::string> partition = std::nullopt,
                                         uint64_t task_id = 0) {
  auto s = link_select_source(std::move(source), std::move(blocks), task(task_id), rt, partition);
  EXPECT_TRUE(s) << (s ? "" : s.error().full_message());
  return s ? std::move(*s) : nullptr;
}

TEST(LinkerEncodedRows, LimitHandsEncodedRowsOnAsTheyCame) {
  const std::vector<std::string> bytes =
      encoded({{"1", "\"a\""}, {"-", "[1]"}, {"3", "-"}, {"4", "4"}});
  int handed_out = 0;
  auto s = linked(std::make_unique<EncodedRows>(bytes, &handed_out), {limit(2)}, test_runtime());
  EncodedCollect sink;
  while (*s->run_step(sink) == value::StreamStep::Continue) {}
  EXPECT_EQ(sink.decoded, 0);
  EXPECT_EQ(sink.rows, (std::vector<std::string>{bytes[0], bytes[1]}));
  EXPECT_EQ(sink.owners, (std::vector<Owner>{Owner::Owned, Owner::Owned}));
  // The second row reached the limit and stopped the source.
  EXPECT_EQ(handed_out, 2);

  // Limit 0 answers finished and takes nothing.
  handed_out = 0;
  auto zero = linked(std::make_unique<EncodedRows>(bytes, &handed_out), {limit(0)}, test_runtime());
  EncodedCollect none;
  EXPECT_EQ(*zero->run_step(none), value::StreamStep::Finished);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(handed_out, 0);
}

TEST(LinkerEncodedRows, ValueStagesDecodeEachRowOnce) {
  const std::vector<std::string> bytes = encoded({{"1", "\"a\""}, {"2", "-"}, {"3", "\"c\""}});
  auto s = linked(std::make_unique<EncodedRows>(bytes),
                  {filter("col(0) > 1"), transform({"col(1)", "col(0) * 2"})}, test_runtime());
  Collect sink;
  ASSERT_TRUE(s->run_to_completion(sink));
  EXPECT_EQ(sink.rows, (Rows{"- 4", "\"c\" 6"}));
  EXPECT_EQ(sink.encoded, 0);
}

TEST(LinkerEncodedRows, MalformedRowsAreTheDecodingErrorAndAreReleased) {
  // A type byte that is neither 1 nor 3, and a JSON length running past the end. The rows are
  // owned copies: a row not released on the error path shows as a leak.
  const std::vector<std::string> bad = {std::string("\x07", 1),
                                        std::string("\x03\x05\x00\x00\x00"
                                                    "ab",
                                                    7),
                                        std::string("\x03\x01", 2)};
  for (const std::string& row : bad) {
    for (int stage = 0; stage < 2; ++stage) {
      std::deque<Block> blocks;
      if (stage == 0)
        blocks.push_back(filter("true"));
      else
        blocks.push_back(transform({"col(0)"}));
      auto s = linked(std::make_unique<EncodedRows>(std::vector<std::string>{row}),
                      std::move(blocks), test_runtime());
      Collect sink;
      auto r = s->run_step(sink);
      ASSERT_FALSE(r) << row.size() << " " << stage;
      EXPECT_TRUE(r.error().is(value::kDataFrameDomain)) << r.error().full_message();
      EXPECT_TRUE(sink.rows.empty());
    }
  }
}

TEST(LinkerEncodedRows, MemoizeRecordsEncodedRowsUndecodedAndReplaysTheCachedBytes) {
  CachedStore store;
  const std::vector<std::string> bytes =
      encoded({{"1", "\"a\""}, {"-", "[1,{\"b\":null}]"}, {"3", "-"}});
  {
    auto s = linked(std::make_unique<EncodedRows>(bytes), {MemoizeBlock{2, "rows"}},
                    store.runtime(), "p", 7);
    EncodedCollect sink;
    ASSERT_TRUE(s->run_to_completion(sink));
    EXPECT_EQ(sink.decoded, 0);
    EXPECT_EQ(sink.rows, bytes);
  }
  auto held = store.cache->get("rows", "p");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->bytes.view(), bytes[0] + bytes[1] + bytes[2]);

  // Three rows in four steps, each an encoded row over the shared rowset bytes.
  int handed_out = 0;
  auto replay = linked(std::make_unique<EncodedRows>(bytes, &handed_out), {MemoizeBlock{2, "rows"}},
                       store.runtime(), "p", 8);
  EncodedCollect sink;
  std::vector<value::StreamStep> steps;
  for (int i = 0; i < 4; ++i) steps.push_back(*replay->run_step(sink));
  EXPECT_EQ(steps, (std::vector<value::StreamStep>{
                       value::StreamStep::Continue, value::StreamStep::Continue,
                       value::StreamStep::Continue, value::StreamStep::Finished}));
  EXPECT_EQ(sink.rows, bytes);
  EXPECT_EQ(sink.owners, (std::vector<Owner>(3, Owner::Shared)));
  EXPECT_EQ(sink.decoded, 0);
  EXPECT_EQ(handed_out, 0);

  // Limit over the replay passes the same bytes undecoded.
  auto limited = linked(std::make_unique<EncodedRows>(bytes), {MemoizeBlock{2, "rows"}, limit(2)},
                        store.runtime(), "p", 9);
  EncodedCollect two;
  ASSERT_TRUE(limited->run_to_completion(two));
  EXPECT_EQ(two.rows, (std::vector<std::string>{bytes[0], bytes[1]}));
  EXPECT_EQ(two.decoded, 0);
}

// A run of Limit over a replay counts in the replay's own loop: the same frames, as many as the
// limit allows, and a step after the limit finishes.
TEST(LinkerEncodedRows, LimitRunsOverAReplayEndWithTheLimitsRow) {
  CachedStore store;
  const std::vector<std::string> bytes = encoded({{"1", "\"a\""}, {"2", "-"}, {"3", "[3]"}});
  {
    auto record = linked(std::make_unique<EncodedRows>(bytes), {MemoizeBlock{2, "rows"}},
                         store.runtime(), "p", 7);
    EncodedCollect sink;
    ASSERT_TRUE(record->run_to_completion(sink));
  }
  uint64_t id = 8;
  for (const uint64_t n : {0u, 1u, 2u, 3u, 4u}) {
    int handed_out = 0;
    auto limited = linked(std::make_unique<EncodedRows>(bytes, &handed_out),
                          {MemoizeBlock{2, "rows"}, limit(n)}, store.runtime(), "p", id++);
    EncodedCollect got;
    ASSERT_TRUE(limited->run_to_completion(got)) << n;
    const std::size_t expected = std::min<std::size_t>(n, bytes.size());
    EXPECT_EQ(got.rows, std::vector<std::string>(bytes.begin(), bytes.begin() + expected)) << n;
    EXPECT_EQ(got.owners, std::vector<Owner>(expected, Owner::Shared)) << n;
    EXPECT_EQ(got.decoded, 0) << n;
    EXPECT_EQ(handed_out, 0) << n;
    EXPECT_EQ(*limited->run_step(got), value::StreamStep::Finished) << n;
    EXPECT_EQ(got.rows.size(), expected) << n;
  }
}

TEST(LinkerEncodedRows, EncodedRowsOfAnotherWidthAreNotRecorded) {
  CachedStore store;
  const std::vector<std::string> bytes = encoded({{"1"}, {"2"}});
  auto s =
      linked(std::make_unique<EncodedRows>(bytes), {MemoizeBlock{2, "rows"}}, store.runtime(), "p");
  EncodedCollect sink;
  ASSERT_TRUE(s->run_to_completion(sink));
  EXPECT_EQ(sink.rows, bytes);
  EXPECT_EQ(store.cache->entry_count(), 0u);
}

TEST(LinkerEncodedRows, TheCacheLookupIsTheTasksCachedFlag) {
  CachedStore store;
  auto flag = [&](uint64_t id) {
    return store.context->task_stats(runtime::TaskId{id}).pipeline_flag;
  };
  // No partition key: the block is not there and the flag is untouched.
  {
    auto s = linked(std::make_unique<FixedRows>(std::vector<std::vector<std::string>>{{"1"}}),
                    {MemoizeBlock{1, "rows"}}, store.runtime(), std::nullopt, 1);
    Collect sink;
    ASSERT_TRUE(s->run_to_completion(sink));
  }
  EXPECT_EQ(flag(1), std::nullopt);
  // A miss records and merges false.
  {
    auto s = linked(std::make_unique<FixedRows>(std::vector<std::vector<std::string>>{{"1"}}),
                    {MemoizeBlock{1, "rows"}}, store.runtime(), "p", 2);
    EXPECT_EQ(flag(2), std::optional<bool>(false));
    Collect sink;
    ASSERT_TRUE(s->run_to_completion(sink));
  }
  EXPECT_EQ(flag(2), std::optional<bool>(false));
  // A hit merges true; an earlier false of the same task becomes true, and a released pipeline
  // leaves its statistics in the table.
  {
    auto s = linked(std::make_unique<FixedRows>(std::vector<std::vector<std::string>>{{"9"}}),
                    {MemoizeBlock{1, "rows"}}, store.runtime(), "p", 2);
    Collect sink;
    ASSERT_TRUE(s->run_to_completion(sink));
    EXPECT_EQ(sink.rows, Rows{"1"});
    ASSERT_NE(s->runtime_context_of(), nullptr);
    EXPECT_EQ(s->runtime_context_of()->inner(), store.context.inner());
  }
  EXPECT_EQ(flag(2), std::optional<bool>(true));
}

}  // namespace
}  // namespace oskel::queries
