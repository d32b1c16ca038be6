#pragma once

// A row stream whose own loop hands out its rows can also count them there: run into a sink, it
// ends with the `limit`-th row pushed, so nothing past it is read, and answers how many rows it
// pushed (fewer when it finished or the sink stopped it first). A stage passing on a limited
// number of rows runs such an upstream straight into its own sink and makes no call per row; over
// any other stream it counts the rows itself. A stream offers this by deriving from the class
// beside `value::RowStream`.

#include <cstdint>

#include "oskel/std/error.h"
#include "oskel/value/json/dataframe.h"

namespace oskel::queries {

class CountedRowSource {
 public:
  virtual ~CountedRowSource() = default;
  // `limit` is at least 1.
  virtual Result<std::uint64_t> run_counted(value::RowSink& sink, std::uint64_t limit) = 0;
};

}  // namespace oskel::queries
