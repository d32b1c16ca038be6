// The job pile: slot admission and refill, queue expiry, the runnable tests (tags, consumers
// first, data files), retirement of cancelled jobs, vertex errors, the targeted wake-ups of parked
// callers, and many submitters against many schedulers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oskel/queries/exec/job_pile.h"
#include "oskel/runtime/channel/registry.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/runtime/errors.h"

namespace oskel::queries {
namespace {

using runtime::RuntimeExecutionContext;

std::uint64_t metric(std::string_view name) {
  for (const auto& d : runtime::query_metric_catalogue()) {
    if (d.name == name) return d.value;
  }
  ADD_FAILURE() << "no metric " << name;
  return 0;
}

// Differences of the pile's counters since construction.
struct Counters {
  std::uint64_t enqueue = metric("JOB_ENQUEUE"), start = metric("JOB_START"),
                complete = metric("JOB_COMPLETE"), scheduled = metric("JOB_VERTEX_SCHEDULED"),
                timeout = metric("JOB_TIMEOUT_IN_QUEUE");
  std::uint64_t enqueued() const { return metric("JOB_ENQUEUE") - enqueue; }
  std::uint64_t started() const { return metric("JOB_START") - start; }
  std::uint64_t completed() const { return metric("JOB_COMPLETE") - complete; }
  std::uint64_t handed_out() const { return metric("JOB_VERTEX_SCHEDULED") - scheduled; }
  std::uint64_t timed_out() const { return metric("JOB_TIMEOUT_IN_QUEUE") - timeout; }
};

VertexData vertex(TextSet requirements, std::uint32_t segment = 0) {
  VertexData v;
  v.requirements = std::move(requirements);
  v.output = VertexOutput{0, segment, std::nullopt};
  return v;
}
VertexData consumer(TextSet requirements, u128 port) {
  VertexData v = vertex(std::move(requirements));
  v.input = VertexInputKind::kPort;
  v.input_port = port;
  return v;
}
VertexData producer(TextSet requirements, u128 port, std::uint32_t segment) {
  VertexData v = vertex(std::move(requirements), segment);
  v.output->port = port;
  return v;
}

RuntimeExecutionContext new_task(std::optional<u128> id = std::nullopt) {
  runtime::RuntimeContextOptions o;
  o.id = id;
  return RuntimeExecutionContext::standalone(std::move(o));
}

template <class... Vertexes>
Job job_of(const RuntimeExecutionContext& task, Vertexes... vertexes) {
  Job job(task);
  auto add = [&](VertexData v) {
    v.job_id = task->task_id();
    job.add_vertex(std::move(v));
  };
  (add(std::move(vertexes)), ...);
  return job;
}

const TextSet kBase{"local", "v2"};
constexpr QueueTimeout kLong{3600, 0};

TEST(JobPileSlots, ActiveJobsFromCoresOrSetting) {
  struct Case {
    std::optional<std::uint64_t> configured;
    std::uint32_t cores;
    std::uint64_t slots;
  };
  for (const Case& c :
       {Case{std::nullopt, 24, 8}, Case{std::nullopt, 18, 6}, Case{std::nullopt, 12, 5},
        Case{std::nullopt, 1, 5}, Case{std::nullopt, 0, 5}, Case{3, 24, 3}}) {
    const JobPile pile = create_job_pile(c.configured, std::nullopt, c.cores);
    EXPECT_EQ(pile.slots(), c.slots) << c.cores;
    EXPECT_EQ(metric("JOB_PILE_ALLOWED_CONCURRENT_ACTIVE_JOBS"), c.slots);
    EXPECT_EQ(pile.timeout().seconds, 5u);
    EXPECT_EQ(pile.timeout().nanoseconds, 0u);
    // A fresh pile: every slot idle, nothing queued, nobody parked.
    EXPECT_EQ(pile.slot_vertex_counts(), std::vector<std::uint64_t>(c.slots, 0));
    EXPECT_EQ(pile.queued_count(), 0u);
    EXPECT_EQ(pile.parked_count(), 0u);
  }
}

TEST(JobPile, AdmitsFiveOfSevenJobsInOrderAndRefillsOnlyAfterTheLastVertex) {
  const Counters before;
  JobPile pile(5, kLong);
  std::vector<RuntimeExecutionContext> tasks;
  for (u128 i = 1; i <= 7; ++i) {
    tasks.push_back(new_task(i));
    pile.submit(job_of(tasks.back(), vertex({"v2"})));
  }
  EXPECT_EQ(pile.queued_count(), 7u);
  std::vector<u128> order;
  for (int i = 0; i < 5; ++i) {
    auto item = pile.schedule(kBase, FileSet::all_files());
    ASSERT_TRUE(item);
    order.push_back(item->task_id);
    EXPECT_EQ(item->vertex.job_id, item->task_id);
  }
  EXPECT_EQ(order, (std::vector<u128>{1, 2, 3, 4, 5}));
  // Every slot holds a job with no vertex left; 6 and 7 still wait.
  EXPECT_EQ(pile.queued_count(), 2u);
  EXPECT_EQ(pile.slot_vertex_counts(), (std::vector<std::uint64_t>(5, 0)));
  EXPECT_EQ(before.started(), 5u);
  EXPECT_EQ(before.completed(), 0u);
  // Visiting a slot again retires its job and starts the next in the same visit.
  for (u128 expected : {u128{6}, u128{7}}) {
    auto item = pile.schedule(kBase, FileSet::all_files());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->task_id, expected);
  }
  EXPECT_EQ(before.enqueued(), 7u);
  EXPECT_EQ(before.started(), 7u);
  EXPECT_EQ(before.completed(), 2u);
  EXPECT_EQ(before.handed_out(), 7u);
  // A visit of every slot retires the five handed-out jobs.
  EXPECT_FALSE(pile.schedule(kBase, FileSet::all_files()));
  EXPECT_EQ(before.completed(), 7u);
  EXPECT_EQ(pile.parked_count(), 1u);
}

TEST(JobPile, JobHoldsItsTaskUnderTheJobPileOwnerUntilRetired) {
  const auto task = new_task();
  const JobPileOperations published(JobPile(1, kLong));
  published.submit(job_of(task, vertex({"v2"})));
  using Owners = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(task->owners(), (Owners{{"job_pile", 1}}));
  ASSERT_TRUE(published.schedule(kBase, FileSet::all_files()));
  EXPECT_EQ(task->owners(), (Owners{{"job_pile", 1}}));  // retired only at the next visit
  EXPECT_FALSE(published.schedule(kBase, FileSet::all_files()));
  EXPECT_EQ(task->owners(), Owners{});
}

TEST(JobPile, EmptyJobIsDroppedUncounted) {
  const Counters before;
  JobPile pile(2, kLong);
  pile.submit(Job(new_task()));
  pile.submit(Job());
  EXPECT_EQ(pile.queued_count(), 0u);
  EXPECT_EQ(before.enqueued(), 0u);
}

TEST(JobPile, QueueTimeoutEqualityDoesNotExpire) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    nanoseconds waited;
    QueueTimeout timeout;
    bool expired;
  };
  for (const Case& c :
       {Case{seconds(5), {5, 0}, false}, Case{seconds(5) + nanoseconds(1), {5, 0}, true},
        Case{seconds(2) + nanoseconds(7), {2, 7}, false},
        Case{seconds(2) + nanoseconds(8), {2, 7}, true}, Case{seconds(3), {2, 999'999'999}, true},
        Case{nanoseconds(-5), {0, 0}, false}, Case{nanoseconds(0), {0, 0}, false}}) {
    const Counters before;
    const auto task = new_task();
    QueuedJob queued{job_of(task, vertex({"v2"})), t0};
    EXPECT_EQ(job_start_timeout(queued, t0 + c.waited, c.timeout), c.expired) << c.waited.count();
    EXPECT_EQ(before.timed_out(), c.expired ? 1u : 0u);
    const auto failure = task->failure();
    ASSERT_EQ(failure.has_value(), c.expired);
    if (failure) {
      EXPECT_NE(failure->full_message().find("the job timed out before it could be started"),
                std::string::npos)
          << failure->full_message();
    }
  }
}

TEST(JobPile, ExpiredQueuedJobsAreDroppedFromTheFront) {
  const Counters before;
  JobPile pile(1, QueueTimeout{0, 0});
  const auto a = new_task(), b = new_task(), c = new_task();
  pile.submit(job_of(a, vertex({"v2"})));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  pile.submit(job_of(b, vertex({"v2"})));  // drops a from the front
  EXPECT_EQ(pile.queued_count(), 1u);
  EXPECT_TRUE(a->failure());
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The refill pops b, finds it expired and leaves the slot empty for this visit.
  EXPECT_FALSE(pile.schedule(kBase, FileSet::all_files()));
  EXPECT_TRUE(b->failure());
  EXPECT_EQ(before.timed_out(), 2u);
  EXPECT_EQ(before.started(), 0u);
  EXPECT_EQ(before.completed(), 0u);
  pile.submit(job_of(c, vertex({"v2"})));
  EXPECT_FALSE(c->failure());
}

TEST(JobPile, ConsumersBeforeProducersAndSkippedGroupsDoNotBlock) {
  JobPile pile(1, kLong);
  const auto task = new_task();
  const u128 port = 77;
  // The producers' group is in front; the consumer, in a later group, must go first.
  Job job(task);
  job.add_vertex(producer({"v2", "sched_class_0"}, port, 0));
  job.add_vertex(producer({"v2", "sched_class_0"}, port, 1));
  job.add_vertex(consumer({"v2", "c"}, port));
  job.add_vertex(vertex({"v2", "other"}));
  ASSERT_EQ(job.groups().size(), 3u);
  EXPECT_TRUE(job.is_pending_port(port));
  pile.submit(std::move(job));

  const TextSet class0{"local", "v2", "sched_class_0"};
  // A caller that can run only the producers gets nothing yet.
  EXPECT_FALSE(pile.schedule(class0, FileSet::all_files()));
  // The group behind the blocked producers is served first.
  auto other = pile.schedule(TextSet{"v2", "other", "sched_class_0"}, FileSet::all_files());
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->vertex.requirements.contains("other"));
  EXPECT_FALSE(pile.schedule(class0, FileSet::all_files()));
  auto first = pile.schedule(TextSet{"v2", "c"}, FileSet::all_files());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->vertex.input, VertexInputKind::kPort);
  for (std::uint32_t segment : {0u, 1u}) {
    auto p = pile.schedule(class0, FileSet::all_files());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->vertex.output->segment, segment);
  }
  EXPECT_EQ(pile.slot_vertex_counts(), (std::vector<std::uint64_t>{0}));
}

// A consumer handed out learns how many of its producers are still queued when each of them can
// run only on another node: those are all placed after it, elsewhere. One producer that could run
// here makes the count 0; producers of other ports do not count.
TEST(JobPile, AConsumerCountsItsQueuedRemoteOnlyProducers) {
  const u128 port = 77;
  const TextSet remote{"v2", "remote"};
  const TextSet here{"v2", "sched_class_0"};
  struct Case {
    const char* name;
    std::vector<TextSet> producers;  // of `port`, one segment each, in order
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"all remote", {remote, remote, remote}, 3},
      {"one could run here", {remote, here, remote}, 0},
      {"none remote", {here, here}, 0},
      {"no producers", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobPile pile(1, kLong);
    pile.set_remote_runner_attached(true);
    Job job(new_task());
    for (std::uint32_t i = 0; i < c.producers.size(); ++i) {
      job.add_vertex(producer(c.producers[i], port, i));
    }
    job.add_vertex(producer(remote, port + 1, 0));  // feeds another port
    job.add_vertex(consumer({"v2", "c"}, port));
    pile.submit(std::move(job));
    auto taken = pile.schedule(TextSet{"v2", "c"}, FileSet::all_files());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->vertex.input, VertexInputKind::kPort);
    EXPECT_EQ(taken->remote_producers, c.expected);
    // Vertexes without a port input count nothing.
    auto next = pile.schedule(TextSet{"v2", "remote", "sched_class_0"}, FileSet::all_files());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->remote_producers, 0u);
  }
}

TEST(JobPile, TagsMustCoverEveryRequirement) {
  JobPile pile(1, kLong);
  pile.submit(job_of(new_task(), vertex({"v2", "sched_class_1"})));
  for (const TextSet& tags : {TextSet{"sched_class_1"}, TextSet{"local", "v2", "sched_class_0"},
                              TextSet{"local", "v2"}, TextSet{"local", "v2", "sched_class_2"}}) {
    EXPECT_FALSE(pile.schedule(tags, FileSet::all_files()));
  }
  // The job keeps its slot meanwhile.
  EXPECT_EQ(pile.slot_vertex_counts(), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(pile.schedule(TextSet{"local", "v2", "sched_class_1"}, FileSet::all_files()));
}

TEST(JobPile, RemoteVertexesFailAtSubmissionWithoutARemoteRunner) {
  const Counters before;
  JobPile pile(1, kLong);
  const auto task = new_task();
  pile.submit(job_of(task, vertex({"v2"}), vertex({"remote", "v2"})));
  EXPECT_EQ(pile.queued_count(), 0u);
  EXPECT_EQ(before.enqueued(), 0u);
  ASSERT_TRUE(task->failure());
  EXPECT_NE(task->failure()->full_message().find("\"remote\""), std::string::npos);

  pile.set_remote_runner_attached(true);
  const auto kept = new_task();
  pile.submit(job_of(kept, vertex({"remote", "v2"})));
  EXPECT_EQ(pile.queued_count(), 1u);
  EXPECT_FALSE(kept->failure());
  EXPECT_TRUE(pile.schedule(TextSet{"remote", "v2"}, FileSet::all_files()));
}

TEST(FileSet, RequirementChecks) {
  FileSet map;
  map.put(1, FileDescription{0b0110, 10, 20, FileRowRange{100, 200}});
  map.put(2, FileDescription{0, 0, 0, std::nullopt});
  map.put(3, FileDescription{0b1, 5, 9, std::nullopt});
  struct Case {
    const char* what;
    FileRequirement requirement;
    bool ok;
  };
  const Case cases[] = {
      {"rows and bounds inside", {1, 0b0100, 10, 20, FileRowRange{100, 200}}, true},
      {"rows outside", {1, 0b0100, 10, 20, FileRowRange{99, 200}}, false},
      {"rows end outside", {1, 0b0100, 12, 15, FileRowRange{150, 201}}, false},
      {"entry has rows, requirement none", {1, 0b0100, 12, 15, std::nullopt}, false},
      {"low below", {1, 0b0010, 9, 15, FileRowRange{120, 130}}, false},
      {"high above", {1, 0b0010, 11, 21, FileRowRange{120, 130}}, false},
      {"masks disjoint, one not zero", {1, 0b1000, 10, 20, FileRowRange{120, 130}}, false},
      {"both masks zero", {2, 0, 0, 0, std::nullopt}, true},
      {"entry mask zero, requirement not", {2, 0b1, 0, 0, std::nullopt}, false},
      {"requirement rows, entry none", {3, 0b1, 5, 9, FileRowRange{0, 1}}, false},
      {"whole file inside bounds", {3, 0b1, 6, 9, std::nullopt}, true},
      {"absent file", {4, 0, 0, 0, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map.satisfies(c.requirement), c.ok) << c.what;
    EXPECT_TRUE(FileSet::all_files().satisfies(c.requirement)) << c.what;
    EXPECT_FALSE(FileSet().satisfies(c.requirement)) << c.what;
  }
  // The first failing requirement decides.
  const FileRequirement list[] = {cases[0].requirement, cases[11].requirement};
  EXPECT_FALSE(map.satisfies(list));
}

TEST(JobPile, PartitionedVertexNeedsItsFiles) {
  JobPile pile(1, kLong);
  VertexData v = vertex({"v2"});
  v.input = VertexInputKind::kReadPartition;
  v.files = {FileRequirement{9, 0, 0, 0, std::nullopt}};
  VertexData unpartitioned = vertex({"v2", "x"});
  unpartitioned.files = v.files;  // files of an unpartitioned input are not looked at
  pile.submit(job_of(new_task(), std::move(v), std::move(unpartitioned)));
  EXPECT_FALSE(pile.schedule(kBase, FileSet()));
  FileSet other;
  other.put(8, FileDescription{});
  EXPECT_FALSE(pile.schedule(kBase, other));
  auto plain = pile.schedule(TextSet{"v2", "x"}, FileSet());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->vertex.input, VertexInputKind::kScalar);
  FileSet holder;
  holder.put(9, FileDescription{});
  auto item = pile.schedule(kBase, holder);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->vertex.input, VertexInputKind::kReadPartition);
}

TEST(JobPile, CancelledJobIsRetiredWithCanceledAndItsSlotRefilled) {
  const Counters before;
  JobPile pile(1, kLong);
  runtime::CancellationToken token;
  runtime::RuntimeContextOptions o;
  o.token = token;
  const auto task = RuntimeExecutionContext::standalone(std::move(o));
  pile.submit(job_of(task, vertex({"v2"}), vertex({"v2"}), vertex({"v2"})));
  const auto next = new_task(2);
  pile.submit(job_of(next, vertex({"v2"})));
  ASSERT_TRUE(pile.schedule(kBase, FileSet::all_files()));
  token.cancel();
  auto item = pile.schedule(kBase, FileSet::all_files());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->task_id, 2u);
  EXPECT_EQ(before.completed(), 1u);
  EXPECT_EQ(before.handed_out(), 2u);
  ASSERT_TRUE(task->failure());
  EXPECT_TRUE(runtime::is_canceled(*task->failure()));
  EXPECT_FALSE(next->failure());
}

// Takes the sender of the vertex's output from the task's channels.
struct ChannelBody final : VertexBody {
  explicit ChannelBody(std::shared_ptr<int> bound) : bound_(std::move(bound)) {}
  Result<void> bind_output(const RuntimeExecutionContext& task, const VertexOutput& out) override {
    auto sender = runtime::ChannelRegistry::lookup_sender<int>(task, out.port, out.segment);
    if (!sender) return fail(std::move(sender).error());
    ++*bound_;
    return {};
  }
  std::shared_ptr<int> bound_;
};

TEST(JobPile, PublishedFormBindsOutputsAndVertexErrorsFailTheJob) {
  JobPile pile(1, kLong);
  const auto task = new_task();
  ASSERT_TRUE(runtime::ChannelRegistry::register_channel<int>(task, 5, false, 10, 2));
  auto bound = std::make_shared<int>(0);
  auto with_body = [&](u128 port, TextSet req) {
    VertexData v = producer(std::move(req), port, 0);
    v.body = std::make_unique<ChannelBody>(bound);
    return v;
  };
  Job job(task);
  job.add_vertex(with_body(5, {"v2"}));
  job.add_vertex(with_body(6, {"v2", "a"}));  // no such channel
  job.add_vertex(vertex({"v2", "b"}));  // nothing to bind: the failed task released its channels
  job.add_vertex(Result<VertexData>(fail(Error(kJobPileDomain, 99, "materialization failed"))));
  pile.submit(std::move(job));

  ASSERT_TRUE(pile.schedule(kBase, FileSet::all_files()));
  EXPECT_EQ(*bound, 1);
  // The binding error fails the job and the same call goes on with the next group.
  auto item = pile.schedule(TextSet{"v2", "a", "b"}, FileSet::all_files());
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->vertex.requirements.contains("b"));
  ASSERT_TRUE(task->failure());
  EXPECT_NE(task->failure()->full_message().find("not registered"), std::string::npos);

  // The managed threads' form leaves outputs unbound; a failed vertex fails the job's task.
  const auto other = new_task();
  Job second(other);
  second.add_vertex(Result<VertexData>(fail(Error(kJobPileDomain, 99, "materialization failed"))));
  VertexData v = with_body(5, {"v2"});
  second.add_vertex(std::move(v));
  JobPile managed(1, kLong);
  managed.submit(std::move(second));
  runtime::Waker none(nullptr, [] {});
  ASSERT_TRUE(managed.schedule(kBase, FileSet::all_files(), 0, none));
  EXPECT_EQ(*bound, 1);  // the first job's binding only
  ASSERT_TRUE(other->failure());
  EXPECT_NE(other->failure()->full_message().find("materialization failed"), std::string::npos);
}

// A caller on its own thread that found nothing and is parked with a counting waker. The thread
// lives until the caller is destroyed, so that no later caller reuses its thread id.
struct ParkedCaller {
  std::shared_ptr<std::atomic<int>> woken = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> registered{false}, release{false};
  std::thread thread;
  void park(const JobPile& pile, TextSet tags) {
    thread = std::thread([this, &pile, tags] {
      runtime::Waker waker(woken.get(), [w = woken] { w->fetch_add(1); });
      EXPECT_FALSE(pile.schedule(tags, FileSet::all_files(), 0, waker));
      registered = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!registered) std::this_thread::yield();
  }
  ~ParkedCaller() {
    release = true;
    if (thread.joinable()) thread.join();
  }
  int count() const { return woken->load(); }
};

TEST(JobPileWakeUps, SubmitWakesOnlyCallersThatCanTakeAVertex) {
  JobPile pile(3, kLong);
  ParkedCaller x1, x2, y;
  x1.park(pile, {"v2", "x"});
  x2.park(pile, {"v2", "x"});
  y.park(pile, {"v2", "y"});
  ASSERT_EQ(pile.parked_count(), 3u);
  // One runnable vertex for x: one x caller, never y.
  pile.submit(job_of(new_task(), vertex({"v2", "x"})));
  EXPECT_EQ(x1.count() + x2.count(), 1);
  EXPECT_EQ(y.count(), 0);
  EXPECT_EQ(pile.parked_count(), 2u);
  // A job whose vertexes wait for a consumer nobody parked can take wakes nobody.
  pile.submit(job_of(new_task(), consumer({"v2", "z"}, 3), producer({"v2", "y"}, 3, 0)));
  EXPECT_EQ(y.count(), 0);
  EXPECT_EQ(x1.count() + x2.count(), 1);
  // Two runnable vertexes for y and x: both remaining callers.
  pile.submit(job_of(new_task(), vertex({"v2", "y"}), vertex({"v2"})));
  EXPECT_EQ(x1.count() + x2.count(), 2);
  EXPECT_EQ(y.count(), 1);
  EXPECT_EQ(pile.parked_count(), 0u);
}

TEST(JobPileWakeUps, QueuedJobWithoutAFreeSlotWakesNobody) {
  JobPile pile(1, kLong);
  pile.submit(job_of(new_task(), vertex({"v2", "busy"})));
  ASSERT_FALSE(pile.schedule(kBase, FileSet::all_files()));  // starts it; the slot stays taken
  ParkedCaller c;
  c.park(pile, kBase);
  pile.submit(job_of(new_task(), vertex({"v2"})));
  EXPECT_EQ(c.count(), 0);
  // Handing out the slot's last vertex lets the queued job in: the taker wakes the caller.
  ASSERT_TRUE(pile.schedule(TextSet{"v2", "busy"}, FileSet::all_files()));
  EXPECT_EQ(c.count(), 1);
}

TEST(JobPileWakeUps, ATakerWakesOneMoreWhileRunnableVertexesRemain) {
  JobPile pile(1, kLong);
  ParkedCaller a, b, c;
  a.park(pile, {"v2", "p"});
  b.park(pile, {"v2", "p"});
  c.park(pile, {"v2", "p"});
  const u128 port = 11;
  // Only the consumer is runnable at first; nobody parked can take it.
  pile.submit(job_of(new_task(), consumer({"v2", "c"}, port), producer({"v2", "p"}, port, 0),
                     producer({"v2", "p"}, port, 1)));
  EXPECT_EQ(a.count() + b.count() + c.count(), 0);
  // Taking the consumer unblocks the two producers: one caller for each of them at once (no
  // chain of wake-ups one after the other), not all three.
  ASSERT_TRUE(pile.schedule(TextSet{"v2", "c", "p"}, FileSet::all_files()));
  EXPECT_EQ(a.count() + b.count() + c.count(), 2);
  EXPECT_EQ(pile.parked_count(), 1u);
  // Taking a producer while another remains wakes one more.
  ASSERT_TRUE(pile.schedule(TextSet{"v2", "c", "p"}, FileSet::all_files()));
  EXPECT_EQ(a.count() + b.count() + c.count(), 3);
  // The last one leaves nothing runnable: nobody more.
  ASSERT_TRUE(pile.schedule(TextSet{"v2", "c", "p"}, FileSet::all_files()));
  EXPECT_EQ(a.count() + b.count() + c.count(), 3);
}

TEST(JobPileWakeUps, AWakeUpBeforeTheCallerSleepsIsKept) {
  JobPile pile(1, kLong);
  std::atomic<bool> got{false};
  std::atomic<bool> registered{false};
  std::thread t([&] {
    // The published form registers this thread's own parker.
    EXPECT_FALSE(pile.schedule(kBase, FileSet::all_files()));
    registered = true;
    while (pile.queued_count() == 0) std::this_thread::yield();
    // The submission woke this thread before it parked: the park returns at once.
    const auto t0 = std::chrono::steady_clock::now();
    runtime::current_parker()->park_timeout(std::chrono::seconds(30));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    got = pile.schedule(kBase, FileSet::all_files()).has_value();
  });
  while (!registered) std::this_thread::yield();
  pile.submit(job_of(new_task(), vertex({"v2"})));
  t.join();
  EXPECT_TRUE(got);
}

// Marks its consumer handed out; the pile binds outputs under its lock, so a producer handed out
// later always finds the mark.
struct MarkBody final : VertexBody {
  explicit MarkBody(std::atomic<bool>* mark) : mark_(mark) {}
  Result<void> bind_output(const RuntimeExecutionContext&, const VertexOutput&) override {
    mark_->store(true);
    return {};
  }
  std::atomic<bool>* mark_;
};

// Submitters push jobs of one consumer and several producers while 15 schedulers take them,
// parking when they get nothing; the consumers need a tag that only the callers of the
// published form have. Every vertex must be handed out exactly once, each producer after its
// consumer, and no scheduler may sleep through work (its park would time out).
TEST(JobPileStress, ManySubmittersAndFifteenSchedulers) {
  constexpr int kSubmitters = 3;
  constexpr int kJobsEach = 150;
  constexpr int kProducers = 4;
  constexpr int kSchedulers = 15;
  constexpr auto kParkLimit = std::chrono::seconds(20);
  constexpr int kTotal = kSubmitters * kJobsEach * (1 + kProducers);
  JobPile pile(5, kLong);

  std::vector<std::atomic<int>> handed(kSubmitters * kJobsEach * (1 + kProducers));
  std::vector<std::atomic<bool>> consumer_out(kSubmitters * kJobsEach);
  std::atomic<int> total{0}, order_faults{0}, slept_through{0};
  std::atomic<bool> stop{false};
  std::vector<std::shared_ptr<runtime::Parker>> parkers(kSchedulers);
  std::mutex parkers_mutex;
  const TextSet tags[3] = {
      {"local", "v2", "sched_class_0"}, {"local", "v2", "sched_class_1"}, {"local", "v2"}};

  std::vector<std::thread> schedulers;
  for (int s = 0; s < kSchedulers; ++s) {
    schedulers.emplace_back([&, s] {
      {
        std::lock_guard lock(parkers_mutex);
        parkers[s] = runtime::current_parker();
      }
      const auto parker = runtime::current_parker();
      runtime::Waker waker(parker.get(), [parker] { parker->unpark(); });
      TextSet mine = tags[s % 3];
      if (s % 2 == 1) mine.insert("c");
      while (!stop.load()) {
        auto item = s % 2 == 0 ? pile.schedule(mine, FileSet::all_files(), s, waker)
                               : pile.schedule(mine, FileSet::all_files());
        if (!item) {
          const auto t0 = std::chrono::steady_clock::now();
          parker->park_timeout(kParkLimit);
          if (std::chrono::steady_clock::now() - t0 >= kParkLimit && !stop.load()) ++slept_through;
          continue;
        }
        const auto job = static_cast<std::size_t>(item->vertex.job_id);
        const bool is_consumer = item->vertex.input == VertexInputKind::kPort;
        if (!is_consumer && !consumer_out[job].load()) ++order_faults;
        const std::size_t slot =
            job * (1 + kProducers) + (is_consumer ? 0 : 1 + item->vertex.output->segment);
        handed[slot].fetch_add(1);
        ++total;
      }
    });
  }

  std::vector<std::thread> submitters;
  for (int u = 0; u < kSubmitters; ++u) {
    submitters.emplace_back([&, u] {
      for (int j = 0; j < kJobsEach; ++j) {
        const u128 id = static_cast<u128>(u * kJobsEach + j);
        const auto task = new_task();
        Job job(task);
        VertexData c = consumer({"v2", "c"}, id + 1000);
        c.job_id = id;
        c.output = VertexOutput{id + 100'000, 0, std::nullopt};
        c.body = std::make_unique<MarkBody>(&consumer_out[u * kJobsEach + j]);
        job.add_vertex(std::move(c));
        for (int p = 0; p < kProducers; ++p) {
          VertexData v = producer({"v2", "sched_class_" + std::to_string((j + p) % 2)}, id + 1000,
                                  static_cast<std::uint32_t>(p));
          v.job_id = id;
          job.add_vertex(std::move(v));
        }
        pile.submit(std::move(job));
        if (j % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (auto& t : submitters) t.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (total.load() < kTotal && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(total.load(), kTotal);
  stop = true;
  {
    std::lock_guard lock(parkers_mutex);
    for (auto& p : parkers) {
      if (p) p->unpark();
    }
  }
  for (auto& t : schedulers) t.join();
  EXPECT_EQ(order_faults.load(), 0);
  EXPECT_EQ(slept_through.load(), 0);
  int wrong = 0;
  for (auto& h : handed) wrong += h.load() != 1;
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace oskel::queries
