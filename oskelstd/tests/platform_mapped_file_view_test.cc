// Mapped views of whole files and of prefixes, shared views, and the path-carrying errors of the
// path operations that store files go through.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "oskel/std/platform/fault.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/platform/mapped_region.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::platform {
namespace {

namespace stdfs = std::filesystem;

// Gives each test its own directory under the system's temporary path, with helpers for making
// files of known content.
class MappedFileViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the path is held in a std::string whose
    // buffer can be written.
    std::string tmpl = (stdfs::temp_directory_path() / "oskel-mapped-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload reports a failed cleanup there instead of throwing out of TearDown.
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  // The handle is closed on return, so tests map a finished file through opens of their own.
  stdfs::path write(const std::string& name, const std::string& content) {
    stdfs::path p = dir_ / name;
    auto f = File::open(p, OpenMode::kCreateOrTruncate);
    EXPECT_TRUE(f.has_value());
    EXPECT_TRUE(f->write_all(content).has_value());
    return p;
  }
  // Bytes 0..n-1 of a recognisable pattern.
  static std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The i / 251 term breaks the plain 26-letter cycle. Bytes 4096 apart differ by 20 + 16 or 17
    // steps, that is 10 or 11 modulo 26, so a view that is one such page off cannot match.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
  }

  stdfs::path dir_;
};

TEST_F(MappedFileViewTest, MapsRangesAtAnyOffsetAndPointsAtTheFirstRequestedByte) {
  // The system maps files only from offsets that are multiples of this value, so the cases are
  // written relative to it.
  const std::uint64_t g = allocation_granularity();
  // The 123 extra bytes make the last unit a partial one.
  const std::string content = pattern(3 * g + 123);
  auto path = write("data", content);
  auto file = File::open(path, OpenMode::kRead);
  ASSERT_TRUE(file.has_value());

  struct Case {
    std::uint64_t offset, length;
  };
  // Covers an unaligned start, two bytes across a boundary (g - 1), one aligned unit, a long
  // unaligned range and the last byte of the file. The two zero-length ranges, one of them exactly
  // at the end, must give empty views and not errors.
  const std::vector<Case> cases = {
      {0, content.size()}, {1, 10},          {g - 1, 2}, {g, g},
      {g + 17, g + 100},   {3 * g + 122, 1}, {2 * g, 0}, {content.size(), 0},
  };
  for (const Case& c : cases) {
    auto view = MappedRegion::map(*file, c.offset, c.length);
    ASSERT_TRUE(view.has_value()) << c.offset << "+" << c.length << ": "
                                  << view.error().full_message();
    EXPECT_EQ(view->size(), c.length);
    EXPECT_EQ(view->chars(), std::string_view(content).substr(c.offset, c.length))
        << c.offset << "+" << c.length;
  }
  // The view outlives the descriptor it was made from.
  auto view = MappedRegion::map(*file, g + 5, 50);
  ASSERT_TRUE(file->close().has_value());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->chars(), std::string_view(content).substr(g + 5, 50));
}

TEST_F(MappedFileViewTest, RangesPastTheEndAreErrorsNeverFaults) {
  const std::uint64_t g = allocation_granularity();
  auto path = write("short", pattern(100));
  auto empty = write("empty", "");
  auto file = File::open(path, OpenMode::kRead);
  auto efile = File::open(empty, OpenMode::kRead);
  // Both opens must have succeeded before the table below takes pointers to the File objects
  // inside them.
  ASSERT_TRUE(file && efile);

  struct Case {
    const File* f;
    std::uint64_t offset, length;
  };
  // The file has 100 bytes, so 0+101 and 99+2 miss by one, and 100+1 starts at the end. In the
  // last two rows offset plus length wraps, to 1 and to 0, and a bounds check on the plain sum
  // would let them through.
  const std::vector<Case> cases = {
      {&*file, 0, 101}, {&*file, 100, 1}, {&*file, 99, 2},    {&*file, g, 1},
      {&*file, 50, g},  {&*efile, 0, 1},  {&*file, ~0ull, 2}, {&*file, 1, ~0ull},
  };
  for (const Case& c : cases) {
    auto view = MappedRegion::map(*c.f, c.offset, c.length);
    ASSERT_FALSE(view.has_value()) << c.offset << "+" << c.length;
    // Any of the three codes will do: what matters is that the range is refused when mapping,
    // since touching mapped pages beyond the end of a file raises a signal.
    EXPECT_TRUE(is_os_error(view.error(), kUnexpectedEof) ||
                os_error_code(view.error()) == EINVAL || os_error_code(view.error()) == EOVERFLOW)
        << view.error().full_message();
  }
}

TEST_F(MappedFileViewTest, PrefixesOfShortAndEmptyFiles) {
  auto path = write("f", pattern(4096 + 10));
  auto empty = write("empty", "");

  auto exact = MappedRegion::map_file_prefix(path, 4096 + 10);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->chars(), pattern(4096 + 10));

  auto shorter = MappedRegion::map_file_prefix(path, 7);
  ASSERT_TRUE(shorter.has_value());
  EXPECT_EQ(shorter->chars(), pattern(7));

  // One byte more than the file holds is an error; the prefix is never quietly shortened.
  auto longer = MappedRegion::map_file_prefix(path, 4096 + 11);
  ASSERT_FALSE(longer.has_value());
  EXPECT_TRUE(longer.error().is(kPlatformDomain, kUnexpectedEof)) << longer.error().full_message();

  // Asking for nothing from an empty file is a valid empty view, although the system's own mapping
  // call rejects a length of 0.
  auto empty_prefix = MappedRegion::map_file_prefix(empty, 0);
  ASSERT_TRUE(empty_prefix.has_value());
  EXPECT_TRUE(empty_prefix->empty());
  EXPECT_TRUE(empty_prefix->bytes().empty());

  auto past_empty = MappedRegion::map_file_prefix(empty, 1);
  ASSERT_FALSE(past_empty.has_value());
  EXPECT_TRUE(past_empty.error().is(kPlatformDomain, kUnexpectedEof));

  // Even a length of 0 needs the file to exist.
  auto missing = MappedRegion::map_file_prefix(dir_ / "missing", 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_os_error(missing.error(), ENOENT));
}

TEST_F(MappedFileViewTest, WholeFileMappingCarriesThePathOnFailure) {
  auto path = write("whole", pattern(10000));
  auto view = MappedRegion::map_file(path);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->chars(), pattern(10000));

  auto empty = MappedRegion::map_file(write("empty", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const stdfs::path missing = dir_ / "nope";
  auto err = MappedRegion::map_file(missing);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().path, missing);
  EXPECT_EQ(err.error().os_code(), ENOENT);
  // map_file fails with the path-carrying type; this conversion to Error must keep the path as a
  // detail and put it at the front of the message.
  Error e = err.error();
  EXPECT_TRUE(e.is(kIoErrorPathDomain));
  ASSERT_NE(e.detail<PathErrorDetail>(), nullptr);
  EXPECT_EQ(e.detail<PathErrorDetail>()->path, missing);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(e.message().rfind(missing.string() + ": ", 0), 0u) << e.message();
  EXPECT_TRUE(is_os_error(e, ENOENT));

  // A mapping fault injected under the file layer is reported, with the path.
  ScopedFault fault(FaultOp::kMap, 1, ENOMEM, "whole");
  // The same path was mapped successfully at the top of the test, so ENOMEM here can come only
  // from the fault.
  auto injected = MappedRegion::map_file(path);
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().path, path);
  EXPECT_EQ(injected.error().os_code(), ENOMEM);
}

TEST_F(MappedFileViewTest, SharedViewStaysReadableAfterTheFileIsRemoved) {
  auto path = write("shared", pattern(5000));
  auto view = MappedRegion::map_file(path);
  ASSERT_TRUE(view.has_value());
  // The view is moved from here; afterwards the mapping is owned jointly by the copies of
  // `shared`.
  SharedMappedRegion shared = std::move(*view).into_shared();
  // Removing the name does not free the data: a mapping keeps the file's contents alive until it
  // is unmapped.
  ASSERT_TRUE(remove_file(path).has_value());

  std::vector<std::thread> readers;
  // One int per thread lets each write its own element without a lock. A vector<bool> would pack
  // the flags into shared bytes and make those writes race.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each closure holds its own copy of the shared owner, while `ok` is captured by reference and
    // has to outlive the joins below.
    readers.emplace_back([holder = shared, &ok, t] { ok[t] = holder->chars() == pattern(5000); });
  }
  // Drops the test's own reference, possibly while readers are still running, so that only their
  // copies keep the mapping in place.
  shared.reset();
  // The results may be read only after the joins, which order the threads' writes before the
  // checks.
  for (auto& r : readers) r.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(ok[t]) << t;
}

TEST_F(MappedFileViewTest, FileHelpersReportThePath) {
  auto path = write("meta", pattern(321));
  auto m = with_path(stat_path(path), path);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size, 321u);
  EXPECT_EQ(file_size_if_present(path), 321u);

  // A missing file and one that cannot be reached (a path under a regular file) both give none.
  EXPECT_EQ(file_size_if_present(dir_ / "missing"), std::nullopt);
  // The size helper hides the reason, while stat_path on the same path below reports it as
  // ENOTDIR.
  EXPECT_EQ(file_size_if_present(path / "below"), std::nullopt);
  auto bad = with_path(stat_path(path / "below"), path / "below");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().path, path / "below");
  EXPECT_EQ(bad.error().os_code(), ENOTDIR);

  EXPECT_TRUE(with_path(sync_file_by_path(path), path).has_value());
  // Syncing must not create the missing file; it fails with ENOENT, and with_path adds the path
  // that was passed beside it.
  auto sync_missing = with_path(sync_file_by_path(dir_ / "missing"), dir_ / "missing");
  ASSERT_FALSE(sync_missing.has_value());
  EXPECT_EQ(sync_missing.error().path, dir_ / "missing");
  EXPECT_EQ(sync_missing.error().os_code(), ENOENT);

  EXPECT_TRUE(remove_file(path).has_value());
  EXPECT_FALSE(stdfs::exists(path));
  auto again = with_path(remove_file(path), path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().path, path);
  EXPECT_EQ(again.error().os_code(), ENOENT);
}

TEST_F(MappedFileViewTest, ExclusiveLockFailsAtOnceForASecondOpen) {
  auto path = write("lock", "x");
  auto a = File::open(path, OpenMode::kReadWrite);
  auto b = File::open(path, OpenMode::kReadWrite);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->try_lock_exclusive().has_value());
  auto second = b->try_lock_exclusive();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(is_lock_conflict(second.error()));
  // Closing is enough to release the lock, without a call to unlock first.
  ASSERT_TRUE(a->close().has_value());
  EXPECT_TRUE(b->try_lock_exclusive().has_value());
}

}  // namespace
}  // namespace oskel::platform
