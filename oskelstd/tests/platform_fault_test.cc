/*
 * Tests the fault seams of the platform layer, the points where file operations can be made to
 * fail with a chosen errno or be recorded. A test arms a fault for one kind of operation, picks
 * which call it hits and may narrow it by path; the operation then fails once and later calls
 * pass. Armed faults and their counters are shared by the threads of the process, so the fixture
 * clears them after a test. The cases go through the same file, directory and mapping calls that
 * other code uses, which shows that those calls do consult their seam.
 */
#include "oskel/std/platform/fault.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "oskel/std/platform/file.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/mapped_region.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::platform {
namespace {

// Gives a test a fresh temporary directory and leaves neither files nor armed faults behind.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/oskel_platform_fault_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // A fault that was armed but not reached would otherwise hit an operation of the next test.
    disarm_all_faults();
    std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// The seam log records each operation with its path in call order, and stops recording when it
// closes; the operations still succeed while it records.
TEST_F(FaultTest, SeamLogRecordsOperationsInOrder) {
  {
    // The log covers its own scope; the five calls below produce exactly five events.
    ScopedSeamLog log;
    auto f = File::open(path("a"), OpenMode::kCreateNew);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->write_all(std::string_view("x")).has_value());
    ASSERT_TRUE(f->sync_data().has_value());
    ASSERT_TRUE(rename_replace(path("a"), path("b")).has_value());
    ASSERT_TRUE(sync_directory(dir_).has_value());
    const std::vector<SeamEvent> events = log.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].op, FaultOp::kOpen);
    EXPECT_EQ(events[0].path, path("a"));
    EXPECT_EQ(events[1].op, FaultOp::kWrite);
    EXPECT_EQ(events[2].op, FaultOp::kSync);
    EXPECT_EQ(events[2].path, path("a"));
    EXPECT_EQ(events[3].op, FaultOp::kRename);
    // A rename is one event holding both paths, source first, joined by a newline.
    EXPECT_EQ(events[3].path, path("a") + "\n" + path("b"));
    EXPECT_EQ(events[4].op, FaultOp::kSync);
    EXPECT_EQ(events[4].path, dir_.native());
  }
  // A second log starts empty and does not see the events of the first. The existence check two
  // lines down is itself an operation with a seam, so it accounts for the single event.
  ScopedSeamLog again;
  EXPECT_TRUE(again.events().empty());
  EXPECT_TRUE(platform::exists(path("b")));
  EXPECT_EQ(again.events().size(), 1u);
}

TEST_F(FaultTest, WriteSyncAndRenameFailWithChosenErrnoThenSucceed) {
  auto f = File::open(path("f"), OpenMode::kCreateNew);
  ASSERT_TRUE(f.has_value());

  // The number 1 means the next call. The fault is used up when it fires, so repeating the write
  // succeeds without any disarming.
  arm_fault(FaultOp::kWrite, 1, ENOSPC);
  auto w = f->write_all(std::string_view("abc"));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(is_os_error(w.error(), ENOSPC));
  // The message carries the system's own text for the errno, not just a number.
  EXPECT_NE(w.error().message().find("No space left on device"), std::string::npos);
  EXPECT_TRUE(f->write_all(std::string_view("abc")).has_value());

  arm_fault(FaultOp::kSync, 1, EIO);
  auto s = f->sync_data();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(is_os_error(s.error(), EIO));
  EXPECT_TRUE(f->sync_data().has_value());

  arm_fault(FaultOp::kRename, 1, EXDEV);
  auto r = rename_replace(path("f"), path("g"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is_os_error(r.error(), EXDEV));
  EXPECT_TRUE(platform::exists(path("f")));  // the failed rename did nothing
  EXPECT_TRUE(rename_replace(path("f"), path("g")).has_value());
  EXPECT_TRUE(platform::exists(path("g")));
}

TEST_F(FaultTest, EachOperationConsultsItsSeam) {
  {
    // The inner scope closes the file before the cases reopen it by path.
    auto f = File::open(path("x"), OpenMode::kCreateNew);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->write_all(std::string_view("0123456789")).has_value());
  }
  // A case names the operation whose seam is armed and a callable that performs it. The callable
  // runs twice, first with the fault and then without, so it must be repeatable.
  struct Case {
    const char* name;
    FaultOp op;
    std::function<Result<void>()> run;
  };
  const std::string x = path("x");
  const Case cases[] = {
      {"open", FaultOp::kOpen,
       [&]() -> Result<void> {
         OSKEL_TRY(File::open(x, OpenMode::kRead));
         return {};
       }},
      {"read", FaultOp::kRead,
       [&]() -> Result<void> {
         // Opening has a seam of its own, so a read fault lets this line pass and strikes at the
         // read below.
         File f = OSKEL_TRY(File::open(x, OpenMode::kRead));
         std::byte b[4];
         return f.read_exact_at(b, 0);
       }},
      {"pwrite", FaultOp::kWrite,
       [&]() -> Result<void> {
         File f = OSKEL_TRY(File::open(x, OpenMode::kReadWrite));
         // Writes inside the existing ten bytes, so the file keeps its length for the other cases.
         return f.write_all_at(std::string_view("z"), 3);
       }},
      {"fsync", FaultOp::kSync,
       [&]() -> Result<void> {
         File f = OSKEL_TRY(File::open(x, OpenMode::kReadWrite));
         return f.sync();
       }},
      {"directory sync", FaultOp::kSync, [&] { return sync_directory(dir_); }},
      {"copy", FaultOp::kWrite, [&] { return copy_file(x, path("copy"), true); }},
      {"remove", FaultOp::kRemove,
       [&]() -> Result<void> {
         // The run whose removal is refused leaves the copy in place, so the second run copies
         // onto an existing file.
         OSKEL_TRY(copy_file(x, path("victim"), true));
         return remove_file(path("victim"));
       }},
      {"map", FaultOp::kMap,
       [&]() -> Result<void> {
         OSKEL_TRY(MappedRegion::map_file(x));
         return {};
       }},
      {"stat", FaultOp::kStat,
       [&]() -> Result<void> {
         OSKEL_TRY(stat_path(x));
         return {};
       }},
      {"fstat", FaultOp::kStat,
       [&]() -> Result<void> {
         File f = OSKEL_TRY(File::open(x, OpenMode::kRead));
         OSKEL_TRY(f.size());
         return {};
       }},
      {"exists", FaultOp::kStat,
       [&]() -> Result<void> {
         // exists() returns a bool and cannot carry an errno, so a fault shows as false and the
         // case supplies the expected error itself. The count of fired faults, checked in the
         // loop, shows that the seam was really reached.
         if (!platform::exists(x)) return fail(os_error("stat", EROFS, x));
         return {};
       }},
      {"mkdir", FaultOp::kMkdir,
       [&]() -> Result<void> {
         OSKEL_TRY(create_directories(path("d1/d2")));
         // Removes the inner directory alone; d1 stays until TearDown, and a later
         // create_directories has to accept it.
         return remove_directory(path("d1/d2"));
       }},
      {"opendir", FaultOp::kList,
       [&]() -> Result<void> {
         OSKEL_TRY(list_directory(dir_));
         return {};
       }},
      {"ftruncate", FaultOp::kTruncate,
       [&]() -> Result<void> {
         File f = OSKEL_TRY(File::open(x, OpenMode::kReadWrite));
         // Ten is the length the file already has, so the content survives.
         return f.set_length(10);
       }},
      {"lock", FaultOp::kLock,
       [&]() -> Result<void> {
         File f = OSKEL_TRY(File::open(x, OpenMode::kReadWrite));
         return f.try_lock_exclusive();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share an operation, such as kStat, and the count carries over between them, so
    // it is the increase that gets compared.
    const std::uint64_t fired = fired_fault_count(c.op);
    {
      ScopedFault fault(c.op, 1, EROFS);
      auto r = c.run();
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(is_os_error(r.error(), EROFS));
    }
    EXPECT_EQ(fired_fault_count(c.op), fired + 1);
    // The same callable must succeed once the fault is gone; this rules out a case that fails for
    // a reason of its own.
    EXPECT_TRUE(c.run().has_value());
  }
}

// Making an unnamed file is an open of its directory, naming it a rename to its name: the seams
// a test arms for the files a copy writes catch it either way.
TEST_F(FaultTest, UnnamedFilesMeetTheOpenAndRenameFaults) {
  {
    ScopedFault fault(FaultOp::kOpen, 1, EROFS);
    auto made = File::create_unnamed(dir_);
    ASSERT_FALSE(made);
    EXPECT_TRUE(is_os_error(made.error(), EROFS));
  }
  auto made = File::create_unnamed(dir_);
  ASSERT_TRUE(made);
  // The call can succeed and still hold no file, where the file system does not offer unnamed
  // files. That is a reason to skip, not a failure.
  if (!*made) GTEST_SKIP() << "no unnamed files on this file system";
  {
    // The filter matches the name the file is about to get, as it has none yet.
    ScopedFault fault(FaultOp::kRename, 1, EROFS, "u.named");
    auto named = (*made)->link_as(path("u.named"));
    ASSERT_FALSE(named);
    EXPECT_TRUE(is_os_error(named.error(), EROFS));
  }
  EXPECT_FALSE(std::filesystem::exists(path("u.named")));
  // The refused attempt left the handle usable, so the same file can still be given its name.
  EXPECT_TRUE((*made)->link_as(path("u.named")));
  EXPECT_TRUE(std::filesystem::exists(path("u.named")));
}

TEST_F(FaultTest, NthCallAndPathFilter) {
  auto a = File::open(path("a.tick"), OpenMode::kCreateNew);
  auto b = File::open(path("b.span"), OpenMode::kCreateNew);
  ASSERT_TRUE(a.has_value() && b.has_value());

  // The third write fails; the first two and the fourth pass.
  arm_fault(FaultOp::kWrite, 3, EIO);
  // Counting starts when the fault is armed, so this is call 1 and the write of "3" is the call
  // that fails.
  EXPECT_TRUE(a->write_all(std::string_view("1")).has_value());
  EXPECT_TRUE(a->write_all(std::string_view("2")).has_value());
  EXPECT_FALSE(a->write_all(std::string_view("3")).has_value());
  EXPECT_TRUE(a->write_all(std::string_view("4")).has_value());
  // The gap shows that the failed write put nothing into the file and that the next one followed
  // directly after "2".
  EXPECT_EQ(a->read_all().value(), "124");

  // Only writes to files whose path contains ".span" count.
  arm_fault(FaultOp::kWrite, 2, ENOSPC, ".span");
  // Writes to a.tick do not advance the count: the filtered calls are the first and second write
  // to b.span, and the second fails.
  EXPECT_TRUE(a->write_all(std::string_view("x")).has_value());
  EXPECT_TRUE(b->write_all(std::string_view("x")).has_value());
  EXPECT_TRUE(a->write_all(std::string_view("x")).has_value());
  auto w = b->write_all(std::string_view("y"));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(is_os_error(w.error(), ENOSPC));

  // Rename filters match the source or the target.
  arm_fault(FaultOp::kRename, 1, EIO, "b.final");
  // Neither path contains "b.final", so this rename passes and leaves the fault armed for the next
  // one, whose target matches.
  EXPECT_TRUE(rename_replace(path("a.tick"), path("a.moved")).has_value());
  EXPECT_FALSE(rename_replace(path("b.span"), path("b.final")).has_value());

  // Disarming stops a pending fault.
  arm_fault(FaultOp::kWrite, 1, EIO);
  disarm_fault(FaultOp::kWrite);
  EXPECT_TRUE(a->write_all(std::string_view("z")).has_value());
}

// Eight threads make 1600 writes in all, so call 777 is reached and the shared count must hand the
// fault to exactly one of them. A count that raced could fire twice or not at all.
TEST_F(FaultTest, ExactlyOneOfManyConcurrentWritesFails) {
  constexpr int kThreads = 8;
  constexpr int kWritesPerThread = 200;
  arm_fault(FaultOp::kWrite, 777, EIO);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto f = File::open(path("t" + std::to_string(t)), OpenMode::kCreateNew);
      // A thread that cannot open its file adds no writes; four working threads, with 800 writes,
      // are still enough to reach the fault.
      if (!f) return;
      for (int i = 0; i < kWritesPerThread; ++i) {
        // One byte at its own offset per call, so a failed write does not shift the ones after it.
        auto r = f->write_all_at(std::string_view("w"), static_cast<std::uint64_t>(i));
        if (!r) {
          EXPECT_TRUE(is_os_error(r.error(), EIO));
          failures.fetch_add(1);
        }
      }
    });
  }
  // Joining comes before the total is read, and before TearDown deletes the directory the threads
  // write to.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 1);
}

}  // namespace
}  // namespace oskel::platform
