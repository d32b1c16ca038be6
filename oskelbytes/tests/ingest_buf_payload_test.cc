/*
 * Checks how an ingest block is completed and how the compression scheme is read from a buffer's
 * meta records. Completion takes two calls, commit_page with a kind and then commit; the tests
 * compare the file's last byte and a reader's entries with that kind. The scheme tests pass in
 * their own cache, so they can see when it is filled.
 */
#include <gtest/gtest.h>

#include <span>

#include "codecs_test_support.h"
#include "ingest_buf_test_support.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_payload.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_reader.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ScratchDir;

TEST(IngestBlockCompletion, CompletionKindsNameTheEndMarkers) {
  struct Case {
    std::uint8_t kind;
    std::uint8_t last;
    // Entries a reader finds afterwards; the record's bytes stay in the file either way.
    std::size_t visible;
  } cases[] = {{kIngestBlockCommitted, 0xCC, 1}, {kIngestBlockAborted, 0xAA, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.kind});
    ScratchDir dir;
    const auto path = dir / "k.tick";
    auto buf = IngestBuf::create(path, {});
    ASSERT_TRUE(buf);
    auto block = buf->begin_write();
    ASSERT_TRUE(block);
    ASSERT_TRUE(block->write_record(Bytes{1, 2, 3}, 4));
    {
      IngestBlockCompletion completion(std::move(*block));
      IngestBlockHandle& handle = completion;
      if (c.kind == kIngestBlockAborted) handle.discard_entries();
      ASSERT_TRUE(handle.commit_page(c.kind));
      ASSERT_TRUE(handle.commit());
    }
    const Bytes file = testing::file_bytes(path);
    // The identifier is 8 bytes, the record 21 of header and 3 of payload, and the marker 1: 33.
    ASSERT_EQ(file.size(), 8u + 24u + 1u);
    EXPECT_EQ(file.back(), c.last);
    auto reader = buf->begin_read(nullptr, false);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->state().entries().size(), c.visible);
  }
}

TEST(IngestBlockCompletion, UnknownKindOrSecondCompletionStops) {
  ScratchDir dir;
  auto buf = IngestBuf::create(dir / "u.tick", {});
  ASSERT_TRUE(buf);
  auto block = buf->begin_write();
  ASSERT_TRUE(block);
  ASSERT_TRUE(block->write_record(Bytes{1}, 1));
  EXPECT_THROW((void)block->commit_page(std::uint8_t{1}), Panic);
  // The refused kind left the block open, so it can still be completed once.
  ASSERT_TRUE(block->commit_page(kIngestBlockCommitted));
  EXPECT_THROW((void)block->commit_page(kIngestBlockCommitted), Panic);
  (void)block->commit();
}

TEST(IngestBufPayload, SchemeIsReadOnceAndCachedOnlyWhenReadable) {
  // No compression record: the default scheme, read once and then kept.
  std::optional<CompressionScheme> cached;
  auto first = ingest_buf_payload_decompressor({}, cached);
  ASSERT_TRUE(first);
  ASSERT_TRUE(cached);
  const CompressionScheme kept = *cached;
  auto again = ingest_buf_payload_decompressor({}, cached);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind(), first->kind());
  EXPECT_EQ(*cached, kept);

  // A compression record with an empty value cannot be read: the cache stays empty.
  Bytes meta;
  ASSERT_TRUE(append_meta_record(meta, kCompressionMetaTag, {}));
  std::optional<CompressionScheme> none;
  auto bad = ingest_buf_payload_decompressor(meta, none);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(none);
  // Cut meta records are an error value too.
  Bytes cut;
  ASSERT_TRUE(append_meta_record(cut, kCompressionMetaTag, Bytes{kSchemeSnappy}));
  // Zero bytes would be the valid case of no records, so the cuts start at 1 and stop short of the
  // whole record.
  for (std::size_t n = 1; n < cut.size(); ++n) {
    std::optional<CompressionScheme> c;
    EXPECT_FALSE(ingest_buf_payload_decompressor(std::span(cut).first(n), c)) << n;
  }
}

}  // namespace
}  // namespace oskel::bytes
