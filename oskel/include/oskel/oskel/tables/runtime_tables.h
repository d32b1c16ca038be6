#pragma once

// The runtime system tables as namespace objects: `sys_self`, `sys_process`,
// `sys_native_threads`, `sys_thread_pool_threads`, `sys_tasks`, `sys_keywords`,
// `sys_functions` and `sys_rowset_cache`.
//
// Each answers "list members" with its fixed columns, "select" and "require immediate". Taking
// "select" computes the rows from the table's source (oskel/runtime/system/runtime_tables.h) and
// turns each into an object value whose members are the columns; a column without a value is
// absent. Numbers are unsigned; a 128-bit number is written in the narrow form when its top 32
// bits are zero and in the wide 128-bit form otherwise.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/oskel/tables/system_rows.h"
#include "oskel/runtime/capabilities/answer_orders.h"
#include "oskel/runtime/system/runtime_tables.h"
#include "oskel/value/value/value.h"

namespace oskel::tables {

// A 128-bit number in the narrow form when its top 32 bits are zero, else the wide form.
Value row_number(u128 v);

Value row_value(const runtime::SelfRow& row);
Value row_value(const runtime::ProcessRow& row);
Value row_value(const runtime::NativeThreadRow& row);
Value row_value(const runtime::ThreadPoolThreadRow& row);
Value row_value(const runtime::TaskListingRow& row);
Value row_value(const runtime::RowsetCacheRow& row);

// `sys_keywords`: one row per keyword of the expression language, in its keyword table's order.
struct KeywordRow {
  std::string_view keyword;
};
struct SysKeywordsTable {
  static constexpr std::string_view kName = "sys_keywords";
  static constexpr std::string_view kTypeName = "oskel::tables::SysKeywords";
  static constexpr std::array<std::string_view, 1> kColumns = {"keyword"};
  using Row = KeywordRow;
  Result<std::vector<Row>> rows() const;
};
Value row_value(const KeywordRow& row);

// `sys_functions`: one row per built-in function, in catalogue order.
struct FunctionRow {
  std::string_view name;
};
struct SysFunctionsTable {
  static constexpr std::string_view kName = "sys_functions";
  static constexpr std::string_view kTypeName = "oskel::tables::SysFunctions";
  static constexpr std::array<std::string_view, 1> kColumns = {"name"};
  using Row = FunctionRow;
  Result<std::vector<Row>> rows() const;
};
Value row_value(const FunctionRow& row);

template <class Table>
class RuntimeSystemTable final : public runtime::Object {
 public:
  explicit RuntimeSystemTable(Table table) : table_(std::move(table)) {}
  runtime::TypeIdentity type_id() const override {
    return runtime::type_identity(Table::kTypeName);
  }
  std::string_view name() const override { return Table::kName; }
  void provide(runtime::CapabilityRequest& request) const override {
    runtime::provide_in_order<runtime::SystemTableCapabilities>(request, *this);
  }

  std::vector<std::string> build(std::type_identity<runtime::ThisMembersMetadata>,
                                 runtime::NoInput) const {
    return {Table::kColumns.begin(), Table::kColumns.end()};
  }
  Result<std::unique_ptr<runtime::SelectConversion>> build(
      std::type_identity<runtime::SelectCapability>, runtime::NoInput) const {
    auto rows = table_.rows();
    if (!rows) return fail(std::move(rows).error());
    std::vector<Value> values;
    values.reserve(rows->size());
    for (const auto& row : *rows) values.push_back(row_value(row));
    return select_rows(std::move(values));
  }

 private:
  Table table_;
};

using SysSelf = RuntimeSystemTable<runtime::SysSelfTable>;
using SysProcess = RuntimeSystemTable<runtime::SysProcessTable>;
using SysNativeThreads = RuntimeSystemTable<runtime::SysNativeThreadsTable>;
using SysThreadPoolThreads = RuntimeSystemTable<runtime::SysThreadPoolThreadsTable>;
using SysTasks = RuntimeSystemTable<runtime::SysTasksTable>;
using SysKeywords = RuntimeSystemTable<SysKeywordsTable>;
using SysFunctions = RuntimeSystemTable<SysFunctionsTable>;
using SysRowsetCache = RuntimeSystemTable<runtime::SysRowsetCacheTable>;

}  // namespace oskel::tables
