// Reading the event stream through read plans, over real span, buffer and index set files: merging
// spans and ticks by id in both directions, skipping spans through index conditions, reading past
// damaged index sets, and quarantining files found damaged once the reader closes.

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "codecs_test_support.h"
#include "ingest_buf_test_support.h"
#include "kernel_test_support.h"
#include "oskel/bytes/persistent/codec_metrics.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/stable_span/stable_span_builder.h"
#include "oskel/bytes/store/stream/read/store_reader.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using kerneltest::KernelDir;
using kerneltest::KernelFixture;

struct Ev {
  u128 id;
  std::string text;
};

std::vector<std::uint8_t> snappy_of(const std::string& text) {
  std::vector<std::uint8_t> out;
  auto r =
      encode_record_payload(Compression::snappy(),
                            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out);
  EXPECT_TRUE(r);
  return out;
}

// Files written with the store's own builders, and the model records that describe them.
struct StreamFiles {
  KernelDir dir;

  StableSpanModel span(u128 id, u128 start, u128 end, const std::vector<Ev>& events) {
    const std::string name = "span" + format_u128(id);
    auto b = StableSpanBuilder::create(dir.path / (name + ".tmp"), {});
    EXPECT_TRUE(b);
    for (const Ev& e : events) {
      const auto payload = snappy_of(e.text);
      EXPECT_TRUE(b->append(StableSpanEvent{payload, e.id}));
    }
    auto built = b->finish(dir.path / (name + ".span"));
    EXPECT_TRUE(built && *built);
    StableSpanModel m;
    m.file_id = FileId::from_u128(id);
    m.path = (*built)->path;
    m.logical_range = {start, end};
    m.physical_range = {(*built)->range_start, (*built)->range_end};
    m.file_size = (*built)->length;
    m.physical_count = (*built)->count;
    return m;
  }

  IngestBufModel buffer(u128 id, u128 tick, u128 interval, std::uint64_t order,
                        const std::vector<Ev>& events) {
    IngestBufModel m;
    m.file_id = FileId::from_u128(id);
    m.path = dir.path / ("buf" + format_u128(id) + ".tick");
    m.tick_range = {tick, interval};
    m.order_within_tick = order;
    auto created = IngestBuf::create(m.path, FileMetaValues{});
    EXPECT_TRUE(created);
    std::vector<testing::Rec> recs;
    for (const Ev& e : events) {
      const auto p = snappy_of(e.text);
      recs.push_back({e.id, std::string(p.begin(), p.end())});
    }
    testing::write_block(*created, recs);
    return m;
  }

  // An index set in its older form: each index answers the same for every term.
  IndexSetModel index_set(u128 id,
                          const std::vector<std::pair<std::uint8_t, std::uint32_t>>& answers) {
    testing::ByteWriter w;
    w.u64(0x19DE419DE419DE41ull).u64(answers.size());
    for (auto [index, answer] : answers) w.raw(std::vector<std::uint8_t>(16, index)).u32(answer);
    const fs::path path = dir.path / ("set" + format_u128(id) + ".index");
    testing::write_file(path, w.take());
    return IndexSetModel{FileId::from_u128(id), path, Schema::Stream};
  }
};

IndexId index_id(std::uint8_t n) {
  IndexId id{};
  id.fill(n);
  return id;
}
IndexCondition lookup(std::uint8_t n) { return IndexCondition::lookup(index_id(n), {1}); }

KernelModel model_of(const std::vector<StableSpanModel>& spans,
                     const std::vector<IngestBufModel>& bufs) {
  KernelModel m;
  m.stream = StreamModel(TickInterval(10));
  for (const auto& s : spans) m.stream.add_stable_span(s);
  for (const auto& b : bufs) m.stream.add_ingest_buf(b);
  return m;
}

StoreReader reader_of(KernelFixture& f, ReadDirection dir, std::optional<IndexCondition> cond = {},
                      KeyBound start = KeyBound::unbounded(),
                      KeyBound end = KeyBound::unbounded()) {
  auto txn = f.kernel->read();
  EXPECT_TRUE(txn);
  auto plan = StreamReadPlan::build(std::move(*txn), start, end, std::move(cond), dir);
  EXPECT_TRUE(plan);
  return StoreReader::make(std::move(*plan));
}

// "s:12:t12" per event: where it came from, its id and its decoded text; "error" for a failure.
std::vector<std::string> read_all(StoreReader& r) {
  std::vector<std::string> out;
  for (int guard = 0; guard < 1000; ++guard) {
    auto e = r.next_record();
    if (!e) {
      out.push_back("error");
      continue;
    }
    if (!*e) break;
    // A payload that does not decode shows as "?" (damaged files decode to error values).
    auto text = r.decode(**e);
    out.push_back(std::string((*e)->from == StreamEvent::From::StableSpan ? "s:" : "b:") +
                  format_u128((*e)->id) + ":" + std::string(text ? *text : "?"));
  }
  return out;
}

TEST(StreamReader, SpansAndTicksMergeByIdAndTheBufferCopyWins) {
  StreamFiles files;
  const StableSpanModel a =
      files.span(1, 10, 40, {{12, "t12"}, {20, "t20"}, {25, "t25"}, {35, "t35"}});
  const StableSpanModel b = files.span(2, 40, 50, {{45, "t45"}});
  const IngestBufModel first = files.buffer(3, 20, 10, 1, {{21, "b21"}, {25, "b25"}, {29, "b29"}});
  const IngestBufModel later = files.buffer(4, 20, 10, 2, {{23, "c23"}, {29, "c29"}});
  KernelFixture f(model_of({a, b}, {first, later}));

  const std::vector<std::string> forwards = {"s:12:t12", "s:20:t20", "b:21:b21", "b:23:c23",
                                             "b:25:b25", "b:29:c29", "s:35:t35", "s:45:t45"};
  struct Case {
    ReadDirection dir;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {ReadDirection::Forwards, forwards},
      {ReadDirection::Backwards, std::vector<std::string>(forwards.rbegin(), forwards.rend())},
  };
  for (const Case& c : cases) {
    StoreReader r = reader_of(f, c.dir);
    EXPECT_EQ(read_all(r), c.want);
    // Three pieces of the first span, the second span, and one tick of two buffers.
    EXPECT_EQ(r.statistics().values[2], 4u);
    EXPECT_EQ(r.statistics().values[4], 2u);
    EXPECT_TRUE(r.close());
  }
  // Bounds cut inside regions.
  StoreReader cut =
      reader_of(f, ReadDirection::Forwards, {}, KeyBound::excluded(20), KeyBound::included(29));
  EXPECT_EQ(read_all(cut),
            (std::vector<std::string>{"b:21:b21", "b:23:c23", "b:25:b25", "b:29:c29"}));
  EXPECT_TRUE(cut.close());
}

// The read counters move in batches but end where counting each decode would leave them: at
// close, and when a reader is dropped without closing.
TEST(StreamReader, ReadCountersAddUpToEveryDecodedEvent) {
  StreamFiles files;
  const std::uint64_t n = StoreReader::kTallyBatch + 7;
  std::vector<Ev> events;
  std::uint64_t stored = 0, text = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    events.push_back({100 + i, "event " + std::to_string(i)});
    stored += snappy_of(events.back().text).size();
    text += events.back().text.size();
  }
  KernelFixture f(model_of({files.span(1, 100, 100 + n, events)}, {}));
  CodecMetrics& m = CodecMetrics::get();
  for (bool close : {true, false}) {
    SCOPED_TRACE(close);
    const std::uint64_t records = m.read_record_snappy.load();
    const std::uint64_t compressed = m.read_bytes_compressed.load();
    const std::uint64_t uncompressed = m.read_bytes_uncompressed.load();
    {
      StoreReader r = reader_of(f, ReadDirection::Forwards);
      for (std::uint64_t i = 0; i < n; ++i) {
        auto e = r.next_record();
        ASSERT_TRUE(e && *e);
        auto t = r.decode(**e);
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, events[i].text);
        if (i + 1 == StoreReader::kTallyBatch) {
          EXPECT_EQ(m.read_record_snappy.load() - records, StoreReader::kTallyBatch);
        }
      }
      if (close) {
        EXPECT_TRUE(r.close());
        EXPECT_EQ(m.read_record_snappy.load() - records, n);
      }
    }
    EXPECT_EQ(m.read_record_snappy.load() - records, n);
    EXPECT_EQ(m.read_bytes_compressed.load() - compressed, stored);
    EXPECT_EQ(m.read_bytes_uncompressed.load() - uncompressed, text);
  }
}

TEST(StreamReader, IndexConditionsSkipSpans) {
  StreamFiles files;
  StableSpanModel indexed = files.span(1, 0, 100, {{10, "i10"}, {60, "i60"}});
  // Index 1 has no hits, index 2 answers every page; index 9 is not in the set.
  indexed.index_set = files.index_set(50, {{1, 0}, {2, 1}});
  const StableSpanModel plain = files.span(2, 100, 200, {{150, "p150"}});
  const IngestBufModel tick = files.buffer(3, 50, 10, 1, {{55, "b55"}});
  KernelFixture f(model_of({indexed, plain}, {tick}));

  struct Case {
    const char* name;
    IndexCondition cond;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"a lookup without hits", lookup(1), true},
      {"and with a lookup without hits", IndexCondition::both(lookup(1), lookup(2)), true},
      {"and the other way round", IndexCondition::both(lookup(2), lookup(1)), true},
      {"or with one lookup with hits", IndexCondition::either(lookup(1), lookup(2)), false},
      {"or of two lookups without hits", IndexCondition::either(lookup(1), lookup(1)), true},
      {"a lookup in an index the set lacks", lookup(9), false},
  };
  StoreMetrics& m = StoreMetrics::get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t skips = m.stable_span_read_skip.get();
    StoreReader r = reader_of(f, ReadDirection::Forwards, c.cond);
    const std::vector<std::string> got = read_all(r);
    if (c.skipped) {
      // The two pieces of the indexed span are skipped; the tick of the Overlap is still read.
      EXPECT_EQ(got, (std::vector<std::string>{"b:55:b55", "s:150:p150"}));
      EXPECT_EQ(m.stable_span_read_skip.get() - skips, 3u);
      EXPECT_EQ(r.statistics().values[3], 3u);
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"s:10:i10", "b:55:b55", "s:60:i60", "s:150:p150"}));
      EXPECT_EQ(m.stable_span_read_skip.get(), skips);
    }
    EXPECT_TRUE(r.close());
  }
  // Without a condition the index set is not consulted.
  StoreReader all = reader_of(f, ReadDirection::Backwards);
  EXPECT_EQ(read_all(all),
            (std::vector<std::string>{"s:150:p150", "s:60:i60", "b:55:b55", "s:10:i10"}));
  EXPECT_EQ(all.statistics().values[0], 0u);
}

TEST(StreamReader, DamagedIndexSetsReadTheSpanInFull) {
  StreamFiles files;
  StableSpanModel indexed = files.span(1, 0, 100, {{10, "i10"}, {60, "i60"}});
  indexed.index_set = files.index_set(50, {{1, 0}});
  KernelFixture f(model_of({indexed}, {}));
  const fs::path set_path = indexed.index_set->path;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"truncated", {0x41, 0xDE, 0x19}},
      {"another file kind", std::vector<std::uint8_t>(64, 0x5A)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each damaged form is a new index set file, so the live set opens it afresh.
    StableSpanModel s = indexed;
    s.index_set->file_id = FileId::from_u128(60 + (&c - cases.data()));
    s.index_set->path = files.dir.path / (std::string(c.name) + ".index");
    testing::write_file(s.index_set->path, c.bytes);
    KernelFixture g(model_of({s}, {}));
    const std::uint64_t before = StoreMetrics::get().stable_span_read_corrupted_index_set.get();
    StoreReader r = reader_of(g, ReadDirection::Forwards, lookup(1));
    EXPECT_EQ(read_all(r), (std::vector<std::string>{"s:10:i10", "s:60:i60"}));
    EXPECT_EQ(StoreMetrics::get().stable_span_read_corrupted_index_set.get() - before, 1u);
    EXPECT_TRUE(r.close());
  }
  // The sound set skips the span.
  StoreReader r = reader_of(f, ReadDirection::Forwards, lookup(1));
  EXPECT_TRUE(read_all(r).empty());
  EXPECT_TRUE(r.close());
}

// A reader dropped without its close closes itself: a damaged span met before an early stop is
// still quarantined, once; the completion is counted once and the read transaction completes
// cleanly. A reader moved away completes only where it went.
TEST(StreamReader, ADroppedReaderClosesItselfOnce) {
  StreamFiles files;
  const StableSpanModel gone = files.span(1, 0, 10, {{5, "t5"}});
  const StableSpanModel sound = files.span(2, 10, 20, {{15, "t15"}, {16, "t16"}});
  fs::remove(gone.path);
  KernelFixture f(model_of({gone, sound}, {}));
  StoreMetrics& m = StoreMetrics::get();
  const std::uint64_t begins = m.stream_reader_begin.get();
  const std::uint64_t completes = m.stream_reader_complete.get();
  const std::uint64_t dirty = m.read_transaction_dirty_complete.get();
  {
    StoreReader r = reader_of(f, ReadDirection::Forwards);
    EXPECT_FALSE(r.next_record());  // the missing span
    auto next = r.next_record();
    ASSERT_TRUE(next && *next != nullptr);  // one event of the sound span, then the consumer stops
    StoreReader moved(std::move(r));
    EXPECT_EQ(m.stream_reader_complete.get() - completes, 0u);
  }
  EXPECT_EQ(m.stream_reader_begin.get() - begins, 1u);
  EXPECT_EQ(m.stream_reader_complete.get() - completes, 1u);
  EXPECT_EQ(m.read_transaction_dirty_complete.get() - dirty, 0u);
  EXPECT_EQ(f.live_set->stable_span_failures(gone), std::optional<std::uint8_t>(1));
  EXPECT_EQ(f.live_set->stable_span_failures(sound).value_or(0), 0u);

  // Closed explicitly, the release adds nothing.
  {
    StoreReader r = reader_of(f, ReadDirection::Forwards);
    read_all(r);
    ASSERT_TRUE(r.close());
  }
  EXPECT_EQ(m.stream_reader_complete.get() - completes, 2u);
  EXPECT_EQ(f.live_set->stable_span_failures(gone), std::optional<std::uint8_t>(2));
  EXPECT_EQ(m.read_transaction_dirty_complete.get() - dirty, 0u);
}

TEST(StreamReader, DamagedFilesAreQuarantinedWhenTheReaderCloses) {
  StreamFiles files;
  const StableSpanModel gone = files.span(1, 0, 10, {{5, "t5"}});
  const StableSpanModel sound = files.span(2, 10, 20, {{15, "t15"}});
  const IngestBufModel damaged = files.buffer(3, 20, 10, 1, {{25, "b25"}, {26, "b26"}});
  const StableSpanModel last = files.span(4, 30, 40, {{35, "t35"}});
  fs::remove(gone.path);
  {
    // The identifier is damaged: no ingest buffer can be read from the file (damage after its
    // last whole block would be an unfinished tail, read up to that block).
    auto bytes = testing::file_bytes(damaged.path);
    bytes[0] ^= 0xFF;
    testing::write_file(damaged.path, bytes);
  }
  KernelFixture f(model_of({gone, sound, last}, {damaged}));
  StoreMetrics& m = StoreMetrics::get();
  const std::uint64_t completes = m.stream_reader_complete.get();

  StoreReader r = reader_of(f, ReadDirection::Forwards);
  // A failed open consumes its region; the next call goes on with the next one.
  EXPECT_EQ(read_all(r), (std::vector<std::string>{"error", "s:15:t15", "error", "s:35:t35"}));
  EXPECT_EQ(r.corruption().stable_spans().size(), 1u);
  EXPECT_EQ(r.corruption().ingest_bufs().size(), 1u);
  EXPECT_EQ(f.live_set->stable_span_failures(gone).value_or(0), 0u);  // nothing before the close

  ASSERT_TRUE(r.close());
  EXPECT_EQ(f.live_set->stable_span_failures(gone), std::optional<std::uint8_t>(1));
  EXPECT_EQ(f.live_set->ingest_buf_failures(damaged), std::optional<std::uint8_t>(1));
  EXPECT_EQ(f.live_set->stable_span_failures(sound).value_or(0), 0u);
  EXPECT_EQ(m.stream_reader_complete.get() - completes, 1u);

  auto again = r.close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the read transaction is already complete");
  EXPECT_EQ(m.stream_reader_complete.get() - completes, 1u);

  // After three failures the files are refused with the quarantine error on every open.
  for (int i = 0; i < 2; ++i) {
    StoreReader more = reader_of(f, ReadDirection::Forwards);
    read_all(more);
    ASSERT_TRUE(more.close());
  }
  auto txn = f.kernel->read();
  ASSERT_TRUE(txn);
  auto plan = StreamReadPlan::build(std::move(*txn), KeyBound::unbounded(), KeyBound::unbounded(),
                                    std::nullopt, ReadDirection::Forwards);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->regions().size(), 2u);  // both quarantined files are left out of new plans
}

TEST(StreamReader, RegionsOpenOnlyWhenReached) {
  StreamFiles files;
  const StableSpanModel a = files.span(1, 0, 10, {{1, "t1"}, {2, "t2"}});
  const StableSpanModel b = files.span(2, 10, 20, {{15, "t15"}});
  KernelFixture f(model_of({a, b}, {}));
  StoreReader r = reader_of(f, ReadDirection::Forwards);
  auto e = r.next_record();
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(r.statistics().values[2], 1u);
  EXPECT_EQ(f.live_set->stable_span_failures(b), std::nullopt);  // not in the live set yet
  EXPECT_TRUE(r.close());

  KernelFixture empty(model_of({}, {}));
  StoreReader none = reader_of(empty, ReadDirection::Backwards);
  auto end = none.next_record();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
  EXPECT_TRUE(none.close());
}

}  // namespace
}  // namespace oskel::bytes

namespace oskel::bytes {
namespace {

// Whatever a span file's bytes say, reading it answers events or error values: every cut of the
// file and seeded flips of its bytes.
TEST(StreamReader, DamagedSpanBytesAreErrorValues) {
  StreamFiles files;
  std::vector<Ev> events;
  for (u128 id = 1; id < 120; ++id)
    events.push_back({id, "event number " + format_u128(id) + std::string(40, 'x')});
  const StableSpanModel whole = files.span(1, 0, 200, events);
  const auto bytes = testing::file_bytes(whole.path);
  std::vector<std::vector<std::uint8_t>> damaged;
  for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{8}, std::size_t{100},
                          bytes.size() / 2, bytes.size() - 1}) {
    damaged.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  std::uint64_t x = 0x5EED;
  for (int i = 0; i < 40; ++i) {
    auto d = bytes;
    for (int j = 0; j < 3; ++j) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      d[(x >> 17) % d.size()] ^= static_cast<std::uint8_t>(1 + (x >> 40) % 255);
    }
    damaged.push_back(std::move(d));
  }
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    StableSpanModel s = whole;
    s.file_id = FileId::from_u128(100 + i);
    s.path = files.dir.path / ("damaged" + std::to_string(i) + ".span");
    testing::write_file(s.path, damaged[i]);
    s.file_size = damaged[i].size() == bytes.size() ? bytes.size()
                                                    : std::max<std::size_t>(damaged[i].size(), 1);
    KernelFixture f(model_of({s}, {}));
    for (ReadDirection dir : {ReadDirection::Forwards, ReadDirection::Backwards}) {
      StoreReader r = reader_of(f, dir);
      const std::vector<std::string> got = read_all(r);
      EXPECT_LE(got.size(), events.size() + 1);
      EXPECT_TRUE(r.close());
    }
  }
}

}  // namespace
}  // namespace oskel::bytes

namespace oskel::bytes {
namespace {

// Readers on several threads share one live-set handle per file: each span is opened (and
// mapped) once, each buffer opened once, and every reader sees the same events.
TEST(StreamReader, ConcurrentReadersShareOpenFiles) {
  StreamFiles files;
  std::vector<Ev> a_events, b_events;
  for (u128 id = 1; id < 300; ++id) a_events.push_back({id, "a" + format_u128(id)});
  for (u128 id = 300; id < 600; ++id) b_events.push_back({id, "b" + format_u128(id)});
  const StableSpanModel a = files.span(1, 0, 300, a_events);
  const StableSpanModel b = files.span(2, 300, 600, b_events);
  const IngestBufModel t = files.buffer(3, 100, 10, 1, {{105, "t105"}});
  KernelFixture f(model_of({a, b}, {t}));
  StoreMetrics& m = StoreMetrics::get();
  const std::uint64_t span_opens = m.stable_span_open.get();
  const std::uint64_t buf_opens = m.ingest_buf_open.get();

  StoreReader first = reader_of(f, ReadDirection::Forwards);
  const std::vector<std::string> want = read_all(first);
  ASSERT_TRUE(first.close());
  ASSERT_EQ(want.size(), 599u);

  constexpr int kThreads = 6;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        StoreReader r = reader_of(f, i % 2 ? ReadDirection::Backwards : ReadDirection::Forwards);
        got[i] = read_all(r);
        EXPECT_TRUE(r.close());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(got[i], i % 2 ? std::vector<std::string>(want.rbegin(), want.rend()) : want);
  }
  EXPECT_EQ(m.stable_span_open.get() - span_opens, 2u);
  EXPECT_EQ(m.ingest_buf_open.get() - buf_opens, 1u);
}

// A maintenance read of one region within a range of its own.
TEST(StreamReader, SingleRegionReadsWithinItsRange) {
  StreamFiles files;
  const StableSpanModel a =
      files.span(1, 0, 100, {{10, "t10"}, {20, "t20"}, {30, "t30"}, {40, "t40"}});
  KernelFixture f(model_of({a}, {}));
  auto txn = f.kernel->read();
  ASSERT_TRUE(txn);
  ReadRegion region{{0, 100}, a, {}};
  StoreReader r = StoreReader::single(std::move(*txn), region, {15, 35}, ReadDirection::Backwards);
  EXPECT_EQ(read_all(r), (std::vector<std::string>{"s:30:t30", "s:20:t20"}));
  EXPECT_TRUE(r.close());
}

}  // namespace
}  // namespace oskel::bytes
