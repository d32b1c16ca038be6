// The dispatch: the record's variant chooses the handler.

#include <gtest/gtest.h>

#include "oskel/tl/command/utility_main.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

TEST(CommandDispatch, ParamValueChoosesTheChangingHandler) {
  auto show = dispatch_command(Cli{ParamArgs{"./", "tick_interval", std::nullopt}});
  ASSERT_FALSE(show);
  EXPECT_NE(show.error().message().find("param (show)"), std::string::npos);
  auto change = dispatch_command(Cli{ParamArgs{"./", "tick_interval", u128{0}}});
  ASSERT_FALSE(change);
  EXPECT_NE(change.error().message().find("param (change)"), std::string::npos);
}

TEST(CommandDispatch, SuccessAddsNoOutputAndFailureOneLine) {
  testing::TempDir t;
  const auto ok = testing::run_utility({"init", "s.oskel"}, {}, t.path());
  EXPECT_EQ(ok.status, 0);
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
