// The feature list of a remote node: the reserved name "local" is refused.

#include "oskel/columns/read/remote_features.h"

#include <gtest/gtest.h>

namespace oskel::columns {
namespace {

using Names = std::vector<std::string>;

TEST(RemoteFeatures, TheLocalFeatureIsReservedToTheNodeItself) {
  auto empty = collect_remote_features({}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto named = collect_remote_features({"a", "Local"}, std::string("b"));
  ASSERT_TRUE(named);
  // The reserved name is matched by exact case, so "Local" is an ordinary feature. The further
  // name goes after the advertised ones, whose order is kept.
  EXPECT_EQ(*named, (Names{"a", "Local", "b"}));
  // Covers both ways in: the name in the middle of the list, and as the further name. One match
  // refuses the whole list.
  for (auto [advertised, further] :
       {std::pair<Names, std::optional<std::string>>{{"a", "local", "b"}, std::nullopt},
        {{"a"}, std::string("local")}}) {
    auto refused = collect_remote_features(advertised, further);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "remote nodes cannot advertise the `local` feature");
  }
}

}  // namespace
}  // namespace oskel::columns
