#pragma once

// Plan directives: the per-statement directives that a plan input keeps (index predicate, text
// fragments, bookmark paging), and `plan_directives`, which builds them from the directives of an
// intermediate statement.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oskel/queries/plan/intermediate_plan.h"
#include "oskel/value/functions/pattern_set.h"

namespace oskel::queries {

// An index predicate tree. A leaf names an index and holds a list of small numbers starting as
// [1]; inner nodes combine two owned children with `and` or `or`.
struct IndexPredicate {
  enum class Kind : uint8_t { Leaf = 0, And = 1, Or = 2 };
  Kind kind = Kind::Leaf;
  std::string name;              // Leaf
  std::vector<uint8_t> numbers;  // Leaf
  std::unique_ptr<IndexPredicate> left;
  std::unique_ptr<IndexPredicate> right;

  IndexPredicate() = default;
  IndexPredicate(const IndexPredicate& other);
  IndexPredicate(IndexPredicate&&) noexcept = default;
  IndexPredicate& operator=(const IndexPredicate& other);
  IndexPredicate& operator=(IndexPredicate&&) noexcept = default;
  // Releases the children without recursion: predicate texts may chain any number of operators.
  ~IndexPredicate();

  static IndexPredicate leaf(std::string name, std::vector<uint8_t> numbers = {1});
  static IndexPredicate join(Kind kind, IndexPredicate left, IndexPredicate right);

  // A leaf: the name then its numbers in brackets, e.g. "a[1]"; `and`: "(l&r)"; `or`: "(l|r)".
  std::string to_text() const;
  friend bool operator==(const IndexPredicate& a, const IndexPredicate& b);
};

struct IndexPlanDirective {
  IndexPredicate predicate;
  friend bool operator==(const IndexPlanDirective&, const IndexPlanDirective&) = default;
};

// The matcher of a fragment directive; none when its texts were empty or did not compile. The
// matcher is shared by copies of a plan (it is read-only once built).
struct FragmentsPlanDirective {
  std::shared_ptr<const value::PatternSet> matcher;
  friend bool operator==(const FragmentsPlanDirective& a, const FragmentsPlanDirective& b) {
    return a.matcher == b.matcher;
  }
};

struct BookmarkPlanDirective {
  uint32_t every = 0;
  friend bool operator==(const BookmarkPlanDirective&, const BookmarkPlanDirective&) = default;
};

// Variant order: index, fragments, bookmark.
using PlanDirective =
    std::variant<IndexPlanDirective, FragmentsPlanDirective, BookmarkPlanDirective>;

struct PlannedDirectives {
  std::vector<PlanDirective> plan;
  std::vector<FillDirective> fills;  // handed to select planning for gap filling
};

// Walks `directives` once, in order. Index predicates are converted node for node (leaves get
// [1]); fragment texts are compiled into one matcher (a compile failure gives no matcher and no
// error); bookmarks are kept; fills go to the second list. The option directives (immediate,
// initial, remote, no_cache, fixed_now, background) must have been taken out before: meeting one
// stops the program with "unexpected `{name}` directive".
PlannedDirectives plan_directives(std::vector<IntermediateDirective> directives);

}  // namespace oskel::queries
