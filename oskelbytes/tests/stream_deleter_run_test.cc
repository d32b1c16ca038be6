// Deleting events from the event stream through the deleter's key and record callbacks, over real
// span and buffer files: survivors rewritten into files rounded to ticks, regions where every or
// no event goes, early commits at the target span size, finishing and abandoning; and the two
// ways a file could be removed without having been read whole (a buffer still writable behind its
// read head, a quarantined file) refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "oskel/bytes/store/kernel/live_set/live_set_error.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/hex.h"
#include "stream_deleter_test_support.h"

namespace oskel::bytes {
namespace {

namespace fs = std::filesystem;
using deletetest::delete_all;
using deletetest::deleter_over;
using deletetest::DeleteStore;

// Keys whose high half carries the value, so file names (built from high halves) show it.
u128 K(std::uint64_t v) { return make_u128(v, 0); }

// Keeps the order given. The lists are compared whole with what a read returns in ascending order,
// so callers write the values ascending.
std::vector<u128> keys_of(std::initializer_list<std::uint64_t> vs) {
  std::vector<u128> out;
  for (auto v : vs) out.push_back(K(v));
  return out;
}

// Null means the model holds no span or several, which lets a test check for a single span and
// fetch it in one step. The pointer leads to the element in the model's own map, not to a copy, so
// callers keep the read transaction open while they use it.
const StableSpanModel* only_span(const KernelModel& m) {
  const auto& spans = m.stream.spans().by_range();
  if (spans.size() != 1) return nullptr;
  for (const auto& [range, span] : spans) return &span;
  return nullptr;
}

// The source span covers three ticks, 1000 to 4000, and each case keeps a different subset, so the
// new span's range has to follow from the first and last survivor and not from the source range.
TEST(StreamDeleterRun, SurvivorsOfASpanGoIntoOneSpanRoundedToTicks) {
  struct Case {
    const char* name;
    std::set<std::uint64_t> kept;
    std::uint64_t start;
    std::uint64_t end;
  };
  // The end is exclusive. A last survivor of 2999 lies in the tick 2000..2999, so the range ends
  // at 3000; a survivor at 3000 is already the first key of the next tick and pushes the end to
  // 4000. Keeping 1000 alone still takes its whole tick, 1000 to 2000.
  const Case cases[] = {
      {"kept 1500..2999", {1500, 2000, 2999}, 1000, 3000},
      {"kept 1500..3000", {1500, 2000, 2999, 3000}, 1000, 4000},
      {"kept only the first", {1000}, 1000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteStore s(K(1000));
    s.add_span(K(1000), K(4000), keys_of({1000, 1500, 2000, 2999, 3000, 3500}));
    // The counters are shared by the whole process and earlier cases have already moved them, so
    // the readings before the deletion are subtracted from those after it.
    const auto created = StoreMetrics::get().stream_deleter_stable_span_create.get();
    const auto removed = StoreMetrics::get().stream_deleter_exclude_record.get();
    auto d = deleter_over(s, {{K(1000), K(4000), PlannedRegionKind::StableSpan}});
    // Shifting right by 64 undoes K, giving back the plain value to look up in the kept set.
    ASSERT_TRUE(delete_all(
        d, [&](u128 k) { return !c.kept.contains(static_cast<std::uint64_t>(k >> 64)); }));
    EXPECT_EQ(StoreMetrics::get().stream_deleter_stable_span_create.get() - created, 1u);
    // Six events go in, so the first case, which keeps three, must count three removals, and the
    // last, which keeps one, must count five.
    EXPECT_EQ(StoreMetrics::get().stream_deleter_exclude_record.get() - removed, 6 - c.kept.size());

    auto r = s.kernel->read();
    ASSERT_TRUE(r);
    const StableSpanModel* span = only_span(r->model());
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(span->logical_range.start, K(c.start));
    EXPECT_EQ(span->logical_range.end, K(c.end));
    EXPECT_EQ(span->physical_count, c.kept.size());
    // Named after its rounded range.
    EXPECT_TRUE(span->path.filename().string().starts_with("s." + hex_padded(c.start, 16) + "_" +
                                                           hex_padded(c.end, 16) + "."))
        << span->path;
    r->complete();

    // The set iterates in ascending order, which is the order the read is expected to give.
    std::vector<u128> want;
    for (auto v : c.kept) want.push_back(K(v));
    EXPECT_EQ(s.read_all(), want);
    EXPECT_TRUE(s.files_ending(".tmp").empty());
  }
}

// Unlike a span, a rewritten buffer does not shrink to its survivors: 2500 and 2600 remain, yet
// the range stays 2000 to 3000, because a buffer belongs to a tick and the model groups buffers by
// it.
TEST(StreamDeleterRun, ATickKeepsItsWholeRangeWhateverSurvives) {
  DeleteStore s(K(1000));
  s.write(K(2000), K(1000), keys_of({2001, 2500}));
  s.write(K(2000), K(1000), keys_of({2600, 2999}));
  {
    // The inner scope ends this read transaction before the deleter is built. The check shows that
    // both writes landed under the same tick.
    auto r = s.kernel->read();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->model().stream.ticks().by_range().size(), 1u);
  }
  auto d = deleter_over(s, {{K(2000), K(3000), PlannedRegionKind::IngestBuf}});
  ASSERT_TRUE(delete_all(d, [](u128 k) { return k == K(2001) || k == K(2999); }));
  auto r = s.kernel->read();
  ASSERT_TRUE(r);
  const auto& ticks = r->model().stream.ticks().by_range();
  ASSERT_EQ(ticks.size(), 1u);
  // 2500 came from the first write and 2600 from the second, so one buffer here means the
  // survivors of the tick were merged into a single file.
  ASSERT_EQ(ticks.begin()->second.size(), 1u);
  const IngestBufModel& buf = ticks.begin()->second.front();
  EXPECT_EQ(buf.tick_range, (TickRange{K(2000), K(1000)}));
  EXPECT_TRUE(buf.path.filename().string().starts_with("s." + hex_padded(2000, 16) + "."));
  EXPECT_EQ(buf.path.extension(), ".tick");
  r->complete();
  EXPECT_EQ(s.read_all(), keys_of({2500, 2600}));
}

TEST(StreamDeleterRun, EverythingDeletedIsOneTruncatingCommitAndNothingDeletedCommitsNothing) {
  // All deleted: the old files go in one commit and no file is made.
  {
    DeleteStore s(K(1000));
    s.add_span(K(0), K(2000), keys_of({1, 1500}));
    s.write(K(2000), K(1000), keys_of({2001}));
    const auto truncated = StoreMetrics::get().stream_deleter_region_truncate.get();
    const auto gen = s.generation();
    // One planned region covers both the span and the tick at 2000, although its kind is
    // StableSpan. That is what lets the removal of both kinds of file be a single commit, seen as
    // the generation rising by one.
    auto d = deleter_over(s, {{K(0), K(3000), PlannedRegionKind::StableSpan}});
    ASSERT_TRUE(delete_all(d, [](u128) { return true; }));
    EXPECT_EQ(StoreMetrics::get().stream_deleter_region_truncate.get() - truncated, 1u);
    EXPECT_EQ(s.generation(), gen + 1);
    EXPECT_TRUE(s.read_all().empty());
    EXPECT_TRUE(s.files_ending(".span").empty());
    EXPECT_TRUE(s.files_ending(".tmp").empty());
  }
  // None deleted: no commit, the view renewed, the file already written abandoned.
  {
    DeleteStore s(K(1000));
    const StableSpanModel span = s.add_span(K(0), K(2000), keys_of({1, 1500}));
    const auto retained = StoreMetrics::get().stream_deleter_region_all_retained.get();
    const auto gen = s.generation();
    auto d = deleter_over(s, {{K(0), K(2000), PlannedRegionKind::StableSpan}});
    ASSERT_TRUE(delete_all(d, [](u128) { return false; }));
    EXPECT_EQ(StoreMetrics::get().stream_deleter_region_all_retained.get() - retained, 1u);
    EXPECT_EQ(s.generation(), gen);
    EXPECT_EQ(s.read_all(), keys_of({1, 1500}));
    // Comparing paths, and not just events, shows that the source file itself is still in place
    // and was not replaced by a copy with the same contents.
    EXPECT_EQ(s.files_ending(".span"), std::vector<fs::path>{span.path});
    EXPECT_TRUE(s.files_ending(".tmp").empty());
  }
}

// The bounds limit which events reach the callback, not which survive: events outside them still
// have to be carried over into the rewritten file.
TEST(StreamDeleterRun, OnlyEventsInsideTheBoundsAreDecidedAndEachEndsACall) {
  DeleteStore s(K(1000));
  s.add_span(K(0), K(1000), keys_of({10, 20, 30, 40}));
  // Excluded start 20: 10 and 20 are retained without a decision; Included end 30.
  auto d = deleter_over(s, {{K(0), K(1000), PlannedRegionKind::StableSpan}},
                        KeyBound::excluded(K(20)), KeyBound::included(K(30)));
  std::vector<u128> asked;
  int calls = 0;
  for (;;) {
    // The first call ends with the decision on 30 and answers true. The second carries 40 over
    // without asking, finishes the region and answers false, hence two calls.
    ++calls;
    auto r = d.run(EventDecision::record(
        [&](u128 k, std::optional<std::string_view> text) -> Result<DeleteDecision> {
          asked.push_back(k);
          EXPECT_EQ(text, std::optional<std::string_view>(deletetest::text_of(k)));
          return DeleteDecision::Delete;
        }));
    ASSERT_TRUE(r);
    if (!*r) break;
  }
  EXPECT_EQ(asked, keys_of({30}));
  EXPECT_EQ(calls, 2);
  // Answers false again once finished.
  auto again = d.run(
      EventDecision::key([](u128) -> Result<DeleteDecision> { return DeleteDecision::Keep; }));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  ASSERT_TRUE(d.finish());
  EXPECT_EQ(s.read_all(), keys_of({10, 20, 40}));
}

TEST(StreamDeleterRun, ARecordCallbackSeesNoTextWhenTheTextTestRejectsAndErrorsAreEval) {
  DeleteStore s(K(1000));
  s.add_span(K(0), K(1000), keys_of({10, 20}));
  auto d = deleter_over(s, {{K(0), K(1000), PlannedRegionKind::StableSpan}});
  // Starts with a value so that finding it empty afterwards proves the callback ran and was handed
  // no text.
  std::optional<std::string_view> seen{"unset"};
  auto r = d.run(EventDecision::record(
      [&](u128, std::optional<std::string_view> text) -> Result<DeleteDecision> {
        seen = text;
        return DeleteDecision::Keep;
      },
      [](std::string_view) { return false; }));
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, std::nullopt);
  // The callback returns an error of a kind other than Eval, so the check below can tell that the
  // deleter reports its own Eval kind and does not pass the callback's kind through.
  auto failed = d.run(EventDecision::key([](u128) -> Result<DeleteDecision> {
    return std::unexpected(
        StreamDeleterError(StreamDeleterError::Kind::AlreadyComplete).to_error());
  }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StreamDeleterError::Kind::Eval);
}

TEST(StreamDeleterRun, SpansCommitEarlyOnceTheTargetSizeIsWritten) {
  // Three spans sharing no file are three retention regions of one planned region; a target of
  // one byte commits after each.
  DeleteStore s(K(1000), /*target_span_size=*/1);
  s.add_span(K(0), K(1000), keys_of({1, 2}));
  s.add_span(K(1000), K(2000), keys_of({1001, 1002}));
  s.add_span(K(2000), K(3000), keys_of({2001, 2002}));
  const auto created = StoreMetrics::get().stream_deleter_stable_span_create.get();
  const auto gen = s.generation();
  auto d = deleter_over(s, {{K(0), K(3000), PlannedRegionKind::StableSpan}});
  // One event of each span survives (1, 1001 and 2001), so each retention region writes something
  // and reaches the one-byte target. That gives three created spans and three commits.
  ASSERT_TRUE(delete_all(d, [](u128 k) { return k == K(2) || k == K(1002) || k == K(2002); }));
  EXPECT_EQ(StoreMetrics::get().stream_deleter_stable_span_create.get() - created, 3u);
  EXPECT_EQ(s.generation(), gen + 3);
  EXPECT_EQ(s.read_all(), keys_of({1, 1001, 2001}));

  // With the default target the three go into one span.
  DeleteStore big(K(1000));
  big.add_span(K(0), K(1000), keys_of({1, 2}));
  big.add_span(K(1000), K(2000), keys_of({1001, 1002}));
  // The survivors are 1, 1001 and 1002. The last rounds up to 2000, so a single span ending there
  // must hold the events of both sources.
  auto d2 = deleter_over(big, {{K(0), K(2000), PlannedRegionKind::StableSpan}});
  ASSERT_TRUE(delete_all(d2, [](u128 k) { return k == K(2); }));
  auto r = big.kernel->read();
  ASSERT_TRUE(r);
  ASSERT_NE(only_span(r->model()), nullptr);
  EXPECT_EQ(only_span(r->model())->logical_range.end, K(2000));
}

TEST(StreamDeleterRun, ASkippedRegionIsNotReadAndCommitsNothing) {
  DeleteStore s(K(1000));
  s.add_span(K(0), K(1000), keys_of({1, 2}));
  const auto gen = s.generation();
  auto d = deleter_over(s, {{K(0), K(1000), PlannedRegionKind::Skip}});
  int asked = 0;
  // The callback would delete whatever it was asked about, so the events still being there at the
  // end also shows that it was not consulted.
  ASSERT_TRUE(delete_all(d, [&](u128) {
    ++asked;
    return true;
  }));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(s.generation(), gen);
  EXPECT_EQ(s.read_all(), keys_of({1, 2}));
}

TEST(StreamDeleterRun, FinishingEarlyTwiceAndAbandoning) {
  DeleteStore s(K(1000));
  s.add_span(K(0), K(1000), keys_of({1, 2}));
  {
    auto d = deleter_over(s, {{K(0), K(1000), PlannedRegionKind::StableSpan}});
    // One call decides key 1 and leaves key 2 undecided, which is the state in which finishing
    // must be refused.
    auto r = d.run(
        EventDecision::key([](u128) -> Result<DeleteDecision> { return DeleteDecision::Keep; }));
    ASSERT_TRUE(r && *r);
    auto partial = d.finish();
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().kind(), StreamDeleterError::Kind::PartialComplete);
    // Still usable.
    ASSERT_TRUE(delete_all(d, [](u128) { return false; }));
    auto twice = d.finish();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), StreamDeleterError::Kind::AlreadyComplete);
    // The finished deleter is still in scope here, so maintenance being available shows that
    // finishing gave up the lock and that destruction is not needed for it.
    EXPECT_TRUE(s.kernel->begin_maintenance().running());
  }
  // A boxed deleter dropped unfinished abandons: counted, and the maintenance lock is free again.
  const auto abandoned = StoreMetrics::get().stream_deleter_abandon.get();
  {
    BoxedStreamDeleter boxed(deleter_over(s, {{K(0), K(1000), PlannedRegionKind::StableSpan}}));
    EXPECT_TRUE(s.kernel->begin_maintenance().in_progress());
    // Key 1 is marked for deletion but the deleter is dropped before any commit, so both events
    // must still be readable at the end.
    auto r = boxed.run_keys([](u128) -> Result<DeleteDecision> { return DeleteDecision::Delete; });
    ASSERT_TRUE(r && *r);
  }
  EXPECT_EQ(StoreMetrics::get().stream_deleter_abandon.get() - abandoned, 1u);
  EXPECT_TRUE(s.kernel->begin_maintenance().running());
  EXPECT_EQ(s.read_all(), keys_of({1, 2}));
}

// A tick between two spans of one planned region is its own retention region, opened after the
// first span has been read. A writer committing into it meanwhile must not lose its events.
TEST(StreamDeleterRun, ABufferIsSealedBeforeItsHeadIsTaken) {
  DeleteStore s(K(1000));
  s.add_span(K(0), K(1000), keys_of({1, 2}));
  s.write(K(1000), K(1000), keys_of({1001}));
  s.add_span(K(2000), K(3000), keys_of({2001}));
  auto d = deleter_over(s, {{K(0), K(3000), PlannedRegionKind::StableSpan}});
  auto doomed = [](u128 k) { return k == K(1); };
  // Makes one call at a time instead of running to the end, so that a write can be placed between
  // two calls.
  auto step = [&] {
    return d.run(EventDecision::key([&](u128 k) -> Result<DeleteDecision> {
      return doomed(k) ? DeleteDecision::Delete : DeleteDecision::Keep;
    }));
  };
  ASSERT_TRUE(step());  // the planned region is open, the first span being read
  // Lands in the tick after the planned region was opened but before the tick's own retention
  // region is. The deletion removes the tick's old buffer, so 1500 survives only if the deleter
  // reads the buffer's contents after sealing it.
  s.write(K(1000), K(1000), keys_of({1500}));
  for (;;) {
    auto r = step();
    ASSERT_TRUE(r) << r.error().to_error().full_message();
    if (!*r) break;
  }
  ASSERT_TRUE(d.finish());
  // A write after the seal goes into a new buffer of the tick, which the deletion leaves alone.
  s.write(K(1000), K(1000), keys_of({1600}));
  EXPECT_EQ(s.read_all(), keys_of({2, 1001, 1500, 1600, 2001}));
}

TEST(StreamDeleterRun, ARefusedSealFailsTheCallAndRemovesNothing) {
  DeleteStore s(K(1000));
  s.add_span(K(0), K(1000), keys_of({1, 2}));
  s.write(K(1000), K(1000), keys_of({1001}));
  const auto gen = s.generation();
  auto d = deleter_over(s, {{K(0), K(2000), PlannedRegionKind::StableSpan}});
  // This call decides key 1 of the span, so the deleter has begun its work but has not yet come to
  // the tick at 1000.
  ASSERT_TRUE(d.run(
      EventDecision::key([](u128) -> Result<DeleteDecision> { return DeleteDecision::Delete; })));
  // Someone still holds the buffer's writer.
  std::optional<WritableIngestBuf> held;
  {
    // The lock is needed just for the lookup. The handle found is stored outside the scope and
    // keeps the writer in use after the lock is released.
    auto guard = s.live_set->lock_ingest();
    held = s.live_set->find_entry(guard, TickRange{K(1000), K(1000)}, Schema::Stream);
  }
  ASSERT_TRUE(held);
  // Starts as true to enter the loop, which then stops on either an error or an answer of false;
  // the check below accepts the error alone.
  Result<bool, StreamDeleterError> r = true;
  while (r && *r) {
    r = d.run(
        EventDecision::key([](u128) -> Result<DeleteDecision> { return DeleteDecision::Delete; }));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StreamDeleterError::Kind::EnsureReadOnly);
  held.reset();
  d.abandon();
  // Both events of the span had been marked for deletion by then, yet the generation is unchanged:
  // the failure in the tick also leaves the earlier span untouched.
  EXPECT_EQ(s.generation(), gen);
  EXPECT_EQ(s.read_all(), keys_of({1, 2, 1001}));
}

TEST(StreamDeleterRun, AQuarantinedFileFailsItsRetentionRegionBeforeAnythingIsCommitted) {
  DeleteStore s(K(1000));
  s.add_span(K(0), K(1000), keys_of({1, 2}));
  const StableSpanModel bad = s.add_span(K(1000), K(2000), keys_of({1001, 1002}));
  for (int i = 0; i < 3; ++i) Quarantine::add_stable_span(*s.live_set, bad);
  const auto gen = s.generation();
  auto d = deleter_over(s, {{K(0), K(2000), PlannedRegionKind::StableSpan}});
  // With every event doomed, a deleter that trusted the plan could drop the quarantined file
  // without opening it. The call has to fail instead, since the events in that file were not
  // decided.
  auto r = delete_all(d, [](u128) { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StreamDeleterError::Kind::ReadBegin);
  ASSERT_TRUE(r.error().to_error().has_cause());
  // The outer kind tells at which step the deletion failed, and the cause tells why: the live set
  // refused the file as quarantined.
  EXPECT_TRUE(r.error().to_error().cause().is(kLiveSetDomain,
                                              static_cast<int>(LiveSetError::Kind::Quarantined)));
  d.abandon();
  EXPECT_EQ(s.generation(), gen);
  EXPECT_TRUE(fs::exists(bad.path));
  auto view = s.kernel->read();
  ASSERT_TRUE(view);
  // The file must remain both on disk and in the committed model; either one alone would leave the
  // store inconsistent.
  EXPECT_TRUE(view->model().stream.stable_span_by_id(bad.file_id));
}

TEST(StreamDeleterRun, SurvivorsKeepTheSchemeOfTheFirstSourceFile) {
  DeleteStore s(K(1000));
  s.add_span(K(0), K(1000), keys_of({1, 2}), Compression::uncompressed());
  s.add_span(K(1000), K(2000), keys_of({1001, 1002}), Compression::snappy());
  auto d = deleter_over(s, {{K(0), K(2000), PlannedRegionKind::StableSpan}});
  // Survivors come from both files, 1 from the uncompressed one and 1001 and 1002 from the snappy
  // one, so the output has to settle on one scheme for mixed sources.
  ASSERT_TRUE(delete_all(d, [](u128 k) { return k == K(2); }));
  auto r = s.kernel->read();
  ASSERT_TRUE(r);
  const StableSpanModel* span = only_span(r->model());
  ASSERT_NE(span, nullptr);
  // The new file is opened directly with the bounds and count the model records, because the
  // scheme is read from the file's own metadata.
  StableSpanHandle handle{span->path, span->file_size, span->physical_range.start,
                          span->physical_range.end, span->physical_count};
  auto reader = StableSpanReader::open(handle, HitSelection::all_pages(), false);
  ASSERT_TRUE(reader);
  auto c = Compression::from_file_meta(reader->meta());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind(), Compression::Kind::Uncompressed);
  r->complete();
  EXPECT_EQ(s.read_all(), keys_of({1, 1001, 1002}));
}

TEST(StreamDeleterRun, RoundingToTicks) {
  struct Case {
    u128 first, last, t, start, end;
  };
  const u128 max = ~u128{0};
  // The end is the first tick boundary above the last key, so 3000 gives 4000. In decimal the
  // largest value ends in 455, so no later multiple of 1000 fits and the end stops at the maximum.
  // A tick of 0 turns rounding off: 7 stays 7, and the end is 9 + 1 = 10.
  const Case cases[] = {
      {1500, 2999, 1000, 1000, 3000},
      {1500, 3000, 1000, 1000, 4000},
      {1000, 1000, 1000, 1000, 2000},
      {0, 999, 1000, 0, 1000},
      {max - 5, max, 1000, max - 5 - (max - 5) % 1000, max},
      {7, 9, 0, 7, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tick_floor(c.first, c.t), c.start) << format_u128(c.first);
    EXPECT_EQ(tick_end_after(c.last, c.t), c.end) << format_u128(c.last);
  }
}

}  // namespace
}  // namespace oskel::bytes
