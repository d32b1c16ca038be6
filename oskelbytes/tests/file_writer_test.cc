/*
 * Covers the file writer, its buffered wrapper, path-carrying I/O errors and the guard that
 * removes a file once. The writer counts bytes written since the last successful sync, and a flush
 * syncs only when that count is not zero. The buffered wrapper holds small appends in memory and
 * hands them to the writer when room runs out or on a flush. Faults armed on the platform layer
 * make writes and syncs fail on demand, and the count of fired faults shows whether an operation
 * was attempted at all.
 */
#include "oskel/bytes/persistent/file_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "codecs_test_support.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/fault.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(FileWriter, CountsUnsyncedBytesAndSyncsOnlyWhenNeeded) {
  testing::ScratchDir dir;
  auto w = FileWriter::create_new(dir / "f");
  ASSERT_TRUE(w.has_value());
  const auto syncs_before = platform::fired_fault_count(platform::FaultOp::kSync);
  {
    // A flush with nothing written issues no sync: an armed sync fault would fire otherwise.
    platform::ScopedFault fault(platform::FaultOp::kSync, 1, EIO);
    ASSERT_TRUE(w->flush().has_value());
    // An empty write must leave the count at zero, or the flush after it would sync and meet the
    // armed fault.
    ASSERT_TRUE(w->write_all(std::string_view()).has_value());
    EXPECT_EQ(w->unsynced(), 0u);
    ASSERT_TRUE(w->flush().has_value());
  }
  EXPECT_EQ(platform::fired_fault_count(platform::FaultOp::kSync), syncs_before);

  ASSERT_TRUE(w->write_all(std::string_view("hello ")).has_value());
  auto n = w->write(testing::to_bytes("world"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 5u);
  // Both ways of writing add to the same count: 6 for "hello " and 5 for "world".
  EXPECT_EQ(w->unsynced(), 11u);
  ASSERT_TRUE(w->flush_reporting_path().has_value());
  EXPECT_EQ(w->unsynced(), 0u);
  EXPECT_EQ(read_file(dir / "f"), "hello world");
}

TEST(FileWriter, FailedSyncKeepsCountAndCanBeRetried) {
  testing::ScratchDir dir;
  auto w = FileWriter::create_new(dir / "f");
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->write_all(std::string_view("abc")).has_value());
  {
    platform::ScopedFault fault(platform::FaultOp::kSync, 1, EIO);
    auto r = w->flush_reporting_path();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().path, dir / "f");
    EXPECT_EQ(r.error().display(), "I/O error at path: " + (dir / "f").string());
  }
  // The count has to survive the failure. Were it cleared, the next flush would see nothing to do
  // and report success for bytes that were never synced.
  EXPECT_EQ(w->unsynced(), 3u);
  ASSERT_TRUE(w->flush().has_value());
  EXPECT_EQ(w->unsynced(), 0u);
}

TEST(FileWriter, WriteFailureNamesThePath) {
  testing::ScratchDir dir;
  auto w = FileWriter::create_new(dir / "f");
  ASSERT_TRUE(w.has_value());
  platform::ScopedFault fault(platform::FaultOp::kWrite, 1, ENOSPC);
  auto r = w->write_all(std::string_view("abc"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().path, dir / "f");
  // The plain form keeps the kind and takes the display text as its message.
  Error plain = r.error().into_io_error();
  EXPECT_EQ(io_error_kind(plain), IoErrorKind::StorageFull);
  EXPECT_EQ(plain.message(), "I/O error at path: " + (dir / "f").string());
  EXPECT_FALSE(plain.has_cause());
  // Taking the plain form did not use up the error: the full form made from it afterwards still
  // has the underlying failure as its cause.
  Error full = r.error().to_error();
  EXPECT_TRUE(full.has_cause());
}

// Each step: the bytes appended, then how many bytes the file and the buffer hold.
TEST(BufferedFileWriter, GathersSmallWritesAndPassesLargeOnesStraightThrough) {
  testing::ScratchDir dir;
  auto w = FileWriter::create_new(dir / "f");
  ASSERT_TRUE(w.has_value());
  // With a capacity of 8, "abc" and "defgh" fill the buffer and stay there until "i" pushes those
  // 8 bytes out. The ten-byte step then writes the held "i" and its own bytes, so the file has 8 +
  // 1 + 10 = 19. Sending the held byte first is what keeps the bytes in order.
  BufferedFileWriter b(std::move(*w), 8);
  struct Step {
    std::string_view bytes;
    std::size_t in_file;
    std::size_t buffered;
  } steps[] = {
      {"abc", 0, 3},          // fits
      {"defgh", 0, 8},        // fills the buffer exactly
      {"i", 8, 1},            // no room: the buffer goes out first
      {"jklmnopqrs", 19, 0},  // not shorter than the capacity: out, then straight to the file
      {"tuvwxyz", 19, 7},
  };
  std::string all;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.bytes);
    ASSERT_TRUE(b.append(testing::to_bytes(s.bytes)).has_value());
    all += s.bytes;
    // Read through a separate stream, so it sees only what has left the buffer.
    EXPECT_EQ(read_file(dir / "f"), all.substr(0, s.in_file));
    EXPECT_EQ(b.buffered(), s.buffered);
  }
  ASSERT_TRUE(b.flush_reporting_path().has_value());
  EXPECT_EQ(b.buffered(), 0u);
  EXPECT_EQ(b.writer().unsynced(), 0u);
  EXPECT_EQ(read_file(dir / "f"), all);
}

// A buffered byte that cannot be written is never lost silently: the failure comes back from
// the call that writes the buffer out, naming the file, and a sync is not attempted after it.
TEST(BufferedFileWriter, AFailedWriteOutIsReportedWithThePath) {
  struct Case {
    const char* name;
    bool by_flush;
  } cases[] = {{"append", false}, {"flush", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    auto w = FileWriter::create_new(dir / "f");
    ASSERT_TRUE(w.has_value());
    BufferedFileWriter b(std::move(*w), 16);
    // Ten of the 16 bytes are taken, so another ten do not fit and the append case must write the
    // buffer out, just as a flush does.
    ASSERT_TRUE(b.append(testing::to_bytes("0123456789")).has_value());
    const auto syncs = platform::fired_fault_count(platform::FaultOp::kSync);
    platform::ScopedFault write_fault(platform::FaultOp::kWrite, 1, ENOSPC);
    // Armed to catch a sync after the failed write: an attempt would raise the fired count
    // compared below.
    platform::ScopedFault sync_fault(platform::FaultOp::kSync, 1, EIO);
    auto r = c.by_flush ? b.flush_reporting_path() : b.append(testing::to_bytes("0123456789"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().path, dir / "f");
    EXPECT_EQ(io_error_kind(r.error().into_io_error()), IoErrorKind::StorageFull);
    EXPECT_EQ(platform::fired_fault_count(platform::FaultOp::kSync), syncs);
  }
}

TEST(FileWriter, IoErrorPathDisplay) {
  // The display text names the path if there is one, and never the inner message "gone".
  IoErrorPath none(io_error(IoErrorKind::NotFound, "gone"));
  EXPECT_EQ(none.display(), "I/O error");
  IoErrorPath with("/x/y", io_error(IoErrorKind::NotFound, "gone"));
  EXPECT_EQ(with.display(), "I/O error at path: /x/y");
  EXPECT_EQ(io_error_kind(with.into_io_error()), IoErrorKind::NotFound);
}

TEST(FileWriter, CreateNewRefusesExistingFile) {
  testing::ScratchDir dir;
  std::ofstream(dir / "f") << "x";
  auto w = FileWriter::create_new(dir / "f");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(io_error_kind(w.error().inner), IoErrorKind::AlreadyExists);
  EXPECT_EQ(w.error().path, dir / "f");
}

TEST(RemoveFile, ReportsPathOfMissingFile) {
  testing::ScratchDir dir;
  // The removal is given its path by with_path, so the error can name the file while the inner
  // error keeps its kind.
  auto r = with_path(platform::remove_file(dir / "missing"), dir / "missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().path, dir / "missing");
  EXPECT_EQ(io_error_kind(r.error().inner), IoErrorKind::NotFound);
  EXPECT_EQ(io_error_kind(r.error().into_io_error()), IoErrorKind::NotFound);
  std::ofstream(dir / "here") << "x";
  EXPECT_TRUE(platform::remove_file(dir / "here").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "here"));
}

TEST(RemoveFile, DiscardGuardRunsAtMostOnce) {
  testing::ScratchDir dir;
  FileDiscardGuard missing(dir / "gone");
  missing.remove_file_once();  // nothing there: no failure
  // A missing file also uses up the guard; what counts is that the removal was tried, not that a
  // file was there.
  EXPECT_TRUE(missing.done());
  std::ofstream(dir / "gone") << "back";
  missing.remove_file_once();  // already done: the reappeared file stays
  EXPECT_TRUE(std::filesystem::exists(dir / "gone"));

  // Being done belongs to the guard and not to the path, so a new guard for the same path removes
  // the file.
  FileDiscardGuard present(dir / "gone");
  present.remove_file_once();
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));

  // A guard that was never given a path panics when run instead of quietly doing nothing.
  FileDiscardGuard unset;
  auto r = catch_panic([&] { unset.remove_file_once(); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "reading uninitialized cell");
}

}  // namespace
}  // namespace oskel::bytes
