#pragma once

// `sys_metrics`: every metric of the process, one row per metric, the catalogues of eight libraries
// in a fixed order (storage, JSON, expression parser, runtime, columns, query engine, engine,
// network transport; 285 rows). Each row is a document
//   name         the metric's name
//   kind         "point", "counter", "gauge" or "max"
//   value        its unsigned 64-bit value, exact
//   description  its description, inner line breaks and their indentation kept
// with the row's position as its id. The listing is a snapshot taken when "select" is taken; each
// value is one its cell held, but the listing is no consistent cut across metrics. The object holds
// no state; names, kinds and descriptions are static texts and the rows borrow them.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "oskel/runtime/capabilities/answer_orders.h"
#include "oskel/runtime/metrics.h"
#include "oskel/runtime/namespace/capability.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/value/value/value.h"

namespace oskel::tables {

class SysMetrics final : public runtime::Object {
 public:
  static constexpr std::string_view kName = "sys_metrics";
  static constexpr std::array<std::string_view, 4> kColumns = {"name", "kind", "value",
                                                               "description"};
  static constexpr std::size_t kRowCount = 285;
  // The rows of a build without the network transport: its 23 counters are left out.
  static constexpr std::size_t kRowCountWithoutNetwork = 262;

  // `network`: whether the build has the network transport, whose counters are then listed.
  explicit SysMetrics(bool network = true) : network_(network) {}

  runtime::TypeIdentity type_id() const override;
  std::string_view name() const override { return kName; }
  // "list members", "select", "require immediate".
  void provide(runtime::CapabilityRequest& request) const override;

  std::vector<std::string> build(std::type_identity<runtime::ThisMembersMetadata>,
                                 runtime::NoInput) const;
  Result<std::unique_ptr<runtime::SelectConversion>> build(
      std::type_identity<runtime::SelectCapability>, runtime::NoInput) const;

  // Every metric's descriptor, catalogue after catalogue, each catalogue read at its call.
  static std::vector<runtime::MetricDescriptor> descriptors(bool network = true);
  // The rows of a new listing, row 0 first.
  static std::vector<value::Value> rows(bool network = true);
  // One row's document.
  static value::Value row(const runtime::MetricDescriptor& descriptor);

 private:
  bool network_;
};

}  // namespace oskel::tables
