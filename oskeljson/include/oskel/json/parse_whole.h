#pragma once

// A text that holds one value and nothing more: the value the caller's reading takes from a pull
// reader over the text, then only whitespace.

#include <string_view>
#include <utility>

#include "oskel/json/pull_reader.h"
#include "oskel/std/error.h"

namespace oskel::json {

// `read(reader)` over the whole of the text `r` was made for (with the caller's options, at
// its start): its error, or "trailing characters" where more than whitespace follows the value
// it read.
template <class T, class F>
JsonReadResult<T> parse_whole(JsonPullReader r, F&& read) {
  T value = OSKEL_TRY(read(r));
  OSKEL_TRY(r.expect_end());
  return value;
}

// The same over the whole of `text`, read with the default options.
template <class T, class F>
JsonReadResult<T> parse_whole(std::string_view text, F&& read) {
  return parse_whole<T>(JsonPullReader(text), std::forward<F>(read));
}

}  // namespace oskel::json
