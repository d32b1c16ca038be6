#pragma once

// Decoding one numeric or dictionary column into chunks of decoded runs: a start row, a row count
// and one decoded value (a decimal, a 16-bit dictionary id or a 64-bit length or difference). The
// decoder walks the run-length data stream run by run, places the values on the rows the presence
// stream marks (every row when there is none), intersects them with the row mask and appends runs
// until the chunk is full or the column has nothing more for the mask. A repeat is converted once
// and gives one run per stretch of selected present rows; a singles run gives one run per selected
// row.
//
// A run that reaches past the mask's row count (the column's rows) is an invalid-data error, which
// the store recognises as a corrupt span; singles rows are checked one by one, repeats per
// stretch. The other stream faults are plain messages ("repeat should have a value", "singles must
// have a value", "presence reader exhausted unexpectedly") or the run-length errors of the value
// conversions.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "oskel/columns/encodings/encoded_column_error.h"
#include "oskel/columns/read/chunk/chunk.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/descriptor/column_data_error.h"
#include "oskel/columns/read/rle/bit_stream.h"
#include "oskel/columns/read/rle/rle_reductions.h"
#include "oskel/columns/read/rle/rle_run.h"
#include "oskel/columns/read/stream/stream_cursor.h"
#include "oskel/std/endian.h"
#include "oskel/std/error.h"
#include "oskel/value/value/decimal.h"

namespace oskel::columns {

// How one stored value of `w` little-endian bytes becomes a decoded value, and the capacity of
// the chunks it is decoded into. Width 0 is the value 0.
inline value::Decimal signed_decimal(std::int64_t v) {
  const bool negative = v < 0;
  const std::uint64_t magnitude =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return value::Decimal::from_u64_parts(magnitude, 0, negative);
}

template <NumericKind K>
struct DecimalValues {
  using T = value::Decimal;
  static constexpr std::uint64_t kCapacity = 256;
  static Result<T> convert(const std::uint8_t* p, std::size_t w) {
    if constexpr (K == NumericKind::Unsigned) {
      switch (w) {
        case 1: return value::Decimal::from_u64_parts(p[0], 0, false);
        case 2: return value::Decimal::from_u64_parts(load_u16_le(p), 0, false);
        case 4: return value::Decimal::from_u64_parts(load_u32_le(p), 0, false);
        case 8: return value::Decimal::from_u64_parts(load_u64_le(p), 0, false);
        default: break;
      }
    } else if constexpr (K == NumericKind::Signed) {
      switch (w) {
        case 1: return signed_decimal(static_cast<std::int8_t>(p[0]));
        case 2: return signed_decimal(static_cast<std::int16_t>(load_u16_le(p)));
        case 4: return signed_decimal(static_cast<std::int32_t>(load_u32_le(p)));
        case 8: return signed_decimal(static_cast<std::int64_t>(load_u64_le(p)));
        default: break;
      }
    }
    return decode_as_decimal<K>(p, w);
  }
  // A value of a machine width of the integer kinds, which always converts.
  template <std::size_t W>
  requires(K != NumericKind::Decimal && (W == 1 || W == 2 || W == 4 || W == 8)) static T
      fixed(const std::uint8_t* p) {
    if constexpr (K == NumericKind::Unsigned) {
      if constexpr (W == 1) return value::Decimal::from_u64_parts(p[0], 0, false);
      if constexpr (W == 2) return value::Decimal::from_u64_parts(load_u16_le(p), 0, false);
      if constexpr (W == 4) return value::Decimal::from_u64_parts(load_u32_le(p), 0, false);
      if constexpr (W == 8) return value::Decimal::from_u64_parts(load_u64_le(p), 0, false);
    } else {
      if constexpr (W == 1) return signed_decimal(static_cast<std::int8_t>(p[0]));
      if constexpr (W == 2) return signed_decimal(static_cast<std::int16_t>(load_u16_le(p)));
      if constexpr (W == 4) return signed_decimal(static_cast<std::int32_t>(load_u32_le(p)));
      if constexpr (W == 8) return signed_decimal(static_cast<std::int64_t>(load_u64_le(p)));
    }
  }
};

// Dictionary ids: every width is read value by value and must be at most 65,535.
struct IdValues {
  using T = std::uint16_t;
  static constexpr std::uint64_t kCapacity = 2048;
  static Result<T> convert(const std::uint8_t* p, std::size_t w) {
    if (w == 2) [[likely]]
      return load_u16_le(p);
    if (w == 1) return p[0];
    return le_value_to_u16(p, w);
  }
  template <std::size_t W>
  requires(W == 1 || W == 2) static T fixed(const std::uint8_t* p) {
    if constexpr (W == 1) return p[0];
    if constexpr (W == 2) return load_u16_le(p);
  }
};

// Text lengths and 64-bit differences.
struct U64Values {
  using T = std::uint64_t;
  static constexpr std::uint64_t kCapacity = 512;
  static Result<T> convert(const std::uint8_t* p, std::size_t w) {
    switch (w) {
      case 1: return p[0];
      case 2: return load_u16_le(p);
      case 4: return load_u32_le(p);
      case 8: return load_u64_le(p);
      default: return le_value_to_u64(p, w);
    }
  }
  template <std::size_t W>
  requires(W == 1 || W == 2 || W == 4 || W == 8) static T fixed(const std::uint8_t* p) {
    if constexpr (W == 1) return p[0];
    if constexpr (W == 2) return load_u16_le(p);
    if constexpr (W == 4) return load_u32_le(p);
    if constexpr (W == 8) return load_u64_le(p);
  }
};

// "corrupted run ending at {end} is past the column's underlying count of {rows}".
inline Error corrupted_run_error(std::uint64_t end, std::uint64_t rows) {
  return invalid_data_error("corrupted run ending at " + std::to_string(end) +
                            " is past the column's underlying count of " + std::to_string(rows));
}

// What the decoder hands each decoded run to: by default the run itself goes into a chunk of
// decoded values; a value source passes an emitter that builds its own items straight into the
// caller's chunk. `emit(chunk, start, count, value)` is called only while the chunk has room,
// pushes at most `count` rows' runs, and answers how many of the rows (from `start`) it dealt
// with: at least 1 (for a single value, `count` 1, always 1), or 0 when it failed, its error then
// taken by `emit.failure()` (a plain count rather than a result object on every value).
struct EmitFailure {
  std::optional<Error> error;
  std::uint64_t failed(Error e) {
    error = std::move(e);
    return 0;
  }
  Error failure() { return std::move(*error); }
};

struct PushDecodedRun : EmitFailure {
  template <class Item>
  std::uint64_t operator()(Chunk<Item>& chunk, std::uint64_t start, std::uint64_t count,
                           const Item& v) {
    chunk.push(start, count, v);
    return count;
  }
};

template <class Conv>
class ChunkValueDecoder {
 public:
  using T = typename Conv::T;

  // `mask.row_count()` is the column's row count.
  ChunkValueDecoder(StreamCursor data, std::optional<BitRunReader> presence, RowMask mask)
      : data_(std::move(data)),
        presence_(std::move(presence)),
        mask_(std::move(mask)),
        traversal_(mask_.traversal()) {}
  ChunkValueDecoder(ChunkValueDecoder&&) noexcept = default;

  const RowMask& mask() const { return mask_; }

  // Appends decoded runs until the chunk is full (false: call again once it has been drained)
  // or the column has nothing more for the mask (true).
  Result<bool> decode_into(Chunk<T>& chunk) {
    PushDecodedRun push;
    return decode_into(chunk, push);
  }
  // The same, every run handed to `emit` (see `PushDecodedRun`).
  template <class Item, class Emit>
  Result<bool> decode_into(Chunk<Item>& chunk, Emit& emit);

 private:
  enum class State : std::uint8_t { None, Singles, Repeat };

  // The values of a singles stretch on rows [row, row + n), every row selected, `W` bytes each
  // (0: the run's width).
  template <std::size_t W, class Item, class Emit>
  Result<void> emit_singles(Chunk<Item>& chunk, Emit& emit, const std::uint8_t* at,
                            std::uint64_t row, std::uint64_t n) {
    // An emitter with its own loop over a stretch of values of a fixed width takes them at once
    // (`emit.singles<W>(chunk, at, row, n)`: false when it failed, its error then taken by
    // `emit.failure()`).
    if constexpr (requires { emit.template singles<W>(chunk, at, row, n); }) {
      if (!emit.template singles<W>(chunk, at, row, n)) [[unlikely]]
        return fail(emit.failure());
      return {};
    }
    const std::size_t w = W == 0 ? width_ : W;
    for (std::uint64_t i = 0; i < n; ++i) {
      // A width that always converts gives its value in registers, without a result object.
      if constexpr (requires { Conv::template fixed<W>(at); }) {
        if (emit(chunk, row + i, 1, Conv::template fixed<W>(at + i * W)) == 0) [[unlikely]]
          return fail(emit.failure());
      } else {
        const T v = OSKEL_TRY(Conv::convert(at + i * w, w));
        if (emit(chunk, row + i, 1, v) == 0) [[unlikely]]
          return fail(emit.failure());
      }
    }
    return {};
  }

  StreamCursor data_;
  std::optional<BitRunReader> presence_;
  RowMask mask_;
  MaskTraversal traversal_;
  State state_ = State::None;
  std::uint64_t rows_left_ = 0;
  // The unread values of the current singles run.
  const std::uint8_t* singles_at_ = nullptr;
  std::uint64_t singles_left_ = 0;
  std::size_t width_ = 0;
  T repeat_{};
  std::uint64_t next_row_ = 0;
  std::uint64_t present_end_ = 0;
};

template <class Conv>
template <class Item, class Emit>
Result<bool> ChunkValueDecoder<Conv>::decode_into(Chunk<Item>& chunk, Emit& emit) {
  if (!chunk.has_capacity()) return false;
  const std::uint64_t len = mask_.row_count();
  const RowMask::Kind kind = mask_.kind();
  for (;;) {
    if (kind == RowMask::Kind::Empty) return true;
    if (kind == RowMask::Kind::Partial && traversal_.exhausted()) return true;

    if (state_ == State::None) {
      const std::optional<RleRun> run = OSKEL_TRY(read_rle_run(data_));
      if (!run) return true;
      width_ = run->width;
      if (run->is_repeat()) {
        if (width_ > 0 && run->payload.size() < width_)
          return fail(EncodedDataError::make(EncodedDataError::Kind::RepeatWithoutValue));
        repeat_ = OSKEL_TRY(Conv::convert(run->payload.data(), width_));
        state_ = State::Repeat;
      } else {
        singles_at_ = run->payload.data();
        singles_left_ = width_ == 0 ? 1 : run->payload.size() / width_;
        state_ = State::Singles;
      }
      rows_left_ = run->count;
    }

    if (presence_) {
      if (next_row_ == present_end_) {
        const std::optional<RowRange> present = OSKEL_TRY(presence_->next());
        if (!present)
          return fail(EncodedDataError::make(EncodedDataError::Kind::PresenceExhausted));
        next_row_ = present->start;
        present_end_ = present->end;
      }
    } else {
      present_end_ = next_row_ + rows_left_;
    }
    const std::uint64_t stretch = std::min(rows_left_, present_end_ - next_row_);

    if (state_ == State::Singles) {
      if (kind == RowMask::Kind::All) {
        // Every row is selected: the values of the stretch inside the column and the chunk's
        // room go in one loop of a fixed width.
        if (next_row_ >= len) return fail(corrupted_run_error(next_row_ + 1, len));
        const std::uint64_t n = std::min({stretch, len - next_row_, chunk.room()});
        const std::uint64_t have = std::min(n, singles_left_);
        const std::uint8_t* at = singles_at_;
        switch (width_) {
          case 1: OSKEL_TRY((emit_singles<1>(chunk, emit, at, next_row_, have))); break;
          case 2: OSKEL_TRY((emit_singles<2>(chunk, emit, at, next_row_, have))); break;
          case 4: OSKEL_TRY((emit_singles<4>(chunk, emit, at, next_row_, have))); break;
          case 8: OSKEL_TRY((emit_singles<8>(chunk, emit, at, next_row_, have))); break;
          default: OSKEL_TRY((emit_singles<0>(chunk, emit, at, next_row_, have))); break;
        }
        singles_at_ += have * width_;
        singles_left_ -= have;
        next_row_ += have;
        rows_left_ -= have;
        if (have < n)
          return fail(EncodedDataError::make(EncodedDataError::Kind::SinglesWithoutValue));
      } else {
        for (std::uint64_t i = 0; i < stretch; ++i) {
          if (singles_left_ == 0)
            return fail(EncodedDataError::make(EncodedDataError::Kind::SinglesWithoutValue));
          const std::uint8_t* at = singles_at_;
          singles_at_ += width_;
          --singles_left_;
          const T v = OSKEL_TRY(Conv::convert(at, width_));
          const std::uint64_t r = next_row_++;
          --rows_left_;
          if (r >= len) return fail(corrupted_run_error(r + 1, len));
          if (mask_.contains_in_order(traversal_, r)) {
            if (emit(chunk, r, 1, v) == 0) [[unlikely]]
              return fail(emit.failure());
            if (!chunk.has_capacity()) break;
          }
        }
      }
      if (rows_left_ == 0) state_ = State::None;
      if (!chunk.has_capacity()) return false;
      continue;
    }

    const std::uint64_t start = next_row_;
    const std::uint64_t end = start + stretch;
    if (end > len) return fail(corrupted_run_error(end, len));
    bool pushed = false;
    if (kind == RowMask::Kind::All) {
      const std::uint64_t done = emit(chunk, start, stretch, repeat_);
      if (done == 0) [[unlikely]]
        return fail(emit.failure());
      pushed = true;
      rows_left_ -= done;
      next_row_ = start + done;
    } else {
      const std::optional<RowRange> selected = mask_.traverse_checked(traversal_, start, end);
      if (selected) {
        const std::uint64_t done =
            emit(chunk, selected->start, selected->end - selected->start, repeat_);
        if (done == 0) [[unlikely]]
          return fail(emit.failure());
        pushed = true;
        rows_left_ -= selected->start + done - start;
        next_row_ = selected->start + done;
      } else {
        rows_left_ -= stretch;
        next_row_ = end;
      }
    }
    if (rows_left_ == 0) state_ = State::None;
    if (pushed && !chunk.has_capacity()) return false;
  }
}

// A decoder with its chunk of decoded runs: the runs are taken from the front, and a drained chunk
// is refilled by the decoder until a refill adds nothing.
template <class Conv>
class DecodedRuns {
 public:
  using T = typename Conv::T;
  using Run = RowRun<T>;

  DecodedRuns(ChunkValueDecoder<Conv> decoder, Chunk<T> chunk, bool done)
      : decoder_(std::move(decoder)), chunk_(std::move(chunk)), done_(done) {
    finished_ = chunk_.empty();
  }
  DecodedRuns(DecodedRuns&&) noexcept = default;

  const RowMask& mask() const { return decoder_.mask(); }
  // No run is buffered and none will come.
  bool finished() const { return finished_; }

  // Whether a run is buffered, refilling the chunk when it was drained.
  Result<bool> ready() {
    if (!chunk_.empty()) return true;
    if (finished_) return false;
    chunk_.clear();
    if (done_) {
      finished_ = true;
      return false;
    }
    done_ = OSKEL_TRY(decoder_.decode_into(chunk_));
    if (chunk_.empty()) finished_ = true;
    return !finished_;
  }
  // The next run; requires `ready()`.
  Run& peek() { return chunk_.peek(); }
  Run take() { return chunk_.take(); }

  // Whether runs decoded earlier wait in the chunk (no refill is tried).
  bool buffered() const { return !chunk_.empty(); }
  // Decodes the runs after the buffered ones straight into another chunk through `emit` (see
  // `PushDecodedRun`), so that a source builds its items without going through this chunk;
  // requires no buffered run. Answers as `decode_into`.
  template <class Item, class Emit>
  Result<bool> decode_rest_into(Chunk<Item>& chunk, Emit& emit) {
    if (!done_) done_ = OSKEL_TRY(decoder_.decode_into(chunk, emit));
    if (done_) finished_ = true;
    return done_;
  }

 private:
  ChunkValueDecoder<Conv> decoder_;
  Chunk<T> chunk_;
  bool done_ = false;
  bool finished_ = false;
};

// Makes the decoder's chunk (of the capacity of its value type) and decodes the first chunk into
// it. A failure drops the decoder.
template <class Conv>
Result<DecodedRuns<Conv>> fill_chunk_values_from_reader(ChunkValueDecoder<Conv> decoder) {
  Chunk<typename Conv::T> chunk(Conv::kCapacity);
  const bool done = OSKEL_TRY(decoder.decode_into(chunk));
  return DecodedRuns<Conv>(std::move(decoder), std::move(chunk), done);
}

}  // namespace oskel::columns
