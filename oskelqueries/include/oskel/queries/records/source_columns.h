#pragma once

// Record source columns: for sources that read members of raw JSON records without building the
// document, the member paths a read's condition and projection take from `this()` become
// numbered source columns, and the expressions are rewritten to read those columns.
//
// A path is a chain of member accesses on `this()` (this().a.b has the segments a, b); an index
// ends it (this().a[0] contributes a). Paths merge into a minimal set: a shorter path covers the
// longer ones below it. New paths are appended in the byte order of their display texts; paths
// already in the list keep their positions, so expressions compiled earlier keep their columns.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "oskel/queries/plan/query_plan.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/value/expr/tree.h"

namespace oskel::queries {

using AccessorPath = std::vector<std::string>;

// The read's sparse accessors: column k is path k - base.
struct AccessorPathList {
  std::uint64_t base = 0;
  std::vector<AccessorPath> paths;
  // The paths of columns [start, end); outside the list stops the program.
  std::span<const AccessorPath> slice(std::uint64_t start, std::uint64_t end) const;
};

// What a compiled expression reads of the record.
struct SourceStatus {
  enum class Kind : std::uint8_t { WholeRecord = 0, None = 1, Columns = 2 };
  Kind kind = Kind::WholeRecord;
  std::uint64_t start = 0;  // Columns: the columns added for this expression
  std::uint64_t end = 0;
  friend bool operator==(const SourceStatus&, const SourceStatus&) = default;
};

// Adds every maximal accessor path of `e` to `paths`; raises `whole` when `this()` occurs other
// than as the base of a path (after which nothing more is collected).
void collect_accessor_paths(const Expression& e, std::set<AccessorPath>& paths, bool& whole);

// Merges `fresh` into `list`; the range of the columns added.
std::pair<std::uint64_t, std::uint64_t> merge_accessor_paths(const std::set<AccessorPath>& fresh,
                                                             AccessorPathList& list);

// A condition: its status and its rewritten form.
std::pair<SourceStatus, std::optional<Expression>> compile_source_expression(
    std::optional<Expression> condition, AccessorPathList& list);
// A projection list: one merge for the union of its paths.
std::pair<SourceStatus, std::vector<Expression>> compile_source_projection(
    std::vector<Expression> projection, AccessorPathList& list);

// The display text of a path's accessor expression, "this().a.b".
std::string accessor_path_text(const AccessorPath& path);

// The rewrite of one read or delete level of a raw-JSON source ("compute record source columns").
QueryPlan compute_record_source_columns(QueryPlan level, runtime::Namespace& ns);

}  // namespace oskel::queries

#include "oskel/queries/optimizer/optimizer_pass.h"

namespace oskel::queries {
// The optimizer pass of `compute_record_source_columns`.
const OptimizerPass& record_source_columns_pass();
}  // namespace oskel::queries
