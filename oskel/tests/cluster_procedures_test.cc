// The cluster procedures over a real store: argument checks in their order, the node table and
// its publications, leading and following with the drain they need, `sp_drain` while a writer
// holds the store and `sp_cluster_generation` on a leader and a follower.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/cluster/cluster_procedures.h"
#include "oskel/oskel/cluster/cluster_state.h"
#include "oskel/queries/exec/managed_thread_pool.h"
#include "oskel/value/json/write.h"
#include "procedure_call_support.h"
#include "query_test_support.h"

namespace oskel::procedures {
namespace {

using cluster::ClusterState;
using cluster::NodeEvent;

// Keeps each row as one string, the JSON of its columns joined with no separator, so a one-column
// row holding false is compared as "false".
struct Rows final : value::RowSink {
  std::vector<std::string> rows;
  std::size_t stop_after = std::numeric_limits<std::size_t>::max();
  Result<value::RowAnswer> push_row(std::span<const Value> row) override {
    std::string line;
    for (const Value& v : row) line += value::write_json_string(v);
    rows.push_back(std::move(line));
    // The row that reaches the limit is kept before the stream is stopped: with `stop_after` 3 the
    // third push stores its row and answers Stop.
    return rows.size() >= stop_after ? value::RowAnswer::Stop : value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Stop;
  }
};

// One store in its own directory, with the cluster state over it and a text log of what that state
// publishes. `dir` is declared first so it is destroyed last, after the destructor has closed the
// store inside it.
struct Node {
  test_support::TempDir dir;
  runtime::NamespaceHandle ns;
  std::shared_ptr<ClusterState> state;
  std::vector<std::string> events;

  Node() {
    assembly::StoreNamespaceOptions o;
    o.worker_threads = 2;
    o.store_path = dir.path / "s.oskel";
    auto opened = assembly::StoreNamespace::open(o);
    EXPECT_TRUE(opened) << opened.error().full_message();
    ns = std::move(*opened);
    state = std::make_shared<ClusterState>(ns.weak());
    for (std::uint64_t kind : {cluster::kLeaderSetEvent, cluster::kLeaderClearedEvent,
                               cluster::kNodeUpsertedEvent, cluster::kNodeDeletedEvent}) {
      // The text is the kind's number, then the id and address where the event has them: an upsert
      // of node 5 reads "6 5" and then the address, while a cleared leader matches no branch and
      // reads just "5". Ids are cut to their low 64 bits, as `std::to_string` takes no 128-bit
      // integer. The callback holds `this`, so the Node must stay in place while the state can
      // publish.
      state->subscribe(kind, [this, kind](const NodeEvent& e) {
        std::string text = std::to_string(kind);
        if (const auto* u = std::get_if<NodeEvent::NodeUpserted>(&e.value)) {
          text += " " + std::to_string(static_cast<std::uint64_t>(u->id)) + " " + *u->address;
        } else if (const auto* d = std::get_if<NodeEvent::NodeDeleted>(&e.value)) {
          text += " " + std::to_string(static_cast<std::uint64_t>(d->id));
        } else if (const auto* l = std::get_if<NodeEvent::LeaderSet>(&e.value)) {
          text += " " + std::to_string(static_cast<std::uint64_t>(l->id));
        }
        events.push_back(text);
      });
    }
  }
  ~Node() {
    assembly::StoreNamespace::close(ns);
    ns.release();
  }
  std::shared_ptr<bytes::Store> store() const { return *cluster::storage_engine_of(ns.weak()); }

  // Runs one call to its end; the error's message, or "" with the rows in `sink`.
  std::string call(const runtime::Object& procedure, const std::vector<std::string_view>& args,
                   Rows& sink) {
    auto stream = testing::exec_stream(procedure, args, std::nullopt);
    // Not empty, so a procedure that gives no stream can't pass for one that succeeded.
    if (!stream) return "no stream";
    auto ran = stream->run_to_completion(sink);
    return ran ? std::string() : ran.error().message();
  }
  std::string call(const runtime::Object& procedure, const std::vector<std::string_view>& args) {
    Rows sink;
    return call(procedure, args, sink);
  }
};

TEST(ClusterProcedures, ArgumentsAreCheckedInOrderBeforeAnythingChanges) {
  Node node;
  const auto upsert = make_sp_cluster_node_upsert(node.state);
  const auto remove = make_sp_cluster_node_delete(node.state);
  const auto follow = make_sp_follow(node.state);
  const std::string node_msg = "the node argument must be a numeric value within 128 bits";
  const std::string address_msg = "the address argument must be a URI string";
  const std::string leader_msg = "the `leader` argument must a number within 128 bits, or null";
  struct Case {
    const runtime::ObjectHandle* procedure;
    std::vector<std::string_view> args;
    std::string message;
  };
  // The first case has both arguments wrong and expects the node message, which fixes the order of
  // the checks; the second has a good node, so the address is reached. A null node is refused
  // here, whereas `sp_follow` takes null and clears its leader.
  const Case cases[] = {
      {&upsert, {"'a'", "1"}, node_msg},
      {&upsert, {"1", "2"}, address_msg},
      {&upsert, {"-1", "'ws://x'"}, node_msg},
      {&upsert, {"1.5", "'ws://x'"}, node_msg},
      {&upsert, {"null", "'ws://x'"}, node_msg},
      {&upsert, {"1", "null"}, address_msg},
      {&remove, {"'a'"}, node_msg},
      {&remove, {"2.25"}, node_msg},
      {&follow, {"7.5"}, leader_msg},
      {&follow, {"-1"}, leader_msg},
      {&follow, {"'7'"}, leader_msg},
      {&follow, {"true"}, leader_msg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string((*c.procedure)->name()) + "(" + std::string(c.args[0]) + ")");
    EXPECT_EQ(node.call(**c.procedure, c.args), c.message);
  }
  // A refused call must leave no trace: no event, no leader and no change of role.
  EXPECT_TRUE(node.events.empty());
  EXPECT_FALSE(node.state->leader());
  EXPECT_FALSE(node.store()->is_follower());
}

TEST(ClusterProcedures, TheNodeTablePublishesOnlyChanges) {
  Node node;
  const auto upsert = make_sp_cluster_node_upsert(node.state);
  const auto remove = make_sp_cluster_node_delete(node.state);
  EXPECT_EQ(node.call(*upsert, {"5", "'ws://127.0.0.1:1'"}), "");
  // 5.0 is the same node as 5 and the address is unchanged, so nothing is published; the next call
  // changes the address and is. Removing the absent node 9 succeeds silently too, so five calls
  // give three events.
  EXPECT_EQ(node.call(*upsert, {"5.0", "'ws://127.0.0.1:1'"}), "");
  EXPECT_EQ(node.call(*upsert, {"5", "'ws://127.0.0.1:2'"}), "");
  EXPECT_EQ(node.call(*remove, {"9"}), "");
  EXPECT_EQ(*node.state->node(5), "ws://127.0.0.1:2");
  EXPECT_EQ(node.call(*remove, {"5"}), "");
  EXPECT_EQ(node.state->node(5), nullptr);
  EXPECT_EQ(node.events,
            (std::vector<std::string>{"6 5 ws://127.0.0.1:1", "6 5 ws://127.0.0.1:2", "7 5"}));
}

TEST(ClusterProcedures, FollowAndLeadSwitchTheRoleAndTheJobDelay) {
  Node node;
  const auto follow = make_sp_follow(node.state);
  // Leading sets the job delay to this 17 ms and following sets it to 0, which the checks below
  // tell apart.
  const auto lead = make_sp_lead(node.state, 17);
  EXPECT_EQ(node.call(*follow, {"7.0"}), "");
  EXPECT_TRUE(node.store()->is_follower());
  EXPECT_EQ(node.state->leader(), std::optional<u128>(7));
  EXPECT_EQ(queries::scheduling_delay_ms(), 0u);
  EXPECT_EQ(node.call(*follow, {"null"}), "");
  // The leader is already cleared, so this call publishes nothing. Six role calls in this test
  // thus give four events: set, cleared, set, cleared.
  EXPECT_EQ(node.call(*follow, {"null"}), "");
  EXPECT_FALSE(node.state->leader());

  EXPECT_EQ(node.call(*lead, {}), "");
  const u128 self = node.store()->instance_id().to_u128();
  EXPECT_EQ(node.state->leader(), std::optional<u128>(self));
  EXPECT_TRUE(node.store()->kernel().is_leader());
  EXPECT_TRUE(node.store()->is_writable());
  EXPECT_EQ(queries::scheduling_delay_ms(), 17u);
  // Leading again does not drain and publishes nothing new.
  EXPECT_EQ(node.call(*lead, {}), "");
  EXPECT_EQ(node.call(*follow, {"null"}), "");
  EXPECT_EQ(queries::scheduling_delay_ms(), 0u);
  ASSERT_EQ(node.events.size(), 4u);
  EXPECT_EQ(node.events[0], "4 7");
  EXPECT_EQ(node.events[1], "5");
  // The logged id holds just the low 64 bits of `self`, so only the kind is compared.
  EXPECT_TRUE(node.events[2].starts_with("4 "));
  EXPECT_EQ(node.events[3], "5");
}

TEST(ClusterProcedures, DrainWaitsForTheWriterWithoutSpinning) {
  Node node;
  const auto drain = make_sp_drain(node.store());
  auto writer = node.store()->kernel().begin_write();
  ASSERT_TRUE(writer);
  {
    // While the writer holds the store every row is false.
    Rows sink;
    // Needed to end the call: this same thread holds the writer, so the drain would otherwise
    // yield false without end.
    sink.stop_after = 3;
    EXPECT_EQ(node.call(*drain, {}, sink), "");
    EXPECT_EQ(sink.rows, (std::vector<std::string>{"false", "false", "false"}));
  }
  // A writer released 100 ms later ends the stream with one true row; the tries in between
  // pause a millisecond each, so there are at most about a hundred of them.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    writer->complete();
  });
  Rows sink;
  EXPECT_EQ(node.call(*drain, {}, sink), "");
  // Joined before the first ASSERT that follows, which returns from the test on failure;
  // destroying a thread that is still joinable terminates the process.
  release.join();
  ASSERT_FALSE(sink.rows.empty());
  EXPECT_EQ(sink.rows.back(), "true");
  // One true, in the last place, shows that the stream ends with the first successful try.
  EXPECT_EQ(std::count(sink.rows.begin(), sink.rows.end(), "true"), 1);
  EXPECT_LE(sink.rows.size(), 150u);
  // A drained store drains at once.
  Rows again;
  EXPECT_EQ(node.call(*drain, {}, again), "");
  EXPECT_EQ(again.rows, (std::vector<std::string>{"true"}));
}

TEST(ClusterProcedures, GenerationAdvancesOnlyOnAWritableLeader) {
  Node node;
  const auto generation = make_sp_cluster_generation(node.store());
  Rows first, second;
  EXPECT_EQ(node.call(*generation, {}, first), "");
  EXPECT_EQ(node.call(*generation, {}, second), "");
  ASSERT_EQ(first.rows.size(), 1u);
  ASSERT_EQ(second.rows.size(), 1u);
  EXPECT_EQ(std::stoull(second.rows[0]), std::stoull(first.rows[0]) + 1);
  EXPECT_EQ(node.call(*make_sp_follow(node.state), {"3"}), "");
  Rows f1, f2;
  EXPECT_EQ(node.call(*generation, {}, f1), "");
  EXPECT_EQ(node.call(*generation, {}, f2), "");
  // A follower reads the generation without advancing it: if the leader's calls gave 4 and 5, both
  // of these give 5.
  EXPECT_EQ(f1.rows, second.rows);
  EXPECT_EQ(f2.rows, second.rows);
}

}  // namespace
}  // namespace oskel::procedures
