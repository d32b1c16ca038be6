/*
 * Checks how a leader answers a follower's requests for single files: ingest buffers, stable
 * spans, index sets and column spans. Each test builds a fresh leader whose kernel model names
 * files in a temporary folder, then passes that leader's read view to the static lookup functions
 * of ReplicationLeader. A first call that must succeed shows the fixture is sound, and the
 * refusals after it differ from it in an id, a schema or the file on disk. Refusals are checked in
 * two layers: the outer error says which kind of open failed, and its cause says why.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "kernel_test_support.h"
#include "oskel/bytes/store/replication/leader/replication_leader.h"

namespace oskel::bytes {
namespace {

using namespace kerneltest;
using K = ReplicationLeaderError::Kind;

// Members are built in declaration order, which matters here: the model needs the folder's path,
// and the view needs the running kernel. Destruction runs the other way, so the view goes first
// and the folder last.
struct Leader {
  KernelDir files;
  KernelFixture f;
  KernelReadTransaction view;

  static KernelModel model(const fs::path& dir) {
    KernelModel k;
    IngestBufModel b = buf(1, Schema::Stream, 0, 10);
    b.path = dir / "one.tick";
    k.stream.add_ingest_buf(b);
    IngestBufModel gone = buf(2, Schema::Stream, 10, 20);
    gone.path = dir / "gone.tick";  // never written
    k.stream.add_ingest_buf(gone);
    // Shares one.tick with stream buffer 1, so one file on disk serves both; only the id and the
    // schema tell the two buffers apart.
    IngestBufModel series = buf(3, Schema::Series, 0, 10);
    series.path = dir / "one.tick";
    k.series.add_series_buf(series);
    StableSpanModel s = span(10, 0, 100);
    s.path = dir / "one.span";
    k.stream.add_stable_span(s);
    // Span 12 carries index set 20 while span 10 has none, which gives the index set test both a
    // match and a span without one.
    StableSpanModel indexed = span(12, 100, 200);
    indexed.path = dir / "one.span";
    indexed.index_set = IndexSetModel{FileId::from_u128(20), dir / "one.index"};
    k.stream.add_stable_span(indexed);
    return k;
  }
  // The files are written after the kernel and the view exist, so a path in the model can name a
  // file that is absent, as gone.tick stays.
  Leader() : f(model(files.path)), view(*f.kernel->read()) {
    std::ofstream(files.path / "one.tick") << "0123456789";
    std::ofstream(files.path / "one.span") << "span bytes";
    std::ofstream(files.path / "one.index") << "index";
  }
  ~Leader() { view.complete(); }
};

TEST(ReplicationFetch, IngestBufFetches) {
  Leader l;
  auto ok =
      ReplicationLeader::check_ingest_buf_fetch(l.view, FileId::from_u128(1), Schema::Stream, 6);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->buf.file_id, FileId::from_u128(1));
  // The file holds ten bytes, so 6 is the length asked for and not the file's size.
  EXPECT_EQ(ok->length, 6u);
  EXPECT_TRUE(ok->file.is_open());
  ASSERT_TRUE(
      ReplicationLeader::check_ingest_buf_fetch(l.view, FileId::from_u128(3), Schema::Series, 6));

  struct Case {
    u128 id;
    Schema schema;
    K kind;
    const char* cause;  // null: an I/O error
  };
  const Case cases[] = {
      {1, Schema::Docs, K::InvalidSchema, nullptr},
      // The follower names a buffer the leader never sent: its fault, not the leader's stop.
      {99, Schema::Stream, K::IngestBufOpen, "missing ingest buf 99"},
      // A stream buffer asked for as a series buffer is not there either.
      {1, Schema::Series, K::IngestBufOpen, "missing ingest buf 1"},
      {2, Schema::Stream, K::IngestBufOpen, nullptr},
  };
  for (const Case& c : cases) {
    auto r =
        ReplicationLeader::check_ingest_buf_fetch(l.view, FileId::from_u128(c.id), c.schema, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    // This branch comes first because the docs row also has a null cause, yet is no I/O error and
    // is judged by its message alone.
    if (c.kind == K::InvalidSchema) {
      EXPECT_EQ(r.error().message(), "the docs schema is not valid for ingest buffers");
    } else {
      EXPECT_EQ(r.error().message(), "error opening an ingest buffer");
      // Required for the null rows too: buffer 2 is in the model, so its failure comes from the
      // file and must still carry a cause.
      ASSERT_TRUE(r.error().to_error().has_cause());
      if (c.cause) {
        EXPECT_EQ(r.error().to_error().cause().message(), c.cause);
        EXPECT_EQ(r.error().to_error().root().category(), ErrorCategory::kInvalidInput);
      }
    }
  }
}

TEST(ReplicationFetch, StableSpanLookups) {
  Leader l;
  auto ok = ReplicationLeader::lookup_stable_span(l.view, FileId::from_u128(10), Schema::Stream);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->span.file_id, FileId::from_u128(10));
  // The size comes from the file: "span bytes" is ten characters.
  EXPECT_EQ(ok->stat.size, 10u);

  struct Case {
    u128 id;
    Schema schema;
    const char* message;
    const char* cause;
  };
  // Span 10 is held as a stream span, so the first two rows can fail only on their schema; id 11
  // falls between the held spans 10 and 12.
  const Case cases[] = {
      {10, Schema::Series, "the series schema is not valid for stable spans", nullptr},
      {10, Schema::Docs, "the docs schema is not valid for stable spans", nullptr},
      {11, Schema::Stream, "error opening a stable span", "missing stable span 11"},
  };
  for (const Case& c : cases) {
    auto r = ReplicationLeader::lookup_stable_span(l.view, FileId::from_u128(c.id), c.schema);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    if (c.cause) {
      ASSERT_TRUE(r.error().to_error().has_cause());
      EXPECT_EQ(r.error().to_error().cause().message(), c.cause);
    }
  }
  // The file itself gone.
  fs::remove(l.files.path / "one.span");
  // The view still lists span 10, so the lookup gets past the model and fails at the file.
  auto gone = ReplicationLeader::lookup_stable_span(l.view, FileId::from_u128(10), Schema::Stream);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), K::StableSpanOpen);
}

// The index set of stable span `span_id` as a follower's operation names it.
IndexSetSnapshot index_set_of(u128 span_id, u128 index_id) {
  // Only the span's id is filled in; the matching request for 12 and 20 succeeds with the other
  // fields left at their defaults.
  StableSpanSnapshot s;
  s.file_id = FileId::from_u128(span_id);
  return IndexSetSnapshot{FileId::from_u128(index_id), IndexSetSource::stable_span(s)};
}

// Each way an operation names an index set or a column span the leader does not hold is its own
// kind of the peer's fault: none reads as a missing ingest buffer.
TEST(ReplicationFetch, IndexSetAndColumnSpanMismatchesNameTheirKind) {
  Leader l;
  auto ok = ReplicationLeader::check_stable_span_fetch(l.view, index_set_of(12, 20));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->length, 5u);

  using F = ReplicationFetchError::Kind;
  ColumnSpanSnapshot column;
  column.file_id = FileId::from_u128(40);
  struct Case {
    const char* name;
    Result<ReplicationLeader::Source, ReplicationLeaderError> fetched;
    K kind;
    F cause;
    const char* message;
  };
  // The fetches run while this array is built, so all four results exist before the first one is
  // checked.
  const Case cases[] = {
      {"span not held", ReplicationLeader::check_stable_span_fetch(l.view, index_set_of(11, 20)),
       K::IndexSetOpen, F::MissingStableSpan, "missing stable span 11"},
      {"span without an index set",
       ReplicationLeader::check_stable_span_fetch(l.view, index_set_of(10, 20)), K::IndexSetOpen,
       F::NoIndexSet, "the stable span doesn't have an index set"},
      {"another index set",
       ReplicationLeader::check_stable_span_fetch(l.view, index_set_of(12, 21)), K::IndexSetOpen,
       F::IndexSetMismatch, "the fetched index set doesn't match the operation"},
      {"column span not held", ReplicationLeader::check_column_span_fetch(l.view, column),
       K::ColumnSpanOpen, F::MissingColumnSpan, "missing column span 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.fetched);
    EXPECT_EQ(c.fetched.error().kind(), c.kind);
    const Error e = c.fetched.error().to_error();
    ASSERT_TRUE(e.has_cause());
    const Error cause = e.cause();
    EXPECT_EQ(cause.message(), c.message);
    EXPECT_TRUE(cause.is(kReplicationFetchDomain, static_cast<int>(c.cause)));
    // Looks at the whole error rather than just the cause, so a missing ingest buffer may not
    // appear at any level.
    EXPECT_FALSE(e.contains(kReplicationFetchDomain, static_cast<int>(F::MissingIngestBuf)));
    const auto* detail = cause.detail<ReplicationFetchError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->kind(), c.cause);
    EXPECT_EQ(cause.category(), ErrorCategory::kInvalidInput);
  }
}

}  // namespace
}  // namespace oskel::bytes
