// The JSON forms of expressions and plan blocks come from cluster peers: any text must read or
// fail with an error value, and what reads must write a text that reads back to the same tree
// and writes the same text again. A tree that reads then goes through what a received tree
// meets (its text for explanations, the optimizer, linking and compiling), which may refuse it
// with an error value or stop at a broken invariant of the tree, but nothing worse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/queries/plan/plan_block_json.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/json_form.h"
#include "oskel/value/expr/optimizer/optimize.h"
#include "oskel/value/expr/text_form.h"

namespace {

// A tree that breaks an invariant of the intermediate form (an operator with the wrong number of
// arguments, `this` in a block expression, ...) stops the linker by design; the job that links a
// received tree catches the stop.
template <class F>
void stops_allowed(F&& pass) {
  try {
    pass();
  } catch (const oskel::Panic&) {
  }
}

void check_expression(std::string_view text) {
  auto first = oskel::expr::deserialize_json(text);
  if (!first) return;
  const std::string written = oskel::expr::to_json(*first);
  auto second = oskel::expr::deserialize_json(written);
  if (!second || !(*second == *first)) std::abort();
  if (oskel::expr::to_json(*second) != written) std::abort();
  (void)oskel::expr::to_source(*first);
  stops_allowed([&] { (void)oskel::expr::link_and_compile_block_expression(*first); });
  stops_allowed([&] { (void)oskel::expr::optimize_expression(std::move(*first)); });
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
