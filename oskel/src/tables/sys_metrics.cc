#include "oskel/oskel/tables/sys_metrics.h"

#include <utility>

#include "oskel/bytes/store/store_metrics.h"
#include "oskel/json/tape.h"
#include "oskel/oskel/tables/runtime_tables.h"
#include "oskel/oskel/tables/system_rows.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/runtime/capabilities/this_members_metadata.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/value/expr/parser.h"

namespace oskel::tables {

using value::Member;
using value::ShortStr;
using value::Value;

namespace {

// The texts are static, so the row borrows them instead of copying.
Value static_text(std::string_view text) {
  return Value::str_view(text, Value::text_needs_escape(text));
}

template <class Range>
void append(std::vector<runtime::MetricDescriptor>& out, const Range& catalogue) {
  out.insert(out.end(), catalogue.begin(), catalogue.end());
}

}  // namespace

runtime::TypeIdentity SysMetrics::type_id() const {
  return runtime::type_identity("oskel::tables::SysMetrics");
}

void SysMetrics::provide(runtime::CapabilityRequest& request) const {
  runtime::provide_in_order<runtime::SystemTableCapabilities>(request, *this);
}

std::vector<std::string> SysMetrics::build(std::type_identity<runtime::ThisMembersMetadata>,
                                           runtime::NoInput) const {
  return {kColumns.begin(), kColumns.end()};
}

Result<std::unique_ptr<runtime::SelectConversion>> SysMetrics::build(
    std::type_identity<runtime::SelectCapability>, runtime::NoInput) const {
  return select_rows(rows(network_));
}

std::vector<runtime::MetricDescriptor> SysMetrics::descriptors(bool network_transport) {
  // All eight catalogues are read before the first row is built.
  const auto store = bytes::StoreMetrics::descriptors();
  const auto json = json::json_metric_descriptors();
  const auto parser = expr::parser_metric_descriptors();
  const auto runtime_metrics = runtime::RuntimeMetrics::descriptors();
  const auto columns = runtime::columns_metric_catalogue();
  const auto query = runtime::query_metric_catalogue();
  const auto engine = runtime::engine_metric_catalogue();
  const auto network = runtime::network_metric_catalogue();
  std::vector<runtime::MetricDescriptor> out;
  out.reserve(kRowCount);
  append(out, store);
  append(out, json);
  append(out, parser);
  append(out, runtime_metrics);
  append(out, columns);
  append(out, query);
  append(out, engine);
  if (network_transport) append(out, network);
  return out;
}

std::vector<Value> SysMetrics::rows(bool network) {
  const auto all = descriptors(network);
  std::vector<Value> out;
  out.reserve(all.size());
  for (const runtime::MetricDescriptor& d : all) out.push_back(row(d));
  return out;
}

Value SysMetrics::row(const runtime::MetricDescriptor& d) {
  std::vector<Member> members;
  members.reserve(kColumns.size());
  members.emplace_back(ShortStr::borrowed(kColumns[0]), false, static_text(d.name));
  members.emplace_back(ShortStr::borrowed(kColumns[1]), false,
                       static_text(runtime::metric_kind_name(d.kind)));
  // The ordinary number form, as every other table writes its counts: a condition compares it
  // with the query's numbers.
  members.emplace_back(ShortStr::borrowed(kColumns[2]), false, row_number(d.value));
  members.emplace_back(ShortStr::borrowed(kColumns[3]), false, static_text(d.description));
  return row_object(std::move(members));
}

}  // namespace oskel::tables
