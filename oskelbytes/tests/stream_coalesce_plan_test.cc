// Planning which run of the event stream to coalesce: gen0 runs of consecutive ticks outside the
// stable spans, gen1 runs of one span with the buffers overlapping it, over regions of a model
// whose buffers carry their sizes and modification times.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce.h"
#include "oskel/bytes/store/stream/stream_model.h"
#include "oskel/std/platform/clock.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'700'000'000'000'000'000;  // ns since 1970
constexpr std::int64_t kSecond = 1'000'000'000;

// A buffer of one tick (interval 100) of `size` bytes last written `age_ns` before now.
IngestBufModel buf(u128 id, u128 tick, std::uint64_t size, std::int64_t age_ns,
                   std::uint64_t order = 1) {
  IngestBufModel b;
  b.file_id = FileId::from_u128(id);
  // No such file exists, so the size and time have to come from the overrides below.
  b.path = "missing-" + format_u128(id) + ".tick";
  b.tick_range = {tick, 100};
  b.order_within_tick = order;
  b.override_file_size = size;
  // File times count units of 100 ns from 1601, so the Unix time is divided by 100 and shifted. A
  // difference of 100 ns in age is therefore the smallest a case can express.
  b.override_last_modified =
      static_cast<FileTime>((kNow - age_ns) / 100) + platform::kTicks1601To1970;
  return b;
}

StableSpanModel span(u128 id, u128 start, u128 end, fs::path path = "missing.span") {
  StableSpanModel s;
  s.file_id = FileId::from_u128(id);
  s.path = std::move(path);
  s.logical_range = {start, end};
  s.physical_range = {start, end};
  // The gen1 cases do not depend on this size; they pass the path of a real file and the planner
  // measures that.
  s.file_size = 1;
  return s;
}

std::vector<StreamRegion> regions_of(const std::vector<IngestBufModel>& bufs,
                                     const std::vector<StableSpanModel>& spans = {}) {
  // The interval has to match the tick length of 100 that buf() gives its buffers.
  StreamModel m(TickInterval(100));
  for (const auto& s : spans) m.add_stable_span(s);
  for (const auto& b : bufs) m.add_ingest_buf(b);
  // The range reaches up to the largest u128, so no buffer or span of a case is left out.
  return m.regions({0, ~u128(0)}, false);
}

// Target size and buffer count are far above what most cases supply, so there a run becomes ready
// by dormancy alone. A case that tests another limit lowers just that one.
StoreParams gen0_params() {
  StoreParams p;
  p.tick_interval = TickInterval(100);
  p.coalesce_gen0_target_stable_span_size = 1000;
  p.coalesce_gen0_ingest_buf_count_threshold = 100;
  p.coalesce_gen0_max_tick_range = 100;
  p.coalesce_gen0_dormant_secs = 60;
  p.coalesce_gen0_ingest_window_secs = 10;
  return p;
}

// The tick starts of the planned run, "-" when none is ready.
std::string plan0(const std::vector<StreamRegion>& regions, const StoreParams& p,
                  bool force = false) {
  // Facts are cached per plan, so each plan gets its own object with the fixed time.
  BufferFacts facts(kNow);
  auto plan = plan_stream_gen0(regions, p, facts, force);
  if (!plan) return "-";
  std::string out;
  for (const auto& r : plan->regions) {
    EXPECT_TRUE(r.is_tick());
    out += (out.empty() ? "" : ",") + format_u128(r.range.start);
  }
  return out + " (" + std::to_string(plan->buf_count) + " bufs)";
}

TEST(StreamCoalescePlan, Gen0TakesTheFirstReadyRunOfConsecutiveTicks) {
  // Against the limits of gen0_params, 120 s is past the 60 s of dormancy, 30 s lies between both
  // limits, and 5 s is within the 10 s ingest window.
  const std::int64_t old = 120 * kSecond;  // dormant
  const std::int64_t warm = 30 * kSecond;  // inside no window, not dormant
  const std::int64_t fresh = 5 * kSecond;  // inside the ingest window
  struct Case {
    const char* name;
    std::vector<IngestBufModel> bufs;
    std::vector<StableSpanModel> spans;
    StoreParams params;
    std::string want;
    bool force = false;
  };
  StoreParams p = gen0_params();
  StoreParams count0 = p;
  count0.coalesce_gen0_ingest_buf_count_threshold = 0;
  StoreParams size0 = p;
  size0.coalesce_gen0_target_stable_span_size = 0;
  StoreParams range2 = p;
  // With this limit, three consecutive dormant ticks give a run of two: the case below expects 0
  // and 100 and leaves 200 out.
  range2.coalesce_gen0_max_tick_range = 3;
  StoreParams exact60 = p;
  // Groups join a run until its size reaches the target. With 600, 600 and 5 bytes against 1000,
  // the first leaves room, the second brings the sum to 1200 and ends the run, and the third stays
  // outside. A first group of exactly 1000 bytes ends it at once. When a barrier ends a run that
  // is not ready, the run is dropped and the search goes on behind the barrier.
  const std::vector<Case> cases = {
      {"no buffers", {}, {}, p, "-"},
      {"dormant ticks form one run",
       {buf(1, 0, 10, old), buf(2, 100, 10, old, 2), buf(3, 200, 10, old, 3)},
       {},
       p,
       "0,100,200 (3 bufs)"},
      {"a warm run is not ready", {buf(1, 0, 10, warm), buf(2, 100, 10, old)}, {}, p, "-"},
      {"the youngest group sets the age", {buf(1, 0, 10, old), buf(2, 100, 10, warm)}, {}, p, "-"},
      {"dormant exactly 60 seconds", {buf(1, 0, 10, 60 * kSecond)}, {}, exact60, "0 (1 bufs)"},
      {"a little less is not", {buf(1, 0, 10, 60 * kSecond - 100)}, {}, exact60, "-"},
      {"count threshold 0: any non-empty run", {buf(1, 0, 10, warm)}, {}, count0, "0 (1 bufs)"},
      {"count threshold 0 without buffers", {}, {}, count0, "-"},
      {"a fresh group is never taken", {buf(1, 0, 10, fresh)}, {}, count0, "-"},
      {"a fresh group ends the run before it",
       {buf(1, 0, 10, old), buf(2, 100, 10, fresh), buf(3, 200, 10, old)},
       {},
       p,
       "0 (1 bufs)"},
      {"target size 0: one group per run",
       {buf(1, 0, 10, warm), buf(2, 100, 10, warm)},
       {},
       size0,
       "0 (1 bufs)"},
      {"the run passes the target by its last group",
       {buf(1, 0, 600, warm), buf(2, 100, 600, warm), buf(3, 200, 5, warm)},
       {},
       p,
       "0,100 (2 bufs)"},
      {"a span is a barrier",
       {buf(1, 0, 10, old), buf(3, 200, 10, old)},
       {span(9, 100, 200)},
       p,
       "0 (1 bufs)"},
      {"a barrier drops a run that is not ready",
       {buf(1, 0, 10, warm), buf(3, 200, 10, old)},
       {span(9, 100, 200)},
       p,
       "200 (1 bufs)"},
      {"an overlap is a barrier",
       {buf(1, 0, 10, warm), buf(2, 150, 10, old), buf(3, 300, 10, old)},
       {span(9, 100, 200)},
       p,
       "300 (1 bufs)"},
      {"the tick range limit",
       {buf(1, 0, 10, old), buf(2, 100, 10, old), buf(3, 200, 10, old)},
       {},
       range2,
       "0,100 (2 bufs)"},
      {"force ignores the window and dormancy",
       {buf(1, 0, 10, fresh), buf(2, 100, 10, fresh)},
       {},
       p,
       "0,100 (2 bufs)",
       true},
      {"force keeps the target size",
       {buf(1, 0, 1000, fresh), buf(2, 100, 10, fresh)},
       {},
       p,
       "0 (1 bufs)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan0(regions_of(c.bufs, c.spans), c.params, c.force), c.want);
  }
}

TEST(StreamCoalescePlan, Gen0ReadsMissingFactsFromDiskOnce) {
  kerneltest::KernelDir dir;
  IngestBufModel b = buf(1, 0, 0, 0);
  // Without the overrides the facts must be read from the file.
  b.override_file_size.reset();
  b.override_last_modified.reset();
  b.path = dir.path / "b.tick";
  {
    // The inner scope closes the stream, so all 1500 bytes are in the file before its size is
    // asked for.
    std::ofstream out(b.path);
    out << std::string(1500, 'x');
  }
  // Now is set one hour ahead of the clock, which makes the file just written about 3600 s old.
  // The bound of 3599 below leaves a second for differences between the file's time and the clock.
  BufferFacts facts(platform::unix_time_ns() + 3600 * kSecond);
  EXPECT_EQ(facts.size(b), 1500u);
  EXPECT_GE(whole_seconds(facts.age(b)), 3599u);
  fs::remove(b.path);
  EXPECT_EQ(facts.size(b), 1500u);  // read once per plan
  // A file that cannot be read counts as empty and just written.
  BufferFacts fresh(kNow);
  // A new object has nothing cached and so notices that the file is gone, unlike the one above.
  EXPECT_EQ(fresh.size(b), 0u);
  EXPECT_EQ(fresh.age(b).count(), 0);
  // A modification after now is age 0; an empty set has no age.
  EXPECT_EQ(fresh.age(buf(2, 0, 1, -5 * kSecond)).count(), 0);
  EXPECT_EQ(fresh.age(std::vector<IngestBufModel>{}), std::nullopt);
}

// The pieces of the planned gen1 run as "start-end", "-" when none is ready.
std::string plan1(const std::vector<StreamRegion>& regions, std::uint32_t window,
                  std::uint32_t percent, bool force = false) {
  StoreParams p;
  p.coalesce_gen1_ingest_window_secs = window;
  p.coalesce_gen1_min_tick_size_percentage = percent;
  BufferFacts facts(kNow);
  auto run = plan_stream_gen1(regions, p, facts, force);
  if (!run) return "-";
  std::string out;
  // Both ends are printed because gen1 pieces differ in length, unlike the single ticks of a gen0
  // run.
  for (const auto& r : run->regions()) {
    out += (out.empty() ? "" : ",") + format_u128(r.range.start) + "-" + format_u128(r.range.end);
  }
  return out + " (" + std::to_string(run->buf_count()) + " bufs)";
}

TEST(StreamCoalescePlan, Gen1TakesOneSpanWithItsOverlappingBuffers) {
  kerneltest::KernelDir dir;
  // Span files of 1000 bytes (the planner reads their size from disk) and one of 0 bytes.
  auto span_file = [&](u128 id, u128 s, u128 e, std::size_t bytes) {
    const fs::path path = dir.path / ("span" + format_u128(id));
    // The temporary stream is closed at the end of this statement, so the size on disk is final
    // before a plan reads it.
    std::ofstream(path) << std::string(bytes, 's');
    return span(id, s, e, path);
  };
  // The first two spans meet at 400, which lets one case run from a span straight into the next;
  // the third stands apart.
  const StableSpanModel a = span_file(1, 0, 400, 1000);
  const StableSpanModel b = span_file(2, 400, 800, 1000);
  const StableSpanModel empty = span_file(3, 1000, 1100, 0);
  const std::int64_t hour = 3600 * kSecond;
  struct Case {
    const char* name;
    std::vector<IngestBufModel> bufs;
    std::vector<StableSpanModel> spans;
    std::uint32_t window;
    std::uint32_t percent;
    std::string want;
    bool force = false;
  };
  // The ratio is buffer bytes over span bytes: 100 of 1000 meets 10 percent, 99 does not. In the
  // case with two spans, 1 byte over the first is too little, so the run restarts at the second,
  // where 500 of 1000 is enough. A span of 0 bytes gives infinity for 1 byte, which meets 100
  // percent, but 0 over 0 is not a number and meets no threshold, even when forced.
  const std::vector<Case> cases = {
      {"an exact span is passed over", {}, {a}, 0, 0, "-"},
      {"a span cut by a late tick: all its pieces",
       {buf(5, 100, 100, hour)},
       {a},
       10,
       10,
       "0-100,100-200,200-400 (1 bufs)"},
      {"buffers too small", {buf(5, 100, 99, hour)}, {a}, 10, 10, "-"},
      {"buffers too young", {buf(5, 100, 100, 9 * kSecond)}, {a}, 10, 10, "-"},
      {"force ignores both",
       {buf(5, 100, 1, 0)},
       {a},
       10,
       10,
       "0-100,100-200,200-400 (1 bufs)",
       true},
      {"the youngest buffer sets the age",
       {buf(5, 100, 500, hour), buf(6, 200, 500, kSecond, 2)},
       {a},
       10,
       10,
       "-"},
      {"the next span is handed back and starts a run",
       {buf(5, 100, 1, hour), buf(6, 500, 500, hour, 2)},
       {a, b},
       10,
       10,
       "400-500,500-600,600-800 (1 bufs)"},
      {"a span file of 0 bytes: infinite ratio",
       {buf(7, 1000, 1, hour)},
       {empty},
       0,
       100,
       "1000-1100 (1 bufs)"},
      {"0 bytes over 0 bytes is never ready", {buf(7, 1000, 0, hour)}, {empty}, 0, 0, "-", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan1(regions_of(c.bufs, c.spans), c.window, c.percent, c.force), c.want);
  }
}

TEST(StreamCoalescePlan, Gen1RunOffersAndStops) {
  BufferFacts facts(kNow);
  const StableSpanModel s = span(1, 0, 400);
  Gen1Run run;
  // A piece of a span without an overlapping tick starts the run but gives it no age.
  StreamRegion piece{{0, 100}, StreamRegionSpan{StreamSpan{s}}};
  EXPECT_EQ(run.offer(piece, facts).answer, Gen1Run::Answer::Taken);
  // A run that holds a span must have taken an overlapping tick before it is asked whether it is
  // ready; thresholds of zero do not lift this rule.
  EXPECT_EQ(kerneltest::panic_message([&] { (void)run.ready(0, 0.0); }),
            "missing overlapping ticks for coalescable run with a span");
  StreamRegion other{{400, 500}, StreamRegionSpan{StreamSpan{span(2, 400, 800)}}};
  Gen1Run::Offer back = run.offer(other, facts);
  // A piece of another span ends the run. It is returned unchanged so that the caller can start
  // the next run with it, as the case with two spans above relies on.
  EXPECT_EQ(back.answer, Gen1Run::Answer::HandedBack);
  ASSERT_TRUE(back.region);
  EXPECT_EQ(*back.region, other);
  StreamRegion tick{{900, 1000}, StreamRegionTick{StreamTick{{buf(3, 900, 1, 0)}}}};
  // A tick outside the spans belongs to no gen1 run, so it is skipped and not returned.
  EXPECT_EQ(run.offer(tick, facts).answer, Gen1Run::Answer::PassedOver);
  // Neither refused region was added: the run still holds just its first piece.
  EXPECT_EQ(run.regions().size(), 1u);
}

}  // namespace
}  // namespace oskel::bytes
