#pragma once

// Runs one statement over a store to its end, its rows into a sink: the loop the store
// benchmarks share. An error comes back with the statement's text in front of it.

#include <string>

#include "oskel/oskel/query/begin_query.h"

namespace bench {

inline oskel::Result<void, std::string> run_statement(const oskel::runtime::NamespaceHandle& store,
                                                      const std::string& text,
                                                      oskel::value::RowSink& sink) {
  auto query = oskel::query::begin_query(store, text, oskel::runtime::CancellationToken());
  if (!query) return std::unexpected(text + ": " + query.error().message());
  for (;;) {
    auto step = query->run_step(sink);
    if (!step) return std::unexpected(text + ": " + step.error().message());
    if (*step == oskel::value::StreamStep::Finished) return {};
  }
}

}  // namespace bench
