// The tick writer against a kernel over a real metadata store and live set: full keys and tick
// choice, buffered and straight-through appends, commit and abort, the buffers a failed or dropped
// writer leaves, the directory sync of new files, and I/O failures at every create, write and sync.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "stream_deleter_test_support.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_reader.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/payload/payload_encoder.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/bytes/store/tick/tick_block_buffer.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fault.h"
#include "oskel/std/platform/thread.h"

namespace oskel::bytes {
namespace {

using deletetest::DeleteStore;
using platform::FaultOp;

constexpr u128 kInterval = make_u128(10, 0);  // ten time units per tick

u128 at(std::uint64_t time) { return make_u128(time, 0); }
std::uint64_t seq(u128 key) { return static_cast<std::uint64_t>(key); }
std::uint64_t time_of(u128 key) { return static_cast<std::uint64_t>(key >> 64); }

std::string text_for(std::uint64_t time, int n) {
  return "{\"t\":" + std::to_string(time) + ",\"n\":" + std::to_string(n) + "}";
}

std::unique_ptr<TickWriter> writer(DeleteStore& s,
                                   std::shared_ptr<CompressionStatsRegistry> stats = nullptr) {
  auto w = TickWriter::create(s.kernel, std::move(stats));
  if (!w) std::abort();
  return std::move(*w);
}

// Every event of the stream in key order with its text.
std::vector<std::pair<u128, std::string>> read_stream(Kernel& kernel) {
  auto txn = kernel.read();
  if (!txn) std::abort();
  auto plan = StreamReadPlan::build(std::move(*txn), KeyBound::unbounded(), KeyBound::unbounded(),
                                    std::nullopt, ReadDirection::Forwards);
  if (!plan) std::abort();
  StoreReader reader = StoreReader::make(std::move(*plan));
  std::vector<std::pair<u128, std::string>> out;
  for (;;) {
    auto e = reader.next_record();
    EXPECT_TRUE(e) << (e ? "" : e.error().full_message());
    if (!e || !*e) break;
    auto text = reader.decode(**e);
    EXPECT_TRUE(text);
    out.emplace_back((*e)->id, text ? std::string(*text) : std::string());
  }
  (void)reader.close();
  return out;
}

// The stream as a reopened store sees it: the committed metadata and copies of the files on disk,
// each buffer cut at the write head an unfinished commit left (where recovery ends it), read
// through a fresh kernel and live set.
std::vector<std::pair<u128, std::string>> reread(DeleteStore& s) {
  kerneltest::KernelDir other;
  std::vector<IngestBufModel> bufs;
  u128 tick = 0;
  {
    auto locked = s.kernel->lock();
    tick = locked->params->tick_interval;
    for (const auto& [k, v] : locked->metadata.scan_prefix(metadata_prefix::kStreamBuf)) {
      auto rec = StreamBufMetadata::decode({v.data(), v.size()});
      if (!rec) std::abort();
      IngestBufModel b;
      b.file_id = *MetadataKey::file_id(k);
      b.path = other.path / rec->file_name;
      std::filesystem::copy_file(s.dir.path / rec->file_name, b.path);
      if (rec->write_head) std::filesystem::resize_file(b.path, *rec->write_head);
      b.tick_range = {rec->tick_start, tick};
      b.order_within_tick = rec->order_within_tick;
      bufs.push_back(std::move(b));
    }
  }
  auto stream = StreamModel::from_metadata(TickInterval(tick), std::move(bufs), {});
  EXPECT_TRUE(stream);
  if (!stream) return {};
  MetadataFiles md_files(other.path, "m", "metadata", 1);
  const std::filesystem::path first = md_files.next_path();
  if (!KeyValueStore::create(first)) std::abort();
  auto md = Metadata::open(first, md_files);
  if (!md) std::abort();
  auto params = std::make_shared<StoreParams>();
  params->tick_interval = TickInterval(tick);
  KernelModel model;
  model.stream = std::move(*stream);
  auto fresh = Kernel::create(std::move(*md), std::move(params), std::make_shared<LiveSet>(),
                              std::move(model));
  return read_stream(*fresh);
}

// The records of one series buffer file as its committed blocks hold them.
std::vector<u128> keys_in_file(const std::filesystem::path& path) {
  auto buf = IngestBuf::open_writable(path);
  if (!buf) return {};
  auto r = buf->begin_read(nullptr, false);
  if (!r) return {};
  std::vector<u128> out;
  while (auto rec = r->next()) out.push_back(rec->timestamp);
  return out;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<IngestBufModel> bufs_of(Kernel& kernel, Schema schema) {
  auto r = kernel.read();
  if (!r) std::abort();
  std::vector<IngestBufModel> out;
  const auto& ticks =
      schema == Schema::Series ? r->model().series.ticks() : r->model().stream.ticks();
  for (const auto& [range, group] : ticks.by_range())
    out.insert(out.end(), group.begin(), group.end());
  return out;
}

TEST(TickWriter, FirstKeyOfAnEmptyStoreAndTheRecordLayoutByHand) {
  DeleteStore s(kInterval);
  auto w = writer(s);
  auto key = w->write_record(StoreFeature::Stream, std::string_view("{}"), 0);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, u128{1});
  const std::array<std::uint8_t, 16> bytes = full_key_bytes(*key);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 16>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const std::filesystem::path path = w->open_ticks().begin()->second.entry.path;
  ASSERT_TRUE(w->commit());
  w.reset();

  // The file is named for the tick's upper half and holds the header, one record frame and the
  // commit marker: 8-byte identifier, EE, key low then high, u32 length, payload, CC.
  const std::string name = path.filename().string();
  EXPECT_TRUE(name.starts_with("s.0000000000000000.")) << name;
  EXPECT_TRUE(name.ends_with(".tick")) << name;
  EXPECT_EQ(name.size(), std::string("s.0000000000000000.").size() + 32 + 5);
  const std::vector<std::uint8_t> file = file_bytes(path);
  ASSERT_GT(file.size(), 8u + 21u + 1u);
  const std::size_t payload_len = file.size() - 8 - 21 - 1;
  std::vector<std::uint8_t> header{
      0xEE, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(payload_len),
      0,    0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 8, file.begin() + 29), header);
  EXPECT_EQ(file.back(), 0xCC);
  EXPECT_EQ(read_stream(*s.kernel), (std::vector<std::pair<u128, std::string>>{{1, "{}"}}));
}

TEST(TickWriter, KeysAndTicks) {
  // Each case writes its ids in one transaction of an empty store and expects (time, sequence,
  // tick start) per record.
  struct Expect {
    std::uint64_t time, sequence, tick;
  };
  struct Case {
    const char* name;
    std::vector<std::uint64_t> times;
    std::vector<Expect> expected;
  };
  const std::vector<Case> cases = {
      {"same tick counts on", {21, 25, 29}, {{21, 1, 20}, {25, 2, 20}, {29, 3, 20}}},
      {"a multiple of the interval opens its tick", {30, 29}, {{30, 1, 30}, {29, 1, 20}}},
      {"ticks number independently", {5, 15, 6}, {{5, 1, 0}, {15, 1, 10}, {6, 2, 0}}},
      {"the edges of the tick of the record before",
       {20, 29, 30, 39, 19, 40, 20},
       {{20, 1, 20}, {29, 2, 20}, {30, 1, 30}, {39, 2, 30}, {19, 1, 10}, {40, 1, 40}, {20, 3, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteStore s(kInterval);
    auto w = writer(s);
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      auto key =
          w->write_record(StoreFeature::Stream, text_for(c.times[i], int(i)), at(c.times[i]));
      ASSERT_TRUE(key);
      EXPECT_EQ(time_of(*key), c.expected[i].time);
      EXPECT_EQ(seq(*key), c.expected[i].sequence);
      EXPECT_TRUE(w->open_ticks().contains(
          TickKey{StoreFeature::Stream, {at(c.expected[i].tick), kInterval}}));
    }
    ASSERT_TRUE(w->commit());
    EXPECT_EQ(read_stream(*s.kernel).size(), c.times.size());
  }
}

TEST(TickWriter, AKeyPastTheEndOfItsTickIsRefusedNotLost) {
  // With an interval of 7, at(t) lies 2t mod 7 keys into its tick (2^64 is 2 modulo 7), and the
  // keys of time t are at(t) | 1, at(t) | 2, ...: the tick of at(1) holds four of them, that of
  // at(3) (6 keys in) none.
  DeleteStore s(u128{7});
  std::size_t kept = 0;
  {
    auto w = writer(s);
    for (int n = 0; n < 4; ++n) {
      auto key = w->write_record(StoreFeature::Stream, text_for(1, n), at(1));
      ASSERT_TRUE(key) << n;
      EXPECT_EQ(*key, at(1) | std::uint64_t(n + 1));
      ++kept;
    }
    for (std::uint64_t t = 2; t < 30; ++t) {
      if (2 * t % 7 == 6) continue;
      ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(t, 0), at(t))) << t;
      ++kept;
    }
    ASSERT_TRUE(w->commit());
  }
  for (const std::uint64_t t : {1, 3, 10}) {
    SCOPED_TRACE(t);
    auto w = writer(s);
    auto past = w->write_record(StoreFeature::Stream, text_for(t, 9), at(t));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind(), TickWriteError::Kind::WriteOutsideBounds);
    EXPECT_TRUE(w->poisoned());
  }
  EXPECT_EQ(read_stream(*s.kernel).size(), kept);
  EXPECT_EQ(reread(s).size(), kept);
}

TEST(TickWriter, NextTransactionAppendsToTheTicksOpenBufferWithLaterSequences) {
  DeleteStore s(kInterval);
  {
    auto w = writer(s);
    ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(21, 0), at(21)));
    ASSERT_TRUE(w->commit());
  }
  const auto before = bufs_of(*s.kernel, Schema::Stream);
  ASSERT_EQ(before.size(), 1u);
  auto w = writer(s);
  auto a = w->write_record(StoreFeature::Stream, text_for(22, 1), at(22));
  auto b = w->write_record(StoreFeature::Stream, text_for(23, 2), at(23));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(w->open_ticks().begin()->second.created);
  EXPECT_EQ(w->open_ticks().begin()->second.entry.path, before[0].path);
  EXPECT_GT(seq(*a), 1u);
  EXPECT_EQ(seq(*b), seq(*a) + 1);
  ASSERT_TRUE(w->commit());
  w.reset();
  EXPECT_EQ(bufs_of(*s.kernel, Schema::Stream).size(), 1u);
  const auto records = read_stream(*s.kernel);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].second, text_for(23, 2));
  EXPECT_EQ(reread(s).size(), 3u);
}

TEST(TickWriter, SeriesRecordsGoToSeriesBuffersAndRespectTheWatermark) {
  DeleteStore s(kInterval);
  {
    auto w = writer(s);
    auto stream = w->write_record(StoreFeature::Stream, text_for(5, 0), at(5));
    auto series = w->write_record(StoreFeature::Series, text_for(5, 1), at(5));
    ASSERT_TRUE(stream && series);
    EXPECT_EQ(*stream, *series);  // each feature numbers its own ticks
    ASSERT_TRUE(w->commit());
  }
  const auto series = bufs_of(*s.kernel, Schema::Series);
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(keys_in_file(series[0].path), (std::vector<u128>{at(5) | 1}));
  EXPECT_EQ(bufs_of(*s.kernel, Schema::Stream).size(), 1u);

  auto w = writer(s);
  w->transaction().high_watermark() = at(20);
  const std::uint64_t refused = StoreMetrics::get().write_failed_outside_range.get();
  ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(3, 2), at(3)));    // never bounded
  ASSERT_TRUE(w->write_record(StoreFeature::Series, text_for(20, 3), at(20)));  // at the mark
  EXPECT_EQ(w->open_tick_count(), 2u);
  auto below = w->write_record(StoreFeature::Series, text_for(19, 4), at(19));
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().kind(), TickWriteError::Kind::WriteOutsideBounds);
  EXPECT_EQ(StoreMetrics::get().write_failed_outside_range.get(), refused + 1);
  EXPECT_EQ(w->open_tick_count(), 0u);  // released at once
  EXPECT_TRUE(w->poisoned());
  EXPECT_EQ(kerneltest::panic_message([&] { (void)w->commit(); }),
            "attempt to use poisoned store writer");
}

// Coalesced series ticks stay closed without a watermark (there is none after an open until
// coalescing runs) and with one inside the last column span (a run with a longer delay): a buffer
// there could never join the series model, and its records would take coalesced records' keys.
TEST(TickWriter, SeriesTicksOfAColumnSpanAreClosedWhateverTheWatermark) {
  ColumnSpanModel span;
  span.file_id = FileId::from_u128(77);
  span.path = "s.cols";
  span.logical_range = {at(20), at(40)};
  span.physical_range = {at(21) | 1, at(39) | 1};
  DeleteStore s(kInterval, 335'544'320, {span});
  struct Case {
    const char* name;
    std::optional<u128> watermark;
  };
  for (const Case& c : {Case{"no watermark", std::nullopt}, Case{"inside the span", at(30)}}) {
    SCOPED_TRACE(c.name);
    auto w = writer(s);
    w->transaction().high_watermark() = c.watermark;
    const std::uint64_t refused = StoreMetrics::get().write_failed_outside_range.get();
    ASSERT_TRUE(w->write_record(StoreFeature::Series, text_for(45, 0), at(45)));
    auto inside = w->write_record(StoreFeature::Series, text_for(35, 1), at(35));
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().kind(), TickWriteError::Kind::WriteOutsideBounds);
    EXPECT_EQ(StoreMetrics::get().write_failed_outside_range.get(), refused + 1);
    EXPECT_EQ(w->open_tick_count(), 0u);
    EXPECT_TRUE(w->poisoned());
    EXPECT_TRUE(w->abort());
  }
  EXPECT_TRUE(bufs_of(*s.kernel, Schema::Series).empty());
  // The span's end opens the series again; the stream is never bounded.
  auto w = writer(s);
  ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(35, 2), at(35)));
  auto at_end = w->write_record(StoreFeature::Series, text_for(40, 3), at(40));
  ASSERT_TRUE(at_end);
  EXPECT_EQ(*at_end, at(40) | 1);
  ASSERT_TRUE(w->commit());
  w.reset();
  const auto series = bufs_of(*s.kernel, Schema::Series);
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(keys_in_file(series[0].path), (std::vector<u128>{at(40) | 1}));
}

TEST(TickWriter, BuffersBelow120OpenTicksAndWritesStraightThroughFrom120) {
  DeleteStore s(kInterval);
  auto w = writer(s);
  for (std::uint64_t t = 0; t < 119; ++t) {
    ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(t * 10, 0), at(t * 10)));
  }
  auto size_of_tick = [&](std::uint64_t t) {
    const auto& tick = w->open_ticks().at(TickKey{StoreFeature::Stream, {at(t * 10), kInterval}});
    return std::filesystem::file_size(tick.entry.path);
  };
  // The 120th tick is opened with 119 open: still buffered, its file holds only its header.
  ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(1190, 0), at(1190)));
  EXPECT_EQ(size_of_tick(119), 8u);
  // With 120 open, the next tick's record reaches its file at once, as do later ones of old ticks.
  ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(1200, 0), at(1200)));
  EXPECT_GT(size_of_tick(120), 8u);
  const auto before = size_of_tick(3);
  ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(31, 1), at(31)));
  EXPECT_GT(size_of_tick(3), before);
  ASSERT_TRUE(w->commit());
  EXPECT_EQ(read_stream(*s.kernel).size(), 122u);
}

// Records written with their preparations made ahead (`PreparedTexts`) leave every buffer file
// byte for byte as the same records written alone do, in buffered ticks and in ticks written
// straight through (from 120 open), for texts Snappy compresses and texts it stores as they are.
TEST(TickWriter, PreparedRecordsLeaveTheFilesThePlainOnesLeave) {
  std::mt19937_64 rng(5);
  std::vector<std::pair<u128, std::string>> records;
  for (std::uint64_t t = 0; t < 125; ++t) {
    for (int n = 0; n < 3; ++n) {
      std::string text = text_for(t * 10 + n, n);
      if (n == 1) text = "{\"r\":\"" + std::string(300 + t, 'x') + "\"}";
      if (n == 2) {
        std::string noise(200 + t * 9, 'a');
        for (char& c : noise) c = static_cast<char>('a' + rng() % 26);
        text = "{\"noise\":\"" + noise + "\"}";
      }
      records.emplace_back(at(t * 10 + n), std::move(text));
    }
  }
  PreparedTexts prepared;
  for (const auto& [id, text] : records) prepared.add(text);
  DeleteStore plain(kInterval), fed(kInterval);
  auto wp = writer(plain);
  auto wf = writer(fed);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& [id, text] = records[i];
    const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(text.data()),
                                          text.size());
    const PreparedText p = prepared.at(i);
    auto kp = wp->write_record(StoreFeature::Stream, b, id);
    auto kf = wf->write_record(StoreFeature::Stream, b, id, &p);
    ASSERT_TRUE(kp && kf);
    EXPECT_TRUE(*kf == *kp);
  }
  ASSERT_TRUE(wp->commit());
  ASSERT_TRUE(wf->commit());
  const auto files_p = bufs_of(*plain.kernel, Schema::Stream);
  const auto files_f = bufs_of(*fed.kernel, Schema::Stream);
  ASSERT_EQ(files_f.size(), 125u);
  ASSERT_EQ(files_f.size(), files_p.size());
  for (std::size_t i = 0; i < files_p.size(); ++i) {
    EXPECT_TRUE(files_f[i].tick_range == files_p[i].tick_range);
    EXPECT_EQ(file_bytes(files_f[i].path), file_bytes(files_p[i].path)) << i;
  }
  const auto read = read_stream(*fed.kernel);
  ASSERT_EQ(read.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(read[i].second, records[i].second);
}

// Records whose texts outlive the commit have the trainer observe them later in the
// transaction (during the commit's syncs); the trainer must end as one fed every record as it
// was written, and every new file's compression must be chosen from what was written before it.
// The trainer here covers enough after the first tick for the ticks after it to be jz1 files, so
// a choice made before the earlier records were observed, or a jz1 record observed ahead of the
// records before it, changes the files. Reference: the same records without the promise.
TEST(TickWriter, RecordsObservedDuringTheCommitLeaveTheTrainerAndFilesAsObservedWhenWritten) {
  auto stats = [] {
    return std::make_shared<CompressionStatsRegistry>([](StoreFeature) {
      CompressionStats c{std::make_shared<TickSizeWindow>(12), make_dictionary_trainer(false)};
      c.trainer->settings.min_file_size = 0;
      return c;
    });
  };
  // Texts that repeat enough for jz1 after the first tick, and texts that never do (every
  // record then waits for the commit).
  std::mt19937_64 rng(11);
  auto records_of = [&](bool repeating) {
    std::vector<std::pair<u128, std::string>> out;
    const auto random = [&](int n) {
      std::string r;
      for (int i = 0; i < n; ++i) r += static_cast<char>('a' + rng() % 26);
      return r;
    };
    for (std::uint64_t t = 0; t < 4; ++t) {
      for (int n = 0; n < 40; ++n) {
        const std::string text =
            repeating
                ? "{\"service\":\"checkout-api\",\"region\":\"eu-west-" + std::to_string(n % 3) +
                      "\",\"tick\":" + std::to_string(t) + ",\"n\":" + std::to_string(n) + "}"
                : "{\"a\":\"" + random(24) + "\",\"b\":\"" + random(30) + "\"}";
        out.emplace_back(at(t * 10 + n / 8), text);
      }
    }
    return out;
  };
  // The observations run while the commit syncs, so a commit whose sync fails must wait for them
  // as a good one does.
  enum class End { Commit, Abort, Drop, SyncFails };
  for (const bool repeating : {true, false}) {
    for (const End end : {End::Commit, End::Abort, End::Drop, End::SyncFails}) {
      SCOPED_TRACE(::testing::Message() << "repeating " << repeating << " end " << int(end));
      const auto records = records_of(repeating);
      PreparedTexts prepared;
      for (const auto& [id, text] : records) prepared.add(text);
      DeleteStore plain(kInterval), kept(kInterval);
      auto plain_stats = stats(), kept_stats = stats();
      // Two transactions: the second starts from the trainer the first left.
      for (std::size_t from : {std::size_t{0}, records.size() / 2}) {
        auto wp = writer(plain, plain_stats);
        auto wk = writer(kept, kept_stats);
        for (std::size_t i = from; i < from + records.size() / 2; ++i) {
          const auto& [id, text] = records[i];
          const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size());
          const PreparedText p = prepared.at(i);
          PreparedText k = p;
          k.kept_until_commit = true;
          ASSERT_TRUE(wp->write_record(StoreFeature::Stream, b, id, &p));
          ASSERT_TRUE(wk->write_record(StoreFeature::Stream, b, id, &k));
        }
        if (end == End::Commit) {
          ASSERT_TRUE(wp->commit() && wk->commit());
        }
        if (end == End::Abort) {
          ASSERT_TRUE(wp->abort() && wk->abort());
        }
        if (end == End::SyncFails) {
          for (TickWriter* w : {wp.get(), wk.get()}) {
            platform::ScopedFault fault(FaultOp::kSync, 1, EIO, ".tick");
            EXPECT_FALSE(w->commit());
          }
        }
      }
      const DictionaryTrainer& want =
          plain_stats->get_or_create(StoreFeature::Stream).shared_trainer()->trainer;
      const DictionaryTrainer& got =
          kept_stats->get_or_create(StoreFeature::Stream).shared_trainer()->trainer;
      EXPECT_EQ(got.observed(), want.observed());
      EXPECT_EQ(got.entry_count(), want.entry_count());
      EXPECT_EQ(got.pending(), want.pending());
      EXPECT_EQ(got.promoted(), want.promoted());
      EXPECT_EQ(got.coverage(), want.coverage());
      if (repeating) {
        EXPECT_GT(want.coverage(), 10u);
      }
      const auto files_p = bufs_of(*plain.kernel, Schema::Stream);
      const auto files_k = bufs_of(*kept.kernel, Schema::Stream);
      ASSERT_EQ(files_k.size(), files_p.size());
      std::size_t jz = 0;
      for (std::size_t i = 0; i < files_p.size(); ++i) {
        EXPECT_EQ(file_bytes(files_k[i].path), file_bytes(files_p[i].path)) << i;
        auto meta = read_ingest_buf_meta(files_p[i].path);
        ASSERT_TRUE(meta);
        auto c = Compression::from_file_meta(*meta);
        ASSERT_TRUE(c);
        if (c->kind() == Compression::Kind::Jz) ++jz;
      }
      if (end == End::Commit) {
        if (repeating) {
          EXPECT_GT(jz, 0u);
          EXPECT_LT(jz, files_p.size());
        } else {
          EXPECT_EQ(jz, 0u);
        }
        const auto read = read_stream(*kept.kernel);
        ASSERT_EQ(read.size(), records.size());
        for (std::size_t i = 0; i < records.size(); ++i)
          EXPECT_EQ(read[i].second, records[i].second);
      }
    }
  }
}

// The records of every commit of a store are observed on one thread, kept from commit to commit
// and joined when the store's kernel goes.
TEST(TickWriter, OneObserverThreadServesEveryCommitAndEndsWithTheKernel) {
  const auto observers = [] {
    auto threads = platform::list_process_threads();
    EXPECT_TRUE(threads);
    std::vector<std::uint64_t> ids;
    if (threads) {
      for (const auto& t : *threads)
        if (t.name == "tick observe") ids.push_back(t.thread_id);
    }
    return ids;
  };
  // A joined thread can stay listed for a moment after its join returned.
  const auto settled_at = [&](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto ids = observers();
    while (ids.size() != n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ids = observers();
    }
    return ids;
  };
  const std::size_t before = settled_at(0).size();
  ASSERT_EQ(before, 0u);
  std::vector<std::string> texts;
  for (int n = 0; n < 30; ++n) texts.push_back(text_for(static_cast<std::uint64_t>(n), n));
  PreparedTexts prepared;
  for (const std::string& t : texts) prepared.add(t);
  {
    DeleteStore s(kInterval);
    std::vector<std::uint64_t> seen;
    for (int commit = 0; commit < 3; ++commit) {
      auto w = writer(s);
      for (int n = commit * 10; n < commit * 10 + 10; ++n) {
        PreparedText p = prepared.at(static_cast<std::size_t>(n));
        p.kept_until_commit = true;
        const std::string& t = texts[static_cast<std::size_t>(n)];
        ASSERT_TRUE(w->write_record(StoreFeature::Stream,
                                    {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()},
                                    at(static_cast<std::uint64_t>(n)), &p));
      }
      ASSERT_TRUE(w->commit());
      const auto ids = observers();
      ASSERT_EQ(ids.size(), 1u);
      if (!seen.empty()) {
        EXPECT_EQ(ids.front(), seen.front());
      }
      seen.push_back(ids.front());
    }
    EXPECT_EQ(read_stream(*s.kernel).size(), texts.size());
  }
  EXPECT_TRUE(settled_at(0).empty());
}

TEST(TickWriter, TheBlocksOfSuccessiveCommitsWriteIntoOneKeptBuffer) {
  DeleteStore s(kInterval);
  const KeptBlockBuffer& kept = kept_block_buffer_of(*s.kernel);
  std::vector<std::pair<u128, std::string>> want;
  for (int commit = 0; commit < 3; ++commit) {
    SCOPED_TRACE(commit);
    auto w = writer(s);
    // The second commit writes two ticks: the first block takes the kept buffer, the second
    // allocates its own, and only one is kept after.
    const std::vector<std::uint64_t> times =
        commit == 1 ? std::vector<std::uint64_t>{1, 2, 15} : std::vector<std::uint64_t>{3, 4};
    for (std::uint64_t t : times) {
      const std::string text = text_for(t, commit);
      auto key = w->write_record(StoreFeature::Stream, text, at(t));
      ASSERT_TRUE(key);
      want.emplace_back(*key, text);
      EXPECT_EQ(kept.kept_capacity(), 0u);
    }
    ASSERT_TRUE(w->commit());
    EXPECT_EQ(kept.kept_capacity(), kTickBlockCapacity);
  }
  // An aborted writer gives its buffer back too; the records written stay the committed ones.
  {
    auto w = writer(s);
    ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(5, 9), at(5)));
    EXPECT_EQ(kept.kept_capacity(), 0u);
    ASSERT_TRUE(w->abort());
    EXPECT_EQ(kept.kept_capacity(), kTickBlockCapacity);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(read_stream(*s.kernel), want);
}

TEST(TickWriter, CommitCountsAndEndsOnce) {
  DeleteStore s(kInterval);
  StoreMetrics& m = StoreMetrics::get();
  {
    const auto single = m.write_commit_single_buf.get();
    const auto commits = m.ingest_buf_write_commit.get();
    auto w = writer(s);
    ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(1, 0), at(1)));
    ASSERT_TRUE(w->commit());
    EXPECT_EQ(m.write_commit_single_buf.get(), single + 1);
    EXPECT_EQ(m.ingest_buf_write_commit.get(), commits + 1);
    for (auto second : {&TickWriter::commit, &TickWriter::abort}) {
      auto r = (w.get()->*second)();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), TickWriteError::Kind::AlreadyComplete);
    }
    auto late = w->write_record(StoreFeature::Stream, text_for(2, 0), at(2));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), TickWriteError::Kind::AlreadyComplete);
    EXPECT_FALSE(w->poisoned());
  }
  {
    const auto multiple = m.write_commit_multiple_bufs.get();
    const auto commits = m.ingest_buf_write_commit.get();
    auto w = writer(s);
    for (std::uint64_t t : {1, 15, 25}) {
      ASSERT_TRUE(w->write_record(StoreFeature::Series, text_for(t, 0), at(t)));
    }
    ASSERT_TRUE(w->commit());
    EXPECT_EQ(m.write_commit_multiple_bufs.get(), multiple + 1);
    EXPECT_EQ(m.ingest_buf_write_commit.get(), commits + 3);
  }
  EXPECT_EQ(read_stream(*s.kernel).size(), 1u);
}

TEST(TickWriter, AbortKeepsTheBuffersButNoRecord) {
  DeleteStore s(kInterval);
  {
    auto w = writer(s);
    ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(1, 0), at(1)));
    ASSERT_TRUE(w->commit());
  }
  auto w = writer(s);
  ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(2, 1), at(2)));    // existing buffer
  ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(12, 2), at(12)));  // new buffer
  const auto new_path = w->open_ticks().rbegin()->second.entry.path;
  ASSERT_TRUE(w->abort());
  EXPECT_FALSE(w->poisoned());
  w.reset();
  EXPECT_EQ(bufs_of(*s.kernel, Schema::Stream).size(), 2u);
  const auto bytes = file_bytes(new_path);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), 0xAA);
  EXPECT_EQ(read_stream(*s.kernel),
            (std::vector<std::pair<u128, std::string>>{{at(1) | 1, text_for(1, 0)}}));
  // The next transaction writes both ticks again.
  auto again = writer(s);
  ASSERT_TRUE(again->write_record(StoreFeature::Stream, text_for(3, 3), at(3)));
  ASSERT_TRUE(again->write_record(StoreFeature::Stream, text_for(13, 4), at(13)));
  ASSERT_TRUE(again->commit());
  EXPECT_EQ(read_stream(*s.kernel).size(), 3u);
  EXPECT_EQ(reread(s).size(), 3u);
}

// A writer left without commit or abort, and one whose write failed and was aborted, must not
// leave the tick's writable buffer with a poisoned writer: the next transaction's write to that
// tick would fail to begin its block.
TEST(TickWriter, AnUnfinishedWriterLeavesItsTicksWritable) {
  for (const bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "dropped" : "failed write, aborted");
    DeleteStore s(kInterval);
    {
      auto w = writer(s);
      ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(1, 0), at(1)));
      ASSERT_TRUE(w->commit());
    }
    std::filesystem::path created;
    {
      auto w = writer(s);
      ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(2, 1), at(2)));
      ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(12, 2), at(12)));
      created = w->open_ticks().rbegin()->second.entry.path;
      if (!drop) {
        w->transaction().high_watermark() = at(100);
        ASSERT_FALSE(w->write_record(StoreFeature::Series, text_for(3, 3), at(3)));
        ASSERT_TRUE(w->abort());
      }
    }
    EXPECT_FALSE(std::filesystem::exists(created));
    auto next = writer(s);
    auto key = next->write_record(StoreFeature::Stream, text_for(4, 4), at(4));
    ASSERT_TRUE(key) << key.error().to_error().full_message();
    ASSERT_TRUE(next->commit());
    next.reset();
    const auto records = read_stream(*s.kernel);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].second, text_for(4, 4));
    EXPECT_EQ(reread(s).size(), 2u);
  }
}

// A new buffer's directory entry must be durable before the batch that records it: the commit
// syncs the directory once, and that sync's failure is Dirsync with nothing committed.
TEST(TickWriter, CommitSyncsTheDirectoryOfNewBuffers) {
  bool saw_dirsync = false;
  for (std::uint32_t nth = 1; nth < 20 && !saw_dirsync; ++nth) {
    DeleteStore s(kInterval);
    auto w = writer(s);
    ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(1, 0), at(1)));
    const auto path = w->open_ticks().begin()->second.entry.path;
    Result<void, TickWriteError> r;
    {
      platform::ScopedFault fault(FaultOp::kSync, nth, EIO);
      r = w->commit();
    }
    if (r) break;
    if (r.error().kind() != TickWriteError::Kind::Dirsync) continue;
    saw_dirsync = true;
    EXPECT_EQ(r.error().message(), "error attempting synchronize directory metadata");
    w.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(bufs_of(*s.kernel, Schema::Stream).empty());
  }
  EXPECT_TRUE(saw_dirsync);
}

// Over several ticks the write heads set by the first batch are cleared by the batch that creates
// the new buffers, so the commit has one point at which it becomes visible: two metadata batches
// in all, and no head left behind.
TEST(TickWriter, MultiTickCommitBecomesVisibleInOneBatch) {
  DeleteStore s(kInterval);
  {
    auto w = writer(s);
    ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(1, 0), at(1)));
    ASSERT_TRUE(w->commit());
  }
  auto w = writer(s);
  ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(2, 1), at(2)));
  ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(12, 2), at(12)));
  StoreCounter& batches = StoreMetrics::get().kernel_operations_write_metadata;
  const auto before = batches.get();
  ASSERT_TRUE(w->commit());
  EXPECT_EQ(batches.get() - before, 2u);
  auto locked = s.kernel->lock();
  for (const auto& [k, v] : locked->metadata.scan_prefix(metadata_prefix::kStreamBuf)) {
    auto rec = StreamBufMetadata::decode({v.data(), v.size()});
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->write_head.has_value());
  }
}

// Every create, write and sync of a transaction fails in turn. A failed write or commit leaves no
// record of the transaction and no file it created; a successful one leaves all of them; either
// way the next transaction writes the same ticks and both the live store and one rebuilt from the
// committed metadata read the same records.
TEST(TickWriter, FaultAtEveryCreateWriteAndSync) {
  for (const FaultOp op : {FaultOp::kOpen, FaultOp::kWrite, FaultOp::kSync}) {
    for (std::uint32_t nth = 1;; ++nth) {
      SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " #" + std::to_string(nth));
      DeleteStore s(kInterval);
      {
        auto w = writer(s);
        ASSERT_TRUE(w->write_record(StoreFeature::Stream, text_for(1, 0), at(1)));
        ASSERT_TRUE(w->commit());
      }
      const auto tick_files = [&] { return s.files_ending(".tick").size(); };
      const std::uint64_t fired = platform::fired_fault_count(op);
      bool committed = false;
      {
        auto w = writer(s);
        platform::ScopedFault fault(op, nth, EIO, ".tick");
        bool ok = true;
        for (std::uint64_t t : {2, 12, 22, 3}) {
          if (!w->write_record(StoreFeature::Stream,
                               std::string(3000, 'x').insert(0, "{\"a\":\"") + "\"}", at(t))) {
            ok = false;
            break;
          }
        }
        committed = ok ? bool(w->commit()) : bool(w->abort() && false);
      }
      const bool hit = platform::fired_fault_count(op) > fired;
      const auto records = read_stream(*s.kernel);
      EXPECT_EQ(records.size(), committed ? 5u : 1u);
      EXPECT_EQ(reread(s).size(), records.size());
      if (!committed) {
        EXPECT_EQ(tick_files(), bufs_of(*s.kernel, Schema::Stream).size());
      }
      auto next = writer(s);
      for (std::uint64_t t : {4, 14}) {
        auto k = next->write_record(StoreFeature::Stream, text_for(t, 9), at(t));
        ASSERT_TRUE(k) << k.error().to_error().full_message();
      }
      ASSERT_TRUE(next->commit());
      next.reset();
      EXPECT_EQ(read_stream(*s.kernel).size(), records.size() + 2);
      EXPECT_EQ(reread(s).size(), records.size() + 2);
      if (!hit) break;
    }
  }
}

// The header a writer reads a buffer's compression from comes from disk: every truncation and
// corruption is an error, never a read past the end.
TEST(TickWriter, BufferMetaFromTheFileHeader) {
  kerneltest::KernelDir dir;
  FileMetaValues meta;
  ASSERT_TRUE(CompressionChoice::uncompressed().write_meta(meta));
  const auto with_meta = dir.path / "m.tick";
  const auto without = dir.path / "n.tick";
  ASSERT_TRUE(IngestBuf::create(with_meta, meta));
  ASSERT_TRUE(IngestBuf::create(without, FileMetaValues{}));
  auto good = read_ingest_buf_meta(with_meta);
  ASSERT_TRUE(good);
  auto c = Compression::from_file_meta(*good);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind(), Compression::Kind::Uncompressed);
  auto none = read_ingest_buf_meta(without);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::vector<std::uint8_t> whole = file_bytes(with_meta);
  auto write = [&](const std::vector<std::uint8_t>& b) {
    const auto p = dir.path / "x.tick";
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), b.size());
    return p;
  };
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(read_ingest_buf_meta(write({whole.begin(), whole.begin() + n})));
  }
  struct Corrupt {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  for (const Corrupt& k : {Corrupt{"identifier", 0, 0x5A}, Corrupt{"meta marker", 8, 0xEE},
                           Corrupt{"meta length", 12, 0xFF}}) {
    SCOPED_TRACE(k.name);
    auto b = whole;
    b[k.at] = k.value;
    EXPECT_FALSE(read_ingest_buf_meta(write(b)));
  }
  // A damaged meta section, or a header of another file kind, is a damaged file: an I/O error.
  struct Damaged {
    const char* message;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> marker = whole;
  marker[8] = 0xEE;
  std::vector<std::uint8_t> length = whole;
  length[12] = 0xFF;
  std::vector<std::uint8_t> foreign = whole;
  const auto span_ident = FileIdentifier::bytes(FileIdentifierKind::StableSpanWithMeta);
  std::copy(span_ident.begin(), span_ident.end(), foreign.begin());
  for (const Damaged& d :
       {Damaged{"the ingest buffer's meta section is missing", marker},
        Damaged{"the ingest buffer's meta section runs past the end of the file", length},
        Damaged{"the file header does not identify an ingest buffer", foreign}}) {
    SCOPED_TRACE(d.message);
    auto r = read_ingest_buf_meta(write(d.bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), d.message);
    EXPECT_EQ(r.error().category(), ErrorCategory::kCorruption);
  }
}

TEST(StreamWriteCapability, EnlistsOnceAndHoldsTheWriteLockUntilTheTransactionEnds) {
  DeleteStore s(kInterval);
  auto stats = std::make_shared<CompressionStatsRegistry>();
  StreamWriteCapability cap(s.kernel, stats, at(5));
  StoreCounter& locks = StoreMetrics::get().kernel_write_lock_acquired;
  const auto locks_before = locks.get();
  runtime::WriteTransaction t1;

  // A refused text is refused before anything is enlisted or locked.
  auto bad = cap.write_validating(t1, "{\"a\": 1}", at(1));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().full_message().find("JSON values must not use internal whitespace"),
            std::string::npos)
      << bad.error().full_message();
  EXPECT_FALSE(t1.has_enlistment());
  EXPECT_EQ(locks.get(), locks_before);

  auto k1 = cap.write_validating(t1, "{\"a\":1}", at(1));
  auto k2 = cap.write_prevalidated(t1, "{\"a\":2}", at(2));
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ((*k1)[0], 1);
  EXPECT_EQ((*k2)[0], 2);  // the same writer numbers on
  EXPECT_EQ(locks.get(), locks_before + 1);
  EXPECT_EQ(stats->get_or_create(StoreFeature::Stream).window->average(), 14u);
  // A record far from the reference is written but not counted.
  ASSERT_TRUE(cap.write_prevalidated(t1, "{\"far\":true}", at(1'000'000)));
  EXPECT_EQ(stats->get_or_create(StoreFeature::Stream).window->average(), 14u);

  // Another transaction's first write waits for the write lock.
  std::atomic<bool> written{false};
  std::thread other([&] {
    runtime::WriteTransaction t2;
    auto k = cap.write_prevalidated(t2, "{\"b\":1}", at(3));
    written = k.has_value();
    if (!t2.commit_enlistments()) written = false;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool early = written.load();
  ASSERT_TRUE(t1.commit_enlistments());
  other.join();
  EXPECT_FALSE(early);
  EXPECT_TRUE(written.load());
  EXPECT_EQ(read_stream(*s.kernel).size(), 4u);

  auto removed = cap.remove(t1, at(1));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "use a `delete` statement to remove records from the event stream");
}

}  // namespace
}  // namespace oskel::bytes
