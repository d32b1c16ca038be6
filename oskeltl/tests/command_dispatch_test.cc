// The dispatch: the record's variant chooses the handler.

#include <gtest/gtest.h>

#include "oskel/tl/command/utility_main.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

// The records are built by hand and given straight to dispatch_command, so the choice of handler
// is tested without the parser. Both name the same lock file, which has to exist first, hence the
// init run.
TEST(CommandDispatch, ParamValueChoosesTheChangingHandler) {
  testing::TempDir t;
  const std::string lock = (t.path() / "s.oskel").string();
  ASSERT_EQ(testing::run_utility({"init", lock}).status, 0);
  auto show = dispatch_command(Cli{ParamArgs{lock, "no_such_setting", std::nullopt}});
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error().message(), "the setting no_such_setting was not found");
  // Zero is a value like any other: what counts is that the optional is filled. If the choice
  // tested the number instead, u128{0} would take the showing path and the error action would not
  // be "setting value".
  auto change = dispatch_command(Cli{ParamArgs{lock, "tick_interval", u128{0}}});
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().action(), "setting value");
}

TEST(CommandDispatch, SuccessAddsNoOutputAndFailureOneLine) {
  testing::TempDir t;
  const auto ok = testing::run_utility({"init", "s.oskel"}, {}, t.path());
  EXPECT_EQ(ok.status, 0);
  // The lock path was given as s.oskel, relative to the working directory passed as the third
  // argument, and is reported back with "./" in front.
  EXPECT_EQ(ok.out, "initialized a new storage instance at: ./s.oskel\n");
  EXPECT_EQ(ok.err, "");
  const auto failed = testing::run_utility({"init", "s.txt"}, {}, t.path());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err,
            "The command could not be executed: the file s.txt does not have the `.oskel` "
            "extension\n");
}

}  // namespace
}  // namespace oskel::tl

namespace oskel::tl {
namespace {

TEST(CommandDispatch, TheUtilitysMetricsHaveNoNetworkCounters) {
  testing::TempDir t;
  ASSERT_EQ(testing::run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  const auto all = testing::run_utility(
      {"exec", ".", "--plain", "-q", "select count(*) from sys_metrics"}, {}, t.path());
  EXPECT_EQ(all.status, 0) << all.err;
  // An exact count, so adding a metric to sys_metrics or removing one means changing this number.
  EXPECT_EQ(all.out, "262\n");
  // Every metric but the network transport's 23 is there, the last engine metric included.
  const auto net = testing::run_utility({"exec", ".", "--plain", "-q",
                                         "select count(*) from sys_metrics where startswith(name, "
                                         "'NET_') or name = 'QUERY_EXECUTE_BEGIN'"},
                                        {}, t.path());
  EXPECT_EQ(net.status, 0) << net.err;
  // One number checks both halves of the condition: the single row is QUERY_EXECUTE_BEGIN. A NET_
  // metric that slipped in would give 2, and losing QUERY_EXECUTE_BEGIN would give 0.
  EXPECT_EQ(net.out, "1\n");
}

TEST(CommandDispatch, ExecRunsOverTheResolvedStore) {
  testing::TempDir t;
  ASSERT_EQ(testing::run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  // The directory resolves to its one lock file.
  const auto ran =
      testing::run_utility({"exec", ".", "--plain", "-q", "select 1 + 1"}, {}, t.path());
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  // Only the presence of the result is checked, so the layout of the plain output may change
  // without breaking this test.
  EXPECT_NE(ran.out.find("2"), std::string::npos) << ran.out;

  const auto missing = testing::run_utility({"exec", "nothing", "-q", "select 1"}, {}, t.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "The command could not be executed: the directory nothing does not exist\n");

  // The second argument is the standard input of the program: the prompt reads "exit" and has to
  // end with status 0.
  const auto prompt = testing::run_utility({"open", "s.oskel"}, "exit\n", t.path());
  EXPECT_EQ(prompt.status, 0) << prompt.err;
}

}  // namespace
}  // namespace oskel::tl
