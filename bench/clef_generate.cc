// Writes deterministic compact CLEF events, one per line, to standard output (the events of
// clef_events.h: two hours of active minutes from 2026-01-01T00:00:00Z, a few minutes without
// events, levels, status codes, `Elapsed`, a nested `Request` object and `Tags`). The same
// arguments always give the same bytes.
//
//   clef_generate [COUNT=1000000] [SEED=1]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clef_events.h"

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  oskel::clef_events::Generator g(count, seed);
  std::string line;
  line.reserve(1024);
  std::string out;
  out.reserve(1 << 20);
  while (!g.done()) {
    g.next(line);
    out += line;
    if (out.size() >= (1 << 20) - 1024) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
