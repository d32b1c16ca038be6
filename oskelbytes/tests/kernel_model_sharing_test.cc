/*
 * Checks that a copied KernelModel behaves as an independent value while still sharing the
 * collections that nobody has changed. One test edits copies step by step and asks shares_with
 * which collections were split off, then rereads the older value. The other publishes 2000
 * generations through a mutex-guarded shared_ptr while three readers keep and recheck old ones.
 * The readers hold the mutex only to copy the pointer, so their checks run alongside the building
 * of the next model and depend on published models never changing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oskel/bytes/store/kernel/model/kernel_model.h"

namespace oskel::bytes {
namespace {

IngestBufModel tick_buf(unsigned id, u128 start, Schema schema) {
  IngestBufModel b;
  b.file_id = FileId::from_u128(id);
  b.path = "b" + std::to_string(id) + ".tick";
  b.tick_range = {start, 10};
  b.schema = schema;
  return b;
}

// The logical and physical ranges start out equal and 10 wide, so a test that shrinks one span can
// tell the new logical range from the original.
StableSpanModel stable(unsigned id, u128 start) {
  StableSpanModel s;
  s.file_id = FileId::from_u128(id);
  s.path = "s" + std::to_string(id) + ".span";
  s.logical_range = {start, start + 10};
  s.physical_range = {start, start + 10};
  s.file_size = 1;
  return s;
}

KernelModel populated() {
  KernelModel m{StreamModel(TickInterval(10)), SeriesModel(TickInterval(10)), DocsModel()};
  // Each kind of file takes its own block of ids, 1000, 2000, 3000 or 4000 plus i, so an id names
  // one file across the whole model. Stable spans cover 0 to 1000 and the stream ticks begin at
  // 2000, which keeps the two apart.
  for (unsigned i = 0; i < 100; ++i) {
    m.stream.add_stable_span(stable(1000 + i, 10 * i));
    m.stream.add_ingest_buf(tick_buf(2000 + i, 2000 + 10 * i, Schema::Stream));
    m.series.add_series_buf(tick_buf(3000 + i, 10 * i, Schema::Series));
    m.docs.add_collection(
        {FileId::from_u128(4000 + i), "c.docc", Schema::Docs, "c" + std::to_string(i)});
  }
  return m;
}

// A change to a copy shares every collection it leaves alone and never shows through the older
// value.
TEST(KernelModelSharing, OlderValuesStayAndUntouchedCollectionsStayShared) {
  const KernelModel old = populated();
  KernelModel next = old;
  EXPECT_TRUE(next.stream.spans().shares_with(old.stream.spans()));

  // Four different kinds of span edit run on one copy, so the checks on the old value below cover
  // adding, removing, shrinking and setting an index set. The new span at 5000 lies clear of the
  // populated ones.
  next.stream.add_stable_span(stable(1, 5000));
  next.stream.remove_stable_span(FileId::from_u128(1000));
  next.stream.shrink_stable_span(FileId::from_u128(1001), {12, 20});
  next.stream.set_stable_span_index_set(
      FileId::from_u128(1002), IndexSetModel{FileId::from_u128(9), "x.index", Schema::Stream});

  EXPECT_FALSE(next.stream.spans().shares_with(old.stream.spans()));
  EXPECT_TRUE(next.stream.ticks().shares_with(old.stream.ticks()));
  EXPECT_TRUE(next.series.ticks().shares_with(old.series.ticks()));
  EXPECT_TRUE(next.series.spans().shares_with(old.series.spans()));
  EXPECT_TRUE(next.docs.shares_with(old.docs));

  EXPECT_EQ(old.stream.spans().size(), 100u);
  EXPECT_FALSE(old.stream.stable_span_by_id(FileId::from_u128(1)));
  EXPECT_EQ(old.stream.stable_span(FileId::from_u128(1000)).logical_range,
            (StableSpanLogicalRange{0, 10}));
  EXPECT_EQ(old.stream.stable_span(FileId::from_u128(1001)).logical_range,
            (StableSpanLogicalRange{10, 20}));
  EXPECT_FALSE(old.stream.stable_span(FileId::from_u128(1002)).index_set);
  EXPECT_EQ(next.stream.stable_span(FileId::from_u128(1001)).logical_range,
            (StableSpanLogicalRange{12, 20}));

  // Now the edits go to the tick buffers and the docs, so it is the spans that must stay shared,
  // and `next` must still hold what `third` removed.
  KernelModel third = next;
  third.series.remove_series_buf(FileId::from_u128(3000));
  third.docs.remove_collection("c0", FileId::from_u128(4000));
  third.stream.remove_ingest_buf(FileId::from_u128(2000));
  EXPECT_TRUE(third.stream.spans().shares_with(next.stream.spans()));
  EXPECT_TRUE(third.series.spans().shares_with(next.series.spans()));
  EXPECT_EQ(next.series.ticks().size(), 100u);
  EXPECT_NE(next.docs.find("c0"), nullptr);
  EXPECT_TRUE(next.stream.ingest_buf_by_id(FileId::from_u128(2000)));
  EXPECT_EQ(third.ingest_buf(Schema::Series, FileId::from_u128(3001))->tick_range,
            (TickRange{10, 10}));
}

// Readers take published values while one thread builds and publishes the next ones: every value
// a reader holds stays exactly as it was published, generation after generation.
TEST(KernelModelSharing, ReadersHoldOldValuesWhileChangesPublish) {
  struct Published {
    unsigned generation;
    std::shared_ptr<const KernelModel> model;
  };
  std::mutex mu;
  Published current{
      0, std::make_shared<const KernelModel>(KernelModel{
             StreamModel(TickInterval(10)), SeriesModel(TickInterval(10)), DocsModel()})};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};

  // Generation g holds the spans g-40 .. g (ids 1-based, span i at 10*i).
  auto check = [&](const Published& p) {
    // At generation 41 first is 1 and 41 spans are expected. At 42 span 1 has gone, first is 2 and
    // the count stays 41. Generation 0 expects no spans, so the loop below does not run.
    const unsigned first = p.generation > 40 ? p.generation - 40 : 1;
    const auto& spans = p.model->stream.spans();
    const std::size_t want = p.generation == 0 ? 0 : p.generation - first + 1;
    // Mismatches go into an atomic counter because several readers run this check at once; the
    // total is asserted after they have joined.
    if (spans.size() != want || spans.by_range().size() != want) ++bad;
    u128 expect = 10 * first;
    for (const auto& [range, span] : spans.by_range()) {
      if (range.start != expect || span.logical_range != range) ++bad;
      expect += 10;
    }
  };

  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      std::vector<Published> held;
      while (!stop.load()) {
        {
          std::lock_guard lock(mu);
          held.push_back(current);
        }
        // Keeping up to eight values makes a reader recheck models that have since been replaced.
        // Dropping the oldest may release the last reference, so a model can be destroyed on a
        // reader thread.
        if (held.size() > 8) held.erase(held.begin());
        for (const Published& p : held) check(p);
      }
    });
  }
  for (unsigned g = 1; g <= 2000; ++g) {
    KernelModel next = *current.model;  // only the writer changes `current`
    next.stream.add_stable_span(stable(g, 10 * g));
    // Removal starts at generation 42 with span 1, which keeps the window at 41 spans, as the
    // check expects.
    if (g > 41) next.stream.remove_stable_span(FileId::from_u128(g - 41));
    // The lock covers the replacement of both fields, so a reader cannot pair a new generation
    // number with an older model.
    std::lock_guard lock(mu);
    current = {g, std::make_shared<const KernelModel>(std::move(next))};
  }
  stop = true;
  // After the join no other thread touches `current` or `bad`, so both can be read without the
  // lock.
  for (auto& t : readers) t.join();
  check(current);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace oskel::bytes
