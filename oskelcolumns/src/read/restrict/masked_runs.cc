#include "oskel/columns/read/restrict/masked_runs.h"

#include <string>

#include "oskel/columns/encodings/encoded_column_error.h"
#include "oskel/columns/read/rle/rle_error.h"
#include "oskel/json/utf8.h"
#include "oskel/value/json/read_complete.h"

namespace oskel::columns {

MaskedRunReader::MaskedRunReader(StreamCursor values, std::optional<BitRunReader> presence,
                                 RowMask mask, Values kind)
    : values_(std::move(values)),
      presence_(std::move(presence)),
      mask_(std::move(mask)),
      traversal_(mask_.traversal()),
      kind_(kind) {
  if (!presence_) present_end_ = UINT64_MAX;
}

Result<std::uint64_t> MaskedRunReader::decode(const std::uint8_t* p) const {
  const std::size_t w = run_.width;
  if (kind_ == Values::Ids) {
    switch (w) {
      case 0: return 0;
      case 1: return p[0];
      case 2: return load_u16_le(p);
      default: return OSKEL_TRY(le_value_to_u16(p, w));
    }
  }
  return le_value_to_u64(p, w);
}

Result<std::optional<MaskedRun>> MaskedRunReader::next() {
  const std::uint64_t rows = mask_.row_count();
  for (;;) {
    if (left_ == 0) {
      const std::optional<RleRun> run = OSKEL_TRY(read_rle_run(values_));
      if (!run) return std::optional<MaskedRun>();
      run_ = *run;
      left_ = run->count;
      index_ = 0;
      if (run_.is_repeat() && run_.width != 0 && run_.payload.size() != run_.width)
        return fail(EncodedDataError::make(EncodedDataError::Kind::RepeatWithoutValue));
    }
    if (row_ >= present_end_) {
      const std::optional<RowRange> present = OSKEL_TRY(presence_->next());
      if (!present) return fail(EncodedDataError::make(EncodedDataError::Kind::PresenceExhausted));
      row_ = present->start;
      present_end_ = present->end;
    }
    if (!run_.is_repeat()) {
      if (index_ >= run_.count)
        return fail(EncodedDataError::make(EncodedDataError::Kind::SinglesWithoutValue));
      const std::uint64_t value = OSKEL_TRY(decode(run_.payload.data() + index_ * run_.width));
      ++index_;
      --left_;
      const std::uint64_t row = row_++;
      if (row >= rows)
        return fail(invalid_data_error("corrupted run ending at " + std::to_string(row + 1) +
                                       " is past the column's underlying count of " +
                                       std::to_string(rows)));
      if (mask_.contains_in_order(traversal_, row))
        return std::optional<MaskedRun>(MaskedRun{row, 1, value});
      continue;
    }
    const std::uint64_t value = OSKEL_TRY(decode(run_.payload.data()));
    const std::uint64_t end = std::min(present_end_, row_ + left_);
    if (end > rows)
      return fail(invalid_data_error("corrupted run ending at " + std::to_string(end) +
                                     " is past the column's underlying count of " +
                                     std::to_string(rows)));
    const std::optional<RowRange> selected = mask_.traverse_checked(traversal_, row_, end);
    if (!selected) {
      left_ -= end - row_;
      row_ = end;
      continue;
    }
    left_ -= selected->end - row_;
    row_ = selected->end;
    return std::optional<MaskedRun>(
        MaskedRun{selected->start, selected->end - selected->start, value});
  }
}

Result<MaskedRunReader> DictionaryIdRuns::open(const DictionaryDescriptor& d,
                                               const bytes::ColumnSpanHandle& span,
                                               const RowMask& mask) {
  StreamCursor ids = OSKEL_TRY(StreamCursor::open(span, d.offsets));
  std::optional<BitRunReader> presence;
  if (d.presence) presence.emplace(OSKEL_TRY(StreamCursor::open(span, *d.presence)));
  return MaskedRunReader(std::move(ids), std::move(presence), mask, MaskedRunReader::Values::Ids);
}

Result<MaskedRunReader> TextLengthRuns::open(const DirectDescriptor& d,
                                             const bytes::ColumnSpanHandle& span,
                                             std::uint64_t rows) {
  std::optional<BitRunReader> presence;
  if (d.presence) presence.emplace(OSKEL_TRY(StreamCursor::open(span, *d.presence)));
  StreamCursor lengths = OSKEL_TRY(StreamCursor::open(span, d.lengths));
  return MaskedRunReader(std::move(lengths), std::move(presence), RowMask::all(rows),
                         MaskedRunReader::Values::Lengths);
}

Result<value::Value> text_value(std::string_view bytes, bool json) {
  if (json) return value::parse_json_bytes(bytes);
  if (auto e = json::validate_utf8(bytes)) return fail(json::utf8_error_value(*e));
  return value::Value::str_view(bytes, true);
}

}  // namespace oskel::columns
