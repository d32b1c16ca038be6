// Index partition scans over real stable spans: the scan step, the partition's single row, its
// completion, the parallel indexer's merges and the receiving side's row checks.

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/compression/snappy_frame.h"
#include "oskel/bytes/persistent/compression/uncompressed.h"
#include "oskel/bytes/persistent/index_set/kind_builders.h"
#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/bytes/store/stream/index/index_partition.h"
#include "oskel/bytes/store/stream/index/index_scan.h"
#include "oskel/bytes/store/kernel/live_set/corruption.h"
#include "oskel/bytes/store/stream/index/parallel_indexer.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/runtime/context.h"
#include "oskel/std/base64.h"
#include "oskel/std/panic.h"
#include "oskel/value/value/decimal.h"
#include "stable_span_test_support.h"

namespace oskel::bytes {
namespace {

using testing::Bytes;
using testing::ScratchDir;
using testing::SpanEvent;
using value::Decimal;
using value::Value;
using SK = IndexStreamError::Kind;

constexpr IndexId kRedId{0xA1};
constexpr IndexId kBlueId{0xB2};

// The evaluator of the tests: index `id` hits an event whose text contains its needle; an index
// without a needle has no value. `fail_on` makes the evaluation of an event with that text fail.
class NeedleEvaluator final : public IndexEvaluator {
 public:
  // A declared index that is absent from this map is tallied as missing, which is a different
  // count from an index whose needle the text lacks.
  std::map<IndexId, std::string> needles;
  std::optional<std::string> fail_on;
  // Marks this id as well (one the builder may not hold).
  std::optional<IndexId> also_mark;
  // Counted before the failure check, so an event whose evaluation fails is included. Tests
  // compare this number to prove that the evaluator was not called at all.
  std::uint64_t events = 0;

  // Goes through the declared indexes in order and stops at the first failed mark, handing that
  // error to the scan step. Hits are not tallied here, unlike the two kinds of miss.
  Result<void> evaluate_event(u128, std::string_view event, IndexingRequest& request) override {
    ++events;
    if (fail_on && event == *fail_on) return fail(Error::generic("the expression failed"));
    // A bitmap builder takes a value as a hit when it is the single byte 1, so this constant is
    // what makes the mark count.
    static constexpr std::uint8_t kTrue[] = {1};
    for (const DeclaredIndex& d : request.context.indexes) {
      auto it = needles.find(d.id);
      if (it == needles.end()) {
        ++request.context.tallies.missing;
        continue;
      }
      if (event.find(it->second) == std::string_view::npos) {
        ++request.context.tallies.without_term;
        continue;
      }
      OSKEL_TRY(request.mark_hit(d.id, kTrue));
    }
    // Runs after the loop, so the marks of the declared indexes are already made when an unknown
    // id makes the event fail.
    if (also_mark) OSKEL_TRY(request.mark_hit(*also_mark, kTrue));
    return {};
  }
};

// Remembers the rows it takes (values copied) and answers as told.
class RecordingSink final : public value::RowSink {
 public:
  // Filled just for rows of the expected shape, a decimal followed by a string view. A row of
  // another shape shows up in `widths` alone.
  std::vector<std::pair<Decimal, std::string>> rows;
  // Takes one entry per pushed row whatever its shape, so its size is the number of pushes and an
  // empty vector proves that no row was sent.
  std::vector<std::size_t> widths;
  // Returned after the row has been recorded, so a refused row is still counted. It may hold an
  // error, which lets a test play a failing sink.
  Result<value::RowAnswer> answer = value::RowAnswer::Continue;

  Result<value::RowAnswer> push_row(std::span<const Value> row) override {
    widths.push_back(row.size());
    if (row.size() == 2 && row[0].is_decimal() && row[1].kind() == value::Kind::StrView)
      rows.emplace_back(row[0].as_decimal(), std::string(row[1].as_str()));
    return answer;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return fail(Error::generic("frames are not expected"));
  }
};

// Counts completions through a pointer, because the partition owns the transaction and the test
// keeps no handle on it. The counter must outlive the partition; the fixture's member does, since
// the partitions are locals of the test bodies.
class NoTransaction final : public PartitionReadTransaction {
 public:
  explicit NoTransaction(int* completions) : completions_(completions) {}
  void complete() override { ++*completions_; }

 private:
  int* completions_;
};

// The meta has to say that payloads are uncompressed, because a span without this entry is read as
// Snappy framing.
FileMetaValues uncompressed_meta() {
  FileMetaValues meta;
  EXPECT_TRUE(meta.set(kCompressionMetaTag, Bytes{kSchemeUncompressed}));
  return meta;
}

// Events with the given texts at timestamps 100, 110, 120, ... each padded to `pad` bytes so
// that a few of them fill a page; payloads stored uncompressed behind their CRC, or in Snappy
// framing (the scheme of a span without meta).
std::vector<SpanEvent> text_events(const std::vector<std::string>& texts, std::size_t pad = 0,
                                   bool snappy = false) {
  std::vector<SpanEvent> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string text = texts[i];
    // Digits that vary, so that Snappy cannot fold a page into a few bytes nor spell a needle.
    if (text.size() < pad) {
      // The seed differs per event, so no two events share their padding by construction. Mapping
      // each byte to a digit keeps the needles \"red\" and \"blue\" from turning up in the noise.
      // Texts already as long as `pad` stay as they are.
      const Bytes noise = testing::pattern_payload(i + 1, pad - text.size());
      for (std::uint8_t b : noise) text.push_back(static_cast<char>('0' + b % 10));
    }
    Bytes stored;
    if (snappy) {
      EXPECT_TRUE(snappy_frame_encode(testing::to_bytes(text), stored));
    } else {
      uncompressed_payload_encode(testing::to_bytes(text), stored);
    }
    // Event i gets timestamp 100 + 10 * i, so the sixth text lands on 150. Tests choose their time
    // ranges from this rule.
    out.push_back(SpanEvent{100 + 10 * u128(i), std::move(stored)});
  }
  return out;
}

// The pages of the span's events in order, as a plain reader reports them.
std::vector<std::uint64_t> event_pages(const BuiltStableSpan& span) {
  // A separate reader supplies the expected pages, so they do not depend on the scan under test.
  // The list has one entry per event, and events starting on the same page repeat its number.
  auto r = StableSpanReader::open(testing::handle_of(span), HitSelection::all_pages(), false);
  EXPECT_TRUE(r);
  return testing::read_all(*r).pages;
}

// The pages marked in a bitmap builder (most significant bit first in each body byte).
std::vector<std::uint64_t> marked_pages(IndexSetBuilder& b, const IndexId& id) {
  // Finishing the bitmap takes its content, so call this once per builder and index; a second call
  // panics. The index must be held by the builder and be of kind Bitmap.
  auto& slot = b.kinds().at(id);
  auto* bitmap = dynamic_cast<BitmapIndexBuilder*>(slot.builder.get_mut().get());
  EXPECT_NE(bitmap, nullptr);
  const std::uint64_t pages = span_pages(b.span_size());
  const Bytes body = bitmap->finish();
  std::vector<std::uint64_t> out;
  for (std::uint64_t p = 0; p < pages; ++p) {
    // One byte 0xFF stands for every page.
    const bool all = body.size() == 1 && body[0] == 0xFF;
    // Page 10 is looked up in byte 1 with mask 0x80 >> 2 = 0x20. Pages past the end of the body
    // count as unmarked, so a short or empty body is valid input.
    const bool set = all || (p / 8 < body.size() && (body[p / 8] & (0x80 >> (p % 8))) != 0);
    if (set) out.push_back(p);
  }
  return out;
}

// Gives each test its own scratch directory, runtime, task, evaluator and completion counter. A
// fresh fixture is made per test, so `completions_` starts at 0, but loops inside one test share
// the evaluator and must reset what they change.
class IndexPartitionTest : public ::testing::Test {
 protected:
  IndexPartitionTest()
      : runtime_(runtime::RuntimeExecutionContext::standalone()), task_(runtime_, descriptor()) {}

  static runtime::TaskDescriptor descriptor() {
    runtime::TaskDescriptor d;
    d.task_id = runtime::TaskId{7};
    return d;
  }

  BuiltStableSpan build(const std::vector<SpanEvent>& events, FileMetaValues meta,
                        std::string name = "span") {
    return testing::build_span(dir_.path(), events, std::move(meta), std::move(name));
  }

  // The time range includes `start` and excludes `end`. The number 42 travels with the span and
  // comes back as `second()` of the restored builder. Evaluator and task belong to the fixture, so
  // the test can read counters or cancel after opening.
  IndexPartition open(const BuiltStableSpan& span, u128 start, u128 end, std::uint64_t index,
                      std::vector<DeclaredIndex> indexes) {
    auto p = IndexPartition::open(IndexPartitionSpan{testing::handle_of(span), 42}, start, end,
                                  index, std::move(indexes),
                                  std::make_unique<NoTransaction>(&completions_), task_, eval_);
    EXPECT_TRUE(p) << (p ? "" : p.error().full_message());
    return std::move(*p);
  }

  // A bare scan state over the whole span with a builder for `indexes`.
  IndexScanState scan_of(const BuiltStableSpan& span, std::span<const DeclaredIndex> indexes) {
    // Bypasses the partition, so a test can drive single steps and look at reader and builder
    // between them. The reader opens here without decoding events, so damage in a frame shows up
    // in a later step.
    auto r = StableSpanReader::open(testing::handle_of(span), HitSelection::all_pages(), false);
    EXPECT_TRUE(r);
    return IndexScanState(std::move(*r), IndexSetBuilder(indexes, span.length, 0));
  }

  void scan_marks_each_event_on_its_page(bool snappy);

  ScratchDir dir_;
  // Members are built in declaration order, and `task_` is constructed from `runtime_`, so this
  // one has to stay above it.
  runtime::RuntimeExecutionContext runtime_;
  runtime::TaskExecutionContext task_;
  NeedleEvaluator eval_;
  int completions_ = 0;
};

// The scan marks every event's hits on the page where the event starts, and counts the tallies.
TEST_F(IndexPartitionTest, ScanMarksEachEventOnItsPage) {
  for (const bool snappy : {false, true}) {
    SCOPED_TRACE(snappy ? "snappy" : "uncompressed");
    // The checks sit in a helper because a failed ASSERT returns from the function it is in. A
    // failure in the first scheme therefore leaves the second one to run.
    scan_marks_each_event_on_its_page(snappy);
  }
}

void IndexPartitionTest::scan_marks_each_event_on_its_page(bool snappy) {
  const std::vector<std::string> texts = {"red", "blue", "red blue", "none", "red", "blue"};
  // Both schemes build into the same directory, so each gets its own file name. The Snappy span
  // carries empty meta, which selects that framing.
  const auto span =
      build(text_events(texts, 1500, snappy), snappy ? FileMetaValues() : uncompressed_meta(),
            snappy ? "snappy" : "plain");
  const auto pages = event_pages(span);
  ASSERT_EQ(pages.size(), texts.size());
  // The padding has to spread the events over more than one page. If they all started on one page,
  // the test could not tell a right page from a wrong one.
  ASSERT_GT(pages.back(), pages.front());

  const DeclaredIndex indexes[] = {{kRedId, IndexKind::Bitmap}, {kBlueId, IndexKind::Bitmap}};
  eval_.needles = {{kRedId, "red"}, {kBlueId, "blue"}};
  IndexScanState scan = scan_of(span, indexes);
  IndexTallies tallies;
  IndexingContext ctx{task_, eval_, indexes, tallies};
  std::size_t steps = 0;
  for (;;) {
    auto s = index_next_event(scan, ctx);
    ASSERT_TRUE(s) << s.error().debug();
    // The flag is expected after each step, the finishing one included, so it does not tell
    // whether the scan is over; the returned step does.
    EXPECT_TRUE(scan.in_progress);
    if (*s == IndexStep::Finished) break;
    ++steps;
  }
  // Finished comes on an extra call after the last event and marks nothing, so it is left out of
  // the count.
  EXPECT_EQ(steps, texts.size());
  // Six events against two indexes make 12 checks. Red is in texts 0, 2 and 4 and blue in 1, 2 and
  // 5, which gives 6 hits and 6 misses.
  EXPECT_EQ(tallies.hits, 6u);
  EXPECT_EQ(tallies.without_term, 6u);
  EXPECT_EQ(tallies.missing, 0u);

  std::vector<std::uint64_t> red, blue;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].find("red") != std::string::npos) red.push_back(pages[i]);
    if (texts[i].find("blue") != std::string::npos) blue.push_back(pages[i]);
  }
  // A bitmap has one bit per page, so several hits on one page collapse. Pages come in ascending
  // order, which puts duplicates next to each other, as `unique` needs: {0, 0, 1} becomes {0, 1}.
  red.erase(std::unique(red.begin(), red.end()), red.end());
  blue.erase(std::unique(blue.begin(), blue.end()), blue.end());
  EXPECT_EQ(marked_pages(scan.builder.get_mut(), kRedId), red);
  EXPECT_EQ(marked_pages(scan.builder.get_mut(), kBlueId), blue);
}

// Which failure of one step becomes which error, and which of them set the corruption mark.
TEST_F(IndexPartitionTest, StepFailuresAndTheCorruptionMark) {
  const DeclaredIndex indexes[] = {{kRedId, IndexKind::Bitmap}};
  eval_.needles = {{kRedId, "red"}};
  const auto events = text_events({"red one", "red two", "red three"});

  // The mark and the classification are separate columns because they can differ: an overwritten
  // frame tag is classified as corruption yet leaves the builder unmarked.
  struct Case {
    const char* name;
    SK kind;
    bool marked;
    bool corruption;         // what the classification says of the error
    std::size_t good_steps;  // steps that answer Continue before the failure
  };
  // A damaged frame is corruption too, but only decoding failures set the mark.
  const Case cases[] = {
      {"payload CRC flipped", SK::DecompressEvent, true, true, 1},
      {"frame tag overwritten", SK::ReadRecord, false, true, 1},
      {"empty compression scheme", SK::ReadStableSpanMeta, false, true, 0},
      {"evaluation fails", SK::Eval, false, false, 1},
      {"hit on an index the builder lacks", SK::Eval, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name(c.name);
    FileMetaValues meta = uncompressed_meta();
    if (name == "empty compression scheme") {
      ASSERT_TRUE(meta.set(kCompressionMetaTag, Bytes{}));
    }
    // The case's position in the array makes the file name, \"s0\" to \"s4\", so no case meets the
    // damaged file of another.
    auto span = build(events, std::move(meta), "s" + std::to_string(&c - cases));
    // The second event's frame: damage its tag or one byte of its stored payload.
    Bytes bytes = testing::read_file(span.path);
    // The second event is the one damaged, so the first still reads well. That is why these cases
    // expect one good step, while an unreadable scheme fails before any event.
    auto first = span_seek::first_event_from(bytes, kSpanIdentifierLen);
    ASSERT_TRUE(first && *first);
    auto second = span_seek::next_event_after(bytes, (*first)->offset);
    ASSERT_TRUE(second && *second);
    const std::uint64_t at = (*second)->offset;
    // Skipping the frame header leaves the frame itself readable, so the step gets as far as
    // decoding the payload and fails there with DecompressEvent instead of ReadRecord.
    if (name == "payload CRC flipped") bytes[at + kSpanEventHeaderLen + 4] ^= 0x20;
    if (name == "frame tag overwritten") bytes[at] = 0x00;
    testing::write_file(span.path, bytes);
    // The evaluator is shared by all cases, so settings left from an earlier one would make a
    // later case fail for the wrong reason.
    eval_.fail_on.reset();
    eval_.also_mark.reset();
    if (name == "evaluation fails") eval_.fail_on = "red two";
    if (name == "hit on an index the builder lacks") eval_.also_mark = kBlueId;

    IndexScanState scan = scan_of(span, indexes);
    IndexTallies tallies;
    IndexingContext ctx{task_, eval_, indexes, tallies};
    for (std::size_t i = 0; i < c.good_steps; ++i) {
      auto s = index_next_event(scan, ctx);
      ASSERT_TRUE(s) << s.error().debug();
      EXPECT_EQ(*s, IndexStep::Continue);
    }
    auto failed = index_next_event(scan, ctx);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), c.kind) << failed.error().debug();
    ASSERT_TRUE(failed.error().cause());
    // Checked after every kind of failure. The mark matters later too, because an indexer refuses
    // to merge a marked builder.
    EXPECT_EQ(scan.builder.get().corrupted(), c.marked);
    EXPECT_EQ(is_corruption_error(failed.error().to_error()), c.corruption);
    if (name == "hit on an index the builder lacks") {
      // The error is a chain: the step's Eval error wraps the failed mark, which wraps the failed
      // lookup. Both inner messages name the id.
      const Error cause = *failed.error().cause();
      EXPECT_EQ(cause.message(), "error marking a hit on index " + index_id_text(kBlueId));
      EXPECT_TRUE(cause.has_cause());
      EXPECT_EQ(cause.cause().message(), "the index " + index_id_text(kBlueId) + " was not found");
    }
    if (c.marked) {
      // A marked scan reads nothing more.
      const auto before = eval_.events;
      const auto position = scan.reader.get().position();
      auto again = index_next_event(scan, ctx);
      // The step answers Finished instead of repeating the error, although the third event was
      // never read. Finished alone thus does not prove a full scan; `corrupted()` has to be looked
      // at as well.
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, IndexStep::Finished);
      EXPECT_EQ(eval_.events, before);
      EXPECT_EQ(scan.reader.get().position(), position);
    }
  }
}

// The task's budget check runs before the evaluator: a cancelled task ends the scan with Eval.
TEST_F(IndexPartitionTest, CancelledTaskEndsTheScan) {
  const std::vector<DeclaredIndex> indexes = {{kRedId, IndexKind::Bitmap}};
  eval_.needles = {{kRedId, "red"}};
  const auto span = build(text_events({"red", "red"}), uncompressed_meta());
  IndexPartition p = open(span, 0, 1000, 0, indexes);
  // Cancelling after the partition is open shows that the check belongs to the step. The failure
  // carries the same outer message as a failed expression, so the untouched event count is what
  // proves the evaluator was not reached.
  runtime_.token().cancel();
  RecordingSink sink;
  auto r = p.run_step(sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error evaluating the next record to index");
  EXPECT_TRUE(r.error().has_cause());
  EXPECT_EQ(eval_.events, 0u);
  EXPECT_TRUE(sink.widths.empty());
}

TEST_F(IndexPartitionTest, CompletingTwiceStops) {
  const auto span = build(text_events({"red"}), uncompressed_meta());
  // The single event is at 100, outside 500..600, so the reader has nothing left and `complete()`
  // may be called without a step before it.
  IndexPartition p = open(span, 500, 600, 0, {{kRedId, IndexKind::Bitmap}});
  ASSERT_TRUE(p.complete());
  try {
    (void)p.complete();
    ADD_FAILURE() << "the completion did not stop";
  } catch (const Panic& e) {
    // The first completion took the reader and builder out of their cells. Calling again is a
    // programming error, so it panics instead of returning an error, and the transaction stays
    // completed once.
    EXPECT_STREQ(e.what(), "attempt to take from uninitialized cell");
  }
  EXPECT_EQ(completions_, 1);
}

TEST_F(IndexPartitionTest, StepOnATakenReaderStops) {
  const DeclaredIndex indexes[] = {{kRedId, IndexKind::Bitmap}};
  const auto span = build(text_events({"red"}), uncompressed_meta());
  IndexScanState scan = scan_of(span, indexes);
  (void)scan.reader.take();
  IndexTallies tallies;
  IndexingContext ctx{task_, eval_, indexes, tallies};
  try {
    (void)index_next_event(scan, ctx);
    ADD_FAILURE() << "the step did not stop";
  } catch (const Panic& p) {
    // The step reads the cell rather than taking from it, hence a different text from the one a
    // second completion gives.
    EXPECT_STREQ(p.what(), "reading uninitialized cell");
  }
}

// A partition emits exactly one row: its index and its builder's state in unpadded Base64, which
// the receiving side turns back into the same builder.
TEST_F(IndexPartitionTest, PartitionEmitsOneRowThenFinishes) {
  const std::vector<std::string> texts = {"red", "x", "red", "y", "red", "z"};
  const auto span = build(text_events(texts, 1500), uncompressed_meta());
  const auto pages = event_pages(span);
  const std::vector<DeclaredIndex> indexes = {{kRedId, IndexKind::Bitmap}};
  eval_.needles = {{kRedId, "red"}};
  auto& m = StoreMetrics::get();
  // The counters are shared by the whole process, so other tests may have raised them. The checks
  // compare against these starting values and never against fixed totals.
  const auto begun = m.stream_indexer_partition_begin.get();
  const auto completed = m.stream_indexer_partition_complete.get();
  const auto executed = m.indexer_execute_parallel_partition.get();

  // Events 2..4 (timestamps 120, 130, 140).
  IndexPartition p = open(span, 120, 150, 5, indexes);
  EXPECT_EQ(m.stream_indexer_partition_begin.get(), begun + 1);
  RecordingSink sink;
  auto first = p.run_step(sink);
  ASSERT_TRUE(first) << first.error().full_message();
  // One step reads all three events, completes the transaction and pushes the row, and still
  // answers Continue. Finished comes from the following call.
  EXPECT_EQ(*first, value::StreamStep::Continue);
  EXPECT_EQ(eval_.events, 3u);
  EXPECT_EQ(completions_, 1);
  EXPECT_EQ(m.stream_indexer_partition_complete.get(), completed + 1);
  EXPECT_EQ(m.indexer_execute_parallel_partition.get(), executed + 1);
  // Both cells are empty because completing moved the reader and builder out. Code that looks at
  // `scan()` after this point has to test the cells first.
  EXPECT_TRUE(p.scan().reader.is_empty());
  EXPECT_TRUE(p.scan().builder.is_empty());
  ASSERT_EQ(sink.rows.size(), 1u);
  EXPECT_TRUE(sink.rows[0].first.identical(Decimal::from_u64(5)));
  const std::string& text = sink.rows[0].second;
  EXPECT_EQ(text.find('='), std::string::npos);

  auto bytes = base64_decode(text);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(text.size(), base64_encoded_len(bytes->size()));
  auto restored = IndexSetBuilder::restore(*bytes);
  ASSERT_TRUE(restored) << restored.error().full_message();
  EXPECT_EQ(restored->span_size(), span.length);
  EXPECT_EQ(restored->second(), 42u);
  // Red is in texts 2 and 4 of the range, while text 3 is evaluated without a hit. The two events
  // may start on one page, so the expected list is reduced in the same way as the bitmap.
  std::vector<std::uint64_t> want = {pages[2], pages[4]};
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(marked_pages(*restored, kRedId), want);

  // A second step, and a run, read, complete and push nothing.
  auto second = p.run_step(sink);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, value::StreamStep::Finished);
  EXPECT_TRUE(p.run_to_completion(sink));
  EXPECT_EQ(sink.widths.size(), 1u);
  EXPECT_EQ(eval_.events, 3u);
  EXPECT_EQ(completions_, 1);
  EXPECT_EQ(m.stream_indexer_partition_complete.get(), completed + 1);
  EXPECT_EQ(m.indexer_execute_parallel_partition.get(), executed + 1);
}

// Run answers for each sink answer; a sink error is the run's error and the partition stays done.
TEST_F(IndexPartitionTest, RunFollowsTheSink) {
  const auto span = build(text_events({"red"}), uncompressed_meta());
  const std::vector<DeclaredIndex> indexes = {{kRedId, IndexKind::Bitmap}};
  struct Case {
    Result<value::RowAnswer> answer;
    bool ok;
  };
  const Case cases[] = {{value::RowAnswer::Continue, true},
                        {value::RowAnswer::Stop, true},
                        {fail(Error::generic("sink refused")), false}};
  for (const Case& c : cases) {
    // Each case opens its own partition over the same span, because a partition sends its row once
    // and is then done.
    IndexPartition p = open(span, 0, 1000, 0, indexes);
    RecordingSink sink;
    sink.answer = c.answer;
    auto r = p.run_to_completion(sink);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "sink refused");
    }
    EXPECT_EQ(sink.widths.size(), 1u);
    EXPECT_TRUE(p.done());
    // After a sink error the next run reports success and does not send the row again. A caller
    // must therefore treat the first error as final, since a repeat would hide the lost row.
    EXPECT_TRUE(p.run_to_completion(sink));
    EXPECT_EQ(sink.widths.size(), 1u);
  }
}

// A range without events completes at once and sends a builder with nothing marked; a state of
// 25 bytes (no declared index) is 34 Base64 characters.
TEST_F(IndexPartitionTest, EmptyPartitionSendsAnUnmarkedBuilder) {
  const auto span = build(text_events({"red", "red"}), uncompressed_meta());
  struct Case {
    std::vector<DeclaredIndex> indexes;
    // Zero means the length is not checked for that case.
    std::size_t state_len;
  };
  const Case cases[] = {{{}, 25}, {{{kRedId, IndexKind::Bitmap}}, 0}};
  for (const Case& c : cases) {
    // The events are at 100 and 110, so the range 500..600 has none. The row is sent all the same,
    // because the receiving side needs one merge per partition before it can commit.
    IndexPartition p = open(span, 500, 600, 1, c.indexes);
    RecordingSink sink;
    auto s = p.run_step(sink);
    ASSERT_TRUE(s) << s.error().full_message();
    ASSERT_EQ(sink.rows.size(), 1u);
    auto bytes = base64_decode(sink.rows[0].second);
    ASSERT_TRUE(bytes);
    if (c.state_len != 0) {
      EXPECT_EQ(bytes->size(), c.state_len);
    }
    EXPECT_EQ(sink.rows[0].second.size(), base64_encoded_len(bytes->size()));
    auto restored = IndexSetBuilder::restore(*bytes);
    ASSERT_TRUE(restored);
    EXPECT_FALSE(restored->corrupted());
    for (const auto& d : c.indexes) EXPECT_TRUE(marked_pages(*restored, d.id).empty());
  }
  EXPECT_EQ(eval_.events, 0u);
  // 25 bytes are 8 groups of three and one byte over: 8 * 4 + 2 = 34 without padding. 27 bytes
  // divide evenly, 9 * 4 = 36.
  EXPECT_EQ(base64_encoded_len(25), 34u);
  EXPECT_EQ(base64_encoded_len(27), 36u);
}

// Completion refuses a partition whose reader still has an event, leaving reader and builder.
TEST_F(IndexPartitionTest, CompletionWithAnEventLeftIsPartial) {
  const auto span = build(text_events({"red", "red"}), uncompressed_meta());
  IndexPartition p = open(span, 0, 1000, 0, {{kRedId, IndexKind::Bitmap}});
  auto c = p.complete();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), SK::PartialCommit);
  EXPECT_EQ(c.error().message(), "attempted to commit a partial index");
  // The check for leftover events comes before anything is taken, so a refused completion changes
  // neither cell and the transaction stays open.
  EXPECT_TRUE(p.scan().reader.is_full());
  EXPECT_TRUE(p.scan().builder.is_full());
  EXPECT_EQ(completions_, 0);
}

// A scan error ends the partition's run with that error; no row, and later calls do nothing.
TEST_F(IndexPartitionTest, FailedScanEmitsNoRow) {
  const auto span = build(text_events({"red", "boom", "red"}), uncompressed_meta());
  eval_.needles = {{kRedId, "red"}};
  // The first event has already marked its page when the second fails. That partial builder must
  // not be sent, as the receiver could not tell it from a full one.
  eval_.fail_on = "boom";
  IndexPartition p = open(span, 0, 1000, 0, {{kRedId, IndexKind::Bitmap}});
  RecordingSink sink;
  auto r = p.run_to_completion(sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error evaluating the next record to index");
  EXPECT_TRUE(sink.widths.empty());
  EXPECT_EQ(completions_, 0);
  // The error is reported once. Afterwards the partition counts as done and answers Finished, so
  // this answer does not mean that a row was sent.
  auto again = p.run_step(sink);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, value::StreamStep::Finished);
}

// ---- the parallel indexer ------------------------------------------------------------------

IndexSetBuilder red_builder(std::uint64_t span_size) {
  return IndexSetBuilder({{kRedId, IndexKind::Bitmap}}, span_size, 0);
}

// Makes a builder as a partition would return it, with one page marked. Merging needs the same
// span size and index kinds as the receiving indexer's builder, so callers pass the size through.
IndexSetBuilder red_marked(std::uint64_t span_size, std::uint64_t page) {
  IndexSetBuilder b = red_builder(span_size);
  static constexpr std::uint8_t kTrue[] = {1};
  EXPECT_TRUE(b.mark_hit(kRedId, page, kTrue));
  return b;
}

TEST(StoreParallelIndexerTest, PartitionsCoverTheRange) {
  struct Case {
    u128 start, end;
    std::uint64_t count;
    std::vector<PartitionRange> want;
  };
  const Case cases[] = {
      {100, 110, 3, {{0, 100, 103}, {1, 103, 106}, {2, 106, 109}, {3, 109, 110}}},
      {100, 110, 0, {{0, 100, 110}}},
      {100, 102, 5, {{0, 100, 101}, {1, 101, 102}}},
      {100, 100, 2, {}},
  };
  for (const Case& c : cases) {
    // The width is the range divided by the count, rounded down and at least 1. For 100..110 and 3
    // it is 3, which leaves a fourth partition of width 1; for a range of 2 and 5 it is raised to
    // 1 and gives two. A count of 0 yields the whole range.
    StoreParallelIndexer x(red_builder(8192), c.start, c.end, c.count);
    std::vector<PartitionRange> got;
    while (auto p = x.create_partition()) got.push_back(*p);
    EXPECT_EQ(got, c.want);
    // One flag belongs to each partition handed out, so there can be more or fewer flags than the
    // requested count.
    EXPECT_EQ(x.merged_flags().size(), c.want.size());
  }
}

TEST(StoreParallelIndexerTest, MergeRefusals) {
  StoreParallelIndexer x(red_builder(3 * 4096), 0, 30, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(x.create_partition());
  const auto merges = StoreMetrics::get().stream_indexer_partition_merge.get();

  auto out = x.merge_partition(3, red_marked(3 * 4096, 0));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the partition index is out of range");

  ASSERT_TRUE(x.merge_partition(1, red_marked(3 * 4096, 1)));
  // The snapshot shows that the refused second merge, which carries a mark on page 2, leaves the
  // merged state as it was.
  const auto after_first = x.builder().serialize();
  auto twice = x.merge_partition(1, red_marked(3 * 4096, 2));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "the partition has already been completed");
  EXPECT_EQ(x.builder().serialize(), after_first);
  // Two refusals have happened by now and neither is counted; the counter follows successful
  // merges.
  EXPECT_EQ(StoreMetrics::get().stream_indexer_partition_merge.get(), merges + 1);

  // Builders that cannot be merged leave the flag at 0, so the commit is partial.
  IndexSetBuilder corrupted = red_marked(3 * 4096, 0);
  corrupted.set_corrupted();
  IndexSetBuilder refused[] = {
      std::move(corrupted),
      IndexSetBuilder({{kBlueId, IndexKind::Bitmap}}, 3 * 4096, 0),   // an index not held
      red_marked(9 * 4096, 0),                                        // another span size
      IndexSetBuilder({{kRedId, IndexKind::Hashmap4}}, 3 * 4096, 0),  // another kind
  };
  for (auto& b : refused) {
    auto r = x.merge_partition(0, std::move(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SK::MergeIndex) << r.error().debug();
    EXPECT_EQ(x.merged_flags()[0], 0);
  }
  // A partition without hits must still be merged, as its flag is what commit looks at. Partition
  // 0 is now the one left open.
  ASSERT_TRUE(x.merge_partition(2, red_builder(3 * 4096)));
  auto partial = x.commit();
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind(), SK::PartialCommit);

  // A refused merge or commit does not use up the indexer: partition 0 can still be merged and the
  // commit repeated.
  ASSERT_TRUE(x.merge_partition(0, red_marked(3 * 4096, 2)));
  auto done = x.commit();
  ASSERT_TRUE(done);
  // Page 1 comes from partition 1 and page 2 from partition 0. Page 0 was marked just in refused
  // builders, so its absence shows that they left nothing behind.
  EXPECT_EQ(marked_pages(*done, kRedId), (std::vector<std::uint64_t>{1, 2}));
}

TEST(StoreParallelIndexerTest, CommitNeedsEveryPartitionCreated) {
  // The range splits into 0..5 and 5..10 and just the first is handed out. Each existing flag is
  // set, yet commit refuses because the second half was never scanned.
  StoreParallelIndexer x(red_builder(4096), 0, 10, 2);
  ASSERT_TRUE(x.create_partition());
  ASSERT_TRUE(x.merge_partition(0, red_builder(4096)));
  auto r = x.commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SK::PartialCommit);
}

// The receiving side: rows from another task are checked before anything is decoded.
TEST(ReceivePartitionRowTest, RowChecks) {
  // Built for one page, the same shape as the indexer's builder below, so a row that passes the
  // column checks can really be merged.
  const std::string good = base64_encode(red_marked(4096, 0).serialize());
  struct Case {
    const char* name;
    std::vector<Value> row;
    std::string message;  // empty: merged
  };
  // An expected message of \"*\" means that some error must come back, with its text left open.
  std::vector<Case> cases;
  cases.push_back({"one column", {}, "expected an index with 2 columns"});
  cases[0].row.push_back(Value::decimal(Decimal::from_u64(0)));
  cases.push_back({"three columns", {}, "expected an index with 2 columns"});
  cases[1].row.push_back(Value::decimal(Decimal::from_u64(0)));
  cases[1].row.push_back(Value::str_view(good, false));
  cases[1].row.push_back(Value::null());
  const char* kNoIndex = "the received index partition doesn't contain an index";
  const char* kNoPayload = "the received index partition doesn't contain a payload";
  // Moves the values into the row; a braced list would need copies of them.
  auto two = [&](Value a, Value b) {
    std::vector<Value> r;
    r.push_back(std::move(a));
    r.push_back(std::move(b));
    return r;
  };
  cases.push_back(
      {"fraction",
       two(Value::decimal(*Decimal::from_parts(15, 1, false)), Value::str_view(good, false)),
       kNoIndex});
  cases.push_back({"negative",
                   two(Value::decimal(Decimal::from_i64(-1)), Value::str_view(good, false)),
                   kNoIndex});
  // 1 << 64 is one more than the largest u64, so the number is whole and positive but does not fit
  // a partition index.
  cases.push_back(
      {"beyond u64", two(Value::uint128(u128(1) << 64), Value::str_view(good, false)), kNoIndex});
  cases.push_back(
      {"text index", two(Value::str_view("0", false), Value::str_view(good, false)), kNoIndex});
  cases.push_back({"number payload",
                   two(Value::decimal(Decimal::from_u64(0)), Value::decimal(Decimal::from_u64(0))),
                   kNoPayload});
  cases.push_back(
      {"padded Base64", two(Value::decimal(Decimal::from_u64(0)), Value::string(good + "=")), "*"});
  // The first 20 characters are valid Base64 for 15 bytes, so decoding succeeds and the refusal
  // has to come from restoring the cut state.
  cases.push_back({"cut state",
                   two(Value::decimal(Decimal::from_u64(0)), Value::string(good.substr(0, 20))),
                   "*"});
  // 10 with one decimal place is 1.0, a whole number, and is accepted as partition 1, while 15
  // with one place is 1.5 and refused above.
  cases.push_back(
      {"index 1.0",
       two(Value::decimal(*Decimal::from_parts(10, 1, false)), Value::str_view(good, false)), ""});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0..8 in two parts gives partitions 0 and 1. Both must be handed out first, since the last
    // case merges into partition 1.
    StoreParallelIndexer x(red_builder(4096), 0, 8, 2);
    while (x.create_partition()) {}
    auto r = receive_partition_row(x, c.row);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().full_message();
      EXPECT_EQ(x.merged_flags()[1], 1);
    } else {
      ASSERT_FALSE(r);
      if (c.message != "*") {
        EXPECT_EQ(r.error().message(), c.message);
      }
      // A refused row leaves every flag at 0, so a commit cannot take the damaged partition for a
      // finished one.
      for (auto f : x.merged_flags()) EXPECT_EQ(f, 0);
    }
  }
}

// Received payloads cut at every length and with seeded flips are refused or merged, never a
// crash; whatever merges leaves the indexer's builder of the declared shape.
TEST(ReceivePartitionRowTest, DamagedPayloadsAreErrors) {
  const Bytes state = red_marked(5 * 4096, 3).serialize();
  std::vector<Bytes> inputs;
  // Covers each proper prefix, from the empty payload to one byte short of the full state.
  for (std::size_t n = 0; n < state.size(); ++n)
    inputs.emplace_back(state.begin(), state.begin() + n);
  std::uint64_t x = 12345;
  for (int i = 0; i < 300; ++i) {
    Bytes b = state;
    // A fixed seed makes the same 300 inputs on each run, so a failure can be repeated. The
    // unsigned product wraps by definition. Byte and bit are picked from the higher bits, since
    // the low bits of such a generator repeat quickly.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    b[(x >> 33) % b.size()] ^= static_cast<std::uint8_t>(1u << ((x >> 20) % 8));
    inputs.push_back(std::move(b));
  }
  for (const Bytes& in : inputs) {
    // A new indexer per input, because a successful merge sets the flag of partition 0 and would
    // make the next input fail as already completed.
    StoreParallelIndexer ix(red_builder(5 * 4096), 0, 1, 1);
    ASSERT_TRUE(ix.create_partition());
    const std::string text = base64_encode(in);
    const Value row[] = {Value::decimal(Decimal::from_u64(0)), Value::str_view(text, false)};
    auto r = receive_partition_row(ix, row);
    if (r) {
      // Either answer passes the test, but after a merge the builder must still hold its one
      // declared index and the span size of five pages.
      EXPECT_EQ(ix.builder().kinds().size(), 1u);
      EXPECT_EQ(ix.builder().span_size(), 5u * 4096);
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
