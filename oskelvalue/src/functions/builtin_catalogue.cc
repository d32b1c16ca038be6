// The built-in functions whose bodies live in the value layer. The expression runtime's complete
// catalogue takes this file's place.

#include "oskel/value/functions/call_arity.h"
#include "oskel/value/value/conversions.h"
#include "oskel/value/functions/object_builtins.h"

namespace oskel::value {

namespace {

Value call_names(std::span<Value> a) { return builtin_names(std::move(a[0])); }
Value call_values(std::span<Value> a) { return builtin_values(std::move(a[0])); }
Value call_entries(std::span<Value> a) { return builtin_entries(std::move(a[0])); }
Value call_length(std::span<Value> a) { return builtin_length(std::move(a[0])); }
Value call_member_ci(std::span<Value> a) {
  return builtin_member_ci(std::move(a[0]), std::move(a[1]));
}
Value call_tojson(std::span<Value> a) { return tojson_value(a[0]); }
Value call_fromjson(std::span<Value> a) { return fromjson_value(std::move(a[0])); }

}  // namespace

std::vector<BuiltinFunctionEntry> builtin_function_catalogue() {
  return {
      {"entries", call_entries, 1}, {"fromjson", call_fromjson, 1},
      {"length", call_length, 1},   {"member_ci", call_member_ci, 2},
      {"names", call_names, 1},     {"tojson", call_tojson, 1},
      {"values", call_values, 1},
  };
}

}  // namespace oskel::value
