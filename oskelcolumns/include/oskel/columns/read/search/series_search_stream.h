#pragma once

// The streams of the three child searches of the metric series search: dimension names,
// definitions and the values of one dimension, each over one partition range. A stream walks the
// partitions its series reader planned, searches each one (a column span through the columnar
// scans, a set of ingest buffers row by row) and writes the answers into the caller's sink until
// the row limit is reached or the sink stops it. The row counter is shared by every partition of
// the run, so the limit holds across them.
//
// The first step (or run) performs the whole search and reports finished; every later one
// reports finished at once without touching the sink. The series reader is closed at the end of
// that first run on every path, and its close failure wins; each partition's source is closed
// before the next partition is taken. A column span search that fails because a store file is
// corrupt or missing hands the partition to the quarantine first, and the failure ends the search
// as a series read error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "oskel/columns/read/dimension/dimension_span.h"
#include "oskel/columns/read/dimension/dimension_value_scan.h"
#include "oskel/columns/read/dimension/search_row_sink.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::columns {

// One column span of a series read.
class ColumnSpanSource {
 public:
  virtual ~ColumnSpanSource() = default;
  // Whether the span's range lies wholly inside the query's range (no range restriction needed).
  virtual bool range_within_query() const = 0;
  // The query's range, which restricts the rows of a span that reaches beyond it.
  virtual QueryRange query_range() const = 0;
  // The span's file id.
  virtual u128 file_id() const = 0;
  // The span's reader; none when the source holds none (nothing to search).
  virtual DimensionSpan* reader() = 0;
  // Closes the source once: releases the reader.
  virtual Result<void> close() = 0;
};

// One planned partition of a series read: a column span, or a set of ingest buffers read through
// a tick reader.
class SeriesPartition {
 public:
  enum class Kind : std::uint8_t { ColumnSpan, IngestBuffers };
  virtual ~SeriesPartition() = default;
  virtual Kind kind() const = 0;
  // The span source of a column span partition, taken out of its cell (null when the cell is
  // empty).
  virtual std::unique_ptr<ColumnSpanSource> take_span_source() = 0;
  // Closes the tick reader of an ingest-buffer partition.
  virtual Result<void> close_tick_reader() = 0;
  // Hands the partition's file to the store's quarantine.
  virtual void quarantine() = 0;

  // One record of an ingest-buffer partition: its id and its decoded JSON text, valid until the
  // next call.
  struct BufferRecord {
    u128 id = 0;
    std::string_view text;
  };
  // The next record of an ingest-buffer partition in read order; none at the end, and always
  // none for a column span (whose rows the columnar scans read).
  virtual Result<std::optional<BufferRecord>> next_buffer_record() {
    return std::optional<BufferRecord>{};
  }
};

// The partitions of one partition range, in planned order.
class SeriesReader {
 public:
  virtual ~SeriesReader() = default;
  // The next partition; null after the last.
  virtual Result<std::unique_ptr<SeriesPartition>> next_partition() = 0;
  // Closes the reader once: releases its span references and the partitions not taken.
  virtual Result<void> close() = 0;
};

// The plan of a row-oriented definition read, made once per search and shared by its ingest-buffer
// partitions.
class DefinitionReadPlan {
 public:
  virtual ~DefinitionReadPlan() = default;
};

// What the searches need of the series search beside the column span scans: the row-oriented
// searches of ingest-buffer partitions, and the pieces of the definition search.
class SeriesSearchServices {
 public:
  virtual ~SeriesSearchServices() = default;

  virtual Result<void> search_buffer_dimension_names(runtime::TaskExecutionContext& task,
                                                     SeriesPartition& partition,
                                                     const expr::Expression* condition,
                                                     SearchRowSink& sink) = 0;
  virtual Result<void> search_buffer_dimension_values(runtime::TaskExecutionContext& task,
                                                      SeriesPartition& partition,
                                                      const expr::Expression* condition,
                                                      const expr::Expression& accessor,
                                                      SearchRowSink& sink) = 0;
  virtual Result<void> search_buffer_definitions(runtime::TaskExecutionContext& task,
                                                 SeriesPartition& partition,
                                                 const expr::Expression* condition,
                                                 const DefinitionReadPlan& plan,
                                                 SearchRowSink& sink) = 0;
  virtual Result<std::shared_ptr<const DefinitionReadPlan>> plan_definition_search(
      const expr::Expression* condition, std::span<const expr::Expression> groups,
      const expr::Expression* definition_predicate) = 0;

  // The accessor's column selector; none when it is not one logical column.
  virtual Result<std::optional<ColumnSelector>> accessor_to_column_selector(
      const expr::Expression& accessor) = 0;
  // The predicate applied to the `kind` and `description` columns of definition `name`.
  virtual Result<expr::Expression> definition_condition_block(
      const expr::Expression& definition_predicate, std::string_view name) = 0;
  // The accessor of the definition column `column` (`kind`, `unit`, `description`) of `name`.
  virtual expr::Expression definition_condition_leaf(std::string_view name,
                                                     std::string_view column) = 0;
};

struct SeriesSearchArguments {
  std::unique_ptr<SeriesReader> reader;
  std::unique_ptr<runtime::TaskExecutionContext> task;
  std::optional<expr::Expression> condition;
  std::uint64_t limit = 0;
  std::shared_ptr<SeriesSearchServices> services;
};

// The walk over the partitions shared by the three searches.
class SeriesSearchStream : public value::RowStream {
 public:
  Result<value::StreamStep> run_step(value::RowSink& sink) final;
  Result<void> run_to_completion(value::RowSink& sink) final;

  bool done() const { return done_; }

 protected:
  explicit SeriesSearchStream(SeriesSearchArguments arguments);

  // The stream's search of one column span.
  virtual Result<void> search_span(DimensionSpan& span, const std::optional<QueryRange>& range,
                                   SearchRowSink& sink) = 0;
  // The stream's search of one ingest-buffer partition.
  virtual Result<void> search_buffers(SeriesPartition& partition, SearchRowSink& sink) = 0;

  runtime::TaskExecutionContext& task() { return *task_; }
  const expr::Expression* condition() const { return condition_ ? &*condition_ : nullptr; }
  SeriesSearchServices& services() { return *services_; }

 private:
  Result<void> search(value::RowSink& sink);
  Result<void> search_partitions(SearchRowSink& sink);
  Result<void> search_span_partition(SeriesPartition& partition, SearchRowSink& sink);
  Result<void> search_buffer_partition(SeriesPartition& partition, SearchRowSink& sink);

  std::unique_ptr<SeriesReader> reader_;
  std::unique_ptr<runtime::TaskExecutionContext> task_;
  std::optional<expr::Expression> condition_;
  std::uint64_t limit_;
  std::shared_ptr<SeriesSearchServices> services_;
  bool done_ = false;
};

// Rows of one text value: the accessors of the dimensions with a value in the searched rows.
class DimensionSearchStream final : public SeriesSearchStream {
 public:
  explicit DimensionSearchStream(SeriesSearchArguments arguments)
      : SeriesSearchStream(std::move(arguments)) {}

 private:
  Result<void> search_span(DimensionSpan& span, const std::optional<QueryRange>& range,
                           SearchRowSink& sink) override;
  Result<void> search_buffers(SeriesPartition& partition, SearchRowSink& sink) override;
};

// Rows of one value: the distinct values of the accessor's dimension (per partition).
class DimensionValueSearchStream final : public SeriesSearchStream {
 public:
  DimensionValueSearchStream(SeriesSearchArguments arguments, expr::Expression accessor)
      : SeriesSearchStream(std::move(arguments)), accessor_(std::move(accessor)) {}

 private:
  Result<void> search_span(DimensionSpan& span, const std::optional<QueryRange>& range,
                           SearchRowSink& sink) override;
  Result<void> search_buffers(SeriesPartition& partition, SearchRowSink& sink) override;

  expr::Expression accessor_;
};

// Rows per group of a definition: its kind, its unit, the group values, then its description.
class DefinitionSearchStream final : public SeriesSearchStream {
 public:
  DefinitionSearchStream(SeriesSearchArguments arguments, std::vector<expr::Expression> groups,
                         std::optional<expr::Expression> definition_predicate)
      : SeriesSearchStream(std::move(arguments)),
        groups_(std::move(groups)),
        definition_predicate_(std::move(definition_predicate)) {}

 private:
  Result<void> search_span(DimensionSpan& span, const std::optional<QueryRange>& range,
                           SearchRowSink& sink) override;
  Result<void> search_buffers(SeriesPartition& partition, SearchRowSink& sink) override;

  std::vector<expr::Expression> groups_;
  std::optional<expr::Expression> definition_predicate_;
  std::shared_ptr<const DefinitionReadPlan> plan_;
};

}  // namespace oskel::columns
