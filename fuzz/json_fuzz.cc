// Documents from outside: the strict check that ingestion applies and the reader that builds
// document values must agree, and neither may fail other than by an error value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oskel/json/validate.h"
#include "oskel/value/json/read_complete.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto checked = oskel::json::check_ingested_json_object(text);
  const auto validated = oskel::json::validate_ingested_json_object(text);
  if (checked.accepted() != validated.has_value()) std::abort();
  auto value = oskel::value::parse_json_bytes(text);
  // An object the check accepts is one the reader reads.
  if (checked.accepted() && !value) std::abort();
  return 0;
}
