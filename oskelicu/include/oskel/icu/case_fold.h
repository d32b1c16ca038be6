#pragma once

// Unicode case folding (full folding, default options) for the case-insensitive text functions.

#include <string>
#include <string_view>

namespace oskel::icu {

// The case-folded form of a UTF-8 text; ill-formed sequences become U+FFFD.
std::string fold_case(std::string_view text);

// True when the texts are equal character by character after case folding.
bool text_eq_ci(std::string_view a, std::string_view b);

}  // namespace oskel::icu
