/*
 * These tests drive StoreFiles and StoreLock against real files in a temporary directory and judge
 * them by the results they return and by what is left on disk. A path is first split into
 * directory and stem, the lock file is then checked or given its identifier, and the stem's prefix
 * later picks the store's data files out of a directory scan. Refusals are tested as closely as
 * successes: the error kind is compared, and often the path or the untouched file content too.
 * Each test makes its own TempDir, so none depends on files left by another.
 */
#include <gtest/gtest.h>

#include "kv_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "oskel/bytes/store/open/store_files.h"
#include "oskel/bytes/store/kernel/store_lock.h"

namespace oskel::bytes {
namespace {

using namespace kvtest;

// Binary mode keeps the bytes exact for the comparisons. A file that cannot be opened reads as an
// empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Replaces any earlier content. The temporary stream is destroyed at the end of the statement, so
// the bytes are flushed and the file closed before the caller goes on.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(StoreDirectory, NamesTheStoreFromItsOwnFile) {
  TempDir dir;
  fs::create_directory(dir / "d.oskel");
  struct Case {
    fs::path path;
    bool ok;
    fs::path directory;
    std::string stem;
  };
  const Case cases[] = {
      {"x.oskel", true, "", "x"},
      {"/data/s/events.oskel", true, "/data/s", "events"},
      {"/data/s/a.b.oskel", true, "/data/s", "a.b"},
      {"x.OSKEL", false, {}, {}},
      {"x.sqlite", false, {}, {}},
      {"x", false, {}, {}},
      {"x.oskel.bak", false, {}, {}},
      {std::string("\xff\xfe.oskel"), false, {}, {}},
      {dir / "d.oskel", false, {}, {}},  // a directory, whatever its name
  };
  for (const Case& c : cases) {
    auto files = StoreFiles::from_path(c.path);
    // Stops the test on a mismatch, because the lines below use either the error or the value and
    // each exists in only one of the two outcomes.
    ASSERT_EQ(files.has_value(), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(files.error().kind(), StoreFileSetError::Kind::InvalidFilename) << c.path;
      EXPECT_EQ(files.error().path(), c.path);
      continue;
    }
    EXPECT_EQ(files->directory, c.directory) << c.path;
    // Only the last extension is cut off: "/data/s/a.b.oskel" gives the stem "a.b", the prefix
    // "a.b." and, put together again, the path it came from.
    EXPECT_EQ(files->stem, c.stem) << c.path;
    EXPECT_EQ(files->prefix(), c.stem + ".");
    EXPECT_EQ(files->metadata_path(), c.directory / (c.stem + ".oskel"));
  }
  // Refusals touch nothing: the directory holds only the directory made above.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);
}

TEST(StoreDirectory, LockFileHoldsTheRootIdentifier) {
  TempDir dir;
  const std::string ident("\xC8\x10\xC8\x10\xC8\x10\xC8\x10", 8);
  write_file(dir / "e.oskel", "");
  // Differs from the identifier in its last byte alone, 0x15 instead of 0x10, so a check of fewer
  // than all eight bytes would let it through.
  write_file(dir / "k.oskel", std::string("\xC8\x10\xC8\x10\xC8\x10\xC8\x15", 8));
  // Three bytes are too short for the identifier but not empty, so the file must be refused and
  // not filled in.
  write_file(dir / "t.oskel", "abc");
  write_file(dir / "v.oskel", ident + "later bytes are kept");
  struct Case {
    const char* name;
    std::optional<StoreLockFileError::Kind> error;
    std::string after;
  };
  const Case cases[] = {
      {"e.oskel", std::nullopt, ident},  // empty: gets the identifier
      {"n.oskel", std::nullopt, ident},  // missing: created with it
      {"v.oskel", std::nullopt, ident + "later bytes are kept"},
      {"t.oskel", StoreLockFileError::Kind::InvalidFileHeader, "abc"},
      {"k.oskel", StoreLockFileError::Kind::InvalidFileHeader,
       std::string("\xC8\x10\xC8\x10\xC8\x10\xC8\x15", 8)},
  };
  for (const Case& c : cases) {
    auto lock = StoreLock::acquire(dir / c.name);
    ASSERT_EQ(lock.has_value(), !c.error) << c.name;
    if (c.error) {
      EXPECT_EQ(lock.error().kind(), *c.error) << c.name;
      EXPECT_EQ(lock.error().path(), dir / c.name);
      EXPECT_NE(lock.error().message().find((dir / c.name).string()), std::string::npos);
    }
    // Checked for refused files as well: a failed acquire must leave the content as it was.
    EXPECT_EQ(read_all(dir / c.name), c.after) << c.name;
  }
}

TEST(StoreDirectory, LockExcludesEveryOtherOpen) {
  TempDir dir;
  const fs::path path = dir / "s.oskel";
  {
    auto held = StoreLock::acquire(path);
    ASSERT_TRUE(held);
    // A second open in the same process conflicts with the first.
    auto again = StoreLock::acquire(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), StoreLockFileError::Kind::CouldNotAcquireLock);
    EXPECT_EQ(again.error().message(), "could not acquire an exclusive lock on: " + path.string());

    // So does one from another process. The child reports through its exit status.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto other = StoreLock::acquire(path);
      // The child ends with _exit, so it neither runs the destructors of its copies of dir and
      // held nor carries on with the remaining tests.
      const bool refused =
          !other && other.error().kind() == StoreLockFileError::Kind::CouldNotAcquireLock;
      ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended normally, so this comes before
    // WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Moving the lock keeps it held.
    StoreLock moved = std::move(*held);
    EXPECT_FALSE(StoreLock::acquire(path));
  }
  // Dropping the lock releases it; the file and its identifier stay.
  EXPECT_TRUE(StoreLock::acquire(path));
  // Eight bytes is the identifier once: the repeated acquires did not append another.
  EXPECT_EQ(fs::file_size(path), 8u);
}

TEST(StoreDirectory, ScanKeepsOnlyThisStoresDataFiles) {
  TempDir dir;
  const StoreFiles files{dir.path, "x"};
  // None of these is a data file of x: lock file, metadata, backup, another stem, junk.
  for (const char* name :
       {"x.oskel", "x.0.metadata", "x.0.metadata.bak", "y.1.2.tick", "x.a.tick.0.junk"}) {
    write_file(dir / name, "-");
  }
  auto none = files.scan();
  ASSERT_TRUE(none);
  // No match is a success with an empty set, unlike the missing directory at the end, which is an
  // error.
  EXPECT_TRUE(none->empty());

  const char* kept[] = {
      "x.1_2.ab.span",       "x.a.b.tick", "x.1_2.c.index",           "x.1_2.d.cols",
      "x.collection.e.docc", "x.f.tmp",    "x.replication.checkpoint"};
  for (const char* name : kept) write_file(dir / name, "-");
  fs::create_directory(dir / "x.dir.tick");                   // a directory is never a candidate
  fs::create_symlink(dir / "x.f.tmp", dir / "x.link.span");   // links are followed
  fs::create_symlink(dir / "gone", dir / "x.dangling.span");  // unreadable: dropped
  write_file(dir / "xx.a.tick", "-");                         // the prefix includes the dot
  write_file(dir / std::string("x.\xff.tick"), "-");          // not UTF-8

  // A set, so the order in which the directory lists its entries does not matter.
  std::set<fs::path> want;
  for (const char* name : kept) want.insert(dir / name);
  // The link is reported under its own path, not its target's, so x.f.tmp and the link both
  // appear.
  want.insert(dir / "x.link.span");
  auto found = files.scan();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, want);

  auto missing = StoreFiles{dir / "absent", "x"}.scan();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StoreFileSetError::Kind::ReadDir);
}

TEST(StoreDirectory, JunkMovesNeverReplaceAFile) {
  TempDir dir;
  write_file(dir / "x.abc.span", "first");
  EXPECT_EQ(*StoreFiles::move_to_junk(dir / "x.abc.span"), dir / "x.abc.span.0.junk");
  write_file(dir / "x.abc.span", "second");
  // The counter 0 is taken by the first move, so this one goes on to 1 and leaves "first" in
  // place.
  EXPECT_EQ(*StoreFiles::move_to_junk(dir / "x.abc.span"), dir / "x.abc.span.1.junk");
  EXPECT_EQ(read_all(dir / "x.abc.span.0.junk"), "first");
  EXPECT_EQ(read_all(dir / "x.abc.span.1.junk"), "second");

  // Every counter taken: six failed attempts, the last one's error, and nothing lost.
  for (const char* n : {"2", "3", "4", "5"})
    write_file(dir / ("x.abc.span." + std::string(n) + ".junk"), n);
  write_file(dir / "x.abc.span", "third");
  auto full = StoreFiles::move_to_junk(dir / "x.abc.span");
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message().find("x.abc.span"), std::string::npos) << full.error().message();
  // A failed move leaves the source under its old name with its content.
  EXPECT_EQ(read_all(dir / "x.abc.span"), "third");
  EXPECT_EQ(read_all(dir / "x.abc.span.0.junk"), "first");
  EXPECT_EQ(read_all(dir / "x.abc.span.5.junk"), "5");
}

}  // namespace
}  // namespace oskel::bytes
