// Filter texts and documents from a host: an expression text, a 0x00 byte, then a JSON document
// (no 0x00: the whole input is the text, tested against an empty document). Through the C
// interface the text compiles or fails with an error value, and every test answers 0 or 1. A
// predicate reads only what its expression needs of the document, in the document's own form;
// its answer must be the expression's truth when the same program is evaluated over the whole
// document read with the complete grammar (text that is no JSON object being the empty object),
// for every document the scanner's tape can hold; and a query's record condition answered from
// the text of a well-formed document must give that answer too when it reads only members.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "oskel.h"
#include "oskel/json/tape.h"
#include "oskel/json/validate.h"
#include "oskel/std/panic.h"
#include "oskel/std/u128.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/json_filter.h"
#include "oskel/value/expr/optimizer/optimize.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/query_environment.h"
#include "oskel/value/json/predicate.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/value/value_slots.h"

namespace {

const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::uint32_t kind(OskelResult r) { return OSKEL_RESULT_KIND(r); }

// `delay(ticks)` sleeps as long as the text asks: a long one is the host's request, not a hang.
bool asks_for_delay(std::string_view text) {
  constexpr std::string_view kName = "delay";
  return std::search(text.begin(), text.end(), kName.begin(), kName.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }) != text.end();
}

// One store for the whole run: predicates never consult it, so no input leaves state in it.
struct FuzzStore {
  std::filesystem::path dir;
  OskelStore* store = nullptr;

  FuzzStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "oskel-pred-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    const std::string path = (dir / "fuzz.oskel").string();
    OskelLimits limits;
    std::memset(&limits, 0, sizeof limits);
    limits.worker_threads = 1;
    limits.memory_limit = std::uint64_t{1} << 30;
    if (oskel_store_open(bytes(path), path.size(), &limits, &store) != 0) std::abort();
  }
  ~FuzzStore() {
    if (store != nullptr) oskel_store_close(store);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

FuzzStore& fuzz_store() {
  static FuzzStore s;
  return s;
}

// The expression's truth for the document, evaluated outside the predicate; none when the text
// does not compile.
std::optional<bool> reference_truth(std::string_view text, std::optional<oskel::u128> id,
                                    std::string_view document) {
  auto parsed = oskel::expr::parse_expression(text);
  if (!parsed) return std::nullopt;
  auto tree = oskel::expr::into_intermediate(std::move(*parsed));
  if (!tree) return std::nullopt;
  auto prepared = oskel::expr::prepare_predicate(std::move(*tree));
  if (!prepared) return std::nullopt;
  oskel::value::Value doc = oskel::value::Value::absent();
  if (prepared->this_access.access() != oskel::value::PredicateDocumentAccess::NotNeeded) {
    auto read = oskel::value::parse_json_bytes(document);
    if (read && read->is_object()) {
      doc = std::move(*read);
    } else {
      doc = std::move(*oskel::value::parse_json_bytes("{}"));
    }
  }
  oskel::value::ValueSlots slots;
  slots.set(prepared->id_slot, oskel::value::predicate_id_value(id));
  slots.set(prepared->this_slot, doc.view());
  const oskel::value::Value result =
      prepared->program.evaluate_with_slots(std::move(slots), std::nullopt, {});
  return result.kind() == oskel::value::Kind::Bool && result.as_bool();
}

// The same expression as a query's record condition answered straight from the document's text,
// where that reading promises the whole document's answer: the condition reads only named
// members of `this` (not the id), and the text is a well-formed object as stored documents are.
std::optional<bool> filter_on_text_truth(std::string_view text, std::string_view document) {
  if (!oskel::json::validate_ingested_json_object(document)) return std::nullopt;
  auto parsed = oskel::expr::parse_expression(text);
  if (!parsed) return std::nullopt;
  auto tree = oskel::expr::into_intermediate(std::move(*parsed));
  if (!tree) return std::nullopt;
  oskel::expr::Expression optimized = oskel::expr::optimize_expression_tree(std::move(*tree));
  const oskel::value::PredicateRequirementBuilder reads =
      oskel::expr::this_access_summary(optimized);
  if (reads.access() != oskel::value::PredicateDocumentAccess::Members) return std::nullopt;
  oskel::expr::RecordColumnState state;
  std::optional<oskel::expr::CompiledExpression> filter;
  try {
    auto compiled = oskel::expr::compile_record_condition(
        std::move(optimized), oskel::expr::EvalRequirements::value(), state);
    if (!compiled) return std::nullopt;
    filter.emplace(std::move(*compiled));
  } catch (const oskel::Panic&) {
    // `col(N)` without the planner's sparse columns stops the linker by design.
    return std::nullopt;
  }
  if (state.this_col != std::optional<std::uint64_t>(0) || state.id_col) return std::nullopt;
  oskel::value::JsonColumnAccessors members = reads.compile_accessors();
  oskel::json::JsonScanner scanner;
  oskel::expr::JsonFilterScratch scratch;
  return oskel::expr::evaluate_filter_on_json(*filter, members, document, scanner, scratch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view text = input.substr(0, split);
  const std::string_view document =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  if (asks_for_delay(text)) return 0;

  OskelPredicate* predicate = nullptr;
  const OskelResult created =
      oskel_predicate_create(fuzz_store().store, bytes(text), text.size(), &predicate);
  if (kind(created) == OSKEL_PANIC) std::abort();
  if (created != 0) {
    if (predicate != nullptr) std::abort();
    return 0;
  }
  if (predicate == nullptr) std::abort();

  // Ids below 2^64, below 2^96 (a decimal) and above (a 128-bit integer), by the input's length.
  constexpr std::uint64_t kHighs[] = {0, 1, std::uint64_t{1} << 40};
  const OskelId id{static_cast<std::uint64_t>(size), kHighs[size % 3]};
  const oskel::u128 id_value = (static_cast<oskel::u128>(id.high) << 64) | id.low;
  // The document's bytes past the text, with a pointer that is never null.
  const std::uint8_t* doc_bytes = data + (split == std::string_view::npos ? size : split + 1);
  std::uint8_t anonymous = 7;
  std::uint8_t with_id = 7;
  if (oskel_predicate_test_anonymous(predicate, doc_bytes, document.size(), &anonymous) != 0) {
    std::abort();
  }
  if (oskel_predicate_test(predicate, id, doc_bytes, document.size(), &with_id) != 0) {
    std::abort();
  }
  if (anonymous > 1 || with_id > 1) std::abort();
  if (oskel_predicate_release(predicate) != 0) std::abort();

  // A document with more entries than the scanner's tape holds reads as the empty object in the
  // predicate's reading, as every scanned reading does; a shorter text cannot have that many.
  if (document.size() >= 2 * oskel::json::kJsonTapeMaxEntries) return 0;
  const std::optional<bool> expected_anonymous = reference_truth(text, std::nullopt, document);
  const std::optional<bool> expected_with_id = reference_truth(text, id_value, document);
  if (!expected_anonymous || !expected_with_id) std::abort();
  if (*expected_anonymous != (anonymous == 1) || *expected_with_id != (with_id == 1)) {
    std::abort();
  }
  const std::optional<bool> from_text = filter_on_text_truth(text, document);
  if (from_text && *from_text != *expected_anonymous) std::abort();
  return 0;
}
