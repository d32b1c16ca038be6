// sys_self: the one row about an opened store - its instance id, its role and its poisoned
// flag - read afresh from the store at every select.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oskel/oskel/tables/sys_self_object.h"
#include "oskel/runtime/capabilities/this_members_metadata.h"
#include "oskel/std/u128.h"
#include "storage_tables_test_support.h"

namespace oskel::tables {
namespace {

using namespace testing;

std::string self_row(u128 instance_id, bool poisoned, std::string_view role) {
  return R"({"instance_id":)" + format_u128(instance_id) + R"(,"is_poisoned":)" +
         (poisoned ? "true" : "false") + R"(,"role":")" + std::string(role) + R"("})";
}

TEST(SysSelf, FreshStandaloneStoreListsItselfAsLeader) {
  StoreDir dir;
  auto store = dir.open_ok();
  ASSERT_NE(store->resources(), nullptr);
  const u128 own = store->resources()->instance_id.to_u128();
  ASSERT_NE(own, 0u);

  auto table = make_sys_self(store);
  EXPECT_EQ(table->name(), "sys_self");
  EXPECT_EQ(labels(*table),
            (std::vector<std::string>{"list members", "select", "require immediate"}));
  auto members = runtime::take_capability<runtime::ThisMembersMetadata>(*table);
  ASSERT_TRUE(members) << members.error().full_message();
  EXPECT_EQ(*members, (std::vector<std::string>{"instance_id", "role", "is_poisoned"}));

  // Members come out in name order, whatever order the columns are listed in.
  auto rows = select_json(*table);
  ASSERT_TRUE(rows) << rows.error().full_message();
  EXPECT_EQ(*rows, std::vector<std::string>{self_row(own, false, "leader")});
}

// The row follows the store's state at the time of each select, not at the table's creation.
TEST(SysSelf, RowFollowsRoleAndPoisonAtEachSelect) {
  struct Case {
    const char* what;
    std::uint8_t mode;
    std::function<void(bytes::Store&)> change;
    const char* role;
    bool poisoned;
  };
  const std::vector<Case> cases = {
      {"metadata batch dropped uncommitted", bytes::kOpenStandalone,
       [](bytes::Store& s) {
         bytes::LockedKernel locked = s.kernel().lock();
         ASSERT_TRUE(locked->metadata.begin_batch());
       },
       "leader", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreDir dir;
    auto store = dir.open_ok(c.mode);
    const u128 own = store->resources()->instance_id.to_u128();
    auto table = make_sys_self(store);
    if (c.change) {
      auto before = select_json(*table);
      ASSERT_TRUE(before) << before.error().full_message();
      ASSERT_EQ(before->size(), 1u);
      c.change(*store);
    }
    auto rows = select_json(*table);
    ASSERT_TRUE(rows) << rows.error().full_message();
    EXPECT_EQ(*rows, std::vector<std::string>{self_row(own, c.poisoned, c.role)});
  }
}

}  // namespace
}  // namespace oskel::tables
