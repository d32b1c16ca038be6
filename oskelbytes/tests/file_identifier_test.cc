/*
 * Pins down the eight-byte identifiers that open each kind of file, and the ways they are checked
 * and written. In-memory checks compare a buffer with an expected kind and, if given, a list of
 * older accepted kinds. Reading from a file does the same but first writes and syncs the
 * identifier when the file is empty. Failures fall into three kinds, for reading, writing and an
 * unaccepted value, and the I/O tests arm platform faults to reach the first two.
 */
#include "oskel/bytes/persistent/file_identifier.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "codecs_test_support.h"
#include "oskel/std/platform/fault.h"
#include "oskel/std/platform/file.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using K = FileIdentifierKind;

// The bytes are spelled out instead of computed, so a change to the table in the code cannot pass
// unnoticed. Files already written begin with these bytes and would no longer be recognised after
// such a change.
TEST(FileIdentifier, ExactBytesOfEveryKind) {
  struct Case {
    K kind;
    Bytes bytes;
  } cases[] = {
      {K::StoreRoot, {0xc8, 0x10, 0xc8, 0x10, 0xc8, 0x10, 0xc8, 0x10}},
      {K::IngestBuf, {0x6e, 0x19, 0x57, 0x6e, 0x19, 0x57, 0x6e, 0x19}},
      {K::IngestBufWithMeta, {0x62, 0x29, 0x57, 0x62, 0x29, 0x57, 0x6e, 0x29}},
      {K::StableSpan, {0xab, 0x57, 0x1e, 0xab, 0x57, 0x1e, 0xab, 0x57}},
      {K::StableSpanWithMeta, {0xa2, 0x67, 0x1e, 0xab, 0x67, 0x1e, 0xab, 0x67}},
      {K::KeyValueStore, {0x97, 0x4e, 0xa1, 0x97, 0x4e, 0xa1, 0x97, 0x4e}},
      {K::KeyValueStoreWithMeta, {0x92, 0x5e, 0xa1, 0x97, 0x5e, 0xa1, 0x97, 0x5e}},
      {K::IndexSetLegacy, {0x41, 0xde, 0x19, 0xe4, 0x9d, 0x41, 0xde, 0x19}},
      {K::IndexSet, {0x41, 0xde, 0x29, 0xe4, 0x9d, 0x42, 0xde, 0x29}},
      {K::ColumnSpan, {0x10, 0xc0, 0x33, 0x10, 0xc0, 0x33, 0x10, 0xc0}},
  };
  for (const auto& c : cases) {
    auto b = FileIdentifier::bytes(c.kind);
    EXPECT_EQ(Bytes(b.begin(), b.end()), c.bytes) << static_cast<int>(c.kind);
    auto back = FileIdentifier::check_prefix(c.bytes, c.kind);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.kind);
  }
}

TEST(FileIdentifier, FromU64RejectsUnknownValues) {
  auto zero = FileIdentifier::from_u64(0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), FileIdentifierError::Kind::InvalidIdent);
  EXPECT_EQ(zero.error().message(), "invalid file identifier: `0`");
  // The integer is the eight bytes read little-endian: 97 4e a1 97 4e a1 97 4e gives
  // 0x4E97A14E97A14E97.
  EXPECT_EQ(*FileIdentifier::from_u64(0x4E97A14E97A14E97ull), K::KeyValueStore);
}

TEST(FileIdentifier, CheckAcceptsExpectedThenOlderKinds) {
  const K older[] = {K::IngestBuf};
  auto k1 = FileIdentifier::bytes(K::IngestBuf);
  auto r = FileIdentifier::check_prefix(k1, K::IngestBufWithMeta, older);
  ASSERT_TRUE(r.has_value());
  // The answer is the kind found, not the kind expected, so a caller can tell an older file from a
  // current one.
  EXPECT_EQ(*r, K::IngestBuf);

  auto k3 = FileIdentifier::bytes(K::StableSpan);
  auto bad = FileIdentifier::check_prefix(k3, K::IngestBufWithMeta, older);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), FileIdentifierError::Kind::InvalidIdent);
  // A known kind that is not accepted here fails just like an unknown value. The number is
  // 0x57AB1E57AB1E57AB, the stable span bytes ab 57 1e ab 57 1e ab 57 read little-endian.
  EXPECT_EQ(bad.error().value(), 6317176264199133099ull);
  EXPECT_EQ(bad.error().message(), "invalid file identifier: `6317176264199133099`");
  Error e = bad.error().to_error();
  EXPECT_TRUE(e.is(kFileIdentifierDomain));
}

TEST(FileIdentifier, ShortBuffersAndOffsets) {
  auto id = FileIdentifier::bytes(K::ColumnSpan);
  Bytes buf = {1, 2, 3};
  buf.insert(buf.end(), id.begin(), id.end());
  EXPECT_EQ(*FileIdentifier::check_at(buf, 3, K::ColumnSpan), K::ColumnSpan);
  // The buffer holds 3 + 8 = 11 bytes. Offset 4 leaves seven bytes, 11 leaves none, and 12 and
  // 1000 start past the end, where an unchecked length minus offset would wrap round to a huge
  // value.
  for (std::uint64_t offset : {4ull, 11ull, 12ull, 1000ull}) {
    auto r = FileIdentifier::check_at(buf, offset, K::ColumnSpan);
    ASSERT_FALSE(r.has_value()) << offset;
    EXPECT_EQ(r.error().kind(), FileIdentifierError::Kind::Read);
    EXPECT_EQ(r.error().message(), "could not read file identifier");
    EXPECT_EQ(r.error().io().inner.message(), "failed to fill whole buffer");
    EXPECT_EQ(io_error_kind(r.error().io().inner), IoErrorKind::UnexpectedEof);
  }
  Bytes seven(id.begin(), id.begin() + 7);
  EXPECT_FALSE(FileIdentifier::check_prefix(seven, K::ColumnSpan).has_value());
}

// Creates a missing file but keeps the contents of an existing one, which the tests that reopen a
// path depend on.
Result<SyncedFile> open_rw(const std::filesystem::path& p) {
  auto f = platform::File::open(p, platform::OpenMode::kReadWriteCreate);
  if (!f) return fail(f.error());
  return SyncedFile(std::move(*f));
}

TEST(FileIdentifier, ReadExpectInitialisesEmptyFileAndReadsItBack) {
  testing::ScratchDir dir;
  auto path = dir / "root.oskel";
  {
    auto f = open_rw(path);
    ASSERT_TRUE(f.has_value());
    auto r = FileIdentifier::read_expect(*f, K::StoreRoot);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, K::StoreRoot);
    // Zero shows the new identifier was synced before the call returned; otherwise its eight bytes
    // would still be counted.
    EXPECT_EQ(f->unsynced(), 0u);
  }
  EXPECT_EQ(std::filesystem::file_size(path), 8u);
  auto f = open_rw(path);
  ASSERT_TRUE(f.has_value());
  auto again = FileIdentifier::read_expect(*f, K::StoreRoot);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, K::StoreRoot);
  // Still eight bytes: a file that already has its identifier is only read, never given a second
  // one.
  EXPECT_EQ(std::filesystem::file_size(path), 8u);
  // The wrong expectation on the same file is Invalid, carrying the value found.
  auto f2 = open_rw(path);
  auto wrong = FileIdentifier::read_expect(*f2, K::KeyValueStoreWithMeta);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().value(), FileIdentifier::value(K::StoreRoot));
}

TEST(FileIdentifier, ReadExpectOnPartialFileFails) {
  testing::ScratchDir dir;
  auto path = dir / "short";
  // The temporary stream closes at the end of the statement, so all five bytes are in the file
  // before it is opened again. Five is neither empty, which would be initialised, nor the eight
  // needed, so the call must fail and leave the file alone.
  std::ofstream(path) << "abcde";
  auto f = open_rw(path);
  ASSERT_TRUE(f.has_value());
  auto r = FileIdentifier::read_expect(*f, K::StoreRoot);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), FileIdentifierError::Kind::Read);
  EXPECT_EQ(r.error().io().inner.message(), "insufficient data to read a file identifier");
  EXPECT_EQ(std::filesystem::file_size(path), 5u);
}

TEST(FileIdentifier, ReadExpectReportsWriteAndSyncFailures) {
  testing::ScratchDir dir;
  for (auto op : {platform::FaultOp::kWrite, platform::FaultOp::kSync}) {
    auto path = dir / (op == platform::FaultOp::kWrite ? "w" : "s");
    auto f = open_rw(path);
    ASSERT_TRUE(f.has_value());
    // Armed only after the open, so the fault meets the identifier's own write or sync. The second
    // argument says which matching operation fails, here the first. A failed sync is reported as a
    // write failure too.
    platform::ScopedFault fault(op, 1, EIO);
    auto r = FileIdentifier::read_expect(*f, K::IngestBuf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), FileIdentifierError::Kind::Write);
    EXPECT_EQ(r.error().message(), "could not write file identifier");
  }
}

TEST(FileIdentifier, ReadFailureIsReadError) {
  testing::ScratchDir dir;
  auto f = open_rw(dir / "r");
  ASSERT_TRUE(f.has_value());
  // The file is empty, but a failed read must not pass for an empty file and lead to
  // initialisation.
  platform::ScopedFault fault(platform::FaultOp::kRead, 1, EIO);
  auto r = FileIdentifier::read_expect(*f, K::StoreRoot);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), FileIdentifierError::Kind::Read);
  EXPECT_EQ(io_error_os_code(r.error().io().inner), EIO);
  Error e = r.error().to_error();
  EXPECT_EQ(e.message(), "could not read file identifier");
  EXPECT_TRUE(e.has_cause());
}

TEST(FileIdentifier, WriteThroughFileWriterReportsFailures) {
  testing::ScratchDir dir;
  auto w = FileWriter::create_new(dir / "idx");
  ASSERT_TRUE(w.has_value());
  {
    platform::ScopedFault fault(platform::FaultOp::kSync, 1, EIO);
    // Through a FileWriter the failure is the writer's own path-bearing error, not an identifier
    // error.
    auto r = FileIdentifier::write(K::IndexSet, *w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "I/O error at path: " + (dir / "idx").string());
  }
  EXPECT_TRUE(w->flush().has_value());  // the failed sync is retried by the next flush
}

TEST(FileIdentifier, WriteThroughFileWriterSyncs) {
  testing::ScratchDir dir;
  auto w = FileWriter::create_new(dir / "idx");
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(FileIdentifier::write(K::IndexSet, *w).has_value());
  EXPECT_EQ(w->unsynced(), 0u);
  std::ifstream in(dir / "idx", std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(in)), {});
  auto want = FileIdentifier::bytes(K::IndexSet);
  EXPECT_EQ(got, Bytes(want.begin(), want.end()));
}

}  // namespace
}  // namespace oskel::bytes
