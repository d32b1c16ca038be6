/*
 * Presents a value stream, with optional presence bits and a row mask, as a series of runs, each
 * covering consecutive rows that share one value. The two open functions choose the streams and
 * the kind of value, dictionary ids or text lengths, and next() then yields runs until it returns
 * an empty optional. text_value turns the bytes of a single text into a Value.
 */
#include "oskel/columns/read/restrict/masked_runs.h"

#include <string>

#include "oskel/columns/encodings/encoded_column_error.h"
#include "oskel/columns/read/rle/rle_error.h"
#include "oskel/json/utf8.h"
#include "oskel/value/json/read_complete.h"

namespace oskel::columns {

namespace {

template <class Conv>
auto make_reader(StreamCursor values, std::optional<BitRunReader> presence, RowMask mask) {
  return ChunkValueDecoder<Conv>(std::move(values), std::move(presence), std::move(mask));
}

}  // namespace

// `kind` decides which alternative of the variant is built. Only the chosen branch of the
// conditional runs, so the streams are moved from once.
MaskedRunReader::MaskedRunReader(StreamCursor values, std::optional<BitRunReader> presence,
                                 RowMask mask, Values kind)
    : reader_(
          kind == Values::Ids
              ? decltype(reader_)(std::in_place_index<0>,
                                  Reader<IdValues>{make_reader<IdValues>(
                                      std::move(values), std::move(presence), std::move(mask))})
              : decltype(reader_)(std::in_place_index<1>,
                                  Reader<U64Values>{make_reader<U64Values>(
                                      std::move(values), std::move(presence), std::move(mask))})) {}

Result<std::optional<MaskedRun>> MaskedRunReader::next() {
  return std::visit(
      [](auto& r) -> Result<std::optional<MaskedRun>> {
        // The chunk is drained before `done` is looked at, so the runs of the last chunk still
        // come out. Once both are used up, further calls keep returning an empty optional.
        if (r.chunk.empty()) {
          if (r.done) return std::optional<MaskedRun>();
          r.chunk.clear();
          r.done = OSKEL_TRY(r.decoder.decode_into(r.chunk));
          if (r.chunk.empty()) return std::optional<MaskedRun>();
        }
        auto run = r.chunk.take();
        return std::optional<MaskedRun>(
            MaskedRun{run.start_row, run.row_count, static_cast<std::uint64_t>(run.item)});
      },
      reader_);
}

Result<MaskedRunReader> DictionaryIdRuns::open(const DictionaryDescriptor& d,
                                               const bytes::ColumnSpanHandle& span,
                                               const RowMask& mask) {
  StreamCursor ids = OSKEL_TRY(StreamCursor::open(span, d.offsets));
  std::optional<BitRunReader> presence;
  if (d.presence) presence.emplace(OSKEL_TRY(StreamCursor::open(span, *d.presence)));
  return MaskedRunReader(std::move(ids), std::move(presence), mask, MaskedRunReader::Values::Ids);
}

// Takes a row count instead of a mask, because a text's position follows from the lengths of all
// texts before it, selected or not.
Result<MaskedRunReader> TextLengthRuns::open(const DirectDescriptor& d,
                                             const bytes::ColumnSpanHandle& span,
                                             std::uint64_t rows) {
  std::optional<BitRunReader> presence;
  if (d.presence) presence.emplace(OSKEL_TRY(StreamCursor::open(span, *d.presence)));
  StreamCursor lengths = OSKEL_TRY(StreamCursor::open(span, d.lengths));
  return MaskedRunReader(std::move(lengths), std::move(presence), RowMask::all(rows),
                         MaskedRunReader::Values::Lengths);
}

// Text that is not JSON is checked as UTF-8 before a Value is made, so malformed bytes come back
// as an error.
Result<value::Value> text_value(std::string_view bytes, bool json) {
  if (json) return value::parse_json_bytes(bytes);
  if (auto e = json::validate_utf8(bytes)) return fail(json::utf8_error_value(*e));
  return value::Value::str_view(bytes, true);
}

}  // namespace oskel::columns
