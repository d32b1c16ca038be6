// The follower's apply errors carrying full snapshot numbers and operation targets; every
// message of the table is checked with the other kernel errors.

#include <gtest/gtest.h>

#include <string>

#include "oskel/bytes/store/replication/follower/replication_follower_error.h"

namespace oskel::bytes {
namespace {

using F = ReplicationFollowerError;

IngestBufSnapshot ingest_buf(u128 id) {
  IngestBufSnapshot b;
  b.file_id = FileId::from_u128(id);
  b.tick = TickRange{1000, 60};
  return b;
}

TEST(ReplicationApplyMessages, SnapshotNumbersShowBothCounters) {
  const F e = F::invalid_snapshot_number(SnapshotNumber{3, 7}, SnapshotNumber{3, 9});
  EXPECT_EQ(e.kind(), F::Kind::InvalidSnapshotNumber);
  EXPECT_EQ(e.message(), "expected a replication operation for snapshot 3:7 but got one for 3:9");
  EXPECT_EQ(e.debug(), "InvalidSnapshotNumber { expected: 3:7, got: 3:9 }");
  EXPECT_EQ(e.to_error().message(), e.message());
  EXPECT_EQ((SnapshotNumber{~0ULL, 0}).debug(), "18446744073709551615:0");
}

TEST(ReplicationApplyMessages, TargetsShowTheirRecords) {
  const ReplicationTarget expected{ingest_buf(7)};
  EXPECT_EQ(expected.debug(),
            "IngestBuf(IngestBufSnapshot { file_id: 7, tick: TickRange { start: 1000, "
            "tick_interval: 60 }, order_within_tick: 0, read_head: 0, sequence_recover_min: None, "
            "schema: Stream })");
  ColumnSpanSnapshot column;
  column.file_id = FileId::from_u128(9);
  StableSpanSnapshot span;
  span.file_id = FileId::from_u128(8);
  IndexSetSnapshot index;
  index.file_id = FileId::from_u128(10);
  index.source = IndexSetSource::stable_span(span);
  struct Case {
    ReplicationTarget target;
    std::string text;
  };
  const Case cases[] = {
      {ReplicationTarget{column}, "ColumnSpan(" + column.text() + ")"},
      {ReplicationTarget{span}, "StableSpan(" + span.text() + ")"},
      {ReplicationTarget{index}, "IndexSet(" + index.text() + ")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.target.debug(), c.text);
    const F e = F::invalid_kind(expected, c.target);
    EXPECT_EQ(e.message(), "expected a replication operation for " + expected.debug() +
                               " but got one for " + c.text);
    EXPECT_EQ(e.debug(), "InvalidKind { expected: " + expected.debug() + ", got: " + c.text + " }");
  }
}

TEST(ReplicationApplyMessages, FixedTextsWhateverThePayload) {
  EXPECT_EQ(F::stable_span_missing(FileId::from_u128(42)).message(),
            "required stable span 42 is missing");
  for (u128 g : {u128(1), ~u128(0)}) {
    EXPECT_EQ(F::different_replication_group(g, 2).message(),
              "the replication can't be completed because the leader is part of a different group");
  }
  for (std::string_view v : {"1", "2026.1"}) {
    EXPECT_EQ(F::incompatible_version(v, "0").message(),
              "the replication can't be completed because the follower is an incompatible version "
              "to the leader");
  }
}

}  // namespace
}  // namespace oskel::bytes
