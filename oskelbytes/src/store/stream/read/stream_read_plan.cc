/*
 * Turns key bounds, an optional index condition and a direction into the list of regions a read
 * has to visit, and splits that list into runs. build_common checks the bounds, then asks for each
 * region what may be read of it: live_read_region leaves out quarantined files, while
 * apply_file_set keeps to a given set of files. After that, plan hands out runs per region, as a
 * whole, or in windows once window_runs has been called. Each run carries its own fork of the
 * plan's transaction, so runs must be planned before take_transaction.
 */
#include "oskel/bytes/store/stream/read/stream_read_plan.h"

#include <algorithm>
#include <utility>

#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/stream/read/read_filter_error.h"
#include "oskel/bytes/store/kernel/tracked.h"
#include "oskel/std/panic.h"
#include "oskel/std/saturate.h"

namespace oskel::bytes {

namespace {

constexpr u128 kMax = ~u128{0};

// Tells whether a page bit is set within the map's length. Bits past the length are masked off: 70
// pages fill two words and 6 bits of a third, which is tested with mask 63.
bool any_page(const BitVector& map) {
  const auto& words = map.storage();
  const std::uint64_t n = map.len();
  const std::size_t full = static_cast<std::size_t>(n / 32);
  for (std::size_t w = 0; w < full && w < words.size(); ++w)
    if (words[w] != 0) return true;
  if (n % 32 != 0 && full < words.size()) {
    const std::uint32_t mask = (1u << (n % 32)) - 1;
    if ((words[full] & mask) != 0) return true;
  }
  return false;
}

}  // namespace

StreamReadError::Bound bound_of(const KeyBound& b) {
  switch (b.kind) {
    case KeyBound::Kind::Included: return StreamReadError::Bound::included(b.key);
    case KeyBound::Kind::Excluded: return StreamReadError::Bound::excluded(b.key);
    case KeyBound::Kind::Unbounded: break;
  }
  return StreamReadError::Bound::unbounded();
}

// ---- index conditions --------------------------------------------------------------------------

IndexCondition IndexCondition::lookup(IndexId index, std::vector<std::uint8_t> term) {
  IndexCondition c;
  c.kind_ = Kind::Lookup;
  c.index_ = index;
  c.term_ = std::move(term);
  return c;
}

IndexCondition IndexCondition::either(IndexCondition left, IndexCondition right) {
  IndexCondition c;
  c.kind_ = Kind::Or;
  c.left_ = std::make_shared<const IndexCondition>(std::move(left));
  c.right_ = std::make_shared<const IndexCondition>(std::move(right));
  return c;
}

IndexCondition IndexCondition::both(IndexCondition left, IndexCondition right) {
  IndexCondition c = either(std::move(left), std::move(right));
  c.kind_ = Kind::And;
  return c;
}

// Both sides are looked up with the same context, even where the left one alone would settle the
// result.
HitSelection IndexCondition::walk(const IndexSet& set, IndexSetLookupContext& ctx) const {
  if (kind_ == Kind::Lookup) return set.lookup(ctx, index_, term_);
  HitSelection l = left_->walk(set, ctx);
  HitSelection r = right_->walk(set, ctx);
  return kind_ == Kind::Or ? or_selections(l, r) : and_selections(l, r);
}

// Turns a page map into a simpler selection where it can. If an And of pages 0 to 1 and pages 2 to
// 3 leaves a map with no bit set, the result is no_hits, and open_lazy_stable_span skips the span.
HitSelection IndexCondition::evaluate(const IndexSet& set, IndexSetLookupContext& ctx) const {
  HitSelection hits = walk(set, ctx);
  if (!hits.is_pages()) return hits;
  if (!any_page(*hits.map())) return HitSelection::no_hits();
  if (hits.covers_all_pages()) return HitSelection::all_pages();
  return hits;
}

// ---- bounds ------------------------------------------------------------------------------------

StreamRegionRange ReadBoundsRange::normalised() const {
  // The result is half-open: Included(5) to Included(9) gives [5, 10), and Excluded(5) to
  // Excluded(9) gives [6, 9). An unbounded end gives kMax, which leaves id kMax itself outside.
  StreamRegionRange r{0, kMax};
  if (start.kind == KeyBound::Kind::Included) r.start = start.key;
  if (start.kind == KeyBound::Kind::Excluded) r.start = saturating_increment(start.key);
  if (end.kind == KeyBound::Kind::Included) r.end = saturating_increment(end.key);
  if (end.kind == KeyBound::Kind::Excluded) r.end = end.key;
  return r;
}

// No id follows kMax, so it cannot be an excluded start or an included end. An empty range passes,
// as Included(6) to Included(5) becomes [6, 6), but Excluded(5) to Excluded(5) becomes [6, 5) and
// is refused.
Result<StreamRegionRange, StreamPlanError> ReadBoundsRange::checked() const {
  if (start.kind == KeyBound::Kind::Excluded && start.key == kMax) {
    return std::unexpected(StreamPlanError(StreamPlanError::Kind::ExclusiveStartAtEnd));
  }
  if (end.kind == KeyBound::Kind::Included && end.key == kMax) {
    return std::unexpected(StreamPlanError(StreamPlanError::Kind::InclusiveEndAtEnd));
  }
  const StreamRegionRange range = normalised();
  if (range.start > range.end) {
    return std::unexpected(StreamPlanError::invalid_range(bound_of(start), bound_of(end)));
  }
  return range;
}

// Cuts a range to the bounds: Included(12) to Included(15) turns [10, 20) into [12, 16). Where the
// two do not meet, the result is empty and not inverted; a start of 25 gives [25, 25).
StreamRegionRange ReadBoundsRange::clip(const StreamRegionRange& range) const {
  const StreamRegionRange b = normalised();
  StreamRegionRange out = range;
  if (start.kind != KeyBound::Kind::Unbounded) out.start = std::max(out.start, b.start);
  if (end.kind != KeyBound::Kind::Unbounded) out.end = std::min(out.end, b.end);
  if (out.end < out.start) out.end = out.start;
  return out;
}

// ---- regions through the live set --------------------------------------------------------------

std::optional<ReadRegion> live_read_region(LiveSet& live, const KernelReadTransaction& txn,
                                           const StreamRegion& region) {
  ReadRegion out;
  out.range = region.range;
  if (const StableSpanModel* span = region.span()) {
    bool quarantined = false;
    {
      // The span check takes the live set's span lock as proof. It is held for this block only and
      // released before the buffers are checked.
      LiveSet::StableSpanGuard guard = live.lock_stable_spans();
      quarantined = Quarantine::is_stable_span_quarantined(guard, live, *span);
    }
    if (!quarantined) out.span = *span;
  }
  if (const auto* bufs = region.bufs()) {
    const WriteStates& states = txn.write_states();
    for (const IngestBufModel& buf : *bufs) {
      if (Quarantine::is_ingest_buf_quarantined(live, buf)) continue;
      ReadIngestBuf rb{buf, std::nullopt};
      if (const IngestBufWriteState* state = states.find(buf.file_id)) {
        // The committed length seen by the transaction limits the read. A buffer without a write
        // state gets no head, and open_ingest_buf_for_read then takes its end from the file scan.
        rb.head.emplace(state->committed_length());
      }
      out.bufs.push_back(std::move(rb));
    }
  }
  if (!out.span && out.bufs.empty()) return std::nullopt;
  return out;
}

// ---- file sets ---------------------------------------------------------------------------------

namespace {

Error filter_error(ReadFilterError::Kind kind) {
  return StreamReadError::wrapping(StreamReadError::Kind::PlanRead,
                                   ReadFilterError(kind).to_error())
      .to_error();
}

// The region as the file set allows it, none when nothing of it remains.
Result<std::optional<ReadRegion>> apply_file_set(LiveSet& live, const KernelReadTransaction& txn,
                                                 const StreamRegion& region, FileSet& files) {
  // An entry must suit the file it names: a span may carry a range but no head, a buffer a head
  // but no range. Files absent from the set are passed over.
  ReadRegion out;
  out.range = region.range;
  if (const StableSpanModel* span = region.span()) {
    auto it = files.find(span->file_id);
    if (it != files.end()) {
      FileSetEntry& e = it->second;
      if (e.head) return fail(filter_error(ReadFilterError::Kind::InvalidStableSpanReadHead));
      if (e.range) {
        if (e.range->start < span->logical_range.start || e.range->end > span->logical_range.end) {
          return fail(filter_error(ReadFilterError::Kind::InvalidStableSpanIdRange));
        }
        // An entry [40, 60) cuts a region [0, 100) to [40, 60); the outer max keeps the end from
        // falling below the start.
        out.range.start = std::max(out.range.start, e.range->start);
        out.range.end = std::max(out.range.start, std::min(out.range.end, e.range->end));
      }
      e.used = true;
      out.span = *span;
    }
  }
  if (const auto* bufs = region.bufs()) {
    for (const IngestBufModel& buf : *bufs) {
      auto it = files.find(buf.file_id);
      if (it == files.end()) continue;
      FileSetEntry& e = it->second;
      if (e.range) return fail(filter_error(ReadFilterError::Kind::InvalidIngestBufIdRange));
      ReadIngestBuf rb{buf, std::nullopt};
      if (e.head) {
        auto head = ingest_buf_view_length(live, txn, buf);
        if (!head) return fail(std::move(head).error());
        // The set may ask for less than the transaction sees, but not for more: with 200 bytes
        // visible, a head of 150 is kept and one of 250 is refused.
        if (*head < e.head->length()) {
          return fail(filter_error(ReadFilterError::Kind::InvalidIngestBufReadHead));
        }
        rb.head = e.head;
      }
      e.used = true;
      out.bufs.push_back(std::move(rb));
    }
  }
  if (!out.span && out.bufs.empty()) return std::optional<ReadRegion>();
  return std::optional<ReadRegion>(std::move(out));
}

}  // namespace

Result<std::uint64_t> ingest_buf_view_length(LiveSet& live, const KernelReadTransaction& txn,
                                             const IngestBufModel& buf) {
  // The transaction's own view comes first; the live set is asked only about a buffer that has no
  // write state there.
  if (const IngestBufWriteState* state = txn.write_states().find(buf.file_id)) {
    return state->committed_length();
  }
  auto resolved = Tracked::resolve_ingest_buf(live, nullptr, buf, nullptr);
  if (!resolved) return fail(std::move(resolved).error());
  return resolved->length;
}

// Records what this run reads in the form apply_file_set expects: a head for each buffer and the
// logical range for each span. Quarantined files are left out, and a file found in several regions
// keeps its first entry.
Result<FileSet, StreamReadError> PlannedRun::collect_file_set() const {
  FileSet files;
  if (!txn || !txn->kernel()) panic("reading uninitialized cell");
  LiveSet& live = *txn->kernel()->live_set();
  for (const ReadRegion& region : regions) {
    for (const ReadIngestBuf& b : region.bufs) {
      if (files.contains(b.buf.file_id)) continue;
      if (Quarantine::is_ingest_buf_quarantined(live, b.buf)) continue;
      std::uint64_t head = 0;
      if (b.head) {
        head = b.head->length();
      } else {
        auto h = ingest_buf_view_length(live, *txn, b.buf);
        if (!h)
          return std::unexpected(
              StreamReadError::wrapping(StreamReadError::Kind::BuildFileSet, h.error()));
        head = *h;
      }
      files.emplace(b.buf.file_id, FileSetEntry{std::nullopt, IngestBufCommit(head), false});
    }
    if (region.span && !files.contains(region.span->file_id)) {
      LiveSet::StableSpanGuard guard = live.lock_stable_spans();
      if (Quarantine::is_stable_span_quarantined(guard, live, *region.span)) continue;
      files.emplace(region.span->file_id,
                    FileSetEntry{region.span->logical_range, std::nullopt, false});
    }
  }
  return files;
}

// ---- plans -------------------------------------------------------------------------------------

PlannedRun::~PlannedRun() {
  if (txn && !txn->completed()) txn->complete();
}

Result<StreamReadPlan, StreamReadError> StreamReadPlan::build(
    KernelReadTransaction txn, KeyBound start, KeyBound end,
    std::optional<IndexCondition> condition, ReadDirection direction) {
  return build_common(std::move(txn), start, end, std::move(condition), direction, nullptr);
}

Result<StreamReadPlan, StreamReadError> StreamReadPlan::build_with_files(
    KernelReadTransaction txn, KeyBound start, KeyBound end,
    std::optional<IndexCondition> condition, ReadDirection direction, FileSet files) {
  // Marks left from an earlier build would hide a file that this one does not meet.
  for (auto& [id, e] : files) e.used = false;
  return build_common(std::move(txn), start, end, std::move(condition), direction, &files);
}

Result<StreamReadPlan, StreamReadError> StreamReadPlan::build_common(
    KernelReadTransaction txn, KeyBound start, KeyBound end,
    std::optional<IndexCondition> condition, ReadDirection direction, FileSet* files) {
  ReadBoundsRange bounds{start, end};
  const auto checked = bounds.checked();
  if (!checked) {
    // A start above the end keeps the read's own variant; the ends of the id space are a
    // planning failure.
    if (checked.error().kind() == StreamPlanError::Kind::InvalidRange) {
      return std::unexpected(StreamReadError::invalid_read_range(bound_of(start), bound_of(end)));
    }
    return std::unexpected(
        StreamReadError::wrapping(StreamReadError::Kind::PlanRead, checked.error().to_error()));
  }
  const StreamRegionRange range = *checked;

  StreamReadPlan plan;
  plan.bounds_ = bounds;
  plan.condition_ = std::move(condition);
  plan.direction_ = direction;
  LiveSet* live = txn.kernel() ? txn.kernel()->live_set() : nullptr;
  // The regions are asked for in read order, so a backwards read starts with the highest ids; plan
  // and window_runs count on this.
  for (const StreamRegion& region :
       txn.model().stream.regions(range, direction == ReadDirection::Backwards)) {
    if (live == nullptr) panic("a read plan needs the store's live set");
    if (files == nullptr) {
      if (auto r = live_read_region(*live, txn, region)) plan.regions_.push_back(std::move(*r));
      continue;
    }
    auto r = apply_file_set(*live, txn, region, *files);
    if (!r)
      return std::unexpected(StreamReadError::wrapping(StreamReadError::Kind::PlanRead, r.error()));
    if (*r) plan.regions_.push_back(std::move(**r));
  }
  if (files != nullptr) {
    for (const auto& [id, e] : *files) {
      // Each file of the set must have turned up in a region of the range; one unused entry fails
      // the whole plan.
      if (!e.used) return std::unexpected(StreamReadError::invalid_file_set());
    }
  }
  // The transaction moves in last, because the loop above still reads its model and write states.
  plan.txn_.emplace(std::move(txn));
  return plan;
}

KernelReadTransaction StreamReadPlan::take_transaction() {
  if (!txn_) panic("attempt to take from uninitialized cell");
  KernelReadTransaction t = std::move(*txn_);
  txn_.reset();
  return t;
}

KernelReadTransaction StreamReadPlan::fork() const {
  if (!txn_) panic("reading uninitialized cell");
  return txn_->fork();
}

PlannedRun StreamReadPlan::make_run(std::deque<ReadRegion> regions, StreamRegionRange range) const {
  PlannedRun run;
  run.condition = condition_;
  run.regions = std::move(regions);
  run.txn.emplace(fork());
  run.range = range;
  run.direction = direction_;
  return run;
}

// Gives the nearest grid point at or below x, where the grid runs both ways from origin. With
// origin 10 and interval 4, 17 gives 14 and 3 gives 2; for 1 the next point down would be
// negative, so the result is 0. The interval must not be zero, which window_runs makes sure of.
u128 grid_floor(u128 x, u128 origin, u128 interval) {
  if (x >= origin) return x - (x - origin) % interval;
  const u128 r = (origin - x) % interval;
  if (r == 0) return x;
  const u128 down = interval - r;
  return down > x ? 0 : x - down;
}

// Gives the nearest grid point at or above x. With origin 10 and interval 4, 11 gives 14 and 3
// gives 6. Near the top of the id space the sum stays at the maximum instead of wrapping round.
u128 grid_ceil(u128 x, u128 origin, u128 interval) {
  if (x <= origin) return x + (origin - x) % interval;
  const u128 r = (x - origin) % interval;
  if (r == 0) return x;
  const u128 up = interval - r;
  return saturating_add(x, up);
}

// Switches plan to windows and sets the cursor on the grid point just outside the first region.
// With origin 0 and interval 10, a first region [13, 47) gives 10 forwards and 50 backwards. A
// plan without regions is left unchanged.
Result<void, StreamPlanError> StreamReadPlan::window_runs(u128 origin, u128 interval) {
  if (interval == 0)
    return std::unexpected(StreamPlanError(StreamPlanError::Kind::ZeroWindowInterval));
  if (regions_.empty()) return {};
  const ReadRegion& front = regions_.front();
  cursor_ = direction_ == ReadDirection::Forwards ? grid_floor(front.range.start, origin, interval)
                                                  : grid_ceil(front.range.end, origin, interval);
  mode_ = Mode::Windowed;
  interval_ = interval;
  origin_ = origin;
  return {};
}

std::optional<PlannedRun> StreamReadPlan::plan() {
  if (regions_.empty()) return std::nullopt;
  switch (mode_) {
    case Mode::PerRegion: {
      ReadRegion region = std::move(regions_.front());
      regions_.pop_front();
      const StreamRegionRange b = bounds_.normalised();
      const StreamRegionRange& r = region.range;
      const bool both_non_empty = r.start < r.end && b.start < b.end;
      if (both_non_empty && !stream_region_meets(r.start, r.end, b.start, b.end)) {
        panic("planned runs always produce useful ranges");
      }
      // r refers into region, so the range is worked out before the region is moved into the run.
      const StreamRegionRange range = bounds_.clip(r);
      std::deque<ReadRegion> one;
      one.push_back(std::move(region));
      return make_run(std::move(one), range);
    }
    case Mode::Single: {
      const bool fwd = direction_ == ReadDirection::Forwards;
      // Backwards, the last region holds the lowest ids, so the two ends swap places. Both are
      // read before regions_ is moved into the run.
      const StreamRegionRange whole{
          fwd ? regions_.front().range.start : regions_.back().range.start,
          fwd ? regions_.back().range.end : regions_.front().range.end};
      return make_run(std::move(regions_), bounds_.clip(whole));
    }
    case Mode::Windowed:
      return direction_ == ReadDirection::Forwards ? windowed_forwards() : windowed_backwards();
  }
  return std::nullopt;
}

// With origin 0, interval 10 and regions [3, 8), [8, 14), [14, 20), the first run covers [0, 10)
// with two regions. [8, 14) crosses 10, so it is copied and stays at the front; the second run
// covers [10, 20) with it and [14, 20).
std::optional<PlannedRun> StreamReadPlan::windowed_forwards() {
  std::deque<ReadRegion> taken;
  taken.push_back(std::move(regions_.front()));
  regions_.pop_front();
  // The boundary follows the end of the first region, so a long region widens the run: an end of
  // 47 with interval 10 gives 50, several windows at once.
  const u128 next_cursor = grid_ceil(taken.front().range.end, origin_, interval_);
  while (!regions_.empty()) {
    const ReadRegion& next = regions_.front();
    if (next.range.start >= next_cursor) break;
    taken.push_back(next);
    // A region that crosses the boundary opens the next run as well.
    if (next.range.end > next_cursor) break;
    regions_.pop_front();
  }
  const StreamRegionRange range = bounds_.clip({cursor_, next_cursor});
  cursor_ = next_cursor;
  if (range.start >= range.end) return std::nullopt;
  return make_run(std::move(taken), range);
}

// Mirror image of windowed_forwards, with the cursor moving down. For the regions [14, 20), [8,
// 14), [3, 8), origin 0 and interval 10, the runs cover [10, 20) and then [0, 10), and [8, 14) is
// in both.
std::optional<PlannedRun> StreamReadPlan::windowed_backwards() {
  std::deque<ReadRegion> taken;
  taken.push_back(std::move(regions_.front()));
  regions_.pop_front();
  const u128 next_cursor = grid_floor(taken.front().range.start, origin_, interval_);
  while (!regions_.empty()) {
    const ReadRegion& next = regions_.front();
    // Ends are exclusive, so a region that ends exactly on the boundary holds no id of this run.
    if (next.range.end <= next_cursor) break;
    taken.push_back(next);
    if (next.range.start < next_cursor) break;
    regions_.pop_front();
  }
  const StreamRegionRange range = bounds_.clip({next_cursor, cursor_});
  cursor_ = next_cursor;
  if (range.start >= range.end) return std::nullopt;
  return make_run(std::move(taken), range);
}

}  // namespace oskel::bytes
