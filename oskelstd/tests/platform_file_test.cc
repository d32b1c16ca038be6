#include "oskel/std/platform/file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::platform {
namespace {

// googletest builds a new fixture object for each test, so every test works in its own empty
// directory and can reuse plain names such as "data". FileTest and LockTest are both aliases of
// this one class.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/oskel_platform_file_XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an unset
    // dir_.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// Opens the file afresh, so reading starts at the first byte wherever another handle stands. It
// uses EXPECT because googletest's fatal assertions compile only in functions that return void.
std::string slurp(const std::string& p) {
  auto f = File::open(p, OpenMode::kRead);
  EXPECT_TRUE(f.has_value());
  auto text = f->read_all();
  EXPECT_TRUE(text.has_value());
  return *text;
}

using FileTest = TempDir;

TEST_F(FileTest, OpenModesOnMissingAndExistingFiles) {
  // Each errno field counts only when its matching ok flag is false. A null existing_after skips
  // the write step: kRead gives no way to write, and kCreateNew does not open an existing file at
  // all.
  struct Case {
    OpenMode mode;
    bool on_missing_ok;
    int missing_errno;
    bool on_existing_ok;
    int existing_errno;
    const char* existing_after;  // contents of an existing "old" file after open + write "new"
  };
  // The second write has the same length as the first, so kReadWrite, which overwrites from offset
  // 0, ends with "new" just as truncation does. Only kAppend keeps the old bytes and gives
  // "oldnew".
  const Case cases[] = {
      {OpenMode::kRead, false, ENOENT, true, 0, nullptr},
      {OpenMode::kReadWrite, false, ENOENT, true, 0, "new"},
      {OpenMode::kReadWriteCreate, true, 0, true, 0, "new"},
      {OpenMode::kCreateNew, true, 0, false, EEXIST, nullptr},
      {OpenMode::kCreateOrTruncate, true, 0, true, 0, "new"},
      {OpenMode::kAppend, true, 0, true, 0, "oldnew"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    // The index keeps the names apart: four of the modes create the missing file, and a shared
    // name would make it exist for the next case.
    const std::string missing = path("missing" + std::to_string(i));
    auto m = File::open(missing, c.mode);
    EXPECT_EQ(m.has_value(), c.on_missing_ok);
    if (!m) {
      EXPECT_TRUE(is_os_error(m.error(), c.missing_errno));
      EXPECT_EQ(os_error_code(m.error()), c.missing_errno);
    }
    const std::string existing = path("existing" + std::to_string(i));
    {
      // The inner scope ends this handle before the mode under test opens the file, so the bytes
      // "old" are in place and no other open is involved.
      auto f = File::open(existing, OpenMode::kCreateNew);
      ASSERT_TRUE(f.has_value());
      ASSERT_TRUE(f->write_all(std::string_view("old")).has_value());
    }
    auto e = File::open(existing, c.mode);
    EXPECT_EQ(e.has_value(), c.on_existing_ok);
    if (!e) {
      EXPECT_TRUE(is_os_error(e.error(), c.existing_errno));
    }
    if (e && c.existing_after) {
      ASSERT_TRUE(e->write_all(std::string_view("new")).has_value());
      ASSERT_TRUE(e->close().has_value());
      EXPECT_EQ(slurp(existing), c.existing_after);
    }
    ++i;
  }
}

TEST_F(FileTest, ErrorNamesOperationPathAndReason) {
  const std::string p = path("nope");
  auto f = File::open(p, OpenMode::kRead);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().is(kPlatformDomain, ENOENT));
  // The text is built from the operation, the quoted path, the system's reason and the number;
  // ENOENT is 2.
  EXPECT_EQ(f.error().message(), "open \"" + p + "\": No such file or directory (os error 2)");
  const auto* d = f.error().detail<OsErrorDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, ENOENT);
  EXPECT_EQ(d->operation, "open");
  EXPECT_EQ(d->path, p);
  // Still found through a wrapping layer.
  ErrorDomain outer{"outer", ErrorCategory::kInternal};
  // The outer error has its own domain and code 1, so both helpers must look down the chain of
  // causes to find ENOENT.
  Error wrapped = Error::wrap(outer, 1, "could not open the store", f.error());
  EXPECT_TRUE(is_os_error(wrapped, ENOENT));
  EXPECT_EQ(os_error_code(wrapped), ENOENT);
}

// A file made without a name leaves nothing in its directory until it is named; named, it holds
// what was written and keeps its descriptor; a name that exists is refused and leaves the file
// unnamed; never named, it is gone with its descriptor.
TEST_F(FileTest, AnUnnamedFileAppearsOnlyWhenNamed) {
  auto made = File::create_unnamed(dir_);
  ASSERT_TRUE(made) << made.error().message();
  // There are two layers: an error in the outer one is a failure, while an empty inner one means
  // the file system offers no such files. Only the second may skip the test.
  if (!*made) GTEST_SKIP() << "no unnamed files on this file system";
  File f = std::move(**made);
  ASSERT_TRUE(f.write_all(std::string_view("copied bytes")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
    // so "x" is on file before link_as meets the name.
    std::ofstream(path("taken")) << "x";
  }
  auto taken = f.link_as(path("taken"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(kPlatformDomain, EEXIST)) << taken.error().message();
  EXPECT_EQ(slurp(path("taken")), "x");
  ASSERT_TRUE(f.link_as(path("named"))) << "the refusal leaves the file to be named";
  EXPECT_EQ(f.path(), path("named"));
  EXPECT_EQ(slurp(path("named")), "copied bytes");
  // Naming the file does not disturb the open handle: its position is still 12, after "copied
  // bytes", so this text lands at the end.
  ASSERT_TRUE(f.write_all(std::string_view(", more")));
  ASSERT_TRUE(f.close());
  EXPECT_EQ(slurp(path("named")), "copied bytes, more");

  auto dropped = File::create_unnamed(dir_);
  ASSERT_TRUE(dropped && *dropped);
  ASSERT_TRUE((*dropped)->write_all(std::string_view("lost")));
  // Resets the inner optional, which destroys the File and with it the last hold on the nameless
  // data.
  dropped->reset();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    names.push_back(e.path().filename().string());
  }
  // directory_iterator gives entries in no fixed order, so the names are sorted before the
  // comparison. Exactly two names prove that the dropped file left none.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"named", "taken"}));

  auto missing = File::create_unnamed(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kPlatformDomain, ENOENT));
}

TEST_F(FileTest, PositionedWritesAndReads) {
  auto f = File::open(path("data"), OpenMode::kCreateNew);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->write_all_at(std::string_view("hello world"), 0).has_value());
  ASSERT_TRUE(f->write_all_at(std::string_view("WORLD"), 6).has_value());
  // Writing past the end leaves a hole of zeros.
  ASSERT_TRUE(f->write_all_at(std::string_view("!"), 13).has_value());
  // The one byte at offset 13 makes the size 14. The text ended at 11, so bytes 11 and 12 are the
  // hole.
  EXPECT_EQ(f->size().value(), 14u);

  std::vector<std::byte> buf(5);
  // The buffer's size is the length asked for, here 5 bytes from offset 6.
  ASSERT_EQ(f->read_at(buf, 6).value(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 5), "WORLD");
  // A read running into the end returns what there is.
  EXPECT_EQ(f->read_at(buf, 12).value(), 2u);
  // Starting wholly past the end is a count of 0, not an error.
  EXPECT_EQ(f->read_at(buf, 100).value(), 0u);
  // The exact form refuses it.
  auto exact = f->read_exact_at(buf, 12);
  // Only 2 of the 5 bytes exist from offset 12, and read_exact_at reports that as an error instead
  // of a short count.
  ASSERT_FALSE(exact.has_value());
  EXPECT_TRUE(is_os_error(exact.error(), kUnexpectedEof));
  // This is the boundary that must still pass: 9 + 5 = 14, exactly the size.
  EXPECT_TRUE(f->read_exact_at(buf, 9).has_value());

  ASSERT_TRUE(f->sync_data().has_value());
  ASSERT_TRUE(f->sync().has_value());
  ASSERT_TRUE(f->set_length(5).has_value());
  EXPECT_EQ(f->size().value(), 5u);
  EXPECT_EQ(f->read_all().value(), "hello");
  // Growing from 5 back to 7 must expose zeros, not the " W" that stood there before the cut.
  ASSERT_TRUE(f->set_length(7).has_value());
  // The explicit length 7 keeps the two NULs, at which a plain literal conversion would stop. This
  // second read_all again starts at the first byte, so the earlier one used nothing up.
  EXPECT_EQ(f->read_all().value(), std::string("hello\0\0", 7));
}

TEST_F(FileTest, SequentialWritesAndReads) {
  auto f = File::open(path("seq"), OpenMode::kCreateNew);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->write_all(std::string_view("abc")).has_value());
  // An empty write is a success that moves nothing; the "bcde" read below would show a gap
  // otherwise.
  ASSERT_TRUE(f->write_all(std::string_view("")).has_value());
  const std::vector<std::uint8_t> more = {'d', 'e'};
  ASSERT_TRUE(f->write_all(std::span<const std::uint8_t>(more)).has_value());
  ASSERT_EQ(f->seek(1).value(), 1u);
  std::vector<std::byte> buf(10);
  // Five bytes were written and the position is 1, so a request for 10 returns the 4 that remain.
  EXPECT_EQ(f->read(buf).value(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 4), "bcde");
}

TEST_F(FileTest, ClosedFileAndMovedFrom) {
  auto f = File::open(path("c"), OpenMode::kCreateNew);
  ASSERT_TRUE(f.has_value());
  File g = std::move(*f);
  // The result object still holds a File after the move, but that File no longer owns a
  // descriptor, so asking it is_open is valid.
  EXPECT_FALSE(f->is_open());
  EXPECT_TRUE(g.is_open());
  EXPECT_TRUE(g.close().has_value());
  EXPECT_TRUE(g.close().has_value());  // second close does nothing
  auto w = g.write_all(std::string_view("x"));
  ASSERT_FALSE(w.has_value());
  // Writing through a closed File comes back as an EBADF error value.
  EXPECT_TRUE(is_os_error(w.error(), EBADF));
}

// ---- The store lock ----

using LockTest = TempDir;

TEST_F(LockTest, SecondLockFailsInSameProcessAndSucceedsAfterRelease) {
  const std::string p = path("store.oskel");
  // Two separate opens are needed, as each has its own lock ownership; that is what lets them
  // conflict inside one process.
  auto a = File::open(p, OpenMode::kReadWriteCreate);
  auto b = File::open(p, OpenMode::kReadWriteCreate);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(a->try_lock_exclusive().has_value());
  auto second = b->try_lock_exclusive();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(is_lock_conflict(second.error()));
  EXPECT_TRUE(is_os_error(second.error(), EAGAIN));

  // Closing some other descriptor of the file does not drop the lock (unlike classic locks).
  {
    auto c = File::open(p, OpenMode::kRead);
    ASSERT_TRUE(c.has_value());
  }
  // Still refused after `c` has come and gone, which shows that `a` kept its lock.
  EXPECT_FALSE(b->try_lock_exclusive().has_value());

  ASSERT_TRUE(a->unlock().has_value());
  ASSERT_TRUE(b->try_lock_exclusive().has_value());
  // The roles have swapped: `b` now holds the lock and the former holder is refused like anyone
  // else.
  EXPECT_FALSE(a->try_lock_exclusive().has_value());

  // Closing the holder releases it.
  ASSERT_TRUE(b->close().has_value());
  EXPECT_TRUE(a->try_lock_exclusive().has_value());
}

TEST_F(LockTest, LockHeldByAnotherProcessFailsAtOnce) {
  const std::string p = path("store.oskel");
  auto a = File::open(p, OpenMode::kReadWriteCreate);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->try_lock_exclusive().has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child inherits `a`'s descriptor (same description, same lock): open the file anew.
    auto b = File::open(p, OpenMode::kReadWrite);
    // The child reports through its exit code: 0 for the expected conflict, 1 for any other
    // outcome of the lock call, 2 when the open failed. _exit leaves at once, without running the
    // exit handlers copied from the parent.
    if (!b) ::_exit(2);
    auto r = b->try_lock_exclusive();
    ::_exit(!r && is_lock_conflict(r.error()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has meaning only after a normal exit, so a child killed by a signal must fail here
  // first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Retry logic of the transfer loops, with a scripted system call ----

struct Step {
  ssize_t result;  // bytes, or -1
  int err;         // errno when result is -1
};

// Plays the part of the system call: each call notes the length and offset asked, then returns the
// next step, setting errno only for a negative result as the real call does.
struct Script {
  std::vector<Step> steps;
  std::size_t next = 0;
  std::vector<std::pair<std::size_t, std::uint64_t>> calls;  // (length, offset) asked

  ssize_t operator()(const void*, std::size_t len, std::uint64_t off) {
    calls.emplace_back(len, off);
    // at() throws once the steps run out, so a loop that retries too often fails the test instead
    // of spinning.
    const Step s = steps.at(next++);
    if (s.result < 0) errno = s.err;
    return s.result;
  }
};

TEST(TransferLoops, WriteLoopRetriesInterruptsAndShortWrites) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int expect;
    std::vector<std::pair<std::size_t, std::uint64_t>> calls;
  };
  // After 3 of 10 bytes at offset 100, the loop must ask for 7 at 103. EINTR moves nothing, so the
  // same request is repeated. A result of 0 ends in kWriteZero, as retrying it might never make
  // progress.
  const Case cases[] = {
      {"whole", {{10, 0}}, 0, {{10, 100}}},
      {"short then rest", {{3, 0}, {7, 0}}, 0, {{10, 100}, {7, 103}}},
      {"interrupted",
       {{-1, EINTR}, {4, 0}, {-1, EINTR}, {6, 0}},
       0,
       {{10, 100}, {10, 100}, {6, 104}, {6, 104}}},
      {"no space", {{5, 0}, {-1, ENOSPC}}, ENOSPC, {{10, 100}, {5, 105}}},
      {"zero bytes", {{2, 0}, {0, 0}}, kWriteZero, {{10, 100}, {8, 102}}},
  };
  const std::vector<std::byte> data(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{c.steps, 0, {}};
    EXPECT_EQ(write_loop(s, data.data(), data.size(), 100), c.expect);
    EXPECT_EQ(s.calls, c.calls);
    // Together with the throwing at(), this pins the number of calls: no step is left unused and
    // none is asked for beyond the list.
    EXPECT_EQ(s.next, c.steps.size());
  }
}

TEST(TransferLoops, ReadLoopStopsAtEndAndRetriesInterrupts) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int expect;
    std::size_t done;
  };
  // Here 0 bytes means end of file and is a success with a smaller count, unlike in the write
  // loop. On EIO the 2 bytes already read are still reported.
  const Case cases[] = {
      {"whole", {{8, 0}}, 0, 8},
      {"short pieces", {{3, 0}, {-1, EINTR}, {5, 0}}, 0, 8},
      {"end of file", {{3, 0}, {0, 0}}, 0, 3},
      {"error keeps count", {{2, 0}, {-1, EIO}}, EIO, 2},
  };
  std::vector<std::byte> buf(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{c.steps, 0, {}};
    // Starts at a value that no case expects, so a loop that leaves `done` unset is noticed.
    std::size_t done = 99;
    EXPECT_EQ(read_loop(s, buf.data(), buf.size(), 0, &done), c.expect);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(s.next, c.steps.size());
  }
}

}  // namespace
}  // namespace oskel::platform
