/*
 * Checks what happens to files on disk when a half-written file is dropped and when a mapped file
 * is opened through a parser. Each test works in its own temporary directory, which is made before
 * it and removed after it. The discard test runs an `UnfinishedFile` through combinations of kept,
 * poisoned and open output, and looks for the file once the object is gone. The open test follows
 * a mapped view into the parser and back out in the result, and then checks the two ways to fail.
 */
#include "oskel/runtime/fs/unfinished_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "oskel/runtime/fs/open_mapped_file.h"
#include "oskel/std/platform/file.h"
#include "oskel/std/platform/io_error.h"
#include "oskel/std/platform/mapped_region.h"
#include "oskel/std/platform/os_error.h"

namespace oskel::runtime {
namespace {

namespace stdfs = std::filesystem;
using platform::MappedRegion;

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the six X characters in place, so `tmpl` holds the real name only after
    // the call.
    std::string tmpl = (stdfs::temp_directory_path() / "oskel-mapped-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code, `remove_all` reports a failed cleanup there and does not throw out of
    // the teardown.
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  stdfs::path write(const std::string& name, const std::string& content) {
    stdfs::path p = dir_ / name;
    auto f = platform::File::open(p, platform::OpenMode::kCreateOrTruncate);
    EXPECT_TRUE(f.has_value());
    EXPECT_TRUE(f->write_all(content).has_value());
    return p;
  }
  // Bytes 0..n-1 of a recognisable pattern.
  static std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // 7 and 26 share no factor, so all 26 letters appear before any repeats, and `i / 251` shifts
    // the sequence by one every 251 bytes. Index 0 gives 'a', 1 gives 'h' and 251 gives 'q'.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
  }

  stdfs::path dir_;
};

TEST_F(MappedFileTest, DiscardingAnUnfinishedFileDeletesItUnlessKept) {
  struct Case {
    bool kept;
    bool poisoned;
    bool output_open;
    bool survives;
  };
  // A file survives only if it was kept and is not both poisoned and still open for output.
  // Poisoning after the output was closed does no harm: compare the fourth case with the fifth.
  const std::vector<Case> cases = {
      {false, false, true, false}, {false, true, true, false}, {true, false, true, true},
      {true, true, true, false},   {true, true, false, true},  {false, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "unfinished" + std::to_string(n++);
    auto path = write(name, pattern(64));
    {
      auto out = platform::File::open(path, platform::OpenMode::kReadWrite);
      ASSERT_TRUE(out.has_value());
      UnfinishedFile<> unfinished(path, std::move(*out));
      auto view = MappedRegion::map_file(path);
      ASSERT_TRUE(view.has_value());
      // The view moves into the object, so the file is still mapped when the end of the block
      // discards it.
      unfinished.set_view(std::move(*view));
      unfinished.set_poisoned(c.poisoned);
      if (!c.output_open) unfinished.close_output();
      if (c.kept) unfinished.keep();
    }
    EXPECT_EQ(stdfs::exists(path), c.survives)
        << "kept=" << c.kept << " poisoned=" << c.poisoned << " open=" << c.output_open;
  }

  // Discarding twice, or a file that is already gone, is harmless.
  auto path = write("twice", "x");
  UnfinishedFile<> twice(path);
  twice.discard();
  EXPECT_FALSE(stdfs::exists(path));
  twice.discard();
  UnfinishedFile<> moved = std::move(twice);
}

struct Parsed {
  std::string magic;
  MappedRegion view;
};

TEST_F(MappedFileTest, OpenMappedFileHandsTheViewToTheParser) {
  auto good = write("good.index", "IDX1rest");
  auto bad = write("bad.index", "XXXX");
  auto parse = [](MappedRegion v) -> Result<Parsed> {
    // The length is checked first, so a file too short to hold the magic is refused like one with
    // the wrong bytes.
    if (v.size() < 4 || v.chars().substr(0, 4) != "IDX1") return fail(Error::generic("bad magic"));
    // Copied out while `v` still owns the mapping, because the next line moves `v` into the
    // result.
    std::string magic(v.chars().substr(0, 4));
    return Parsed{std::move(magic), std::move(v)};
  };
  auto ok = open_mapped_file(good, parse);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->value.magic, "IDX1");
  EXPECT_EQ(ok->value.view.chars(), "IDX1rest");
  EXPECT_EQ(ok->path, good);

  auto refused = open_mapped_file(bad, parse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "bad magic");

  auto missing = open_mapped_file(dir_ / "missing.index", parse);
  ASSERT_FALSE(missing.has_value());
  // A missing file keeps the system's ENOENT under the path error, so callers can tell it from a
  // file the parser refused.
  EXPECT_TRUE(missing.error().is(kIoErrorPathDomain));
  EXPECT_TRUE(platform::is_os_error(missing.error(), ENOENT));
}

}  // namespace
}  // namespace oskel::runtime
