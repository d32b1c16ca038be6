#pragma once

// Bounds on the record id read off one conjunct of a condition, so that a reader scanning records
// in id order can skip what lies outside: `id() op c`, `c op id()` and the same with
// `timestamp(id())`, whose value is the id's high 64 bits. Nothing is evaluated.

#include <cstdint>
#include <optional>
#include <utility>

#include "oskel/std/u128.h"
#include "oskel/value/expr/tree.h"

namespace oskel::expr {

struct IdBound {
  enum class Kind : uint8_t {
    Exact = 0,  // the id equals the value
    From = 1,   // the id is at least the value
    To = 2,     // the id is below the value
  };
  Kind kind;
  u128 value;
  friend bool operator==(const IdBound&, const IdBound&) = default;
};

// The bounds a conjunct puts on the id, each present or absent; a caller narrows its id range by
// the present ones and no longer tests the conjunct. None when the conjunct is not a condition
// the bounds express exactly, in which case it stays a filter.
using IdBounds = std::pair<std::optional<IdBound>, std::optional<IdBound>>;

// The bound of `condition` when it compares `target` (by structural equality) with a
// non-negative integer constant: =, <, <=, > or >= with the target on either side.
std::optional<IdBound> comparison_bound(const Expression& condition, const Expression& target);

// The id bounds of one conjunct: a comparison of id() gives one bound; a comparison of
// timestamp(id()) with t gives the ids whose high 64 bits satisfy it. A timestamp beyond
// 2^64 - 2 gives none: no range of ids expresses it exactly, so the conjunct stays a filter.
std::optional<IdBounds> id_bound_probe(const Expression& conjunct);

}  // namespace oskel::expr
