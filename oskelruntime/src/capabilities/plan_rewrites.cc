/*
 * Decides which parts of a query plan run asynchronously and which reads are split into
 * partitions. The result of `plan_rewrite_flags` is passed to both rewrites; each returns either a
 * copy of its input or a new part boxed in a `PlanAsync`, and leaves the input untouched.
 */
#include "oskel/runtime/capabilities/plan_rewrites.h"

#include <utility>

#include "oskel/runtime/capabilities/available_parallelism.h"
#include "oskel/runtime/capabilities/flags.h"

namespace oskel::runtime {

// Sources are compared by pointer first, then by value, so separately built equal plans match; two
// null sources are equal, one null and one set are not.
bool operator==(const PlanAsync& a, const PlanAsync& b) {
  const bool same_source = a.source == b.source || (a.source && b.source && *a.source == *b.source);
  return same_source && a.setting == b.setting && a.extra_settings == b.extra_settings;
}

namespace {

// The object named `name` offers C; false when the name does not resolve.
template <Capability C>
bool named_object_probes(Namespace& ns, const std::string& name) {
  auto id = ns.resolve_name(name);
  if (!id) return false;
  return ns.probe_by_id<C>(*id);
}

PlanPart boxed_async(PlanPart source) {
  return PlanPart{PlanAsync{std::make_shared<const PlanPart>(std::move(source)), std::nullopt, {}}};
}

}  // namespace

PlanRewriteFlags plan_rewrite_flags(bool first_property, bool second_property, Namespace& ns) {
  PlanRewriteFlags flags;
  flags.second = second_property;
  if (first_property) {
    flags.no_parallelism = true;
  } else {
    // A missing provider counts as no parallelism, as does a count of 0 or 1; from 2 on the
    // rewrites may act.
    auto parallelism = ns.single_provider<AvailableParallelismMetadata>();
    flags.no_parallelism = !parallelism || parallelism->count < 2;
  }
  return flags;
}

PlanPart compute_final_result_async(const PlanPart& part, Namespace& ns, PlanRewriteFlags flags) {
  if (flags.no_parallelism) return part;
  // A part that reads or calls a named object stays in the final step when that object asks
  // for it ("require immediate" taken successfully); a name that does not resolve does not.
  const std::string* name = nullptr;
  if (const auto* read = std::get_if<PlanRead>(&part.value)) name = &read->object;
  if (const auto* call = std::get_if<PlanExecute>(&part.value)) name = &call->procedure;
  if (name != nullptr) {
    if (auto id = ns.resolve_name(*name)) {
      if (ns.take_by_id<RequireImmediateMetadata>(*id)) return part;
    }
  }
  if (const auto* other = std::get_if<PlanOther>(&part.value); other && other->local) return part;
  // Already asynchronous and without a setting: boxing it again would only nest it.
  if (const auto* async = std::get_if<PlanAsync>(&part.value); async && !async->setting) {
    return part;
  }
  PlanPart copy = part;
  // Only a read with no partitioning of its own gets `{false, false}`, and only when its object is
  // partition aware.
  if (auto* read = std::get_if<PlanRead>(&copy.value);
      read && flags.second && !read->partitioning) {
    if (named_object_probes<PartitionAwareMetadata>(ns, read->object)) {
      read->partitioning = PartitionOptions{false, false};
    }
  }
  return boxed_async(std::move(copy));
}

// Acts only when `flags.second` is off; when it is on, `compute_final_result_async` is the one
// that fills in partitioning.
PlanPart parallelize_producer_layer(const PlanPart& part, Namespace& ns, PlanRewriteFlags flags) {
  if (flags.no_parallelism || flags.second) return part;
  const auto* read = std::get_if<PlanRead>(&part.value);
  if (read == nullptr || read->partitioning) return part;
  if (!named_object_probes<PartitionAwareMetadata>(ns, read->object)) return part;
  if (!read->qualifies_for_split) return part;
  PlanRead split = *read;
  split.partitioning = read->split_options;
  return boxed_async(PlanPart{std::move(split)});
}

}  // namespace oskel::runtime
