#pragma once

// The two plan rewrites that consult the capabilities of the objects a query reads: "asynchronously
// compute the final result" and "parallelize producer layer" (their optimizer passes are the
// planner's; these are their rewrites of one plan part).
//
// The plan model belongs to the planner, which sits above this library. `PlanPart` is the least
// of it these rewrites read and write: the part kinds, a read's partitioning (unset or
// partitioned with two options), the planner's verdict whether a read qualifies for splitting
// and the partition options it derives from the read's settings, and the asynchronous part that
// boxes a source part.
//
// Both rewrites never fail: a name that does not resolve, or an object that cannot be probed,
// counts as lacking the capability.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oskel/runtime/namespace/namespace.h"

namespace oskel::runtime {

struct PartitionOptions {
  bool first = false;
  bool second = false;
  friend bool operator==(const PartitionOptions&, const PartitionOptions&) = default;
};

struct PlanPart;

// A read of a named object.
struct PlanRead {
  std::string object;
  // None while the partitioning is unset.
  std::optional<PartitionOptions> partitioning;
  // The planner's qualification test for splitting the read, and the options it derives from
  // the read's settings for a split read.
  bool qualifies_for_split = false;
  PartitionOptions split_options;
  friend bool operator==(const PlanRead&, const PlanRead&) = default;
};

// A call of a named procedure.
struct PlanExecute {
  std::string procedure;
  friend bool operator==(const PlanExecute&, const PlanExecute&) = default;
};

// Any other part; `local` tells the two other local kinds from the rest.
struct PlanOther {
  std::string kind;
  bool local = false;
  friend bool operator==(const PlanOther&, const PlanOther&) = default;
};

// A part computed asynchronously from its boxed source part.
struct PlanAsync {
  std::shared_ptr<const PlanPart> source;
  std::optional<std::string> setting;
  std::vector<std::string> extra_settings;
  friend bool operator==(const PlanAsync& a, const PlanAsync& b);
};

struct PlanPart {
  std::variant<PlanRead, PlanExecute, PlanOther, PlanAsync> value;
  friend bool operator==(const PlanPart&, const PlanPart&) = default;
};

// The two context flags both rewrites receive.
struct PlanRewriteFlags {
  // Set when the plan must not use parallelism.
  bool no_parallelism = false;
  bool second = false;
};

// The flags from the two plan properties: the first flag is set when the first property is, or
// else when "get available parallelism" answers below 2 or has no single provider; the second is
// the second property.
PlanRewriteFlags plan_rewrite_flags(bool first_property, bool second_property, Namespace& ns);

// "asynchronously compute the final result".
PlanPart compute_final_result_async(const PlanPart& part, Namespace& ns, PlanRewriteFlags flags);
// "parallelize producer layer".
PlanPart parallelize_producer_layer(const PlanPart& part, Namespace& ns, PlanRewriteFlags flags);

}  // namespace oskel::runtime
