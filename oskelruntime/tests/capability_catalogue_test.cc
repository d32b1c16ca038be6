// The capability catalogue: the full type names and labels of the 23 capability types, the
// answer order of each kind of object, the stored procedure metadata, the once-only conversions
// and the two plan rewrites that consult capabilities.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "oskel/runtime/capabilities/answer_orders.h"
#include "oskel/runtime/capabilities/plan_rewrites.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/runtime/system/sp_run_gc.h"
#include "oskel/std/panic.h"

namespace oskel::runtime {
namespace {

class NoopClose final : public CloseOperations {
 public:
  bool close() override { return true; }
  bool close_within(std::chrono::nanoseconds) override { return true; }
};

// An object of one kind of the catalogue: it answers its kind's list in order and builds empty
// values (the values' contents belong to the providers; closing does nothing).
template <class List>
class KindObject final : public Object {
 public:
  explicit KindObject(std::string name, std::uint64_t parallelism = 0)
      : name_(std::move(name)), parallelism_(parallelism) {}
  TypeIdentity type_id() const override { return type_identity("test::KindObject"); }
  std::string_view name() const override { return name_; }
  void provide(CapabilityRequest& request) const override {
    provide_in_order<List>(request, *this);
  }
  template <Capability C>
  typename C::Value build(std::type_identity<C>, typename C::Input) const {
    if constexpr (std::is_same_v<C, AvailableParallelismMetadata>) {
      return AvailableParallelism{parallelism_};
    } else if constexpr (std::is_same_v<C, CloseCapability>) {
      return std::make_unique<NoopClose>();
    } else if constexpr (std::is_same_v<C, ThisMembersMetadata>) {
      return std::vector<std::string>{"a", "b"};
    } else {
      return typename C::Value{};
    }
  }

 private:
  std::string name_;
  std::uint64_t parallelism_;
};

template <class List>
ObjectHandle kind(std::string name, std::uint64_t parallelism = 0) {
  return std::make_shared<KindObject<List>>(std::move(name), parallelism);
}

std::vector<std::string> labels(const Object& object) {
  std::vector<std::string> out;
  for (const CapabilityEntry& e : capability_labels(object)) {
    EXPECT_EQ(e.description, e.label);
    out.emplace_back(e.label);
  }
  return out;
}

template <Capability C>
std::pair<std::string, std::string> named() {
  return {std::string(C::kTypeName), std::string(C::kLabel)};
}

TEST(CapabilityCatalogueTest, TypeNamesAndLabelsOfEveryCapability) {
  const std::vector<std::pair<std::string, std::string>> actual = {
      named<CloseCapability>(),
      named<CreateDocumentCollectionsCapability>(),
      named<CreateSnapshotCapability>(),
      named<PartitionSelectCapability>(),
      named<PartitionExecuteCapability>(),
      named<WriteJsonRecordsCapability>(),
      named<DeleteJsonRecordsCapability>(),
      named<GetDeclaredIndexesCapability>(),
      named<StoredProcedureMetadata>(),
      named<SelectCapability>(),
      named<ExecuteCapability>(),
      named<TrackTasksCapability>(),
      named<GcCapability>(),
      named<CacheRowsetsCapability>(),
      named<RunManagedWorkCapability>(),
      named<AvailableParallelismMetadata>(),
      named<RunJobCapability>(),
      named<ThisMembersMetadata>(),
      named<RawJsonAwareReaderMetadata>(),
      named<PartitionAwareMetadata>(),
      named<RequireImmediateMetadata>(),
      named<IdRangeAwareReaderMetadata>(),
      named<SortDirectionAwareReaderMetadata>(),
  };
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"oskelruntime::capabilities::close::CloseCapability", "close"},
      {"oskel::capabilities::create_document_collections::CreateDocumentCollectionsCapability",
       "create document collections"},
      {"oskelqueries::capabilities::create_snapshot::CreateSnapshotCapability", "create snapshot"},
      {"oskelqueries::capabilities::partition_select::PartitionSelectCapability",
       "partition records"},
      {"oskelqueries::capabilities::partition_execute::PartitionExecuteCapability",
       "exec partition"},
      {"oskelqueries::capabilities::write_json_records::WriteJsonRecordsCapability", "update"},
      {"oskelqueries::capabilities::delete_json_records::DeleteJsonRecordsCapability", "delete"},
      {"oskelqueries::capabilities::get_declared_indexes::GetDeclaredIndexesCapability",
       "get declared indexes"},
      {"oskelqueries::capabilities::stored_procedure_metadata::StoredProcedureMetadata",
       "is stored procedure"},
      {"oskelqueries::capabilities::select::SelectCapability", "select"},
      {"oskelqueries::capabilities::execute::ExecuteCapability", "exec"},
      {"oskelruntime::capabilities::track_tasks::TrackTasksCapability", "track tasks"},
      {"oskelruntime::capabilities::gc::GcCapability", "garbage collect"},
      {"oskelqueries::capabilities::cache_rowsets::CacheRowsetsCapability", "cache rowsets"},
      {"oskelqueries::capabilities::run_managed_work::RunManagedWorkCapability", "run"},
      {"oskelqueries::capabilities::available_parallelism_metadata::AvailableParallelismMetadata",
       "get available parallelism"},
      {"oskelqueries::capabilities::run_job::RunJobCapability", "run jobs"},
      {"oskelqueries::capabilities::this_members_metadata::ThisMembersMetadata", "list members"},
      {"oskelqueries::capabilities::raw_json_aware_metadata::RawJsonAwareReaderMetadata",
       "optimized for raw JSON"},
      {"oskelqueries::capabilities::partition_aware_metadata::PartitionAwareMetadata",
       "partition optimized"},
      {"oskelqueries::capabilities::require_immediate_metadata::RequireImmediateMetadata",
       "require immediate"},
      {"oskelqueries::capabilities::id_range_aware_reader_metadata::IdRangeAwareReaderMetadata",
       "id range optimized"},
      {"oskelqueries::capabilities::sort_direction_aware_reader_metadata::"
       "SortDirectionAwareReaderMetadata",
       "sort direction optimized"},
  };
  EXPECT_EQ(actual, expected);
  std::set<TypeIdentity> ids;
  for (const auto& [type_name, label] : expected) ids.insert(type_identity(type_name));
  EXPECT_EQ(ids.size(), 23u);
}

TEST(CapabilityCatalogueTest, EachKindOfObjectAnswersInItsOrder) {
  struct Case {
    ObjectHandle object;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {kind<StreamCapabilities>("stream"),
       {"id range optimized", "sort direction optimized", "partition optimized",
        "optimized for raw JSON", "select", "partition records", "update", "delete", "close"}},
      {kind<SeriesCapabilities>("series"),
       {"id range optimized", "partition optimized", "optimized for raw JSON", "update", "select",
        "partition records", "close"}},
      {kind<DocumentCollectionCapabilities>("orders"),
       {"id range optimized", "sort direction optimized", "optimized for raw JSON", "select",
        "update", "delete"}},
      {kind<SysDocumentCollectionsCapabilities>("sys_document_collections"),
       {"create document collections", "close"}},
      {std::make_shared<SpRunGc>(), {"is stored procedure", "exec", "require immediate"}},
      {kind<PartitionProcedureCapabilities>("sp_compute_index_partition"),
       {"is stored procedure", "exec partition"}},
      {kind<ProcedureCapabilities>("sp_declare_index"), {"is stored procedure", "exec"}},
      {kind<SystemTableCapabilities>("sys_tasks"), {"list members", "select", "require immediate"}},
      {kind<SysFilesCapabilities>("sys_files"), {"id range optimized", "list members", "select"}},
      {kind<SysTicksCapabilities>("sys_ticks"),
       {"id range optimized", "sort direction optimized", "list members", "select"}},
      {kind<SysColumnsCapabilities>("sys_columns"), {"list members", "select", "close"}},
      {kind<SysObjectsCapabilities>("sys_objects"), {"list members", "select"}},
      {kind<IndexStoreCapabilities>("index_store"), {"get declared indexes", "close"}},
      {kind<SysStorageCapabilities>("sys_storage"), {"create snapshot"}},
      {kind<SysNodeCapabilities>("sys_node"), {"close"}},
      {kind<RowsetCacheCapabilities>("rowset_cache"), {"cache rowsets"}},
      {kind<SysJobsCapabilities>("sys_jobs"), {"run jobs", "garbage collect"}},
      {kind<SysThreadPoolCapabilities>("sys_thread_pool"),
       {"require immediate", "run", "get available parallelism"}},
      {kind<RuntimeExecutionContextCapabilities>("runtime_execution_context"),
       {"track tasks", "close"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(labels(*c.object), c.expected) << c.object->name();
  }
}

TEST(CapabilityCatalogueTest, ADocumentCollectionUpdatesAndDeletesButDoesNotClose) {
  auto collection = kind<DocumentCollectionCapabilities>("orders");
  EXPECT_TRUE(take_capability<DeleteJsonRecordsCapability>(*collection).has_value());
  EXPECT_TRUE(take_capability<WriteJsonRecordsCapability>(*collection).has_value());
  auto close = take_capability<CloseCapability>(*collection);
  ASSERT_FALSE(close.has_value());
  EXPECT_EQ(close.error().message(),
            "the object does not provide the oskelruntime::capabilities::close::CloseCapability "
            "capability");
  EXPECT_TRUE(offers_capability<CloseCapability>(*kind<SysDocumentCollectionsCapabilities>("x")));
  // Flags are answered without building anything, by presence.
  EXPECT_TRUE(offers_capability<SortDirectionAwareReaderMetadata>(*collection));
  EXPECT_FALSE(offers_capability<PartitionAwareMetadata>(*collection));
}

TEST(CapabilityCatalogueTest, StoredProcedureMetadataOfEveryProcedure) {
  struct Case {
    const char* name;
    std::optional<StoredProcedureMetadataValue> expected;
  };
  const std::vector<Case> cases = {
      {"sp_declare_index", {{5, 0}}},
      {"sp_update_next_index", {{0, 1}}},
      {"sp_coalesce_next", {{0, 1}}},
      {"sp_drain", {{0, 1}}},
      {"sp_compute_index_partition", {{2, 2}}},
      {"sp_kiv_dimension_search", {{3, 1}}},
      {"sp_kiv_definition_search", {{4, 5}}},
      {"sp_kiv_dimension_value_search", {{4, 1}}},
      {"sp_set_param", {{2, 0}}},
      {"sp_cluster_node_upsert", {{2, 0}}},
      {"sp_run_gc", {{0, 0}}},
      {"sp_force_coalesce_all", {{0, 0}}},
      {"sp_cluster_generation", {{0, 0}}},
      {"sp_make_writable", {{0, 0}}},
      {"sp_lead", {{0, 0}}},
      {"sp_reclaim_storage", {{5, 1}}},
      {"sp_kiv_dimension_search_child", {{5, 1}}},
      {"sp_follow", {{1, 0}}},
      {"sp_create_document_collection", {{1, 0}}},
      {"sp_cluster_node_delete", {{1, 0}}},
      {"sp_ingest_json_record", {{3, 0}}},
      {"sp_set_document_collection_value", {{3, 0}}},
      {"sp_kiv_definition_search_child", {{7, 5}}},
      {"sp_kiv_dimension_value_search_child", {{6, 1}}},
      {"sys_tasks", std::nullopt},
      {"sp_run_gc()", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_procedure_metadata(c.name), c.expected) << c.name;
  EXPECT_EQ(kStoredProcedureMetadataTable.size(), 24u);
  // The procedure object hands over its row of the table.
  auto taken = take_capability<StoredProcedureMetadata>(SpRunGc());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, (StoredProcedureMetadataValue{0, 0}));
}

class OnceSelect final : public SelectConversion {
 public:
  int convert() {
    mark_converted();
    return 1;
  }
};

TEST(CapabilityCatalogueTest, ConvertingAOneShotValueTwiceStops) {
  OnceSelect select;
  EXPECT_EQ(select.convert(), 1);
  try {
    select.convert();
    ADD_FAILURE() << "second conversion went through";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "attempt to convert multiple times");
  }

  NamespaceHandle ns = Namespace::create();
  auto exec = take_capability<ExecuteCapability>(SpRunGc());
  ASSERT_TRUE(exec.has_value());
  auto& conversion = static_cast<SpRunGcConversion&>(**exec);
  const RuntimeExecutionContext ctx = RuntimeExecutionContext::standalone();
  ASSERT_TRUE(conversion.convert(*ns, ctx, TaskDescriptor{}).has_value());
  try {
    (void)conversion.convert(*ns, ctx, TaskDescriptor{});
    ADD_FAILURE() << "second conversion went through";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "attempt to convert multiple times");
  }
}

// ---- plan rewrites ---------------------------------------------------------------------------

PlanPart read(std::string name, std::optional<PartitionOptions> partitioning = std::nullopt,
              bool qualifies = true) {
  return PlanPart{
      PlanRead{std::move(name), partitioning, qualifies, PartitionOptions{true, false}}};
}
PlanPart call(std::string name) { return PlanPart{PlanExecute{std::move(name)}}; }
PlanPart async_of(PlanPart source, std::optional<std::string> setting = std::nullopt) {
  return PlanPart{PlanAsync{std::make_shared<const PlanPart>(std::move(source)), setting, {}}};
}

class PlanRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns->register_object(kind<StreamCapabilities>("stream")).has_value());
    ASSERT_TRUE(ns->register_object(kind<SystemTableCapabilities>("sys_tasks")).has_value());
    ASSERT_TRUE(ns->register_object(std::make_shared<SpRunGc>()).has_value());
    ASSERT_TRUE(ns->register_object(kind<SysObjectsCapabilities>("sys_objects")).has_value());
  }
  NamespaceHandle ns = Namespace::create();
};

TEST_F(PlanRewriteTest, FlagsComeFromThePropertiesAndTheAvailableParallelism) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> pool;  // none: no worker threads, no provider
    bool first_property;
    bool second_property;
    PlanRewriteFlags expected;
  };
  const std::vector<Case> cases = {
      {"no worker threads", std::nullopt, false, false, {true, false}},
      {"no worker threads, second", std::nullopt, false, true, {true, true}},
      {"one thread", 1, false, false, {true, false}},
      {"eight threads", 8, false, true, {false, true}},
      {"eight threads, first property", 8, true, false, {true, false}},
  };
  for (const Case& c : cases) {
    NamespaceHandle store = Namespace::create();
    if (c.pool) {
      ASSERT_TRUE(
          store->register_object(kind<SysThreadPoolCapabilities>("sys_thread_pool", *c.pool))
              .has_value());
    }
    const PlanRewriteFlags flags = plan_rewrite_flags(c.first_property, c.second_property, *store);
    EXPECT_EQ(flags.no_parallelism, c.expected.no_parallelism) << c.name;
    EXPECT_EQ(flags.second, c.expected.second) << c.name;
  }
}

TEST_F(PlanRewriteTest, ComputeTheFinalResultAsynchronously) {
  const PartitionOptions off{false, false};
  struct Case {
    const char* name;
    PlanPart part;
    PlanRewriteFlags flags;
    PlanPart expected;
  };
  const std::vector<Case> cases = {
      {"first flag set", read("stream"), {true, false}, read("stream")},
      {"first flag set, second set", read("stream"), {true, true}, read("stream")},
      {"require immediate table", read("sys_tasks"), {false, true}, read("sys_tasks")},
      {"require immediate procedure", call("sp_run_gc"), {false, false}, call("sp_run_gc")},
      {"stream, second clear", read("stream"), {false, false}, async_of(read("stream"))},
      {"stream, second set: partitioned",
       read("stream"),
       {false, true},
       async_of(read("stream", off))},
      {"stream already partitioned",
       read("stream", PartitionOptions{true, true}),
       {false, true},
       async_of(read("stream", PartitionOptions{true, true}))},
      {"table without require immediate",
       read("sys_objects"),
       {false, true},
       async_of(read("sys_objects"))},
      {"unresolvable name", read("nowhere"), {false, true}, async_of(read("nowhere"))},
      {"unresolvable procedure", call("sp_nowhere"), {false, false}, async_of(call("sp_nowhere"))},
      {"other local kind",
       PlanPart{PlanOther{"values", true}},
       {false, false},
       PlanPart{PlanOther{"values", true}}},
      {"non-local kind",
       PlanPart{PlanOther{"remote", false}},
       {false, false},
       async_of(PlanPart{PlanOther{"remote", false}})},
      {"asynchronous part", async_of(read("stream")), {false, false}, async_of(read("stream"))},
      {"asynchronous part with its setting",
       async_of(read("stream"), "s"),
       {false, false},
       async_of(async_of(read("stream"), "s"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_final_result_async(c.part, *ns, c.flags), c.expected) << c.name;
  }
}

TEST_F(PlanRewriteTest, ParallelizeTheProducerLayer) {
  const PartitionOptions derived{true, false};
  struct Case {
    const char* name;
    PlanPart part;
    PlanRewriteFlags flags;
    PlanPart expected;
  };
  const std::vector<Case> cases = {
      {"partition optimized read",
       read("stream"),
       {false, false},
       async_of(read("stream", derived))},
      {"first flag set", read("stream"), {true, false}, read("stream")},
      {"second flag set", read("stream"), {false, true}, read("stream")},
      {"both flags set", read("stream"), {true, true}, read("stream")},
      {"not qualifying",
       read("stream", std::nullopt, false),
       {false, false},
       read("stream", std::nullopt, false)},
      {"already partitioned", read("stream", derived), {false, false}, read("stream", derived)},
      {"not partition optimized", read("sys_tasks"), {false, false}, read("sys_tasks")},
      {"unresolvable name", read("nowhere"), {false, false}, read("nowhere")},
      {"procedure call", call("sp_run_gc"), {false, false}, call("sp_run_gc")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parallelize_producer_layer(c.part, *ns, c.flags), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace oskel::runtime
