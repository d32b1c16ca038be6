#pragma once

// The producer of one column's runs. Each fill appends the column's next runs, in ascending
// start-row order, while the chunk has capacity; every run covers only rows that the span's row
// mask selects. A fill that leaves the chunk empty means the column has no further values.

#include <memory>

#include "oskel/columns/read/chunk/chunk.h"
#include "oskel/std/error.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

using ValueChunk = Chunk<value::Value>;
using ValueRun = RowRun<value::Value>;

class RunSource {
 public:
  virtual ~RunSource() = default;
  virtual Result<void> fill(ValueChunk& chunk) = 0;
};

using BoxedRunSource = std::unique_ptr<RunSource>;

// A source that yields nothing: the form of a column the span does not have.
class EmptyRunSource final : public RunSource {
 public:
  Result<void> fill(ValueChunk&) override { return {}; }
};

}  // namespace oskel::columns
