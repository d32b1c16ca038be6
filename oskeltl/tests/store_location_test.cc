// Locating a store's lock file from a command's path argument.

#include <gtest/gtest.h>

#include <fstream>

#include "oskel/std/platform/fault.h"
#include "oskel/tl/operation/store_location.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::TempDir;
using Kind = UtilityError::Kind;

// Checks how a path argument, with or without a base name, becomes a lock file path or an error of
// a particular kind. Each test lays out a fresh temporary directory, mostly with one-byte files,
// and compares the resolved path or the error's kind, message, path or cause. Relative arguments
// are tried by switching the working directory for the rest of a test. The directory listing
// filter and the "./" prefixing are also exercised on their own.
void touch(const std::filesystem::path& p) { std::ofstream(p).put('x'); }

// Runs with the working directory set to `dir` and restores it.
class InDirectory {
 public:
  // The old directory is saved in the initializer list, before the body changes it. The working
  // directory belongs to the whole process, not to this object.
  explicit InDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // Declare the guard after the TempDir it enters: destruction runs in reverse, so the process has
  // left the directory before the TempDir goes away.
  ~InDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(StoreLocation, DirectoryWithOneTwoOrNoLockFiles) {
  TempDir t;
  const auto d = t.path();
  auto none = resolve_lockfile(d);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Kind::NoLockfile);
  EXPECT_EQ(none.error().message(),
            "the directory " + d.string() + " does not contain a `.oskel` file");

  // Neither letter case nor a suffix after the extension makes a lock file, nor a leading dot.
  touch(d / "a.OSKEL");
  touch(d / "a.oskel.bak");
  touch(d / "a.oskel.junk");
  // std::filesystem treats a name that is only a leading dot and letters as a stem with an empty
  // extension.
  touch(d / ".oskel");
  EXPECT_EQ(resolve_lockfile(d).error().kind(), Kind::NoLockfile);

  // The four decoys stay in place, so the one match has to be picked out from among them.
  touch(d / "a.oskel");
  auto one = resolve_lockfile(d);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, d / "a.oskel");

  touch(d / "b.oskel");
  auto two = resolve_lockfile(d);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind(), Kind::MultipleLockfiles);
  EXPECT_EQ(two.error().message(),
            "the directory " + d.string() + " contains multiple `.oskel` files");
}

TEST(StoreLocation, ListingTakesSubdirectoriesNamedLikeLockFiles) {
  TempDir t;
  // A directory is used on purpose: the name decides the match, not the entry's type.
  std::filesystem::create_directory(t.path() / "s.oskel");
  touch(t.path() / "x.OSKEL");
  auto listing = platform::list_directory(t.path());
  ASSERT_TRUE(listing);
  const auto found = list_lock_files(t.path(), *listing);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], t.path() / "s.oskel");
  EXPECT_EQ(*resolve_lockfile(t.path()), t.path() / "s.oskel");
}

TEST(StoreLocation, LockFilePathsGivenDirectly) {
  TempDir t;
  // A `.oskel` path resolves to itself when its directory exists, whether or not it exists.
  EXPECT_EQ(*resolve_lockfile(t.path() / "new.oskel"), t.path() / "new.oskel");
  auto no_dir = resolve_lockfile(t.path() / "missing" / "x.oskel");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind(), Kind::NoDir);
  // The error carries the missing parent directory, not the lock file path that was asked for.
  EXPECT_EQ(no_dir.error().path(), t.path() / "missing");
  // A parent that is a file is no directory.
  touch(t.path() / "file");
  EXPECT_EQ(resolve_lockfile(t.path() / "file" / "x.oskel").error().kind(), Kind::NoDir);

  // A bare file name takes the working directory.
  InDirectory in(t.path());
  // The parent path of a bare name is empty, and the result comes back as given, with no "./"
  // added.
  EXPECT_EQ(*resolve_lockfile("bare.oskel"), "bare.oskel");

  // No a.oskel was created here, so the extension alone is enough to clash with a base name.
  auto with_base = resolve_lockfile(t.path() / "a.oskel", std::string("base"));
  ASSERT_FALSE(with_base);
  EXPECT_EQ(with_base.error().kind(), Kind::InvalidArg);
  EXPECT_EQ(with_base.error().message(),
            "the file has the `.oskel` extension but a base file set name was specified");
}

TEST(StoreLocation, OtherPaths) {
  TempDir t;
  touch(t.path() / "data.txt");
  auto file = resolve_lockfile(t.path() / "data.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), Kind::WrongExt);
  EXPECT_EQ(file.error().message(), "the file " + (t.path() / "data.txt").string() +
                                        " does not have the `.oskel` extension");

  // A path that doesn't exist and lacks the extension is reported as a missing directory, whereas
  // the existing data.txt gets WrongExt.
  auto missing = resolve_lockfile(t.path() / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::NoDir);
  EXPECT_EQ(missing.error().message(),
            "the directory " + (t.path() / "nothing").string() + " does not exist");

  // A base name joins the directory without listing it.
  touch(t.path() / "a.oskel");
  touch(t.path() / "b.oskel");
  // Without a base name these two files would give MultipleLockfiles. The result names base.oskel
  // although no such file was created.
  EXPECT_EQ(*resolve_lockfile(t.path(), std::string("base")), t.path() / "base.oskel");
  InDirectory in(t.path());
  // Path equality compares components without normalizing, so this also requires the leading "."
  // to be kept.
  EXPECT_EQ(*resolve_lockfile(".", std::string("base")), std::filesystem::path("./base.oskel"));
}

TEST(StoreLocation, ListingFailureIsIo) {
  TempDir t;
  platform::arm_fault(platform::FaultOp::kList, 1, EIO);
  auto r = resolve_lockfile(t.path());
  // Disarmed before any assertion, because a failing ASSERT returns at once and would leave the
  // fault armed for later tests.
  platform::disarm_all_faults();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::IO);
  EXPECT_EQ(r.error().message(), "an I/O error occurred");
  EXPECT_TRUE(r.error().cause().has_value());
}

TEST(StoreLocation, DotRelative) {
  // Only a bare name with the extension gains the prefix; a path with a directory part, a name
  // without the extension and an absolute path come back unchanged.
  EXPECT_EQ(dot_relative("stream.oskel"), std::filesystem::path("./stream.oskel"));
  EXPECT_EQ(dot_relative("dir/stream.oskel"), std::filesystem::path("dir/stream.oskel"));
  EXPECT_EQ(dot_relative("noext"), std::filesystem::path("noext"));
  EXPECT_EQ(dot_relative("/abs.oskel"), std::filesystem::path("/abs.oskel"));
}

}  // namespace
}  // namespace oskel::tl
