/*
 * Pins the text and structure of the storage layer's errors: the display sentence, the debug form,
 * the domain and code, the cause and the typed detail. Typed errors are built directly, without a
 * store or any file, and then compared either as they stand or after to_error() has turned them
 * into the common Error. Most checks run over local tables of cases, while the variant tables are
 * read through rows_of, which compares names and sentence templates before any value is filled in.
 * The last test nests errors as layers would and walks from the outer one to the root. The tests
 * share no state and can run in any order.
 */
#include "oskel/bytes/persistent/storage_errors.h"
#include "oskel/bytes/store/series/series_read_error.h"
#include "oskel/bytes/store/kernel/live_set/live_set_error.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/compression/snappy_frame.h"
#include "oskel/bytes/persistent/crc_block.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/key_value_store/error.h"
#include "oskel/bytes/store/stream/truncate/truncation_error.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce_error.h"
#include "oskel/bytes/store/series/series_coalesce_error.h"
#include "oskel/bytes/store/replication/leader/replication_leader_error.h"
#include "oskel/bytes/store/kernel/store_lock_error.h"
#include "oskel/bytes/store/open/store_file_set_error.h"
#include "oskel/bytes/store/docs/document_collection_errors.h"
#include "oskel/bytes/store/stream/read/read_filter_error.h"
#include "oskel/bytes/store/stream/index/index_read_errors.h"
#include "oskel/bytes/store/kernel/model/store_model_read_error.h"
#include "oskel/bytes/store/tick/reader_open_errors.h"
#include "oskel/bytes/store/stream/index/index_stream_error.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {
namespace {

// Compares complete sentences, so a changed word or a cause leaking into the text fails a row.
// Some kinds share one sentence: BeginReadTick and BeginReadSpan both speak of opening a tick, and
// the checkpoint and commit kinds of the document collection write error both speak of committing.
// Code that must tell such kinds apart therefore has to use the kind or the debug form, not the
// message.
TEST(StorageErrors, SentencesOfEveryEnumeration) {
  // The word "inner" appears in none of the expected sentences. A row that passes this cause
  // therefore also shows that message() leaves the cause out.
  const Error cause = Error::generic("inner");
  using MK = MetadataError::Kind;
  using SK = LiveSetError::Kind;
  using TK = SeriesReadError::Kind;
  using RK = DocumentCollectionReadError::Kind;
  using WK = DocumentCollectionWriteError::Kind;
  // Both sides are owned strings, because `got` comes from a temporary error that is gone once its
  // initializer has been evaluated. For the read ranges, a bound with a value prints as its kind
  // with the value in parentheses, and an unbounded one as the bare word: included(3) and
  // excluded(9) give `Included(3)..Excluded(9)`.
  struct Case {
    std::string got, want;
  } cases[] = {
      {MetadataError(MK::Create, cause).message(), "failed to create a metadata store"},
      {MetadataError(MK::InvalidKey).message(), "a key stored in the metadata is invalid"},
      {MetadataError(MK::Poisoned, cause).message(), "attempt to use a poisoned metadata store"},
      {LiveSetError(SK::IngestBufCreate, cause).message(), "could not create ingest buf"},
      {LiveSetError(SK::DocumentCollectionClose, cause).message(),
       "could not close key-value store"},
      {LiveSetError::quarantined().message(),
       "the file has been quarantined due to a previously observed corruption"},
      {LiveSetError(SK::SetMeta, cause).message(), "could not set metadata"},
      {SeriesReadError::wrapping(TK::BeginReadTick, cause).message(),
       "error attempting to open a tick to read"},
      {SeriesReadError::wrapping(TK::BeginReadSpan, cause).message(),
       "error attempting to open a tick to read"},
      {SeriesReadError::invalid_read_range(SeriesReadError::Bound::included(3),
                                           SeriesReadError::Bound::excluded(9))
           .message(),
       "range bounds Included(3)..Excluded(9) are invalid"},
      {SeriesReadError::invalid_read_range(SeriesReadError::Bound::unbounded(),
                                           SeriesReadError::Bound::included(1))
           .message(),
       "range bounds Unbounded..Included(1) are invalid"},
      {SeriesReadError::already_complete().message(), "the read transaction is already complete"},
      {DocumentCollectionReadError::missing("users").message(),
       "there is no document collection for `users`"},
      {DocumentCollectionReadError(RK::ReadMeta, cause).message(),
       "error reading key-value store metadata"},
      {DocumentCollectionWriteError(WK::CheckpointDocumentCollection, cause).message(),
       "error attempting to commit a document collection"},
      {DocumentCollectionWriteError(WK::CommitDocumentCollection, cause).message(),
       "error attempting to commit a document collection"},
      {DocumentCollectionWriteError(WK::AlreadyComplete).message(),
       "the write transaction is already complete"},
      {DocumentCollectionWriteError(WK::CommitCheckpoint, cause).message(),
       "error committing document collection checkpoint metadata"},
  };
  // No label is streamed here, as a failed comparison already prints both sentences, and the
  // wanted one points to the row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Shows the three shapes of a debug form: the bare variant name when nothing is carried, the name
// with a lone cause in parentheses, and the name with its fields in braces. The second half checks
// what survives the conversion to Error.
TEST(StorageErrors, DebugFormsAndConversion) {
  EXPECT_EQ(LiveSetError::quarantined().debug(), "Quarantined");
  // The cause is written in its own debug form, so its text keeps its quotes inside the outer
  // parentheses: the cause "x" becomes Error("x") and the whole becomes Open(Error("x")).
  EXPECT_EQ(MetadataError(MetadataError::Kind::Open, Error::generic("x")).debug(),
            "Open(Error(\"x\"))");
  // The debug form names the two bounds as the fields `start` and `end`, unlike the display
  // sentence, which joins them with two dots. An open end is still written out as Unbounded rather
  // than dropped.
  EXPECT_EQ(SeriesReadError::invalid_read_range(SeriesReadError::Bound::included(1),
                                                SeriesReadError::Bound::unbounded())
                .debug(),
            "InvalidReadRange { start: Included(1), end: Unbounded }");
  EXPECT_EQ(DocumentCollectionWriteError::missing("c").debug(),
            "MissingDocumentCollection { collection_name: \"c\" }");

  // After the conversion the kind is the integer code within kLiveSetDomain, the sentence stays
  // the message, and the wrapped error is reachable through cause(). A caller can thus classify
  // the error by domain and code without knowing the C++ type.
  Error e = LiveSetError(LiveSetError::Kind::KeyValueStoreOpen, Error::generic("io")).to_error();
  EXPECT_TRUE(e.is(kLiveSetDomain, static_cast<int>(LiveSetError::Kind::KeyValueStoreOpen)));
  EXPECT_EQ(e.message(), "could not open key-value store");
  EXPECT_EQ(e.cause().message(), "io");
  // An assertion that stops the test, because the next line dereferences the pointer. The detail
  // is looked up by type, and a null result would mean that the typed error was not carried along.
  ASSERT_NE(e.detail<LiveSetError>(), nullptr);
  EXPECT_EQ(e.detail<LiveSetError>()->kind(), LiveSetError::Kind::KeyValueStoreOpen);
  // A kind built without a cause must convert to an error that reports none, rather than one
  // holding an empty cause. Code that loops while has_cause() holds depends on this to stop.
  EXPECT_FALSE(MetadataError(MetadataError::Kind::InvalidKey).to_error().has_cause());
}

// Unlike the typed errors above, the factories used here return an Error straight away, so the
// kind is asked for through KeyValueStoreError::is. Each row fixes four things together: kind,
// sentence, presence of a cause and the path detail.
TEST(StorageErrors, KeyValueStoreSentencesCodesAndDetails) {
  using K = KeyValueStoreErrorKind;
  using E = KeyValueStoreError;
  const Error src = Error::generic("inner");
  // The path is checked apart from the sentence because the two do not go hand in hand. The sync
  // row carries "/d/s" as its detail while its message is just "sync error", so a caller who needs
  // the file must ask for the detail and not parse the text.
  struct Case {
    Error e;
    K kind;
    const char* message;
    const char* path;  // the KeyValueStorePath detail, or nullptr
  } cases[] = {
      {E::does_not_exist("/d/a.kv"), K::kKeyValueStoreDoesNotExist,
       "key value store does not exist: /d/a.kv", "/d/a.kv"},
      {E::file_open("/d/a.kv", src), K::kFileOpen, "failed to open the key-value store at: /d/a.kv",
       "/d/a.kv"},
      {E::file_create("/d/b", src), K::kFileCreate, "could not create file at: /d/b", "/d/b"},
      {E::file_delete("/d/c", src), K::kFileDelete, "could not delete file at: /d/c", "/d/c"},
      {E::file_init(src), K::kFileInit, "failed to initialise file with identifier", nullptr},
      {E::read(src), K::kRead, "failed to read from the key-value store", nullptr},
      {E::write(src), K::kWrite, "failed to write into the key-value store", nullptr},
      {E::write_meta(src), K::kWriteMeta, "failed to write meta", nullptr},
      {E::buffer(src), K::kBuffer, "failed to buffer an incoming value", nullptr},
      {E::flush(src), K::kFlush, "flush error", nullptr},
      {E::sync("/d/s", src), K::kSync, "sync error", "/d/s"},
      {E::invalid_file_header(src), K::kInvalidFileHeader,
       "the file header does not identify a key-value store", nullptr},
      {E::encoding(src), K::kEncoding, "failed to encode or decode a checkpoint", nullptr},
      {E::poisoned(), K::kPoisoned, "the key value store is in a corrupted state", nullptr},
      {E::transaction_active(), K::kTransactionActive, "a transaction is already active", nullptr},
  };
  // Uses non-fatal checks for the kind and the message, so one wrong row does not hide the rows
  // after it. The message is streamed as a label where the compared values alone, such as two
  // booleans, would not tell which row failed.
  for (const auto& c : cases) {
    EXPECT_TRUE(E::is(c.e, c.kind)) << c.message;
    EXPECT_EQ(c.e.message(), c.message);
    // Three kinds in the table arise without an underlying failure: a store that does not exist, a
    // poisoned store and a transaction already active. The other rows are all built from `src`. A
    // new row without a source has to be added to this condition, or the has_cause check below
    // fails for it.
    const bool wraps = c.kind != K::kKeyValueStoreDoesNotExist && c.kind != K::kPoisoned &&
                       c.kind != K::kTransactionActive;
    EXPECT_EQ(c.e.has_cause(), wraps) << c.message;
    if (wraps) {
      // Compares the cause as a whole error and not just its text, which is why it is read only
      // for the rows expected to have one.
      EXPECT_EQ(c.e.cause(), src);
    }
    // A null detail is the expected result for rows without a path, so the absence is checked as
    // strictly as the presence. The other branch stops the test on null before it reads through
    // the pointer.
    const auto* path = c.e.detail<KeyValueStorePath>();
    if (c.path == nullptr) {
      EXPECT_EQ(path, nullptr) << c.message;
    } else {
      ASSERT_NE(path, nullptr) << c.message;
      EXPECT_EQ(path->path, c.path);
    }
  }
  // Tested outside the table because this factory takes a typed frame error instead of a plain
  // source, and its detail is that frame error, not a path. The number 9 therefore shows up in two
  // places: in the sentence of the cause and in the detail's `found` field. The outer sentence
  // does not mention it.
  const Error frame = E::invalid_frame(KeyValueFrameError::invalid_ident(9));
  EXPECT_TRUE(E::is(frame, K::kInvalidFrame));
  EXPECT_EQ(frame.message(), "a frame in the key-value store could not be read");
  EXPECT_EQ(frame.cause().message(), "invalid frame identifier: `9`");
  ASSERT_NE(frame.detail<KeyValueFrameError>(), nullptr);
  EXPECT_EQ(frame.detail<KeyValueFrameError>()->found, 9);
}

TEST(StorageErrors, CrcBlockSentencesAndDebugForms) {
  using E = CrcBlockError;
  // Each row states one error in both forms. The order of the values can differ between them:
  // crc_mismatch(7, 8) takes the expected value first, and the debug form keeps that order, but
  // the sentence names the computed value 8 before the expected 7. Swapping the two arguments
  // would turn the meaning of both texts around.
  struct Case {
    CrcBlockError e;
    const char* message;
    const char* debug;
  } cases[] = {
      {E::truncated_trailer(3), "the input of 3 bytes cannot fit a CRC trailer",
       "TruncatedTrailer { len: 3 }"},
      {E::invalid_length(2, 40), "the read count of 2 CRC values is invalid for a length of 40",
       "InvalidLength { crcs: 2, len: 40 }"},
      {E::block_out_of_range(5, 64), "the CRC block 5 is out of range for a length of 64",
       "BlockOutOfRange { block: 5, len: 64 }"},
      {E::index_out_of_range(10, 20, 15), "the bounds 10..20 are out of range for a length of 15",
       "IndexOutOfRange { bounds: 10..20, len: 15 }"},
      {E::crc_mismatch(7, 8), "the computed CRC value 8 does not match the expected value 7",
       "CrcMismatch { expected: 7, actual: 8 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.debug(), c.debug);
    // The conversion must keep the sentence unchanged and use the kind's number as the code in
    // kCrcBlockDomain, so that the typed and the common error are classified alike.
    EXPECT_EQ(c.e.to_error().message(), c.message);
    EXPECT_TRUE(c.e.to_error().is(kCrcBlockDomain, static_cast<int>(c.e.kind())));
  }
  // The values sit in three unnamed slots filled in argument order, and their meaning depends on
  // the kind: here start 10, end 20 and length 15, but for a mismatch the expected and the
  // computed value. A slot that a kind does not use reads 0, so c() being 0 for the mismatch says
  // nothing about a length.
  const E oob = E::index_out_of_range(10, 20, 15);
  EXPECT_EQ(oob.a(), 10u);
  EXPECT_EQ(oob.b(), 20u);
  EXPECT_EQ(oob.c(), 15u);
  const E mismatch = E::crc_mismatch(7, 8);
  EXPECT_EQ(mismatch.a(), 7u);
  EXPECT_EQ(mismatch.b(), 8u);
  EXPECT_EQ(mismatch.c(), 0u);
}

// Every enumeration's variants, in order, with their exact sentences (placeholders unfilled).
using Rows = std::vector<std::pair<std::string_view, std::string_view>>;
// Works for each error type with a static kVariants table whose entries have a name and a
// sentence, and needs no instance of the error. The rows are views and copy no text, so the text
// behind the table has to outlive them; string literals do.
template <class E>
Rows rows_of() {
  Rows r;
  for (const ErrorVariant& v : E::kVariants) r.emplace_back(v.name, v.sentence);
  return r;
}

// The order matters as much as the wording, since a variant's position serves as its error code.
// Inserting a variant in the middle shifts the code of each one after it. New variants therefore
// belong at the end of a table unless the change of codes is wanted, and the expected rows here
// change with them.
TEST(StorageErrors, EveryEnumerationListsItsVariantsInOrder) {
  // Vector equality compares length, order and both strings of each pair, so a missing, added,
  // renamed or moved variant fails its case. The sentences are templates: `{path}` or `{found}`
  // stands here literally, as no error has been built that could fill it.
  struct Case {
    const char* what;
    Rows got, want;
  } cases[] = {
      {"file identifier",
       rows_of<FileIdentifierError>(),
       {{"InvalidIdent", "invalid file identifier: `{found}`"},
        {"Read", "could not read file identifier"},
        {"Write", "could not write file identifier"}}},
      {"store lock file",
       rows_of<StoreLockFileError>(),
       {{"CouldNotAcquireLock", "could not acquire an exclusive lock on: {path}"},
        {"InvalidFileHeader", "the file header does not identify a lock file: {path}"}}},
      {"store file set",
       rows_of<StoreFileSetError>(),
       {{"InvalidFilename",
         "the store filename is not valid; store names must be utf8 and end in the `.oskel` "
         "extension"},
        {"ReadDir", "error reading the file set directory"},
        {"Rename", "error renaming a file"}}},
      {"read filter",
       rows_of<ReadFilterError>(),
       {{"InvalidIngestBufIdRange", "ingest buffers cannot be filtered using id ranges"},
        {"InvalidIngestBufReadHead", "ingest buffer read head is not compatible with the filter"},
        {"InvalidStableSpanReadHead", "stable spans cannot be filtered using read heads"},
        {"InvalidStableSpanIdRange", "stable span logical range is not compatible with the filter"},
        {"InvalidColumnSpanReadHead", "column spans cannot be filtered using read heads"},
        {"InvalidColumnSpanIdRange", "column span range is not compatible with the filter"},
        {"ToData", "failed to convert into data"}}},
      {"index lookup",
       rows_of<IndexLookupError>(),
       {{"OpenIndexSet", "error opening an index set"},
        {"AlreadyComplete", "the read transaction is already complete"}}},
      {"index read",
       rows_of<IndexReadError>(),
       {{"IngestBufferMetadata", "error reading ingest buffer metadata"},
        {"OpenIndexSet", "error opening an index set"},
        {"AlreadyComplete", "the read transaction is already complete"}}},
      {"store model read",
       rows_of<StoreModelReadError>(),
       {{"IngestBufferMetadata", "failed to read the store model"}}},
      {"reader open",
       rows_of<ReaderOpenError>(),
       {{"OpenIngestBuf", "error attempting to open an ingest buffer"},
        {"OpenStableSpan", "error attempting to open a stable span"},
        {"OpenColumnSpan", "error attempting to open a column span"},
        {"ReadIngestBufBegin", "error attempting to begin an ingest buffer reader"},
        {"ReadStableSpanBegin", "error attempting to begin a stable span reader"},
        {"ReadColumnSpanBegin", "error attempting to begin a column span reader"}}},
      {"ingest buffer record read",
       rows_of<IngestBufRecordReadError>(),
       {{"BeginRead", "error attempting to open a file to read"},
        {"ReadIngestBufRecord", "error attempting to read from an ingest buffer"},
        {"ReadRecordPayload", "error attempting to read an event payload"},
        {"ReadIngestBufMeta", "error reading ingest buffer metadata"},
        {"Eval", "error evaluating the next record to read"}}},
      {"document collection creation",
       rows_of<DocumentCollectionCreateError>(),
       {{"CreateDocumentCollection",
         "could not create a document collection for `{collection_name}`"},
        {"LinkDocumentCollection", "could not link a document collection for `{collection_name}`"},
        {"Dirsync", "error attempting synchronize directory metadata"}}},
      {"document collection deletion",
       rows_of<DocumentCollectionDeleteError>(),
       {{"DeleteDocumentCollection",
         "could not delete the document collection for `{collection_name}`"},
        {"Dirsync", "error attempting synchronize directory metadata"}}},
      {"truncation",
       rows_of<TruncationError>(),
       {{"InvalidRange", "the range to truncate must be a multiple of the tick interval"},
        {"Truncate", "failed to record truncation"},
        {"EnsureReadOnly", "failed to make ingest buffers readonly"}}},
      {"stream coalesce",
       rows_of<StreamCoalesceError>(),
       {{"ModifiedTime", "failed to get system modified time"},
        {"CreateSpan", "could not create a new stable span"},
        {"Iterate", "could not read from the source buffer"},
        {"Read", "could not read the source event"},
        {"ReadRecord", "could not read the source event"},
        {"ReadMeta", "error reading stable span metadata"},
        {"WriteMeta", "error writing stable span metadata"},
        {"Append", "could not append an event to a new stable span"},
        {"CompleteSpan", "could not complete a new stable span"},
        {"Dirsync", "could not sync directory metadata"},
        {"ReplaceIngestBufs", "failed to replace ingest buffers with stable span"},
        {"EnsureReadOnly", "failed to make ingest buffers readonly"}}},
      {"series coalesce",
       rows_of<SeriesCoalesceError>(),
       {{"BeginReadTick", "failed to begin a source series buf reader"},
        {"BeginReadColumnSpan", "failed to begin a source series span reader"},
        {"CreateSpan", "failed to create the target series span"},
        {"CompleteSpan", "failed to complete the target series span"},
        {"Dirsync", "could not sync directory metadata"},
        {"ReplaceIngestBufs", "failed to replace ingest buffers"},
        {"ReplaceColumnSpan", "failed to replace column spans"},
        {"Eval", "failed to coalesce series"},
        {"DecompressEvent", "error attempting to decompress an event"},
        {"ReadEvent", "failed to read a source event"},
        {"Incomplete", "the coalesce function didn't exhaust the source"},
        {"AlreadyComplete", "the transaction is already complete"}}},
      {"key-value store",
       rows_of<KeyValueStoreError>(),
       {{"KeyValueStoreDoesNotExist", "key value store does not exist: {path}"},
        {"FileOpen", "failed to open the key-value store at: {path}"},
        {"FileCreate", "could not create file at: {path}"},
        {"FileDelete", "could not delete file at: {path}"},
        {"FileInit", "failed to initialise file with identifier"},
        {"Read", "failed to read from the key-value store"},
        {"Write", "failed to write into the key-value store"},
        {"WriteMeta", "failed to write meta"},
        {"Buffer", "failed to buffer an incoming value"},
        {"Flush", "flush error"},
        {"Sync", "sync error"},
        {"InvalidFileHeader", "the file header does not identify a key-value store"},
        {"InvalidFrame", "a frame in the key-value store could not be read"},
        {"Encoding", "failed to encode or decode a checkpoint"},
        {"Poisoned", "the key value store is in a corrupted state"},
        {"TransactionActive", "a transaction is already active"},
        {"NoCommit", "the key-value store at {path} holds no committed transaction"}}},
      {"key-value store frame",
       rows_of<KeyValueFrameError>(),
       {{"InputTooShort", "input buffer is shorter than the expected frame length"},
        {"Seek", "failed to seek through a buffer"},
        {"InvalidIdent", "invalid frame identifier: `{found}`"},
        {"InvalidCrc", "corrupted payload crc"}}},
      {"meta record",
       rows_of<FileMetaError>(),
       {{"ValueTooBig", "a value of {len} bytes is too big to write as a meta value"},
        {"Write", "failed to write a meta frame"},
        {"InvalidLength", "read an invalid value length of {len}"},
        {"TruncatedHeader", "the reader contains an incomplete header"},
        {"InvalidValue", "a meta value is invalid"}}},
      {"replication leader",
       rows_of<ReplicationLeaderError>(),
       {{"ReadMetadata", "error reading file metadata"},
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
        {"InvalidSchema", "the {schema} schema is not valid for {kind}"},
        {"AlreadyComplete", "the replication read transaction is already complete"},
        {"BuildSnapshot", "error building the replicated snapshot"},
        {"ApplySnapshot", "error applying the replicated snapshot"},
        {"LeaderState", "error getting the state of the leader"},
        {"FollowerState", "error getting the state of a follower"},
        {"NextClusterGeneration", "error getting the next cluster generation"}}},
      {"index stream",
       rows_of<IndexStreamError>(),
       {{"ReadRecord", "error attempting to read a record"},
        {"DecompressEvent", "error attempting to decompress an event"},
        {"ReadStableSpanMeta", "error reading stable span metadata"},
        {"MissingStableSpan", "missing stable span {file_id}"},
        {"MergeIndex", "error attempting to merge index sets"},
        {"PartialCommit", "attempted to commit a partial index"},
        {"PartitionOutOfRange", "the partition index is out of range"},
        {"PartitionAlreadyComplete", "the partition has already been completed"},
        {"Eval", "error evaluating the next record to index"}}},
  };
  // A failure prints two long lists, so the label names the enumeration they belong to.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // The key-value store's path variants name their source as a field; `Sync` wraps a lone cause.
  using KK = KeyValueStoreErrorKind;
  // These three have two fields, and the source is the second, at index 1. Because it is a named
  // field, the debug form has to list it in braces instead of writing it as a lone cause in
  // parentheses.
  for (KK k : {KK::kFileOpen, KK::kFileCreate, KK::kFileDelete}) {
    // Indexing by the enumerator works only while the enumerators keep the order of the table:
    // kFileOpen has to be 1 and kSync 10, counted from 0 in the rows above. Were the two to drift
    // apart, this would read the entry of another variant.
    const ErrorVariant& v = KeyValueStoreError::kVariants[static_cast<int>(k)];
    EXPECT_EQ(v.field_count(), 2u) << v.name;
    EXPECT_EQ(v.fields[1], "source") << v.name;
  }
  // A variant that wraps a lone cause counts no fields at all, since the cause is not one of them.
  // So field_count() being 0 does not mean that an error carries nothing; wraps() has to be asked
  // as well.
  EXPECT_TRUE(KeyValueStoreError::kVariants[static_cast<int>(KK::kSync)].wraps());
  EXPECT_EQ(KeyValueStoreError::kVariants[static_cast<int>(KK::kSync)].field_count(), 0u);
}

// Display forms never carry the cause's text; debug forms name the variant and its fields, a
// named source among them, or the lone cause in parentheses.
TEST(StorageErrors, DisplayAndDebugFormsOfCarriedValues) {
  // The text is long and distinctive, so it is easy to see where it turns up: inside the debug
  // forms of the rows built with it, and in none of the display sentences.
  const Error io = Error::generic("Resource temporarily unavailable");
  using SC = StreamCoalesceError::Kind;
  // Message and debug form come from two separately built temporaries, so both are stored as owned
  // strings. Numbers print in decimal in both forms: 0x0102 is 1 * 256 + 2, hence 258. The 16
  // bytes of a file id print as lowercase hex in groups of 4, 2, 2, 2 and 6 bytes, without quotes,
  // whereas string fields are quoted. The last three rows use the two slots differently: each
  // holds the debug forms of two separate errors or file kinds, and no display sentence.
  struct Case {
    std::string message, debug;
    const char* want_message;
    const char* want_debug;
  } cases[] = {
      {StoreLockFileError::could_not_acquire_lock("/s/db.oskel", io).message(),
       StoreLockFileError::could_not_acquire_lock("/s/db.oskel", io).debug(),
       "could not acquire an exclusive lock on: /s/db.oskel",
       "CouldNotAcquireLock { path: \"/s/db.oskel\", source: Error(\"Resource temporarily "
       "unavailable\") }"},
      {StoreFileSetError::invalid_filename("/s/db.sqlite").message(),
       StoreFileSetError::invalid_filename("/s/db.sqlite").debug(),
       "the store filename is not valid; store names must be utf8 and end in the `.oskel` "
       "extension",
       "InvalidFilename { path: \"/s/db.sqlite\" }"},
      {StoreFileSetError::rename("/s/a", "/s/b", io).message(),
       StoreFileSetError::rename("/s/a", "/s/b", io).debug(), "error renaming a file",
       "Rename { from: \"/s/a\", to: \"/s/b\", source: Error(\"Resource temporarily "
       "unavailable\") }"},
      // Read and ReadRecord of the stream coalescer: one sentence, two debug forms.
      {StreamCoalesceError(SC::Read, io).message(), StreamCoalesceError(SC::Read, io).debug(),
       "could not read the source event", "Read(Error(\"Resource temporarily unavailable\"))"},
      {StreamCoalesceError(SC::ReadRecord, io).message(),
       StreamCoalesceError(SC::ReadRecord, io).debug(), "could not read the source event",
       "ReadRecord(Error(\"Resource temporarily unavailable\"))"},
      {DocumentCollectionCreateError::create("users", io).message(),
       DocumentCollectionCreateError::create("users", io).debug(),
       "could not create a document collection for `users`",
       "CreateDocumentCollection { collection_name: \"users\", cause: Error(\"Resource "
       "temporarily unavailable\") }"},
      {DocumentCollectionDeleteError::remove("users", io).message(),
       DocumentCollectionDeleteError::remove("users", io).debug(),
       "could not delete the document collection for `users`",
       "DeleteDocumentCollection { collection_name: \"users\", cause: Error(\"Resource "
       "temporarily unavailable\") }"},
      {ReplicationLeaderError::invalid_schema("docs", "a stable span").message(),
       ReplicationLeaderError::invalid_schema("docs", "a stable span").debug(),
       "the docs schema is not valid for a stable span",
       "InvalidSchema { schema: \"docs\", kind: \"a stable span\" }"},
      {SeriesCoalesceError(SeriesCoalesceError::Kind::Incomplete).message(),
       SeriesCoalesceError(SeriesCoalesceError::Kind::Incomplete).debug(),
       "the coalesce function didn't exhaust the source", "Incomplete"},
      {FileIdentifierError::invalid(0x0102).message(), FileIdentifierError::invalid(0x0102).debug(),
       "invalid file identifier: `258`", "InvalidIdent { found: 258 }"},
      {KeyValueFrameError::invalid_ident(5).message(), KeyValueFrameError::invalid_ident(5).debug(),
       "invalid frame identifier: `5`", "InvalidIdent { found: 5 }"},
      {KeyValueFrameError::seek(io).message(), KeyValueFrameError::seek(io).debug(),
       "failed to seek through a buffer", "Seek(Error(\"Resource temporarily unavailable\"))"},
      {KeyValueFrameError::input_too_short().message(),
       KeyValueFrameError::input_too_short().debug(),
       "input buffer is shorter than the expected frame length", "InputTooShort"},
      {IndexStreamError::missing_stable_span({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                              0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff})
           .message(),
       IndexStreamError::missing_stable_span({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                              0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff})
           .debug(),
       "missing stable span 00112233-4455-6677-8899-aabbccddeeff",
       "MissingStableSpan { file_id: 00112233-4455-6677-8899-aabbccddeeff }"},
      {IndexStreamError::merge_index(io).message(), IndexStreamError::merge_index(io).debug(),
       "error attempting to merge index sets",
       "MergeIndex(Error(\"Resource temporarily unavailable\"))"},
      {IndexStreamError::partial_commit().message(), IndexStreamError::partial_commit().debug(),
       "attempted to commit a partial index", "PartialCommit"},
      {ReadPayloadError(io).debug(), ToDataError(io).debug(),
       "ReadPayload(Error(\"Resource "
       "temporarily unavailable\"))",
       "ToData(Error(\"Resource temporarily unavailable\"))"},
      {MessageError(io).debug(), PoisonedError().debug(),
       "Message(Error(\"Resource temporarily unavailable\"))", "Poisoned"},
      {FileKind::column_span("ColumnSpanEntry { path: \"x.cols\" }").debug(),
       FileKind::ingest_buf("E").debug(), "ColumnSpan(ColumnSpanEntry { path: \"x.cols\" })",
       "IngestBuf(E)"},
  };
  // The loop treats the two slots alike and does not care which form a row put there, which is
  // what lets the last rows compare two debug forms.
  for (const auto& c : cases) {
    EXPECT_EQ(c.message, c.want_message);
    EXPECT_EQ(c.debug, c.want_debug);
  }
}

// The Snappy framing error: every sentence begins with the operation and the source.
TEST(StorageErrors, SnappyFramingSentencesAndDebugForms) {
  using K = SnappyError::Kind;
  // Fills only what all kinds have in common. The values that belong to one kind are set on the
  // returned object afterwards, so a case that forgets one would be formatted with whatever the
  // member holds by default. `src` is already in debug form, quotes included, and is therefore
  // printed as it stands, while `op` gets quotes in the debug form.
  auto make = [](K kind) {
    SnappyError e;
    e.kind = kind;
    e.src = "Span(\"a.span\")";
    e.op = "reading frame body";
    return e;
  };
  // `given` is the size offered and `min` the size needed, so 10 against 20 is a buffer that is
  // too small. Both texts give them in this order.
  SnappyError small = make(K::BufferTooSmall);
  small.given = 10;
  small.min = 20;
  // The byte is set in hex but printed as a decimal number in both forms, 0x7f as 127. Printing it
  // as a character would give an unreadable control code.
  SnappyError type = make(K::UnsupportedChunkType);
  type.byte = 0x7f;
  SnappyError length = make(K::UnsupportedChunkLength);
  length.len = 70000;
  // Only the debug form shows this flag. The display sentence reports the length 70000 alone, so
  // it reads the same whether or not the flag is set.
  length.header = true;
  SnappyError sum = make(K::Checksum);
  sum.expected = 1;
  sum.got = 2;
  // The one kind here that wraps another error. Its sentence stops after the source and leaves out
  // the inner text, "short read", which only the debug form and the cause give.
  SnappyError io = make(K::Io);
  io.inner = Error::generic("short read");
  // Each row copies its error, so the fields have to be set before the table is built; a later
  // change to `small` or `type` would not reach the rows.
  struct Case {
    SnappyError e;
    const char* message;
    const char* debug;
  } cases[] = {
      {small,
       "snappy error reading frame body in Span(\"a.span\"): output buffer (size = 10) is smaller "
       "than required (size = 20)",
       "BufferTooSmall { src: Span(\"a.span\"), op: \"reading frame body\", given: 10, min: 20 }"},
      {type,
       "snappy error reading frame body in Span(\"a.span\"): corrupt input (unsupported chunk "
       "type: 127)",
       "UnsupportedChunkType { src: Span(\"a.span\"), op: \"reading frame body\", byte: 127 }"},
      {length,
       "snappy error reading frame body in Span(\"a.span\"): corrupt input (unsupported chunk "
       "length: 70000)",
       "UnsupportedChunkLength { src: Span(\"a.span\"), op: \"reading frame body\", len: 70000, "
       "header: true }"},
      {sum,
       "snappy error reading frame body in Span(\"a.span\"): corrupt input (bad checksum; "
       "expected: 1, got: 2)",
       "Checksum { src: Span(\"a.span\"), op: \"reading frame body\", expected: 1, got: 2 }"},
      {io, "snappy error reading frame body in Span(\"a.span\")",
       "Io { src: Span(\"a.span\"), op: \"reading frame body\", inner: Error(\"short read\") }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  // Converting to an I/O error must pass on the wrapped error itself as the direct cause, without
  // another layer between. `inner` is dereferenced here, which is valid because it was set above
  // for this kind.
  EXPECT_EQ(io.to_io_error().cause(), *io.inner);
}

// The edge cases of the storage error chains, each walked as a caller classifying it would.
TEST(StorageErrors, CauseChainsReachTheirRoots) {
  // A key-value store path that does not exist.
  EXPECT_EQ(KeyValueStoreError::does_not_exist("/s/db.0.metadata").message(),
            "key value store does not exist: /s/db.0.metadata");

  // An operation record that begins with the byte 5, and the store error around it.
  const Error frame = KeyValueStoreError::invalid_frame(KeyValueFrameError::invalid_ident(5));
  // The outer sentence stays general; the byte that was found is named only one level down, in the
  // cause.
  EXPECT_EQ(frame.message(), "a frame in the key-value store could not be read");
  // Stops the test if there is no cause, since the lines that follow read it.
  ASSERT_TRUE(frame.has_cause());
  EXPECT_TRUE(frame.cause().is(kKeyValueFrameDomain,
                               static_cast<int>(KeyValueFrameError::Kind::kInvalidIdent)));
  EXPECT_EQ(frame.cause().message(), "invalid frame identifier: `5`");
  // full_message() is the form that does include the causes: it joins the sentences from the
  // outside in with ": ". message() gives the first of them alone.
  EXPECT_EQ(frame.full_message(),
            "a frame in the key-value store could not be read: invalid frame identifier: `5`");

  // OpenIndexSet around an index set error around the I/O error: the root is the I/O error.
  const Error root = io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  // Builds the chain from the inside out: the I/O error first, then the index set error around it.
  // The loop adds a third layer, so the root lies two steps below each `e`, and a check that
  // looked at the direct cause alone would miss the I/O error.
  const Error index_set = Error(kGenericDomain, 0, "error reading an index set", root);
  // Three error types wrap the same index set error under kinds of their own. The checks are the
  // same for all three, as a caller must reach the I/O root whichever of them it was given.
  for (const Error& e :
       {IndexLookupError(IndexLookupError::Kind::OpenIndexSet, index_set).to_error(),
        IndexReadError(IndexReadError::Kind::OpenIndexSet, index_set).to_error(),
        ReplicationLeaderError(ReplicationLeaderError::Kind::IndexSetOpen, index_set).to_error()}) {
    // cause() goes down a single step and gives the index set error, whereas root() follows the
    // chain to its end. The category is asked of the root, where the I/O error sits.
    EXPECT_EQ(e.cause(), index_set);
    EXPECT_TRUE(e.root().is(kIoErrorDomain));
    EXPECT_EQ(e.root().category(), ErrorCategory::kIo);
    // Searches for a piece of the root's text, so that the message fails the check even if the
    // text were added in the middle of the sentence.
    EXPECT_EQ(e.message().find("failed to fill"), std::string::npos) << e.message();
  }

  // A quarantined column span refused by the live set reaches a series reader as OpenColumnSpan.
  const Error quarantined = LiveSetError::quarantined().to_error();
  // From here the chain has three layers: the record read error around the reader open error
  // around the quarantine. Each layer's message describes its own step only, so the reason for the
  // refusal can be learnt only by walking down.
  const ReaderOpenError open(ReaderOpenError::Kind::OpenColumnSpan, quarantined);
  EXPECT_EQ(open.message(), "error attempting to open a column span");
  const Error begin = IngestBufRecordReadError::begin_read(open).to_error();
  EXPECT_EQ(begin.message(), "error attempting to open a file to read");
  // find() looks through the chain for a domain and returns an optional. The test stops when it is
  // empty, because the next line reads the result.
  ASSERT_TRUE(begin.find(kReaderOpenDomain).has_value());
  EXPECT_EQ(begin.find(kReaderOpenDomain)->message(), "error attempting to open a column span");
  // The quarantine error has no cause of its own, so it ends the chain and is the root. A caller
  // can therefore recognise a quarantined file by this domain and code, however many layers lie
  // around it.
  EXPECT_TRUE(begin.root().is(kLiveSetDomain, static_cast<int>(LiveSetError::Kind::Quarantined)));

  // A column span reader's error reaches the begin variant inside its one-variant `Read`.
  const Error column = Error::generic("the column span index is truncated");
  const Error begun = ReaderOpenError::read_column_span_begin(column).to_error();
  EXPECT_EQ(begun.message(), "error attempting to begin a column span reader");
  ASSERT_TRUE(begun.has_cause());
  // Here the wrapping adds two layers instead of one. The middle one has its own domain, and its
  // code is 0 because it has a single variant. That is why the original error is reached only by
  // the second cause() below.
  EXPECT_TRUE(begun.cause().is(kColumnSpanBeginDomain, 0));
  EXPECT_EQ(begun.cause().cause(), column);

  // Codes are the variants' positions; the typed error rides along as the detail.
  const Error ps = IndexStreamError::partition_already_complete().to_error();
  // PartitionAlreadyComplete is the eighth row of the index stream table above, so its code is 7
  // when counted from 0. A variant inserted before it would break this line as well as the table.
  EXPECT_TRUE(ps.is(kIndexStreamDomain, 7));
  EXPECT_FALSE(ps.has_cause());
  ASSERT_NE(ps.detail<IndexStreamError>(), nullptr);
  EXPECT_EQ(ps.detail<IndexStreamError>()->kind(),
            IndexStreamError::Kind::PartitionAlreadyComplete);
  // The remaining 13 bytes are zero, as the initializer sets only the first three. The typed
  // accessor must give back the whole array, not just the id as printed in the sentence.
  const std::array<std::uint8_t, 16> id{1, 2, 3};
  EXPECT_EQ(IndexStreamError::missing_stable_span(id).file_id(), id);
  // Here the source is a named field next to the path, not a lone cause, yet the conversion still
  // has to make it reachable through cause().
  EXPECT_EQ(StoreLockFileError::could_not_acquire_lock("/s/a.oskel", column).to_error().cause(),
            column);
}

}  // namespace
}  // namespace oskel::bytes
