// `init`: a new store at a `.oskel` path.

#include <gtest/gtest.h>

#include <fstream>

#include "oskel/tl/command/init_command.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::run_utility;
using testing::TempDir;

TEST(InitCommand, DefaultPathAndBareNames) {
  TempDir t;
  const auto run = run_utility({"init"}, {}, t.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "initialized a new storage instance at: ./stream.oskel\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(std::filesystem::is_regular_file(t.path() / "stream.oskel"));

  const auto bare = run_utility({"init", "other.oskel"}, {}, t.path());
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out, "initialized a new storage instance at: ./other.oskel\n");

  std::filesystem::create_directory(t.path() / "dir");
  const auto nested = run_utility({"init", "dir/s.oskel"}, {}, t.path());
  EXPECT_EQ(nested.status, 0) << nested.err;
  EXPECT_EQ(nested.out, "initialized a new storage instance at: dir/s.oskel\n");

  // A second init of the same store is refused, and nothing is printed but the error line.
  const auto again = run_utility({"init"}, {}, t.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "The command could not be executed: a store already exists at ./stream.oskel\n");
}

TEST(InitCommand, RefusalsTouchNothing) {
  TempDir t;
  struct Case {
    std::string path;
    UtilityError::Kind kind;
  };
  std::filesystem::create_directory(t.path() / "d.oskel");
  const Case cases[] = {
      {(t.path() / "a.OSKEL").string(), UtilityError::Kind::WrongExt},
      {(t.path() / "a.oskel.bak").string(), UtilityError::Kind::WrongExt},
      {(t.path() / "noext").string(), UtilityError::Kind::WrongExt},
      {(t.path() / ".oskel").string(), UtilityError::Kind::WrongExt},
      {(t.path() / "d.oskel").string(), UtilityError::Kind::AlreadyExists},
  };
  for (const Case& c : cases) {
    std::FILE* out = std::tmpfile();
    auto r = init_command(c.path, out);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), c.kind) << c.path;
    EXPECT_EQ(std::ftell(out), 0) << c.path;
    std::fclose(out);
  }
  auto wrong = init_command((t.path() / "x.txt").string());
  EXPECT_EQ(wrong.error().message(),
            "the file " + (t.path() / "x.txt").string() + " does not have the `.oskel` extension");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 1);
}

TEST(InitCommand, OpenFailureIsCommandFailed) {
  TempDir t;
  auto r = init_command((t.path() / "missing" / "s.oskel").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), UtilityError::Kind::CommandFailed);
  EXPECT_EQ(r.error().action(), "opening store");
}

}  // namespace
}  // namespace oskel::tl
