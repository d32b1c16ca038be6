#pragma once

// A text that holds one value and nothing more: the value the caller's reading takes from a pull
// reader over the text, then only whitespace.

#include <string_view>

#include "oskel/json/pull_reader.h"
#include "oskel/std/error.h"

namespace oskel::json {

// `read(reader)` over the whole of `text`: its error, or "trailing characters" where more than
// whitespace follows the value it read.
template <class T, class F>
JsonReadResult<T> parse_whole(std::string_view text, F&& read) {
  JsonPullReader r(text);
  T value = OSKEL_TRY(read(r));
  OSKEL_TRY(r.expect_end());
  return value;
}

}  // namespace oskel::json
