/*
 * Turns rows about the runtime's own state, and the lists of keywords and builtin functions, into
 * object values. Each row_value overload gathers named members and hands them to row_object. An
 * optional field without a value leaves its member out instead of writing a null, so readers must
 * expect missing names. The two table classes produce their rows from in-process catalogues.
 */
#include "oskel/oskel/tables/runtime_tables.h"

#include <utility>

#include "oskel/std/u128.h"
#include "oskel/value/expr/tokenizer.h"
#include "oskel/value/functions/builtin_catalogue.h"
#include "oskel/value/value/decimal.h"

namespace oskel::tables {

namespace {
// The name is borrowed, not copied, so it must outlive the value; the callers here pass string
// literals.
Member member(std::string_view static_name, Value value) {
  return Member(ShortStr::borrowed(static_name), false, std::move(value));
}
}  // namespace

// Picks the representation by size: 2^96 - 1 still fits a decimal, while 2^96 becomes a uint128.
// If the decimal conversion yields nothing, the uint128 form is the fallback too.
Value row_number(u128 v) {
  if ((v >> 96) == 0) {
    if (auto d = value::Decimal::from_u128(v)) return Value::decimal(*d);
  }
  return Value::uint128(v);
}

Value row_value(const runtime::SelfRow& row) {
  std::vector<Member> members;
  members.push_back(member("instance_id", row_number(row.instance_id)));
  members.push_back(member("role", Value::string(row.role)));
  members.push_back(member("is_poisoned", Value::boolean(row.is_poisoned)));
  return row_object(std::move(members));
}

Value row_value(const runtime::ProcessRow& row) {
  std::vector<Member> members;
  // Without a limit the row is an empty object.
  if (row.working_set_limit_bytes) {
    members.push_back(member("working_set_limit_bytes", row_number(*row.working_set_limit_bytes)));
  }
  return row_object(std::move(members));
}

Value row_value(const runtime::NativeThreadRow& row) {
  std::vector<Member> members;
  if (row.thread_id) members.push_back(member("thread_id", row_number(*row.thread_id)));
  if (row.name) members.push_back(member("name", Value::string(*row.name)));
  if (row.error) members.push_back(member("error", Value::string(*row.error)));
  return row_object(std::move(members));
}

Value row_value(const runtime::ThreadPoolThreadRow& row) {
  std::vector<Member> members;
  members.push_back(member("thread_id", Value::string(row.thread_id)));
  members.push_back(member("group_id", Value::string(row.group_id)));
  members.push_back(member("state", Value::string(row.state)));
  // The completed count is already text in the row, as the identifiers are, so it is written as a
  // string and not through row_number.
  members.push_back(member("items_completed", Value::string(row.items_completed)));
  std::vector<Value> tags;
  tags.reserve(row.tags.size());
  for (const std::string& tag : row.tags) tags.push_back(Value::string(tag));
  // Written even when there are no tags, as an empty array.
  members.push_back(member("tags", Value::array(std::move(tags))));
  return row_object(std::move(members));
}

Value row_value(const runtime::TaskListingRow& row) {
  std::vector<Member> members;
  // Formatted as text, so the id has one type at every size, unlike the numbers below that switch
  // between decimal and uint128.
  members.push_back(member("task_id", Value::string(format_u128(row.task_id))));
  if (row.description) members.push_back(member("description", Value::string(*row.description)));
  members.push_back(
      member("vertex_working_set_limit_bytes", row_number(row.working_set_limit_bytes)));
  if (row.running_time_ms) {
    members.push_back(member("running_time_ms", row_number(*row.running_time_ms)));
  }
  members.push_back(member("is_canceled", Value::boolean(row.is_canceled)));
  std::vector<Member> owners;
  for (const auto& [name, holders] : row.owners) {
    // Owners holding nothing are left out: holders a = 2 and b = 0 give an object with only a. If
    // none remain, the owners member is still written, as an empty object.
    if (holders == 0) continue;
    // These names come from the row and not from literals, so the member takes its own copy.
    owners.push_back(Member(ShortStr::owned(name), false, row_number(holders)));
  }
  members.push_back(member("owners", row_object(std::move(owners))));
  return row_object(std::move(members));
}

Value row_value(const runtime::RowsetCacheRow& row) {
  std::vector<Member> members;
  members.push_back(member("computation", Value::string(row.computation)));
  members.push_back(member("partition", Value::string(row.partition)));
  members.push_back(member("rowset_size_bytes", row_number(row.rowset_size_bytes)));
  members.push_back(member("ms_since_last_access", row_number(row.ms_since_last_access)));
  return row_object(std::move(members));
}

// Rows follow the order of the keyword table and carry only each entry's text. Nothing here fails,
// although the signature allows it.
Result<std::vector<KeywordRow>> SysKeywordsTable::rows() const {
  std::vector<KeywordRow> rows;
  for (const expr::KeywordEntry& entry : expr::keyword_table()) rows.push_back({entry.text});
  return rows;
}

Value row_value(const KeywordRow& row) {
  std::vector<Member> members;
  members.push_back(member("keyword", Value::string(row.keyword)));
  return row_object(std::move(members));
}

// Keeps the catalogue's order and takes only the function names; entries sharing a name would each
// give a row.
Result<std::vector<FunctionRow>> SysFunctionsTable::rows() const {
  std::vector<FunctionRow> rows;
  for (const value::BuiltinFunction& f : value::builtin_function_catalogue()) {
    rows.push_back({f.name});
  }
  return rows;
}

Value row_value(const FunctionRow& row) {
  std::vector<Member> members;
  members.push_back(member("name", Value::string(row.name)));
  return row_object(std::move(members));
}

}  // namespace oskel::tables
