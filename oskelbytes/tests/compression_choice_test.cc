#include "oskel/bytes/persistent/compression/compression_choice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {
namespace {

using DK = CompressionDataKind;

// The four counters of a data kind, read together.
struct Counts {
  std::uint64_t no_trainer, too_small, poor_coverage, jz;
  friend bool operator==(const Counts&, const Counts&) = default;
};
Counts counts(DK kind) {
  StoreMetrics& m = StoreMetrics::get();
  switch (kind) {
    case DK::Stream:
      return {m.stream_compress_builder_fallback_no_trainer.get(),
              m.stream_compress_builder_fallback_too_small.get(),
              m.stream_compress_builder_fallback_poor_coverage.get(),
              m.stream_compress_builder_jz.get()};
    case DK::Series:
      return {m.series_compress_builder_fallback_no_trainer.get(),
              m.series_compress_builder_fallback_too_small.get(),
              m.series_compress_builder_fallback_poor_coverage.get(),
              m.series_compress_builder_jz.get()};
    case DK::Docs:
      return {m.docs_compress_builder_fallback_no_trainer.get(),
              m.docs_compress_builder_fallback_too_small.get(),
              m.docs_compress_builder_fallback_poor_coverage.get(),
              m.docs_compress_builder_jz.get()};
  }
  return {};
}
Counts delta(Counts after, Counts before) {
  return {after.no_trainer - before.no_trainer, after.too_small - before.too_small,
          after.poor_coverage - before.poor_coverage, after.jz - before.jz};
}

// A trainer that has seen `text` `times` times, as whole fragments of `fragment_len` bytes.
TrainerWithSettings trainer_with(JzFileSettings settings, int distinct, int times,
                                 std::size_t fragment_len = 40) {
  TrainerWithSettings t{std::make_shared<SharedDictionaryTrainer>(), settings};
  for (int rep = 0; rep < times; ++rep)
    for (int d = 0; d < distinct; ++d) {
      std::string fragment(fragment_len, static_cast<char>('a' + d % 26));
      fragment.replace(0, 4, std::to_string(1000 + d));
      t.trainer->trainer.observe(fragment);
    }
  return t;
}

// Which way each decision goes, for each data kind: the one counter that rises and whether the
// meta map gains the compression entry (and nothing else).
TEST(CompressionChooser, EachDecisionRaisesOneCounterOfItsKind) {
  JzFileSettings small{.min_file_size = 1000,
                       .min_coverage = 10,
                       .dictionary_percent = 10,
                       .use_expected_size = false};
  JzFileSettings demanding = small;
  demanding.min_coverage = 101;  // no trainer reaches it
  JzFileSettings no_coverage_needed = small;
  no_coverage_needed.min_coverage = 0;
  JzFileSettings some_coverage_needed = small;
  some_coverage_needed.min_coverage = 1;

  struct Case {
    const char* what;
    std::optional<TrainerWithSettings> trainer;
    std::uint64_t size;
    Counts want;
  } cases[] = {
      {"no trainer", std::nullopt, 1 << 20, {1, 0, 0, 0}},
      {"below the minimum size", trainer_with(small, 8, 10), 999, {0, 1, 0, 0}},
      {"at the minimum size", trainer_with(small, 8, 10), 1000, {0, 0, 0, 1}},
      {"poor coverage", trainer_with(demanding, 8, 10), 4096, {0, 0, 1, 0}},
      // Nothing sampled: coverage 0, which meets a minimum of 0 and no higher one.
      {"nothing sampled, minimum 0", trainer_with(no_coverage_needed, 0, 0), 4096, {0, 0, 0, 1}},
      {"nothing sampled, minimum 1", trainer_with(some_coverage_needed, 0, 0), 4096, {0, 0, 1, 0}},
      // Fragments seen too rarely to be promoted cover nothing.
      {"nothing promoted", trainer_with(small, 8, 2), 4096, {0, 0, 1, 0}},
  };
  for (DK kind : {DK::Stream, DK::Series, DK::Docs}) {
    for (auto& c : cases) {
      const CompressionChooser chooser(c.trainer);
      FileMetaValues meta;
      ASSERT_TRUE(meta.set(7, {1, 2, 3}).has_value());
      const Counts before = counts(kind);
      ASSERT_TRUE(chooser.choose(kind, c.size, meta).has_value()) << c.what;
      EXPECT_EQ(delta(counts(kind), before), c.want) << c.what << " kind " << int(kind);
      const bool chose_jz = c.want.jz == 1;
      ASSERT_EQ(meta.size(), chose_jz ? 2u : 1u) << c.what;
      EXPECT_EQ(*meta.get(7), (std::vector<std::uint8_t>{1, 2, 3}));
      if (chose_jz) {
        const auto* v = meta.get(kCompressionMetaTag);
        ASSERT_NE(v, nullptr);
        ASSERT_GE(v->size(), 2u);
        EXPECT_EQ((*v)[0], kSchemeJz);
        // The file reads back as jz1 with the dictionary written.
        auto compression = Compression::from_file_meta(meta.encode());
        ASSERT_TRUE(compression.has_value()) << compression.error().message();
        EXPECT_EQ(compression->kind(), Compression::Kind::Jz);
      } else {
        EXPECT_EQ(meta.get(kCompressionMetaTag), nullptr) << c.what;
      }
    }
  }
}

// Budget: percent / 100 of the estimated size; size hint: the estimated size with the size flag,
// else 0. The entry must be exactly what the dictionary writer makes of those two numbers.
TEST(CompressionChooser, DictionaryBudgetAndSizeHint) {
  EXPECT_EQ(dictionary_budget(25, 1000), 250u);
  EXPECT_EQ(dictionary_budget(10, 1000), 100u);
  EXPECT_EQ(dictionary_budget(0, 1000), 0u);
  EXPECT_EQ(dictionary_budget(30, 0), 0u);
  EXPECT_EQ(dictionary_budget(100, std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(dictionary_budget(std::numeric_limits<std::uint64_t>::max(), 1000),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturate_to_u64(-1.0), 0u);
  EXPECT_EQ(saturate_to_u64(std::nan("")), 0u);
  EXPECT_EQ(saturate_to_u64(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturate_to_u64(1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturate_to_u64(18446744073709549568.0), 18446744073709549568u);  // largest below 2^64

  // Three hot fragments of 30 bytes seen 100 times and forty cold ones of 20 bytes seen 5 times: a
  // budget of 250 bytes cuts the cold ones short, and a size hint of 1000 (far below the 13,000
  // bytes observed) scales the cold ones' score to 0 and drops them.
  for (bool size_flag : {false, true}) {
    JzFileSettings s{.min_file_size = 0,
                     .min_coverage = 0,
                     .dictionary_percent = 25,
                     .use_expected_size = size_flag};
    TrainerWithSettings t{std::make_shared<SharedDictionaryTrainer>(), s};
    DictionaryTrainer& tr = t.trainer->trainer;
    for (int rep = 0; rep < 100; ++rep)
      for (int d = 0; d < 3; ++d) tr.observe(std::string(30, char('A' + d)));
    for (int rep = 0; rep < 5; ++rep)
      for (int d = 0; d < 40; ++d) tr.observe(std::to_string(100 + d) + std::string(17, 'c'));
    FileMetaValues meta;
    ASSERT_TRUE(CompressionChooser(t).choose(DK::Stream, 1000, meta).has_value());
    std::vector<std::uint8_t> want{kSchemeJz};
    ASSERT_TRUE(write_dictionary(tr, 250, size_flag ? 1000 : 0, want).has_value());
    EXPECT_EQ(*meta.get(kCompressionMetaTag), want) << size_flag;
    // The numbers matter: the other hint gives another entry, and so does no budget at all.
    std::vector<std::uint8_t> other_hint{kSchemeJz};
    ASSERT_TRUE(write_dictionary(tr, 250, size_flag ? 0 : 1000, other_hint));
    EXPECT_NE(want, other_hint);
    if (!size_flag) {
      std::vector<std::uint8_t> unbounded{kSchemeJz};
      ASSERT_TRUE(write_dictionary(tr, 1 << 20, 0, unbounded));
      EXPECT_NE(want, unbounded);
    }
  }
}

// When the observed total is halved, the fragment just seen keeps its new sighting whole, so the
// promoted fragments can cover more bytes than the total: the coverage is then 100, and a minimum
// of 100 is met.
TEST(CompressionChooser, CoveredBytesBeyondTheTotalCount100) {
  JzFileSettings s{.min_file_size = 0,
                   .min_coverage = 100,
                   .dictionary_percent = 10,
                   .use_expected_size = false};
  TrainerWithSettings t{std::make_shared<SharedDictionaryTrainer>(), s};
  DictionaryTrainer& tr = t.trainer->trainer;
  const std::string fragment(65535, 'q');
  while (tr.observed() < kTrainerObservedHalvingPoint / 2 || tr.find(fragment)->count % 2 == 1 ||
         tr.observed() + fragment.size() < kTrainerObservedHalvingPoint)
    tr.observe(fragment);
  tr.observe(fragment);  // halves
  const auto* e = tr.find(fragment);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->promoted);
  ASSERT_GT(std::uint64_t(e->count) * e->length, tr.observed());
  EXPECT_EQ(tr.coverage(), 100u);
  const Counts before = counts(DK::Docs);
  FileMetaValues meta;
  ASSERT_TRUE(CompressionChooser(t).choose(DK::Docs, 1 << 20, meta).has_value());
  EXPECT_EQ(delta(counts(DK::Docs), before), (Counts{0, 0, 0, 1}));
  EXPECT_NE(meta.get(kCompressionMetaTag), nullptr);
}

// A trainer handle without a trainer behind it is no trainer.
TEST(CompressionChooser, EmptyTrainerHandleFallsBack) {
  const Counts before = counts(DK::Series);
  FileMetaValues meta;
  ASSERT_TRUE(CompressionChooser(TrainerWithSettings{}).choose(DK::Series, 1 << 30, meta));
  EXPECT_EQ(delta(counts(DK::Series), before), (Counts{1, 0, 0, 0}));
  EXPECT_TRUE(meta.empty());
}

// Choosers for several files share one trainer while writers keep feeding it: every choice is
// counted once and every dictionary entry written reads back as a jz1 scheme.
TEST(CompressionChooser, ConcurrentChoicesAndFeedingShareTheTrainerLock) {
  JzFileSettings s{
      .min_file_size = 0, .min_coverage = 0, .dictionary_percent = 30, .use_expected_size = true};
  TrainerWithSettings t = trainer_with(s, 16, 8);
  const CompressionChooser chooser(t);
  const Counts before = counts(DK::Series);
  constexpr int kChoosers = 4, kFeeders = 2, kRounds = 200;
  std::vector<int> bad(kChoosers, 0);
  std::vector<std::thread> threads;
  for (int f = 0; f < kFeeders; ++f)
    threads.emplace_back([&, f] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(t.trainer->mutex);
        t.trainer->trainer.observe(std::to_string(f * 100000 + i % 50) + std::string(30, 'z'));
      }
    });
  for (int c = 0; c < kChoosers; ++c)
    threads.emplace_back([&, c] {
      for (int i = 0; i < kRounds; ++i) {
        FileMetaValues meta;
        if (!chooser.choose(DK::Series, 4096 + i, meta)) {
          ++bad[c];
          continue;
        }
        const auto* v = meta.get(kCompressionMetaTag);
        if (v == nullptr || !Compression::from_file_meta(meta.encode())) ++bad[c];
      }
    });
  for (auto& th : threads) th.join();
  for (int c = 0; c < kChoosers; ++c) EXPECT_EQ(bad[c], 0) << c;
  EXPECT_EQ(delta(counts(DK::Series), before), (Counts{0, 0, 0, kChoosers * kRounds}));
}

}  // namespace
}  // namespace oskel::bytes
