// The leader's bookkeeping of work handed to followers and the steps of one "vertexes" exchange:
// reported files, capacity features, the request's peer, and how failures and cancellations
// travel (a follower may end only the work it was given).

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/oskel/cluster/protocol/vertexes/remote_jobs.h"
#include "oskel/oskel/cluster/protocol/vertexes/remote_tasks.h"
#include "oskel/oskel/cluster/protocol/vertexes/vertexes_exchange.h"
#include "oskel/runtime/engine_metrics.h"

namespace oskel::cluster::vertexes {
namespace {

using runtime::EngineMetric;
using runtime::EngineMetrics;
using runtime::RuntimeExecutionContext;

// The counters are reached through a static accessor and are not reset between tests, so callers
// take a reading first and compare differences.
std::uint64_t metric(EngineMetric m) { return EngineMetrics::cell(m).load(); }

// The row range is fixed at 0 to 4096 and the id range is absent; tests that need other ranges
// spell the change out.
AvailableFileChange add(u128 id) {
  return {AvailableFileChange::Kind::Add, {id, U64Range{0, 4096}, std::nullopt}};
}

// Follows two files through the set: 1 and 2 are added, 1 is updated, 2 is removed, so file 1
// alone remains, with the ranges of its update.
TEST(VertexesExchange, FileChangesEnterThePeersFileSet) {
  queries::FileSet files;
  const auto adds = metric(EngineMetric::kVertexesServerFileAdd);
  const auto updates = metric(EngineMetric::kVertexesServerFileUpdate);
  const auto removes = metric(EngineMetric::kVertexesServerFileRemove);
  // A first request reports everything as Add; later ones one Update and one Remove.
  ASSERT_TRUE(apply_file_changes(files, std::vector{add(1), add(2)}));
  // A Remove needs no more than the id, so both of its ranges are absent.
  const std::vector<AvailableFileChange> later{
      {AvailableFileChange::Kind::Update, {1, U64Range{0, 8192}, U128Range{5, 9}}},
      {AvailableFileChange::Kind::Remove, {2, std::nullopt, std::nullopt}}};
  ASSERT_TRUE(apply_file_changes(files, later));
  EXPECT_EQ(metric(EngineMetric::kVertexesServerFileAdd) - adds, 2u);
  EXPECT_EQ(metric(EngineMetric::kVertexesServerFileUpdate) - updates, 1u);
  EXPECT_EQ(metric(EngineMetric::kVertexesServerFileRemove) - removes, 1u);
  // Fatal on purpose: the lookup of file 1 below throws if the set does not hold it.
  ASSERT_EQ(files.files().size(), 1u);
  const queries::FileDescription& d = files.files().at(1);
  EXPECT_EQ(d.rows, (queries::FileRowRange{0, 8192}));
  // The bounds come from the id range {5, 9} of the Update; the Add before it carried none. With
  // an id range present the mask must be non-zero as well.
  EXPECT_EQ(d.low, 5);
  EXPECT_EQ(d.high, 9);
  EXPECT_NE(d.mask, 0);

  // Add twice: the error ends the list and the changes after it are not applied.
  auto twice = apply_file_changes(files, std::vector{add(1), add(3)});
  // File 1 is still in the set from the steps above, so add(1) fails first and add(3) is never
  // reached.
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "attempt to insert the same file multiple times");
  EXPECT_FALSE(files.files().contains(3));
}

TEST(VertexesExchange, AFollowerReportsItsFileChangesOnce) {
  using Kind = AvailableFileChange::Kind;
  // This is the memory between calls: each diff compares the current list with it and then brings
  // it up to date. Using a fresh one would report every file as Add again.
  ReportedFiles reported;
  const AvailableFile a{1, U64Range{0, 100}, std::nullopt};
  const AvailableFile b{2, U64Range{0, 50}, U128Range{1, 9}};
  const AvailableFile c{3, std::nullopt, std::nullopt};
  auto first = diff_available_files(reported, std::vector{a, b, c});
  ASSERT_EQ(first.size(), 3u);
  for (const auto& change : first) EXPECT_EQ(change.kind, Kind::Add);
  // b grew, c went away, a stayed: one Update, one Remove.
  const AvailableFile grown{2, U64Range{0, 80}, U128Range{1, 9}};
  auto second = diff_available_files(reported, std::vector{a, grown});
  ASSERT_EQ(second.size(), 2u);
  // The Update comes before the Remove in the result, and it carries the complete new description
  // of the file, not just the range that grew.
  EXPECT_EQ(second[0], (AvailableFileChange{Kind::Update, grown}));
  EXPECT_EQ(second[1], (AvailableFileChange{Kind::Remove, {3, std::nullopt, std::nullopt}}));
  // The same list again yields nothing, because the previous call already recorded the grown
  // range. File 3 has left the record, so two entries remain.
  EXPECT_TRUE(diff_available_files(reported, std::vector{a, grown}).empty());
  EXPECT_EQ(reported.size(), 2u);

  // A response that brings neither vertexes nor inactive jobs calls for a pause. One inactive job
  // is enough to go on without one.
  ReceiveVertexesResponse response;
  EXPECT_TRUE(pause_after(response));
  response.inactive_jobs.push_back(5);
  EXPECT_FALSE(pause_after(response));
}

TEST(VertexesExchange, CapacityFeaturesOnBothSides) {
  // The follower did not name "remote"; it is added to whatever it advertises. The opposite label
  // "local" is refused outright, not silently dropped.
  auto features = remote_capacity_features(std::vector<std::string>{"v2", "sched_class_0"});
  ASSERT_TRUE(features.has_value());
  EXPECT_EQ(*features, (queries::TextSet{"remote", "sched_class_0", "v2"}));
  auto local = remote_capacity_features(std::vector<std::string>{"v2", "local"});
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().message(), "remote nodes cannot advertise the `local` feature");

  // On the way out "local" is stripped and the count of 3 stays. A group with no features and
  // count 0 is still sent as a group.
  const AvailableCapacity wire = capacity_group_to_wire({{"local", "v2"}, 3});
  EXPECT_EQ(wire, (AvailableCapacity{{"v2"}, 3}));
  EXPECT_EQ(capacity_group_to_wire({{}, 0}), (AvailableCapacity{{}, 0}));

  // "remote" is dropped from the requirements while the others keep their order.
  EXPECT_EQ(local_run_requirements(std::vector<std::string>{"remote", "v2", "sched_class_1"}),
            (std::vector<std::string>{"v2", "sched_class_1"}));
}

TEST(VertexesExchange, ARequestSpeaksOnlyForItsAuthenticatedPeer) {
  ReceiveVertexesRequest request;
  request.instance_id = 7;
  EXPECT_TRUE(check_request_peer(request, u128{7}).has_value());
  // A different peer and an absent one are refused alike, with a message naming the instance the
  // request claimed, 7.
  for (const std::optional<u128>& peer : {std::optional<u128>(8), std::optional<u128>()}) {
    auto refused = check_request_peer(request, peer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("the exchange names instance 7"), std::string::npos);
  }
}

TEST(RemoteTaskRegistry, FailedJobsEndOnlyThePeersOwnWork) {
  RemoteTaskRegistry registry;
  auto a = registry.add_follower();
  auto b = registry.add_follower();
  auto job_a = RuntimeExecutionContext::standalone();
  auto job_b = RuntimeExecutionContext::standalone();
  auto leaders_own = RuntimeExecutionContext::standalone();
  // The last argument is the id under which node_of finds the task's node: 100 leads to node 1.
  // Task b is registered without such an id.
  registry.register_task(*a, 1, job_a, u128{100});
  registry.register_task(*b, 2, job_b, std::nullopt);
  EXPECT_EQ(registry.node_of(100), u128{1});
  EXPECT_FALSE(registry.node_of(101).has_value());
  // The label of the leader's handle.
  bool labelled = false;
  // The registry's hold on the context is visible among its owners under this label, so the loop
  // looks for the name and ignores the counts.
  for (const auto& [name, n] : job_a->owners()) labelled |= name == kRemoteTasksLabel;
  EXPECT_TRUE(labelled);

  const auto before = metric(EngineMetric::kVertexesServerTaskCancelByClient);
  // Peer a names its own job, peer b's job, an id the leader runs itself and an unknown one.
  const std::vector<u128> reported{job_a->task_id(), job_b->task_id(), leaders_own->task_id(), 5};
  // Of the four ids just the first is registered for follower a. The other three are passed over
  // without an error, and the metric rises by the same 1.
  EXPECT_EQ(registry.fail_remote_tasks(*a, reported), 1u);
  EXPECT_EQ(metric(EngineMetric::kVertexesServerTaskCancelByClient) - before, 1u);
  ASSERT_TRUE(job_a->failure().has_value());
  EXPECT_NE(job_a->failure()->full_message().find("remote failure"), std::string::npos);
  // An absent value means the context was not cancelled, so the foreign job and the leader's own
  // work run on.
  EXPECT_FALSE(job_b.check_canceled().has_value());
  EXPECT_FALSE(leaders_own.check_canceled().has_value());
}

TEST(RemoteTaskRegistry, EndedTasksBecomeInactiveForEveryFollower) {
  RemoteTaskRegistry registry;
  auto a = registry.add_follower();
  auto b = registry.add_follower();
  auto job = RuntimeExecutionContext::standalone();
  registry.register_task(*a, 1, job, u128{100});
  registry.register_task(*b, 2, job, u128{200});
  // A sweep over a running task changes nothing: it stays registered and no follower is told about
  // it.
  registry.sweep();
  EXPECT_TRUE(registry.has_task(job->task_id()));
  EXPECT_TRUE(registry.take_inactive(*a).empty());

  // Cancelling alone does not update the registry; the sweep that follows notices the ended task,
  // drops its entry and queues its id for both followers.
  job.token().cancel();  // the query was cancelled on the leader
  registry.sweep();
  EXPECT_FALSE(registry.has_task(job->task_id()));
  EXPECT_FALSE(registry.node_of(100).has_value());
  // Each follower has its own list and taking empties it: a's take leaves b's copy in place, while
  // a second take for a finds nothing.
  EXPECT_EQ(registry.take_inactive(*a), (std::vector<u128>{job->task_id()}));
  EXPECT_EQ(registry.take_inactive(*b), (std::vector<u128>{job->task_id()}));
  EXPECT_TRUE(registry.take_inactive(*a).empty());
  // Taken ids left the active set: a failure of the connection now fails nothing.
  EXPECT_TRUE(
      registry.cancel_follower_tasks(*a, ClusterError::remote_failure().to_error()).empty());
}

TEST(RemoteTaskRegistry, ATaskItsQueryLetGoOfBecomesInactive) {
  RemoteTaskRegistry registry;
  auto a = registry.add_follower();
  // Optional so that the test can drop its context halfway through. The id and the token are
  // copied out first, because both are needed after the context is gone.
  std::optional<RuntimeExecutionContext> job = RuntimeExecutionContext::standalone();
  const u128 id = (*job)->task_id();
  const runtime::CancellationToken token = job->token();
  registry.register_task(*a, 1, *job, u128{100});
  registry.sweep();
  EXPECT_TRUE(registry.has_task(id));
  // The query finished and dropped its context: the registry alone must not keep it alive.
  job.reset();
  // This sweep has to tell that no one but the registry still holds the task. The token kept above
  // then shows that the task was cancelled.
  registry.sweep();
  EXPECT_FALSE(registry.has_task(id));
  EXPECT_EQ(registry.take_inactive(*a), (std::vector<u128>{id}));
  EXPECT_TRUE(token.is_cancelled());
}

TEST(RemoteTaskRegistry, AFailedConnectionFailsItsFollowersTasks) {
  RemoteTaskRegistry registry;
  auto a = registry.add_follower();
  auto b = registry.add_follower();
  auto on_a = RuntimeExecutionContext::standalone();
  auto on_b = RuntimeExecutionContext::standalone();
  registry.register_task(*a, 1, on_a, std::nullopt);
  registry.register_task(*b, 2, on_b, std::nullopt);
  const Error cause = ClusterError::not_leading().to_error();
  // Two errors are nested here: the network failure outside, the reason inside. full_message joins
  // them with ": ", which is the text searched for below.
  const Error error = ClusterError::network_cancel(cause).to_error();
  // The ids returned are those of follower a's active tasks. They leave its active set in the
  // process, so the same call a few lines down returns an empty list.
  EXPECT_EQ(registry.cancel_follower_tasks(*a, error), (std::vector<u128>{on_a->task_id()}));
  ASSERT_TRUE(on_a->failure().has_value());
  EXPECT_NE(on_a->failure()->full_message().find(
                "a network failure caused active work to be canceled: this node is no longer "
                "leading"),
            std::string::npos);
  EXPECT_FALSE(on_b.check_canceled().has_value());
  EXPECT_TRUE(registry.cancel_follower_tasks(*a, error).empty());
  // The entry stays until the sweep after its task ended.
  EXPECT_TRUE(registry.has_task(on_a->task_id()));
  registry.sweep();
  EXPECT_FALSE(registry.has_task(on_a->task_id()));
  // The entry of follower b's task is the one that remains, as its connection did not fail.
  EXPECT_EQ(registry.task_count(), 1u);
}

TEST(RemoteJobRegistry, JobsAreCreatedOnceReportedAndRetired) {
  auto tracker = runtime::TaskTracker::create({}, std::uint64_t{8} << 30, 4);
  RemoteJobRegistry jobs(tracker);
  // The high half is widened to u128 before the shift, since shifting a 64-bit value by 64 is
  // undefined. The id prints as 32 hex digits in groups of 8-4-4-4-12, the high half filling the
  // first three groups.
  const u128 job = (u128{0x0123456789abcdefULL} << 64) | 0xfedcba9876543210ULL;
  EXPECT_EQ(task_id_debug(job), "TaskId(01234567-89ab-cdef-fedc-ba9876543210)");
  auto task = jobs.get_or_create(job);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ((*task)->description(), "remote job TaskId(01234567-89ab-cdef-fedc-ba9876543210)");
  // Asking again for a known id must give back the same task, not start a second one.
  auto again = jobs.get_or_create(job);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->task_id(), (*task)->task_id());
  EXPECT_TRUE(jobs.failed_jobs().empty());

  // The leader lists it as inactive (an unknown id is skipped); the next request reports it,
  // and after that exchange it is gone.
  const auto before = metric(EngineMetric::kVertexesClientTaskCancelByServer);
  EXPECT_EQ(jobs.cancel_inactive_jobs(std::vector<u128>{job, 99}), 1u);
  EXPECT_EQ(metric(EngineMetric::kVertexesClientTaskCancelByServer) - before, 1u);
  // The failed list is read before retiring: the job stays listed until retire_reported_jobs is
  // told that its id has been sent.
  EXPECT_EQ(jobs.failed_jobs(), (std::vector<u128>{job}));
  jobs.retire_reported_jobs(std::vector<u128>{job});
  EXPECT_FALSE(jobs.contains(job));
  // The registry has forgotten the job, yet the handle held here still gives the reason it ended.
  ASSERT_TRUE((*task)->failure().has_value());
  EXPECT_NE((*task)->failure()->full_message().find("remote vertex cancellation"),
            std::string::npos);
}

// A job stopped by the leader's report or retired here is a cancellation, not a failure the
// caller cannot act on.
TEST(RemoteJobRegistry, StoppedJobsFailAsCancellations) {
  auto tracker = runtime::TaskTracker::create({}, std::uint64_t{8} << 30, 4);
  RemoteJobRegistry jobs(tracker);
  auto remote = jobs.get_or_create(1);
  auto local = jobs.get_or_create(2);
  ASSERT_TRUE(remote.has_value());
  ASSERT_TRUE(local.has_value());
  // Job 1 is stopped by the leader's report, while job 2 is still running when both are retired.
  // Job 1 keeps its first reason, "remote vertex cancellation"; retiring gives "local vertex
  // cancellation" to job 2 alone.
  EXPECT_EQ(jobs.cancel_inactive_jobs(std::vector<u128>{1}), 1u);
  jobs.retire_reported_jobs(std::vector<u128>{1, 2});
  const struct {
    // Points into the results above, which outlive the loop.
    const RuntimeExecutionContext* task;
    const char* message;
  } cases[] = {{&*remote, "remote vertex cancellation"}, {&*local, "local vertex cancellation"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE((*c.task)->failure().has_value());
    // The root is compared as a whole, not searched for, so the innermost error must be the
    // cancellation itself and carry the cancelled category.
    const Error root = (*c.task)->failure()->root();
    EXPECT_EQ(root.message(), c.message);
    EXPECT_EQ(root.category(), ErrorCategory::kCancelled);
  }
}

TEST(RemoteJobRegistry, ALeadershipChangeFailsEveryOpenJob) {
  auto tracker = runtime::TaskTracker::create({}, std::uint64_t{8} << 30, 4);
  RemoteJobRegistry jobs(tracker);
  auto a = jobs.get_or_create(1);
  auto b = jobs.get_or_create(2);
  ASSERT_TRUE(a && b);
  const Error error =
      ClusterError::network_cancel(ClusterError::leadership_changed().to_error()).to_error();
  // Returns the ids of the jobs it failed. Unlike retiring, it leaves the entries in place, which
  // the size check at the end relies on.
  const std::vector<u128> ids = jobs.cancel_all(error);
  EXPECT_EQ(ids.size(), 2u);
  for (const auto& task : {*a, *b}) {
    ASSERT_TRUE(task->failure().has_value());
    EXPECT_NE(task->failure()->full_message().find(
                  "a network failure caused active work to be canceled: cluster leadership has "
                  "changed"),
              std::string::npos)
        << task->failure()->full_message();
  }
  // The entries stay, to be reported as failed.
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs.failed_jobs().size(), 2u);
}

}  // namespace
}  // namespace oskel::cluster::vertexes
