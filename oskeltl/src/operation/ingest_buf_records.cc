/*
 * Walks the records of an ingest buffer one per call, forward or reversed, over the range the
 * reader had. The cursor carries the progress between calls; once it is empty, further calls
 * report the end.
 */
#include "oskel/tl/operation/ingest_buf_records.h"
#include "oskel/tl/utility_error.h"

#include <string>

namespace oskel::tl {

IngestBufRecords IngestBufRecords::from_reader(const bytes::IngestBufReader& reader, bool reverse) {
  return IngestBufRecords(reader.state_handle(), reader.range_start(), reader.range_end(), reverse,
                          reader.cursor(), reader.head());
}

Result<std::optional<IngestBufRecordRef>> IngestBufRecords::next() {
  using StepKind = bytes::IngestBufReadState::StepKind;
  if (!cursor_) return std::optional<IngestBufRecordRef>();
  const bytes::IngestBufReadState::Step step =
      state_->read_range(range_start_, range_end_, reverse_, cursor_, bound_);
  switch (step.kind) {
    case StepKind::None: cursor_.reset(); return std::optional<IngestBufRecordRef>();
    // The last entry is still returned; only the following call reports the end.
    case StepKind::FoundLast: cursor_.reset(); break;
    case StepKind::Found: cursor_ = step.next; break;
  }
  const platform::SharedMappedRegion& view = state_->view();
  const std::uint64_t length = view ? view->size() : 0;
  const std::uint64_t start = step.entry.start;
  const std::uint64_t end = step.entry.end;
  // Testing start against end first keeps the subtraction below from wrapping. With no view the
  // length is 0, so only 0..0 passes and gives an empty span.
  if (start > end || end > length) {
    cursor_.reset();
    return fail(StoreFileError<kIngestBufRecordsDomain>::finding(
        "ingest buffer record at " + std::to_string(start) + ".." + std::to_string(end) +
        " lies outside the mapped view of " + std::to_string(length) + " bytes"));
  }
  const auto* first = reinterpret_cast<const std::uint8_t*>(view ? view->data() : nullptr);
  // The span points into the mapped view and copies nothing.
  return std::optional<IngestBufRecordRef>(IngestBufRecordRef{
      std::span<const std::uint8_t>(first + start, static_cast<std::size_t>(end - start)),
      step.entry.timestamp});
}

}  // namespace oskel::tl
