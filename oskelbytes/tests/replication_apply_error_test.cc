#include "oskel/bytes/store/replication/replication_apply_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {
namespace {

using Kind = ReplicationApplyError::Kind;

Error cause() { return io_error(IoErrorKind::NotFound, "no such file"); }

TEST(ReplicationApplyErrorTest, EveryMessage) {
  struct Case {
    ReplicationApplyError error;
    std::string_view message;
  };
  const Case cases[] = {
      {ReplicationApplyError::invalid_snapshot_number({3, 7}, {3, 9}),
       "expected a replication operation for snapshot 3:7 but got one for 3:9"},
      {ReplicationApplyError::invalid_kind(
           ReplicationTarget(ReplicationTarget::Kind::IngestBuf, "IngestBufSnapshot { id: 5 }"),
           ReplicationTarget(ReplicationTarget::Kind::ColumnSpan, "ColumnSpanSnapshot { id: 6 }")),
       "expected a replication operation for IngestBuf(IngestBufSnapshot { id: 5 }) but got one "
       "for ColumnSpan(ColumnSpanSnapshot { id: 6 })"},
      {ReplicationApplyError::invalid_operation("no ops"), "received an invalid operation: no ops"},
      {ReplicationApplyError::wrapping(Kind::ReadMetadata, cause()), "error reading file metadata"},
      {ReplicationApplyError::wrapping(Kind::Create, cause()), "error creating a file"},
      {ReplicationApplyError::wrapping(Kind::Write, cause()), "error writing to a file"},
      {ReplicationApplyError::wrapping(Kind::Commit, cause()), "error committing a file"},
      {ReplicationApplyError::wrapping(Kind::Rename, cause()), "error renaming a file"},
      {ReplicationApplyError::wrapping(Kind::Dirsync, cause()), "error syncing a directory"},
      {ReplicationApplyError::wrapping(Kind::IngestBufOpen, cause()),
       "error opening an ingest buffer from the live set"},
      {ReplicationApplyError::wrapping(Kind::IngestBufCreate, cause()),
       "error creating an ingest buffer"},
      {ReplicationApplyError::wrapping(Kind::IngestBufAppend, cause()),
       "error appending to an ingest buffer"},
      {ReplicationApplyError::wrapping(Kind::IngestBufCommit, cause()),
       "error committing to an ingest buffer"},
      {ReplicationApplyError::stable_span_missing(42), "required stable span 42 is missing"},
      {ReplicationApplyError::wrapping(Kind::IndexSetCreate, cause()),
       "error creating an index set"},
      {ReplicationApplyError::wrapping(Kind::SetParam, cause()), "error setting a param"},
      {ReplicationApplyError::plain(Kind::InProgress),
       "cannot set the manifest for a replication operation that's in progress"},
      {ReplicationApplyError::plain(Kind::MissingManifest),
       "a manifest must be set before operations can be applied"},
      {ReplicationApplyError::operation_already_complete(u128(1) << 100, "/s/spans/x.span"),
       "replication for 1267650600228229401496703205376 at path /s/spans/x.span is already "
       "complete"},
      {ReplicationApplyError::wrapping(Kind::BuildSnapshot, cause()),
       "error building the replication snapshot"},
      {ReplicationApplyError::wrapping(Kind::ApplySnapshot, cause()),
       "error applying the replication snapshot"},
      {ReplicationApplyError::plain(Kind::AlreadyComplete),
       "the replication write transaction is already complete"},
      {ReplicationApplyError::plain(Kind::Incomplete),
       "the replication operation hasn't been fully applied"},
      {ReplicationApplyError::plain(Kind::RequiredFullSyncManifest),
       "the replication requires state to be cleared and a full sync to proceed"},
      {ReplicationApplyError::different_replication_group(1, 2),
       "the replication can't be completed because the leader is part of a different group"},
      {ReplicationApplyError::incompatible_version("2026.1", "2025.3"),
       "the replication can't be completed because the follower is an incompatible version to "
       "the leader"},
      {ReplicationApplyError::wrapping(Kind::OpenCheckpoint, cause()),
       "error attempting to open the checkpoint file"},
      {ReplicationApplyError::wrapping(Kind::WriteCheckpoint, cause()),
       "error attempting to write the checkpoint file"},
  };
  ASSERT_EQ(std::size(cases), std::size(ReplicationApplyError::kVariants));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(static_cast<size_t>(c.error.kind()), i) << "cases follow the declaration order";
    EXPECT_EQ(c.error.message(), c.message);
    // The engine error keeps the sentence; a wrapped cause is reachable but not in the sentence.
    const Error e = c.error.to_error();
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.has_cause(), c.error.cause().has_value());
    EXPECT_EQ(c.message.find("no such file"), std::string_view::npos);
  }
}

TEST(ReplicationApplyErrorTest, DiagnosticForms) {
  EXPECT_EQ(ReplicationApplyError::invalid_snapshot_number({3, 7}, {3, 9}).debug(),
            "InvalidSnapshotNumber { expected: 3:7, got: 3:9 }");
  EXPECT_EQ(ReplicationApplyError::different_replication_group(1, 2).debug(),
            "DifferentReplicationGroup { expected: 1, actual: 2 }");
  EXPECT_EQ(ReplicationApplyError::incompatible_version("2026.1", "2025.3").debug(),
            "IncompatibleVersion { expected: \"2026.1\", actual: \"2025.3\" }");
  EXPECT_EQ(ReplicationApplyError::wrapping(Kind::Rename, cause()).debug(),
            "Rename(Error(\"no such file\"))");
  EXPECT_EQ(ReplicationApplyError::plain(Kind::InProgress).debug(), "InProgress");
  EXPECT_EQ(ReplicationApplyError::invalid_kind(
                ReplicationTarget(ReplicationTarget::Kind::IndexSet, "R { id: 1 }"),
                ReplicationTarget(ReplicationTarget::Kind::StableSpan, "R { id: 2 }"))
                .debug(),
            "InvalidKind { expected: IndexSet(R { id: 1 }), got: StableSpan(R { id: 2 }) }");
}

TEST(ReplicationApplyErrorTest, Categories) {
  EXPECT_EQ(ReplicationApplyError::wrapping(Kind::Write, cause()).to_error().category(),
            ErrorCategory::kIo);
  EXPECT_EQ(ReplicationApplyError::invalid_operation("x").to_error().category(),
            ErrorCategory::kInvalidInput);
  EXPECT_EQ(ReplicationApplyError::plain(Kind::Incomplete).to_error().category(),
            ErrorCategory::kInternal);
}

}  // namespace
}  // namespace oskel::bytes
