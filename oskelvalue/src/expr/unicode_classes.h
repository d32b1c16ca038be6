#pragma once

namespace oskel::expr::detail {

// Unicode Alphabetic property, for code points from U+00AA upwards (false below).
bool is_unicode_alphabetic(char32_t c);
// Unicode general category N, for code points from U+00B2 upwards (false below).
bool is_unicode_numeric(char32_t c);

}  // namespace oskel::expr::detail
