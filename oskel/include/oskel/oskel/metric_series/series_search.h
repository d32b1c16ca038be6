#pragma once

// The metric series searches: `sp_kiv_dimension_search` (which dimensions the records carry),
// `sp_kiv_dimension_value_search` (which values one dimension takes) and
// `sp_kiv_definition_search` (which metrics the records declare under "@d"), each with a
// partition variant (`_child`) that searches the partitions of one id range.
//
// A search checks its arguments, splits its condition into an id range and a residual, writes its
// child's argument list and hands it to the distributor, which plans the series read newest
// first and runs the child over the planned partitions merged into one. The child's rows pass
// through the search's merge: the dimension searches keep each value once up to the limit; the
// definition search groups by name, kind, unit and group values, keeps the description of the
// newest partition, sorts ascending by every column and keeps the first `limit` rows. A
// partition reports a dimension, value or definition once, so the merge is what makes the answer
// independent of how the data lies in ticks and column spans.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/bytes/store/store.h"
#include "oskel/columns/read/search/series_search_stream.h"
#include "oskel/oskel/tables/series_object.h"
#include "oskel/queries/exec/partition_select.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/runtime/namespace/object.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/json/predicate.h"
#include "oskel/value/json/row_stream.h"
#include "oskel/value/value/value.h"

namespace oskel::metric_series {

inline constexpr ErrorDomain kSeriesSearchDomain{"series search", ErrorCategory::kInvalidInput};

class SeriesSearchError : public TableError<SeriesSearchError> {
 public:
  enum class Kind : int { NoStorageSource, DefinitionPredicateShape };
  static constexpr const ErrorDomain& kDomain = kSeriesSearchDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"NoStorageSource", "the snapshot doesn't include a source for the event stream"},
      {"DefinitionPredicateShape", "definition predicate should be two-argument block"},
  };
  static SeriesSearchError no_storage_source() { return SeriesSearchError(Kind::NoStorageSource); }
  static SeriesSearchError definition_predicate_shape() {
    return SeriesSearchError(Kind::DefinitionPredicateShape);
  }

 private:
  friend TableError;
  using TableError::TableError;
};

enum class SearchKind : std::uint8_t { Dimension, DimensionValue, Definition };

// The procedure and child names of a search.
std::string_view search_procedure_name(SearchKind kind);
std::string_view child_procedure_name(SearchKind kind);

// The record predicate of a condition (optimized and compiled, with its own document reader);
// none without a condition.
Result<std::unique_ptr<value::Predicate>> build_record_predicate(const expr::Expression* condition);

// The member path that an accessor reads when it reads nothing else and computes nothing from
// it (`a.b`, `this()['a b']`); none for any other expression (`a + b`, `f(a)`).
std::optional<std::vector<std::string>> single_logical_column(const expr::Expression& accessor);

// What the child streams use beside the column span scans: the searches of ingest-buffer
// partitions and the definition search's pieces.
std::shared_ptr<columns::SeriesSearchServices> store_search_services();

// The text under which a search's partition results are memoized: "[p{exec child(a,b,...)}]"
// with each argument's source text. None when an argument reads `now()`, or a key position
// holds something other than `undefined()`, an expression text, or an array of expression
// texts; a key text that does not parse is the error.
Result<std::optional<std::string>> search_computation_key(
    std::string_view child, std::span<const expr::Expression> arguments,
    std::span<const std::size_t> key_positions);

// The child's call of a search, as the parent writes it.
struct ChildCall {
  std::vector<expr::Expression> arguments;
  std::vector<std::size_t> key_positions;
  std::uint64_t column_count = 1;
};

// The child procedure's stream over one partition of the snapshot's store, from the child's
// argument values (exactly its arity of them).
Result<std::unique_ptr<value::RowStream>> child_search_stream(
    SearchKind kind, const runtime::RuntimeExecutionContext& runtime,
    const queries::Snapshot& snapshot, const tables::SeriesPartitionData& partition,
    std::span<const value::Value> arguments);

// The search procedure's whole run: its arguments checked, its child run over the store's
// partitions, the merged rows into `sink`. When the namespace has a job system (the single
// provider of "get available parallelism"), one child vertex per partition runs on it; otherwise
// the child runs here over all partitions merged into one.
Result<void> run_search(SearchKind kind, const std::shared_ptr<bytes::Store>& store,
                        const runtime::NamespaceHandle& ns, runtime::TaskExecutionContext& task,
                        std::optional<std::uint64_t> now, std::span<const value::Value> arguments,
                        value::RowSink& sink);

}  // namespace oskel::metric_series
