// Planning which run of the event stream to coalesce next, and the two entry points that drive
// it.

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <utility>

#include "oskel/bytes/store/stream/coalesce/stream_coalesce.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/clock.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {

// ---- buffer facts ------------------------------------------------------------------------------

const BufferFacts::Facts& BufferFacts::facts(const IngestBufModel& buf) {
  // Facts are looked up by file id and kept for the life of this object, so one planning pass sees
  // a steady size and time for a buffer even while its file grows.
  for (const auto& [id, f] : cache_) {
    if (id == buf.file_id) return f;
  }
  Facts f;
  // A file that cannot be read is taken as empty and just written: it keeps its run young.
  std::optional<platform::FileStat> stat;
  // The file system is asked only when at least one override is missing.
  if (!buf.override_file_size || !buf.override_last_modified) {
    if (auto s = platform::stat_path(buf.path)) stat = *s;
  }
  f.size = buf.override_file_size ? *buf.override_file_size : (stat ? stat->size : 0);
  if (buf.override_last_modified) {
    // 100-nanosecond intervals since 1601 to nanoseconds since 1970, saturating.
    const std::uint64_t ticks = *buf.override_last_modified;
    const std::uint64_t base = platform::kTicks1601To1970;
    // The largest tick count that can be multiplied by 100 without overflowing a signed 64-bit
    // value. Five ticks after the base give 500 and five before give -500, while larger distances
    // clamp to the limits.
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max() / 100;
    if (ticks >= base) {
      const std::uint64_t d = ticks - base;
      f.modified_unix_ns =
          d > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(d) * 100;
    } else {
      const std::uint64_t d = base - ticks;
      f.modified_unix_ns =
          d > kMax ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(d) * 100;
    }
  } else {
    f.modified_unix_ns = stat ? stat->modified_unix_ns : now_;
  }
  cache_.emplace_back(buf.file_id, f);
  // The reference points into the cache vector, and the next insertion may move its elements.
  // size() and age() copy out one field at once, so callers must not hold on to it.
  return cache_.back().second;
}

std::uint64_t BufferFacts::size(const IngestBufModel& buf) { return facts(buf).size; }

std::chrono::nanoseconds BufferFacts::age(const IngestBufModel& buf) {
  const std::int64_t modified = facts(buf).modified_unix_ns;
  // A file stamped in the future, for example through clock skew, counts as just written.
  if (modified >= now_) return std::chrono::nanoseconds(0);
  // The true difference is below 2^64, so the unsigned subtraction is exact.
  const std::uint64_t diff =
      static_cast<std::uint64_t>(now_) - static_cast<std::uint64_t>(modified);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(diff, std::numeric_limits<std::int64_t>::max())));
}

// The age of a set is that of its youngest buffer, so one recent write keeps the whole set young.
// An empty set has no age.
std::optional<std::chrono::nanoseconds> BufferFacts::age(const std::vector<IngestBufModel>& bufs) {
  std::optional<std::chrono::nanoseconds> youngest;
  for (const IngestBufModel& b : bufs) {
    const auto a = age(b);
    if (!youngest || a < *youngest) youngest = a;
  }
  return youngest;
}

std::uint64_t BufferFacts::total_size(const std::vector<IngestBufModel>& bufs) {
  std::uint64_t total = 0;
  for (const IngestBufModel& b : bufs) total += size(b);
  return total;
}

// ---- gen0 --------------------------------------------------------------------------------------

namespace {

struct Gen0Group {
  StreamRegionRange range;
  std::chrono::nanoseconds age{0};
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  std::vector<IngestBufModel> bufs;
};

// A stretch of neighbouring tick regions being gathered into one plan. start is the lowest start
// and age the youngest age among its groups; neither means anything while the run is empty.
struct Gen0Run {
  std::vector<Gen0Group> groups;
  u128 start = 0;
  std::optional<std::chrono::nanoseconds> age;
  std::uint64_t size = 0;
  std::uint64_t count = 0;

  bool empty() const { return groups.empty(); }
  // The group is moved in last, because empty() must still describe the run before the addition
  // and the group's fields are read first.
  void add(Gen0Group group) {
    if (empty() || group.range.start < start) start = group.range.start;
    if (!age || group.age < *age) age = group.age;
    size += group.size;
    count += group.count;
    groups.push_back(std::move(group));
  }
};

struct Gen0Limits {
  TickInterval tick_interval;
  std::uint64_t target_size = 0;
  std::uint64_t count_threshold = 0;
  std::uint64_t max_tick_range = 0;
  std::uint64_t dormant_secs = 0;
  std::uint64_t window_secs = 0;

  bool joins(const Gen0Run& run, const Gen0Group& group) const {
    if (whole_seconds(group.age) < window_secs) return false;
    // Size is tested before the group is added, so a run can overshoot. With a target of 100, a
    // run of 90 still takes a group of 50 and ends at 140, then refuses the next.
    if (run.size >= target_size) return false;
    if (run.empty()) return true;
    // Measured from the run's start to the group's end. An empty run skips this test, so a single
    // group longer than the limit can still be planned.
    return (group.range.end - run.start) / tick_interval < u128(max_tick_range);
  }
  bool ready(const Gen0Run& run) const {
    if (run.empty()) return false;
    // Any one of the three conditions is enough: the youngest data is old enough, the run is big
    // enough, or it holds enough buffers.
    return whole_seconds(run.age.value_or(std::chrono::nanoseconds(0))) >= dormant_secs ||
           run.size >= target_size || run.count >= count_threshold;
  }
};

Gen0Plan plan_of(Gen0Run run) {
  Gen0Plan plan;
  plan.buf_count = run.count;
  for (Gen0Group& g : run.groups) {
    plan.regions.push_back(StreamRegion{g.range, StreamRegionTick{StreamTick{std::move(g.bufs)}}});
  }
  return plan;
}

}  // namespace

// Returns the first ready run in region order, not the best one, and leaves later runs for another
// call. With a size target of 100 and groups of 60, 60 and 30, all old enough and within range,
// the third is refused at 120 and the first two are returned.
std::optional<Gen0Plan> plan_stream_gen0(const std::vector<StreamRegion>& regions,
                                         const StoreParams& params, BufferFacts& facts,
                                         bool force) {
  const Gen0Limits limits{params.tick_interval,
                          params.coalesce_gen0_target_stable_span_size,
                          params.coalesce_gen0_ingest_buf_count_threshold,
                          params.coalesce_gen0_max_tick_range,
                          force ? 0u : params.coalesce_gen0_dormant_secs,
                          force ? 0u : params.coalesce_gen0_ingest_window_secs};
  Gen0Run run;
  for (const StreamRegion& region : regions) {
    if (!region.is_tick()) {
      // A span or an overlap is a barrier.
      if (limits.ready(run)) return plan_of(std::move(run));
      run = Gen0Run{};
      continue;
    }
    Gen0Group group;
    group.range = region.range;
    group.bufs = *region.bufs();
    group.age = facts.age(group.bufs).value_or(std::chrono::nanoseconds(0));
    group.size = facts.total_size(group.bufs);
    group.count = group.bufs.size();
    if (limits.joins(run, group)) {
      run.add(std::move(group));
      continue;
    }
    // The refused group ends the run. If the run is not ready it is dropped, and the group may
    // open the next one, unless it is itself too young.
    if (limits.ready(run)) return plan_of(std::move(run));
    run = Gen0Run{};
    if (whole_seconds(group.age) >= limits.window_secs) run.add(std::move(group));
  }
  // The last run meets no barrier or refused group, so it is tested here.
  if (limits.ready(run)) return plan_of(std::move(run));
  return std::nullopt;
}

// ---- gen1 --------------------------------------------------------------------------------------

const char* gen1_answer_name(Gen1Run::Answer answer) {
  switch (answer) {
    case Gen1Run::Answer::Taken: return "Taken";
    case Gen1Run::Answer::PassedOver: return "PassedOver";
    case Gen1Run::Answer::HandedBack: return "HandedBack";
  }
  return "?";
}

void Gen1Run::add_bufs(const StreamRegion& region, BufferFacts& facts) {
  // A span region without overlapping ticks adds nothing to the size, count or age.
  if (!region.is_overlap()) return;
  const std::vector<IngestBufModel>& bufs = *region.bufs();
  buf_size_ += facts.total_size(bufs);
  buf_count_ += bufs.size();
  if (const auto a = facts.age(bufs)) {
    if (!age_ || *a < *age_) age_ = *a;
  }
}

// Gathers neighbouring regions that share one span file. Ticks alone and exact spans are passed
// over. A region of another span is handed back with the run unchanged, so the caller can open a
// new run with it.
Gen1Run::Offer Gen1Run::offer(StreamRegion region, BufferFacts& facts) {
  if (region.is_tick() || (region.is_span() && region.is_exact())) {
    return {Answer::PassedOver, std::nullopt};
  }
  const StableSpanModel& span = *region.span();
  if (!started_) {
    started_ = true;
    span_id_ = span.file_id;
    span_size_ = platform::file_size_if_present(span.path).value_or(0);
  } else if (span.file_id != span_id_) {
    return {Answer::HandedBack, std::move(region)};
  }
  add_bufs(region, facts);
  regions_.push_back(std::move(region));
  return {Answer::Taken, std::nullopt};
}

bool Gen1Run::ready(std::uint64_t window_secs, double fraction) const {
  if (!started_) return false;
  // A run made only of span pieces, with no overlapping buffers, breaks an assumption of the
  // planner, and this stops even a forced pass.
  if (!age_) panic("missing overlapping ticks for coalescable run with a span");
  if (whole_seconds(*age_) < window_secs) return false;
  // A span file that reads as 0 bytes gives an infinite ratio, or not a number (never ready)
  // when its buffers hold no bytes either.
  return double(buf_size_) / double(span_size_) >= fraction;
}

std::optional<Gen1Run> plan_stream_gen1(const std::vector<StreamRegion>& regions,
                                        const StoreParams& params, BufferFacts& facts, bool force) {
  const std::uint64_t window = force ? 0 : params.coalesce_gen1_ingest_window_secs;
  const double fraction = force ? 0.0 : params.coalesce_gen1_min_tick_size_percentage / 100.0;
  Gen1Run run;
  for (const StreamRegion& r : regions) {
    Gen1Run::Offer o = run.offer(r, facts);
    if (o.answer == Gen1Run::Answer::Taken) continue;
    if (run.ready(window, fraction)) return run;
    run = Gen1Run{};
    if (o.answer == Gen1Run::Answer::HandedBack) {
      // The run was just reset, so it must accept the region. Any other answer means offer()
      // contradicts itself.
      Gen1Run::Offer again = run.offer(std::move(*o.region), facts);
      if (again.answer != Gen1Run::Answer::Taken) {
        panic(std::string("assertion failed: unexpected value `") + gen1_answer_name(again.answer) +
              "`");
      }
    }
  }
  if (run.ready(window, fraction)) return run;
  return std::nullopt;
}

// ---- driving -----------------------------------------------------------------------------------

namespace {

std::atomic<std::uint64_t> g_next_calls{0};

std::vector<StreamRegion> all_regions(const KernelMaintenanceTransaction& tx) {
  return tx.view().model().stream.regions(StreamRegionRange{0, ~u128(0)}, false);
}

}  // namespace

CoalesceResult stream_coalesce_gen0(KernelMaintenanceTransaction& tx,
                                    const StreamCoalesceStore& store, bool force) {
  // Facts start afresh with each call, so sizes and ages cached for an earlier plan are not
  // reused.
  BufferFacts facts(store.now());
  std::optional<Gen0Plan> plan =
      plan_stream_gen0(all_regions(tx), tx.view().params(), facts, force);
  if (!plan) return std::optional<CoalesceOutcome>();
  StoreMetrics& m = StoreMetrics::get();
  // Counted before the work starts, so buffers of failed or empty attempts are included. The
  // coalesce counter below moves only when there is an outcome.
  m.stream_coalesced_gen0_ingest_buf.add(plan->buf_count);
  auto outcome = stream_coalesce_run(tx, std::move(plan->regions), store);
  if (!outcome || !*outcome) return outcome;
  m.stream_coalesced_gen0.add();
  return outcome;
}

CoalesceResult stream_coalesce_gen1(KernelMaintenanceTransaction& tx,
                                    const StreamCoalesceStore& store, bool force) {
  BufferFacts facts(store.now());
  std::optional<Gen1Run> run = plan_stream_gen1(all_regions(tx), tx.view().params(), facts, force);
  if (!run) return std::optional<CoalesceOutcome>();
  StoreMetrics& m = StoreMetrics::get();
  m.stream_coalesced_gen1_ingest_buf.add(run->buf_count());
  auto outcome = stream_coalesce_run(tx, run->take_regions(), store);
  if (!outcome || !*outcome) return outcome;
  m.stream_coalesced_gen1.add();
  return outcome;
}

std::uint64_t stream_coalesce_next_calls() { return g_next_calls.load(std::memory_order_relaxed); }

Result<bool, StreamCoalesceError> stream_coalesce_next(KernelMaintenanceTransaction& tx,
                                                       const StreamCoalesceStore& store) {
  // fetch_add returns the old value, so calls 0, 10, 20 and so on try gen1 first and the rest try
  // gen0 first. This gives gen1 a turn even while gen0 always has work.
  const bool gen1_first = g_next_calls.fetch_add(1, std::memory_order_relaxed) % 10 == 0;
  auto first =
      gen1_first ? stream_coalesce_gen1(tx, store, false) : stream_coalesce_gen0(tx, store, false);
  if (!first) return std::unexpected(std::move(first).error());
  // One coalesce at most per call: the other generation is tried only when the first had nothing
  // to do, and an error ends the call before it.
  if (*first) return true;
  auto second =
      gen1_first ? stream_coalesce_gen0(tx, store, false) : stream_coalesce_gen1(tx, store, false);
  if (!second) return std::unexpected(std::move(second).error());
  return second->has_value();
}

// Forces gen0 until it yields nothing, then gen1. Each round plans again from the transaction's
// view, so the loops end only because finished work no longer shows up as a plan. An error stops
// everything, including the rounds not yet run.
Result<void, StreamCoalesceError> stream_coalesce_all(KernelMaintenanceTransaction& tx,
                                                      const StreamCoalesceStore& store) {
  while (true) {
    auto r = stream_coalesce_gen0(tx, store, true);
    if (!r) return std::unexpected(std::move(r).error());
    if (!*r) break;
  }
  while (true) {
    auto r = stream_coalesce_gen1(tx, store, true);
    if (!r) return std::unexpected(std::move(r).error());
    if (!*r) break;
  }
  return {};
}

}  // namespace oskel::bytes
