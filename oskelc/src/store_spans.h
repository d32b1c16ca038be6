#pragma once

// The store layer's spans at the C interface: the store's entry points run on a span that is also
// exported as a diagnostics span of the calling thread, so that a host's traceparent parents them.

#include <string>
#include <string_view>
#include <utility>

#include "diagnostics_pipeline.h"
#include "oskel/oskel/query/store_span.h"

namespace oskel::c {

// Runs `body(store_span)` on a store span named `name` whose one first property is
// `property` = `value`; the exported span carries that property and the failure text ("error")
// that the entry point recorded, and then an error status.
template <class F>
auto in_exported_store_span(std::string_view name, std::string_view property,
                            std::string_view value, F&& body) {
  DiagnosticsSpan exported(query::StoreSpan::kTarget, name);
  exported.record(property, std::string(value));
  query::StoreSpan span(name, property, std::string(value));
  auto result = std::forward<F>(body)(span);
  if (const std::string* error = span.property("error")) exported.fail(*error);
  return result;
}

}  // namespace oskel::c
