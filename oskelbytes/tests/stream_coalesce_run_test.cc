// Coalescing runs over a store of real files written through the kernel: gen0 and gen1 runs
// rewrite their inputs as one stable span, a record committed after the maintenance view was
// taken but before the seal survives, damaged inputs fail the run and are quarantined, and the
// next call alternates between the generations.

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "ingest_buf_test_support.h"
#include "stream_coalesce_test_support.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {
namespace {

using coalescetest::CoalesceStore;
using coalescetest::names_of;

std::vector<u128> range_ids(u128 from, u128 to, u128 step = 1) {
  std::vector<u128> out;
  for (u128 i = from; i < to; i += step) out.push_back(i);
  return out;
}

// Every message of the error's cause chain.
std::string chain(Error e) {
  std::string out = e.message();
  while (e.has_cause()) {
    e = e.cause();
    out += " / " + e.message();
  }
  return out;
}

std::vector<u128> merged(std::vector<u128> a, const std::vector<u128>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

TEST(StreamCoalesceRun, Gen0RewritesConsecutiveTicksAsOneSpan) {
  CoalesceStore s;
  s.write(0, range_ids(0, 50, 2));
  s.write(100, range_ids(100, 150));
  s.write(200, range_ids(250, 260));
  // A second buffer in the first tick once the first is sealed.
  s.live_set->make_ingest_bufs_read_only({});
  const std::vector<std::string> before = s.read_all();
  ASSERT_EQ(s.buf_count(), 3u);

  StoreMetrics& m = StoreMetrics::get();
  const auto gen0 = m.stream_coalesced_gen0.get();
  const auto gen0_bufs = m.stream_coalesced_gen0_ingest_buf.get();
  const auto no_trainer = m.stream_compress_builder_fallback_no_trainer.get();
  auto tx = s.maintenance();
  auto out = stream_coalesce_gen0(tx, s.coalescer(), false);
  ASSERT_TRUE(out) << out.error().debug();
  ASSERT_TRUE(*out);
  const StableSpanModel& span = (*out)->span;
  EXPECT_EQ(span.logical_range.start, 0u);
  EXPECT_EQ(span.logical_range.end, 300u);
  EXPECT_EQ(span.physical_count, 25u + 50u + 10u);
  EXPECT_EQ(span.sequence_recover_max, std::optional<std::uint64_t>(259));
  EXPECT_EQ(span.path.parent_path(), s.dir.path);
  EXPECT_EQ(m.stream_coalesced_gen0.get() - gen0, 1u);
  EXPECT_EQ(m.stream_coalesced_gen0_ingest_buf.get() - gen0_bufs, 3u);
  EXPECT_EQ(m.stream_compress_builder_fallback_no_trainer.get() - no_trainer, 1u);
  tx.complete_locked();

  EXPECT_EQ(s.read_all(), before);
  EXPECT_EQ(s.buf_count(), 0u);
  ASSERT_EQ(s.spans().size(), 1u);
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(s.dir.path)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
  s.reopen();
  EXPECT_EQ(s.read_all(), before);
}

TEST(StreamCoalesceRun, Gen1MergesLateEventsIntoTheirSpanListedOnce) {
  CoalesceStore s;
  // Every tick counts in threes from its own start: 0, 3, … 99, then 100, 103, … 199, 200, ….
  std::vector<u128> written;
  for (u128 tick : {0, 100, 200}) {
    s.write(tick, range_ids(tick, tick + 100, 3));
    written = merged(written, range_ids(tick, tick + 100, 3));
  }
  {
    auto tx = s.maintenance();
    ASSERT_TRUE(stream_coalesce_all(tx, s.coalescer()));
    tx.complete_locked();
  }
  ASSERT_EQ(s.spans().size(), 1u);
  // Late events in the middle tick: the span is cut into three pieces around the overlap; one of
  // them repeats an id the span holds already, with a text of its own. The buffer's copy is the
  // newer one: it is listed once, with its own text ("103?": not the usual text of 103).
  s.write(100, {101, 102, 103}, " rewritten");
  const std::vector<u128> all = merged(written, {101, 102, 103});
  ASSERT_EQ(all.size(), written.size() + 2);
  std::vector<std::string> expected = names_of(all);
  for (u128 late : {101, 102, 103}) {
    std::replace(expected.begin(), expected.end(), format_u128(late), format_u128(late) + "?");
  }
  ASSERT_EQ(s.read_all(), expected);

  StoreMetrics& m = StoreMetrics::get();
  const auto gen1 = m.stream_coalesced_gen1.get();
  auto tx = s.maintenance();
  auto out = stream_coalesce_gen1(tx, s.coalescer(), false);
  ASSERT_TRUE(out) << out.error().debug();
  ASSERT_TRUE(*out);
  EXPECT_EQ((*out)->span.physical_count, all.size());
  EXPECT_EQ(m.stream_coalesced_gen1.get() - gen1, 1u);
  tx.complete_locked();
  EXPECT_EQ(s.read_all(), expected);
  EXPECT_EQ(s.buf_count(), 0u);
  EXPECT_EQ(s.spans().size(), 1u);
  s.reopen();
  EXPECT_EQ(s.read_all(), expected);
}

// Records a writer commits after the maintenance view was taken, while the run is being
// planned, must be read before their buffer is removed.
TEST(StreamCoalesceRun, RecordsCommittedBeforeTheSealSurvive) {
  CoalesceStore s;
  s.write(0, {1, 2, 3});
  auto tx = s.maintenance();
  const std::vector<StreamRegion> run = tx.view().model().stream.regions({0, ~u128(0)}, false);
  ASSERT_EQ(run.size(), 1u);
  // Committed into the same buffer after the view, before the run seals it.
  s.write(0, {4, 5});
  ASSERT_EQ(s.buf_count(), 1u);
  auto out = stream_coalesce_run(tx, run, s.coalescer());
  ASSERT_TRUE(out) << out.error().debug();
  ASSERT_TRUE(*out);
  EXPECT_EQ((*out)->span.physical_count, 5u);
  tx.complete_locked();
  EXPECT_EQ(s.read_all(), names_of({1, 2, 3, 4, 5}));
  // The sealed buffer takes no more writes: a later write goes to a new buffer.
  s.write(0, {6});
  EXPECT_EQ(s.read_all(), names_of({1, 2, 3, 4, 5, 6}));
}

TEST(StreamCoalesceRun, ARefusedSealFailsTheRunAndKeepsTheBuffers) {
  CoalesceStore s;
  s.write(0, {1, 2, 3});
  // Someone still holds the buffer's writer, so the live set refuses to seal it.
  std::optional<WritableIngestBuf> held;
  {
    auto guard = s.live_set->lock_ingest();
    held = s.live_set->find_entry(guard, TickRange{0, s.params.tick_interval}, Schema::Stream);
  }
  ASSERT_TRUE(held);
  {
    auto tx = s.maintenance();
    const std::vector<StreamRegion> run = tx.view().model().stream.regions({0, ~u128(0)}, false);
    auto out = stream_coalesce_run(tx, run, s.coalescer());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), StreamCoalesceError::Kind::EnsureReadOnly);
    tx.complete_locked();
  }
  EXPECT_EQ(s.buf_count(), 1u);
  EXPECT_TRUE(s.spans().empty());
  EXPECT_EQ(s.read_all(), names_of({1, 2, 3}));
  // Once the writer lets go, a later run takes the buffer.
  held.reset();
  {
    auto tx = s.maintenance();
    auto out = stream_coalesce_all(tx, s.coalescer());
    ASSERT_TRUE(out) << out.error().debug();
    tx.complete_locked();
  }
  EXPECT_EQ(s.buf_count(), 0u);
  EXPECT_EQ(s.read_all(), names_of({1, 2, 3}));
}

TEST(StreamCoalesceRun, EmptyInputsAreRemovedWithoutASpan) {
  CoalesceStore s;
  s.write(0, {});
  s.write(100, {});
  ASSERT_EQ(s.buf_count(), 2u);
  StoreMetrics& m = StoreMetrics::get();
  const auto gen0 = m.stream_coalesced_gen0.get();
  auto tx = s.maintenance();
  auto out = stream_coalesce_gen0(tx, s.coalescer(), true);
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  EXPECT_EQ(m.stream_coalesced_gen0.get(), gen0);
  tx.complete_locked();
  EXPECT_EQ(s.buf_count(), 0u);
  EXPECT_TRUE(s.spans().empty());
  EXPECT_EQ(kerneltest::panic_message([&] {
              auto t = s.maintenance();
              (void)stream_coalesce_run(t, {}, s.coalescer());
            }),
            "empty run to coalesce");
}

TEST(StreamCoalesceRun, NothingToCoalesceAnswersFalse) {
  CoalesceStore s;
  auto tx = s.maintenance();
  auto next = stream_coalesce_next(tx, s.coalescer());
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  EXPECT_TRUE(stream_coalesce_all(tx, s.coalescer()));
  tx.complete_locked();
}

TEST(StreamCoalesceRun, DamagedInputsFailTheRunAndAreQuarantined) {
  CoalesceStore s;
  s.write(0, range_ids(0, 40));
  s.write(100, range_ids(100, 140));
  IngestBufModel damaged;
  {
    auto txn = s.kernel->read();
    damaged = txn->model().stream.ticks().by_range().begin()->second.front();
  }
  // The live set has the buffer open since its write: drop that so the next open reads the file.
  s.live_set->make_ingest_bufs_read_only({damaged});
  {
    // The identifier is damaged: no ingest buffer can be read from the file (damage after its
    // last whole block would be an unfinished tail, read up to that block).
    auto bytes = bytes::testing::file_bytes(damaged.path);
    bytes[0] ^= 0xFF;
    bytes::testing::write_file(damaged.path, bytes);
  }
  // Reopening drops the open handles, so the damaged file is read from disk.
  s.reopen();
  const std::size_t spans_before = s.spans().size();
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    auto tx = s.maintenance();
    auto out = stream_coalesce_gen0(tx, s.coalescer(), true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), StreamCoalesceError::Kind::Read);
    EXPECT_EQ(out.error().message(), "could not read the source event");
    tx.complete_locked();
    EXPECT_EQ(s.buf_count(), 2u);
    EXPECT_EQ(s.spans().size(), spans_before);
    if (attempt <= 3) {
      EXPECT_EQ(s.live_set->ingest_buf_failures(damaged), std::optional<std::uint8_t>(attempt));
    } else {
      // After the third failure the file's opens are refused with the quarantine error.
      EXPECT_NE(chain(out.error().to_error()).find("quarantined"), std::string::npos)
          << chain(out.error().to_error());
    }
  }
}

// A damaged file among later regions fails the run with `Read` whether the regions are read one
// after the other or several at once, and is recorded once per run.
TEST(StreamCoalesceRun, ADamagedLaterRegionFailsTheRunWhateverTheThreads) {
  for (std::uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    CoalesceStore s;
    for (u128 t = 0; t < 6; ++t) s.write(t * 100, range_ids(t * 100, t * 100 + 30));
    IngestBufModel damaged;
    {
      auto txn = s.kernel->read();
      auto it = txn->model().stream.ticks().by_range().begin();
      std::advance(it, 3);
      damaged = it->second.front();
    }
    s.live_set->make_ingest_bufs_read_only({damaged});
    auto bytes = bytes::testing::file_bytes(damaged.path);
    bytes[0] ^= 0xFF;
    bytes::testing::write_file(damaged.path, bytes);
    s.reopen();
    StreamCoalesceStore store = s.coalescer();
    store.threads = threads;
    auto tx = s.maintenance();
    auto out = stream_coalesce_gen0(tx, store, true);
    tx.complete_locked();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), StreamCoalesceError::Kind::Read);
    EXPECT_EQ(s.buf_count(), 6u);
    EXPECT_TRUE(s.spans().empty());
    EXPECT_EQ(s.live_set->ingest_buf_failures(damaged), std::optional<std::uint8_t>(1));
  }
}

TEST(StreamCoalesceRun, TrainerDecidesTheScheme) {
  CoalesceStore s;
  s.write(0, range_ids(0, 60));
  StreamCoalesceStore with_trainer;
  with_trainer.trainer = make_dictionary_trainer(false);
  StoreMetrics& m = StoreMetrics::get();
  const auto small = m.stream_compress_builder_fallback_too_small.get();
  auto tx = s.maintenance();
  auto out = stream_coalesce_gen0(tx, with_trainer, true);
  ASSERT_TRUE(out && *out);
  tx.complete_locked();
  EXPECT_EQ(m.stream_compress_builder_fallback_too_small.get() - small, 1u);
  // The sampling pass fed the trainer.
  EXPECT_GT(with_trainer.trainer->trainer->trainer.observed(), 0u);
  EXPECT_EQ(s.read_all(), names_of(range_ids(0, 60)));
}

// A log event's text for an id, alike enough from event to event for a dictionary to pay.
std::string event_text(u128 id) {
  const auto n = static_cast<std::uint64_t>(id);
  return R"({"@t":"2026-01-01T00:00:)" + std::to_string(n % 60) + R"(Z","Method":")" +
         (n % 3 == 0 ? "GET" : "PUT") + R"(","Path":"/api/items/)" + std::to_string(n % 97) +
         R"(","StatusCode":)" + std::to_string(200 + n % 5) + R"(,"Elapsed":)" +
         std::to_string(n * 7 % 1000) + R"(,"Host":"api-)" + std::to_string(n % 3) + R"("})";
}

std::vector<std::uint8_t> event_payload(u128 id) { return coalescetest::snappy_of(event_text(id)); }

// Enough events, over many ticks, for the trainer's dictionary to be chosen.
constexpr u128 kTrainedTicks = 120;
constexpr u128 kTrainedPerTick = 90;

void write_trained_events(CoalesceStore& s) {
  for (u128 t = 0; t < kTrainedTicks; ++t) {
    s.write_payloads(t * 100, range_ids(t * 100, t * 100 + kTrainedPerTick), event_payload);
  }
}

// However many threads encode and whether the sampled text is kept for the writing pass or read
// again (all of it, none, or up to a limit met part way), the new span is the same file byte for
// byte: the serial run that reads the events twice is the reference.
// A coalescing run with a fresh trainer, `threads` and `kept_text_limit`.
StreamCoalesceStore trained_store(std::uint32_t threads,
                                  std::optional<std::uint64_t> kept_text_limit) {
  StreamCoalesceStore store;
  store.trainer = make_dictionary_trainer(false);
  store.threads = threads;
  store.kept_text_limit = kept_text_limit;
  return store;
}

TEST(StreamCoalesceRun, ThreadsAndKeptTextLeaveTheSpanUnchanged) {
  struct Case {
    const char* name;
    std::uint32_t threads;
    std::optional<std::uint64_t> kept_text_limit;
  };
  const Case cases[] = {
      {"serial, read twice", 1, 0},
      {"serial, kept", 1, std::nullopt},
      {"four threads, read twice", 4, 0},
      {"four threads, kept", 4, std::nullopt},
      {"three threads, limit met part way", 3, 300'000},
      {"two threads, kept", 2, std::uint64_t{1} << 30},
      // Regions are read by several threads at once; with a small allowance the readers of later
      // regions wait part way through a region (the read-ahead is a quarter of it), with none
      // only the region being handed on is read.
      {"eight threads, read twice", 8, 0},
      {"two threads, read-ahead below a region", 2, 40'000},
      {"sixteen threads, kept", 16, std::nullopt},
  };
  StoreMetrics& m = StoreMetrics::get();
  std::optional<bytes::testing::Bytes> reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoalesceStore s;
    write_trained_events(s);
    StreamCoalesceStore store = trained_store(c.threads, c.kept_text_limit);
    const auto jz = m.stream_compress_builder_jz.get();
    auto tx = s.maintenance();
    auto out = stream_coalesce_gen0(tx, store, true);
    ASSERT_TRUE(out) << out.error().debug();
    ASSERT_TRUE(*out);
    tx.complete_locked();
    EXPECT_EQ(m.stream_compress_builder_jz.get() - jz, 1u);
    EXPECT_EQ((*out)->span.physical_count, kTrainedTicks * kTrainedPerTick);
    EXPECT_EQ((*out)->span.sequence_recover_max,
              std::optional<std::uint64_t>((kTrainedTicks - 1) * 100 + kTrainedPerTick - 1));
    // Every event reads back as written.
    auto txn = s.kernel->read();
    ASSERT_TRUE(txn);
    auto plan = StreamReadPlan::build(std::move(*txn), KeyBound::unbounded(), KeyBound::unbounded(),
                                      std::nullopt, ReadDirection::Forwards);
    ASSERT_TRUE(plan);
    StoreReader r = StoreReader::make(std::move(*plan));
    std::size_t events = 0;
    for (;; ++events) {
      auto e = r.next_record();
      ASSERT_TRUE(e);
      if (*e == nullptr) break;
      auto text = r.decode(**e);
      ASSERT_TRUE(text);
      ASSERT_EQ(*text, event_text((*e)->id));
    }
    (void)r.close();
    EXPECT_EQ(events, kTrainedTicks * kTrainedPerTick);
    const bytes::testing::Bytes span = bytes::testing::file_bytes((*out)->span.path);
    if (!reference) {
      reference = span;
    } else {
      EXPECT_TRUE(span == *reference) << span.size() << " bytes against " << reference->size();
    }
  }
}

// Regions of many batches each (about 6 MB of text a region): the reader of the region being
// handed on fills its queue and waits for room, the readers of later regions wait for the text
// ahead to shrink, and the hand-over waits for the trainer. However the threads wait and are
// woken, every event reaches the span once and in order, and the span is the serial run's.
TEST(StreamCoalesceRun, RegionsOfManyBatchesGiveTheSerialSpanWhateverTheWaits) {
  const auto large_text = [](u128 id) {
    const auto n = static_cast<std::uint64_t>(id);
    std::string t = R"({"Id":)" + std::to_string(n);
    for (std::uint64_t j = 0; j < 3000; ++j)
      t += R"(,"f)" + std::to_string(j) + R"(":"v)" + std::to_string((n * 7 + j) % 500) + '"';
    return t + "}";
  };
  constexpr u128 kTicks = 4;
  constexpr u128 kPerTick = 100;
  struct Case {
    const char* name;
    std::uint32_t threads;
    std::optional<std::uint64_t> kept_text_limit;
  };
  const Case cases[] = {
      {"serial, kept", 1, std::nullopt},
      {"four threads, kept", 4, std::nullopt},
      {"four threads, only the region handed on read", 4, 0},
      {"three threads, read-ahead of a few batches", 3, 12u << 20},
  };
  std::optional<bytes::testing::Bytes> reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoalesceStore s;
    for (u128 t = 0; t < kTicks; ++t) {
      s.write_payloads(t * 100, range_ids(t * 100, t * 100 + kPerTick),
                       [&](u128 id) { return coalescetest::snappy_of(large_text(id)); });
    }
    StreamCoalesceStore store = trained_store(c.threads, c.kept_text_limit);
    auto tx = s.maintenance();
    auto out = stream_coalesce_gen0(tx, store, true);
    ASSERT_TRUE(out) << out.error().debug();
    ASSERT_TRUE(*out);
    tx.complete_locked();
    EXPECT_EQ((*out)->span.physical_count, kTicks * kPerTick);
    auto txn = s.kernel->read();
    ASSERT_TRUE(txn);
    auto plan = StreamReadPlan::build(std::move(*txn), KeyBound::unbounded(), KeyBound::unbounded(),
                                      std::nullopt, ReadDirection::Forwards);
    ASSERT_TRUE(plan);
    StoreReader r = StoreReader::make(std::move(*plan));
    std::vector<u128> ids;
    while (true) {
      auto e = r.next_record();
      ASSERT_TRUE(e);
      if (*e == nullptr) break;
      auto text = r.decode(**e);
      ASSERT_TRUE(text);
      ASSERT_EQ(*text, large_text((*e)->id));
      ids.push_back((*e)->id);
    }
    (void)r.close();
    std::vector<u128> want;
    for (u128 t = 0; t < kTicks; ++t) {
      const std::vector<u128> tick = range_ids(t * 100, t * 100 + kPerTick);
      want.insert(want.end(), tick.begin(), tick.end());
    }
    EXPECT_EQ(ids, want);
    const bytes::testing::Bytes span = bytes::testing::file_bytes((*out)->span.path);
    if (!reference) {
      reference = span;
    } else {
      EXPECT_TRUE(span == *reference) << span.size() << " bytes against " << reference->size();
    }
  }
}

// An event whose payload cannot be decoded fails the run with `ReadRecord` whatever the threads,
// the inputs stay, and the trainer has seen exactly the events before it, in order: its counts
// match those of a trainer fed those texts directly.
TEST(StreamCoalesceRun, AnUndecodablePayloadFailsTheRunAfterTheTrainerSawWhatPrecedesIt) {
  const u128 bad = 40 * 100 + 17;
  TrainerWithSettings fresh = make_dictionary_trainer(false);
  DictionaryTrainer& want = fresh.trainer->trainer;
  for (u128 t = 0; t * 100 <= bad; ++t) {
    for (u128 id = t * 100; id < t * 100 + kTrainedPerTick && id < bad; ++id) {
      const std::string text = event_text(id);
      want.observe_text({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
  }
  struct Case {
    std::uint32_t threads;
    std::optional<std::uint64_t> kept_text_limit;
  };
  // With no allowance the readers of the regions after the failing one wait to hand on what
  // they read, and are stopped.
  for (const Case& c : {Case{1, std::nullopt}, Case{4, std::nullopt}, Case{8, 0}}) {
    SCOPED_TRACE(c.threads);
    CoalesceStore s;
    for (u128 t = 0; t < 60; ++t) {
      s.write_payloads(t * 100, range_ids(t * 100, t * 100 + kTrainedPerTick), [&](u128 id) {
        // Not a Snappy frame.
        return id == bad ? std::vector<std::uint8_t>{0x7f, 1, 2, 3} : event_payload(id);
      });
    }
    StreamCoalesceStore store = trained_store(c.threads, c.kept_text_limit);
    auto tx = s.maintenance();
    auto out = stream_coalesce_gen0(tx, store, true);
    tx.complete_locked();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), StreamCoalesceError::Kind::ReadRecord);
    EXPECT_EQ(s.buf_count(), 60u);
    EXPECT_TRUE(s.spans().empty());
    const DictionaryTrainer& got = store.trainer->trainer->trainer;
    EXPECT_EQ(got.observed(), want.observed());
    EXPECT_EQ(got.entry_count(), want.entry_count());
    EXPECT_EQ(got.pending(), want.pending());
    EXPECT_EQ(got.promoted(), want.promoted());
    EXPECT_EQ(got.coverage(), want.coverage());
  }
}

// The calls 1, 11, 21, ... of the process try gen1 first: with a gen0 run and a gen1 run ready
// on every call, those calls coalesce the gen1 run and the others the gen0 run.
TEST(StreamCoalesceRun, NextTriesGen1FirstOnEveryTenthCall) {
  // Every tick makes a gen0 run of its own.
  StoreParams p = CoalesceStore::small_params();
  p.coalesce_gen0_max_tick_range = 1;
  CoalesceStore s(p);
  // Spans of their own tick, each to be overlapped by late events later.
  for (u128 t = 0; t < 5; ++t) s.write(t * 1000, {t * 1000 + 10});
  {
    auto tx = s.maintenance();
    ASSERT_TRUE(stream_coalesce_all(tx, s.coalescer()));
    tx.complete_locked();
  }
  ASSERT_EQ(s.spans().size(), 5u);
  for (u128 t = 0; t < 5; ++t) s.write(t * 1000, {t * 1000 + 20});
  // Gen0 ticks, kept apart by the spans so each is a run of its own.
  for (u128 t = 0; t < 5; ++t) {
    for (u128 k = 1; k <= 5; ++k) s.write(t * 1000 + k * 100, {t * 1000 + k * 100 + 1});
  }
  StoreMetrics& m = StoreMetrics::get();
  std::vector<int> gen1_calls;
  const std::uint64_t first_call = stream_coalesce_next_calls();
  for (int call = 1; call <= 21; ++call) {
    const auto gen1 = m.stream_coalesced_gen1.get();
    const auto gen0 = m.stream_coalesced_gen0.get();
    auto tx = s.maintenance();
    auto next = stream_coalesce_next(tx, s.coalescer());
    tx.complete_locked();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(m.stream_coalesced_gen1.get() - gen1 + m.stream_coalesced_gen0.get() - gen0, 1u);
    if (m.stream_coalesced_gen1.get() != gen1) gen1_calls.push_back(call);
  }
  std::vector<int> want;
  for (int call = 1; call <= 21; ++call) {
    if ((first_call + static_cast<std::uint64_t>(call) - 1) % 10 == 0) want.push_back(call);
  }
  EXPECT_EQ(gen1_calls, want);
  if (first_call == 0) {
    EXPECT_EQ(gen1_calls, (std::vector<int>{1, 11, 21}));
  }
}

}  // namespace
}  // namespace oskel::bytes
