// Truncating the event stream on tick boundaries: the cut of one span (removed whole or narrowed
// at one end, never split), the run over a store (buffers and spans dropped, spans shrunk, one
// operation set), bounds and ranges refused as error values, and crash safety: with a failure
// injected at each write, sync and rename of the truncation, the store read back from disk holds
// every surviving event exactly once.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "codecs_test_support.h"
#include "ingest_buf_test_support.h"
#include "kernel_test_support.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/stable_span/stable_span_builder.h"
#include "oskel/bytes/store/stream/read/store_reader.h"
#include "oskel/bytes/store/stream/truncate/stream_truncation.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/bytes/store/stream/truncate/truncate_on_tick.h"
#include "oskel/std/platform/fault.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using kerneltest::KernelDir;
using kerneltest::panic_message;

constexpr u128 kMax = ~u128{0};
constexpr u128 t = 100;  // the tick interval of every store here

std::string cut_text(const SpanCut& c) {
  if (c.kind == SpanCut::Kind::RemoveWhole) return "remove";
  return "[" + format_u128(c.start) + "," + format_u128(c.end) + ")";
}

TEST(StreamTruncation, SpanCutTable) {
  struct Case {
    u128 s, e;
    StreamRegionRange truncate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {10 * t, 20 * t, {0, 15 * t}, "[1500,2000)"},
      {10 * t, 20 * t, {15 * t, kMax}, "[1000,1500)"},
      {10 * t, 20 * t, {5 * t, 25 * t}, "remove"},
      {10 * t, 20 * t, {10 * t, 20 * t}, "remove"},
      {10 * t, 20 * t, {0, kMax}, "remove"},
      {10 * t, 20 * t, {19 * t, 30 * t}, "[1000,1900)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        cut_text(truncate_stable_span_on_tick(StableSpanLogicalRange{c.s, c.e}, t, c.truncate)),
        c.want);
    // Column spans of metric series are cut by the same rule.
    EXPECT_EQ(
        cut_text(truncate_stable_span_on_tick(ColumnSpanLogicalRange{c.s, c.e}, t, c.truncate)),
        c.want);
  }
}

// Broken invariants of callers and of stored ranges, never outcomes of input.
TEST(StreamTruncation, SpanCutStops) {
  struct Case {
    u128 s, e;
    StreamRegionRange truncate;
    std::string stop;
  };
  const std::vector<Case> cases = {
      {1000,
       2000,
       {2000, 3000},
       "iter spans only returns useful ranges (logical range `StableSpanLogicalRange { start: "
       "1000, end: 2000 }` does not intersect truncate range `(Included(2000) - "
       "Excluded(3000))`)"},
      {1000,
       2000,
       {1200, 1300},
       "intersected range to truncate `(Included(1200) - Excluded(1300))` is not aligned to the "
       "start or end of the logical range `StableSpanLogicalRange { start: 1000, end: 2000 }`"},
      {1000, 2050, {0, 1500}, "new stable span range is not on a tick boundary"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panic_message([&] {
                (void)truncate_stable_span_on_tick(StableSpanLogicalRange{c.s, c.e}, t, c.truncate);
              }),
              c.stop);
  }
}

// ---- stores on disk ----------------------------------------------------------------------------

std::vector<std::uint8_t> snappy_of(const std::string& text) {
  std::vector<std::uint8_t> out;
  auto r =
      encode_record_payload(Compression::snappy(),
                            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out);
  EXPECT_TRUE(r);
  return out;
}

std::string text_of(u128 id) { return "e" + format_u128(id); }

// A span file or a buffer file with one event per listed id (payload "e<id>").
struct FileSpec {
  bool span = true;
  u128 start = 0, end = 0;  // a buffer's tick is [start, end)
  std::vector<u128> ids;
};

// A store with a kernel over metadata on disk and a live set that deletes released files. Its
// files are put in place through operation sets, so the metadata records them.
struct DiskStore {
  KernelDir dir;
  fs::path md_path;
  std::shared_ptr<LiveSet> live = std::make_shared<LiveSet>();
  std::shared_ptr<Kernel> kernel;
  std::vector<StableSpanModel> spans;
  std::vector<IngestBufModel> bufs;

  DiskStore() : DiskStore(std::vector<FileSpec>{}) {}
  explicit DiskStore(const std::vector<FileSpec>& files, u128 interval = t) {
    MetadataFiles mf(dir.path, "s", "metadata", 1);
    md_path = mf.next_path();
    if (!KeyValueStore::create(md_path)) std::abort();
    auto md = Metadata::open(md_path, mf);
    if (!md) std::abort();
    StoreParams params;
    params.tick_interval = TickInterval(interval);
    KernelModel model;
    model.stream = StreamModel(TickInterval(interval));
    KernelOptions options;
    options.files = StoreFiles{dir.path, "s"};
    kernel = Kernel::create(std::move(*md), std::make_shared<const StoreParams>(params), live,
                            std::move(model), {}, std::move(options));
    u128 id = 1;
    for (const FileSpec& f : files) {
      if (f.span) {
        spans.push_back(write_span(id++, f));
      } else {
        bufs.push_back(write_buf(id++, f));
      }
    }
    if (!bufs.empty()) {
      auto w = kernel->begin_write();
      if (!w) std::abort();
      Operations ops;
      for (const auto& b : bufs) ops.add_create_stream_buf(b);
      if (!w->execute(std::move(ops))) std::abort();
      w->complete();
    }
    if (!spans.empty()) {
      KernelMaintenanceTransaction m = kernel->begin_maintenance().take();
      Operations ops;
      for (const auto& s : spans) ops.add_create_stable_span(s);
      if (!m.execute(std::move(ops))) std::abort();
      m.complete_locked();
    }
  }

  StableSpanModel write_span(u128 id, const FileSpec& f) {
    const std::string name = "span" + format_u128(id);
    auto b = StableSpanBuilder::create(dir.path / (name + ".tmp"), {});
    if (!b) std::abort();
    for (u128 e : f.ids) {
      const auto payload = snappy_of(text_of(e));
      if (!b->append(StableSpanEvent{payload, e})) std::abort();
    }
    auto built = b->finish(dir.path / (name + ".span"));
    if (!built || !*built) std::abort();
    StableSpanModel m;
    m.file_id = FileId::from_u128(id);
    m.path = (*built)->path;
    m.logical_range = {f.start, f.end};
    m.physical_range = {(*built)->range_start, (*built)->range_end};
    m.file_size = (*built)->length;
    m.physical_count = (*built)->count;
    return m;
  }

  IngestBufModel write_buf(u128 id, const FileSpec& f) {
    IngestBufModel m;
    m.file_id = FileId::from_u128(id);
    m.path = dir.path / ("buf" + format_u128(id) + ".tick");
    m.tick_range = {f.start, f.end - f.start};
    auto created = IngestBuf::create(m.path, FileMetaValues{});
    if (!created) std::abort();
    std::vector<testing::Rec> recs;
    for (u128 e : f.ids) {
      const auto p = snappy_of(text_of(e));
      recs.push_back({e, std::string(p.begin(), p.end())});
    }
    testing::write_block(*created, recs);
    return m;
  }

  StreamModel model() const {
    auto txn = kernel->read();
    if (!txn) std::abort();
    StreamModel m = txn->model().stream;
    txn->complete();
    return m;
  }
};

// "[1000,2000)" per span and "tick 300" per buffer of the published model.
std::vector<std::string> files_of(const StreamModel& m) {
  std::vector<std::string> out;
  for (const auto& [r, s] : m.spans().by_range()) {
    out.push_back("[" + format_u128(r.start) + "," + format_u128(r.end) + ")");
  }
  for (const auto& [tick, list] : m.ticks().by_range()) {
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back("tick " + format_u128(tick.start));
  }
  return out;
}

// Every event the store's model reads, in order, as "id:text".
std::vector<std::string> read_events(const std::shared_ptr<Kernel>& kernel) {
  auto txn = kernel->read();
  EXPECT_TRUE(txn);
  auto plan = StreamReadPlan::build(std::move(*txn), KeyBound::unbounded(), KeyBound::unbounded(),
                                    std::nullopt, ReadDirection::Forwards);
  EXPECT_TRUE(plan);
  StoreReader r = StoreReader::make(std::move(*plan));
  std::vector<std::string> out;
  for (;;) {
    auto e = r.next_record();
    if (!e) {
      out.push_back("error");
      break;
    }
    if (!*e) break;
    auto text = r.decode(**e);
    out.push_back(format_u128((*e)->id) + ":" + std::string(text ? *text : "?"));
  }
  EXPECT_TRUE(r.close());
  return out;
}

std::vector<std::string> events(const std::vector<u128>& ids) {
  std::vector<std::string> out;
  for (u128 id : ids) out.push_back(format_u128(id) + ":" + text_of(id));
  return out;
}

struct TruncCounts {
  std::uint64_t bufs, spans, resized, complete;
  static TruncCounts now() {
    StoreMetrics& m = StoreMetrics::get();
    return {m.stream_truncate_ingest_buf_remove.get(), m.stream_truncate_stable_span_remove.get(),
            m.stream_truncate_stable_span_resize.get(), m.stream_truncate_complete.get()};
  }
};

// Spans [10t,20t) and [20t,30t), buffers of the ticks 5t and 25t (the second late, inside a span).
std::vector<FileSpec> layout() {
  return {
      {true, 10 * t, 20 * t, {1000, 1200, 1500, 1999}},
      {true, 20 * t, 30 * t, {2000, 2400, 2999}},
      {false, 5 * t, 6 * t, {500, 550}},
      {false, 25 * t, 26 * t, {2500, 2550}},
  };
}

TEST(StreamTruncation, RunTable) {
  struct Case {
    const char* name;
    KeyBound start, end;
    std::vector<std::string> files;
    std::vector<u128> events;
    TruncCounts counted;
  };
  const std::vector<Case> cases = {
      {"a span cut at its start",
       KeyBound::included(0),
       KeyBound::excluded(15 * t),
       {"[1500,2000)", "[2000,3000)", "tick 2500"},
       {1500, 1999, 2000, 2400, 2500, 2550, 2999},
       {1, 0, 1, 1}},
      {"a span removed whole, one cut at its end",
       KeyBound::included(5 * t),
       KeyBound::excluded(25 * t),
       {"[2500,3000)", "tick 2500"},
       {2500, 2550, 2999},
       {1, 1, 1, 1}},
      {"an open end cuts the span at its end",
       KeyBound::included(15 * t),
       KeyBound::unbounded(),
       {"[1000,1500)", "tick 500"},
       {500, 550, 1000, 1200},
       {1, 1, 1, 1}},
      {"an unbounded start removes everything before the end",
       KeyBound::unbounded(),
       KeyBound::excluded(20 * t),
       {"[2000,3000)", "tick 2500"},
       {2000, 2400, 2500, 2550, 2999},
       {1, 1, 0, 1}},
      {"an inclusive end just below a boundary",
       KeyBound::included(0),
       KeyBound::included(20 * t - 1),
       {"[2000,3000)", "tick 2500"},
       {2000, 2400, 2500, 2550, 2999},
       {1, 1, 0, 1}},
      {"a range without files changes nothing",
       KeyBound::included(40 * t),
       KeyBound::excluded(50 * t),
       {"[1000,2000)", "[2000,3000)", "tick 500", "tick 2500"},
       {500, 550, 1000, 1200, 1500, 1999, 2000, 2400, 2500, 2550, 2999},
       {0, 0, 0, 1}},
      {"an empty range changes nothing",
       KeyBound::included(10 * t),
       KeyBound::excluded(10 * t),
       {"[1000,2000)", "[2000,3000)", "tick 500", "tick 2500"},
       {500, 550, 1000, 1200, 1500, 1999, 2000, 2400, 2500, 2550, 2999},
       {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskStore s(layout());
    const TruncCounts before = TruncCounts::now();
    auto r = StreamTruncation::run(*s.kernel, c.start, c.end);
    ASSERT_TRUE(r) << r.error().debug();
    const TruncCounts after = TruncCounts::now();
    EXPECT_EQ(after.bufs - before.bufs, c.counted.bufs);
    EXPECT_EQ(after.spans - before.spans, c.counted.spans);
    EXPECT_EQ(after.resized - before.resized, c.counted.resized);
    EXPECT_EQ(after.complete - before.complete, c.counted.complete);
    EXPECT_EQ(files_of(s.model()), c.files);
    EXPECT_EQ(read_events(s.kernel), events(c.events));
    // The maintenance transaction was completed: the next one begins.
    EXPECT_TRUE(s.kernel->begin_maintenance().running());
  }
}

// Bounds and ranges from procedures are error values that change nothing.
TEST(StreamTruncation, RefusalsAreErrorValues) {
  using E = StreamTruncateError::Kind;
  struct Case {
    KeyBound start, end;
    E kind;
    std::string cause;  // the root message of the refusal
  };
  const std::vector<Case> cases = {
      {KeyBound::excluded(kMax), KeyBound::unbounded(), E::InvalidBounds,
       "invalid exclusive start bound at the end of the numeric range"},
      {KeyBound::unbounded(), KeyBound::included(kMax), E::InvalidBounds,
       "invalid inclusive end bound at the end of the numeric range"},
      {KeyBound::included(30 * t), KeyBound::excluded(20 * t), E::InvalidBounds,
       "range bounds Included(3000)..Excluded(2000) are invalid"},
      {KeyBound::included(15 * t + 1), KeyBound::unbounded(), E::InvalidRange,
       "the truncate range is not aligned to tick boundaries"},
      {KeyBound::excluded(15 * t), KeyBound::unbounded(), E::InvalidRange,
       "the truncate range is not aligned to tick boundaries"},
      {KeyBound::unbounded(), KeyBound::included(15 * t), E::InvalidRange,
       "the truncate range is not aligned to tick boundaries"},
      // Ticks in the middle of the span [1000, 2000): a truncation never cuts a span in two.
      {KeyBound::included(12 * t), KeyBound::excluded(14 * t), E::InsideStableSpan,
       "the truncate range lies strictly inside a stable span, which is never cut in two"},
  };
  DiskStore s(layout());
  const std::vector<std::string> files = files_of(s.model());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    const std::uint64_t complete = StoreMetrics::get().stream_truncate_complete.get();
    auto r = StreamTruncation::run(*s.kernel, c.start, c.end);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    const Error e = r.error().to_error();
    EXPECT_EQ(e.has_cause() ? e.root().message() : e.message(), c.cause);
    EXPECT_EQ(StoreMetrics::get().stream_truncate_complete.get(), complete);
    EXPECT_EQ(files_of(s.model()), files);
    // The refused truncation released its maintenance transaction.
    KernelMaintenanceTransaction m = s.kernel->begin_maintenance().take();
    m.complete_locked();
  }
}

TEST(StreamTruncation, AnotherMaintenanceIsAlreadyRunning) {
  DiskStore s(layout());
  KernelMaintenanceTransaction held = s.kernel->begin_maintenance().take();
  auto r = StreamTruncation::run(*s.kernel, KeyBound::unbounded(), KeyBound::unbounded());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StreamTruncateError::Kind::MaintenanceAlreadyRunning);
  held.complete_locked();
  EXPECT_TRUE(StreamTruncation::run(*s.kernel, KeyBound::unbounded(), KeyBound::unbounded()));
  EXPECT_TRUE(files_of(s.model()).empty());
}

// The stream records of the metadata on disk as a model, files at their full paths.
std::shared_ptr<Kernel> reopen(const fs::path& dir, const fs::path& md_path,
                               std::shared_ptr<LiveSet> live) {
  MetadataFiles mf(dir, "s", "metadata", 1);
  auto md = Metadata::open(md_path, mf);
  if (!md) {
    ADD_FAILURE() << md.error().full_message();
    return nullptr;
  }
  std::vector<IngestBufModel> bufs;
  for (const auto& [key, value] : md->scan_prefix(metadata_prefix::kStreamBuf)) {
    auto rec = StreamBufMetadata::decode(value);
    auto id = MetadataKey::file_id(key);
    if (!rec || !id) continue;
    IngestBufModel b;
    b.file_id = *id;
    b.path = dir / rec->file_name;
    b.tick_range = {rec->tick_start, t};
    b.order_within_tick = rec->order_within_tick;
    bufs.push_back(b);
  }
  std::vector<StableSpanModel> spans;
  for (const auto& [key, value] : md->scan_prefix(metadata_prefix::kStreamSpan)) {
    auto rec = StreamSpanMetadata::decode(value);
    auto id = MetadataKey::file_id(key);
    if (!rec || !id) continue;
    StableSpanModel s;
    s.file_id = *id;
    s.path = dir / rec->file_name;
    s.logical_range = {rec->logical_range_start, rec->logical_range_end};
    s.physical_range = {rec->physical_range_start, rec->physical_range_end};
    s.file_size = rec->file_size;
    s.physical_count = rec->physical_count;
    spans.push_back(s);
  }
  auto stream = StreamModel::from_metadata(TickInterval(t), std::move(bufs), std::move(spans));
  if (!stream) {
    ADD_FAILURE() << stream.error().message();
    return nullptr;
  }
  KernelModel model;
  model.stream = std::move(*stream);
  StoreParams params;
  params.tick_interval = TickInterval(t);
  return Kernel::create(std::move(*md), std::make_shared<const StoreParams>(params),
                        std::move(live), std::move(model));
}

// A failure at each write, sync and rename of a truncation in turn: the call fails or succeeds
// as a whole, and the store read back from disk holds either every event or exactly the
// survivors, each once; the files of the records it reads are all still there.
TEST(StreamTruncation, CrashSafetyUnderInjectedFaults) {
  using platform::FaultOp;
  const std::vector<u128> all = {500, 550, 1000, 1200, 1500, 1999, 2000, 2400, 2500, 2550, 2999};
  const std::vector<u128> survivors = {1500, 1999, 2000, 2400, 2500, 2550, 2999};
  const DiskStore untouched(layout());
  for (FaultOp op : {FaultOp::kWrite, FaultOp::kSync, FaultOp::kRename}) {
    int failed = 0;
    for (std::uint32_t nth = 1; nth < 64; ++nth) {
      SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " #" + std::to_string(nth));
      std::optional<DiskStore> s(std::in_place, layout());
      const fs::path dir = s->dir.path;
      const fs::path md_path = s->md_path;
      const std::uint64_t fired = platform::fired_fault_count(op);
      platform::arm_fault(op, nth, EIO);
      auto r = StreamTruncation::run(*s->kernel, KeyBound::included(0), KeyBound::excluded(15 * t));
      platform::disarm_all_faults();
      const bool fault_fired = platform::fired_fault_count(op) != fired;
      if (!fault_fired) {
        // The truncation needs no more than nth - 1 of these operations: every one was tried.
        EXPECT_TRUE(r) << r.error().debug();
        break;
      }
      if (!r) {
        ++failed;
        // A refused commit publishes nothing.
        EXPECT_EQ(files_of(s->model()), files_of(untouched.model()));
      }
      // Whatever the call answered, what is on disk is one whole state: the commit's bytes may
      // or may not have reached the disk before a failed sync.
      s->kernel.reset();
      s->live.reset();
      auto re = reopen(dir, md_path, std::make_shared<LiveSet>());
      ASSERT_NE(re, nullptr);
      const std::vector<std::string> got = read_events(re);
      EXPECT_TRUE(got == events(all) || got == events(survivors)) << ::testing::PrintToString(got);
      if (r) {
        EXPECT_EQ(got, events(survivors));
      }
      re.reset();
      s.reset();
    }
    // The truncation writes and syncs its metadata batch; it renames nothing of its own.
    if (op != FaultOp::kRename) {
      EXPECT_GT(failed, 0) << "no injected fault failed a truncation";
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
