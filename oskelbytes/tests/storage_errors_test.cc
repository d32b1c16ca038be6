#include "oskel/bytes/persistent/storage_errors.h"

#include <gtest/gtest.h>

namespace oskel::bytes {
namespace {

TEST(StorageErrors, SentencesOfEveryEnumeration) {
  const Error cause = Error::generic("inner");
  using MK = MetadataError::Kind;
  using SK = StoreFileError::Kind;
  using TK = TickReadError::Kind;
  using RK = DocumentCollectionReadError::Kind;
  using WK = DocumentCollectionWriteError::Kind;
  struct Case {
    std::string got, want;
  } cases[] = {
      {MetadataError(MK::Create, cause).message(), "failed to create a metadata store"},
      {MetadataError(MK::InvalidKey).message(), "a key stored in the metadata is invalid"},
      {MetadataError(MK::Poisoned, cause).message(), "attempt to use a poisoned metadata store"},
      {StoreFileError(SK::IngestBufCreate, cause).message(), "could not create ingest buf"},
      {StoreFileError(SK::DocumentCollectionClose, cause).message(),
       "could not close key-value store"},
      {StoreFileError(SK::Quarantined).message(),
       "the file has been quarantined due to a previously observed corruption"},
      {StoreFileError(SK::SetMeta, cause).message(), "could not set metadata"},
      {TickReadError(TK::BeginReadTick, cause).message(), "error attempting to open a tick to read"},
      {TickReadError(TK::BeginReadSpan, cause).message(), "error attempting to open a tick to read"},
      {TickReadError::invalid_read_range(RangeBound::included(3), RangeBound::excluded(9)).message(),
       "range bounds Included(3)..Excluded(9) are invalid"},
      {TickReadError::invalid_read_range(RangeBound::unbounded(), RangeBound::included(1)).message(),
       "range bounds Unbounded..Included(1) are invalid"},
      {TickReadError(TK::AlreadyComplete).message(), "the read transaction is already complete"},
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
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StorageErrors, DebugFormsAndConversion) {
  EXPECT_EQ(StoreFileError(StoreFileError::Kind::Quarantined).debug(), "Quarantined");
  EXPECT_EQ(MetadataError(MetadataError::Kind::Open, Error::generic("x")).debug(),
            "Open(Error(\"x\"))");
  EXPECT_EQ(TickReadError::invalid_read_range(RangeBound::included(1), RangeBound::unbounded())
                .debug(),
            "InvalidReadRange { start: Included(1), end: Unbounded }");
  EXPECT_EQ(DocumentCollectionWriteError::missing("c").debug(),
            "MissingDocumentCollection { collection_name: \"c\" }");

  Error e = StoreFileError(StoreFileError::Kind::KeyValueStoreOpen, Error::generic("io")).to_error();
  EXPECT_TRUE(e.is(kStoreFileDomain, static_cast<int>(StoreFileError::Kind::KeyValueStoreOpen)));
  EXPECT_EQ(e.message(), "could not open key-value store");
  EXPECT_EQ(e.cause().message(), "io");
  ASSERT_NE(e.detail<StoreFileError>(), nullptr);
  EXPECT_EQ(e.detail<StoreFileError>()->kind(), StoreFileError::Kind::KeyValueStoreOpen);
  EXPECT_FALSE(MetadataError(MetadataError::Kind::InvalidKey).to_error().has_cause());
}

}  // namespace
}  // namespace oskel::bytes
