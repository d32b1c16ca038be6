// The store's dictionary trainers over a store of real files: the writers and the coalescer's
// sampling pass feed one trainer per feature, so that once it covers enough a coalesced span and
// a new tick are written with the jz1 scheme (each choice counted) and read back byte for byte,
// also after a reopen; spans and ticks written without a compression entry keep reading and are
// rewritten beside the new ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/bytes/persistent/stable_span/stable_span_reader.h"
#include "oskel/bytes/store/payload/store_compression_stats.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce_step.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "tick_store_test_support.h"

namespace oskel::bytes {
namespace {

using tickstore::at;
using tickstore::OpenStore;
using tickstore::read_stream;
using tickstore::Stored;

// An event of the kind a web service logs: a few members repeat in every event, the rest vary.
std::string event_text(std::uint64_t i) {
  static const char* const kLevels[] = {"Information", "Warning", "Error", "Debug"};
  static const char* const kPaths[] = {"/api/items", "/api/orders", "/health", "/login"};
  const std::uint64_t h = i * 0x9E3779B97F4A7C15ull;
  return R"({"@t":"2026-12-19T10:)" + std::to_string(10 + i % 50) + ":" +
         std::to_string(10 + (h >> 7) % 50) + R"(.)" +
         std::to_string(1000000 + (h >> 13) % 9000000) +
         R"(Z","@mt":"HTTP {RequestMethod} {RequestPath} responded {StatusCode} in {Elapsed} ms",)"
         R"("@l":")" +
         kLevels[(h >> 3) % 4] + R"(","RequestMethod":"GET","RequestPath":")" +
         kPaths[(h >> 5) % 4] + "/" + std::to_string(i % 997) + R"(","StatusCode":)" +
         std::to_string((h >> 9) % 7 == 0 ? 500 : 200) + R"(,"Elapsed":)" +
         std::to_string((h >> 17) % 900) + R"(.)" + std::to_string((h >> 27) % 10) +
         R"(,"Application":"shop-frontend","Environment":"production"})";
}

// Commits `count` events from number `first` on at time `t`, in transactions of 1,000; the
// stored form of each.
std::vector<Stored> write_events(OpenStore& s, std::uint64_t t, std::uint64_t first,
                                 std::uint64_t count) {
  std::vector<Stored> out;
  for (std::uint64_t done = 0; done < count;) {
    auto w = TickWriter::create(s.kernel);
    EXPECT_TRUE(w);
    if (!w) return out;
    for (std::uint64_t n = 0; n < 1000 && done < count; ++n, ++done) {
      const std::string text = event_text(first + done);
      auto key = (*w)->write_record(StoreFeature::Stream, text, at(t));
      EXPECT_TRUE(key) << (key ? "" : key.error().message());
      if (key) out.push_back({*key, text});
    }
    auto c = (*w)->commit();
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
  }
  return out;
}

std::vector<Stored> reversed(std::vector<Stored> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

std::uint64_t text_bytes(const std::vector<Stored>& v) {
  std::uint64_t n = 0;
  for (const Stored& s : v) n += s.text.size();
  return n;
}

std::vector<StableSpanModel> stream_spans(Kernel& kernel) {
  auto txn = kernel.read();
  if (!txn) std::abort();
  std::vector<StableSpanModel> out;
  for (const auto& r : txn->model().stream.regions({0, ~u128(0)}, false)) {
    if (const StableSpanModel* span = r.span()) {
      if (out.empty() || out.back().file_id != span->file_id) out.push_back(*span);
    }
  }
  txn->complete();
  return out;
}

// The scheme byte of a compression entry in the meta bytes; none without an entry.
std::optional<std::uint8_t> scheme_of(std::span<const std::uint8_t> meta) {
  auto found = find_meta_record(meta, kCompressionMetaTag);
  if (!found) ADD_FAILURE() << found.error().to_error().message();
  if (!found || !*found || (*found)->length == 0) return std::nullopt;
  return (*found)->in(meta)[0];
}

std::optional<std::uint8_t> span_scheme(const StableSpanModel& span) {
  StableSpanHandle handle{span.path, span.file_size, span.physical_range.start,
                          span.physical_range.end, span.physical_count};
  auto reader = StableSpanReader::open(handle, HitSelection::all_pages(), false);
  if (!reader) {
    ADD_FAILURE() << reader.error().to_error().full_message();
    return std::nullopt;
  }
  return scheme_of(reader->meta());
}

struct Choices {
  std::uint64_t no_trainer, too_small, poor_coverage, jz;
  static Choices now() {
    StoreMetrics& m = StoreMetrics::get();
    return {m.stream_compress_builder_fallback_no_trainer.get(),
            m.stream_compress_builder_fallback_too_small.get(),
            m.stream_compress_builder_fallback_poor_coverage.get(),
            m.stream_compress_builder_jz.get()};
  }
  Choices since(const Choices& before) const {
    return {no_trainer - before.no_trainer, too_small - before.too_small,
            poor_coverage - before.poor_coverage, jz - before.jz};
  }
};

constexpr std::uint8_t kJzScheme = 3;

TEST(StoreDictionaryCompression, SpansAndTicksChooseJzOnceTheTrainerCovers) {
  kerneltest::KernelDir dir;
  OpenStore s = OpenStore::open(dir.path);
  // 8,000 events of about 300 bytes in one tick: one coalescing run of well over 1 MiB.
  std::vector<Stored> expected = write_events(s, 10, 0, 8000);
  const std::uint64_t input = text_bytes(expected);
  ASSERT_GT(input, 0x100000u);
  // The writers fed the store's trainer for the event stream.
  const CompressionStats stats =
      store_compression_stats(*s.kernel)->get_or_create(StoreFeature::Stream);
  ASSERT_NE(stats.shared_trainer(), nullptr);
  EXPECT_GE(stats.shared_trainer()->trainer.observed(), input);

  const Choices before = Choices::now();
  ASSERT_TRUE(coalesce_all_streams(*s.kernel, {}));
  const Choices made = Choices::now().since(before);
  EXPECT_EQ(made.jz, 1u);
  EXPECT_EQ(made.no_trainer + made.too_small + made.poor_coverage, 0u);
  std::vector<StableSpanModel> spans = stream_spans(*s.kernel);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(span_scheme(spans[0]), std::optional<std::uint8_t>(kJzScheme));
  // The repeated members live in the dictionary once.
  EXPECT_LT(spans[0].file_size, input / 2) << spans[0].file_size << " of " << input;
  EXPECT_EQ(read_stream(*s.kernel), expected);
  EXPECT_EQ(read_stream(*s.kernel, ReadDirection::Backwards), reversed(expected));

  // A new tick whose files are expected to grow past 1 MiB is written with a dictionary too.
  const TickInterval interval = s.params.tick_interval;
  stats.window->record(at(5000), interval, at(5000), 4 * 0x100000);
  const Choices before_tick = Choices::now();
  std::vector<Stored> late = write_events(s, 5000, 8000, 1500);
  EXPECT_EQ(Choices::now().since(before_tick).jz, 1u);
  {
    auto txn = s.kernel->read();
    ASSERT_TRUE(txn);
    std::size_t bufs = 0;
    for (const auto& [range, group] : txn->model().stream.ticks().by_range()) {
      for (const IngestBufModel& b : group) {
        ++bufs;
        auto meta = read_ingest_buf_meta(b.path);
        ASSERT_TRUE(meta) << meta.error().full_message();
        EXPECT_EQ(scheme_of(*meta), std::optional<std::uint8_t>(kJzScheme));
      }
    }
    EXPECT_EQ(bufs, 1u);
    txn->complete();
  }
  expected.insert(expected.end(), late.begin(), late.end());
  EXPECT_EQ(read_stream(*s.kernel), expected);

  // The dictionaries travel with the files: a reopened store reads everything as written, and
  // coalesces the jz1 tick.
  s.reopen();
  EXPECT_EQ(read_stream(*s.kernel), expected);
  ASSERT_TRUE(coalesce_all_streams(*s.kernel, {}));
  EXPECT_EQ(read_stream(*s.kernel), expected);
  EXPECT_EQ(read_stream(*s.kernel, ReadDirection::Backwards), reversed(expected));
}

TEST(StoreDictionaryCompression, FilesWithoutACompressionEntryStillOpenAndRead) {
  kerneltest::KernelDir dir;
  OpenStore s = OpenStore::open(dir.path);
  std::vector<Stored> expected = write_events(s, 10, 0, 5000);
  // Coalesced as a store without trainers did: the span carries no compression entry.
  {
    BeginMaintenance begun = s.kernel->begin_maintenance();
    ASSERT_TRUE(begun.running());
    KernelMaintenanceTransaction tx = std::move(begun).take();
    const Choices before = Choices::now();
    ASSERT_TRUE(stream_coalesce_all(tx, StreamCoalesceStore{}));
    EXPECT_EQ(Choices::now().since(before).no_trainer, 1u);
    tx.complete_locked();
  }
  std::vector<StableSpanModel> spans = stream_spans(*s.kernel);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(span_scheme(spans[0]), std::nullopt);

  // A new process: nothing trained yet, the old span reads as it was written.
  s.reopen();
  EXPECT_EQ(read_stream(*s.kernel), expected);
  // Late events under the old span and new ones after it; coalescing rewrites both with the
  // trainer the writers and the sampling pass fed.
  std::vector<Stored> late = write_events(s, 20, 5000, 2000);
  std::vector<Stored> later = write_events(s, 3000, 7000, 4000);
  expected.insert(expected.end(), late.begin(), late.end());
  expected.insert(expected.end(), later.begin(), later.end());
  std::sort(expected.begin(), expected.end(),
            [](const Stored& a, const Stored& b) { return a.key < b.key; });
  ASSERT_TRUE(coalesce_all_streams(*s.kernel, {}));
  EXPECT_EQ(read_stream(*s.kernel), expected);
  EXPECT_EQ(read_stream(*s.kernel, ReadDirection::Backwards), reversed(expected));
  bool any_jz = false;
  for (const StableSpanModel& span : stream_spans(*s.kernel)) {
    any_jz = any_jz || span_scheme(span) == std::optional<std::uint8_t>(kJzScheme);
  }
  EXPECT_TRUE(any_jz);
  s.reopen();
  EXPECT_EQ(read_stream(*s.kernel), expected);
}

}  // namespace
}  // namespace oskel::bytes
