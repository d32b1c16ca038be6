#include "oskel/oskel/tables/sys_objects.h"

#include <string>
#include <utility>

#include "oskel/oskel/tables/system_rows.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/runtime/capabilities/this_members_metadata.h"

namespace oskel::tables {

using value::Member;
using value::ShortStr;
using value::Value;

namespace {
Member member(std::string_view static_name, Value value) {
  return Member(ShortStr::borrowed(static_name), false, std::move(value));
}
}  // namespace

runtime::TypeIdentity SysObjects::type_id() const {
  return runtime::type_identity("oskel::tables::SysObjects");
}

void SysObjects::provide(runtime::CapabilityRequest& request) const {
  runtime::provide_members(request, kMembers);
  request.provide<runtime::SelectCapability>(
      [this]() -> Result<std::unique_ptr<runtime::SelectConversion>> {
        return select_rows(OSKEL_TRY(rows()));
      });
}

Result<std::vector<Value>> SysObjects::rows() const {
  runtime::NamespaceHandle ns = OSKEL_TRY(ns_.upgrade());
  auto snapshot = ns->objects();
  if (!snapshot) return fail(std::move(snapshot).error());
  std::vector<Value> rows = sys_objects_rows(*snapshot);
  snapshot->clear();
  ns.release();
  return rows;
}

std::vector<Value> sys_objects_rows(
    std::span<const std::pair<runtime::ObjectId, runtime::ObjectHandle>> snapshot) {
  std::vector<Value> rows;
  rows.reserve(snapshot.size());
  for (const auto& [id, object] : snapshot) rows.push_back(sys_objects_row(*object));
  return rows;
}

Value capability_entry_value(const runtime::CapabilityEntry& entry) {
  std::vector<Member> members;
  members.push_back(member("name", Value::string(entry.label)));
  if (entry.description != entry.label) {
    members.push_back(member("description", Value::string(entry.description)));
  }
  return row_object(std::move(members));
}

Value sys_objects_row(const runtime::Object& object) {
  const std::string_view name = object.name();
  std::vector<Member> members;
  members.push_back(member("name", Value::string(name)));
  std::string description = runtime::describe(object);
  if (description != name) members.push_back(member("description", Value::string(description)));
  std::vector<Value> capabilities;
  for (const runtime::CapabilityEntry& entry : runtime::capability_labels(object)) {
    capabilities.push_back(capability_entry_value(entry));
  }
  members.push_back(member("capabilities", Value::array(std::move(capabilities))));
  return row_object(std::move(members));
}

}  // namespace oskel::tables
