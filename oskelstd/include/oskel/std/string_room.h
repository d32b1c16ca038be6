#pragma once

#include <cstddef>
#include <string>

namespace oskel {

// Sets the length of `s` to `n` without filling the bytes it gains, for a caller that writes them
// before it reads them. The length set is `n` itself, not the one the standard library hands the
// callback: GCC 12's library hands it the string's new capacity when the string grows, which is
// larger whenever the growth is geometric (a short string of 15 growing to 16..29 bytes gets 30).
inline void resize_unfilled(std::string& s, std::size_t n) {
  s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
}

}  // namespace oskel
