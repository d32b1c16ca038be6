#include "oskel/bytes/persistent/ingest_buf/ingest_buf_reader.h"

#include <algorithm>
#include <limits>
#include <string>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_header.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

namespace {

constexpr std::string_view kPoisonedState = "attempt to use poisoned read state";
constexpr std::size_t kInsertionSortMax = 20;

bool by_time(const IngestBlockEntry& a, const IngestBlockEntry& b) {
  return a.timestamp < b.timestamp;
}

void sort_entry_range(std::vector<IngestBlockEntry>::iterator first,
                      std::vector<IngestBlockEntry>::iterator last) {
  if (last - first <= static_cast<std::ptrdiff_t>(kInsertionSortMax)) {
    // Insertion sort: moves an entry only past strictly greater ones, so it is stable.
    for (auto i = first; i != last; ++i) {
      IngestBlockEntry e = *i;
      auto j = i;
      while (j != first && by_time(e, *(j - 1))) {
        *j = *(j - 1);
        --j;
      }
      *j = e;
    }
    return;
  }
  // Records are mostly written in time order: a sorted range is left as it is, without the
  // sort's buffer.
  if (std::is_sorted(first, last, by_time)) return;
  std::stable_sort(first, last, by_time);
}

// Sorts the entries from `sorted` on (appended after the sorted ones, later in the file) and
// merges them in; equal timestamps keep file order.
void merge_appended_entries(std::vector<IngestBlockEntry>& entries, std::size_t sorted) {
  if (sorted >= entries.size()) return;
  const auto mid = entries.begin() + static_cast<std::ptrdiff_t>(sorted);
  sort_entry_range(mid, entries.end());
  if (sorted == 0 || !by_time(*mid, *(mid - 1))) return;
  std::inplace_merge(entries.begin(), mid, entries.end(), by_time);
}

}  // namespace

void sort_ingest_entries(std::vector<IngestBlockEntry>& entries) {
  sort_entry_range(entries.begin(), entries.end());
}

// ---- Read states ----

std::shared_ptr<IngestBufReadState> IngestBufReadState::by_scanning(
    platform::SharedMappedRegion view, std::uint64_t limit, std::size_t room) {
  auto state = std::make_shared<IngestBufReadState>();
  state->reserve_entries(room);
  state->populate_by_scanning(limit, std::move(view));
  return state;
}

std::shared_ptr<IngestBufReadState> IngestBufReadState::from_index(
    platform::SharedMappedRegion view, IngestBufIndex index, std::size_t room) {
  auto state = std::make_shared<IngestBufReadState>();
  state->reserve_entries(room);
  // An index from offset 0 or 8 covers everything before it; any other start leaves the header
  // (and the meta section) to be scanned first.
  state->populated_ = (index.start == 0 || index.start == 8) ? index.start : 8;
  state->populate_from_index(std::move(index), std::move(view));
  return state;
}

void IngestBufReadState::check_usable() const {
  if (poisoned_) panic(std::string(kPoisonedState));
}

std::span<const std::uint8_t> IngestBufReadState::bytes() const {
  if (!view_) return {};
  return {reinterpret_cast<const std::uint8_t*>(view_->data()),
          static_cast<std::size_t>(view_->size())};
}

void IngestBufReadState::populate_by_scanning(std::uint64_t limit,
                                              platform::SharedMappedRegion view) {
  if (limit < populated_) {
    panic("attempt to re-populate a portion of an ingest buffer (" + std::to_string(populated_) +
          ", " + std::to_string(limit) + ")");
  }
  check_usable();
  poisoned_ = true;
  view_ = std::move(view);
  std::span<const std::uint8_t> all = bytes();
  if (all.size() < limit) panic("index out of bounds");
  const std::span<const std::uint8_t> in = all.first(static_cast<std::size_t>(limit));
  StoreMetrics& metrics = StoreMetrics::get();

  const std::size_t sorted = entries_.size();
  std::vector<IngestBlockEntry> block;  // records of the block not yet ended
  std::size_t pos = static_cast<std::size_t>(populated_);
  while (pos < in.size()) {
    auto item = IngestBlockMarker::read(in, pos);
    if (!item) {
      metrics.ingest_buf_read_failed_invalid_frame.add();
      break;
    }
    const IngestBlockMarker& m = item->marker;
    bool stop = false;
    switch (m.kind()) {
      case IngestBlockMarker::Kind::Record: {
        const std::uint64_t end = std::uint64_t{item->next} + m.length();
        if (end > limit) {
          metrics.ingest_buf_read_failed_truncated.add();
          stop = true;
          break;
        }
        block.push_back(IngestBlockEntry{m.timestamp(), item->next, end});
        pos = static_cast<std::size_t>(end);
        break;
      }
      case IngestBlockMarker::Kind::Meta: {
        const std::uint64_t end = std::uint64_t{item->next} + m.length();
        if (end > limit) {
          metrics.ingest_buf_read_failed_truncated.add();
          stop = true;
          break;
        }
        meta_ = std::pair<std::uint64_t, std::uint64_t>{item->next, end};
        pos = static_cast<std::size_t>(end);
        break;
      }
      case IngestBlockMarker::Kind::Commit:
        entries_.insert(entries_.end(), block.begin(), block.end());
        block.clear();
        pos = item->next;
        break;
      case IngestBlockMarker::Kind::Abort:
        block.clear();
        pos = item->next;
        break;
    }
    if (stop) break;
  }
  // Records of a block not ended before the limit are dropped.
  merge_appended_entries(entries_, sorted);
  populated_ = limit;
  poisoned_ = false;
}

void IngestBufReadState::populate_from_index(IngestBufIndex index,
                                             platform::SharedMappedRegion view) {
  if (index.start == populated_) {
    view_ = std::move(view);
  } else {
    populate_by_scanning(index.start, std::move(view));
  }
  if (index.end < populated_) panic("attempt to re-populate a portion of an ingest buffer");
  check_usable();
  poisoned_ = true;
  if (!view_ || view_->size() < index.end) panic("index out of bounds");
  const std::size_t sorted = entries_.size();
  entries_.insert(entries_.end(), index.entries.begin(), index.entries.end());
  merge_appended_entries(entries_, sorted);
  populated_ = index.end;
  poisoned_ = false;
}

IngestBufReadState::Step IngestBufReadState::read_range(std::size_t range_start,
                                                        std::size_t range_end, bool reverse,
                                                        std::optional<std::size_t> cursor,
                                                        std::uint64_t head) const {
  check_usable();
  if (range_start > range_end || range_end > entries_.size()) panic("index out of bounds");
  if (!cursor) return {};
  const IngestBlockEntry* r = entries_.data() + range_start;
  const std::size_t n = range_end - range_start;
  const auto visible = [&](std::size_t i) { return r[i].end <= head; };

  if (!reverse) {
    std::size_t i = *cursor;
    if (i > n) panic("index out of bounds");
    while (i < n && !visible(i)) ++i;
    if (i >= n) return {};
    Step step{StepKind::Found, r[i], i, i + 1};
    if (i == n - 1) {
      step.kind = StepKind::FoundLast;
      return step;
    }
    // Equal timestamps are in file order: the last visible one is the newest the head covers.
    for (std::size_t j = i + 1; j < n && r[j].timestamp == r[i].timestamp; ++j) {
      if (visible(j)) {
        step.entry = r[j];
        step.position = j;
        step.next = j + 1;
      }
    }
    return step;
  }

  if (*cursor >= n) panic("index out of bounds");
  std::size_t i = *cursor + 1;  // one past the position looked at
  while (i > 0 && !visible(i - 1)) --i;
  if (i == 0) return {};
  --i;
  // The first visible entry from the top is the newest visible version of its timestamp; the
  // older versions below it are passed over.
  std::size_t j = i;
  while (j > 0 && r[j - 1].timestamp == r[i].timestamp) --j;
  if (j == 0) return Step{StepKind::FoundLast, r[i], i, 0};
  return Step{StepKind::Found, r[i], i, j - 1};
}

std::pair<std::span<const std::uint8_t>, u128> IngestBufReadState::record_at(
    std::size_t range_start, std::size_t range_end, std::size_t position) const {
  check_usable();
  if (range_start > range_end || range_end > entries_.size() ||
      position >= range_end - range_start) {
    panic("index out of bounds");
  }
  const IngestBlockEntry& e = entries_[range_start + position];
  const std::span<const std::uint8_t> all = bytes();
  if (e.start > e.end || e.end > all.size()) panic("index out of bounds");
  return {all.subspan(static_cast<std::size_t>(e.start), static_cast<std::size_t>(e.end - e.start)),
          e.timestamp};
}

std::span<const std::uint8_t> IngestBufReadState::current() const {
  check_usable();
  if (!meta_) return {};
  const std::span<const std::uint8_t> all = bytes();
  if (meta_->second > all.size()) panic("index out of bounds");
  return all.subspan(static_cast<std::size_t>(meta_->first),
                     static_cast<std::size_t>(meta_->second - meta_->first));
}

// ---- Readers ----

Result<IngestBufReader, IngestBufReadError> IngestBufReader::open(
    std::shared_ptr<IngestBufShared> buffer, const IngestBufCommit* head, bool reverse,
    std::optional<Range> range) {
  IngestBufShared& b = *buffer;
  // Held for the whole opening: read states of one buffer are built by one opener at a time.
  std::unique_lock cache(b.read_cache_mu_);
  std::optional<IngestBufIndex> pending;
  std::uint64_t h = 0;
  // The entries the state may come to hold; a record takes at least its header in the file.
  std::size_t room = 0;
  {
    std::lock_guard lock(b.mu_);
    if (b.closed_) panic("attempt to read a closed ingest buffer");
    h = head ? head->length() : b.committed_length_;
    if (h > b.committed_length_) {
      return fail(IngestBufReadError::invalid_operation(h, b.committed_length_));
    }
    if (h == 0) panic("attempt to read an invalid empty ingest buf");
    pending = b.take_pending_locked();
    if (b.committed_records_) {
      room = static_cast<std::size_t>(std::min<std::uint64_t>(
          *b.committed_records_, b.committed_length_ / IngestBlockMarker::kRecordHeaderLen));
    }
    if (b.active_reads_ == std::numeric_limits<std::uint16_t>::max())
      panic("too many active reads of an ingest buffer");
    ++b.active_reads_;
  }
  // From here the reader holds an active read; every failure gives it back.
  IngestBufReader reader;
  reader.buffer_ = std::move(buffer);
  reader.head_ = h;
  reader.reverse_ = reverse;

  const auto map =
      [&](std::uint64_t len) -> Result<platform::SharedMappedRegion, IngestBufReadError> {
    auto m = platform::MappedRegion::map_file_prefix(b.path(), len);
    if (!m) return fail(IngestBufReadError::file_mapping(IoErrorPath(b.path(), m.error())));
    return std::move(*m).into_shared();
  };
  // Copy-on-write: a state handed to a reader is never written again, since readers use theirs
  // without any lock. An opener that has more to add builds a new state from a copy of the cached
  // one (or from nothing) and hands that out; the readers of the old one keep it unchanged.
  std::shared_ptr<const IngestBufReadState> base;
  if (b.cached_ && !b.cached_->poisoned()) base = b.cached_;
  std::shared_ptr<IngestBufReadState> built;  // seen by no reader yet
  const auto building = [&]() -> IngestBufReadState& {
    if (!built) built = std::make_shared<IngestBufReadState>(*base);
    return *built;
  };

  if (pending) {
    // A failed mapping drops the taken entries: a later reader finds them by scanning.
    auto view = map(std::max(h, pending->end));
    if (!view) return fail(std::move(view).error());
    if (base) {
      building().reserve_entries(room);
      building().populate_from_index(std::move(*pending), std::move(*view));
    } else {
      built = IngestBufReadState::from_index(std::move(*view), std::move(*pending), room);
    }
  }
  if (!built && !base) {
    auto view = map(h);
    if (!view) return fail(std::move(view).error());
    const auto* data = reinterpret_cast<const std::uint8_t*>((*view)->data());
    const std::span<const std::uint8_t> prefix(data, static_cast<std::size_t>((*view)->size()));
    if (auto ident = IngestBufHeader::check_ident(prefix); !ident) {
      return fail(IngestBufReadError::invalid_file_header(std::move(ident).error()));
    }
    built = IngestBufReadState::by_scanning(std::move(*view), h, room);
  } else if ((built ? built->populated() : base->populated()) < h) {
    auto view = map(h);
    if (!view) {
      // What the index added stays for later readers.
      if (built) b.cached_ = std::move(built);
      return fail(std::move(view).error());
    }
    building().reserve_entries(room);
    building().populate_by_scanning(h, std::move(*view));
  }
  if (built) b.cached_ = std::move(built);

  reader.state_ = b.cached_;
  if (reader.state_->poisoned()) panic(std::string(kPoisonedState));
  StoreMetrics::get().ingest_buf_read.add();

  const std::vector<IngestBlockEntry>& entries = reader.state_->entries();
  if (range) {
    if (range->end < range->start) {
      panic("range bounds " + format_u128(range->start) + ".." + format_u128(range->end) +
            " are invalid");
    }
    const auto below = [](const IngestBlockEntry& e, u128 t) { return e.timestamp < t; };
    reader.range_start_ = static_cast<std::size_t>(
        std::lower_bound(entries.begin(), entries.end(), range->start, below) - entries.begin());
    reader.range_end_ = static_cast<std::size_t>(
        std::lower_bound(entries.begin(), entries.end(), range->end, below) - entries.begin());
  } else {
    reader.range_start_ = 0;
    reader.range_end_ = entries.size();
  }
  const std::size_t n = reader.range_end_ - reader.range_start_;
  if (!reverse) {
    reader.cursor_ = 0;
  } else if (n > 0) {
    reader.cursor_ = n - 1;
  }
  return reader;
}

IngestBufReader::~IngestBufReader() {
  if (buffer_) buffer_->release_reader();
}

std::optional<IngestBufReader::Record> IngestBufReader::next() {
  const IngestBufReadState::Step step =
      state_->read_range(range_start_, range_end_, reverse_, cursor_, head_);
  switch (step.kind) {
    case IngestBufReadState::StepKind::None: cursor_.reset(); return std::nullopt;
    case IngestBufReadState::StepKind::FoundLast: cursor_.reset(); break;
    case IngestBufReadState::StepKind::Found: cursor_ = step.next; break;
  }
  auto [payload, ts] = state_->record_at(range_start_, range_end_, step.position);
  return Record{ts, payload};
}

Result<IngestBufReader, IngestBufError> IngestBuf::begin_read(const IngestBufCommit* head,
                                                              bool reverse) const {
  auto r = IngestBufReader::open(shared, head, reverse);
  if (!r) return fail(IngestBufError::read(shared->path(), r.error().to_error()));
  return std::move(*r);
}

}  // namespace oskel::bytes
