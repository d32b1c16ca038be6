/*
 * Decodes a run-length encoded stream of bit bytes, eight rows to a byte with the lowest bit
 * first, either row by row or in bulk. The readers pull runs on demand through next_repeat and
 * share one state: the current run, the bytes left in it, a row position, and the last byte taken,
 * which stays readable after its run is dropped. The bulk path walks whole runs, rejects bits set
 * at or past the row count, and feeds builders that produce a bin set or combine the stream with a
 * row mask. The incremental readers know no row count and make no such check.
 */
#include "oskel/columns/read/rle/bit_stream.h"

#include <bit>

#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/mask/bin_set_builder.h"
#include "oskel/columns/read/rle/rle_error.h"
#include "oskel/columns/read/rle/rle_run.h"

namespace oskel::columns {

namespace {

unsigned low_zero(unsigned bits) { return static_cast<unsigned>(std::countr_zero(bits)); }

// Whether a run of bit bytes starting at `first_row` sets a bit at or past `row_count`.
bool sets_bits_past(const RleRun& run, std::uint64_t first_row, std::uint64_t row_count) {
  const std::uint64_t covered = 8 * std::uint64_t{run.count};
  if (first_row + covered <= row_count) return false;
  // The guard on keep matters twice: a byte that ends within the rows has no excess bits, and a
  // large keep would be an invalid shift. With row_count 10 and row 8, keep is 2, so 0x03 passes
  // and 0x04 does not.
  auto byte_past = [row_count](std::uint64_t row, std::uint8_t b) {
    if (row >= row_count) return b != 0;
    const std::uint64_t keep = row_count - row;
    return keep < 8 && (b >> keep) != 0;
  };
  // Testing the last repetition is enough, because the same byte placed at lower rows cannot reach
  // further.
  if (run.is_repeat()) {
    if (run.width == 0 || run.payload[0] == 0) return false;
    return byte_past(first_row + covered - 8, run.payload[0]);
  }
  // Bytes that lie wholly below row_count are skipped. From row 0 with row_count 10 the scan
  // begins at byte 1, the one that straddles the end.
  const std::uint64_t from = first_row >= row_count ? 0 : (row_count - first_row) / 8;
  for (std::uint64_t j = from; j < run.count; ++j)
    if (byte_past(first_row + 8 * j, run.payload[j])) return true;
  return false;
}

// Walks the runs of a bit stream as column read errors, handing each (first row, run) to `f`
// until it answers false.
template <class F>
Result<void> walk_bit_stream(StreamCursor& cursor, std::uint64_t row_count, F&& f) {
  std::uint64_t bytes = 0;
  while (!cursor.at_end()) {
    auto header = read_rle_run_header(cursor);
    if (!header)
      return fail(ColumnReadError::rle_decode(RleError::incomplete_header(1)).to_error());
    RleRun run = *header;
    // A repeat may have width 0, which stands for zero bytes without a payload; singles must be
    // exactly one byte wide. Checking this first lets the byte count alone give the size of a
    // singles payload.
    if ((run.is_repeat() && run.width > 1) || (!run.is_repeat() && run.width != 1))
      return fail(ColumnReadError::unexpected_data_format().to_error());
    auto payload = cursor.take(run.is_repeat() ? run.width : std::uint64_t{run.count});
    if (!payload) return fail(ColumnReadError::out_of_range().to_error());
    run.payload = *payload;
    const std::uint64_t first_row = 8 * bytes;
    if (sets_bits_past(run, first_row, row_count))
      return fail(ColumnReadError::out_of_range_of(row_count).to_error());
    // A false answer ends the walk with success, so later runs are neither decoded nor validated.
    if (!f(first_row, run)) return {};
    bytes += run.count;
  }
  return {};
}

}  // namespace

// Loads a run only when none is pending. At the end of the stream run_ stays None, which callers
// take as the end signal.
Result<void> BitReader::next_repeat() {
  if (run_ != RunKind::None || cursor_.at_end()) return {};
  const RleRun header = OSKEL_TRY(read_rle_run_header(cursor_));
  if ((header.is_repeat() && header.width > 1) || (!header.is_repeat() && header.width != 1))
    return fail(RleError::unsupported_value_width(header.width).to_error());
  const auto payload =
      OSKEL_TRY(cursor_.take(header.is_repeat() ? header.width : std::uint64_t{header.count}));
  left_ = header.count;
  if (!header.is_repeat()) {
    payload_ = payload.data();
    run_ = RunKind::Singles;
    return {};
  }
  if (header.width == 1 && payload.size() != 1)
    return fail(BitStreamError::make(BitStreamError::Kind::UnexpectedRepeatValue).to_error());
  repeat_byte_ = header.width == 0 ? 0 : payload[0];
  run_ = RunKind::Repeat;
  return {};
}

// Returns the next set row at or after position_ without consuming it; the caller must move
// position_ past the result.
Result<std::optional<std::uint64_t>> BitReader::find_set() {
  // A position inside a byte means byte_ still holds that byte. At position 10 with byte_
  // 0b00110000, the shift by 2 leaves 0b1100, whose lowest set bit gives row 12.
  if ((position_ & 7) != 0) {
    const unsigned bits = static_cast<unsigned>(byte_) >> (position_ & 7);
    if (bits != 0) return position_ + low_zero(bits);
    position_ = (position_ | 7) + 1;
  }
  for (;;) {
    OSKEL_TRY(next_repeat());
    switch (run_) {
      case RunKind::None: return std::optional<std::uint64_t>();
      case RunKind::Singles:
        while (left_ != 0 && *payload_ == 0) {
          ++payload_;
          --left_;
          position_ += 8;
        }
        if (left_ == 0) {
          run_ = RunKind::None;
          continue;
        }
        byte_ = *payload_++;
        // The run can be dropped with its last byte only partly examined, since byte_ keeps the
        // remaining bits for the next call.
        if (--left_ == 0) run_ = RunKind::None;
        return position_ + low_zero(byte_);
      case RunKind::Repeat:
        if (repeat_byte_ == 0) {
          position_ += 8 * left_;
          run_ = RunKind::None;
          continue;
        }
        byte_ = repeat_byte_;
        if (--left_ == 0) run_ = RunKind::None;
        return position_ + low_zero(byte_);
    }
  }
}

// Finds the first clear row after `from`, which must be a set row in the byte held by byte_. If
// the stream ends first, the result is the end position with bit 63 set as a flag.
Result<std::uint64_t> BitReader::find_clear(std::uint64_t from) {
  std::uint64_t pos = from + 1;
  if ((pos & 7) != 0) {
    // The mask removes the high ones made by inverting a wider integer; without it a full byte
    // would seem to have a clear bit at index 8.
    const unsigned clear = (~static_cast<unsigned>(byte_) & 0xFFu) >> (pos & 7);
    if (clear != 0) return pos + low_zero(clear);
    pos = (pos | 7) + 1;
  }
  position_ = pos;
  for (;;) {
    OSKEL_TRY(next_repeat());
    switch (run_) {
      case RunKind::None: return position_ | (std::uint64_t{1} << 63);  // end of stream
      case RunKind::Singles:
        while (left_ != 0 && *payload_ == 0xFF) {
          ++payload_;
          --left_;
          position_ += 8;
        }
        if (left_ == 0) {
          run_ = RunKind::None;
          continue;
        }
        byte_ = *payload_++;
        if (--left_ == 0) run_ = RunKind::None;
        return position_ + low_zero(~static_cast<unsigned>(byte_) & 0xFFu);
      case RunKind::Repeat:
        if (repeat_byte_ == 0xFF) {
          position_ += 8 * left_;
          run_ = RunKind::None;
          continue;
        }
        byte_ = repeat_byte_;
        if (--left_ == 0) run_ = RunKind::None;
        return position_ + low_zero(~static_cast<unsigned>(byte_) & 0xFFu);
    }
  }
}

// Yields half-open ranges of set rows. A range can span several runs, because find_clear loads
// further runs while the bytes are all ones.
Result<std::optional<RowRange>> BitRunReader::next() {
  const std::optional<std::uint64_t> start = OSKEL_TRY(find_set());
  if (!start) return std::optional<RowRange>();
  const std::uint64_t found = OSKEL_TRY(find_clear(*start));
  constexpr std::uint64_t kAtEnd = std::uint64_t{1} << 63;
  if ((found & kAtEnd) != 0) {
    // Here position_ is a multiple of 8, so the next call looks for a new run, finds none and
    // reports the end.
    position_ = found & ~kAtEnd;
    return std::optional<RowRange>(RowRange{*start, position_});
  }
  position_ = found + 1;  // known to be clear
  return std::optional<RowRange>(RowRange{*start, found});
}

Result<std::optional<std::uint64_t>> BitIndexReader::next() {
  const std::optional<std::uint64_t> at = OSKEL_TRY(find_set());
  if (at) position_ = *at + 1;
  return at;
}

// Moves just past the n-th set bit from the current position, and fails if fewer than n remain.
Result<void> BitIndexReader::advance(std::uint64_t n) {
  if (n == 0) return {};
  // The n-th set bit (1-based) of a byte that holds at least n of them.
  auto nth_bit = [](unsigned bits, std::uint64_t nth) {
    // Each step clears the lowest set bit. For 0b10110 and nth 2, one step leaves 0b10100, giving
    // index 2.
    for (std::uint64_t i = 1; i < nth; ++i) bits &= bits - 1;
    return low_zero(bits);
  };
  if ((position_ & 7) != 0) {
    // Shifting down and back up clears the consumed bits while keeping the others at their index
    // within the byte.
    const unsigned bits = (static_cast<unsigned>(byte_) >> (position_ & 7)) << (position_ & 7);
    const auto ones = static_cast<std::uint64_t>(std::popcount(bits));
    if (ones >= n) {
      position_ = (position_ & ~std::uint64_t{7}) + nth_bit(bits, n) + 1;
      return {};
    }
    n -= ones;
    position_ = (position_ | 7) + 1;
  }
  for (;;) {
    OSKEL_TRY(next_repeat());
    switch (run_) {
      case RunKind::None:
        return fail(BitStreamError::make(BitStreamError::Kind::AdvancedPastEnd).to_error());
      case RunKind::Singles:
        while (left_ != 0) {
          const std::uint8_t b = *payload_++;
          --left_;
          const auto ones = static_cast<std::uint64_t>(std::popcount(b));
          if (ones >= n) {
            byte_ = b;
            if (left_ == 0) run_ = RunKind::None;
            position_ += nth_bit(b, n) + 1;
            return {};
          }
          n -= ones;
          position_ += 8;
        }
        run_ = RunKind::None;
        break;
      case RunKind::Repeat: {
        const auto per = static_cast<std::uint64_t>(std::popcount(repeat_byte_));
        // A zero repeat byte also takes this branch, since n is at least 1 here, so the division
        // below never sees per equal to 0.
        if (per * left_ < n) {
          n -= per * left_;
          position_ += 8 * left_;
          run_ = RunKind::None;
          break;
        }
        // Subtracting one keeps an exact multiple inside its last byte. With 3 bits per byte, n of
        // 6 passes one byte and seeks the third bit of the next; n of 7 passes two and seeks the
        // first.
        const std::uint64_t whole = (n - 1) / per;  // bytes passed before the target byte
        position_ += 8 * whole;
        left_ -= whole;
        n -= whole * per;
        byte_ = repeat_byte_;
        if (--left_ == 0) run_ = RunKind::None;
        position_ += nth_bit(byte_, n) + 1;
        return {};
      }
    }
  }
}

Result<BinSet> read_bits_into_bin_set(StreamCursor cursor, std::uint64_t row_count) {
  BinSetBuilder builder;
  OSKEL_TRY(walk_bit_stream(cursor, row_count, [&](std::uint64_t row, const RleRun& run) {
    if (!run.is_repeat()) {
      builder.push_bit_bytes(row, run.payload);
    } else if (run.width == 1) {
      // Zero-width repeats push nothing, so their rows are simply absent from the set.
      builder.push_repeated_bit_byte(row, run.payload[0], run.count);
    }
    return true;
  }));
  return std::move(builder).finish();
}

// An empty mask returns without reading the stream, so malformed input goes unreported then. A
// full mask takes the stream's bits as its result.
Result<void> RowMask::and_bits(StreamCursor cursor) {
  if (selects_none()) return {};
  if (selects_all()) {
    BinSet bins = OSKEL_TRY(read_bits_into_bin_set(std::move(cursor), row_count_));
    *this = from_bin_set(std::move(bins), row_count_);
    return {};
  }
  BinSetIntersectionBuilder builder(OSKEL_TRY(into_partial_bins()));
  OSKEL_TRY(walk_bit_stream(cursor, row_count_, [&](std::uint64_t row, const RleRun& run) {
    // Anything other than Continue from the builder stops the walk early, leaving the rest of the
    // stream unchecked.
    if (!run.is_repeat()) return builder.and_bit_bytes(row, run.payload) == BinSetFeed::Continue;
    if (run.width == 1)
      return builder.and_repeated_bit_byte(row, run.payload[0], run.count) == BinSetFeed::Continue;
    // Rows of a zero-width repeat are not fed to the builder, so the intersection relies on unfed
    // rows being dropped.
    return true;
  }));
  *this = from_bin_set(std::move(builder).finish(), row_count_);
  return {};
}

// Mirrors and_bits with the shortcuts swapped: a full mask returns without reading the stream, and
// an empty one becomes the stream's bits.
Result<void> RowMask::or_bits(StreamCursor cursor) {
  if (selects_all()) return {};
  if (selects_none()) {
    BinSet bins = OSKEL_TRY(read_bits_into_bin_set(std::move(cursor), row_count_));
    *this = from_bin_set(std::move(bins), row_count_);
    return {};
  }
  BinSetUnionBuilder builder(OSKEL_TRY(into_partial_bins()));
  OSKEL_TRY(walk_bit_stream(cursor, row_count_, [&](std::uint64_t row, const RleRun& run) {
    if (!run.is_repeat()) {
      builder.or_bit_bytes(row, run.payload);
    } else if (run.width == 1) {
      builder.or_repeated_bit_byte(row, run.payload[0], run.count);
    }
    // A union never stops early, so the whole stream is decoded and validated.
    return true;
  }));
  *this = from_bin_set(std::move(builder).finish(), row_count_);
  return {};
}

}  // namespace oskel::columns
