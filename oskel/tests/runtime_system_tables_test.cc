// The runtime system tables as namespace objects: columns and answer order, and the document
// rows their select hands over (absent columns, narrow and wide 128-bit numbers).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include "oskel/oskel/tables/runtime_tables.h"
#include "oskel/value/expr/tokenizer.h"
#include "oskel/std/panic.h"
#include "oskel/value/json/write.h"

namespace oskel::tables {
namespace {

using value::write_json_string;

// Copies the labels into owned strings in the order `capability_labels` yields them, so a
// comparison with a vector checks order as well as content.
std::vector<std::string> labels(const runtime::Object& object) {
  std::vector<std::string> out;
  for (const auto& e : runtime::capability_labels(object)) out.emplace_back(e.label);
  return out;
}

// The JSON text of each row of a select, in row order, with the row ids checked to count from 0.
Result<std::vector<std::string>> select_json(const runtime::Object& table) {
  // A select that cannot be taken comes back as an error value instead of failing the test here,
  // so a caller can examine the error. ThreadErrorRowsAndFailingSources relies on this to read the
  // message of a refused thread walk.
  auto select = runtime::take_capability<runtime::SelectCapability>(table);
  if (!select) return fail(std::move(select).error());
  std::vector<std::string> out;
  u128 expected_id = 0;
  // The cast is unchecked: the table passed in must hand out a `SystemRowsSelect`, as the tables
  // in this test do.
  for (SystemRow& row : static_cast<SystemRowsSelect&>(**select).convert()) {
    // EXPECT rather than ASSERT, because ASSERT returns void and this function returns a value.
    // After a mismatch the remaining rows are still collected.
    EXPECT_EQ(row.id, expected_id++);
    out.push_back(write_json_string(row.row));
  }
  return out;
}

// A store that is a healthy leader whatever the id, so the instance id is the only part of a
// `SysSelf` row that varies between cases.
class FakeSelf final : public runtime::StoreSelfSource {
 public:
  explicit FakeSelf(std::array<std::uint8_t, 16> id) : id_(id) {}
  std::array<std::uint8_t, 16> instance_id() const override { return id_; }
  bool is_leader() const override { return true; }
  bool is_poisoned() const override { return false; }

 private:
  std::array<std::uint8_t, 16> id_;
};

// A process whose only adjustable property is its cgroup limit. Its thread walk fails on every
// call, which gives the tests a source that refuses.
class FakeProcess final : public runtime::PlatformProcess {
 public:
  explicit FakeProcess(std::optional<std::uint64_t> cgroup) : cgroup_(cgroup) {}
  Result<void> set_memory_limit(std::uint64_t) override { return {}; }
  bool has_memory_limit() const override { return false; }
  Result<runtime::NativeThreadIterator> native_threads() const override {
    return fail(Error::generic("snapshot refused"));
  }
  std::optional<std::uint64_t> memory_limit() const override { return std::nullopt; }
  // With `memory_limit()` empty, a `working_set_limit_bytes` in the row can only come from this
  // value. The cases below show that 0 counts as no limit and leaves the member out.
  std::optional<std::uint64_t> cgroup_memory_limit() const override { return cgroup_; }

 private:
  std::optional<std::uint64_t> cgroup_;
};

class FakePool final : public runtime::ManagedThreadPoolSource {
 public:
  runtime::ManagedThreadMaps copy_thread_maps() const override {
    // Both parts name thread 7, which is how the tag list meets its thread in one row. The row
    // expected below shows the rest: group 1, state 2 written as "busy", and 40 items completed.
    return {{{7, 1, 2, 40}}, {{7, {"query"}}}};
  }
};

class FakeRowsetCache final : public runtime::RowsetCacheSource {
 public:
  std::vector<runtime::RowsetCacheEntry> copy_entries() const override {
    // The partition is raw bytes with an explicit length of 3, and the table is expected to write
    // them as hex, "dead01".
    return {{"c7", std::string("\xde\xad\x01", 3), 65536, last_access_}};
  }
  // Hands out an empty pointer, as listing the cache needs only `copy_entries()`.
  std::unique_ptr<runtime::CacheRowsetsOperations> operations() const override { return {}; }

 private:
  // Fixed once, three seconds before construction. The steady clock never runs backwards, so an
  // age computed later is at least 3000 ms, the lower bound checked in RowsAsDocuments.
  std::chrono::steady_clock::time_point last_access_ =
      std::chrono::steady_clock::now() - std::chrono::seconds(3);
};

TEST(RuntimeSystemTablesTest, EveryTableListsItsColumnsAndAnswersInOrder) {
  auto tracker = runtime::TaskTracker::create({}, std::nullopt, 4);
  auto process = std::make_shared<FakeProcess>(std::nullopt);
  // Several tables are built without a source, and the process behind `SysNativeThreads` refuses
  // its walk. Labels and columns must therefore come from the object alone; no select is taken in
  // this test.
  const std::vector<std::pair<runtime::ObjectHandle, std::vector<std::string>>> cases = {
      {std::make_shared<SysSelf>(runtime::SysSelfTable{}), {"instance_id", "role", "is_poisoned"}},
      {std::make_shared<SysProcess>(runtime::SysProcessTable{process}),
       {"working_set_limit_bytes"}},
      {std::make_shared<SysNativeThreads>(runtime::SysNativeThreadsTable{process}),
       {"thread_id", "name", "error"}},
      {std::make_shared<SysThreadPoolThreads>(runtime::SysThreadPoolThreadsTable{}),
       {"thread_id", "group_id", "state", "items_completed", "tags"}},
      {std::make_shared<SysTasks>(runtime::SysTasksTable{tracker}),
       {"task_id", "description", "vertex_working_set_limit_bytes", "running_time_ms",
        "is_canceled", "owners"}},
      {std::make_shared<SysRowsetCache>(runtime::SysRowsetCacheTable{}),
       {"computation", "partition", "rowset_size_bytes", "ms_since_last_access"}},
  };
  for (const auto& [object, columns] : cases) {
    EXPECT_EQ(labels(*object),
              (std::vector<std::string>{"list members", "select", "require immediate"}))
        << object->name();
    // The members are compared as a vector, so the declared column order counts here. The JSON
    // rows in the other tests have their members in alphabetical order instead.
    auto members = runtime::take_capability<runtime::ThisMembersMetadata>(*object);
    ASSERT_TRUE(members.has_value());
    EXPECT_EQ(*members, columns) << object->name();
  }
}

TEST(RuntimeSystemTablesTest, RowsAsDocuments) {
  struct Case {
    // Also picks out the case whose age is normalized in the loop below, so renaming "rowset cache
    // entry" means changing that comparison too.
    const char* name;
    runtime::ObjectHandle table;
    std::vector<std::string> expected;
  };
  // The id bytes are read most significant first: a tail of 1, 2 is 1 * 256 + 2 = 258. A 1 at
  // index 3 has twelve bytes below it, so it stands for 2^96, which is
  // 79228162514264337593543950336.
  const std::vector<Case> cases = {
      {"narrow instance id",
       std::make_shared<SysSelf>(runtime::SysSelfTable{std::make_shared<FakeSelf>(
           std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2})}),
       {R"({"instance_id":258,"is_poisoned":false,"role":"leader"})"}},
      {"wide instance id",
       std::make_shared<SysSelf>(runtime::SysSelfTable{std::make_shared<FakeSelf>(
           std::array<std::uint8_t, 16>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}),
       {R"({"instance_id":79228162514264337593543950336,"is_poisoned":false,"role":"leader"})"}},
      {"process without a limit",
       std::make_shared<SysProcess>(runtime::SysProcessTable{std::make_shared<FakeProcess>(0)}),
       {"{}"}},
      {"process with a limit",
       std::make_shared<SysProcess>(
           runtime::SysProcessTable{std::make_shared<FakeProcess>(1ULL << 30)}),
       {R"({"working_set_limit_bytes":1073741824})"}},
      {"thread pool thread",
       std::make_shared<SysThreadPoolThreads>(
           runtime::SysThreadPoolThreadsTable{std::make_shared<FakePool>()}),
       {R"({"group_id":"1","items_completed":"40","state":"busy","tags":["query"],"thread_id":"7"})"}},
      {"rowset cache entry",
       std::make_shared<SysRowsetCache>(
           runtime::SysRowsetCacheTable{std::make_shared<FakeRowsetCache>()}),
       {R"({"computation":"c7","ms_since_last_access":N,"partition":"dead01","rowset_size_bytes":65536})"}},
  };
  for (const Case& c : cases) {
    auto rows = select_json(*c.table);
    // The checks on `rows` keep this block from dereferencing a failed or empty result; such a
    // case falls through to the assertions after it, which report it by name.
    if (std::string_view(c.name) == "rowset cache entry" && rows && rows->size() == 1) {
      // The age depends on the clock: check its lower bound, then compare the rest.
      std::string& row = (*rows)[0];
      const std::size_t at = row.find(R"("ms_since_last_access":)");
      ASSERT_NE(at, std::string::npos) << row;
      const std::size_t digits = at + std::string_view(R"("ms_since_last_access":)").size();
      // `stoull` stops at the first character that is not a digit, so the rest of the row after
      // the number does no harm.
      EXPECT_GE(std::stoull(row.substr(digits)), 3000u) << row;
      std::size_t end = digits;
      while (end < row.size() && row[end] >= '0' && row[end] <= '9') ++end;
      // Edits the row in place through the reference: an age such as 3004 becomes N, and the
      // comparison below then matches the expected text exactly.
      row.replace(digits, end - digits, "N");
    }
    ASSERT_TRUE(rows.has_value()) << c.name;
    EXPECT_EQ(*rows, c.expected) << c.name;
  }
  // The two number forms.
  EXPECT_TRUE(row_number(make_u128(0xffffffffULL, ~0ULL)).is_decimal());
  // The boundary between the forms is 2^96. The value checked just above is 2^96 - 1, the largest
  // that is still a decimal; 2^96 itself is the first to take the wide form.
  EXPECT_TRUE(row_number(make_u128(0x100000000ULL, 0)).is_uint128());
}

TEST(RuntimeSystemTablesTest, ThreadErrorRowsAndFailingSources) {
  // Absent members are left out rather than written as null: a failed step of the walk yields a
  // row with only its error, and a healthy thread, below, a row without one.
  EXPECT_EQ(write_json_string(row_value(
                runtime::NativeThreadRow{std::nullopt, std::nullopt, "walk step failed"})),
            R"({"error":"walk step failed"})");
  EXPECT_EQ(write_json_string(row_value(runtime::NativeThreadRow{12, "oskel_io", std::nullopt})),
            R"({"name":"oskel_io","thread_id":12})");
  // Building the table over a refusing process succeeds. The refusal appears only when the select
  // is taken, and its message arrives unchanged.
  SysNativeThreads refused(runtime::SysNativeThreadsTable{std::make_shared<FakeProcess>(0)});
  auto rows = select_json(refused);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "snapshot refused");
}

TEST(RuntimeSystemTablesTest, KeywordsAndFunctions) {
  auto functions = select_json(SysFunctions(SysFunctionsTable{}));
  ASSERT_TRUE(functions.has_value());
  // A fixed count, so adding or removing a function means updating it. The keyword count below
  // follows its table by itself.
  EXPECT_EQ(functions->size(), 50u);
  for (const std::string& row : *functions) {
    // `rfind` with position 0 can match only at the start of the row, which makes it a prefix
    // test.
    EXPECT_EQ(row.rfind(R"({"name":")", 0), 0u) << row;
    // A single colon means a single member, so the rows carry a name and nothing else. A function
    // name containing a colon would break this count.
    EXPECT_EQ(std::count(row.begin(), row.end(), ':'), 1) << row;
  }
  auto keywords = select_json(SysKeywords(SysKeywordsTable{}));
  ASSERT_TRUE(keywords.has_value());
  EXPECT_EQ(keywords->size(), expr::keyword_table().size());
  // The keyword's text is pasted in without JSON escaping, so this holds only while the first
  // keyword has no character that needs it.
  const std::string first = R"({"keyword":")" + std::string(expr::keyword_table()[0].text) + "\"}";
  EXPECT_EQ((*keywords)[0], first);
}

// Task rows: the id as decimal text (the high half counts: 2^64 is not 0), optional members left
// out rather than null, owners without live handles dropped.
TEST(RuntimeSystemTablesTest, TaskRowsAsDocuments) {
  struct Case {
    const char* name;
    runtime::TaskListingRow row;
    std::string expected;
  };
  // The fields run in the order id, description, limit, running time, canceled, owners. A limit or
  // running time of 0 is still written as 0; only a missing value drops its member. The ids cover
  // 1, 2^64 (high half 1, low half 0) and 2^128 - 1.
  const Case cases[] = {
      {"id 1, no description, no running time",
       {1, std::nullopt, 7, std::nullopt, false, {}},
       R"({"is_canceled":false,"owners":{},"task_id":"1","vertex_working_set_limit_bytes":7})"},
      {"the high half's lowest bit",
       {make_u128(1, 0), "q", 0, 12, true, {{"job_pile", 2}, {"gone", 0}}},
       R"({"description":"q","is_canceled":true,"owners":{"job_pile":2},"running_time_ms":12,)"
       R"("task_id":"18446744073709551616","vertex_working_set_limit_bytes":0})"},
      {"the largest id",
       {~u128{0}, std::nullopt, 0, 0, false, {}},
       R"({"is_canceled":false,"owners":{},"running_time_ms":0,)"
       R"("task_id":"340282366920938463463374607431768211455","vertex_working_set_limit_bytes":0})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_json_string(row_value(c.row)), c.expected) << c.name;
  }
}

TEST(RuntimeSystemTablesTest, SysTasksListsTheTrackedTasks) {
  auto tracker = runtime::TaskTracker::create({}, std::nullopt, 4);
  runtime::RuntimeContextOptions options;
  options.working_set_limit = 1000;
  auto ctx = tracker->create_context(options);
  ASSERT_TRUE(ctx.has_value());
  // The handle must stay alive until the rows are read, since the owners member counts live
  // handles and is expected to show one.
  auto owner = ctx->add_owner("query");
  SysTasks table(runtime::SysTasksTable{tracker});
  auto rows = select_json(table);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const std::string& row = (*rows)[0];
  // Fragments are checked rather than the whole row, because the task id and the running time are
  // not known in advance.
  EXPECT_NE(row.find(R"("vertex_working_set_limit_bytes":1000)"), std::string::npos) << row;
  EXPECT_NE(row.find(R"("is_canceled":false)"), std::string::npos) << row;
  EXPECT_NE(row.find(R"("owners":{"query":1})"), std::string::npos) << row;
  EXPECT_EQ(row.find(R"("description")"), std::string::npos) << row;
  EXPECT_NE(row.find(R"("task_id":")"), std::string::npos) << row;
}

// A query that reads `sys_tasks` is itself tracked while it runs: its own task is a row, with
// the id written as decimal text and an age of 0 ms while it is that young.
TEST(RuntimeSystemTablesTest, SysTasksListsTheQueryThatReadsIt) {
  auto tracker = runtime::TaskTracker::create({}, std::nullopt, 4);
  runtime::RuntimeContextOptions options;
  options.description = "select * from sys_tasks";
  // Stays in scope while the table is read, so the tracker still has this task to list.
  auto query = tracker->create_context(options);
  ASSERT_TRUE(query.has_value());
  auto rows = select_json(SysTasks(runtime::SysTasksTable{tracker}));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const std::string& row = (*rows)[0];
  const std::string id = format_u128(query->inner()->task_id());
  EXPECT_EQ(row.rfind(R"({"description":"select * from sys_tasks")", 0), 0u) << row;
  // The quotes on both sides check that the id is written as text and keep it from matching as
  // part of a longer number.
  EXPECT_NE(row.find(R"("task_id":")" + id + R"(")"), std::string::npos) << row;
  // The age depends on the clock, so only the member's presence is checked.
  EXPECT_NE(row.find(R"("running_time_ms":)"), std::string::npos) << row;
}

// The rows of every table are held in memory, so a partitioned read of any of them stops, even
// one that brings no key, while a plain read of the same kind of select goes through.
TEST(RuntimeSystemTablesTest, APartitionedReadOfAnyTableIsRefused) {
  auto tracker = runtime::TaskTracker::create({}, std::nullopt, 4);
  auto process = std::make_shared<FakeProcess>(0);
  // The tracker has no tasks here, so the refusal is shown to hold for a table without rows as
  // well. `SysNativeThreads` is handled separately below, because its select cannot be taken over
  // the fake process.
  const std::vector<runtime::ObjectHandle> tables = {
      std::make_shared<SysSelf>(
          runtime::SysSelfTable{std::make_shared<FakeSelf>(std::array<std::uint8_t, 16>{})}),
      std::make_shared<SysProcess>(runtime::SysProcessTable{process}),
      std::make_shared<SysThreadPoolThreads>(
          runtime::SysThreadPoolThreadsTable{std::make_shared<FakePool>()}),
      std::make_shared<SysTasks>(runtime::SysTasksTable{tracker}),
      std::make_shared<SysKeywords>(SysKeywordsTable{}),
      std::make_shared<SysFunctions>(SysFunctionsTable{}),
      std::make_shared<SysRowsetCache>(
          runtime::SysRowsetCacheTable{std::make_shared<FakeRowsetCache>()}),
  };
  // No key, one key and two keys: the empty list still goes through the partitioned form of
  // `convert`.
  const std::vector<PartitionKeys> keys = {{}, {{0x01, 0x02}}, {{0x00}, {0x61, 0x62}}};
  for (const runtime::ObjectHandle& table : tables) {
    for (const PartitionKeys& k : keys) {
      // Each key list gets a select of its own, so no earlier `convert` can influence the result.
      auto select = runtime::take_capability<runtime::SelectCapability>(*table);
      ASSERT_TRUE(select.has_value()) << table->name();
      try {
        (void)static_cast<SystemRowsSelect&>(**select).convert(k);
        // Reached only when `convert` returned instead of panicking. The try block is written out
        // because the panic's message is compared too, which EXPECT_THROW does not do.
        ADD_FAILURE() << table->name() << " accepted " << k.size() << " partition keys";
      } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "partition keys are not supported by in-memory select")
            << table->name();
      }
    }
  }
  // `sys_native_threads` over the process: its walk starts here, so the select is taken.
  auto platform = runtime::PlatformProcess::open(std::nullopt);
  // The real process is opened because the fake one fails its walk, and the test would then stop
  // before reaching `convert`.
  ASSERT_TRUE(platform.has_value());
  SysNativeThreads threads(runtime::SysNativeThreadsTable{
      std::shared_ptr<const runtime::PlatformProcess>(std::move(*platform))});
  auto select = runtime::take_capability<runtime::SelectCapability>(threads);
  ASSERT_TRUE(select.has_value());
  // An empty `PartitionKeys` passed explicitly is still a partitioned read, unlike the call
  // without arguments in `select_json`.
  EXPECT_THROW((void)static_cast<SystemRowsSelect&>(**select).convert(PartitionKeys{}), Panic);
}

}  // namespace
}  // namespace oskel::tables
