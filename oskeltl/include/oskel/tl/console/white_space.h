#pragma once

// Trimming Unicode white space (the characters with the White_Space property) from texts that
// people type or that statements produce.

#include <string_view>

namespace oskel::tl {

bool is_unicode_white_space(char32_t c);

// The text without its leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace oskel::tl
