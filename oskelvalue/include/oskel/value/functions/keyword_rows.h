#pragma once

// The rows of the `sys_keywords` system table: one per keyword of the expression and query
// language.

#include <cstdint>
#include <span>
#include <vector>

#include "oskel/value/expr/tokenizer.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

// One row of a system table: a running number, a second number (0 for tables that have no use
// for it) and the row's object.
struct SystemTableRow {
  uint64_t number = 0;
  uint64_t second = 0;
  Value row;
};

// One row per keyword, in the table's order: row i has the number start + i, second number 0,
// and an owned object with the one member `keyword`, a view of the spelling with needs_escape
// set. An empty table gives an empty vector.
std::vector<SystemTableRow> keyword_rows(std::span<const expr::KeywordEntry> keywords,
                                         uint64_t start);

}  // namespace oskel::value
