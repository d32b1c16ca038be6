/*
 * Opens the value source that fits a column's variant and fills chunks from it.
 * open_column_chunk_source picks an opener, which opens the streams it needs, decodes the first
 * runs and hands both to a source. The fill methods then write runs in row order and return true
 * at the end of the rows, or false when the chunk is full and another call is needed. Plain
 * numbers and dictionary ids take the mask into the decoder, whereas deltas and direct texts
 * decode every row and apply the mask afterwards. Split columns store no value per row, just the
 * set of rows for each value.
 */
#include "oskel/columns/read/chunk/column_value_sources.h"

#include <bit>
#include <string>

#include "oskel/columns/encodings/encoded_column_error.h"
#include "oskel/columns/read/chunk/logical_column_source.h"
#include "oskel/columns/read/descriptor/column_data_error.h"
#include "oskel/columns/read/restrict/masked_runs.h"
#include "oskel/json/utf8.h"
#include "oskel/std/error_table.h"

namespace oskel::columns {

namespace {

using V = ColumnDescriptor::Variant;

// Opens the values stream and, if there is one, the presence stream. An error in opening them or
// in reading the first values surfaces here and not in a later fill.
template <class Conv>
Result<DecodedRuns<Conv>> open_decoded(const bytes::ColumnSpanHandle& span, DataStreamId values,
                                       std::optional<DataStreamId> presence, RowMask mask) {
  StreamCursor data = OSKEL_TRY(StreamCursor::open(span, values));
  std::optional<BitRunReader> present;
  if (presence) present.emplace(OSKEL_TRY(StreamCursor::open(span, *presence)));
  return fill_chunk_values_from_reader(
      ChunkValueDecoder<Conv>(std::move(data), std::move(present), std::move(mask)));
}

template <NumericKind K>
Result<BoxedRunSource> open_number(const NumericDescriptor& d, const bytes::ColumnSpanHandle& span,
                                   const RowMask& mask) {
  auto runs = OSKEL_TRY(open_decoded<DecimalValues<K>>(span, d.values, d.presence, mask));
  return BoxedRunSource(std::make_unique<NumberValueSource<K>>(std::move(runs)));
}

template <NumericKind K>
Result<BoxedRunSource> open_delta(const NumericDescriptor& d, const bytes::ColumnSpanHandle& span,
                                  const RowMask& mask) {
  // A value is the sum of the deltas up to it, so all rows are decoded whatever the mask selects:
  // with deltas 5, 2 and 1, selecting just the third row still takes all three to reach 8. The
  // source gets the real mask.
  auto runs = OSKEL_TRY(
      open_decoded<DecimalValues<K>>(span, d.values, d.presence, RowMask::all(mask.row_count())));
  return BoxedRunSource(std::make_unique<DeltaNumberValueSource<K>>(std::move(runs), mask));
}

Result<BoxedRunSource> open_dense_delta(const NumericDescriptor& d,
                                        const bytes::ColumnSpanHandle& span, const RowMask& mask) {
  // All rows are decoded here for the same reason as in open_delta.
  auto runs = OSKEL_TRY(
      open_decoded<U64Values>(span, d.values, d.presence, RowMask::all(mask.row_count())));
  return BoxedRunSource(std::make_unique<DeltaU64ValueSource>(std::move(runs), mask));
}

Result<BoxedRunSource> open_dictionary(const ColumnDescriptor& column,
                                       const bytes::ColumnSpanHandle& span, const RowMask& mask) {
  // An empty selection returns before a stream is opened or a dictionary entry is read.
  if (mask.selects_none()) return BoxedRunSource(std::make_unique<EmptyRunSource>());
  return BoxedRunSource(OSKEL_TRY(DictionaryColumn::open_value_reader(column, span, mask)));
}

Result<BoxedRunSource> open_direct(const DirectDescriptor& d, bool json,
                                   const bytes::ColumnSpanHandle& span, const RowMask& mask) {
  if (mask.selects_none()) return BoxedRunSource(std::make_unique<EmptyRunSource>());
  // Lengths are needed for unselected rows too, since a text begins where the lengths before it
  // add up to. The mask goes to the source, which steps over the texts it leaves out.
  auto lengths = OSKEL_TRY(
      open_decoded<U64Values>(span, d.lengths, d.presence, RowMask::all(mask.row_count())));
  StreamCursor text = OSKEL_TRY(StreamCursor::open(span, d.text));
  return BoxedRunSource(
      std::make_unique<TextValueSource>(std::move(lengths), std::move(text), mask, json));
}

Result<BoxedRunSource> open_split(const SplitDescriptor& d, const bytes::ColumnSpanHandle& span,
                                  const RowMask& mask) {
  // A single value fills the selected rows by itself, so no row set is read.
  if (const SplitDescriptor::Single* single = d.single())
    return BoxedRunSource(std::make_unique<MaskValueSource>(single->value.clone(), mask));
  std::vector<SplitValueSource::Part> parts;
  for (const SplitDescriptorPart& p : *d.parts()) {
    // Each part starts from the caller's mask and narrows it to its own rows. The parts must not
    // share a row: SplitValueSource fails with InterleavedCollision if they do.
    RowMask rows = mask;
    StreamCursor cursor = OSKEL_TRY(StreamCursor::open(span, p.rows));
    OSKEL_TRY(rows.and_bits(std::move(cursor)));
    parts.push_back({p.value.clone(), std::move(rows)});
  }
  if (parts.empty()) return BoxedRunSource(std::make_unique<EmptyRunSource>());
  return BoxedRunSource(std::make_unique<SplitValueSource>(std::move(parts)));
}

}  // namespace

// Holds for an empty list as well, as std::all_of does.
bool all_unowned(const std::vector<value::Value>& values) {
  return std::all_of(values.begin(), values.end(), [](const value::Value& v) {
    return v.kind() == value::Kind::Decimal || v.kind() == value::Kind::StrView;
  });
}

Error dictionary_offset_missing() {
  return column_data_error(ColumnDataError::Kind::DictionaryOffsetMissing);
}

Result<std::unique_ptr<DictionaryValueSource>> DictionaryColumn::open_value_reader(
    const ColumnDescriptor& column, const bytes::ColumnSpanHandle& span, const RowMask& mask) {
  const DictionaryDescriptor& d = *column.dictionary();
  const bool json = column.variant() == V::DictionaryAny;
  StreamCursor ids = OSKEL_TRY(StreamCursor::open(span, d.offsets));
  std::optional<BitRunReader> presence;
  if (d.presence) presence.emplace(OSKEL_TRY(StreamCursor::open(span, *d.presence)));
  std::vector<value::Value> entries;
  // The reservation is capped at 65536 entries, so a huge cardinality in the descriptor cannot by
  // itself force a huge allocation; a larger dictionary grows as its entries arrive.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(d.cardinality, 65536)));
  // The entries are all loaded before the first id is decoded, in the order they are visited. A
  // text that cannot be turned into a value fails the whole open, even if no selected row uses it.
  OSKEL_TRY(
      for_each_dictionary_entry(d, span, [&](std::uint64_t, std::string_view text) -> Result<bool> {
        entries.push_back(OSKEL_TRY(text_value(text, json)));
        return true;
      }));
  return start_value_chunks(ChunkValueDecoder<IdValues>(std::move(ids), std::move(presence), mask),
                            std::move(entries));
}

Result<std::unique_ptr<DictionaryValueSource>> DictionaryColumn::start_value_chunks(
    ChunkValueDecoder<IdValues> ids, std::vector<value::Value> entries) {
  auto runs = OSKEL_TRY(fill_chunk_values_from_reader(std::move(ids)));
  return std::make_unique<DictionaryValueSource>(std::move(runs), std::move(entries));
}

// Hands on the runs buffered at open first, then decodes the rest straight into the chunk through
// the same emitter. The order matters, because the buffered rows come before those still in the
// stream.
Result<bool> DictionaryValueSource::fill(ValueChunk& chunk) {
  DictionaryEntryRuns emit(&entries_, unowned_);
  while (ids_.buffered()) {
    if (!chunk.has_capacity()) return false;
    auto run = ids_.take();
    // There was room just before the call, so a result of 0 means failure and not a full chunk.
    if (emit(chunk, run.start_row, run.row_count, run.item) == 0) return fail(emit.failure());
  }
  return ids_.decode_rest_into(chunk, emit);
}

// Emits one text for each row of a run of equal lengths and returns how many rows it wrote,
// limited by the chunk's room: a run of 10 rows with room for 4 returns 4, and the text cursor
// then stands at the fifth text.
inline std::uint64_t EveryRowTexts::operator()(ValueChunk& chunk, std::uint64_t start,
                                               std::uint64_t count, std::uint64_t length) {
  const std::uint64_t n = std::min(count, chunk.room());
  for (std::uint64_t j = 0; j < n; ++j) {
    auto bytes = text->take(length);
    if (!bytes) return failed(std::move(bytes).error());
    const std::string_view t(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (json) {
      auto parsed = text_value(t, true);
      if (!parsed) return failed(std::move(parsed).error());
      chunk.push(start + j, 1, std::move(*parsed));
    } else {
      // Text that is not JSON is checked as UTF-8 before a string value is made of it.
      if (auto e = json::validate_utf8(t)) return failed(json::utf8_error_value(*e));
      chunk.push_made(start + j, 1, [&] { return value::Value::str_view(t, true); });
    }
  }
  return n;
}

Result<bool> TextValueSource::fill(ValueChunk& chunk) {
  while (chunk.has_capacity()) {
    // Every row selected and the first chunk's lengths used up: the rest are decoded straight
    // into the chunk.
    if (mask_.kind() == RowMask::Kind::All && !lengths_.buffered()) {
      EveryRowTexts emit(&text_, json_);
      return lengths_.decode_rest_into(chunk, emit);
    }
    // No selected row is left: the remaining texts need not be stepped over.
    if (mask_.kind() == RowMask::Kind::Partial && traversal_.exhausted()) return true;
    if (!OSKEL_TRY(lengths_.ready())) return true;
    auto& run = lengths_.peek();
    // Row and length are copied out before the run is shortened or taken. Rows leave a run one at
    // a time: start 3 with count 4 becomes start 4 with count 3.
    const std::uint64_t row = run.start_row;
    const std::uint64_t length = run.item;
    if (run.row_count == 1) {
      (void)lengths_.take();
    } else {
      ++run.start_row;
      --run.row_count;
    }
    // The bytes are taken even when the mask leaves the row out, as the next text begins right
    // after them. Only selected texts go on to text_value.
    const std::span<const std::uint8_t> bytes = OSKEL_TRY(text_.take(length));
    if (!mask_.contains_in_order(traversal_, row)) continue;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    chunk.push(row, 1, OSKEL_TRY(text_value(text, json_)));
  }
  return false;
}

// Loads the next range into the ahead fields but leaves has_ahead_ to the caller, which decides
// whether the range is joined or kept.
bool MaskStretches::pull() {
  const std::optional<RowRange> next = ranges_->next();
  if (!next) return false;
  ahead_start_ = next->start;
  ahead_end_ = next->end;
  return true;
}

// Yields the next stretch of selected rows, joining ranges that touch: 0 to 3 and 3 to 8 come out
// as 0 to 8, while a following 10 to 12 is kept ahead for the next call. When it returns false,
// start and end are unchanged.
bool MaskStretches::next(std::uint64_t& start, std::uint64_t& end) {
  const std::uint64_t len = mask_.row_count();
  switch (mask_.kind()) {
    case RowMask::Kind::Empty: done_ = true; return false;
    case RowMask::Kind::All:
      if (done_ || len == 0) {
        done_ = true;
        return false;
      }
      done_ = true;
      start = 0;
      end = len;
      return true;
    case RowMask::Kind::Partial: break;
  }
  if (!has_ahead_) {
    if (done_ || !pull()) {
      done_ = true;
      return false;
    }
  }
  std::uint64_t s = ahead_start_;
  std::uint64_t e = ahead_end_;
  has_ahead_ = false;
  while (!done_) {
    if (!pull()) {
      done_ = true;
    } else if (ahead_start_ == e) {
      e = ahead_end_;
    } else {
      has_ahead_ = true;
      break;
    }
  }
  // Ranges may reach past the row count. With 100 rows, 90 to 120 is cut to 90 to 100, and a
  // stretch starting at 100 or later ends the walk.
  if (s >= len) {
    has_ahead_ = false;
    done_ = true;
    return false;
  }
  start = s;
  end = std::min(e, len);
  return true;
}

Result<bool> MaskValueSource::fill(ValueChunk& chunk) {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  while (chunk.has_capacity()) {
    if (!stretches_.next(start, end)) return true;
    chunk.push_made(start, end - start, [&] { return copy_value(value_); });
  }
  // The chunk can fill up with the very last stretch, so whether more follow is asked separately.
  return stretches_.finished();
}

// Chooses between two ways to merge the parts. From 2 to kMaxWordParts parts whose masks are all
// Partial are compared as bitmaps, 64 rows at a time; otherwise each part gets a cursor over its
// stretches. Whether walk_ is set tells fill which way was chosen.
SplitValueSource::SplitValueSource(std::vector<Part> parts) {
  parts_.reserve(parts.size());
  bool words = parts.size() >= 2 && parts.size() <= kMaxWordParts;
  for (const Part& p : parts) words = words && p.rows.kind() == RowMask::Kind::Partial;
  if (words) {
    WordWalk w;
    w.row_count = parts.front().rows.row_count();
    for (const Part& p : parts) w.masks.push_back(p.rows);
    w.parts.resize(parts.size());
    // The sets are looked up in the walk's own masks, because the masks in parts are moved away
    // below.
    for (std::size_t i = 0; i < w.parts.size(); ++i) w.parts[i].set = w.masks[i].bins();
    walk_.emplace(std::move(w));
  }
  for (Part& p : parts) {
    parts_.push_back(Cursor{std::move(p.value), MaskStretches(std::move(p.rows))});
    Cursor& c = parts_.back();
    // Only the cursor walk needs a first stretch loaded; the word walk leaves the stretches
    // unread.
    if (!walk_) c.live = c.stretches.next(c.start, c.end);
  }
}

namespace {
// Shared by the parts that have no rows in the current block, so fill_words can read words from
// every part without a check.
constexpr std::uint64_t kNoWords[kBitmapWords] = {};
}  // namespace

// Moves to the lowest block in which some part still has a store, which skips blocks empty in all
// parts. Afterwards each part's words point at its bitmap, at its list expanded into one, or at
// kNoWords. Returns false when no store is left or the block begins at or past the row count.
bool SplitValueSource::enter_next_block() {
  WordWalk& w = *walk_;
  bool any = false;
  std::uint64_t high = 0;
  for (const WordPart& p : w.parts) {
    const auto& stores = p.set->stores();
    if (p.store >= stores.size()) continue;
    if (!any || stores[p.store].high < high) high = stores[p.store].high;
    any = true;
  }
  if (!any || high >= w.row_count) return false;
  w.high = high;
  for (WordPart& p : w.parts) {
    const auto& stores = p.set->stores();
    if (p.store >= stores.size() || stores[p.store].high != high) {
      p.words = kNoWords;
      continue;
    }
    const BinSetStore& s = stores[p.store];
    if (s.is_bitmap()) {
      p.words = s.words.data();
      continue;
    }
    p.expanded.assign(kBitmapWords, 0);
    // A low value of 130 sets bit 2 of word 2, as 130 is 2 * 64 + 2.
    for (const std::uint16_t low : s.list) p.expanded[low >> 6] |= std::uint64_t{1} << (low & 63);
    p.words = p.expanded.data();
  }
  w.word = 0;
  w.bit = 0;
  w.in_block = true;
  return true;
}

// Advances just the parts that had a store in this block; the others already stand at a later
// block or at their end. It relies on w.high still naming the block being left.
void SplitValueSource::leave_block() {
  WordWalk& w = *walk_;
  for (WordPart& p : w.parts) {
    const auto& stores = p.set->stores();
    if (p.store < stores.size() && stores[p.store].high == w.high) ++p.store;
  }
  w.in_block = false;
}

// Walks the parts' words and hands on their stretches in row order. N is the part count if fixed
// at compile time, or 0 to use the size of w.parts. The latest stretch is held back as pending,
// since it may continue in the next word or block, and is handed on when another one starts or the
// walk ends.
template <std::size_t N>
Result<bool> SplitValueSource::fill_words(ValueChunk& chunk) {
  WordWalk& w = *walk_;
  // The walk's position and the stretch not yet handed on live in locals while the chunk is
  // filled (its writes would otherwise make every use read them back from memory).
  bool pending = w.pending;
  std::size_t pending_part = w.pending_part;
  std::uint64_t pending_start = w.pending_start;
  std::uint64_t pending_end = w.pending_end;
  const std::uint64_t row_count = w.row_count;
  const std::size_t n = N != 0 ? N : w.parts.size();
  const value::Value* values[kMaxWordParts];
  for (std::size_t p = 0; p < n; ++p) values[p] = &parts_[p].value;
  std::uint64_t bits[N != 0 ? N : kMaxWordParts];
  // Every return below goes through save, or the next call would resume from a stale position and
  // lose or repeat the pending stretch. The fields word, in_block and done are written to w
  // directly.
  const auto save = [&](unsigned bit) {
    w.bit = bit;
    w.pending = pending;
    w.pending_part = pending_part;
    w.pending_start = pending_start;
    w.pending_end = pending_end;
  };
  ValueChunk::Appender out(chunk);
  const auto hand_on = [&] {
    const value::Value& v = *values[pending_part];
    out.push_made(pending_start, pending_end - pending_start, [&] { return copy_value(v); });
  };
  // Whether part `p` holds bit `at` of the current word (two parts: without an indexed load,
  // which would keep the word's bits in memory).
  const auto holds = [&](std::size_t p, unsigned at) {
    if constexpr (N == 2) return (((p == 0 ? bits[0] : bits[1]) >> at) & 1) != 0;
    return ((bits[p] >> at) & 1) != 0;
  };
  while (!w.done) {
    if (!w.in_block && !enter_next_block()) {
      w.done = true;
      break;
    }
    const std::uint64_t high = w.high;
    unsigned bit = w.bit;
    for (std::size_t word = w.word; word < kBitmapWords; ++word, bit = 0) {
      const std::uint64_t base = high + word * 64;
      // Rows from the row count on end the walk once this word's stretches before them are
      // handed on.
      const std::uint64_t keep = base >= row_count ? 0
                                 : row_count - base >= 64
                                     ? ~std::uint64_t{0}
                                     : (std::uint64_t{1} << (row_count - base)) - 1;
      // Each part's stretches in the word as the bits where they start and where they end (the
      // last bit of the word ends any stretch reaching it): parts never share a row, so the
      // i-th start and the i-th end of all parts together bound the i-th stretch.
      std::uint64_t any = 0;
      std::uint64_t overlap = 0;
      std::uint64_t starts = 0;
      std::uint64_t ends = 0;
      for (std::size_t p = 0; p < n; ++p) {
        // any holds the bits of the parts before this one, so a bit it shares with b is a row
        // claimed twice.
        const std::uint64_t b = w.parts[p].words[word];
        overlap |= any & b;
        any |= b;
        const std::uint64_t k = b & keep;
        bits[p] = k;
        // Bits 2, 3, 5 and 6 set in k give starts at 2 and 5 and ends at 3 and 6.
        starts |= k & ~(k << 1);
        ends |= k & ~(k >> 1);
      }
      if (overlap != 0) {
        w.word = word;
        save(0);
        return fail(ColumnSourceError::make(ColumnSourceError::Kind::InterleavedCollision));
      }
      if (any == 0) continue;
      // A stretch held back at bit 0 needs no masking: either the pending stretch ended earlier or
      // another part owns the new one, so the join below does not apply and the word is scanned
      // from its beginning.
      if (bit != 0) {
        // Resuming inside the word, at the stretch the full chunk held back.
        starts &= ~std::uint64_t{0} << bit;
        ends &= ~std::uint64_t{0} << bit;
      } else if (pending && pending_end == base && holds(pending_part, 0)) {
        // The stretch not yet handed on continues into this word up to its first end.
        pending_end = base + static_cast<unsigned>(__builtin_ctzll(ends)) + 1;
        // Pending 60 to 64 and bits 0 to 2 of the same part at base 64 give 60 to 67. The joined
        // start and end are both removed, so that the remaining ones still pair up.
        starts &= ~std::uint64_t{1};
        ends &= ends - 1;
      }
      // A bit outside keep is a row at or past the row count. Rows only rise from here, so nothing
      // after this word could be handed on.
      const bool beyond = (any & ~keep) != 0;
      // The part holding bit `at`, which starts a stretch.
      const auto owner_of = [&](unsigned at) {
        std::size_t owner = 0;
        if constexpr (N == 2) {
          // One of the two parts holds the bit: if bits[0] has it, 1 ^ 1 gives part 0; if not, 0 ^
          // 1 gives part 1.
          owner = ((bits[0] >> at) & 1) ^ 1;
        } else {
          while (!holds(owner, at)) ++owner;
        }
        return owner;
      };
      // The next stretch becomes the one not yet handed on.
      const auto take_next = [&](unsigned at) {
        pending_part = owner_of(at);
        pending_start = base + at;
        pending_end = base + static_cast<unsigned>(__builtin_ctzll(ends)) + 1;
        // Clearing the lowest bit of both keeps the next start paired with its own end.
        starts &= starts - 1;
        ends &= ends - 1;
      };
      // The first stretch merely becomes pending and takes no room in the chunk.
      if (!pending && starts != 0) {
        take_next(static_cast<unsigned>(__builtin_ctzll(starts)));
        pending = true;
      }
      while (starts != 0) {
        const unsigned at = static_cast<unsigned>(__builtin_ctzll(starts));
        if (!out.has_capacity()) {
          w.word = word;
          save(at);  // this stretch again, once the chunk was drained
          return false;
        }
        hand_on();
        take_next(at);
      }
      if (beyond) {
        w.done = true;
        break;
      }
    }
    if (w.done) break;
    leave_block();
  }
  // The last stretch is still pending when the walk ends. If the chunk is full, done stays set, so
  // the next call skips the loop and comes straight here.
  if (pending) {
    if (!out.has_capacity()) {
      save(0);
      return false;
    }
    hand_on();
    pending = false;
  }
  save(0);
  return true;
}

Result<bool> SplitValueSource::fill(ValueChunk& chunk) {
  if (walk_) return walk_->parts.size() == 2 ? fill_words<2>(chunk) : fill_words<0>(chunk);
  while (chunk.has_capacity()) {
    Cursor* first = nullptr;
    // Takes the live stretch that starts first and checks the others against it: 0 to 5 collides
    // with 3 to 9 but not with 5 to 9. Two equal starts are caught too, since the other start lies
    // below first->end.
    for (Cursor& c : parts_)
      if (c.live && (first == nullptr || c.start < first->start)) first = &c;
    if (first == nullptr) return true;
    for (const Cursor& c : parts_)
      if (&c != first && c.live && c.start < first->end)
        return fail(ColumnSourceError::make(ColumnSourceError::Kind::InterleavedCollision));
    chunk.push_made(first->start, first->end - first->start,
                    [&] { return copy_value(first->value); });
    first->live = first->stretches.next(first->start, first->end);
  }
  // The chunk may have filled up with the last stretch of all, so false is returned only while
  // some part still has one.
  for (const Cursor& c : parts_)
    if (c.live) return false;
  return true;
}

// The variant decides which descriptor accessor is dereferenced, so each case must pair a variant
// with the accessor that belongs to it.
Result<BoxedRunSource> open_column_chunk_source(const ColumnDescriptor& column,
                                                ColumnSpanReadContext& context,
                                                const RowMask& mask) {
  const bytes::ColumnSpanHandle& span = context.span();
  switch (column.variant()) {
    case V::UnsignedInteger:
      return open_number<NumericKind::Unsigned>(*column.numeric(), span, mask);
    case V::SignedInteger: return open_number<NumericKind::Signed>(*column.numeric(), span, mask);
    case V::SignedDecimal: return open_number<NumericKind::Decimal>(*column.numeric(), span, mask);
    case V::DeltaUnsignedInteger:
      return open_delta<NumericKind::Unsigned>(*column.numeric(), span, mask);
    case V::DenseDeltaUnsignedInteger: return open_dense_delta(*column.numeric(), span, mask);
    case V::DeltaSignedInteger:
      return open_delta<NumericKind::Signed>(*column.numeric(), span, mask);
    case V::DeltaSignedDecimal:
      return open_delta<NumericKind::Decimal>(*column.numeric(), span, mask);
    case V::DictionaryString:
    case V::DictionaryAny: return open_dictionary(column, span, mask);
    // The flag says whether the stored texts are parsed as JSON values (DirectAny) or taken as
    // plain strings (DirectString).
    case V::DirectString: return open_direct(*column.direct(), false, span, mask);
    case V::DirectAny: return open_direct(*column.direct(), true, span, mask);
    case V::Split: return open_split(*column.split(), span, mask);
  }
  // Reached only with a variant value outside the cases above, which gives a source without runs.
  return BoxedRunSource(std::make_unique<EmptyRunSource>());
}

}  // namespace oskel::columns
