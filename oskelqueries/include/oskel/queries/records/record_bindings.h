#pragma once

// The parts a record producer is assembled from, under the names its linking speaks of:
//
//   sparse accessor set builder   the accessor trie of raw-JSON member paths, each path with the
//                                 row column it fills and the first pass (read group) that
//                                 needs it; its highest pass is the trie's current column;
//   sparse accessor set           the trie laid out flat for the per-document scan: one pass
//                                 list per pass, its highest column the largest slot filled;
//   record bindings               what the producer knows of one expression's row: where the id
//                                 goes and how many slots the row needs (one more than the
//                                 largest column used, 0 for none), and for a sparse binding the
//                                 pass it reads, for a whole-record one the column of `this`.
//
// A producer keeps one row for its condition and its projection (both are numbered in one record
// environment, so `this` and the id have one column in both): its RecordLayout is as wide as
// every binding it serves.

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "oskel/queries/records/record_row.h"
#include "oskel/value/json/columnar.h"
#include "oskel/value/value/value_slots.h"

namespace oskel::queries {

using SparseAccessorSetBuilder = value::JsonColumnAccessorTrie;
using SparseAccessorSet = value::JsonColumnAccessors;

// The highest pass in use in the builder.
inline std::uint64_t max_pass(const SparseAccessorSetBuilder& builder) {
  return builder.current_column;
}

// Lays the builder out as a set of max_pass + 1 pass lists.
inline SparseAccessorSet build_sparse_accessor_set(const SparseAccessorSetBuilder& builder) {
  return value::JsonColumnAccessors::compile(builder);
}

// Adds every path of `second` to `first` in a new pass, one above `first`'s highest: a path both
// name stays in the earlier pass, so one scan of a document serves both and the second's members
// are extracted only when that pass is read.
inline SparseAccessorSetBuilder merge_next_pass(SparseAccessorSetBuilder first,
                                                const SparseAccessorSetBuilder& second) {
  return value::JsonColumnAccessors::merge_next_column(std::move(first), second);
}

struct SparseRecordBinding {
  std::optional<std::uint64_t> id_col;
  std::uint64_t width = 0;
  std::uint64_t pass = 0;

  SparseRecordBinding(std::optional<std::uint64_t> id, const SparseAccessorSet& set,
                      std::uint64_t read_pass)
      : id_col(id),
        width(value::optional_indexes_width(id, set.max_slot(), std::nullopt)),
        pass(read_pass) {}
};

struct WholeRecordBinding {
  std::optional<std::uint64_t> id_col;
  std::uint64_t width = 0;
  std::uint64_t this_col = 0;

  WholeRecordBinding(std::optional<std::uint64_t> id, std::uint64_t this_column)
      : id_col(id),
        width(value::optional_indexes_width(id, this_column, std::nullopt)),
        this_col(this_column) {}
};

struct IdRecordBinding {
  std::optional<std::uint64_t> id_col;
  std::uint64_t width = 0;

  explicit IdRecordBinding(std::optional<std::uint64_t> id)
      : id_col(id), width(value::optional_indexes_width(id, std::nullopt, std::nullopt)) {}
};

using RecordBinding = std::variant<SparseRecordBinding, WholeRecordBinding, IdRecordBinding>;

}  // namespace oskel::queries
