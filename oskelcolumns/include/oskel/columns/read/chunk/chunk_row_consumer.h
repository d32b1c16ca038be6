#pragma once

// The first pipeline stage fused into the chunk row projection: it takes every selected row of a
// column span, borrowed for the call, and answers a failure, continue or stop. The projection is
// instantiated per consumer type, so its row loops call `consume` directly.

#include <concepts>
#include <span>

#include "oskel/std/error.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

using value::RowAnswer;

template <class C>
concept ChunkRowConsumer = requires(C& c, std::span<const value::Value> row) {
  { c.consume(row) } -> std::same_as<Result<RowAnswer>>;
};

}  // namespace oskel::columns
