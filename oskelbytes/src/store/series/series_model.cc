/*
 * Keeps the series part of the store as column spans followed by ingest buffers, and guards that
 * order on every insertion. The try_add methods return a message on refusal and nullopt on
 * success. from_metadata turns such a message into an error, while the plain add methods panic on
 * it, so their callers must already know that the insertion fits.
 */
#include "oskel/bytes/store/series/series_model.h"

#include "oskel/std/panic.h"

namespace oskel::bytes {

Result<SeriesModel, KernelModelError> SeriesModel::from_metadata(
    TickInterval tick_interval, std::vector<IngestBufModel> bufs,
    std::vector<ColumnSpanModel> spans) {
  SeriesModel m(tick_interval);
  // Spans go in while there are no buffers yet, so the order between the two is checked when the
  // buffers follow. The first refusal discards the partly built model.
  for (ColumnSpanModel& s : spans) {
    if (auto failure = m.try_add_column_span(std::move(s))) {
      return fail(KernelModelError::inconsistent(std::move(*failure)));
    }
  }
  for (IngestBufModel& b : bufs) {
    if (auto failure = m.try_add_series_buf(std::move(b))) {
      return fail(KernelModelError::inconsistent(std::move(*failure)));
    }
  }
  return m;
}

std::optional<std::string> SeriesModel::try_add_series_buf(IngestBufModel buf) {
  if (buf.tick_range.is_zero()) return std::string("assertion failed: !buf.tick_range().is_zero()");
  // A buffer may start exactly where the last span ends but not earlier: with the last span ending
  // at 100, a start of 100 passes and 99 is refused.
  if (const auto* last = spans_.by_range().last();
      last != nullptr && buf.tick_range.start < last->first.end) {
    return std::string("attempt to add a series buf before a series span");
  }
  return ticks_.try_add(std::move(buf));
}

std::optional<std::string> SeriesModel::try_add_column_span(ColumnSpanModel span) {
  if (span.logical_range.is_zero())
    return std::string("assertion failed: !span.logical_range().is_zero()");
  // The mirror of the buffer check: with the first buffer starting at 100, a span may end at 100
  // but not at 101.
  if (const auto* first = ticks_.by_range().first();
      first != nullptr && first->first.start < span.logical_range.end) {
    return std::string("attempt to add a series span after a series buf");
  }
  return spans_.try_add(std::move(span));
}

void SeriesModel::add_series_buf(IngestBufModel buf) {
  if (auto failure = try_add_series_buf(std::move(buf))) panic(std::move(*failure));
}

void SeriesModel::add_column_span(ColumnSpanModel span) {
  if (auto failure = try_add_column_span(std::move(span))) panic(std::move(*failure));
}

void SeriesModel::remove_series_buf(const FileId& id) { ticks_.remove(id); }

void SeriesModel::remove_column_span(const FileId& id) { spans_.remove(id); }

void SeriesModel::shrink_column_span(const FileId& span, const ColumnSpanLogicalRange& range) {
  spans_.shrink(span, range);
}

// Returns a copy, or nullopt for an unknown id; series_buf is the variant for callers that know
// the id exists, as it panics instead.
std::optional<IngestBufModel> SeriesModel::series_buf_by_id(const FileId& id) const {
  const IngestBufModel* b = ticks_.find(id);
  return b == nullptr ? std::nullopt : std::optional<IngestBufModel>(*b);
}

std::optional<ColumnSpanModel> SeriesModel::column_span_by_id(const FileId& id) const {
  const ColumnSpanModel* s = spans_.find(id);
  return s == nullptr ? std::nullopt : std::optional<ColumnSpanModel>(*s);
}

IngestBufModel SeriesModel::series_buf(const FileId& id) const {
  const IngestBufModel* b = ticks_.find(id);
  if (b == nullptr) panic("missing ingest buf");
  return *b;
}

ColumnSpanModel SeriesModel::column_span(const FileId& id) const {
  const ColumnSpanModel* s = spans_.find(id);
  if (s == nullptr) panic("missing stable span");
  return *s;
}

}  // namespace oskel::bytes
