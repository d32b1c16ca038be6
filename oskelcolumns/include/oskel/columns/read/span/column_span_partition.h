#pragma once

// A series read's partition over one column span, and what every columnar computation does with
// it: compare the span's rows with the query's id range, read it through a read context, visit
// its columns, close it exactly once (also when it is dropped open), and, when a read through it
// fails, report a corrupt or missing span to the store's quarantine and answer the series read
// error `Eval` around the failure.
//
// `ColumnSpanDimensions` is the span as the metric series search sees it (`DimensionSpan`): the
// restriction of a condition within a range, the span's logical columns with their encoded
// distinct values and any-defined reduction, and the grouped last-value aggregation, all over one
// read context, so that every column is resolved once per search of the span.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/columns/read/dimension/dimension_span.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/columns/read/search/series_search_stream.h"
#include "oskel/columns/restrict/restriction_tree.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::columns {

// How a read through a partition ended.
enum class ReadOutcome : std::uint8_t { Stopped, NotStopped, NotRead };

class ColumnSpanDimensions final : public DimensionSpan {
 public:
  explicit ColumnSpanDimensions(bytes::ColumnSpanHandle span) : context_(std::move(span)) {}

  ColumnSpanReadContext& context() { return context_; }

  const bytes::ColumnSpanHandle& handle() const override { return context_.span(); }
  Result<RowMask> compute_restriction(runtime::TaskExecutionContext& task,
                                      const expr::Expression* condition,
                                      const std::optional<QueryRange>& range) override;
  Result<std::unique_ptr<DimensionColumn>> resolve_logical_column(
      const ColumnSelector& selector) override;
  Result<void> aggregate_last(runtime::TaskExecutionContext& task,
                              std::span<const expr::Expression> keys,
                              const expr::Expression& last_of, const RowMask& mask,
                              const GroupRow& row) override;

 private:
  ColumnSpanReadContext context_;
};

class ColumnOrientedSeriesPartition final : public ColumnSpanSource {
 public:
  // `reader` is the opened span of `file`; [data_start, data_end) the ids its rows hold;
  // [effective_start, effective_end) the query's range clipped to the partition.
  ColumnOrientedSeriesPartition(bytes::ColumnSpanModel file, u128 data_start, u128 data_end,
                                bytes::ColumnSpanHandle reader, u128 effective_start,
                                u128 effective_end,
                                std::optional<bytes::KernelReadTransaction> transaction);
  ~ColumnOrientedSeriesPartition() override;
  ColumnOrientedSeriesPartition(const ColumnOrientedSeriesPartition&) = delete;
  ColumnOrientedSeriesPartition& operator=(const ColumnOrientedSeriesPartition&) = delete;

  // Whether the span's rows all lie inside the query's range (no id test is needed).
  bool span_range_within_query() const;
  // The id bounds a restriction of this span gets: none when the rows lie inside the range,
  // else Included(effective start) and Excluded(effective end).
  std::pair<IdBound, IdBound> restriction_bounds() const;

  bool closed() const { return closed_; }
  const bytes::ColumnSpanModel& file() const { return file_; }
  // The open span; null once closed.
  const bytes::ColumnSpanHandle* span() const { return reader_ ? &*reader_ : nullptr; }
  const char* label() const { return "ColumnOrientedSeriesPartition"; }
  const std::optional<bytes::KernelReadTransaction>& transaction() const { return transaction_; }
  const std::shared_ptr<bytes::Kernel>& kernel() const { return kernel_; }

  // Hands every column of the span (its path and the reader of its descriptor stream, which
  // `describe_column_descriptor` turns into a `sys_columns` row) to `visit`, which answers true to
  // go on; the task's budget is checked at every index entry.
  using ColumnVisitor =
      std::function<Result<bool>(const ColumnPathBuf& path, bytes::ColumnSpanReader& descriptor)>;
  Result<ReadOutcome> inspect_columns(runtime::TaskExecutionContext& task,
                                      const ColumnVisitor& visit);

  // The failure path of every read through the partition: a corrupt or missing file is reported
  // to the store's quarantine, and the failure becomes the series read error `Eval`.
  Error read_failure(Error failure);

  // Answers `AlreadyComplete` when the partition was closed before.
  Result<void> close_partition();

  // --- the span as a series search reads it ---
  bool range_within_query() const override { return span_range_within_query(); }
  QueryRange query_range() const override { return {effective_start_, effective_end_}; }
  u128 file_id() const override { return file_.file_id.to_u128(); }
  DimensionSpan* reader() override;
  Result<void> close() override { return close_partition(); }

 private:
  bytes::ColumnSpanModel file_;
  u128 data_start_;
  u128 data_end_;
  std::optional<bytes::ColumnSpanHandle> reader_;
  u128 effective_start_;
  u128 effective_end_;
  bool closed_ = false;
  std::optional<bytes::KernelReadTransaction> transaction_;
  std::shared_ptr<bytes::Kernel> kernel_;
  std::unique_ptr<ColumnSpanDimensions> dimensions_;
};

// The partitions of a series read that lie in column spans, in planned order.
class ColumnSpanSeriesPartition final : public SeriesPartition {
 public:
  explicit ColumnSpanSeriesPartition(std::unique_ptr<ColumnOrientedSeriesPartition> partition);
  Kind kind() const override { return Kind::ColumnSpan; }
  std::unique_ptr<ColumnSpanSource> take_span_source() override { return std::move(partition_); }
  Result<void> close_tick_reader() override { return {}; }
  void quarantine() override;

 private:
  std::unique_ptr<ColumnOrientedSeriesPartition> partition_;
  bytes::ColumnSpanModel file_;
  std::shared_ptr<bytes::Kernel> kernel_;
};

class ColumnSpanSeriesReader final : public SeriesReader {
 public:
  explicit ColumnSpanSeriesReader(std::vector<std::unique_ptr<ColumnOrientedSeriesPartition>> parts)
      : parts_(std::move(parts)) {}
  Result<std::unique_ptr<SeriesPartition>> next_partition() override;
  Result<void> close() override;

 private:
  std::vector<std::unique_ptr<ColumnOrientedSeriesPartition>> parts_;
  std::size_t next_ = 0;
  bool closed_ = false;
};

// Reports a column span to the store's quarantine through the kernel's live set (nothing without
// one).
void quarantine_column_span(const std::shared_ptr<bytes::Kernel>& kernel,
                            const bytes::ColumnSpanModel& file);

}  // namespace oskel::columns
