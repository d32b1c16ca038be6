#pragma once

// The accessor text of a member path, as the dimension searches report a dimension: clients
// submit these texts back as expressions, so each one parses to the member path it names. A
// segment that is an identifier is written bare (after "." unless it comes first); any other is
// written "['segment']" (after "this()" when it comes first), a quote inside it doubled as the
// query language's string literals write it. Segment bytes that are not UTF-8 are written as an
// empty segment.

#include <span>
#include <string>
#include <string_view>

namespace oskel::columns {

// Appends one segment of a path to the accessor text written so far in `out`.
void append_accessor_segment(std::string& out, std::string_view segment);

// The accessor text of a whole path.
std::string path_accessor_text(std::span<const std::string> segments);

}  // namespace oskel::columns
