#pragma once

// Logical columns: a column path of one column span resolved to no column (`Missing`), one
// physical column (`Single`: the `sys` column, or a `usr` column with nothing below it), or a
// `usr` path with columns nested below it (`Merged`, with or without a column at the path
// itself). A column span's reading context caches every resolution, so that all readers of one
// path in one query over one span share one resolved object; the cache hashes paths with keys
// drawn for each context.
//
// A context belongs to one task and is used from one thread.

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_format.h"
#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/std/error.h"

namespace oskel::columns {

// A column path: `System` (one name, stored as "sys", name) or `Path` (segments, stored as "usr",
// segments...).
using ColumnPathBuf = bytes::ColumnPath;

// A column below a requested path: its segments after the requested ones (never empty).
struct NestedColumn {
  std::vector<std::string> path;
  ColumnDescriptor descriptor;
};

class LogicalColumn {
 public:
  struct Missing {};
  struct Single {
    ColumnDescriptor descriptor;
  };
  struct Merged {
    std::optional<ColumnDescriptor> exact;
    std::vector<NestedColumn> nested;  // at least one, in the id index's order
  };

  LogicalColumn() : v_(std::in_place_type<Missing>) {}
  explicit LogicalColumn(Single single) : v_(std::in_place_type<Single>, std::move(single)) {}
  explicit LogicalColumn(Merged merged) : v_(std::in_place_type<Merged>, std::move(merged)) {}

  bool missing() const { return std::holds_alternative<Missing>(v_); }
  const Single* single() const { return std::get_if<Single>(&v_); }
  const Merged* merged() const { return std::get_if<Merged>(&v_); }

 private:
  std::variant<Missing, Single, Merged> v_;
};

using SharedLogicalColumn = std::shared_ptr<const LogicalColumn>;

// The hash of a column path with a context's keys: variant and contents.
struct ColumnPathHash {
  std::uint64_t key0 = 0;
  std::uint64_t key1 = 0;
  std::size_t operator()(const ColumnPathBuf& path) const noexcept;
};

// The reading context of one open column span.
class ColumnSpanReadContext {
 public:
  // The context over `span`, with an empty cache and fresh random hash keys.
  explicit ColumnSpanReadContext(bytes::ColumnSpanHandle span);

  const bytes::ColumnSpanHandle& span() const { return span_; }

  // The logical column at `path`: the cached one when this path was resolved before in this
  // context. A failure of the id index or of a descriptor is "cannot load column {}" around it,
  // and nothing is cached for the path.
  Result<SharedLogicalColumn> resolve_logical_column(const ColumnPathBuf& path);

  std::size_t cached() const { return cache_.size(); }

 private:
  bytes::ColumnSpanHandle span_;
  boost::unordered_flat_map<ColumnPathBuf, SharedLogicalColumn, ColumnPathHash> cache_;
  bool borrowed_ = false;
};

// The free form of `ColumnSpanReadContext::resolve_logical_column`.
inline Result<SharedLogicalColumn> resolve_logical_column(ColumnSpanReadContext& context,
                                                          const ColumnPathBuf& path) {
  return context.resolve_logical_column(path);
}

}  // namespace oskel::columns
