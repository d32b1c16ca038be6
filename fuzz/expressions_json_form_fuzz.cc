// The JSON forms of expressions and plan blocks come from cluster peers: any text must read or
// fail with an error value, and what reads must write a text that reads back to the same tree
// and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/queries/plan/plan_block_json.h"
#include "oskel/value/expr/json_form.h"

namespace {

void check_expression(std::string_view text) {
  auto first = oskel::expr::deserialize_json(text);
  if (!first) return;
  const std::string written = oskel::expr::to_json(*first);
  auto second = oskel::expr::deserialize_json(written);
  if (!second || !(*second == *first)) std::abort();
  if (oskel::expr::to_json(*second) != written) std::abort();
}

void check_block(std::string_view text) {
  auto first = oskel::queries::block_from_json(text);
  if (!first) return;
  const std::string written = oskel::queries::block_to_json(*first);
  auto second = oskel::queries::block_from_json(written);
  if (!second || !(*second == *first)) std::abort();
  if (oskel::queries::block_to_json(*second) != written) std::abort();
}

void check_block_list(std::string_view text) {
  auto first = oskel::queries::block_list_from_json(text);
  if (!first) return;
  std::string written;
  oskel::queries::serialize_block_list_json(*first, written);
  auto second = oskel::queries::block_list_from_json(written);
  if (!second || !(*second == *first)) std::abort();
  std::string rewritten;
  oskel::queries::serialize_block_list_json(*second, rewritten);
  if (rewritten != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_expression(text);
  check_block(text);
  check_block_list(text);
  return 0;
}
