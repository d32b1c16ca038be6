#pragma once

// The column inspection stream of a series read (the `sys_columns` source): it walks the
// partitions the series reader planned and has every column span describe its columns, within
// the query's range, into the sink. Ingest-buffer partitions hold no columns: their tick reader
// is closed at once. Each span is closed before the next partition is taken.
//
// The first step walks as far as it can and reports finished; so does every later step, at once
// and without touching the sink. The walk ends at the last partition, when the sink stops, or at
// the first failure (of the reader, an inspection or a close), which is returned. On the way out
// a span still open is closed and its failure dropped, and the reader is closed: its failure is
// returned only when nothing failed before it.
//
// `Inspect` describes one span: Result<bool>(ColumnSpanSource&, value::RowSink&), true when the
// sink answered stop. The linker gives it the pipeline's limited row stage as the sink.

#include <memory>
#include <utility>

#include "oskel/columns/read/search/series_search_stream.h"
#include "oskel/std/error.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::columns {

template <class Inspect>
class ColumnInspectionStream final : public value::RowStream {
 public:
  ColumnInspectionStream(std::unique_ptr<SeriesReader> reader, Inspect inspect)
      : reader_(std::move(reader)), inspect_(std::move(inspect)) {}
  ~ColumnInspectionStream() override { (void)finish(); }

  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    if (finished_) return value::StreamStep::Finished;
    auto walked = walk(sink);
    auto closed = finish();
    OSKEL_TRY(walked);
    OSKEL_TRY(closed);
    return value::StreamStep::Finished;
  }

  Result<void> run_to_completion(value::RowSink& sink) override {
    OSKEL_TRY(run_step(sink));
    return {};
  }

  bool finished() const { return finished_; }

 private:
  Result<void> walk(value::RowSink& sink) {
    while (true) {
      std::unique_ptr<SeriesPartition> partition = OSKEL_TRY(reader_->next_partition());
      if (!partition) return {};
      if (partition->kind() == SeriesPartition::Kind::IngestBuffers) {
        OSKEL_TRY(partition->close_tick_reader());
        continue;
      }
      open_ = partition->take_span_source();
      if (!open_) continue;
      const bool stopped = OSKEL_TRY(inspect_(*open_, sink));
      std::unique_ptr<ColumnSpanSource> span = std::move(open_);
      OSKEL_TRY(span->close());
      if (stopped) return {};
    }
  }

  // Ends the stream once: a span left open is closed (its failure dropped), then the reader.
  Result<void> finish() {
    if (finished_) return {};
    finished_ = true;
    if (open_) {
      (void)open_->close();
      open_.reset();
    }
    return reader_->close();
  }

  std::unique_ptr<SeriesReader> reader_;
  Inspect inspect_;
  std::unique_ptr<ColumnSpanSource> open_;
  bool finished_ = false;
};

}  // namespace oskel::columns
