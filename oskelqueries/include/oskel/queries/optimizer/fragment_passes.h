#pragma once

// "create fragments": a record read or delete over a source that reads raw JSON gets a cheap
// pre-filter from its condition. One text that every matching record must hold somewhere in its
// raw bytes becomes a byte filter that the source tests before it parses the record. The filter
// tests a necessary condition only: it may let records through that the condition rejects, never
// the reverse.

#include <optional>
#include <string>
#include <string_view>

#include "oskel/queries/optimizer/optimizer_pass.h"
#include "oskel/queries/plan/plan_directives.h"
#include "oskel/value/expr/tree.h"

namespace oskel::queries {

const OptimizerPass& create_fragments_pass();

// A text pattern in regular-expression syntax: the escaped text, or "(?i)" and the escaped text
// for a case-insensitive one; with the last member name of the accessor path it came from (none
// for the message expression).
struct Fragment {
  std::string pattern;
  std::optional<std::string> member;
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

// Higher is better: longer patterns, case-sensitive ones and those taken from a member whose
// name ends in "id" (any case) are more selective.
double fragment_score(const Fragment& fragment);

// The second pattern of every byte filter: any backslash. Whatever JSON escapes (\u00e9, \/, \")
// may hide a fragment's characters, so a record that holds one is always let through.
inline constexpr std::string_view kEscapePattern = "\\\\";

// The stretch of a constant text a fragment is made of: the longest run (the last of equally long
// ones) of printable ASCII characters other than the double quote and the backslash, at least 2
// and at most 36 characters long; a character after 36 plain ones is dropped and starts a new run.
std::optional<std::string> longest_plain_run(std::string_view text);

// The fragment that every record matching `condition` holds in its raw text, or none.
std::optional<Fragment> predicate_fragments(const Expression& condition);

// The byte filter of `condition`: the fragment's pattern and kEscapePattern, or none.
std::optional<FragmentsPlanDirective> predicate_index_fragment(const Expression& condition);

}  // namespace oskel::queries
