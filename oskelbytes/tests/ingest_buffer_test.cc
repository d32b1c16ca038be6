/*
 * Checks how an ingest buffer is created, how its errors read and when it can turn read-only. The
 * creation tests run `IngestBuf::create` in a scratch directory. It builds the shared state around
 * the path and passes it to an initialiser, which returns the file part or an error. `create_file`
 * is the initialiser that makes a real file; one failure case swaps in a lambda that refuses. The
 * last two tests build error values and the shared state directly, without `create`.
 */
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"

#include <gtest/gtest.h>

#include "codecs_test_support.h"
#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/file_writer.h"

namespace oskel::bytes {
namespace {

using testing::ScratchDir;

// A file part that holds the writer of the new file.
struct WriterPart final : IngestBufFilePart {
  explicit WriterPart(FileWriter w) : writer(std::move(w)) {}
  FileWriter writer;
};

// Creates the file (it must not exist yet) and writes its identifier, as the event stream
// storage's initialisation does.
Result<std::unique_ptr<IngestBufFilePart>> create_file(std::shared_ptr<IngestBufShared> shared,
                                                       const FileMetaValues& meta) {
  // `shared` is taken by value and only its path is read, so this reference is gone once the
  // function returns.
  auto writer = FileWriter::create_new(shared->path());
  if (!writer) return fail(writer.error().to_error());
  // The metadata only selects the identifier kind here; its values are not written by this helper.
  const auto kind =
      meta.empty() ? FileIdentifierKind::IngestBuf : FileIdentifierKind::IngestBufWithMeta;
  // The identifier has to be written before the return below moves the writer into the part.
  if (auto w = FileIdentifier::write(kind, *writer); !w) return fail(w.error());
  return std::make_unique<WriterPart>(std::move(*writer));
}

TEST(IngestBufCreate, BuildsTheSharedStateAroundThePath) {
  ScratchDir dir;
  const auto path = dir / "0000000000-01.tick";
  auto buf = IngestBuf::create(path, FileMetaValues{}, create_file);
  ASSERT_TRUE(buf) << buf.error().message();
  EXPECT_EQ(buf->shared->path(), path);
  // The initialiser's reference has been dropped and the file part keeps none, so the buffer is
  // the sole owner.
  EXPECT_EQ(buf->shared.use_count(), 1);
  EXPECT_EQ(buf->shared->active_reads(), 0);
  EXPECT_EQ(buf->shared->active_writes(), 0);
  EXPECT_EQ(buf->shared->committed_blocks(), 0u);
  EXPECT_FALSE(buf->shared->closed());
  ASSERT_NE(buf->file, nullptr);
  // The size is read while the buffer is still alive, so the 8 identifier bytes must already have
  // reached the file system. They do not count as committed blocks.
  EXPECT_EQ(std::filesystem::file_size(path), 8u);
}

TEST(IngestBufCreate, EveryInitialisationFailureIsAWriteErrorNamingThePath) {
  ScratchDir dir;
  // A directory occupies the name, so creating a new file there has to fail.
  std::filesystem::create_directory(dir / "exists.tick");
  struct Case {
    const char* name;
    std::filesystem::path path;
    IngestBuf::Initializer init;
    std::string source_text;
  } cases[] = {
      {"directory does not exist", dir / "no-such-dir" / "a.tick", create_file, ""},
      {"path is taken", dir / "exists.tick", create_file, ""},
      {"initialiser refuses", dir / "b.tick",
       [](std::shared_ptr<IngestBufShared>,
          const FileMetaValues&) -> Result<std::unique_ptr<IngestBufFilePart>> {
         return fail(Error::generic("the buffer already contains a file identifier"));
       },
       "the buffer already contains a file identifier"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A weak pointer leaves the use count alone, so it can watch the shared state without
    // upsetting the count of 2 checked below.
    std::weak_ptr<IngestBufShared> seen;
    auto init = [&](std::shared_ptr<IngestBufShared> shared, const FileMetaValues& meta) {
      seen = shared;
      EXPECT_EQ(shared.use_count(), 2);  // the owner and the initialisation's reference
      return c.init(std::move(shared), meta);
    };
    auto buf = IngestBuf::create(c.path, FileMetaValues{}, init);
    ASSERT_FALSE(buf);
    const IngestBufError& e = buf.error();
    // The kind is Write whatever went wrong; the specific reason is kept in the source.
    EXPECT_EQ(e.kind(), IngestBufError::Kind::Write);
    EXPECT_EQ(e.path(), c.path);
    EXPECT_EQ(e.message(), "ingest buffer " + c.path.string() + " could not be written");
    ASSERT_TRUE(e.source());
    // The source's wording is compared only where the case supplies one; otherwise its presence is
    // enough.
    if (!c.source_text.empty()) {
      EXPECT_EQ(e.source()->message(), c.source_text);
    }
    // Nothing of the buffer remains.
    EXPECT_TRUE(seen.expired());
    // Converting to the general `Error` must keep the kind, as a code in the ingest buffer domain,
    // and carry the source over as the cause.
    const Error as_error = e.to_error();
    EXPECT_TRUE(as_error.is(kIngestBufDomain, static_cast<int>(IngestBufError::Kind::Write)));
    ASSERT_TRUE(as_error.has_cause());
    EXPECT_EQ(as_error.cause(), *e.source());
  }
}

TEST(IngestBufError, SentencesAndDebugForms) {
  const std::filesystem::path p = "/d/7.tick";
  const Error src = Error::generic("sync error");
  struct Case {
    IngestBufError err;
    std::string message, debug;
  } cases[] = {
      {IngestBufError::read(p, src), "ingest buffer /d/7.tick could not be read",
       "Read { path: \"/d/7.tick\", source: Error(\"sync error\") }"},
      {IngestBufError::write(p, src), "ingest buffer /d/7.tick could not be written",
       "Write { path: \"/d/7.tick\", source: Error(\"sync error\") }"},
      {IngestBufError::inspect(p, src), "ingest buffer /d/7.tick could not be inspected",
       "Inspect { path: \"/d/7.tick\", source: Error(\"sync error\") }"},
      {IngestBufError::corrupted(p, "Truncated { offset: 9 }"),
       "ingest buffer /d/7.tick cannot be opened as writable because it is corrupted",
       "IngestBufCorrupted { path: \"/d/7.tick\", corruption: Truncated { offset: 9 } }"},
      {IngestBufError::active_operations(p, 1, 2),
       "attempted to close ingest buffer /d/7.tick with 1 active reads and 2 active writes",
       "ActiveOperations { path: \"/d/7.tick\", active_reads: 1, active_writes: 2 }"},
  };
  // The message leaves the source out while the debug form includes it. The active counts 1 and 2
  // differ, so swapping reads and writes would show.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.message);
    EXPECT_EQ(c.err.debug(), c.debug);
  }
  const IngestBufError open = IngestBufError::open(IoErrorPath(p, Error::generic("gone")));
  EXPECT_EQ(open.message(), "error attempting to open an ingest buffer");
  // `rfind` with position 0 can match only at the start, so this is a prefix test: 0 on a match,
  // `npos` otherwise.
  EXPECT_EQ(open.debug().rfind("Open(IoErrorPath", 0), 0u);
}

// `make_read_only` does not block. While an operation is active it returns an error with the
// counts, and the caller has to try again later.
TEST(IngestBufShared, MakeReadOnlyWaitsForReadsAndWrites) {
  IngestBufShared shared("/d/8.tick");
  shared.begin_read();
  auto r = shared.make_read_only();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().active_reads(), 1);
  EXPECT_EQ(r.error().active_writes(), 0);
  // A refused attempt must leave the state open.
  EXPECT_FALSE(shared.closed());
  shared.end_read();
  EXPECT_TRUE(shared.make_read_only());
  EXPECT_TRUE(shared.closed());
  // Repeating the call on closed state succeeds.
  EXPECT_TRUE(shared.make_read_only());
}

}  // namespace
}  // namespace oskel::bytes
