// The presence deduplication table: equal streams are found and counted, fingerprints that
// collide are told apart by the full comparison (and counted as false positives).

#include "oskel/columns/write/presence_dedup.h"

#include <gtest/gtest.h>

#include <vector>

#include "oskel/columns/write/encode_column.h"
#include "oskel/runtime/engine_metrics.h"

namespace oskel::columns {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bitmap(const std::vector<std::uint64_t>& rows, std::uint64_t row_count) {
  BitsBuffer bits;
  for (std::uint64_t r : rows) bits.push_row(r);
  return encode_rle(Signedness::Unsigned, std::move(bits).finish(row_count));
}

struct Counters {
  runtime::MetricCell& reused =
      runtime::ColumnsMetrics::cell(runtime::ColumnsMetric::kColumnsDedupReusedBytes);
  runtime::MetricCell& false_positive =
      runtime::ColumnsMetrics::cell(runtime::ColumnsMetric::kColumnsDedupFalsePositive);
  std::uint64_t reused0 = reused.load();
  std::uint64_t fp0 = false_positive.load();
  std::uint64_t reused_since() const { return reused.load() - reused0; }
  std::uint64_t false_positives_since() const { return false_positive.load() - fp0; }
};

TEST(PresenceDedup, EqualStreamsAreReused) {
  Counters counters;
  PresenceDedupTable table;
  const Bytes a = bitmap({1, 5, 9}, 24);
  EXPECT_FALSE(table.find(3, a));
  table.record(3, a, {100, a.size()});
  auto again = table.find(3, a);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (bytes::DataStreamId{100, a.size()}));
  EXPECT_EQ(table.reused_bytes(), a.size());
  EXPECT_EQ(counters.reused_since(), a.size());
  // Equal runs with another count never share.
  EXPECT_FALSE(table.find(4, a));
  EXPECT_EQ(counters.false_positives_since(), 0u);
}

TEST(PresenceDedup, CollidingFingerprintsAreComparedInFull) {
  Counters counters;
  PresenceDedupTable table;
  // Different zero gaps between the same singles: only a repeat's count differs.
  const Bytes five = bitmap({0, 48}, 56);
  const Bytes six = bitmap({0, 56}, 64);
  ASSERT_NE(five, six);
  EXPECT_EQ(presence_fingerprint(2, five), presence_fingerprint(2, six));
  table.record(2, five, {10, five.size()});
  EXPECT_FALSE(table.find(2, six));
  EXPECT_EQ(counters.false_positives_since(), 1u);
  // Two candidates under one fingerprint, the second equal.
  table.record(2, six, {20, six.size()});
  auto found = table.find(2, six);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->offset, 20u);
  EXPECT_EQ(counters.false_positives_since(), 2u);
}

TEST(PresenceDedup, OnlyTheLast512RunsAreFingerprinted) {
  // Singles and zero repeats alternating: more than 1,000 runs; the two differ in the first one.
  std::vector<std::uint64_t> rows_a, rows_b;
  for (std::uint64_t k = 0; k < 600; ++k) {
    rows_a.push_back(32 * k);
    rows_b.push_back(32 * k + (k == 0 ? 1 : 0));
  }
  const Bytes a = bitmap(rows_a, 32 * 600);
  const Bytes b = bitmap(rows_b, 32 * 600);
  ASSERT_NE(a, b);
  EXPECT_EQ(presence_fingerprint(600, a), presence_fingerprint(600, b));
  const Bytes c = bitmap({32 * 599 + 1}, 32 * 600);
  EXPECT_NE(presence_fingerprint(600, a), presence_fingerprint(600, c));
  Counters counters;
  PresenceDedupTable table;
  table.record(600, a, {1, a.size()});
  EXPECT_FALSE(table.find(600, b));
  EXPECT_EQ(counters.false_positives_since(), 1u);
  EXPECT_TRUE(table.find(600, a));
}

}  // namespace
}  // namespace oskel::columns
