/*
 * Checks the path-based file system calls against real files: rename, remove, create, list, stat,
 * copy and sync. Each test builds its input with the fixture's write helper, makes the call, then
 * looks at the contents or existence of what is left. Failures are matched by errno, and two tests
 * also check that the message contains the path. The last test holds several calls to the rule
 * that a path with a NUL inside is refused before it is used.
 */
#include "oskel/std/platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "oskel/std/platform/file.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::platform {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oskel_platform_fs_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // A fatal assertion here returns only from the helper; the test goes on with its failure
  // recorded.
  void write(const std::string& name, std::string_view text) {
    auto f = File::open(path(name), OpenMode::kCreateOrTruncate);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->write_all(text).has_value());
  }
  // Returns a marker text instead of failing, so a comparison in the test shows at once whether
  // the file was absent or unreadable.
  std::string read(const std::string& name) {
    auto f = File::open(path(name), OpenMode::kRead);
    if (!f) return "<missing>";
    return f->read_all().value_or("<error>");
  }

  std::filesystem::path dir_;
};

TEST_F(FsTest, RenameReplacesTargetAtomically) {
  write("a", "new contents");
  write("b", "old");
  ASSERT_TRUE(rename_replace(path("a"), path("b")).has_value());
  EXPECT_EQ(read("b"), "new contents");
  EXPECT_FALSE(platform::exists(path("a")));
  // A rename changes directory entries, so it is the directory that has to be synced to make it
  // last.
  ASSERT_TRUE(sync_directory(dir_).has_value());

  auto missing = rename_replace(path("a"), path("c"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_os_error(missing.error(), ENOENT));
  // With two paths involved, the message must at least name the source that was not found.
  EXPECT_NE(missing.error().message().find(path("a")), std::string::npos);
}

TEST_F(FsTest, RemoveAndExistence) {
  write("f", "x");
  EXPECT_TRUE(platform::exists(path("f")));
  EXPECT_EQ(file_size_if_present(path("f")), 1u);
  ASSERT_TRUE(remove_file(path("f")).has_value());
  EXPECT_FALSE(platform::exists(path("f")));
  // Absence is an empty optional here, not an error, unlike in the second remove_file below.
  EXPECT_EQ(file_size_if_present(path("f")), std::nullopt);
  auto again = remove_file(path("f"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(is_os_error(again.error(), ENOENT));
  EXPECT_NE(again.error().message().find(path("f")), std::string::npos);
}

TEST_F(FsTest, DirectoriesAndListing) {
  ASSERT_TRUE(create_directory(path("sub")).has_value());
  auto twice = create_directory(path("sub"));
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(is_os_error(twice.error(), EEXIST));
  // Repeating create_directories succeeds, whereas create_directory refuses an existing name with
  // EEXIST.
  ASSERT_TRUE(platform::create_directories(path("deep/er/still")).has_value());
  ASSERT_TRUE(platform::create_directories(path("deep/er/still")).has_value());
  write("z.tick", "1");
  write("a.oskel", "22");
  // The relative target is resolved from the link's own directory, so the link leads to a regular
  // file and the listing must still report the link itself.
  ASSERT_EQ(::symlink("a.oskel", path("link").c_str()), 0);

  auto list = list_directory(dir_);
  ASSERT_TRUE(list.has_value());
  std::vector<std::pair<std::string, FileKind>> got;
  for (const auto& e : *list) got.emplace_back(e.name, e.kind);
  // Compared in order: the entries were created as sub, deep, z.tick, a.oskel, link, yet must come
  // back sorted by name. Only the top level appears, without "er" or "still".
  const std::vector<std::pair<std::string, FileKind>> want = {
      {"a.oskel", FileKind::kRegular}, {"deep", FileKind::kDirectory}, {"link", FileKind::kSymlink},
      {"sub", FileKind::kDirectory},   {"z.tick", FileKind::kRegular},
  };
  EXPECT_EQ(got, want);

  auto st = stat_path(path("a.oskel"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->size, 2u);
  EXPECT_EQ(st->kind, FileKind::kRegular);
  EXPECT_GT(st->modified_unix_ns, 0);
  EXPECT_EQ(stat_path(path("sub"))->kind, FileKind::kDirectory);

  auto not_dir = list_directory(path("a.oskel"));
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_TRUE(is_os_error(not_dir.error(), ENOTDIR));
  EXPECT_FALSE(list_directory(path("none")).has_value());

  // "deep" still holds "er", so it must be refused and not removed with its contents.
  auto not_empty = remove_directory(path("deep"));
  ASSERT_FALSE(not_empty.has_value());
  EXPECT_TRUE(is_os_error(not_empty.error(), ENOTEMPTY));
  ASSERT_TRUE(remove_directory(path("sub")).has_value());
}

TEST_F(FsTest, CopyFile) {
  // The extra 17 bytes leave a partial last piece for a copy that works in power-of-two blocks.
  // The pattern repeats only every 251 bytes, so a block put in the wrong place shows up.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  write("src", big);
  ASSERT_TRUE(copy_file(path("src"), path("dst"), false).has_value());
  EXPECT_EQ(read("dst"), big);

  auto exists_already = copy_file(path("src"), path("dst"), false);
  ASSERT_FALSE(exists_already.has_value());
  EXPECT_TRUE(is_os_error(exists_already.error(), EEXIST));

  write("small", "tiny");
  // The target shrinks from over 3 MiB to 4 bytes; any leftover tail would show in the next
  // comparison.
  ASSERT_TRUE(copy_file(path("small"), path("dst"), true).has_value());
  EXPECT_EQ(read("dst"), "tiny");

  write("empty", "");
  ASSERT_TRUE(copy_file(path("empty"), path("dst"), true).has_value());
  EXPECT_EQ(read("dst"), "");
  EXPECT_TRUE(is_os_error(copy_file(path("none"), path("x"), true).error(), ENOENT));
}

TEST_F(FsTest, SyncByPath) {
  write("f", "data");
  EXPECT_TRUE(sync_file_by_path(path("f")).has_value());
  auto missing = sync_file_by_path(path("g"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_os_error(missing.error(), ENOENT));
  EXPECT_FALSE(platform::exists(path("g")));  // not created by the sync
  EXPECT_TRUE(is_os_error(sync_directory(path("nodir")).error(), ENOENT));
}

TEST_F(FsTest, PathsWithInteriorNulAreRefused) {
  write("a", "x");
  // Without the check these would act on "<dir>/a", a different path than the one given.
  const std::string bad = path("a") + std::string("\0/../b", 6);
  EXPECT_TRUE(is_os_error(File::open(bad, OpenMode::kRead).error(), EINVAL));
  EXPECT_TRUE(is_os_error(remove_file(bad).error(), EINVAL));
  EXPECT_TRUE(is_os_error(rename_replace(bad, path("c")).error(), EINVAL));
  EXPECT_TRUE(is_os_error(stat_path(bad).error(), EINVAL));
  EXPECT_FALSE(platform::exists(bad));
  // The file that the cut-off path would have named is untouched by the remove and rename
  // attempts.
  EXPECT_EQ(read("a"), "x");
}

}  // namespace
}  // namespace oskel::platform
