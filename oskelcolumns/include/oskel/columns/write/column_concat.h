#pragma once

// The columns of a run of column spans concatenated into the columns of one: the rows of the
// target are the rows of the sources, source after source, and every column of the target is that
// column over the sources. Each source is read column by column straight from its value runs; no
// record is rebuilt. A run goes into the target column as one run, a dictionary's entries are
// taken in once per source (later rows of an entry push the target's index of it), and plain
// numbers and dense keys go in as the numbers decoded: the target's columns are the same bytes as
// pushing every row's value one by one.
//
// A source whose logical id range is narrower than what it holds (a truncated span) gives only
// the rows inside that range: rows are in id order, so they are one stretch of its rows.
//
// Steps, in order: every source's row count from its `sys` `statistics` column, then the
// `timestamp` and `sequence` columns of every source (each must hold exactly the source's row
// count of unsigned integers), then every `usr` column found in any source; a source without a
// column contributes no value to it, and a column without a value in any source is not written.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/write/column_buffer.h"
#include "oskel/columns/write/record_columns_builder.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

// One source span and the id range [start, end) of it that is kept.
struct ConcatSource {
  const bytes::ColumnSpanHandle* span = nullptr;
  u128 start = 0;
  u128 end = ~u128(0);
};

// A failed concatenation: the cause and, when it came from reading one source, that source's
// position (for the caller to record a damaged file).
struct ConcatFailure {
  Error cause;
  std::optional<std::size_t> source;
};

// The concatenated columns, ready for `write_record_columns`; no rows at all when the kept rows
// of every source are none.
Result<RecordColumns, ConcatFailure> concat_span_columns(std::span<const ConcatSource> sources);

// A value read from a column as the column writers take it; `text` and `decimal` hold what the
// input views.
JsonInput input_of(const value::Value& v, std::string& text, value::Decimal& decimal);

}  // namespace oskel::columns
