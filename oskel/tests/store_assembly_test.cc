// Opening a store through its namespace: sizing, the objects registered and their order under
// each configuration, the unwinding of a failed open at every step, the registration of document
// collections, the close callback and closing while other handles are held.

#include <thread>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/bytes/store/stream/index/collection_registry.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/oskel/assembly/fixed_object_names.h"
#include "oskel/oskel/assembly/registered_objects.h"
#include "oskel/oskel/assembly/store_events.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/tables/system_rows.h"
#include "oskel/queries/exec/job_pile.h"
#include "oskel/queries/exec/managed_thread_pool.h"
#include "oskel/runtime/capabilities/answer_orders.h"
#include "oskel/runtime/capabilities/available_parallelism.h"
#include "oskel/runtime/capabilities/close.h"
#include "oskel/runtime/capabilities/track_tasks.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/thread_pool.h"
#include "oskel/std/hex.h"
#include "oskel/std/platform/thread.h"
#include "oskel/value/json/write.h"

namespace oskel::assembly {
namespace {

namespace fs = std::filesystem;
using runtime::NamespaceHandle;

// Both constants are 64-bit, so products such as 8 * kGiB in the sizing table are computed without
// overflowing a 32-bit integer.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// One fresh directory per instance, removed with everything in it on destruction. Tests declare it
// before the store they open, so reverse destruction order drops the store handle first and the
// directory last.
struct TempDir {
  fs::path path;
  TempDir() {
    // The template sits in a mutable string because mkdtemp overwrites the trailing X characters
    // in place.
    std::string tmpl = (fs::temp_directory_path() / "oskel-asm-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // A copy would name the same directory, and whichever object died first would delete it under
  // the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A small standalone store: two workers (ten class threads), with the rowset cache.
StoreNamespaceOptions options_for(const fs::path& dir) {
  StoreNamespaceOptions o;
  o.worker_threads = 2;
  o.rowset_cache = true;
  o.store_path = dir / "s.oskel";
  return o;
}

// Turns standalone options into clustered ones, keeping the worker count and the cache setting.
// The path moves from the top level into the cluster options, so it has to be copied there before
// the top-level one is cleared.
StoreNamespaceOptions clustered(StoreNamespaceOptions o) {
  // Any free loopback port; the node's network runs for as long as the store is open.
  o.cluster.emplace();
  o.cluster->store_path = o.store_path;
  o.cluster->listen_endpoint = "ws://127.0.0.1:0";
  o.cluster->authentication_key = {1, 2, 3};
  o.store_path.clear();
  return o;
}

// The names of the namespace's objects in id order.
std::vector<std::string> names_by_id(runtime::Namespace& ns) {
  // A failed listing is recorded with EXPECT and answered with an empty vector, because ASSERT
  // cannot be used in a function that returns a value.
  auto objects = ns.objects();
  EXPECT_TRUE(objects.has_value());
  if (!objects) return {};
  std::sort(objects->begin(), objects->end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < objects->size(); ++i) {
    // Ids must be exactly 0, 1, 2 and so on: a gap or a duplicate fails here. That lets callers
    // treat a name's position in the result as its id.
    EXPECT_EQ((*objects)[i].first, i);
    out.emplace_back((*objects)[i].second->name());
  }
  return out;
}

// The fixed names a configuration registers, in order.
std::vector<std::string> expected_fixed(bool workers, bool cache, bool cluster) {
  // Filters the fixed names without reordering them. Of the 53 names, a missing pool removes 3, a
  // missing cache 2 and a missing cluster 5, so a standalone store with workers and cache keeps 53
  // - 5 = 48.
  std::vector<std::string> out;
  for (std::string_view n : kFixedObjectNames) {
    if (!workers && (n == "sys_thread_pool_threads" || n == "sys_thread_pool" || n == "sys_jobs"))
      continue;
    if (!cache && (n == "rowset_cache" || n == "sys_rowset_cache")) continue;
    if (!cluster && (n == "sp_cluster_node_delete" || n == "sp_cluster_node_upsert" ||
                     n == "sp_follow" || n == "sp_lead" || n == "sys_node"))
      continue;
    out.emplace_back(n);
  }
  return out;
}

// Counts by thread name over the whole process, not per store. Tests therefore take a count before
// opening and compare against it, instead of expecting zero.
std::size_t worker_threads_running() {
  auto threads = platform::list_process_threads();
  EXPECT_TRUE(threads.has_value());
  if (!threads) return 0;
  return std::count_if(threads->begin(), threads->end(),
                       [](const auto& t) { return t.name == runtime::kWorkerThreadName; });
}

// The worker threads once `expected` is reached or two seconds have passed: a joined thread can
// still be listed by the kernel for a moment after its join returned (more so on a loaded machine).
std::size_t worker_threads_settling_at(std::size_t expected) {
  // The steady clock keeps the deadline unaffected by changes to the system time. On timeout the
  // last count is returned, not an error, so the caller's own EXPECT_EQ reports the actual number.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t n = worker_threads_running();
  while (n != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = worker_threads_running();
  }
  return n;
}

// The sizing function receives memory and core count as arguments, so these cases give the same
// result on every machine.
TEST(StoreAssemblySizing, TableOfCases) {
  struct Case {
    const char* what;
    StoreNamespaceOptions options;
    std::uint64_t memory;
    std::uint64_t cores;
    StoreSizing expected;
  };
  // Sets the memory limit alone and leaves each other option at its default, so the remaining
  // fields of the result have to be derived.
  auto limit = [](std::uint64_t bytes) {
    StoreNamespaceOptions o;
    o.memory_limit = bytes;
    return o;
  };
  // These values are deliberately unlike the derived ones: a working set of 7 bytes is far below
  // the 50 MiB a small share is raised to, so finding 7 in the result shows that a given value is
  // taken as it is, without clamping.
  StoreNamespaceOptions given;
  given.worker_threads = 4;
  given.max_active_jobs = 1;
  given.query_working_set_limit = 7;
  given.max_check_interval = 9;
  given.job_queue_timeout = std::chrono::seconds(2);
  given.rowset_cache_size = 11;
  // The expected working set is the memory divided by the cores: 1 GiB / 8 = 128 MiB stays, 1 GiB
  // / 2 = 512 MiB drops to 200 MiB, and 1 GiB / 64 = 16 MiB rises to 50 MiB. The cache, last in
  // each row, follows 20 MiB per core: 8 cores give 160 MiB and 64 give 1280 MiB, while 2 cores
  // would give 40 MiB and get 50 MiB. With zero cores the division must be avoided, and both come
  // out at 50 MiB.
  const Case cases[] = {
      {"1 GiB on 8 cores",
       limit(kGiB),
       kGiB,
       8,
       {kGiB, 8, 8, 5, std::chrono::seconds(5), 128 * kMiB, 13001, 5, 5, 160 * kMiB}},
      {"1 GiB on 2 cores: clamped down to 200 MiB",
       limit(kGiB),
       kGiB,
       2,
       {kGiB, 2, 2, 5, std::chrono::seconds(5), 200 * kMiB, 13001, 5, 0, 50 * kMiB}},
      {"1 GiB on 64 cores: raised to 50 MiB",
       limit(kGiB),
       kGiB,
       64,
       {kGiB, 64, 64, 21, std::chrono::seconds(5), 50 * kMiB, 13001, 21, 78, 1280 * kMiB}},
      {"3 cores: 60 MiB cache is above the 52 MiB floor",
       {},
       300 * kMiB,
       3,
       {300 * kMiB, 3, 3, 5, std::chrono::seconds(5), 100 * kMiB, 13001, 5, 0, 60 * kMiB}},
      {"no memory reported, no cores",
       {},
       0,
       0,
       {0, 0, 0, 5, std::chrono::seconds(5), 50 * kMiB, 13001, 5, 0, 50 * kMiB}},
      {"every field given",
       given,
       8 * kGiB,
       16,
       {8 * kGiB, 16, 4, 1, std::chrono::seconds(2), 7, 9, 1, 2, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One comparison covers the whole result, so a change to any derived field shows up in the
    // cases that depend on it.
    EXPECT_EQ(size_store(c.options, c.memory, c.cores), c.expected);
  }
}

// Pins the ids as well as the set of names. Registering an object in a different place shifts the
// ids of those after it and fails the comparison.
TEST(StoreAssembly, RegistersTheCatalogueInOrder) {
  TempDir dir;
  auto store = StoreNamespace::open(options_for(dir.path));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  std::vector<std::string> expected = expected_fixed(true, true, false);
  // Checks the helper's own filtering first, before "sys_indexes" is added as the 49th name.
  ASSERT_EQ(expected.size(), 48u);
  // A new leader creates "sys_indexes" during assembly: its creation registers it between the
  // collections found at open and the index procedures.
  expected.insert(std::find(expected.begin(), expected.end(), "sp_declare_index"), "sys_indexes");
  const std::vector<std::string> names = names_by_id(**store);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(*(*store)->resolve_name("runtime_execution_context"), 0u);
  EXPECT_EQ(*(*store)->resolve_name("sys_tasks"), 1u);
  // With 49 names the ids run from 0 to 48, so `sys_objects` must hold 48: it is registered after
  // everything else.
  EXPECT_EQ(*(*store)->resolve_name("sys_objects"), names.size() - 1);
  StoreNamespace::close(*store);
}

TEST(StoreAssembly, ConfigurationsDecideWhichObjectsExist) {
  struct Case {
    const char* what;
    std::uint64_t workers;
    bool cache;
    bool cluster;
    std::size_t fixed;
  };
  // The counts follow from the 48 names of a standalone store: 48 - 3 without workers, 48 - 2
  // without the cache, 48 - 5 = 43 without both, and 48 + 5 = 53 when clustered.
  const Case cases[] = {
      {"workers and cache", 2, true, false, 48}, {"no workers", 0, true, false, 45},
      {"no cache", 2, false, false, 46},         {"neither", 0, false, false, 43},
      {"clustered", 2, true, true, 53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    StoreNamespaceOptions o = options_for(dir.path);
    o.worker_threads = c.workers;
    o.rowset_cache = c.cache;
    // Converted last, so that the worker and cache settings made above are carried over into the
    // clustered options.
    if (c.cluster) o = clustered(o);
    auto store = StoreNamespace::open(o);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    std::vector<std::string> names = names_by_id(**store);
    // A follower creates no "sys_indexes" until it is promoted.
    std::erase(names, "sys_indexes");
    EXPECT_EQ(names.size(), c.fixed);
    EXPECT_EQ(names, expected_fixed(c.workers != 0, c.cache, c.cluster));
    StoreNamespace::close(*store);
  }
}

// Each case fails through its configuration alone, with no injected error, and must give back both
// the threads and the store file.
TEST(StoreAssembly, RefusedConfigurationsLeaveNothingOpen) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; the options are
    // built inside the loop, once the case's directory exists.
    StoreNamespaceOptions (*options)(const fs::path&);
    std::string_view message;
  };
  const Case cases[] = {
      {"clustered without workers",
       [](const fs::path& d) {
         StoreNamespaceOptions o = clustered(options_for(d));
         o.worker_threads = 0;
         return o;
       },
       "clustered storage requires a multithreaded host environment"},
      {"no active job",
       [](const fs::path& d) {
         StoreNamespaceOptions o = options_for(d);
         o.max_active_jobs = 0;
         return o;
       },
       "cannot create a thread pool with 0 threads per scheduling class"},
  };
  // Taken before any case runs: threads leaked by one case stay above this number and fail that
  // case's check, not just the last one.
  const std::size_t threads_before = worker_threads_running();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto refused = StoreNamespace::open(c.options(dir.path));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(worker_threads_settling_at(threads_before), threads_before);
    // The store's lock went with the unwinding.
    auto again = StoreNamespace::open(options_for(dir.path));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    StoreNamespace::close(*again);
  }
}

// Learns the step names from one successful open, then repeats the open once per name with an
// error injected at that step. New assembly steps are covered without listing them here.
TEST(StoreAssembly, AFailureAtEveryStepUnwinds) {
  for (bool cluster : {false, true}) {
    SCOPED_TRACE(cluster ? "clustered" : "standalone");
    TempDir dir;
    // The same options and directory serve every run. Only the first run meets an empty directory;
    // the later ones reopen the store it created, and each recorded step must still occur then, or
    // its injected failure would never fire.
    const StoreNamespaceOptions o =
        cluster ? clustered(options_for(dir.path)) : options_for(dir.path);
    std::vector<std::string> steps;
    {
      auto store = StoreNamespace::open(o, [&](std::string_view step, runtime::Namespace&) {
        steps.emplace_back(step);
        return Result<void>{};
      });
      ASSERT_TRUE(store.has_value()) << store.error().message();
      // The recording store has to be closed before the loop, which opens the same file again.
      StoreNamespace::close(*store);
    }
    // Guards against an empty or truncated recording, which would let the loop below pass while
    // testing little or nothing.
    ASSERT_GT(steps.size(), 45u);
    const std::size_t threads_before = worker_threads_running();
    for (const std::string& failing : steps) {
      SCOPED_TRACE(failing);
      // Held outside the namespace so that its state can still be asked for after the failed open
      // has torn the namespace down.
      std::shared_ptr<runtime::TaskTracker> tracker;
      auto store = StoreNamespace::open(o, [&](std::string_view step, runtime::Namespace& ns) {
        // The tracker can only be found once its provider is registered, so the lookup is repeated
        // at each step until it succeeds. It comes before the failure check, so the failing step
        // gets its chance too. For a failure earlier than that registration, the pointer stays
        // null and the closed check below is skipped.
        if (!tracker) {
          if (auto t = ns.single_provider<runtime::TrackTasksCapability>()) tracker = *t;
        }
        // The message carries the step's name, so the comparison after the open proves that this
        // very error came back unchanged and that no other step failed first.
        if (step == failing) return Result<void>(fail(Error::generic("injected at " + failing)));
        return Result<void>{};
      });
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error().message(), "injected at " + failing);
      // Objects registered so far were closed, the pool's threads joined.
      if (tracker) {
        EXPECT_TRUE(tracker->is_closed());
      }
      EXPECT_EQ(worker_threads_settling_at(threads_before), threads_before);
      // The store's lock is free again.
      auto again = StoreNamespace::open(o);
      ASSERT_TRUE(again.has_value()) << again.error().message();
      StoreNamespace::close(*again);
    }
  }
}

// Looks at the assembled engine from outside, through the capabilities its objects provide, to
// check that the pool's shape and the operations handed out are the real ones.
TEST(StoreAssembly, ThePoolAndThePileAreTheQueryEngines) {
  TempDir dir;
  StoreNamespaceOptions o = options_for(dir.path);
  // Eight workers with three active jobs give 3 + 3 threads for the two scheduling classes and
  // leave 8 - 6 = 2 for general work.
  o.worker_threads = 8;
  o.max_active_jobs = 3;
  auto store = StoreNamespace::open(o);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  runtime::Namespace& ns = **store;

  // Three threads in each scheduling class, the remaining two in the general class.
  auto threads_id = ns.resolve_name("sys_thread_pool_threads");
  ASSERT_TRUE(threads_id.has_value());
  auto select = ns.take_by_id<runtime::SelectCapability>(*threads_id);
  ASSERT_TRUE(select.has_value()) << select.error().message();
  std::size_t class0 = 0, class1 = 0, general = 0, rows = 0;
  // The downcast relies on this table's select being a SystemRowsSelect, which gives the rows
  // directly without running a query.
  for (tables::SystemRow& row : static_cast<tables::SystemRowsSelect&>(**select).convert()) {
    ++rows;
    const std::string json = value::write_json_string(row.row);
    // The branches are exclusive, so a row counts towards one group at most. A row that matches
    // none still raises `rows`, and the totals checked below would then disagree.
    if (json.find(R"("sched_class_0")") != std::string::npos) {
      ++class0;
    } else if (json.find(R"("sched_class_1")") != std::string::npos) {
      ++class1;
    } else if (json.find(R"("tags":["local","v2"])") != std::string::npos) {
      ++general;
    }
  }
  EXPECT_EQ(rows, 8u);
  EXPECT_EQ(class0, 3u);
  EXPECT_EQ(class1, 3u);
  EXPECT_EQ(general, 2u);

  auto parallelism = ns.single_provider<runtime::AvailableParallelismMetadata>();
  ASSERT_TRUE(parallelism.has_value());
  EXPECT_EQ(parallelism->count, 8u);

  // `sys_jobs` hands out the pile's own operations, over a pile of one slot per class thread.
  auto jobs = ns.single_provider<runtime::RunJobCapability>();
  ASSERT_TRUE(jobs.has_value());
  // The capability is handed out as an interface, so the cast is what proves which implementation
  // stands behind it; a null result means another one was supplied.
  EXPECT_NE(dynamic_cast<const queries::JobPileOperations*>(jobs->get()), nullptr);
  auto gc = ns.single_provider<runtime::GcCapability>();
  ASSERT_TRUE(gc.has_value());
  EXPECT_TRUE((*gc)->collect().has_value());
  auto pool = ns.single_provider<runtime::RunManagedWorkCapability>();
  ASSERT_TRUE(pool.has_value());
  EXPECT_NE(dynamic_cast<const queries::ManagedWorkOperations*>(pool->get()), nullptr);
  StoreNamespace::close(*store);
}

TEST(StoreAssembly, AStoreOpenTwiceFailsWithTheStoreError) {
  TempDir dir;
  auto first = StoreNamespace::open(options_for(dir.path));
  ASSERT_TRUE(first.has_value());
  auto second = StoreNamespace::open(options_for(dir.path));
  ASSERT_FALSE(second.has_value());
  // Checks the error's domain, not its text: the store's own error must come through the
  // namespace's open still recognisable as a store error.
  EXPECT_TRUE(second.error().is(bytes::StoreError::kDomain)) << second.error().message();
  // The first store is untouched.
  EXPECT_TRUE((*first)->resolve_name("stream").has_value());
  StoreNamespace::close(*first);
}

TEST(StoreAssembly, ExistingCollectionsAreRegisteredAtOpen) {
  TempDir dir;
  const fs::path path = dir.path / "s.oskel";
  {
    auto store = bytes::Store::open(path, bytes::kOpenStandalone, default_store_params());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->create_document_collection("orders").has_value());
    ASSERT_TRUE((*store)->create_document_collection("clients").has_value());
    auto names = (*store)->document_collection_names();
    ASSERT_TRUE(names.has_value());
    // The names come back sorted, although "orders" was created first; the registration order
    // checked below follows from this.
    EXPECT_EQ(*names, (std::vector<std::string>{"clients", "orders"}));
  }
  StoreNamespaceOptions o = options_for(dir.path);
  auto store = StoreNamespace::open(o);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  const std::vector<std::string> names = names_by_id(**store);
  // Positions equal ids here, as names_by_id has checked. A name that is absent yields
  // names.size(), one past the last valid position.
  const auto at = [&](std::string_view n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  // If `sys_native_threads` has id p, the collections take p + 1 and p + 2, the newly created
  // "sys_indexes" p + 3, and the index procedures start at p + 4.
  EXPECT_EQ(at("clients"), at("sys_native_threads") + 1);
  EXPECT_EQ(at("orders"), at("sys_native_threads") + 2);
  EXPECT_EQ(at("sys_indexes"), at("sys_native_threads") + 3);
  EXPECT_EQ(at("sp_declare_index"), at("sys_native_threads") + 4);
  StoreNamespace::close(*store);
}

// Creating the collection directly in the store bypasses the namespace's name check, so the clash
// only comes to light when the open registers the collections it finds.
TEST(StoreAssembly, ACollectionNamedLikeASystemObjectFailsTheOpen) {
  TempDir dir;
  {
    auto store =
        bytes::Store::open(dir.path / "s.oskel", bytes::kOpenStandalone, default_store_params());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->create_document_collection("sys_params").has_value());
  }
  auto store = StoreNamespace::open(options_for(dir.path));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), "an object at `sys_params` is already registered");
}

// The creation handler over a namespace and a store of the test's own.
struct HandlerFixture {
  TempDir dir;
  std::shared_ptr<bytes::Store> store;
  NamespaceHandle ns = runtime::Namespace::create();
  HandlerFixture() {
    auto opened =
        bytes::Store::open(dir.path / "s.oskel", bytes::kOpenStandalone, default_store_params());
    // A constructor cannot use ASSERT, so a failed open is thrown and fails the test that builds
    // the fixture.
    if (!opened) throw std::runtime_error(opened.error().message());
    store = std::move(*opened);
    for (auto& o : storage_procedures(store, std::nullopt)) (void)ns->register_object(o);
  }
  // Calls the handler directly with a weak handle, so the handler gets to see a namespace that is
  // closed or already gone.
  Result<void> create(std::string name) const {
    return register_collection_on_create(
        ns.weak(), {std::make_shared<const std::string>(std::move(name)), store});
  }
  // Asks the store itself, independently of what the namespace has registered. A failed listing
  // answers false.
  bool in_store(std::string_view name) const {
    auto names = store->document_collection_names();
    return names && std::find(names->begin(), names->end(), name) != names->end();
  }
};

TEST(StoreAssemblyCollections, CreationRegistersUnderAReservedName) {
  HandlerFixture f;
  ASSERT_TRUE(f.create("orders").has_value());
  EXPECT_TRUE(f.in_store("orders"));
  auto id = f.ns->resolve_name("orders");
  ASSERT_TRUE(id.has_value());
  // Ids are handed out consecutively and `sp_drain` is the last object the fixture registers, so
  // the first collection gets the id right after it.
  EXPECT_EQ(*id, *f.ns->resolve_name("sp_drain") + 1);
  // A second creation under the same name is refused by the namespace; the store keeps one.
  auto twice = f.create("orders");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "an object at `orders` is already registered");
}

TEST(StoreAssemblyCollections, FixedNamesAreRefusedInEveryConfiguration) {
  // `sp_set_param` is registered here; the others belong to configurations this namespace does
  // not have, and must be refused all the same, leaving nothing behind.
  for (std::string_view name : {"sp_set_param", "sys_node", "sys_jobs", "rowset_cache",
                                "sys_thread_pool", "sys_objects", "stream"}) {
    SCOPED_TRACE(name);
    // A new fixture for each name keeps one refusal from influencing the next.
    HandlerFixture f;
    // Of these names some are registered and others merely reserved for fixed objects. Remembering
    // which lets the check after the refusal demand that nothing changed either way.
    const bool registered_before = f.ns->resolve_name(name).has_value();
    auto created = f.create(std::string(name));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message(),
              "an object at `" + std::string(name) + "` is already registered");
    EXPECT_FALSE(f.in_store(name));
    EXPECT_EQ(f.ns->resolve_name(name).has_value(), registered_before);
    // The reservation was dropped: the name can still be reserved by the namespace's own.
    if (!registered_before) {
      EXPECT_TRUE(f.ns->reserve(name).has_value());
    }
  }
  // Ties this list to the counts used elsewhere: 48 names of a standalone store plus the 5 of a
  // cluster. Adding a fixed name means updating these numbers together.
  EXPECT_EQ(kFixedObjectNames.size(), 53u);
}

TEST(StoreAssemblyCollections, CreationAfterCloseFails) {
  HandlerFixture f;
  // A second handle to the same namespace. Both have to be released further down before the weak
  // handle expires.
  NamespaceHandle other = f.ns;
  f.ns->close();
  // The namespace is closed but still alive here, so the weak handle resolves and the refusal
  // comes from the closed namespace. Once the last handle is gone the same call answers with a
  // different message.
  auto closed = f.create("late");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "attempt to use a closed namespace");
  // Taken while a strong handle still exists, as none can be obtained from the fixture after the
  // releases.
  const runtime::WeakNamespace weak = f.ns.weak();
  other.release();
  f.ns.release();
  auto gone =
      register_collection_on_create(weak, {std::make_shared<const std::string>("late"), f.store});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "the namespace has been closed");
  // The fixture holds the store separately, so it can still be asked after the namespace has gone.
  // Neither refused call left a collection behind.
  EXPECT_FALSE(f.in_store("late"));
}

// An object that records its closes.
class Closable final : public runtime::Object {
 public:
  // Shared by the objects of one test so that their entries form a single sequence, which is what
  // makes the closing order visible. The mutex covers closes made from different threads.
  struct Log {
    std::mutex mu;
    std::vector<std::string> entries;
  };
  // `clean`: whether its close answers that it closed cleanly.
  Closable(std::string name, std::shared_ptr<Log> log, bool clean = false)
      : name_(std::move(name)), log_(std::move(log)), clean_(clean) {}
  runtime::TypeIdentity type_id() const override { return runtime::type_identity("test"); }
  std::string_view name() const override { return name_; }
  void provide(runtime::CapabilityRequest& request) const override {
    // Offers the capabilities in the `sys_node` list whatever the object's name is; the close
    // capability is built by the method below, selected by its type tag.
    runtime::provide_in_order<runtime::SysNodeCapabilities>(request, *this);
  }
  std::unique_ptr<runtime::CloseOperations> build(std::type_identity<runtime::CloseCapability>,
                                                  runtime::NoInput) const {
    // Holds copies of the name and the log pointer and not a reference to the object, so it stays
    // usable however long the object lives.
    struct Ops final : runtime::CloseOperations {
      std::string name;
      std::shared_ptr<Log> log;
      bool clean = false;
      bool close() override { return note(name + " close"); }
      bool close_within(std::chrono::nanoseconds limit) override {
        // Truncates to whole seconds: a limit of ten seconds is logged as "within 10". The text
        // also tells a bounded close from an unbounded one, which is logged as "close".
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return note(name + " within " + std::to_string(seconds));
      }
      // Records the attempt before answering, so a close that reports failure still appears in the
      // log.
      bool note(std::string entry) {
        std::lock_guard lock(log->mu);
        log->entries.push_back(std::move(entry));
        return clean;
      }
    };
    auto ops = std::make_unique<Ops>();
    ops->name = name_;
    ops->log = log_;
    ops->clean = clean_;
    return ops;
  }

 private:
  std::string name_;
  std::shared_ptr<Log> log_;
  bool clean_;
};

// A part that does not close cleanly is the close's answer (the first of them), after every part
// was closed in order.
TEST(StoreAssemblyClose, TheCallbackAnswersTheFirstFailure) {
  struct Case {
    bool node_clean, context_clean, storage_clean;
    std::optional<std::string> message;
  };
  // The third case has two failures, and the context is named because it closes before the
  // storage. The second and fourth fail at the last and first part alone, so a single failure is
  // reported wherever it occurs.
  const Case cases[] = {
      {true, true, true, std::nullopt},
      {true, true, false, "sys_storage did not close cleanly"},
      {true, false, false, "runtime_execution_context did not close cleanly"},
      {false, true, true, "sys_node did not close cleanly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.value_or("clean"));
    auto log = std::make_shared<Closable::Log>();
    NamespaceHandle ns = runtime::Namespace::create();
    StoreCloseIds ids;
    ids.clustered = true;
    ids.sys_node = *ns->register_object(std::make_shared<Closable>("sys_node", log, c.node_clean));
    ids.runtime_execution_context = *ns->register_object(
        std::make_shared<Closable>("runtime_execution_context", log, c.context_clean));
    ids.sys_storage =
        *ns->register_object(std::make_shared<Closable>("sys_storage", log, c.storage_clean));
    // The callback has to be installed before the close, and after the ids are filled in, since it
    // is built from them.
    ns->on_close(store_close_callback(ids));
    Result<void> closed = ns->close();
    if (c.message) {
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().message(), *c.message);
    } else {
      EXPECT_TRUE(closed);
    }
    // Protects the iterator arithmetic that follows. The log may be longer than three entries,
    // because the namespace's own closes come after the callback's.
    ASSERT_GE(log->entries.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(log->entries.begin(), log->entries.begin() + 3),
              (std::vector<std::string>{"sys_node close", "runtime_execution_context within 10",
                                        "sys_storage within 10"}));
    // A second close answers success and closes nothing more.
    const std::size_t n = log->entries.size();
    EXPECT_TRUE(ns->close());
    EXPECT_EQ(log->entries.size(), n);
  }
}

// Every object here uses the default and answers that it did not close cleanly, so the test also
// shows that a failure does not stop the parts after it from being closed.
TEST(StoreAssemblyClose, TheCallbackClosesInItsOrder) {
  struct Case {
    bool clustered;
    std::vector<std::string> first;  // what the callback closes, before the namespace's closes
  };
  const Case cases[] = {
      {true, {"sys_node close", "runtime_execution_context within 10", "sys_storage within 10"}},
      {false, {"runtime_execution_context within 10", "sys_storage within 10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clustered);
    auto log = std::make_shared<Closable::Log>();
    NamespaceHandle ns = runtime::Namespace::create();
    StoreCloseIds ids;
    ids.clustered = c.clustered;
    // Registered in the reverse of the expected closing order, so the sequence in the log can only
    // come from the callback. In the standalone case `sys_node` is registered and its id given,
    // yet the callback must leave it alone.
    ids.sys_storage = *ns->register_object(std::make_shared<Closable>("sys_storage", log));
    ids.runtime_execution_context =
        *ns->register_object(std::make_shared<Closable>("runtime_execution_context", log));
    ids.sys_node = *ns->register_object(std::make_shared<Closable>("sys_node", log));
    ns->on_close(store_close_callback(ids));
    ns->close();
    ASSERT_GE(log->entries.size(), c.first.size());
    EXPECT_EQ(std::vector<std::string>(log->entries.begin(), log->entries.begin() + c.first.size()),
              c.first);
  }
  // An object no longer registered is skipped.
  auto log = std::make_shared<Closable::Log>();
  NamespaceHandle ns = runtime::Namespace::create();
  StoreCloseIds ids;
  ids.runtime_execution_context =
      *ns->register_object(std::make_shared<Closable>("runtime_execution_context", log));
  ids.sys_storage = *ns->register_object(std::make_shared<Closable>("sys_storage", log));
  // The stale id stays in `ids` on purpose: the callback has to cope with an id that no longer
  // resolves and go on to the storage.
  ASSERT_TRUE(ns->unregister(ids.runtime_execution_context).has_value());
  ns->on_close(store_close_callback(ids));
  ns->close();
  ASSERT_FALSE(log->entries.empty());
  EXPECT_EQ(log->entries.front(), "sys_storage within 10");
}

// Closing must take effect even though other handles keep the namespace object alive: lookups
// fail, tasks are cancelled, threads are joined and the store file is given up.
TEST(StoreAssemblyClose, ClosingWhileAQueryAndAWriterHoldHandles) {
  TempDir dir;
  const std::size_t threads_before = worker_threads_running();
  auto store = StoreNamespace::open(options_for(dir.path));
  ASSERT_TRUE(store.has_value());
  // Makes the final thread comparison meaningful: the pool really had threads to join.
  EXPECT_GT(worker_threads_running(), threads_before);
  NamespaceHandle query = *store;
  NamespaceHandle writer = *store;
  auto tracker = query->single_provider<runtime::TrackTasksCapability>();
  ASSERT_TRUE(tracker.has_value());
  // An open task context plays the part of a running query; its token is what shows the
  // cancellation after the close.
  auto task = (*tracker)->create_context({});
  ASSERT_TRUE(task.has_value());

  StoreNamespace::close(*store);
  // Drops this test's own handle, so that from here on only `query` and `writer` hold the
  // namespace.
  store->release();
  // The holders see a closed store; the running task was cancelled.
  auto lookup = query->resolve_name("stream");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().message(), "attempt to use a closed namespace");
  EXPECT_FALSE(writer->resolve_name("sys_tasks").has_value());
  EXPECT_TRUE((*tracker)->is_closed());
  EXPECT_TRUE(task->token().is_cancelled());
  EXPECT_EQ(worker_threads_settling_at(threads_before), threads_before);
  // The store itself was released with its objects: the directory opens again while the
  // holders still have their handles.
  auto again = StoreNamespace::open(options_for(dir.path));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  StoreNamespace::close(*again);
  query.release();
  writer.release();
}

std::vector<StoreEvent>& captured() {
  // Static storage lets the event sink reach the vector without capturing anything.
  static std::vector<StoreEvent> events;
  return events;
}

TEST(StoreAssemblyEvents, OpenReportsTheInstanceId) {
  // The vector outlives a single test run, so it is emptied first in case the test is repeated in
  // the same process.
  captured().clear();
  set_store_event_sink([](const StoreEvent& e) { captured().push_back(e); });
  TempDir dir;
  // The first pass creates the store and the second reopens it, so both ways of opening must
  // report an event.
  for (int i = 0; i < 2; ++i) {
    auto store = StoreNamespace::open(options_for(dir.path));
    ASSERT_TRUE(store.has_value());
    StoreNamespace::close(*store);
  }
  // Detached before the checks, so stores opened by later tests do not add to the captured events.
  set_store_event_sink(nullptr);
  // Exactly one event per open; an event reported by the close would raise the count above two.
  ASSERT_EQ(captured().size(), 2u);
  for (const StoreEvent& e : captured()) {
    EXPECT_EQ(e.target, "oskel::store");
    EXPECT_EQ(e.level, "debug");
    EXPECT_EQ(e.message, "opened byte storage for " + hex_text(e.instance_id));
  }
  // A new instance id at every open.
  EXPECT_NE(captured()[0].instance_id, captured()[1].instance_id);
}

}  // namespace
}  // namespace oskel::assembly
