#pragma once

// Splitting one compact JSON object line into its top-level member texts, for tests that compare
// lines whose top-level member order may differ.

#include <string>
#include <string_view>
#include <vector>

namespace oskel::tl::testing {

// The top-level member texts of one compact JSON object ("name":value), in their order.
inline std::vector<std::string> top_level_members(std::string_view line) {
  std::vector<std::string> out;
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') return {std::string(line)};
  int depth = 0;
  bool in_string = false;
  std::size_t start = 1;
  for (std::size_t i = 1; i + 1 < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c == ',' && depth == 0) {
      out.emplace_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  if (line.size() > 2) out.emplace_back(line.substr(start, line.size() - 1 - start));
  return out;
}

}  // namespace oskel::tl::testing
