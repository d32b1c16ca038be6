// Which errors mean a corrupt or missing file, however deep they are wrapped, and the registry a
// reader keeps of the files it found corrupt.

#include <gtest/gtest.h>

#include <cerrno>

#include "live_set_test_support.h"
#include "oskel/bytes/persistent/column_path_index_error.h"
#include "oskel/bytes/persistent/column_span/column_span_read_error.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/crc_block.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/index_set/index_set_error.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_errors.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer_error.h"
#include "oskel/bytes/persistent/key_value_store/error.h"
#include "oskel/bytes/persistent/serial_value.h"
#include "oskel/bytes/persistent/stable_span/stable_span_error.h"
#include "oskel/bytes/persistent/stable_span/stable_span_frame.h"
#include "oskel/bytes/persistent/storage_errors.h"
#include "oskel/bytes/store/docs/document_collection_reader.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/bytes/store/stream/index/store_indexer.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "oskel/bytes/store/tick/reader_open_errors.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::bytes {
namespace {

using namespace testing;

// `root` wrapped `depth` times in the errors of the layers a read goes through.
Error wrapped(Error root, int depth) {
  // With depth 0 the loop doesn't run and the root comes back bare, which gives the unwrapped
  // case.
  Error e = std::move(root);
  for (int i = 0; i < depth; ++i) {
    // The two layers alternate, starting with LiveSetError next to the root. Depth 2 gives
    // ReaderOpenError around LiveSetError around the root; depth 5 ends with LiveSetError
    // outermost.
    if (i % 2 == 0)
      e = LiveSetError(LiveSetError::Kind::ColumnSpanOpen, std::move(e)).to_error();
    else
      e = ReaderOpenError(ReaderOpenError::Kind::OpenColumnSpan, std::move(e)).to_error();
  }
  return e;
}

// A format added later declares its damage by its category alone.
constexpr ErrorDomain kNewDamageDomain{"new damage", ErrorCategory::kCorruption};

// Wraps each root in layers that are not damage themselves and expects the same verdict as for the
// bare root, so a classifier that looked only at the outermost error would fail from depth 1 on.
TEST(CorruptionClassification, JudgedByTheRootHoweverDeepTheWrapping) {
  struct Case {
    const char* name;
    Error root;
    bool corrupt;
  };
  // The I/O rows separate what the file is from what the system could do: a missing, malformed or
  // short file counts as corrupt, while refused access, an interrupted call or exhausted space or
  // memory doesn't. Not found and permission denied appear both as errno values and as I/O kinds,
  // so the two ways of building them must agree.
  const Case cases[] = {
      {"not found (errno)", platform::os_error("open", ENOENT, "/s/a.span"), true},
      {"not found", io_error(IoErrorKind::NotFound, "gone"), true},
      {"invalid data", io_error(IoErrorKind::InvalidData, "bad"), true},
      {"unexpected end", io_error(IoErrorKind::UnexpectedEof, "short"), true},
      {"permission denied (errno)", platform::os_error("open", EACCES, "/s/a.span"), false},
      {"permission denied", io_error(IoErrorKind::PermissionDenied, "no"), false},
      {"interrupted", io_error(IoErrorKind::Interrupted, "intr"), false},
      {"storage full", io_error(IoErrorKind::StorageFull, "full"), false},
      {"out of memory", io_error(IoErrorKind::OutOfMemory, "oom"), false},
      {"identifier of another kind", FileIdentifierError::invalid(5).to_error(), true},
      {"ingest buffer damage", IngestBufCorruption::uncommitted_block(9).to_error(), true},
      {"stable span frame", StableSpanFrameError::invalid_ident(7).to_error(), true},
      {"stable span verification finding",
       StableSpanBuildError::corrupted("/s/a.span", StableSpanCorruptionInfo{{}, 0}).to_error(),
       true},
      {"key-value frame", Error(kKeyValueFrameDomain, 2, "invalid crc"), true},
      {"column span damage", Error(kColumnSpanCorruptionDomain, 0, "damaged"), true},
      {"crc block", CrcBlockError::truncated_trailer(3).to_error(), true},
      {"record serialisation", Error(kSerialDomain, 0, "bad record"), true},
      {"file bytes shorter than their structure", ShortRead{8, 4, 10}.to_error(), true},
      {"a domain of damage no reader raised before", Error(kNewDamageDomain, 3, "torn"), true},
      {"cancelled or other", Error::generic("cancelled"), false},
  };
  for (const Case& c : cases) {
    // Covers the bare root, one layer, both layer types together and a longer chain, which makes
    // four checks for each row.
    for (int depth : {0, 1, 2, 5}) {
      // Both loops share one expectation, so the trace is what tells which row and depth failed.
      SCOPED_TRACE(std::string(c.name) + " at depth " + std::to_string(depth));
      // wrapped takes its root by value, so the row stays intact and can be reused at the next
      // depth.
      EXPECT_EQ(is_corruption_error(wrapped(c.root, depth)), c.corrupt);
    }
  }
}

// Every error that means damaged bytes of a store file has the corruption category; the other
// errors of the same domains keep theirs and are judged by their cause.
TEST(CorruptionClassification, DamageHasTheCorruptionCategory) {
  struct Case {
    const char* name;
    Error error;
    ErrorCategory category;
  };
  // Some domains appear twice with different categories. FileIdentifierError::invalid is
  // corruption while code 1 of kFileIdentifierDomain is internal, so the category has to be
  // decided per error and not once for the domain. The ingest buffer rows make the same
  // distinction between a refused damaged file and a failed read.
  const Case cases[] = {
      {"identifier of another kind", FileIdentifierError::invalid(5).to_error(),
       ErrorCategory::kCorruption},
      {"identifier read", Error(kFileIdentifierDomain, 1, "could not read"),
       ErrorCategory::kInternal},
      {"ingest buffer damage", IngestBufCorruption::zero_timestamp(40).to_error(),
       ErrorCategory::kCorruption},
      {"ingest buffer scan finding",
       IngestBufCorruptionInfo(IngestBufCorruption::uncommitted_block(9), 8).to_error(),
       ErrorCategory::kCorruption},
      {"ingest buffer refused for writing",
       IngestBufError::corrupted("/s/a.tick",
                                 IngestBufCorruptionInfo(IngestBufCorruption::zero_timestamp(8), 0))
           .to_error(),
       ErrorCategory::kCorruption},
      {"ingest buffer read", IngestBufError::read("/s/a.tick", Error::generic("x")).to_error(),
       ErrorCategory::kInternal},
      {"stable span frame", StableSpanFrameError::invalid_ident(7).to_error(),
       ErrorCategory::kCorruption},
      {"stable span verification finding",
       StableSpanBuildError::corrupted("/s/a.span", StableSpanCorruptionInfo{{}, 0}).to_error(),
       ErrorCategory::kCorruption},
      {"stable span build step", Error(kStableSpanBuildDomain, 0, "could not create file"),
       ErrorCategory::kInternal},
      {"key-value frame", KeyValueFrameError::invalid_crc().to_error(), ErrorCategory::kCorruption},
      {"column span damage", Error(kColumnSpanCorruptionDomain, 6, "bad stream ident"),
       ErrorCategory::kCorruption},
      {"crc block", CrcBlockError::truncated_trailer(3).to_error(), ErrorCategory::kCorruption},
      {"record serialisation", Error(kSerialDomain, 2, "invalid type"), ErrorCategory::kCorruption},
      {"short read", ShortRead{0, 8, 3}.to_error(), ErrorCategory::kCorruption},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.category(), c.category);
    // The category and the classifier must agree on each row. This holds for the failed ingest
    // buffer read because its cause is a generic error, which isn't corruption either.
    EXPECT_EQ(is_corruption_error(c.error), c.category == ErrorCategory::kCorruption);
  }
  // Pins the text of the category name, so renaming it is a visible change for code that prints or
  // compares it.
  EXPECT_EQ(category_name(ErrorCategory::kCorruption), "corruption");
}

// The same split in the domains of meta sections, metadata, key-value files, compression schemes,
// received index states, column span reads and the readers' own header and key checks: a damage
// variant has the corruption category, a caller's mistake, a store's state and a variant that wraps
// a lower error keep theirs.
TEST(CorruptionClassification, DamageVariantsOfMixedDomains) {
  using FM = FileMetaError;
  using MK = MetadataError::Kind;
  using IK = IndexSetError::Kind;
  using CS = ColumnSpanReadError;
  constexpr auto kCorrupt = ErrorCategory::kCorruption;
  constexpr auto kInternal = ErrorCategory::kInternal;
  // Shared by the rows that wrap a lower error. Being generic, it leaves those rows not corrupt;
  // with a damaged cause the verdict would follow the root, and the two checks in the loop could
  // disagree.
  const Error cause = Error::generic("cause");
  const std::filesystem::path p = "/s/a.cols";
  struct Case {
    const char* name;
    Error error;
    ErrorCategory category;
  };
  // Similar names don't imply the same category. An unknown kind 9 in a compression scheme is
  // damage because it was read from a file, but the index set writer's unknown kind 9 is internal.
  // A scheme without a dictionary is corrupt, while one without a trainer isn't. When adding a
  // variant, decide by where the bad value came from.
  const Case cases[] = {
      {"meta record length", FM::invalid_length(9).to_error(), kCorrupt},
      {"meta records cut inside a header", FM::truncated_header().to_error(), kCorrupt},
      {"meta value too big to write", FM::value_too_big(9).to_error(), kInternal},
      {"meta write", FM::write(cause).to_error(), kInternal},
      {"meta value invalid", FM::invalid_value(cause).to_error(), kInternal},
      {"metadata key", MetadataError(MK::InvalidKey).to_error(), kCorrupt},
      {"metadata open", MetadataError(MK::Open, cause).to_error(), kInternal},
      {"metadata poisoned", MetadataError(MK::Poisoned, cause).to_error(), kInternal},
      {"metadata value", MetadataValueError::zero_tick_interval(Bytes{1}).to_error(), kCorrupt},
      {"metadata file record field", FileRecordFieldError::last_modified_out_of_range().to_error(),
       kCorrupt},
      {"key-value file without a commit", KeyValueStoreError::no_commit("/s/1.metadata"), kCorrupt},
      {"key-value file missing", KeyValueStoreError::does_not_exist("/s/1.metadata"), kInternal},
      {"key-value store poisoned", KeyValueStoreError::poisoned(), kInternal},
      {"key-value transaction active", KeyValueStoreError::transaction_active(), kInternal},
      {"key-value read", KeyValueStoreError::read(cause), kInternal},
      {"empty compression scheme", CompressionSchemeError::empty().to_error(), kCorrupt},
      {"compression scheme without dictionary",
       CompressionSchemeError::missing_dictionary().to_error(), kCorrupt},
      {"unknown compression kind", CompressionSchemeError::unknown_kind(9).to_error(), kCorrupt},
      {"trained scheme without trainer", CompressionSchemeError::missing_trainer().to_error(),
       kInternal},
      {"received state cut short", IndexSetError::plain(IK::StateTruncated), kCorrupt},
      {"received state trailing bytes", IndexSetError::plain(IK::TrailingBytes, {std::uint64_t{1}}),
       kCorrupt},
      {"received state kind", IndexSetError::plain(IK::UnknownStateKind, {std::uint64_t{7}}),
       kCorrupt},
      {"page beyond 32 bits", IndexSetError::plain(IK::PageTooBig, {std::uint64_t{1}}), kInternal},
      {"index body too large", IndexSetError::plain(IK::BodyTooLarge), kInternal},
      {"index missing", IndexSetError::missing_index(IndexId{}).to_error(), kInternal},
      {"index unreadable", IndexSetError::corruption("entry count is zero").to_error(), kCorrupt},
      {"index set frame cut short", IndexSetFormatError::input_too_short().to_error(), kCorrupt},
      {"index set frame identifier", IndexSetFormatError::invalid_ident(9).to_error(), kCorrupt},
      {"index set writer's unknown kind", IndexSetFormatError::unknown_kind(9).to_error(),
       kInternal},
      {"stream id outside the span", CS::invalid_stream_id(p, {0, 3}).to_error(), kCorrupt},
      {"column span open", CS::open(IoErrorPath(p, io_error(IoErrorKind::Other, "x"))).to_error(),
       kInternal},
      {"column span search", CS::descendent_search(cause).to_error(), kInternal},
      {"ingest buffer header",
       IngestBufHeaderError::make(IngestBufHeaderError::Kind::MissingMeta).to_error(), kCorrupt},
      {"index over corrupted data", CorruptedIndexError::corrupted_data().to_error(), kCorrupt},
      {"document key", DocumentKeyError::invalid_encoding().to_error(), kCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.category(), c.category);
    // A key-value file reported missing by its store is internal and not corrupt here, although a
    // plain I/O error of kind NotFound is classified as corrupt in the first test. Moving that row
    // to an I/O cause would change its verdict.
    EXPECT_EQ(is_corruption_error(c.error), c.category == kCorrupt);
  }
}

TEST(CorruptionClassification, IdentifierReadFailuresAreJudgedByTheirIoCause) {
  // Builds the same identifier read error around a chosen I/O kind, so the kind is the only thing
  // that differs between the checks below.
  auto read_failure = [](IoErrorKind kind) {
    return FileIdentifierError::read(
               IoErrorPath{std::filesystem::path("/s/a.cols"), io_error(kind, "read")})
        .to_error();
  };
  // A file that ends inside its identifier is damaged, so the end-of-file cause makes the error
  // corrupt even below two more layers.
  EXPECT_TRUE(is_corruption_error(wrapped(read_failure(IoErrorKind::UnexpectedEof), 2)));
  // An interrupted read says nothing about the bytes on disk, so a healthy file must not be
  // classified as corrupt because of it.
  EXPECT_FALSE(is_corruption_error(wrapped(read_failure(IoErrorKind::Interrupted), 2)));
  // A listed type wrapped around another cause is judged by that cause.
  EXPECT_FALSE(is_corruption_error(
      Error(kCrcBlockDomain, 4, "crc mismatch", io_error(IoErrorKind::Interrupted, "intr"))));
}

TEST(CorruptionRegistry, FirstRecordOfAFileStays) {
  CorruptionRegistry reg;
  // Both entries are built with the number 1 and differ in their path, which lets the test tell
  // which of the two the registry kept.
  auto first = stable_entry(1, "/s/first.span");
  auto second = stable_entry(1, "/s/second.span");
  // The first record is borrowed and the second owned, so keeping the first can't depend on an
  // owned entry taking priority.
  reg.record(CorruptionInfo::borrowed(first));
  reg.record(CorruptionInfo::owned(second));
  // The size is asserted before begin() is dereferenced, since an empty registry has no first
  // element.
  ASSERT_EQ(reg.stable_spans().size(), 1u);
  EXPECT_EQ(reg.stable_spans().begin()->second.path, "/s/first.span");
  // The number 1 is used again for the other two kinds. Each kind has its own collection, so these
  // records don't collide with the stable span above.
  reg.record(CorruptionInfo::owned(ingest_entry(1, "/s/a.tick")));
  // The temporary entry lives until the end of this full expression, so the borrowed info is valid
  // for the duration of the call to record but not after it.
  reg.record(CorruptionInfo::borrowed(column_entry(1, "/s/a.cols")));
  EXPECT_EQ(reg.ingest_bufs().size(), 1u);
  EXPECT_EQ(reg.column_spans().size(), 1u);
}

// Records one file of each kind, drains the registry through release_all, and expects one failure
// and one metric step per kind. Dropping a kind from the drain would show up in both groups of
// checks.
TEST(CorruptionRegistry, DrainAtCloseHandsEveryKindToTheQuarantine) {
  // Starts empty, so the failure counts read below come from this test alone.
  LiveSet live;
  CorruptionRegistry reg;
  auto b = ingest_entry(1, "/s/a.tick");
  auto s = stable_entry(2, "/s/a.span");
  auto c = column_entry(3, "/s/a.cols");
  reg.record(CorruptionInfo::owned(b));
  reg.record(CorruptionInfo::owned(s));
  reg.record(CorruptionInfo::owned(c));
  StoreMetrics& m = StoreMetrics::get();
  // The metrics come from a shared instance that other tests may already have raised, so the
  // starting values must be taken before the drain and only the differences compared.
  const auto ib = m.ingest_buf_quarantine.get();
  const auto sb = m.stable_span_quarantine.get();
  const auto cb = m.column_span_quarantine.get();
  // Takes the live set and the registry together: the registry supplies the corrupt files, and the
  // live set keeps their failure counts.
  SpanReferences::release_all(live, reg);
  EXPECT_EQ(live.ingest_buf_failures(b), 1);
  EXPECT_EQ(live.stable_span_failures(s), 1);
  EXPECT_EQ(live.column_span_failures(c), 1);
  // The failure counts above belong to one entry, while these counters cover a whole kind. One
  // drained file has to raise its own counter by exactly one.
  EXPECT_EQ(m.ingest_buf_quarantine.get() - ib, 1u);
  EXPECT_EQ(m.stable_span_quarantine.get() - sb, 1u);
  EXPECT_EQ(m.column_span_quarantine.get() - cb, 1u);

  // The immediate form goes straight to the quarantine.
  CorruptionInfo::borrowed(c).quarantine(live);
  // The drain already counted one failure for this column span, so with the borrowed and the owned
  // form it has now been handed over three times. Repeating it for the same file must be accepted.
  CorruptionInfo::owned(c).quarantine(live);
  // The span can still be opened after quarantine; the result carries the state as a flag, so a
  // caller has to look at it.
  auto o = live.open_column_span(c);
  // Stops the test if nothing was returned, because the next line dereferences the result.
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->quarantined);
}

}  // namespace
}  // namespace oskel::bytes
