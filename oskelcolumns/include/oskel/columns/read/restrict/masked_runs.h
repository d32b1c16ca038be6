#pragma once

// The per-row streams of dictionary and direct text columns read as runs of selected rows: a
// run is a first row, a row count and the value all those rows share (a 16-bit dictionary id, or
// a text length). Rows are numbered through the presence stream when there is one. Unselected
// stretches of repeats are skipped through the mask traversal without per-row work.
//
// `DictionaryIdRuns` walks the ids of a dictionary column over the caller's mask;
// `TextLengthRuns` the lengths of a direct column over a full mask.
//
// The entries of a dictionary (its lengths and text streams, in id order) are read by
// `for_each_dictionary_entry`.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/read/chunk/chunk_value_decoder.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/columns/read/rle/bit_stream.h"
#include "oskel/columns/read/rle/rle_data_reader.h"
#include "oskel/columns/read/rle/rle_run.h"
#include "oskel/columns/read/stream/stream_cursor.h"
#include "oskel/std/error.h"

namespace oskel::columns {

struct MaskedRun {
  std::uint64_t first_row = 0;
  std::uint64_t count = 0;
  std::uint64_t value = 0;
};

// The decoded runs of the ids or lengths stream one at a time (`ChunkValueDecoder`).
class MaskedRunReader {
 public:
  enum class Values : std::uint8_t { Ids, Lengths };

  MaskedRunReader(StreamCursor values, std::optional<BitRunReader> presence, RowMask mask,
                  Values kind);
  MaskedRunReader(MaskedRunReader&&) noexcept = default;

  // The next run of selected rows, none at the end of the value stream.
  Result<std::optional<MaskedRun>> next();

 private:
  template <class Conv>
  struct Reader {
    ChunkValueDecoder<Conv> decoder;
    Chunk<typename Conv::T> chunk{Conv::kCapacity};
    bool done = false;
  };
  std::variant<Reader<IdValues>, Reader<U64Values>> reader_;
};

struct DictionaryIdRuns {
  // Opens the ids (offsets) stream, then the presence stream when there is one.
  static Result<MaskedRunReader> open(const DictionaryDescriptor& d,
                                      const bytes::ColumnSpanHandle& span, const RowMask& mask);
};

struct TextLengthRuns {
  static Result<MaskedRunReader> open(const DirectDescriptor& d,
                                      const bytes::ColumnSpanHandle& span, std::uint64_t rows);
};

// Calls f(id, text bytes) for each entry in id order until f answers false. The bytes are valid
// only during the call.
template <class F>
Result<void> for_each_dictionary_entry(const DictionaryDescriptor& d,
                                       const bytes::ColumnSpanHandle& span, F&& f) {
  RleDataReader lengths(OSKEL_TRY(StreamCursor::open(span, d.lengths)));
  StreamCursor text = OSKEL_TRY(StreamCursor::open(span, d.text));
  for (std::uint64_t id = 0;; ++id) {
    const std::optional<std::uint64_t> len = OSKEL_TRY(lengths.next());
    if (!len) return {};
    const std::span<const std::uint8_t> bytes = OSKEL_TRY(text.take(*len));
    const bool more = OSKEL_TRY(
        f(id, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    if (!more) return {};
  }
}

// An entry or row text as a value: a borrowed, UTF-8 validated string for the string kinds, the
// parsed JSON document for the any kinds.
Result<value::Value> text_value(std::string_view bytes, bool json);

}  // namespace oskel::columns
