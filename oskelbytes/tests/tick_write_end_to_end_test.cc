// Records written through the tick writer and read back through the stream reader, over a store
// of real files: a commit makes its events readable in both directions (and none before it), an
// abort or a writer dropped without an end leaves nothing and keeps the ticks writable for the
// next transaction, coalescing keeps every event exactly once, and concurrent writers and
// readers neither lose nor repeat a key.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce_step.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "tick_store_test_support.h"

namespace oskel::bytes {
namespace {

using tickstore::at;
using tickstore::OpenStore;
using tickstore::read_stream;
using tickstore::Stored;

enum class End { Commit, Abort, Drop };

struct Rec {
  std::uint64_t t;  // the time: the id's high half
  std::string text;
};

// One transaction of stream records; the full keys the writer returned, in write order.
std::vector<u128> write_tx(OpenStore& s, const std::vector<Rec>& recs, End end) {
  auto w = TickWriter::create(s.kernel);
  EXPECT_TRUE(w) << (w ? "" : w.error().message());
  if (!w) return {};
  std::vector<u128> keys;
  for (const Rec& r : recs) {
    auto key = (*w)->write_record(StoreFeature::Stream, r.text, at(r.t));
    EXPECT_TRUE(key) << (key ? "" : key.error().message());
    if (key) keys.push_back(*key);
  }
  if (end == End::Commit) {
    auto c = (*w)->commit();
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
  } else if (end == End::Abort) {
    auto a = (*w)->abort();
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
  }
  return keys;
}

// The stored form of committed records: their keys with their texts, ascending.
std::vector<Stored> stored(const std::vector<u128>& keys, const std::vector<Rec>& recs) {
  std::vector<Stored> out;
  for (std::size_t i = 0; i < keys.size() && i < recs.size(); ++i)
    out.push_back({keys[i], recs[i].text});
  std::sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) { return a.key < b.key; });
  return out;
}

std::vector<Stored> reversed(std::vector<Stored> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

std::vector<Stored> concat(std::vector<Stored> a, const std::vector<Stored>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end(), [](const Stored& x, const Stored& y) { return x.key < y.key; });
  return a;
}

TEST(TickWriteEndToEnd, CommittedEventsAreReadBothWaysAndNoneBeforeTheCommit) {
  kerneltest::KernelDir dir;
  OpenStore s = OpenStore::open(dir.path);
  const std::vector<Rec> recs = {
      {5, R"({"a":1})"},    {5, R"({"a":2})"},    {7, R"({"a":3})"},
      {1500, R"({"b":1})"}, {3999, R"({"c":1})"},
  };
  auto w = TickWriter::create(s.kernel);
  ASSERT_TRUE(w);
  std::vector<u128> keys;
  for (const Rec& r : recs) {
    auto key = (*w)->write_record(StoreFeature::Stream, r.text, at(r.t));
    ASSERT_TRUE(key) << key.error().message();
    keys.push_back(*key);
  }
  // A metric series record goes to its own ticks, never to the event stream.
  ASSERT_TRUE((*w)->write_record(StoreFeature::Series, R"({"m":1})", at(6)));
  // Each tick numbers its records from 1 in write order, under the id's time.
  EXPECT_EQ(keys, (std::vector<u128>{make_u128(5, 1), make_u128(5, 2), make_u128(7, 3),
                                     make_u128(1500, 1), make_u128(3999, 1)}));
  EXPECT_TRUE(read_stream(*s.kernel).empty());  // nothing before the commit
  ASSERT_TRUE((*w)->commit());
  w->reset();

  const std::vector<Stored> expected = stored(keys, recs);
  EXPECT_EQ(read_stream(*s.kernel, ReadDirection::Forwards), expected);
  EXPECT_EQ(read_stream(*s.kernel, ReadDirection::Backwards), reversed(expected));
  s.reopen();
  EXPECT_EQ(read_stream(*s.kernel, ReadDirection::Forwards), expected);
  EXPECT_EQ(read_stream(*s.kernel, ReadDirection::Backwards), reversed(expected));
}

TEST(TickWriteEndToEnd, AbortOrDropLeavesNothingAndTheNextTransactionWritesThoseTicks) {
  for (End end : {End::Abort, End::Drop}) {
    SCOPED_TRACE(end == End::Abort ? "abort" : "drop");
    kerneltest::KernelDir dir;
    OpenStore s = OpenStore::open(dir.path);
    // Tick 0 has a buffer already; tick 2 gets a new one from the failed transaction.
    const std::vector<Rec> first = {{10, "first-10"}, {20, "first-20"}};
    const std::vector<Stored> kept = stored(write_tx(s, first, End::Commit), first);

    const std::vector<Rec> lost = {{15, "lost-15"}, {2500, "lost-2500"}, {2600, "lost-2600"}};
    write_tx(s, lost, end);
    EXPECT_EQ(read_stream(*s.kernel), kept);

    const std::vector<Rec> next = {{16, "next-16"}, {2500, "next-2500"}, {9, "next-9"}};
    const std::vector<Stored> written = stored(write_tx(s, next, End::Commit), next);
    const std::vector<Stored> all = concat(kept, written);
    EXPECT_EQ(read_stream(*s.kernel), all);
    EXPECT_EQ(read_stream(*s.kernel, ReadDirection::Backwards), reversed(all));
    s.reopen();
    EXPECT_EQ(read_stream(*s.kernel), all);

    // And after the restart the same ticks take more.
    const std::vector<Rec> after = {{11, "after-11"}, {2501, "after-2501"}};
    const std::vector<Stored> more = concat(all, stored(write_tx(s, after, End::Commit), after));
    EXPECT_EQ(read_stream(*s.kernel), more);
    s.reopen();
    EXPECT_EQ(read_stream(*s.kernel), more);
  }
}

TEST(TickWriteEndToEnd, CoalesceAllStreamsKeepsEveryEventOnce) {
  kerneltest::KernelDir dir;
  OpenStore s = OpenStore::open(dir.path);
  std::vector<Stored> expected;
  const auto tx = [&](const std::vector<Rec>& recs, End end) {
    auto keys = write_tx(s, recs, end);
    if (end == End::Commit) expected = concat(expected, stored(keys, recs));
  };
  tx({{1, "a1"}, {2, "a2"}, {1001, "a1001"}}, End::Commit);
  tx({{3, "b3"}, {4000, "b4000"}}, End::Abort);
  tx({{1, "c1"}, {1002, "c1002"}, {2002, "c2002"}}, End::Commit);
  tx({{5, "d5"}}, End::Drop);
  tx({{4001, "e4001"}, {3, "e3"}}, End::Commit);
  ASSERT_EQ(read_stream(*s.kernel), expected);

  ASSERT_TRUE(coalesce_all_streams(*s.kernel, {}));
  EXPECT_EQ(read_stream(*s.kernel), expected);
  EXPECT_EQ(read_stream(*s.kernel, ReadDirection::Backwards), reversed(expected));
  {
    auto txn = s.kernel->read();
    ASSERT_TRUE(txn);
    EXPECT_TRUE(txn->model().stream.ticks().by_range().empty());
  }

  // Late events into coalesced ticks, coalesced again under their span.
  tx({{6, "f6"}, {1003, "f1003"}}, End::Commit);
  EXPECT_EQ(read_stream(*s.kernel), expected);
  ASSERT_TRUE(coalesce_all_streams(*s.kernel, {}));
  EXPECT_EQ(read_stream(*s.kernel), expected);
  s.reopen();
  EXPECT_EQ(read_stream(*s.kernel), expected);
  auto again = coalesce_next_stream(*s.kernel, {});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// Rewrites the store's metadata (closed) so that its span records carry no largest sequence
// number, as spans recorded by earlier versions do.
void forget_span_sequence_numbers(const std::filesystem::path& dir) {
  auto generations = StoreDirectory::list(StoreFiles{dir, "s"});
  ASSERT_TRUE(generations);
  ASSERT_EQ(generations->size(), 1u);
  auto md = Metadata::open(generations->front().path, std::nullopt);
  ASSERT_TRUE(md) << md.error().full_message();
  auto batch = md->begin_batch();
  ASSERT_TRUE(batch);
  int changed = 0;
  for (const auto& [key, value] : md->values()) {
    auto entry = StreamSpanMetadata::decode_entry(key.as_bytes(), value);
    const std::string_view bytes(reinterpret_cast<const char*>(key.as_bytes().data()),
                                 key.as_bytes().size());
    if (!entry || !*entry || bytes.substr(0, 8) != metadata_prefix::kStreamSpan) continue;
    StreamSpanMetadata record = (*entry)->second;
    record.sequence_recover_max.reset();
    batch->put_stable_span(key, record);
    ++changed;
  }
  ASSERT_GT(changed, 0);
  ASSERT_TRUE(std::move(*batch).commit());
}

// An event whose time equals that of an event already coalesced into a span gets a key of its
// own: the tick's numbering continues after what the spans hold, also after a restart and for
// spans recorded without their largest sequence number, so no event replaces another.
TEST(TickWriteEndToEnd, EventsAtTheTimeOfCoalescedEventsGetKeysOfTheirOwn) {
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "span records its largest number" : "span record without it");
    kerneltest::KernelDir dir;
    std::optional<OpenStore> s(OpenStore::open(dir.path));
    std::vector<Stored> expected;
    const auto tx = [&](const std::vector<Rec>& recs) {
      expected = concat(expected, stored(write_tx(*s, recs, End::Commit), recs));
    };
    const auto restart = [&] {
      if (recorded) {
        s->reopen();
        return;
      }
      s.reset();
      forget_span_sequence_numbers(dir.path);
      s.emplace(OpenStore::open(dir.path));
    };
    tx({{5, "first"}, {2005, "first-2005"}});
    ASSERT_TRUE(coalesce_all_streams(*s->kernel, {}));
    if (!recorded) restart();
    tx({{5, "second"}});
    EXPECT_EQ(read_stream(*s->kernel), expected);
    restart();
    tx({{5, "third"}, {7, "third-7"}});
    ASSERT_TRUE(coalesce_all_streams(*s->kernel, {}));
    restart();
    tx({{5, "fourth"}, {2005, "fourth-2005"}});
    EXPECT_EQ(read_stream(*s->kernel), expected);
    ASSERT_TRUE(coalesce_all_streams(*s->kernel, {}));
    restart();
    EXPECT_EQ(read_stream(*s->kernel), expected);
    EXPECT_EQ(expected.size(), 7u);
    std::set<u128> keys;
    for (const Stored& e : expected) keys.insert(e.key);
    EXPECT_EQ(keys.size(), expected.size());
  }
}

TEST(TickWriteStress, ConcurrentWritersAndReadersLoseOrRepeatNoKey) {
  kerneltest::KernelDir dir;
  OpenStore s = OpenStore::open(dir.path);
  constexpr int kWriters = 3;
  constexpr int kReaders = 2;
  constexpr int kTransactions = 25;

  std::mutex mu;
  // The committed texts with their keys, in commit order.
  std::vector<std::pair<std::string, u128>> committed;
  std::atomic<int> writers_done{0};
  std::atomic<int> write_failures{0};
  std::vector<std::string> problems;  // guarded by mu

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < kTransactions; ++n) {
        auto writer = TickWriter::create(s.kernel);
        if (!writer) {
          ++write_failures;
          continue;
        }
        std::vector<std::pair<std::string, u128>> mine;
        const int count = 1 + (n * 7 + w) % 5;
        for (int i = 0; i < count; ++i) {
          // Writers share ticks: times cycle over five ticks.
          const std::uint64_t t = static_cast<std::uint64_t>(((n * 131 + w * 17 + i * 37) % 5000));
          std::string text =
              "w" + std::to_string(w) + "-" + std::to_string(n) + "-" + std::to_string(i);
          auto key = (*writer)->write_record(StoreFeature::Stream, text, at(t));
          if (!key) {
            ++write_failures;
            break;
          }
          mine.emplace_back(std::move(text), *key);
        }
        const bool abort = n % 6 == 5;
        auto end = abort ? (*writer)->abort() : (*writer)->commit();
        if (!end) ++write_failures;
        if (end && !abort) {
          // Published while the write lock is still held, so commit order is kept.
          std::lock_guard lock(mu);
          committed.insert(committed.end(), mine.begin(), mine.end());
        }
        writer->reset();
      }
      ++writers_done;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      do {
        std::vector<std::pair<std::string, u128>> before;
        {
          std::lock_guard lock(mu);
          before = committed;
        }
        const auto events =
            read_stream(*s.kernel, r == 0 ? ReadDirection::Forwards : ReadDirection::Backwards);
        std::map<std::string, u128> seen;
        std::string problem;
        for (std::size_t i = 0; i < events.size(); ++i) {
          if (i > 0) {
            const bool ordered =
                r == 0 ? events[i - 1].key < events[i].key : events[i - 1].key > events[i].key;
            if (!ordered)
              problem = "keys out of order or repeated at " + format_u128(events[i].key);
          }
          if (!seen.emplace(events[i].text, events[i].key).second)
            problem = "repeated " + events[i].text;
        }
        for (const auto& [text, key] : before) {
          auto it = seen.find(text);
          if (it == seen.end())
            problem = "lost " + text;
          else if (it->second != key)
            problem = "moved " + text;
        }
        if (!problem.empty()) {
          std::lock_guard lock(mu);
          problems.push_back(problem);
        }
      } while (writers_done.load() < kWriters);
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(write_failures.load(), 0);
  EXPECT_TRUE(problems.empty()) << problems.front();
  std::vector<Stored> expected;
  for (const auto& [text, key] : committed) expected.push_back({key, text});
  std::sort(expected.begin(), expected.end(),
            [](const Stored& a, const Stored& b) { return a.key < b.key; });
  EXPECT_EQ(read_stream(*s.kernel), expected);
  s.reopen();
  EXPECT_EQ(read_stream(*s.kernel), expected);
}

}  // namespace
}  // namespace oskel::bytes
