/*
 * Gathers records into one buffer per JSON path, plus the sequence and timestamp of each row
 * stored as differences. `add_record` pushes the keys and then walks the document's tape down to
 * its leaves, each of which goes into its path's column at row `rows_`; callers may instead add
 * key rows first and fill them with `add_value` or `add_column`. A record that fails midway
 * poisons the builder, and adding or finishing then returns an error. `finish` passes everything
 * to `RecordColumns`, which encodes a user column only when `next` reaches it, and
 * `write_record_columns` drains that into a span.
 */
#include "oskel/columns/write/record_columns_builder.h"

#include <algorithm>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <boost/container/small_vector.hpp>

#include "oskel/json/unescape.h"
#include "oskel/json/utf8.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/random.h"

namespace oskel::columns {

namespace {

using json::JsonTapeKind;

// Subtracts the smaller from the larger and carries the sign apart, so the unsigned arithmetic
// cannot wrap: 7 after 10 gives magnitude 3 with the sign set.
Decimal signed_difference(std::uint64_t value, std::uint64_t last) {
  return value >= last ? Decimal::from_u64(value - last)
                       : Decimal::from_u64_parts(last - value, 0, true);
}

}  // namespace

// ---- sequences ----

void SequenceBuffer::note_step(bool same, bool up) {
  // An equal step only ends strictness and leaves the direction alone: 5, 5, 8 is weakly
  // increasing. A step against the direction taken ends monotonicity for good, as the down step of
  // 5, 8, 6 does.
  if (same) {
    strictly_ = false;
  } else if (up) {
    if (direction_ == 2)
      monotonic_ = false;
    else
      direction_ = 1;
  } else {
    if (direction_ == 1)
      monotonic_ = false;
    else
      direction_ = 2;
  }
}

// The first value is stored whole and later ones as differences, so 10, 7, 12 becomes 10, -3, 5.
// The bounds are kept from the values themselves, as they can't be read off the differences.
void SequenceBuffer::push(std::uint64_t value) {
  if (!started_) {
    started_ = true;
    values_.push_u64(value);
    minimum_ = maximum_ = last_ = value;
    return;
  }
  note_step(value == last_, value > last_);
  values_.push(signed_difference(value, last_));
  minimum_ = std::min(minimum_, value);
  maximum_ = std::max(maximum_, value);
  last_ = value;
}

// Leaves the same state as `push` for each value, but handles a stretch of equal steps at once.
// After a last value of 4, the values 5, 6, 7, 10 become three copies of 1 and then a 3.
void SequenceBuffer::push_all(std::span<const std::uint64_t> values) {
  std::size_t i = 0;
  if (!started_ && !values.empty()) push(values[i++]);
  while (i < values.size()) {
    // The stretch of rows whose difference from the row before is this one's.
    const bool up = values[i] >= last_;
    const std::uint64_t step = up ? values[i] - last_ : last_ - values[i];
    std::size_t j = i + 1;
    while (j < values.size()) {
      const std::uint64_t before = values[j - 1];
      const bool next_up = values[j] >= before;
      // Both direction and size must match, since 3 up and 3 down have the same size.
      if (next_up != up || (next_up ? values[j] - before : before - values[j]) != step) break;
      ++j;
    }
    // One note stands for the whole stretch: repeating the same step would change none of the
    // flags further.
    note_step(step == 0, up);
    values_.push_repeated(signed_difference(values[i], last_), j - i);
    // The stretch moves one way: its bounds are its ends.
    minimum_ = std::min({minimum_, values[i], values[j - 1]});
    maximum_ = std::max({maximum_, values[i], values[j - 1]});
    last_ = values[j - 1];
    i = j;
  }
}

Monotonicity SequenceBuffer::monotonicity() const {
  return monotonicity_of(monotonic_, strictly_, direction_);
}

// ---- path hashing ----

std::size_t RecordColumnsBuilder::PathHash::operator()(
    std::span<const std::string_view> path) const noexcept {
  // Each name's hash seeds the next, so the order of names matters. This overload and the one for
  // `UserColumnPath` must give equal results for equal names, because paths stored as strings are
  // looked up by views.
  std::uint64_t h = seed ^ path.size();
  for (std::string_view s : path) h = XXH3_64bits_withSeed(s.data(), s.size(), h) ^ s.size();
  return static_cast<std::size_t>(h);
}

std::size_t RecordColumnsBuilder::PathHash::operator()(const UserColumnPath& path) const noexcept {
  std::uint64_t h = seed ^ path.size();
  for (const std::string& s : path) h = XXH3_64bits_withSeed(s.data(), s.size(), h) ^ s.size();
  return static_cast<std::size_t>(h);
}

// Lets a path of views be compared with a stored one without building strings for it.
bool RecordColumnsBuilder::PathEqual::operator()(std::span<const std::string_view> a,
                                                 const UserColumnPath& b) const noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// ---- builder ----

RecordColumnsBuilder::RecordColumnsBuilder() : index_(0, PathHash{platform::random_u64()}) {}

// Null when no column exists at that path.
const ColumnBuffer* RecordColumnsBuilder::column(std::span<const std::string_view> path) const {
  auto it = index_.find(path);
  return it == index_.end() ? nullptr : &columns_[it->second].second;
}

// Callers must have refused a timestamp below the last one, as the unsigned difference would wrap.
// 100, 103, 103 is stored as 100, 3, 0. `rows_` is left to the caller, because `add_record` still
// needs it as the index of the row in progress.
void RecordColumnsBuilder::push_keys(std::uint64_t sequence, std::uint64_t timestamp) {
  if (!timestamps_) {
    timestamps_.emplace();
    timestamps_->push_u64(timestamp);
    first_timestamp_ = timestamp;
  } else {
    timestamps_->push_u64(timestamp - last_timestamp_);
  }
  last_timestamp_ = timestamp;
  sequences_.push(sequence);
}

// Adds a row with no values yet. A refused timestamp changes nothing and does not poison the
// builder; an equal one is accepted.
Result<void> RecordColumnsBuilder::add_keys(std::uint64_t sequence, std::uint64_t timestamp) {
  if (poisoned_) return fail(RecordColumnsError::poisoned().to_error());
  if (timestamps_ && timestamp < last_timestamp_)
    return fail(RecordColumnsError::timestamp_out_of_order(timestamp, last_timestamp_).to_error());
  push_keys(sequence, timestamp);
  ++rows_;
  return {};
}

Result<void> RecordColumnsBuilder::add_key_rows(std::span<const std::uint64_t> sequences,
                                                std::span<const std::uint64_t> timestamps) {
  if (poisoned_) return fail(RecordColumnsError::poisoned().to_error());
  if (sequences.size() != timestamps.size()) panic("one sequence per timestamp");
  // Rows up to the first one out of order go in, as one by one.
  std::size_t n = 0;
  std::uint64_t last = last_timestamp_;
  for (; n < timestamps.size(); ++n) {
    // The very first timestamp has none before it to be compared with.
    if ((timestamps_ || n != 0) && timestamps[n] < last) break;
    last = timestamps[n];
  }
  std::size_t i = 0;
  // The first row goes through `push_keys`, which creates the timestamp buffer and stores the
  // whole value instead of a difference.
  if (n != 0 && !timestamps_) {
    push_keys(sequences[0], timestamps[0]);
    ++rows_;
    i = 1;
  }
  sequences_.push_all(sequences.subspan(i, n - i));
  while (i < n) {
    // Timestamps are grouped by equal steps as the sequences are: 100, 105, 110, 111 becomes 100,
    // two copies of 5, and 1. No difference wraps, as the rows before `n` are in order.
    const std::uint64_t step = timestamps[i] - last_timestamp_;
    std::size_t j = i + 1;
    while (j < n && timestamps[j] - timestamps[j - 1] == step) ++j;
    timestamps_->push_repeated(Decimal::from_u64(step), j - i);
    last_timestamp_ = timestamps[j - 1];
    rows_ += j - i;
    i = j;
  }
  // The rows before `n` stay added; the error names the first one refused and the last timestamp
  // accepted.
  if (n != timestamps.size())
    return fail(
        RecordColumnsError::timestamp_out_of_order(timestamps[n], last_timestamp_).to_error());
  return {};
}

// The row must have been added already. A failing `create` returns before `index_` or `columns_`
// is touched, so no entry is left without its column.
Result<void> RecordColumnsBuilder::add_value(const UserColumnPath& path, std::uint64_t row,
                                             const JsonInput& node) {
  if (poisoned_) return fail(RecordColumnsError::poisoned().to_error());
  if (row >= rows_) return fail(RecordColumnsError::row_beyond_records(row, rows_).to_error());
  if (auto it = index_.find(path); it != index_.end())
    return columns_[it->second].second.push(row, node);
  ColumnBuffer buffer = OSKEL_TRY(ColumnBuffer::create(row, node));
  // The index entry takes the column's position from the size before the append, so these two
  // lines keep their order.
  index_.emplace(path, columns_.size());
  columns_.emplace_back(path, std::move(buffer));
  return {};
}

Result<void> RecordColumnsBuilder::add_column(UserColumnPath path, ColumnBuffer buffer) {
  if (poisoned_) return fail(RecordColumnsError::poisoned().to_error());
  // `last_row` says something only when the buffer has a row, hence the count is tested first.
  if (buffer.count() != 0 && buffer.presence().last_row() >= rows_)
    return fail(
        RecordColumnsError::row_beyond_records(buffer.presence().last_row(), rows_).to_error());
  if (index_.contains(path)) return fail(RecordColumnsError::column_added_twice().to_error());
  index_.emplace(path, columns_.size());
  columns_.emplace_back(std::move(path), std::move(buffer));
  return {};
}

Result<void> RecordColumnsBuilder::add_record(std::uint64_t sequence, std::uint64_t timestamp,
                                              const json::ScannedJsonText& document) {
  if (poisoned_) return fail(RecordColumnsError::poisoned().to_error());
  // Differences of an out-of-order record would wrap and read back as wrong ids.
  if (timestamps_ && timestamp < last_timestamp_)
    return fail(RecordColumnsError::timestamp_out_of_order(timestamp, last_timestamp_).to_error());

  // The keys go in before the document is read, while `rows_` keeps pointing at this row until the
  // leaves are stored.
  push_keys(sequence, timestamp);

  path_.clear();
  names_.clear();
  const json::JsonNodeTape& tape = *document.tape;
  // A document without members still makes a row, just with no values in it.
  if (document.tape->top_level_count > 0 && !tape.nodes.empty()) {
    auto done = flatten_members(document.view(), tape, 0);
    if (!done) {
      // The keys, and perhaps some leaves, of this row are already stored and are not taken back,
      // so the buffers no longer agree on the number of rows.
      poisoned_ = true;
      return fail(std::move(done).error());
    }
  }
  ++rows_;
  return {};
}

Result<void> RecordColumnsBuilder::flatten_members(std::string_view text,
                                                   const json::JsonNodeTape& tape,
                                                   std::uint32_t first_name) {
  struct MemberAt {
    std::string_view name;
    std::uint32_t value;
  };
  boost::container::small_vector<MemberAt, 16> members;
  const auto& nodes = tape.nodes;
  // A member is a name node with its value right after it. `next` leads from name to name and from
  // value to value, and 0 marks the end, as node 0 follows no sibling.
  std::uint32_t name = first_name;
  std::uint32_t value = name + 1;
  while (value < nodes.size() && nodes[name].kind == JsonTapeKind::String) {
    const json::JsonTapeNode& entry = nodes[name];
    // A node's text includes its quotes, which are cut off here.
    std::string_view body = text.substr(entry.start + 1, entry.length >= 2 ? entry.length - 2 : 0);
    if (entry.flag != 0) {
      // `body` becomes a view of the stored string, and `members` and `path_` hold on to it.
      // `names_` must therefore keep its elements in place as it grows, nested objects included.
      names_.push_back(std::move(json::unescape_json_string(body)).take());
      body = names_.back();
    }
    if (auto e = json::validate_utf8(body)) return fail(json::utf8_error_value(*e));
    members.push_back(MemberAt{body, value});
    const std::uint32_t next_name = nodes[name].next;
    const std::uint32_t next_value = nodes[value].next;
    if (next_name == 0 || next_value == 0) break;
    name = next_name;
    value = next_value;
  }

  // A name given twice keeps its last value: earlier members of that name are passed over.
  boost::container::small_vector<bool, 16> superseded(members.size(), false);
  if (members.size() > 1) {
    // Up to 32 members, at most 496 pairs are compared directly; more are sorted by name.
    if (members.size() <= 32) {
      for (std::size_t i = 0; i + 1 < members.size(); ++i) {
        for (std::size_t j = i + 1; j < members.size(); ++j) {
          if (members[i].name == members[j].name) {
            superseded[i] = true;
            break;
          }
        }
      }
    } else {
      boost::container::small_vector<std::uint32_t, 64> order(members.size());
      for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
      // The sort has to be stable: members of one name stay in document order, so the last of each
      // group is the one to keep.
      std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return members[a].name < members[b].name;
      });
      for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        // For the names a, b, a the order is 0, 2, 1; members 0 and 2 are neighbours of equal
        // name, so 0 is passed over.
        if (members[order[k]].name == members[order[k + 1]].name) superseded[order[k]] = true;
      }
    }
  }

  for (std::size_t i = 0; i < members.size(); ++i) {
    // Passing over the earlier member drops its whole subtree: {"a":{"x":1},"a":{"x":2}} stores
    // only 2. Storing both would push the same row twice into the column of a, x.
    if (superseded[i]) continue;
    path_.push_back(members[i].name);
    auto done = flatten_value(text, tape, members[i].value);
    // The path is restored before the result is examined, so it is shortened on failure as well.
    path_.pop_back();
    OSKEL_TRY(done);
  }
  return {};
}

Result<void> RecordColumnsBuilder::flatten_value(std::string_view text,
                                                 const json::JsonNodeTape& tape,
                                                 std::uint32_t node) {
  const json::JsonTapeNode& n = tape.nodes[node];
  // Only an object with members is descended into; an empty object or an array is stored whole as
  // a leaf. {"a":{"b":1,"c":{}}} gives the leaf 1 at a, b and the leaf {} at a, c.
  if (n.kind == JsonTapeKind::Object && n.count > 0 && node + 1 < tape.nodes.size() &&
      tape.nodes[node + 1].kind == JsonTapeKind::String) {
    return flatten_members(text, tape, node + 1);
  }
  return push_leaf(JsonInput::from_tape(text, n));
}

// The lookup uses the views in `path_`, and strings are made only for a column not met before.
// Such a column begins at the current row, and earlier rows simply lack a value in it.
Result<void> RecordColumnsBuilder::push_leaf(const JsonInput& node) {
  const std::span<const std::string_view> path(path_);
  if (auto it = index_.find(path); it != index_.end())
    return columns_[it->second].second.push(rows_, node);
  ColumnBuffer buffer = OSKEL_TRY(ColumnBuffer::create(rows_, node));
  UserColumnPath owned(path.begin(), path.end());
  index_.emplace(owned, columns_.size());
  columns_.emplace_back(std::move(owned), std::move(buffer));
  return {};
}

Result<RecordColumns> RecordColumnsBuilder::finish() && {
  if (poisoned_) return fail(RecordColumnsError::poisoned().to_error());
  RecordColumns out;
  out.row_count_ = rows_;
  if (timestamps_) {
    // Timestamps are accepted only in non-decreasing order, so the first and last are the bounds
    // and the order needs no tracking.
    out.timestamp_ = encode_numbers(
        std::move(*timestamps_), rows_, std::nullopt, Decimal::from_u64(first_timestamp_),
        Decimal::from_u64(last_timestamp_), true, Monotonicity::WeaklyIncreasing);
  }
  if (!sequences_.empty()) {
    // The bounds and the order are read before `take_values` moves the sequence buffer out.
    const Decimal minimum = Decimal::from_u64(sequences_.minimum());
    const Decimal maximum = Decimal::from_u64(sequences_.maximum());
    const Monotonicity m = sequences_.monotonicity();
    out.sequence_ = encode_numbers(std::move(sequences_).take_values(), rows_, std::nullopt,
                                   minimum, maximum, true, m);
  }
  // The index holds positions in `columns_`, which mean nothing once the columns have moved out.
  index_.clear();
  out.columns_ = std::move(columns_);
  return out;
}

// ---- encoded columns ----

std::size_t RecordColumns::size() const {
  // Counts the columns still to come, so it shrinks with each call of `next`.
  return (timestamp_ ? 1 : 0) + (sequence_ ? 1 : 0) + (columns_.size() - next_);
}

std::optional<std::pair<bytes::ColumnPath, EncodedColumnData>> RecordColumns::next() {
  if (timestamp_) {
    auto out = std::pair(bytes::ColumnPath::system("timestamp"), std::move(*timestamp_));
    // A moved-from optional still counts as holding a value, so without the reset each call would
    // return the timestamp column again.
    timestamp_.reset();
    return out;
  }
  if (sequence_) {
    auto out = std::pair(bytes::ColumnPath::system("sequence"), std::move(*sequence_));
    sequence_.reset();
    return out;
  }
  if (next_ >= columns_.size()) return std::nullopt;
  auto& [path, buffer] = columns_[next_++];
  // Encoding happens here, one column at a time, and uses up the buffer.
  EncodedColumnData data = encode_column_buffer(std::move(buffer), row_count_);
  return std::pair(bytes::ColumnPath::user(std::move(path)), std::move(data));
}

Result<void> write_record_columns(RecordColumns columns, bytes::ColumnSpanBuilder& span,
                                  PresenceDedupTable& dedup) {
  const std::uint64_t rows = columns.row_count();
  // The encoded column owns the bytes its spans point at, so `column` must live until
  // `write_columns` returns. The first failure ends the loop.
  while (auto column = columns.next()) {
    auto written = span.write_columns(column->first, column->second.column(), dedup);
    if (!written) return fail(written.error().to_error());
  }
  if (rows == 0) return {};
  // The marker comes last because `reused_bytes` is complete only after each column has been
  // through `dedup`. Without rows there is no marker.
  auto written =
      span.write_marker_column(bytes::ColumnPath::system("statistics"), rows, dedup.reused_bytes());
  if (!written) return fail(written.error().to_error());
  return {};
}

}  // namespace oskel::columns
