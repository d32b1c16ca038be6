/*
 * Feeds records to a document collection's record writer and looks at what it gathers. A test
 * encodes meta values that name a compression choice, gives them to the writer and sets records;
 * accepted ones collect in a pending transaction, which reaches a key-value store only when the
 * test takes and commits it. The refusal tests look at that transaction afterwards, since a
 * refused record must add nothing to it.
 */
#include "oskel/bytes/store/docs/doc_collection_writer.h"

#include <gtest/gtest.h>

#include "codecs_test_support.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/compression/uncompressed.h"

namespace oskel::bytes {
namespace {

using testing::ScratchDir;
using testing::to_string;
using WK = DocumentCollectionWriteError::Kind;

// Uses EXPECT rather than ASSERT because a gtest ASSERT returns without a value and so cannot
// stand in a function that returns one.
std::vector<std::uint8_t> meta_of(const CompressionChoice& choice) {
  FileMetaValues values;
  EXPECT_TRUE(choice.write_meta(values));
  return values.encode();
}

const std::string kDoc = R"({"name":"alpha","tags":["a","b"],"n":42})";

TEST(DocumentCollectionRecordWriter, OpenWriterEncodesAndPutsUnderTheBigEndianId) {
  ScratchDir dir;
  auto store = KeyValueStore::create(dir / "docs.kv");
  ASSERT_TRUE(store) << store.error().full_message();

  DocumentCollectionRecordWriter writer(meta_of(CompressionChoice::uncompressed()), nullptr);
  // The counter is shared beyond this writer, so the test compares a difference and not an
  // absolute value.
  const auto before = doccoll_write_record_set_metric().load();
  const u128 id = make_u128(0x0102030405060708ull, 0x090A0B0C0D0E0F10ull);
  ASSERT_TRUE(writer.check_not_complete());
  ASSERT_TRUE(writer.set_record(id, kDoc));
  EXPECT_EQ(doccoll_write_record_set_metric().load(), before + 1);
  EXPECT_EQ(writer.pending().size(), 1u);

  ASSERT_TRUE(KeyValueStoreTransaction::commit(*store, writer.take_pending()));
  auto reader = store->read();
  ASSERT_TRUE(reader);
  // The high half of the id comes first, so 0x0102...0F10 becomes the bytes 1 to 16. With
  // big-endian keys, byte order is also the numeric order of the ids.
  const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto value = reader->get(StoreKey::from_bytes(key));
  ASSERT_TRUE(value);
  auto text = uncompressed_payload_decode(*value);
  ASSERT_TRUE(text);
  EXPECT_EQ(to_string(*text), kDoc);
}

TEST(DocumentCollectionRecordWriter, CompletedWriterRefusesRecordsAndWritesNothing) {
  auto trainer = std::make_shared<SharedDictionaryTrainer>();
  DocumentCollectionRecordWriter writer(meta_of(CompressionChoice::snappy()), trainer);
  ASSERT_TRUE(writer.set_record(1, kDoc));
  const auto observed = trainer->trainer.observed();
  const auto bytes = writer.pending().bytes();
  const auto before = doccoll_write_record_set_metric().load();

  writer.set_complete();
  // Id 2 is new, so the refusal can only come from completion and not from a repeated id.
  auto refused = writer.set_record(2, kDoc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), WK::AlreadyComplete);
  EXPECT_EQ(refused.error().message(), "the write transaction is already complete");
  EXPECT_EQ(writer.pending().size(), 1u);
  EXPECT_EQ(writer.pending().bytes(), bytes);
  EXPECT_EQ(trainer->trainer.observed(), observed);
  EXPECT_EQ(doccoll_write_record_set_metric().load(), before);

  // Each check gives its own error value; the writer stays as it was.
  auto first = writer.check_not_complete();
  auto second = writer.check_not_complete();
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_NE(&first.error(), &second.error());
  EXPECT_EQ(first.error().debug(), "AlreadyComplete");
  const Error e = second.error().to_error();
  EXPECT_TRUE(e.is(kDocumentCollectionWriteDomain, static_cast<int>(WK::AlreadyComplete)));
  EXPECT_TRUE(writer.complete());
}

TEST(DocumentCollectionRecordWriter, BadCompressionValueIsAMetaReadError) {
  FileMetaValues values;
  ASSERT_TRUE(values.set(kCompressionMetaTag, {9}));  // no such scheme
  // The constructor has no result to report through, so the unusable value surfaces at the first
  // record, with the underlying error as its cause.
  DocumentCollectionRecordWriter writer(values.encode(), nullptr);
  auto r = writer.set_record(1, kDoc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WK::ReadMeta);
  ASSERT_TRUE(r.error().cause());
  EXPECT_EQ(writer.pending().size(), 0u);
}

}  // namespace
}  // namespace oskel::bytes
