// The chunk reader and its projection against a naive per-row merge: random masks (all, partial,
// empty), random runs per column (empty columns, runs starting on one row, refills of every
// size), and a consumer that stops or fails at every row.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "oskel/columns/read/chunk/chunk_reader.h"
#include "support/run_sources.h"

namespace oskel::columns {
namespace {

using testing::ListRunSource;
using testing::RecordingConsumer;
using testing::SourceLog;
using testing::TestTask;
using testing::TextRun;

struct Case {
  RowMask mask = RowMask::all(0);
  std::vector<bool> selected;
  std::vector<std::vector<TextRun>> columns;
  std::vector<std::size_t> batches;
};

Case random_case(std::mt19937_64& rng) {
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  Case c;
  std::uint64_t rows = pick(0, 3) == 0 ? pick(0, 3) : pick(1, 80);
  c.selected.assign(rows, false);
  switch (pick(0, 5)) {
    case 0: c.mask = RowMask::empty(rows); break;
    case 1:
    case 2:
      c.mask = RowMask::all(rows);
      c.selected.assign(rows, true);
      break;
    default: {
      std::vector<MaskRun> runs;
      std::uint64_t at = pick(0, 3);
      while (at < rows) {
        std::uint64_t len = std::min(pick(0, 12), rows - at);
        runs.push_back({at, len});
        for (std::uint64_t r = at; r < at + len; ++r) c.selected[r] = true;
        at += len + pick(1, 6);
      }
      c.mask = RowMask::partial(rows, std::move(runs));
    }
  }
  std::size_t width = pick(0, 5);
  for (std::size_t col = 0; col < width; ++col) {
    std::vector<TextRun> runs;
    bool empty_column = pick(0, 4) == 0;
    std::uint64_t r = 0;
    while (!empty_column && r < rows) {
      if (!c.selected[r] || pick(0, 2) == 0) {
        ++r;
        continue;
      }
      // A run over consecutive selected rows; longer texts are owned, so clones allocate.
      std::uint64_t len = 1;
      std::uint64_t most = pick(1, 20);
      while (r + len < rows && c.selected[r + len] && len < most) ++len;
      std::string text = "c" + std::to_string(col) + "r" + std::to_string(r);
      if (pick(0, 1)) text += "-a-text-longer-than-fifteen-bytes";
      runs.push_back({r, len, text});
      r += len + pick(0, 2);
    }
    c.columns.push_back(std::move(runs));
    c.batches.push_back(pick(0, 3) == 0 ? 128 : pick(1, 4));
  }
  return c;
}

// Every selected row in order with the value each column has there.
std::vector<std::string> naive_merge(const Case& c) {
  std::vector<std::string> out;
  for (std::uint64_t r = 0; r < c.selected.size(); ++r) {
    if (!c.selected[r]) continue;
    std::string row = "[";
    for (std::size_t col = 0; col < c.columns.size(); ++col) {
      if (col) row += ",";
      std::string cell = "-";
      for (const TextRun& run : c.columns[col])
        if (run.start <= r && r < run.start + run.count) cell = run.text;
      row += cell;
    }
    out.push_back(row + "]");
  }
  return out;
}

struct Read {
  Result<bool> result;
  std::vector<std::string> rows;
};

Read read_case(const Case& c, RecordingConsumer consumer) {
  TestTask t;
  std::vector<std::size_t> columns(c.columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i] = i;
  auto evaluate = [&](const std::size_t& i, const RowMask&) -> Result<BoxedRunSource> {
    return BoxedRunSource(
        std::make_unique<ListRunSource>(c.columns[i], c.batches[i], std::make_shared<SourceLog>()));
  };
  auto result =
      read_chunk_rows(t.task, std::span<const std::size_t>(columns), c.mask, consumer, evaluate);
  return Read{std::move(result), std::move(consumer.rows)};
}

TEST(ChunkProjectionDifferential, EveryRowOnceAndInOrder) {
  std::mt19937_64 rng(20261219);
  for (int iteration = 0; iteration < 3000; ++iteration) {
    Case c = random_case(rng);
    std::vector<std::string> want = naive_merge(c);
    Read got = read_case(c, RecordingConsumer());
    ASSERT_TRUE(got.result) << iteration;
    ASSERT_EQ(got.rows, want) << "iteration " << iteration;
    // Not stopped, unless the last group already ended at the mask's row count (or there is no
    // row at all): the trailing delivery then finds its position at the end.
    bool last_in_group = false;
    if (!c.selected.empty() && c.selected.back()) {
      std::uint64_t last = c.selected.size() - 1;
      for (const auto& column : c.columns)
        for (const TextRun& run : column)
          if (run.start <= last && last < run.start + run.count) last_in_group = true;
    }
    bool at_end = c.mask.row_count() == 0 || last_in_group;
    EXPECT_EQ(*got.result, at_end) << "iteration " << iteration;
  }
}

TEST(ChunkProjectionDifferential, ConsumerStopsOrFailsAtEveryRow) {
  std::mt19937_64 rng(7);
  int cases = 0;
  while (cases < 300) {
    Case c = random_case(rng);
    std::vector<std::string> want = naive_merge(c);
    if (want.empty()) continue;
    ++cases;
    for (std::uint64_t k = 0; k < want.size(); ++k) {
      std::vector<std::string> prefix(want.begin(), want.begin() + static_cast<long>(k) + 1);
      Read stopped = read_case(c, RecordingConsumer(RecordingConsumer::End::Stop, k));
      ASSERT_TRUE(stopped.result);
      EXPECT_TRUE(*stopped.result);
      ASSERT_EQ(stopped.rows, prefix) << "stop at " << k;

      Read failed = read_case(c, RecordingConsumer(RecordingConsumer::End::Fail, k));
      ASSERT_FALSE(failed.result);
      EXPECT_EQ(failed.result.error(), testing::consumer_failure());
      ASSERT_EQ(failed.rows, prefix) << "fail at " << k;
    }
  }
}

}  // namespace
}  // namespace oskel::columns
