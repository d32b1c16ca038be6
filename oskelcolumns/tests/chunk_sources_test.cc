// Chunk cursors, interleaved and aligned sources, and the sources of logical columns: over
// hand-made run sources and over spans written by the record column builder.

#include "oskel/columns/read/chunk/logical_column_source.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "oskel/columns/read/chunk/aligned_sources.h"
#include "oskel/columns/read/chunk/chunk_reader.h"
#include "oskel/columns/read/chunk/column_value_sources.h"
#include "oskel/std/panic.h"
#include "support/chunk_runs.h"
#include "support/column_spans.h"
#include "support/encoded_streams.h"
#include "support/run_sources.h"

namespace oskel::columns {
namespace {

using namespace testing;
using Strs = std::vector<std::string>;
using value::Value;

// The batch caps the runs given per fill, and the log counts the fills. Fills are numbered from 1,
// so fail_at 0 means no failure. A call without a log gets a new one of its own.
BoxedRunSource list(std::vector<TextRun> runs, std::size_t batch = 128,
                    std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>(),
                    int fail_at = 0) {
  return std::make_unique<ListRunSource>(std::move(runs), batch, std::move(log), fail_at);
}

std::string show_run(const ValueRun& r) { return run_text(r.start_row, r.row_count, r.item); }

TEST(ChunkCursor, OpensTakesAndRefills) {
  // No runs: finished at once.
  {
    auto c = RunCursor::open(list({}), 0, 4);
    ASSERT_TRUE(c);
    // Opening already does the first fill, so an empty source shows as finished without a take.
    EXPECT_TRUE(c->finished());
  }
  // Exactly `capacity` runs: the first fill is full, the refill after the last take adds nothing.
  {
    auto log = std::make_shared<SourceLog>();
    auto c = RunCursor::open(list({{0, 1, "a"}, {1, 1, "b"}, {2, 1, "c"}}, 10, log), 0, 3);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->runs.len(), 3u);
    Strs taken;
    while (!c->finished()) taken.push_back(show_run(*c->take()));
    EXPECT_EQ(taken, (Strs{"0+1=\"a\"", "1+1=\"b\"", "2+1=\"c\""}));
    // Taking a and b needs no refill; taking c empties the buffer and causes the second fill.
    EXPECT_EQ(log->fills, 2);
  }
  // Capacity 1: one fill per run.
  {
    auto log = std::make_shared<SourceLog>();
    auto c = RunCursor::open(list({{0, 2, "a"}, {5, 1, "b"}}, 10, log), 0, 1);
    ASSERT_TRUE(c);
    while (!c->finished()) ASSERT_TRUE(c->take());
    // One fill on opening, one after a, and one after b that finds the end: 3.
    EXPECT_EQ(log->fills, 3);
  }
  // A failing refill after the last buffered run: the error, not the run.
  {
    auto c = RunCursor::open(list({{0, 1, "a"}, {1, 1, "b"}}, 1, std::make_shared<SourceLog>(), 2));
    ASSERT_TRUE(c);
    // Opening used fill 1 for a. Taking a empties the buffer, so take refills before it returns,
    // and the failure of fill 2 is returned in place of the run.
    auto t = c->take();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "source failed at fill 2");
  }
  // take_prefix: the caller gets a copy of the value, the cursor keeps the rest.
  {
    auto c = RunCursor::open(list({{10, 5, "v"}}));
    ASSERT_TRUE(c);
    EXPECT_EQ(show_run(c->take_prefix(3)), "10+3=\"v\"");
    // Rows 10 to 14 are split after three: the rest starts at 10 + 3 = 13 with 5 - 3 = 2 rows.
    // Peek leaves it in the cursor.
    EXPECT_EQ(show_run(c->peek()), "13+2=\"v\"");
  }
}

TEST(ChunkCursor, ARunOfNoRowsIsABrokenInvariant) {
  ValueChunk chunk(1);
  std::string message;
  try {
    chunk.push(0, 0, Value::null());
  } catch (const Panic& p) {
    message = p.message();
  }
  EXPECT_EQ(message, "assertion `left != right` failed: a run of 0 rows");
  // The check runs before the run is stored, so the chunk's single place is still free after the
  // panic.
  EXPECT_TRUE(chunk.has_capacity());
}

// The merged runs of aligned cursors, each with the slots that have a value there.
Strs aligned(std::vector<std::vector<TextRun>> columns) {
  std::vector<BoxedRunSource> sources;
  for (auto& c : columns) sources.push_back(list(std::move(c), 2));
  auto cursors = open_slot_cursors(std::move(sources));
  EXPECT_TRUE(cursors);
  Strs out;
  for (;;) {
    std::string slots;
    auto run = cursors->next_aligned_run([&](std::uint64_t slot, Value v) {
      slots += " " + std::to_string(slot) + "=" + std::string(v.as_str());
    });
    EXPECT_TRUE(run);
    if (!run || !*run) return out;
    out.push_back(std::to_string((*run)->row) + "+" + std::to_string((*run)->count) + slots);
  }
}

TEST(AlignedCursors, MergedRunsCutAtEveryBoundary) {
  // Runs start or end at rows 0, 3, 5 and 7, so the merged runs are 0+3, 3+2 and 5+2, each with an
  // unchanging set of slots.
  EXPECT_EQ(aligned({{{0, 5, "x"}}, {{3, 4, "y"}}}), (Strs{"0+3 0=x", "3+2 0=x 1=y", "5+2 1=y"}));
  // Gaps stay gaps; a cursor without runs takes no part.
  EXPECT_EQ(aligned({{{0, 2, "a"}, {6, 1, "b"}}, {}, {{1, 2, "c"}}}),
            (Strs{"0+1 0=a", "1+1 0=a 2=c", "2+1 2=c", "6+1 0=b"}));
}

TEST(InterleavedCursors, UnitesDisjointRunsAndRefusesCollisions) {
  EXPECT_EQ(drain(open_interleaved_pair(list({{0, 2, "a"}}), list({{2, 3, "b"}}))),
            (Strs{"0+2=\"a\"", "2+3=\"b\""}));
  // Runs come out in row order, whichever source holds them.
  EXPECT_EQ(drain(open_interleaved_pair(list({{5, 1, "a"}, {9, 1, "c"}}), list({{0, 3, "b"}})), 1),
            (Strs{"0+3=\"b\"", "5+1=\"a\"", "9+1=\"c\""}));
  // Rows 0 to 2 and 2 to 4 share row 2. In the next two cases the second source starts first, and
  // then both start on the same row.
  EXPECT_EQ(drain(open_interleaved_pair(list({{0, 3, "a"}}), list({{2, 3, "b"}}))),
            (Strs{"error: unexpected collision between interleaved cursors"}));
  EXPECT_EQ(drain(open_interleaved_pair(list({{4, 3, "a"}}), list({{2, 3, "b"}}))),
            (Strs{"error: unexpected collision between interleaved cursors"}));
  EXPECT_EQ(drain(open_interleaved_pair(list({{2, 1, "a"}}), list({{2, 3, "b"}}))),
            (Strs{"error: unexpected collision between interleaved cursors"}));
  // Three sources fold into pair(pair(s1, s2), s3).
  std::vector<Result<BoxedRunSource>> three;
  three.push_back(list({{4, 1, "c"}}));
  three.push_back(list({{0, 1, "a"}}));
  three.push_back(list({{2, 1, "b"}}));
  EXPECT_EQ(drain(interleave_sources(std::move(three))),
            (Strs{"0+1=\"a\"", "2+1=\"b\"", "4+1=\"c\""}));
}

Result<BoxedRunSource> objects(std::vector<std::pair<std::string, std::vector<TextRun>>> members,
                               std::size_t batch = 128) {
  std::vector<std::pair<std::string, BoxedRunSource>> sources;
  for (auto& [name, runs] : members) sources.emplace_back(name, list(std::move(runs), batch));
  MemberCursors cursors = OSKEL_TRY(open_member_cursors(std::move(sources)));
  return BoxedRunSource(
      std::make_unique<ObjectRunSource>(std::move(cursors.cursors), std::move(cursors.names)));
}

TEST(AlignedSources, ObjectsHoldTheMembersThatHaveAValue) {
  // b covers rows 0 and 1, a covers rows 1 and 2, so the set of members changes at each row and
  // gives three runs. The members are written a before b although b was given first.
  EXPECT_EQ(drain(objects({{"b", {{0, 2, "1"}}}, {"a", {{1, 2, "2"}}}})),
            (Strs{R"(0+1={"b":"1"})", R"(1+1={"a":"2","b":"1"})", R"(2+1={"a":"2"})"}));
  // Members without runs are dropped; with none left the source is exhausted at once.
  EXPECT_EQ(drain(objects({{"b", {}}, {"a", {{3, 1, "x"}}}})), (Strs{R"(3+1={"a":"x"})"}));
  EXPECT_EQ(drain(objects({{"b", {}}})), Strs{});
}

struct Always {
  Value result;
  // A clone per call, because the same result is given for each merged run and values cannot be
  // copied.
  Value evaluate(std::span<const Value>) const { return result.clone(); }
};
struct SlotOrAbsent {
  std::size_t slot;
  Value evaluate(std::span<const Value> row) const {
    // Slots past the row and slots without a value both give absent. A view is returned, so the
    // source has to make the result its own before the slots move on.
    return slot < row.size() && row[slot].is_present() ? row[slot].view() : Value::absent();
  }
};

TEST(AlignedSources, ConditionsAndExpressionsAreEvaluatedOncePerMergedRun) {
  {
    auto cursors = open_slot_cursors([] {
      std::vector<BoxedRunSource> s;
      s.push_back(list({{0, 4, "a"}, {10, 2, "b"}}));
      return s;
    }());
    ASSERT_TRUE(cursors);
    ConditionRunSource<Always> cond(std::move(*cursors), 1, Always{Value::boolean(true)});
    ConditionChunk chunk(16);
    ASSERT_TRUE(cond.fill(chunk));
    ASSERT_EQ(chunk.len(), 2u);
    EXPECT_EQ(chunk.peek().start_row, 0u);
    EXPECT_EQ(chunk.peek().row_count, 4u);
    EXPECT_TRUE(chunk.take().item);
    EXPECT_EQ(chunk.peek().start_row, 10u);
  }
  {
    // The number 1 is not true.
    auto cursors = open_slot_cursors([] {
      std::vector<BoxedRunSource> s;
      s.push_back(list({{0, 4, "a"}}));
      return s;
    }());
    ConditionRunSource<Always> cond(std::move(*cursors), 1,
                                    Always{Value::decimal(value::Decimal::from_u64(1))});
    ConditionChunk chunk(16);
    ASSERT_TRUE(cond.fill(chunk));
    // The run is still pushed, with a false item: a condition that does not hold is an answer, not
    // a gap.
    EXPECT_FALSE(chunk.take().item);
  }
  {
    // Slot 1 only: merged runs where it is absent give nothing; results outlive the slots.
    std::vector<BoxedRunSource> s;
    s.push_back(list({{0, 6, "a"}}));
    s.push_back(list({{2, 2, std::string(40, 'b')}}));
    // The merged runs are 0+2, 2+2 and 4+2; slot 1 has a value in the middle one alone, so that is
    // the one run given.
    ExpressionRunSource<SlotOrAbsent> expr(std::move(*open_slot_cursors(std::move(s))), 2,
                                           SlotOrAbsent{1});
    EXPECT_EQ(drain(expr), (Strs{"2+2=\"" + std::string(40, 'b') + "\""}));
  }
  {
    // A refill failing in the middle: the error; runs pushed before stay in the chunk.
    std::vector<BoxedRunSource> s;
    s.push_back(list({{0, 1, "a"}, {1, 1, "b"}, {2, 1, "c"}}, 1, std::make_shared<SourceLog>(), 3));
    ExpressionRunSource<SlotOrAbsent> expr(std::move(*open_slot_cursors(std::move(s))), 1,
                                           SlotOrAbsent{0});
    ValueChunk chunk(16);
    auto r = expr.fill(chunk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "source failed at fill 3");
    // Opening uses fill 1 for a. Moving past a does fill 2, and a is pushed; moving past b calls
    // fill 3, which fails, so b is not pushed and one run remains.
    EXPECT_EQ(chunk.len(), 1u);
  }
}

// The naive answer: per row, the object of the members with a value on that row.
TEST(AlignedSources, AssembledObjectsEqualANaivePerRowMerge) {
  std::mt19937 rng(202);
  for (int round = 0; round < 60; ++round) {
    const std::uint64_t rows = 1 + rng() % 300;
    const std::size_t width = 1 + rng() % 6;
    RowMask mask = RowMask::all(rows);
    std::set<std::uint64_t> selected;
    for (std::uint64_t r = 0; r < rows; ++r)
      if (rng() % 4 != 0) selected.insert(r);
    if (round % 3 != 0)
      mask = rows_mask(rows, selected);
    else
      selected = range_set(0, rows);
    std::vector<std::pair<std::string, std::vector<TextRun>>> members;
    std::vector<std::map<std::uint64_t, std::string>> naive(width);
    for (std::size_t k = 0; k < width; ++k) {
      std::vector<TextRun> runs;
      // The start may lie beyond the last row when there are few rows; that member then has no
      // runs and has to be left out of the objects.
      std::uint64_t r = rng() % 5;
      while (r < rows) {
        const std::uint64_t n = 1 + rng() % std::min<std::uint64_t>(rows - r, 40);
        const std::string text = std::to_string(rng() % 3);
        // The run restricted to the mask, as a column source gives it.
        for (std::uint64_t a = r; a < r + n;) {
          if (!selected.count(a)) {
            ++a;
            continue;
          }
          // The selected stretch is measured and the naive map filled in the same pass. A run of
          // rows 4 to 9 without row 6 becomes 4+2 and 7+3.
          std::uint64_t b = a;
          while (b < r + n && selected.count(b)) naive[k][b++] = text;
          runs.push_back({a, b - a, text});
          a = b;
        }
        // A step of 0 puts the next run right against this one, possibly with the same text.
        r += n + rng() % 4;
      }
      members.emplace_back("m" + std::to_string(k), std::move(runs));
    }
    Strs expected;
    for (std::uint64_t r = 0; r < rows; ++r) {
      value::MemberList m;
      for (std::size_t k = 0; k < width; ++k)
        if (auto it = naive[k].find(r); it != naive[k].end())
          m.insert_copy("m" + std::to_string(k), Value::string(it->second));
      // Rows on which no member has a value yield no object, not an empty one.
      if (!m.empty())
        expected.push_back(std::to_string(r) + "=" + value::write_json_string(m.into_value()));
    }
    Strs got;
    for (const std::string& run :
         drain(objects(std::move(members), 1 + rng() % 5), 1 + rng() % 9)) {
      // The first + and the first = come before the JSON text, so signs inside it cannot mislead
      // the split.
      const auto plus = run.find('+');
      const auto eq = run.find('=');
      const std::uint64_t start = std::stoull(run.substr(0, plus));
      const std::uint64_t count = std::stoull(run.substr(plus + 1, eq - plus - 1));
      // Runs are spread into rows because where they are cut is not under test: equal neighbours
      // may arrive as one run or several.
      for (std::uint64_t r = start; r < start + count; ++r)
        got.push_back(std::to_string(r) + "=" + run.substr(eq + 1));
    }
    ASSERT_EQ(got, expected) << "round " << round;
  }
}

TEST(ColumnPathTree, MergedColumnsBecomeObjectsAndInterleavings) {
  using Segs = std::vector<std::string>;
  {
    // Nested x and y.z, no exact column.
    ColumnPathTree root;
    ASSERT_TRUE(root.insert(Segs{"x"}, list({{0, 2, "1"}})));
    ASSERT_TRUE(root.insert(Segs{"y", "z"}, list({{1, 2, "2"}})));
    ASSERT_NE(root.child("y"), nullptr);
    EXPECT_NE(root.child("y")->child("z"), nullptr);
    EXPECT_EQ(root.child("z"), nullptr);
    EXPECT_EQ(
        drain(std::move(root).build_source()),
        (Strs{R"(0+1={"x":"1"})", R"(1+1={"x":"1","y":{"z":"2"}})", R"(2+1={"y":{"z":"2"}})"}));
  }
  {
    // a and a.b: the column a where it has a value, the object {b} elsewhere.
    ColumnPathTree root;
    ASSERT_TRUE(root.insert(Segs{"a"}, list({{0, 2, "v"}})));
    // The rows of a and a.b do not overlap: a row holds either a plain value or an object, and the
    // two sources are united on that condition.
    ASSERT_TRUE(root.insert(Segs{"a", "b"}, list({{2, 2, "w"}})));
    EXPECT_EQ(drain(std::move(root).build_source()),
              (Strs{R"(0+2={"a":"v"})", R"(2+2={"a":{"b":"w"}})"}));
  }
  {
    ColumnPathTree root;
    ASSERT_TRUE(root.insert(Segs{"a"}, list({})));
    // Both columns are without runs, so the refusal rests on the path and not on their rows.
    auto again = root.insert(Segs{"a"}, list({}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "duplicate column path");
  }
  {
    ColumnPathTree root;
    EXPECT_TRUE(root.insert(Segs(96, "d"), list({})));
    // A path of 96 segments is still accepted. The 97 use another name, so they share no node with
    // the first path and fail on depth alone.
    auto deep = root.insert(Segs(97, "e"), list({}));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "maximum allowed object depth reached");
  }
}

TEST(LogicalColumnSource, ReadsSpansWrittenFromRecords) {
  TempDir dir;
  auto span = write_records(dir.file("m.cols"), {{1, 10, R"({"a":1,"n":5})"},
                                                 {2, 11, R"({"a":{"b":2,"c":{"d":true}},"n":5})"},
                                                 {3, 12, R"({"a":{"b":"s"},"n":6})"},
                                                 {4, 13, R"({"n":"t"})"},
                                                 {5, 14, R"({"a":"x"})"}});
  ColumnSpanReadContext context(span);
  auto read = [&](std::vector<std::string> path, const RowMask& mask) {
    auto column = context.resolve_logical_column(ColumnPath::user(std::move(path)));
    EXPECT_TRUE(column);
    return drain(open_logical_column_source(**column, context, mask));
  };
  // Row 3 has no a and leaves a gap. Rows 1 and 2 are put together from the columns below a, while
  // 1 and "x" come from a itself.
  EXPECT_EQ(read({"a"}, RowMask::all(5)),
            (Strs{"0+1=1", R"(1+1={"b":2,"c":{"d":true}})", R"(2+1={"b":"s"})", "4+1=\"x\""}));
  EXPECT_EQ(read({"a"}, rows_mask(5, {1, 3, 4})),
            (Strs{R"(1+1={"b":2,"c":{"d":true}})", "4+1=\"x\""}));
  EXPECT_EQ(read({"a", "c"}, RowMask::all(5)), (Strs{R"(1+1={"d":true})"}));
  // Equal values on rows 0 and 1 form one run; numbers and a string in the same field are no
  // obstacle.
  EXPECT_EQ(read({"n"}, rows_mask(5, {0, 1, 2, 3})), (Strs{"0+2=5", "2+1=6", "3+1=\"t\""}));
  // An unknown path resolves without an error and gives no runs.
  EXPECT_EQ(read({"missing"}, RowMask::all(5)), Strs{});
}

// The chunk reader over real column sources: every selected row once, with the values a naive
// per-row reading of the documents gives.
TEST(LogicalColumnSource, TheChunkReaderReadsRealSpansRowByRow) {
  TempDir dir;
  std::vector<Record> records;
  std::vector<std::vector<std::string>> naive;  // per row: k, v
  std::mt19937 rng(18);
  for (std::uint64_t i = 0; i < 700; ++i) {
    std::string doc = "{";
    std::vector<std::string> row(2, "-");
    if (rng() % 5 != 0) {
      // k stays the same for 90 rows while v changes at random, so long runs of one column meet
      // short ones of the other.
      const std::string k = "k" + std::to_string(i / 90);
      doc += "\"k\":\"" + k + "\"";
      row[0] = k;
    }
    if (rng() % 3 != 0) {
      if (doc.size() > 1) doc += ",";
      const std::string v = "v" + std::to_string(rng() % 4);
      doc += "\"v\":\"" + v + "\"";
      row[1] = v;
    }
    records.push_back({i + 1, 1000 + i, doc + "}"});
    naive.push_back(row);
  }
  auto span = write_records(dir.file("r.cols"), records);
  ColumnSpanReadContext context(span);
  const std::vector<std::string> paths = {"k", "v"};
  for (int round = 0; round < 4; ++round) {
    // Round 0 selects all rows, rounds 1 to 3 about a half, a third and a quarter.
    std::set<std::uint64_t> selected;
    for (std::uint64_t r = 0; r < records.size(); ++r)
      if (round == 0 || rng() % (round + 1) == 0) selected.insert(r);
    const RowMask mask =
        round == 0 ? RowMask::all(records.size()) : rows_mask(records.size(), selected);
    // The mask is passed on to the column source, which restricts its runs to the selected rows.
    auto evaluate = [&](const std::string& path, const RowMask& m) -> Result<BoxedRunSource> {
      SharedLogicalColumn column =
          OSKEL_TRY(context.resolve_logical_column(ColumnPath::user({path})));
      return open_logical_column_source(*column, context, m);
    };
    TestTask t;
    RecordingConsumer consumer;
    auto read =
        read_chunk_rows(t.task, std::span<const std::string>(paths), mask, consumer, evaluate);
    ASSERT_TRUE(read) << read.error().full_message();
    Strs expected;
    // The set is ordered, so rows are expected in ascending order. A selected row with neither k
    // nor v still appears, as "[-,-]".
    for (std::uint64_t r : selected)
      expected.push_back("[" + naive[r][0] + "," + naive[r][1] + "]");
    EXPECT_EQ(consumer.rows, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace oskel::columns
