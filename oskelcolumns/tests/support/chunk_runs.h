#pragma once

// Draining chunk sources into texts the tests compare: "row+count=json" per run.

#include <cstdint>
#include <string>
#include <vector>

#include "oskel/columns/read/chunk/run_source.h"
#include "oskel/std/error.h"
#include "oskel/value/json/write.h"

namespace oskel::columns::testing {

inline std::string run_text(std::uint64_t row, std::uint64_t count, const value::Value& v) {
  return std::to_string(row) + "+" + std::to_string(count) + "=" + value::write_json_string(v);
}

// Every run of the source, filling a chunk of `capacity` until a fill adds nothing; a failure
// appends "error: {message}" and ends the drive.
inline std::vector<std::string> drain(RunSource& source, std::uint64_t capacity = 128) {
  std::vector<std::string> out;
  ValueChunk chunk(capacity);
  for (int guard = 0; guard < 1'000'000; ++guard) {
    chunk.clear();
    auto filled = source.fill(chunk);
    const bool full = !chunk.has_capacity();
    while (!chunk.empty()) {
      ValueRun r = chunk.take();
      out.push_back(run_text(r.start_row, r.row_count, r.item));
    }
    if (!filled) {
      out.push_back("error: " + filled.error().message());
      return out;
    }
    if (*filled) {
      // An exhausted source adds nothing more.
      chunk.clear();
      auto again = source.fill(chunk);
      if (!again || !chunk.empty() || !*again) out.push_back("error: filled after exhaustion");
      return out;
    }
    if (!full) {
      out.push_back("error: stopped before the chunk was full");
      return out;
    }
  }
  out.push_back("error: endless source");
  return out;
}

inline std::vector<std::string> drain(Result<BoxedRunSource> source, std::uint64_t capacity = 128) {
  if (!source) return {"error: " + source.error().message()};
  return drain(**source, capacity);
}

}  // namespace oskel::columns::testing
