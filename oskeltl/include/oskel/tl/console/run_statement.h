#pragma once

// One statement of the `exec` and `open` commands: the output its text calls for, its column
// names, and its run into that output.
//
// The output is chosen from the raw bytes of the text (case-sensitive, no skipping of leading
// blanks): "explain analyze" gets the trace (plain: the row form of its one value), any other
// "explain" the plan, everything else the table (plain: the row form).

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"
#include "oskel/tl/console/query_output.h"

namespace oskel::tl {

// A new output for `text` writing to `out`; `rich` selects the tables and painted forms, and
// `colour` whether those carry their colours.
std::unique_ptr<QueryOutput> output_for_statement(std::string_view text, bool rich, bool colour,
                                                  std::ostream& out);

// The column names of a select statement, from its text alone: each entry's alias, else its
// expression written back as text, and for `*` the members of the one object named in `from`.
// None for any other statement, for a text that does not parse, and when an entry's names
// cannot be had.
std::optional<std::vector<std::string>> statement_column_names(
    const runtime::NamespaceHandle& store, std::string_view text);

// The member names of the object `name`, in the object's order; an error when the name is not
// registered or the object does not list its members.
Result<std::vector<std::string>> list_object_members(runtime::Namespace& ns, std::string_view name);

// Runs `text` into the output it calls for: the header with the column names when they are
// known, every row, and `finish` when the whole run succeeded. A failed run returns its error
// and finishes nothing (rows a plain output printed stay printed).
Result<void> run_statement(const runtime::NamespaceHandle& store, std::string_view text, bool rich,
                           bool colour, std::ostream& out);

}  // namespace oskel::tl
