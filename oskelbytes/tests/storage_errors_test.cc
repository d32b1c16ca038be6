#include "oskel/bytes/persistent/storage_errors.h"

#include <gtest/gtest.h>

#include "oskel/bytes/persistent/crc_block.h"
#include "oskel/bytes/persistent/key_value_store/error.h"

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

TEST(StorageErrors, KeyValueStoreSentencesCodesAndDetails) {
  using K = KeyValueStoreErrorKind;
  using E = KeyValueStoreError;
  const Error src = Error::generic("inner");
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
  for (const auto& c : cases) {
    EXPECT_TRUE(E::is(c.e, c.kind)) << c.message;
    EXPECT_EQ(c.e.message(), c.message);
    const bool wraps = c.kind != K::kKeyValueStoreDoesNotExist && c.kind != K::kPoisoned &&
                       c.kind != K::kTransactionActive;
    EXPECT_EQ(c.e.has_cause(), wraps) << c.message;
    if (wraps) {
      EXPECT_EQ(c.e.cause(), src);
    }
    const auto* path = c.e.detail<KeyValueStorePath>();
    if (c.path == nullptr) {
      EXPECT_EQ(path, nullptr) << c.message;
    } else {
      ASSERT_NE(path, nullptr) << c.message;
      EXPECT_EQ(path->path, c.path);
    }
  }
  const Error frame = E::invalid_frame(KeyValueFrameError::invalid_ident(9));
  EXPECT_TRUE(E::is(frame, K::kInvalidFrame));
  EXPECT_EQ(frame.message(), "a frame in the key-value store could not be read");
  EXPECT_EQ(frame.cause().message(), "invalid frame identifier: `9`");
  ASSERT_NE(frame.detail<KeyValueFrameError>(), nullptr);
  EXPECT_EQ(frame.detail<KeyValueFrameError>()->found, 9);
}

TEST(StorageErrors, CrcBlockSentencesAndDebugForms) {
  using E = CrcBlockError;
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
    EXPECT_EQ(c.e.to_error().message(), c.message);
    EXPECT_TRUE(c.e.to_error().is(kCrcBlockDomain, static_cast<int>(c.e.kind())));
  }
  const E oob = E::index_out_of_range(10, 20, 15);
  EXPECT_EQ(oob.a(), 10u);
  EXPECT_EQ(oob.b(), 20u);
  EXPECT_EQ(oob.c(), 15u);
  const E mismatch = E::crc_mismatch(7, 8);
  EXPECT_EQ(mismatch.a(), 7u);
  EXPECT_EQ(mismatch.b(), 8u);
  EXPECT_EQ(mismatch.c(), 0u);
}

}  // namespace
}  // namespace oskel::bytes
