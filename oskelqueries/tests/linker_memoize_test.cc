// The Memoize operator: a partition's rows recorded into the namespace's rowset cache once its
// upstream ran to the end, replayed without running the upstream, and passed through when there
// is no partition key, no cache, a stopped consumer or a row too large to cache.

#include <gtest/gtest.h>

#include "linker_test_support.h"
#include "oskel/queries/linker/link.h"
#include "oskel/queries/rowset_cache/rowset_cache.h"
#include "oskel/runtime/cancellation_token.h"
#include "oskel/runtime/engine_metrics.h"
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
  // Rows that came as values are held as their data-frame rows, one after the other.
  auto held = store.cache->get("rows", "p");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->bytes.view(), EncodedRows::encode(rows[0]) + EncodedRows::encode(rows[1]) +
                                    EncodedRows::encode(rows[2]));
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
  // Nor rows of three.
  EXPECT_EQ(ok(run(store.ns, {{"1", "2", "3"}}, {MemoizeBlock{2, "rows"}}, "p")), Rows{"1 2 3"});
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

using value::StreamStep;

std::vector<std::vector<std::string>> numbers(int n) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 1; i <= n; ++i) rows.push_back({std::to_string(i)});
  return rows;
}

// Links `blocks` over `source` under `partition`.
std::unique_ptr<value::RowStream> linked(runtime::NamespaceHandle ns,
                                         std::unique_ptr<value::RowStream> source,
                                         std::deque<Block> blocks, std::string partition,
                                         runtime::RuntimeContextOptions options = {}) {
  const QueryRuntime rt{std::move(ns), runtime::RuntimeExecutionContext::standalone(options),
                        std::nullopt};
  auto s = link_select_source(std::move(source), std::move(blocks), runtime::TaskDescriptor{}, rt,
                              partition);
  EXPECT_TRUE(s);
  return s ? std::move(*s) : nullptr;
}

// Hands all its rows in its first step, then fails or finishes.
class OneStepRows final : public value::RowStream {
 public:
  OneStepRows(std::vector<std::vector<std::string>> rows, bool fails)
      : rows_(std::move(rows)), fails_(fails) {}
  Result<StreamStep> run_step(value::RowSink& sink) override {
    if (given_) {
      if (fails_) return fail(Error::generic("the source failed"));
      return StreamStep::Finished;
    }
    given_ = true;
    OSKEL_TRY(rows_.run_to_completion(sink));
    return StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (OSKEL_TRY(run_step(sink)) == StreamStep::Continue) {}
    return {};
  }

 private:
  FixedRows rows_;
  bool fails_;
  bool given_ = false;
};

std::uint64_t discarded_bytes() {
  return runtime::QueryMetrics::get().cells[23].load();  // ROWSET_CACHE_DISCARDED_WORK_BYTES
}

// A string whose row of one column encodes to `bytes` bytes (type, length, quoted text).
std::string text_of_row_size(size_t bytes) { return "\"" + std::string(bytes - 7, 'x') + "\""; }

TEST(LinkerMemoize, AReplayTakesOneStepPerRowAndOneToFinish) {
  CachedStore store;
  std::deque<Block> blocks = {MemoizeBlock{1, "rows"}};
  ASSERT_EQ(ok(run(store.ns, {{"1"}, {"2"}, {"3"}}, blocks, "p")), (Rows{"1", "2", "3"}));
  int handed_out = 0;
  auto replay = linked(store.ns, std::make_unique<FixedRows>(numbers(3), &handed_out), blocks, "p");
  ASSERT_NE(replay, nullptr);
  Collect sink;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*replay->run_step(sink), StreamStep::Continue);
  EXPECT_EQ(*replay->run_step(sink), StreamStep::Finished);
  EXPECT_EQ(*replay->run_step(sink), StreamStep::Finished);
  EXPECT_EQ(sink.rows, (Rows{"1", "2", "3"}));
  EXPECT_EQ(handed_out, 0);
}

TEST(LinkerMemoize, AnEmptyRunIsStoredAndReplayedWithoutTheUpstream) {
  CachedStore store;
  std::deque<Block> blocks = {MemoizeBlock{2, "rows"}};
  EXPECT_EQ(ok(run(store.ns, {}, blocks, "p")), Rows{});
  ASSERT_EQ(store.cache->entry_count(), 1u);
  int handed_out = 0;
  auto replay = linked(store.ns, std::make_unique<FixedRows>(numbers(3), &handed_out), blocks, "p");
  ASSERT_NE(replay, nullptr);
  Collect sink;
  EXPECT_EQ(*replay->run_step(sink), StreamStep::Finished);
  EXPECT_TRUE(sink.rows.empty());
  EXPECT_EQ(handed_out, 0);
}

// While recording the sink gets every row in the form it came in (here values; the recording
// holds their encoding); once a row is refused the recording is abandoned (its bytes counted once
// as discarded work), the row is still handed on, and from the next step the upstream's rows go
// to the sink as they come.
TEST(LinkerMemoize, RowsPastTheLimitsAbandonTheRecordingAndAreStillHandedOn) {
  CachedStore store;
  std::deque<Block> blocks = {MemoizeBlock{1, "rows"}};
  const std::string largest = text_of_row_size(512);
  const std::string too_large = text_of_row_size(513);

  Linked kept = run(store.ns, {{largest}, {"2"}}, blocks, "kept");
  EXPECT_EQ(ok(kept).size(), 2u);
  EXPECT_TRUE(store.cache->get("rows", "kept"));

  uint64_t before = discarded_bytes();
  auto abandoned = linked(store.ns,
                          std::make_unique<FixedRows>(
                              std::vector<std::vector<std::string>>{{largest}, {too_large}, {"3"}}),
                          blocks, "abandoned");
  ASSERT_NE(abandoned, nullptr);
  Collect sink;
  ASSERT_TRUE(drain_by_steps(*abandoned, sink));
  EXPECT_EQ(sink.rows.size(), 3u);
  EXPECT_EQ(sink.rows[2], "3");
  EXPECT_EQ(sink.encoded, 0);
  EXPECT_EQ(discarded_bytes() - before, 512u);
  EXPECT_FALSE(store.cache->get("rows", "abandoned"));

  // A rowset of exactly 524,288 bytes is stored; one byte more abandons it, counted once however
  // many rows the same step offers after the refusal.
  std::vector<std::vector<std::string>> full(1024, {largest});
  EXPECT_EQ(ok(run(store.ns, full, blocks, "full")).size(), 1024u);
  ASSERT_TRUE(store.cache->get("rows", "full"));
  EXPECT_EQ(store.cache->get("rows", "full")->byte_size(), 524'288u);
  for (int i = 0; i < 3; ++i) full.push_back({"-"});
  before = discarded_bytes();
  auto over = linked(store.ns, std::make_unique<OneStepRows>(full, false), blocks, "over");
  ASSERT_NE(over, nullptr);
  Collect all;
  ASSERT_TRUE(over->run_to_completion(all));
  EXPECT_EQ(all.rows.size(), 1027u);
  EXPECT_EQ(all.encoded, 0);
  EXPECT_EQ(discarded_bytes() - before, 524'288u);
  EXPECT_FALSE(store.cache->get("rows", "over"));
}

TEST(LinkerMemoize, ZeroColumnsAbandonTheRecordingAtTheFirstRow) {
  CachedStore store;
  const uint64_t before = discarded_bytes();
  Linked zero = run(store.ns, {{"1"}, {"2"}}, {MemoizeBlock{0, "zero"}}, "p");
  EXPECT_EQ(ok(zero), (Rows{"1", "2"}));
  EXPECT_EQ(discarded_bytes(), before);
  EXPECT_EQ(store.cache->entry_count(), 0u);
}

TEST(LinkerMemoize, AnErrorOrACancellationWhileRecordingStoresNothingAndEndsAReplay) {
  CachedStore store;
  std::deque<Block> blocks = {MemoizeBlock{1, "rows"}};
  auto failing = linked(store.ns, std::make_unique<OneStepRows>(numbers(3), true), blocks, "p");
  ASSERT_NE(failing, nullptr);
  Collect sink;
  EXPECT_FALSE(failing->run_to_completion(sink));
  EXPECT_EQ(sink.rows.size(), 3u);
  EXPECT_EQ(store.cache->entry_count(), 0u);

  // A cancelled task fails the step before the upstream gives a row.
  runtime::CancellationToken token;
  runtime::RuntimeContextOptions options;
  options.token = token;
  options.max_check_interval = 1;
  token.cancel();
  int handed_out = 0;
  auto cancelled =
      linked(store.ns, std::make_unique<FixedRows>(numbers(3), &handed_out), blocks, "p", options);
  ASSERT_NE(cancelled, nullptr);
  Collect none;
  EXPECT_FALSE(cancelled->run_step(none));
  EXPECT_EQ(handed_out, 0);
  EXPECT_EQ(store.cache->entry_count(), 0u);

  // Likewise a replay: the cancelled step delivers no row.
  ASSERT_EQ(ok(run(store.ns, numbers(3), blocks, "p")).size(), 3u);
  ASSERT_EQ(store.cache->entry_count(), 1u);
  auto replay = linked(store.ns, std::make_unique<FixedRows>(numbers(3)), blocks, "p", options);
  ASSERT_NE(replay, nullptr);
  Collect replayed;
  EXPECT_FALSE(replay->run_step(replayed));
  EXPECT_TRUE(replayed.rows.empty());
}

}  // namespace
}  // namespace oskel::queries
