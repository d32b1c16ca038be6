#pragma once

// The producer of runs. Each fill appends the producer's next runs, in ascending start-row order
// and never overlapping, while the chunk has capacity, and answers whether it is exhausted: true
// when it has nothing more, false when it stopped because the chunk became full (it may then have
// nothing more, and the next fill adds nothing and answers true). A fill that fails ends the
// source: runs already appended may stay in the chunk, and the owner drops the source.
//
// Column runs (`RunSource`) cover only rows the span's row mask selects and never hold the absent
// value; condition runs and progress marks come from the aligned sources built over them.

#include <memory>

#include "oskel/columns/read/chunk/chunk.h"
#include "oskel/std/error.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

using ValueChunk = Chunk<value::Value>;
using ValueRun = RowRun<value::Value>;
using ConditionChunk = Chunk<bool>;
using ProgressChunk = Chunk<Progress>;

template <class Item>
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual Result<bool> fill(Chunk<Item>& chunk) = 0;
};

using RunSource = ChunkSource<value::Value>;
using BoxedRunSource = std::unique_ptr<RunSource>;
using ConditionSource = ChunkSource<bool>;
using ProgressSource = ChunkSource<Progress>;

// A source that yields nothing: the form of a column the span does not have.
class EmptyRunSource final : public RunSource {
 public:
  Result<bool> fill(ValueChunk&) override { return true; }
};

}  // namespace oskel::columns
