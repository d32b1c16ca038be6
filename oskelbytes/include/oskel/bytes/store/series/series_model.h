#pragma once

// The kernel's description of the metric series of one store: its series buffers (".tick" files)
// by tick and its column spans (".cols" files) by logical range, both also by file id, shared and
// copied on change as the stream model's collections are. Column spans cover the lower keys and
// series buffers the higher ones: adding either kind refuses to interleave them.

#include <optional>
#include <vector>

#include "oskel/bytes/store/kernel/model/file_collections.h"
#include "oskel/bytes/store/kernel/model/model_error.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/std/error.h"
#include "oskel/bytes/store/metadata/tick_interval.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

class SeriesModel {
 public:
  SeriesModel() = default;
  explicit SeriesModel(TickInterval tick_interval) : tick_interval_(tick_interval) {}

  // Adds every column span, then every series buffer, in the given order; the first disagreement
  // is returned with the message the adding operation would stop with.
  static Result<SeriesModel, KernelModelError> from_metadata(TickInterval tick_interval,
                                                             std::vector<IngestBufModel> bufs,
                                                             std::vector<ColumnSpanModel> spans);

  TickInterval tick_interval() const { return tick_interval_; }
  const Ticks& ticks() const { return ticks_; }
  const Spans<ColumnSpanModel>& spans() const { return spans_; }

  void add_series_buf(IngestBufModel buf);
  void add_column_span(ColumnSpanModel span);
  void remove_series_buf(const FileId& id);
  void remove_column_span(const FileId& id);
  void shrink_column_span(const FileId& span, const ColumnSpanLogicalRange& range);

  std::optional<IngestBufModel> series_buf_by_id(const FileId& id) const;
  std::optional<ColumnSpanModel> column_span_by_id(const FileId& id) const;
  // As the two above, for callers that require presence: absence stops the program.
  IngestBufModel series_buf(const FileId& id) const;
  ColumnSpanModel column_span(const FileId& id) const;

 private:
  std::optional<std::string> try_add_series_buf(IngestBufModel buf);
  std::optional<std::string> try_add_column_span(ColumnSpanModel span);

  TickInterval tick_interval_;
  Ticks ticks_;
  Spans<ColumnSpanModel> spans_;
};

}  // namespace oskel::bytes
