// sys_leader_state: the leader's own row, one row per follower it tracks with the state of its
// last completed and its running exchange, and no rows on a store that does not lead.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "oskel/bytes/store/replication/leader/replication_leader.h"
#include "oskel/oskel/tables/storage_tables_leader.h"
#include "storage_tables_test_support.h"

namespace oskel::tables {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using bytes::FollowerReport;
using bytes::ReplicationLeader;
using bytes::WallTime;

// Checks sys_leader_state at three levels: through select on an opened store, through
// follower_status with a clock passed in, and through LeaderStateReader pulled by hand. Statuses
// become text in row_json, which gives "end" when write_value returns false, so one string
// comparison covers both a row and the end of the rows. The select test with followers runs on the
// real clock and blanks its durations; exact milliseconds are checked only where the clock is
// fixed.
std::string row_json(const ReplicationStatus& status) {
  std::vector<Member> members;
  if (!status.write_value(members)) return "end";
  return value::write_json_string(row_object(std::move(members)));
}

// A follower row as it prints: its members in name order, each value as text.
std::string follower_row(std::string_view instance, std::string_view up_to_date,
                         std::string_view completed_started, std::string_view completed_at,
                         std::string_view active_started, std::string_view total,
                         std::string_view remaining) {
  // The pieces follow the sorted member names, not the parameter order: remaining goes in before
  // total, and completed_at before completed_started. The comparison is exact, so a new member of
  // the row has to be added here at its sorted place.
  std::string r = "{\"instance_id\":";
  r += instance;
  r += ",\"is_up_to_date\":";
  r += up_to_date;
  r += ",\"remaining_active_sync_ops\":";
  r += remaining;
  r += ",\"role\":\"follower\",\"time_since_active_sync_started_millis\":";
  r += active_started;
  r += ",\"time_since_completed_sync_completed_millis\":";
  r += completed_at;
  r += ",\"time_since_completed_sync_started_millis\":";
  r += completed_started;
  r += ",\"total_active_sync_ops\":";
  r += total;
  r += "}";
  return r;
}

TEST(SysLeaderState, LeaderAloneHasOnlyItsOwnRow) {
  StoreDir dir;
  auto store = dir.open_ok();
  ASSERT_NE(store->resources(), nullptr);
  // The id is taken from the store itself, which lets the whole row be compared without fixing an
  // id here.
  const u128 own = store->resources()->instance_id.to_u128();
  auto rows = select_json(*make_sys_leader_state(store));
  ASSERT_TRUE(rows) << rows.error().full_message();
  EXPECT_EQ(*rows, std::vector<std::string>{R"({"instance_id":)" + format_u128(own) +
                                            R"(,"role":"leader"})"});
}

TEST(SysLeaderState, FollowerHasNoRows) {
  StoreDir dir;
  // Opened with this flag the store does not lead. The select must then succeed with an empty
  // list, not fail.
  auto store = dir.open_ok(bytes::kOpenClustered);
  ASSERT_FALSE(store->kernel().is_leader());
  auto rows = select_json(*make_sys_leader_state(store));
  ASSERT_TRUE(rows) << rows.error().full_message();
  EXPECT_TRUE(rows->empty());
}

// Three followers: one up to date, one whose last report is behind and that runs an exchange
// with progress, one that never completed an exchange.
TEST(SysLeaderState, OneRowPerTrackedFollower) {
  StoreDir dir;
  auto store = dir.open_ok();
  bytes::Kernel& kernel = store->kernel();
  FollowerReport position;
  {
    // The leader's position is the pair of generations seen by one read; a follower that reports
    // exactly this pair counts as up to date.
    auto read = kernel.read();
    ASSERT_TRUE(read);
    position = {read->file_generation(), read->write_state_generation()};
    read->complete();
  }
  // An exchange is completed by handing update_leader_state a report for the exchange that
  // begin_exchange returned. ASSERT_TRUE leaves only the lambda, so after a failure here the test
  // body still runs on.
  auto complete = [&](u128 follower, FollowerReport report) {
    auto begun = ReplicationLeader::begin_exchange(kernel, fid(follower));
    ASSERT_TRUE(begun);
    ASSERT_TRUE(ReplicationLeader::update_leader_state(
        kernel, begun->exchange, std::make_shared<const FollowerReport>(report)));
  };
  complete(1, position);
  // One differing part is enough for is_up_to_date to be false; the write part still matches.
  complete(2, FollowerReport{position.data_model + 5, position.write_model});
  auto running = ReplicationLeader::begin_exchange(kernel, fid(2));
  ASSERT_TRUE(running);
  // Total first, then remaining: the row shows 10 and 4. Follower 2 now has a completed and a
  // running exchange side by side.
  running->exchange.handle->set_progress({10, 4});
  // This exchange gets no report and no progress, so the row has a running time but null for both
  // completed times and both counts.
  ASSERT_TRUE(ReplicationLeader::begin_exchange(kernel, fid(3)));

  auto rows = select_json(*make_sys_leader_state(store));
  ASSERT_TRUE(rows) << rows.error().full_message();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_NE((*rows)[0].find(R"("role":"leader")"), std::string::npos);
  // Follower order is the table's; sort what follows the leader by instance id.
  std::vector<std::string> followers(rows->begin() + 1, rows->end());
  // Sorting the text gives id order because instance_id is the first member and the ids are single
  // digits; an id of 10 would land before 2.
  std::sort(followers.begin(), followers.end());
  // Replaces elapsed times, which depend on the real clock, with N and leaves null alone, so the
  // test still tells a missing time from a present one. A value runs from the colon to the next
  // comma or brace: a member ending in 12 ends in N.
  auto blank_millis = [](std::string row) {
    for (const char* key : {"time_since_completed_sync_started_millis\":",
                            "time_since_completed_sync_completed_millis\":",
                            "time_since_active_sync_started_millis\":"}) {
      const std::size_t at = row.find(key);
      if (at == std::string::npos) continue;
      std::size_t from = at + std::string_view(key).size();
      std::size_t to = row.find_first_of(",}", from);
      if (row.compare(from, to - from, "null") != 0) row.replace(from, to - from, "N");
    }
    return row;
  };
  EXPECT_EQ(blank_millis(followers[0]),
            follower_row("1", "true", "N", "N", "null", "null", "null"));
  EXPECT_EQ(blank_millis(followers[1]), follower_row("2", "false", "N", "N", "N", "10", "4"));
  EXPECT_EQ(blank_millis(followers[2]),
            follower_row("3", "false", "null", "null", "N", "null", "null"));
}

// The durations against a fixed clock, and up-to-date only when both parts of the position match.
TEST(SysLeaderState, FollowerStatusAgainstAFixedClock) {
  const WallTime now = WallTime(std::chrono::seconds(1'000'000));
  const FollowerReport leader{4, 9};
  struct Case {
    const char* name;
    FollowerState state;
    std::string json;
  };
  // Builds a follower with a completed exchange and none running. Its id is 2^64, so the row must
  // print more than the low 64 bits.
  auto done = [&](FollowerReport report, WallTime started, WallTime at) {
    FollowerState s;
    s.instance_id = fid(make_u128(1, 0));
    s.last_report = std::make_shared<const FollowerReport>(report);
    s.completed_started = started;
    s.completed_at = at;
    return s;
  };
  // Durations are cut to whole milliseconds: 999,999 microseconds print as 999, not 1000.
  FollowerState active = done({4, 9}, now - 2500ms, now - 999'999us);
  // A handle on which no progress was set leaves total and remaining null, while the running time
  // is still printed.
  active.active_exchange = std::make_shared<bytes::ExchangeHandle>();
  active.active_started = now - 1ms;
  // Both times lie one second after now. The row must give null for them, not a negative number or
  // zero.
  FollowerState future = done({4, 8}, now + 1s, now + 1s);
  auto row = [](std::string_view up, std::string_view started, std::string_view at,
                std::string_view active, std::string_view total, std::string_view remaining) {
    return follower_row("18446744073709551616", up, started, at, active, total, remaining);
  };
  const Case cases[] = {
      {"up to date", done({4, 9}, now - 2500ms, now - 999'999us),
       row("true", "2500", "999", "null", "null", "null")},
      {"write part behind", done({4, 8}, now, now), row("false", "0", "0", "null", "null", "null")},
      {"model part ahead", done({5, 9}, now, now), row("false", "0", "0", "null", "null", "null")},
      {"running without progress", active, row("true", "2500", "999", "1", "null", "null")},
      {"clock went back", future, row("false", "null", "null", "null", "null", "null")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row_json(follower_status(c.state, leader, now)), c.json);
  }
  // A default status stands for the end of the rows and writes no value.
  EXPECT_EQ(row_json(ReplicationStatus{}), "end");
}

TEST(SysLeaderState, ReaderFinishesOnce) {
  StoreDir dir;
  auto store = dir.open_ok();
  auto reader = LeaderStateReader::open(*store, bytes::WallClock::now());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(*reader);
  // The first status is the leader's own row; with no follower tracked, the next one is already
  // the end.
  EXPECT_NE(row_json((*reader)->next()), "end");
  EXPECT_EQ(row_json((*reader)->next()), "end");
  EXPECT_TRUE((*reader)->finish());
  // Finishing is allowed once, and a second call reports an error instead of succeeding silently.
  auto again = (*reader)->finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the leader state reader is already finished");
  EXPECT_EQ(again.error().category(), ErrorCategory::kInvalidOperation);
  // The lead read has ended: the store closes.
  EXPECT_TRUE(store->kernel().close());
}

}  // namespace
}  // namespace oskel::tables
