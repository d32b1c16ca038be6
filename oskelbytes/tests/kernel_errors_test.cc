/*
 * Pins down the text, numbering, causes and categories of the store's error enumerations. Five of
 * them go through check_table, which takes a row's position as the variant's number, builds that
 * variant with build and compares it with the row before and after its conversion to Error.
 * ReplicationFetchError has its own loop, because its rows hold finished errors. The later tests
 * follow causes across layers, fix the full debug text and sample the category of chosen variants.
 * Reordering an enumeration changes its error codes, so the order of each table is part of what is
 * checked.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "oskel/bytes/store/tick/ingest_write_error.h"
#include "oskel/bytes/store/replication/follower/replication_follower_error.h"
#include "oskel/bytes/store/replication/leader/replication_leader_error.h"
#include "oskel/bytes/store/stream/delete/stream_deleter_error.h"
#include "oskel/bytes/store/kernel/transactions/kernel_error.h"
#include "oskel/bytes/store/metadata/store_params.h"

namespace oskel::bytes {
namespace {

// One row of an enumeration: the variant's name and its message, with the sample field values
// the factories below give it.
struct Row {
  // Compared with the name in kVariants, and also expected as the start of the debug() text.
  std::string name;
  // The exact text, with the sample fields already put in: close_transaction("any reader") has to
  // give "attempt to close the store while any reader is active".
  std::string message;
};

// Builds variant `i` of E: a wrapping variant around `cause`, a plain one bare, a variant with
// fields through `with_fields` (keyed by variant number).
template <class E>
E build(std::size_t i, const Error& cause,
        const std::map<std::size_t, std::function<E()>>& with_fields) {
  // Relies on the kinds being numbered from 0 without gaps, in the order of kVariants; check_table
  // then confirms that kind() gives `i` back.
  const auto kind = static_cast<typename E::Kind>(i);
  // The factories come first, since a variant with fields cannot be built from its kind alone. A
  // factory may also bring its own cause, as the one for Rename does, and then `cause` is not
  // used.
  if (auto it = with_fields.find(i); it != with_fields.end()) return it->second();
  // A wrapping variant gets the shared cause, so that check_table can look for that cause's
  // message afterwards.
  if (E::kVariants[i].wraps()) return E(kind, cause);
  return E(kind);
}

// Every variant of E, in order, renders as its row; wrapping variants expose the cause and keep
// it out of the message; the error converts to its domain with the variant's number as its code.
template <class E>
void check_table(const std::vector<Row>& rows,
                 const std::map<std::size_t, std::function<E()>>& with_fields) {
  // A variant added without a row, or a row without a variant, fails here. It has to be an ASSERT:
  // the loop below indexes kVariants by row number and would run past its end if there were more
  // rows than variants.
  ASSERT_EQ(std::size(E::kVariants), rows.size());
  const Error cause = Error::generic("lower failure");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The rows share the same expectation lines, so a failure would not show which variant it
    // belongs to without this trace.
    SCOPED_TRACE(rows[i].name);
    const E e = build<E>(i, cause, with_fields);
    EXPECT_EQ(static_cast<std::size_t>(e.kind()), i);
    // The row order has to be the declaration order: two swapped rows fail here even if both texts
    // are right.
    EXPECT_EQ(E::kVariants[i].name, rows[i].name);
    EXPECT_EQ(e.message(), rows[i].message);
    // rfind with position 0 can match only at the start, so it returns 0 when debug() begins with
    // the name and npos otherwise. "Rename { from: ..." passes for Rename. The rest of the text
    // depends on the fields and is checked in full in DiagnosticFormsShowFieldsInOrder.
    EXPECT_EQ(e.debug().rfind(rows[i].name, 0), 0u) << e.debug();
    const Error as_error = e.to_error();
    // The position is also the error code: NotLeader, the ninth KernelError row, must convert to
    // code 8 in its domain.
    EXPECT_TRUE(as_error.is(E::kDomain, static_cast<int>(i)));
    EXPECT_EQ(as_error.message(), rows[i].message);
    // The conversion must keep the typed error inside the Error, so that a caller can get back to
    // its kind and fields.
    ASSERT_NE(as_error.detail<E>(), nullptr);
    // Rename takes neither branch. Its factory gives it the cause "no space", not "lower failure",
    // so it does not count as wrapping here, yet it has a cause and so skips the second branch
    // too. Its cause is checked in DiagnosticFormsShowFieldsInOrder.
    if (E::kVariants[i].wraps()) {
      // Stops before the next line would dereference an empty cause.
      ASSERT_TRUE(e.cause());
      EXPECT_EQ(e.cause()->message(), "lower failure");
      // full_message() joins the layers with ": ", so Get becomes "error getting a file: lower
      // failure", while message() on its own stays "error getting a file".
      EXPECT_EQ(as_error.full_message(), rows[i].message + ": lower failure");
    } else if (!e.cause()) {
      // The conversion must not invent a cause for an error that had none.
      EXPECT_FALSE(as_error.has_cause());
    }
  }
}

// Rows are matched by position, but the factories are keyed by kind and may stand in any order:
// PreviousSnapshot is the last row and the first factory.
TEST(KernelErrors, KernelErrorMessages) {
  using K = KernelError::Kind;
  // The sample fields show where each value lands: not_leader("begin_write") puts the operation
  // between backticks, and invalid_schema("docs", "ingest buffers") fills two places, schema
  // first.
  check_table<KernelError>(
      {
          {"CloseLiveSet", "error closing open files"},
          {"CloseTransaction", "attempt to close the store while any reader is active"},
          {"Get", "error getting a file"},
          {"CreateIngestBuf", "error creating an ingest buffer"},
          {"BeginTransaction", "error beginning a metadata transaction"},
          {"Dirsync", "error synchronizing directory metadata"},
          {"ReadMetadata", "error reading file metadata"},
          {"CommitTransaction", "error committing a metadata transaction"},
          {"NotLeader", "attempt to execute `begin_write` operation on a non-leader node"},
          {"NoLeader", "the leader is currently unknown"},
          {"LeaderChanged", "the leader has changed"},
          {"NotFollower", "attempt to execute operation on a non-follower node"},
          {"Cancelled", "an operation was cancelled"},
          {"InvalidState", "the store is in an invalid state Drained"},
          {"InvalidReplicationGroup",
           "attempt to commit a snapshot for a different replication group; remove the storage "
           "folder to continue"},
          {"MetadataPoisoned",
           "an earlier failure may have corrupted internal (in-memory) state; the store will "
           "need to be reopened to continue"},
          {"InvalidSchema", "the docs schema is not valid for ingest buffers"},
          {"SetParams", "cannot set params"},
          {"PreviousSnapshot", "attempt to replicate to a snapshot to a previous write model"},
      },
      {
          {static_cast<std::size_t>(K::PreviousSnapshot),
           [] { return KernelError::previous_snapshot("write"); }},
          {static_cast<std::size_t>(K::CloseTransaction),
           [] { return KernelError::close_transaction("any reader"); }},
          {static_cast<std::size_t>(K::NotLeader),
           [] { return KernelError::not_leader("begin_write"); }},
          {static_cast<std::size_t>(K::InvalidState),
           [] { return KernelError::invalid_state(KernelState::Drained); }},
          {static_cast<std::size_t>(K::InvalidSchema),
           [] { return KernelError::invalid_schema("docs", "ingest buffers"); }},
      });
}

// ReadMetadata has the same message here as in KernelError and ReplicationFollowerError. The codes
// differ, being 0 here, 6 in KernelError and 3 in ReplicationFollowerError, so code that must tell
// them apart has to look at the domain and code and not at the text.
TEST(KernelErrors, ReplicationLeaderErrorMessages) {
  using K = ReplicationLeaderError::Kind;
  // InvalidSchema is the one variant here that needs a factory; build makes the others bare or
  // around the cause.
  check_table<ReplicationLeaderError>(
      {
          {"ReadMetadata", "error reading file metadata"},
          {"IngestBufOpen", "error opening an ingest buffer"},
          {"StableSpanOpen", "error opening a stable span"},
          {"IndexSetOpen", "error opening an index set"},
          {"ColumnSpanOpen", "error opening a column span"},
          {"InProgress", "cannot begin or alter a replication exchange that's already in progress"},
          {"Cancelled", "replication exchange was cancelled"},
          {"InvalidChunkRange", "the chunk range can't be resized"},
          {"InvalidManifestDifferentInstance", "the updated manifest isn't for the same instance"},
          {"InvalidManifestDifferentGroup",
           "the updated manifest isn't for the same replication group"},
          {"InvalidSchema", "the series schema is not valid for stable spans"},
          {"AlreadyComplete", "the replication read transaction is already complete"},
          {"BuildSnapshot", "error building the replicated snapshot"},
          {"ApplySnapshot", "error applying the replicated snapshot"},
          {"LeaderState", "error getting the state of the leader"},
          {"FollowerState", "error getting the state of a follower"},
          {"NextClusterGeneration", "error getting the next cluster generation"},
      },
      {
          {static_cast<std::size_t>(K::InvalidSchema),
           [] { return ReplicationLeaderError::invalid_schema("series", "stable spans"); }},
      });
}

// The kinds keep their numbers: an index set or column span the leader does not hold is not a
// missing ingest buffer.
TEST(KernelErrors, ReplicationFetchErrorMessages) {
  using F = ReplicationFetchError;
  // Each row holds the error itself, made by its own factory, so no map of factories is needed.
  // The ids 7, 8 and 9 differ so that a message with the wrong id would show.
  const struct {
    F error;
    const char* name;
    const char* message;
  } rows[] = {
      {F::missing_ingest_buf(7), "MissingIngestBuf", "missing ingest buf 7"},
      {F::missing_stable_span(8), "MissingStableSpan", "missing stable span 8"},
      {F::missing_column_span(9), "MissingColumnSpan", "missing column span 9"},
      {F::no_index_set(), "NoIndexSet", "the stable span doesn't have an index set"},
      {F::index_set_mismatch(), "IndexSetMismatch",
       "the fetched index set doesn't match the operation"},
  };
  // Guards the indexing of kVariants below, as in check_table.
  ASSERT_EQ(std::size(F::kVariants), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    // The array order is the numbering: no_index_set() stands fourth and must have kind 3, which
    // also becomes its code in the fetch domain.
    EXPECT_EQ(static_cast<std::size_t>(rows[i].error.kind()), i);
    EXPECT_EQ(F::kVariants[i].name, rows[i].name);
    const Error e = rows[i].error.to_error();
    EXPECT_TRUE(e.is(kReplicationFetchDomain, static_cast<int>(i)));
    EXPECT_EQ(e.message(), rows[i].message);
    // Here every variant has the same category, so it is checked for each row; the other
    // enumerations differ by variant and are sampled in Categories.
    EXPECT_EQ(e.category(), ErrorCategory::kInvalidInput);
  }
}

// Eight of the thirty variants carry fields. Those of DifferentReplicationGroup and
// IncompatibleVersion do not appear in the message, so this table cannot notice a change in their
// values; the diagnostic test does.
TEST(KernelErrors, ReplicationFollowerErrorMessages) {
  using K = ReplicationFollowerError::Kind;
  using F = ReplicationFollowerError;
  // StableSpanMissing uses the largest 128-bit id on purpose: its 39 digits come out right only if
  // the id is formatted at full width, not cut to 64 bits.
  check_table<F>(
      {
          {"InvalidSnapshotNumber",
           "expected a replication operation for snapshot 7 but got one for 6"},
          {"InvalidKind",
           "expected a replication operation for StableSpanIndexSet but got one for ColumnSpan"},
          {"InvalidOperation", "received an invalid operation: shrink of an ingest buffer"},
          {"ReadMetadata", "error reading file metadata"},
          {"Create", "error creating a file"},
          {"Write", "error writing to a file"},
          {"Commit", "error committing a file"},
          {"Rename", "error renaming a file"},
          {"Dirsync", "error syncing a directory"},
          {"IngestBufOpen", "error opening an ingest buffer from the live set"},
          {"IngestBufCreate", "error creating an ingest buffer"},
          {"IngestBufAppend", "error appending to an ingest buffer"},
          {"IngestBufCommit", "error committing to an ingest buffer"},
          {"StableSpanMissing",
           "required stable span 340282366920938463463374607431768211455 is missing"},
          {"IndexSetCreate", "error creating an index set"},
          {"SetParam", "error setting a param"},
          {"InProgress", "cannot set the manifest for a replication operation that's in progress"},
          {"MissingManifest", "a manifest must be set before operations can be applied"},
          {"OperationAlreadyComplete", "replication for 42 at path /s/x.tick is already complete"},
          {"BuildSnapshot", "error building the replication snapshot"},
          {"ApplySnapshot", "error applying the replication snapshot"},
          {"AlreadyComplete", "the replication write transaction is already complete"},
          {"Incomplete", "the replication operation hasn't been fully applied"},
          {"RequiredFullSyncManifest",
           "the replication requires state to be cleared and a full sync to proceed"},
          {"DifferentReplicationGroup",
           "the replication can't be completed because the leader is part of a different group"},
          {"IncompatibleVersion",
           "the replication can't be completed because the follower is an incompatible version "
           "to the leader"},
          {"OpenCheckpoint", "error attempting to open the checkpoint file"},
          {"WriteCheckpoint", "error attempting to write the checkpoint file"},
          {"InvalidManifest", "received an invalid manifest: column span 1 has no bytes"},
          {"NoLiveSet", "no live set holds the buffer"},
      },
      {
          {static_cast<std::size_t>(K::InvalidManifest),
           [] { return F::invalid_manifest("column span 1 has no bytes"); }},
          {static_cast<std::size_t>(K::InvalidSnapshotNumber),
           [] { return F::invalid_snapshot_number(7, 6); }},
          {static_cast<std::size_t>(K::InvalidKind),
           [] {
             // The expected kind comes first and the received one second. The two samples differ,
             // so swapped arguments would change the message.
             return F::invalid_kind(ReplicatedFileKind::StableSpanIndexSet,
                                    ReplicatedFileKind::ColumnSpan);
           }},
          {static_cast<std::size_t>(K::InvalidOperation),
           [] { return F::invalid_operation("shrink of an ingest buffer"); }},
          {static_cast<std::size_t>(K::StableSpanMissing),
           [] { return F::stable_span_missing(FileId::from_u128(kU128Max)); }},
          {static_cast<std::size_t>(K::OperationAlreadyComplete),
           [] { return F::operation_already_complete(FileId::from_u128(42), "/s/x.tick"); }},
          {static_cast<std::size_t>(K::DifferentReplicationGroup),
           [] { return F::different_replication_group(1, 2); }},
          {static_cast<std::size_t>(K::IncompatibleVersion),
           [] { return F::incompatible_version("3", "2"); }},
      });
}

// BeginWriteIngestBuf and BeginIngestBuf share one message, so a log line alone does not tell
// which of them occurred; their names and their codes, 1 and 2, do.
TEST(KernelErrors, IngestWriteErrorMessages) {
  // No variant needs a factory, hence the empty map. The enumeration has to be named in the call,
  // because it cannot be deduced from braced lists.
  check_table<IngestWriteError>(
      {
          {"BeginReadIngestBuf", "error beginning an ingest buffer reader"},
          {"BeginWriteIngestBuf", "error beginning an ingest buffer writer"},
          {"BeginIngestBuf", "error beginning an ingest buffer writer"},
          {"AddToIngestBuf", "error adding an event to an ingest buffer"},
          {"CommitIngestBuf", "error committing events in an ingest buffer"},
          {"AbortIngestBuf", "error aborting events in an ingest buffer"},
          {"ReadIngestBufMeta", "error reading ingest buffer metadata"},
          {"ReadRecordPayload", "error attempting to read an event payload"},
          {"CreateIngestBuf", "error creating a writable ingest buffer"},
          {"SetMeta", "error creating a writable ingest buffer metadata"},
          {"CommitWrite", "error committing ingest buffer write metadata"},
          {"CreateSequenceAllocator", "error creating a sequence allocator for an ingest buffer"},
          {"Dirsync", "error attempting synchronize directory metadata"},
          {"WriteOutsideBounds", "attempted to ingest an event outside the writable range"},
          {"AlreadyComplete", "the write transaction is already complete"},
      },
      {});
}

// WriteStableSpan and WriteIngestBuf share the message "error attempting to write an event"; they
// differ in name and in code, 6 against 10.
TEST(KernelErrors, StreamDeleterErrorMessages) {
  using K = StreamDeleterError::Kind;
  // The two ranges of InvalidNewRange are left out of its message and show only in debug().
  check_table<StreamDeleterError>(
      {
          {"ReadEvent", "error attempting to read an event"},
          {"DecompressEvent", "error attempting to decompress an event"},
          {"CompressEvent", "error attempting to compress an event"},
          {"ReadBegin", "error attempting to begin a reader over a region"},
          {"ReadStableSpanMeta", "error reading stable span metadata"},
          {"WriteStableSpanMeta", "error writing stable span metadata"},
          {"WriteStableSpan", "error attempting to write an event"},
          {"WriteBeginStableSpan", "error attempting to begin a new stable span to write into"},
          {"ReadIngestBufMeta", "error reading ingest buf metadata"},
          {"WriteIngestBufMeta", "error writing ingest buf metadata"},
          {"WriteIngestBuf", "error attempting to write an event"},
          {"WriteCreateIngestBuf", "error attempting to create an ingest buffer"},
          {"WriteBeginIngestBuf", "error attempting to begin a new ingest buf to write into"},
          {"WriteCloseIngestBuf", "error attempting to close an ingest buf"},
          {"Rename", "error renaming from /s/t.tmp to /s/t.tick"},
          {"Dirsync", "error attempting synchronize directory metadata"},
          {"Delete", "error deleting file"},
          {"ResetPayload", "error attempting to reset an event payload"},
          {"Replace", "error attempting to replace deleted regions"},
          {"AdvanceGeneration", "error attempting to advance the generation"},
          {"EnsureReadOnly", "error attempting to ensure ingest buffers are readonly"},
          {"AlreadyComplete", "the deleter is already complete"},
          {"PartialComplete", "attempted to complete a partial delete"},
          {"InvalidNewRange", "region has an invalid range after applying retention"},
          {"Eval", "error evaluating the next record to delete"},
      },
      {
          {static_cast<std::size_t>(K::Rename),
           [] {
             // Rename carries both its paths and a cause. The expected message has the paths but
             // not "no space", which belongs to the chain.
             return StreamDeleterError::rename("/s/t.tmp", "/s/t.tick", Error::generic("no space"));
           }},
          {static_cast<std::size_t>(K::InvalidNewRange),
           [] {
             // The start 5 found lies before the expected start 10, so the region would have grown
             // at the front.
             return StreamDeleterError::invalid_new_range({10, 20}, {5, 20});
           }},
      });
}

// A kernel error carried by a higher layer stays out of the message and is the first cause of the
// chain, typed, so a caller can ask it for its kind.
TEST(KernelErrors, CarriedKernelErrorIsTheCauseOnly) {
  // The cause is handed over as a KernelError, not as an Error made by the caller; what comes out
  // of cause() is an Error that still holds the typed value.
  const auto apply = ReplicationFollowerError(ReplicationFollowerError::Kind::ApplySnapshot,
                                              KernelError(KernelError::Kind::LeaderChanged));
  EXPECT_EQ(apply.message(), "error applying the replication snapshot");
  ASSERT_TRUE(apply.cause());
  // The cause keeps its own domain and code, here 10 for LeaderChanged, and does not take those of
  // the follower error around it.
  EXPECT_TRUE(apply.cause()->is(kKernelDomain, static_cast<int>(KernelError::Kind::LeaderChanged)));
  ASSERT_NE(apply.cause()->detail<KernelError>(), nullptr);
  EXPECT_EQ(apply.cause()->detail<KernelError>()->kind(), KernelError::Kind::LeaderChanged);
  // The debug form of a wrapping variant shows the cause by its message, not by its kind's name,
  // so LeaderChanged does not appear in it.
  EXPECT_EQ(apply.debug(), "ApplySnapshot(Error(\"the leader has changed\"))");
  EXPECT_EQ(apply.to_error().full_message(),
            "error applying the replication snapshot: the leader has changed");

  // Three layers: the deleter's replace failed because the kernel could not begin its batch.
  const auto replace = StreamDeleterError(
      StreamDeleterError::Kind::Replace,
      KernelError(KernelError::Kind::BeginTransaction, Error::generic("poisoned")));
  // Converting the outermost error must bring the whole chain along: deleter error, kernel error,
  // generic error.
  const Error chain = replace.to_error();
  EXPECT_EQ(chain.full_message(),
            "error attempting to replace deleted regions: error beginning a metadata "
            "transaction: poisoned");
  // The kernel error is one level below the top, so contains() has to search the causes and not
  // just the outer error.
  EXPECT_TRUE(chain.contains(kKernelDomain));
  EXPECT_EQ(chain.root().message(), "poisoned");

  // A refused parameter change, reported by kernel execution.
  auto refused = StoreParams::check_tick_interval_change(300'000'000, 0, ParamsChangeContext{});
  // The new interval 0 is refused even with a default context. The check also guards the call of
  // error() below.
  ASSERT_FALSE(refused);
  // The parameter error is converted first and becomes the cause, so the message stays the general
  // "cannot set params" and the old and new values are found one level down.
  const KernelError set(KernelError::Kind::SetParams, refused.error().to_error());
  EXPECT_EQ(set.message(), "cannot set params");
  EXPECT_EQ(set.cause()->message(),
            "cannot set `tick_interval` from `300000000` to `0`: the incoming value must be "
            "greater than 0");
  // The typed ParamError must survive two steps, its conversion to Error and the wrapping in a
  // KernelError.
  EXPECT_EQ(set.cause()->detail<ParamError>()->kind(), ParamError::Kind::Invalid);
}

// Values that stay out of a message still show in the diagnostic form, in field order.
TEST(KernelErrors, DiagnosticFormsShowFieldsInOrder) {
  // Samples show how each type of field is written: strings in quotes, a file id as a bare number,
  // a replication group inside its type's name, a range as 10..20, and a cause last under
  // `source`.
  struct Case {
    std::string got, want;
  } cases[] = {
      {ReplicationFollowerError::different_replication_group(1, kU128Max).debug(),
       "DifferentReplicationGroup { expected: ReplicationGroupId(1), actual: "
       "ReplicationGroupId(340282366920938463463374607431768211455) }"},
      {ReplicationFollowerError::incompatible_version("3", "2").debug(),
       "IncompatibleVersion { expected: \"3\", actual: \"2\" }"},
      {ReplicationFollowerError::operation_already_complete(FileId::from_u128(42), "/s/x.tick")
           .debug(),
       "OperationAlreadyComplete { id: 42, path: \"/s/x.tick\" }"},
      {ReplicationFollowerError::invalid_kind(ReplicatedFileKind::IngestBuf,
                                              ReplicatedFileKind::StableSpan)
           .debug(),
       "InvalidKind { expected: IngestBuf, got: StableSpan }"},
      {StreamDeleterError::invalid_new_range({10, 20}, {5, 20}).debug(),
       "InvalidNewRange { expected: 10..20, found: 5..20 }"},
      {StreamDeleterError::rename("/a", "/b", Error::generic("no space")).debug(),
       "Rename { from: \"/a\", to: \"/b\", source: Error(\"no space\") }"},
      {ReplicationLeaderError::invalid_schema("docs", "column spans").debug(),
       "InvalidSchema { schema: \"docs\", kind: \"column spans\" }"},
      {KernelError::invalid_state(KernelState::Drained).debug(), "InvalidState { state: Drained }"},
      {IngestWriteError(IngestWriteError::Kind::WriteOutsideBounds).debug(), "WriteOutsideBounds"},
      {IngestWriteError(IngestWriteError::Kind::Dirsync, Error::generic("EIO")).debug(),
       "Dirsync(Error(\"EIO\"))"},
  };
  // EXPECT lets the loop go on, so one run reports each differing form.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // The rename's I/O error is also its cause, so the chain reaches it.
  const auto rename = StreamDeleterError::rename("/a", "/b", Error::generic("no space"));
  // Rename is the variant that check_table leaves out of its cause checks, so they are made here.
  ASSERT_TRUE(rename.cause());
  EXPECT_EQ(rename.cause()->message(), "no space");
  EXPECT_EQ(rename.to_error().root().message(), "no space");
  // The id can be read from the error itself, so a caller need not parse it out of the message.
  EXPECT_EQ(ReplicationFollowerError::stable_span_missing(FileId::from_u128(99)).file_id(),
            FileId::from_u128(99));
}

// The category a caller outside the engine sees of each enumeration's own failures.
TEST(KernelErrors, Categories) {
  // The variant decides the category, not the cause: around the same Error::generic("x"), the
  // follower's Write gives kIo and its OpenCheckpoint gives kInternal.
  struct Case {
    Error error;
    ErrorCategory want;
  } cases[] = {
      {ReplicationLeaderError(ReplicationLeaderError::Kind::Cancelled).to_error(),
       ErrorCategory::kCancelled},
      {ReplicationLeaderError(ReplicationLeaderError::Kind::StableSpanOpen, Error::generic("x"))
           .to_error(),
       ErrorCategory::kIo},
      {ReplicationLeaderError(ReplicationLeaderError::Kind::InProgress).to_error(),
       ErrorCategory::kInvalidInput},
      {ReplicationFollowerError::different_replication_group(1, 2).to_error(),
       ErrorCategory::kInvalidInput},
      {ReplicationFollowerError(ReplicationFollowerError::Kind::Write, Error::generic("x"))
           .to_error(),
       ErrorCategory::kIo},
      {ReplicationFollowerError(ReplicationFollowerError::Kind::OpenCheckpoint, Error::generic("x"))
           .to_error(),
       ErrorCategory::kInternal},
      {ReplicationFollowerError(ReplicationFollowerError::Kind::NoLiveSet).to_error(),
       ErrorCategory::kInternal},
      {IngestWriteError(IngestWriteError::Kind::WriteOutsideBounds).to_error(),
       ErrorCategory::kInvalidInput},
      {IngestWriteError(IngestWriteError::Kind::AddToIngestBuf, Error::generic("x")).to_error(),
       ErrorCategory::kInternal},
      {StreamDeleterError(StreamDeleterError::Kind::Delete, Error::generic("x")).to_error(),
       ErrorCategory::kIo},
      {StreamDeleterError(StreamDeleterError::Kind::PartialComplete).to_error(),
       ErrorCategory::kInvalidInput},
  };
  // The message is printed because the rows have no trace, and the two categories alone would not
  // say which error failed.
  for (const auto& c : cases) EXPECT_EQ(c.error.category(), c.want) << c.error.message();
}

}  // namespace
}  // namespace oskel::bytes
