// Record producers and id-only steps through the record pipeline stream: the five producer
// variants in their plain and bookmark forms, byte-filter rejections, id-only reads that never
// decode a payload, and failures that close the source.

#include <gtest/gtest.h>

#include <random>

#include "oskel/queries/records/record_select.h"
#include "records_support.h"

namespace oskel::queries {
namespace {

using testing::CollectSink;
using testing::parse;

struct SourceState {
  std::vector<std::string> texts;  // "" for a record the byte filter rejected
  std::size_t next = 0;
  int payload_reads = 0;  // records handed on with their text looked at
  int id_reads = 0;
  int closes = 0;
  std::optional<std::size_t> fail_at;  // the read of this record fails
};

// The store side as the pipeline sees it; ids are 1, 2, ...
struct FakeSource {
  SourceState* s;
  template <class F>
  Result<bool> next(F&& consumer) {
    if (s->next >= s->texts.size()) return false;
    if (s->fail_at && *s->fail_at == s->next) return fail(Error::generic("read failed"));
    const std::string& t = s->texts[s->next];
    ++s->payload_reads;
    RecordInput record{u128(++s->next), std::nullopt};
    if (!t.empty()) record.payload = t;
    OSKEL_TRY(consumer(record));
    return true;
  }
  Result<std::optional<u128>> next_id() {
    if (s->next >= s->texts.size()) return std::optional<u128>();
    if (s->fail_at && *s->fail_at == s->next) return fail(Error::generic("read failed"));
    ++s->id_reads;
    return std::optional<u128>(u128(++s->next));
  }
  Result<void> close() {
    ++s->closes;
    return {};
  }
};

SourceState six_records() {
  SourceState s;
  for (int i = 1; i <= 6; ++i) {
    s.texts.push_back(
        i == 4 ? "" : "{\"a\":" + std::to_string(i) + ",\"b\":\"x" + std::to_string(i) + "\"}");
  }
  return s;
}

struct Read {
  Read(std::vector<std::vector<std::string>> s, std::optional<std::string> c,
       std::vector<std::string> p, std::optional<std::uint32_t> b = std::nullopt)
      : sparse(std::move(s)), condition(std::move(c)), projection(std::move(p)), bookmark(b) {}
  std::vector<std::vector<std::string>> sparse;
  std::optional<std::string> condition;
  std::vector<std::string> projection;
  std::optional<std::uint32_t> bookmark;
};

SelectRequest request_of(const Read& r) {
  SelectRequest q;
  if (!r.sparse.empty()) q.sparse_accessors = r.sparse;
  if (r.condition) q.condition = parse(*r.condition);
  for (const auto& p : r.projection) q.projection.push_back(parse(p));
  if (r.bookmark) q.args.push_back(BookmarkPlanDirective{*r.bookmark});
  return q;
}

struct RunResult {
  std::vector<std::string> rows;
  std::vector<value::StreamStep> steps;
  ProducerVariant variant{};
  bool id_only = false;
};

RunResult run(const Read& r, SourceState& state, std::size_t stop_after = SIZE_MAX) {
  RunResult out;
  auto read = compile_record_read(request_of(r));
  EXPECT_TRUE(read) << (read ? "" : read.error().message());
  if (!read) return out;
  out.variant = read->plan.variant;
  out.id_only = read->id_only;
  runtime::RuntimeExecutionContext rt = runtime::RuntimeExecutionContext::standalone();
  auto task = std::make_unique<runtime::TaskExecutionContext>(rt, runtime::TaskDescriptor{});
  auto stream =
      make_record_stream(FakeSource{&state}, std::move(*read), std::move(task), std::nullopt);
  EXPECT_TRUE(stream);
  CollectSink sink;
  sink.stop_after = stop_after;
  for (int i = 0; i < 50; ++i) {
    auto s = (*stream)->run_step(sink);
    EXPECT_TRUE(s);
    if (!s) break;
    out.steps.push_back(*s);
    if (*s == value::StreamStep::Finished) break;
  }
  out.rows = sink.rows;
  return out;
}

const std::vector<std::vector<std::string>> kAB = {{"a"}, {"b"}};

TEST(RecordProducer, FiveVariantsPlain) {
  struct Case {
    const char* name;
    Read read;
    ProducerVariant variant;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"projection only",
       {kAB, std::nullopt, {"col(0)"}},
       ProducerVariant::ProjectionOnly,
       {"[1]", "[2]", "[3]", "[5]", "[6]"}},
      {"id condition",
       {kAB, "id() > 2", {"col(0)"}},
       ProducerVariant::IdCondition,
       {"[3]", "[5]", "[6]"}},
      {"shared columns",
       {kAB, "col(0) > 1", {"col(0)"}},
       ProducerVariant::SharedColumns,
       {"[2]", "[3]", "[5]", "[6]"}},
      {"condition columns first",
       {kAB, "col(0) > 1", {"col(1)", "id()"}},
       ProducerVariant::ConditionColumnsFirst,
       {"[\"x2\",2]", "[\"x3\",3]", "[\"x5\",5]", "[\"x6\",6]"}},
      // A condition that reads the id beside the columns sees it; one that does not still
      // hands the id on to the projection of the records that pass.
      {"shared columns, condition on the id too",
       {kAB, "id() = col(0)", {"id()"}},
       ProducerVariant::SharedColumns,
       {"[1]", "[2]", "[3]", "[5]", "[6]"}},
      {"shared columns, id in the condition only",
       {kAB, "col(0) > 1 and id() < 4", {"col(0)"}},
       ProducerVariant::SharedColumns,
       {"[2]", "[3]"}},
      {"condition columns first, a column equal to a constant",
       {kAB, "col(0) = 3", {"col(1)", "id()"}},
       ProducerVariant::ConditionColumnsFirst,
       {"[\"x3\",3]"}},
      {"condition columns first, not equal, and the id",
       {kAB, "col(0) <> 3 and id() > 4", {"id()", "col(1)"}},
       ProducerVariant::ConditionColumnsFirst,
       {"[5,\"x5\"]", "[6,\"x6\"]"}},
      {"whole document",
       {kAB, "col(0) > 4", {"this()"}},
       ProducerVariant::WholeDocument,
       {"[{\"a\":5,\"b\":\"x5\"}]", "[{\"a\":6,\"b\":\"x6\"}]"}},
      {"whole document, condition on it",
       {{}, "this().a = 2", {"id()"}},
       ProducerVariant::WholeDocument,
       {"[2]"}},
  };
  for (const Case& c : cases) {
    SourceState s = six_records();
    RunResult r = run(c.read, s);
    EXPECT_FALSE(r.id_only) << c.name;
    EXPECT_EQ(r.variant, c.variant) << c.name;
    EXPECT_EQ(r.rows, c.rows) << c.name;
    // One row per run step, then the end.
    EXPECT_EQ(r.steps.size(), c.rows.size() + 1) << c.name;
    EXPECT_EQ(r.steps.back(), value::StreamStep::Finished) << c.name;
    EXPECT_EQ(s.closes, 1) << c.name;
  }
}

TEST(RecordProducer, FiveVariantsWithBookmarkWhenNothingMatches) {
  struct Case {
    const char* name;
    Read read;
    std::vector<std::string> rows;
  };
  // Every second record that delivered no row gives a bookmark row: id, no document.
  const Case cases[] = {
      {"projection only (only the rejected record counts)",
       {kAB, std::nullopt, {"id()", "col(0)"}, 1u},
       {"[1,1]", "[2,2]", "[3,3]", "[4,undefined]", "[5,5]", "[6,6]"}},
      {"id condition: failing ids are never counted",
       {kAB, "id() > 100", {"id()", "col(0)"}, 1u},
       {}},
      {"id condition: a passing id without text is counted",
       {kAB, "id() = 4", {"id()", "col(0)"}, 1u},
       {"[4,undefined]"}},
      {"shared columns",
       {kAB, "col(0) > 100", {"id()", "col(0)"}, 2u},
       {"[2,undefined]", "[4,undefined]", "[6,undefined]"}},
      {"condition columns first",
       {kAB, "col(0) > 100", {"id()", "col(1)"}, 3u},
       {"[3,undefined]", "[6,undefined]"}},
      {"whole document",
       {kAB, "col(0) > 100", {"id()", "this()"}, 3u},
       {"[3,undefined]", "[6,undefined]"}},
  };
  for (const Case& c : cases) {
    SourceState s = six_records();
    RunResult r = run(c.read, s);
    EXPECT_EQ(r.rows, c.rows) << c.name;
  }
  // Bookmark rows do not end a run step, and their stop answer is ignored.
  SourceState s = six_records();
  RunResult r = run({kAB, "col(0) > 100", {"id()"}, 2u}, s, 1);
  EXPECT_EQ(r.rows, (std::vector<std::string>{"[2]", "[4]", "[6]"}));
  EXPECT_EQ(r.steps, (std::vector<value::StreamStep>{value::StreamStep::Finished}));
}

TEST(RecordProducer, BookmarkCounterRestartsWithEveryRunStep) {
  SourceState s;
  for (int i = 1; i <= 7; ++i)
    s.texts.push_back("{\"a\":" + std::to_string(i == 3 ? 100 : 0) + "}");
  // Record 3 matches; after it the count starts again: records 4 and 5 make the next bookmark.
  RunResult r = run({{{"a"}}, "col(0) = 100", {"id()", "col(0)"}, 2u}, s);
  EXPECT_EQ(r.rows, (std::vector<std::string>{"[2,undefined]", "[3,100]", "[5,undefined]",
                                              "[7,undefined]"}));
}

TEST(RecordProducer, ByteFilterRejectionsAndConditionTruth) {
  SourceState s;
  s.texts = {"{\"a\":1}", "", "{\"a\":\"yes\"}", "{\"a\":true}", "", "{\"a\":null}"};
  // Only the boolean true holds: 1, a string and null do not; rejected records give nothing.
  RunResult r = run({{{"a"}}, "col(0)", {"id()"}}, s);
  EXPECT_EQ(r.rows, (std::vector<std::string>{"[4]"}));
  EXPECT_EQ(s.payload_reads, 6);
}

// With the condition and the projection on different members, every record with text is scanned
// once, but the projection's members are read only for the records the condition selects.
TEST(RecordProducer, TheProjectionsMembersAreReadOnlyForSelectedRecords) {
  struct Case {
    const char* condition;
    std::vector<std::string> projection;
    std::size_t selected;
  };
  const Case cases[] = {
      {"col(0) > 8", {"col(1)"}, 4},
      {"col(0) = 3", {"col(1)", "id()"}, 1},
      {"col(0) > 100", {"col(1)"}, 0},
      {"col(0) <= 12", {"col(0)", "col(1)"}, 10},
  };
  // Records 1..12: `a` is the number, `b` its text; record 5 has no `a`, record 7 no text.
  std::vector<std::string> texts;
  for (int i = 1; i <= 12; ++i) {
    if (i == 7) {
      texts.push_back("");
    } else if (i == 5) {
      texts.push_back("{\"b\":\"x5\"}");
    } else {
      texts.push_back("{\"a\":" + std::to_string(i) + ",\"b\":\"x" + std::to_string(i) +
                      "\"}");
    }
  }
  for (const Case& c : cases) {
    auto read = compile_record_read(request_of({kAB, c.condition, c.projection}));
    ASSERT_TRUE(read) << c.condition;
    EXPECT_EQ(read->plan.variant, ProducerVariant::ConditionColumnsFirst) << c.condition;
    runtime::RuntimeExecutionContext rt = runtime::RuntimeExecutionContext::standalone();
    runtime::TaskExecutionContext task(rt, runtime::TaskDescriptor{});
    CollectSink sink;
    RecordProducer<RowStage<ToSink>> producer(
        std::move(read->plan), RowStage<ToSink>{std::move(read->projection), ToSink{&sink}},
        RecordTask{&task, std::nullopt}, std::nullopt);
    const std::uint64_t scans_before = producer.plan().accessors.scan_count();
    std::size_t with_text = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      RecordInput record{u128(i + 1), std::nullopt};
      if (!texts[i].empty()) {
        record.payload = texts[i];
        ++with_text;
      }
      StepFlags flags;
      ASSERT_TRUE(producer(record, flags)) << c.condition;
    }
    EXPECT_EQ(sink.rows.size(), c.selected) << c.condition;
    EXPECT_EQ(producer.further_column_reads(), c.selected) << c.condition;
    EXPECT_EQ(producer.plan().accessors.scan_count() - scans_before, with_text) << c.condition;
  }
}

// A limited sort composed with a projection-only read: the key's member is read for every
// record, the projection's others only for records the heap may take, and the kept rows leave in
// sort order, equal keys kept as the sort operator's heap keeps them. Numbers, a text, an absent
// key, repeated keys and a record without text.
TEST(RecordProducer, ALimitedSortReadsFurtherMembersOnlyForRowsTheHeapMayTake) {
  const std::vector<std::string> texts = {"{\"a\":5,\"b\":\"x1\"}",
                                          "{\"a\":3,\"b\":\"x2\"}",
                                          "{\"b\":\"x3\"}",
                                          "{\"a\":9,\"b\":\"x4\"}",
                                          "",
                                          "{\"a\":9,\"b\":\"x6\"}",
                                          "{\"a\":1,\"b\":\"x7\"}",
                                          "{\"a\":\"t\",\"b\":\"x8\"}",
                                          "{\"a\":2,\"b\":\"x9\"}",
                                          "{\"a\":9,\"b\":\"x10\"}",
                                          "{\"a\":4,\"b\":\"x11\"}",
                                          "{\"a\":0,\"b\":\"x12\"}"};
  struct Case {
    SortDirection direction;
    std::uint64_t limit;
    std::vector<std::string> rows;
    std::uint64_t further_reads;  // the records the heap may take: fewer than `limit` held, or a
                                  // key sorting before the greatest kept one
  };
  const Case cases[] = {
      {SortDirection::Descending, 2, {"[\"x8\",\"t\"]", "[\"x6\",9]"}, 5},
      {SortDirection::Ascending, 3, {"[\"x3\",undefined]", "[\"x12\",0]", "[\"x7\",1]"}, 6},
      {SortDirection::Descending, 0, {}, 0},
  };
  for (const Case& c : cases) {
    auto read = compile_record_read(request_of({kAB, std::nullopt, {"col(1)", "col(0)"}}));
    ASSERT_TRUE(read);
    CompiledSort sort;
    sort.key.push_back(CompiledSortKey{testing::block_expr("col(1)"), c.direction});
    sort.limit = c.limit;
    const std::optional<TopRowsKey> key = TopRowsKey::of(sort, read->projection);
    ASSERT_TRUE(key);
    SelectRequest request = request_of({kAB, std::nullopt, {"col(1)", "col(0)"}});
    read_slot_first(*read, request, key->slot);
    EXPECT_EQ(read->plan.accessors.column_count(), 2u);
    runtime::RuntimeExecutionContext rt = runtime::RuntimeExecutionContext::standalone();
    runtime::TaskExecutionContext task(rt, runtime::TaskDescriptor{});
    RecordProducer<TopRowsStage> producer(std::move(read->plan),
                                          TopRowsStage(std::move(read->projection), *key),
                                          RecordTask{&task, std::nullopt}, std::nullopt);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      RecordInput record{u128(i + 1), std::nullopt};
      if (!texts[i].empty()) record.payload = texts[i];
      StepFlags flags;
      ASSERT_TRUE(producer(record, flags));
    }
    EXPECT_EQ(producer.further_column_reads(), c.further_reads) << c.limit;
    CollectSink sink;
    ASSERT_TRUE(emit_fed_result(sink, SortedRows{producer.stage().take_heap()}));
    EXPECT_EQ(sink.rows, c.rows) << c.limit;
  }
}

// A condition comparing one member with a constant, answered from the member's bytes, selects
// the rows the same condition selects when it is read as a value (with a test of the id beside
// it, so that it is no bare comparison): generated records with numbers in every form, texts
// with and without escapes, other kinds, repeated and absent members and invalid documents, with
// each shared-columns and condition-columns-first form, to the end of the records.
TEST(RecordProducer, MemberComparisonsFromBytesSelectAsFromValues) {
  std::mt19937_64 rng(41);
  const std::vector<std::string> fixed = {"500",
                                          "499",
                                          "500.0",
                                          "500.001",
                                          "5e2",
                                          "-0",
                                          "-0.0",
                                          "0",
                                          "00500",
                                          "1.",
                                          "-",
                                          "18446744073709551616",
                                          "12345678901234567890123",
                                          "\"Error\"",
                                          "\"\\u0045rror\"",
                                          "\"Err\\\"or\"",
                                          "\"\xc3\xa9\"",
                                          "\"500\"",
                                          "true",
                                          "null",
                                          "{\"a\":1}",
                                          "[500]"};
  SourceState s;
  for (int i = 0; i < 3000; ++i) {
    std::string v;
    if (i % 3 == 0) {
      v = fixed[rng() % fixed.size()];
    } else {
      if (rng() % 3 == 0) v += '-';
      const int digits = 1 + static_cast<int>(rng() % (i % 2 == 0 ? 4 : 21));
      for (int d = 0; d < digits; ++d) v += static_cast<char>('0' + rng() % 10);
      if (rng() % 3 == 0) v += "." + std::to_string(rng() % 1000);
      if (rng() % 6 == 0) v += "e" + std::to_string(rng() % 4);
    }
    std::string doc;
    switch (rng() % 8) {
      case 0: doc = "{\"k\":" + v + ",\"k\":" + fixed[rng() % fixed.size()] + "}"; break;
      case 1: doc = "{\"k\": " + v + "}"; break;
      case 2: doc = "{\"k\":" + v + ",}"; break;
      case 3: doc = "{\"j\":" + v + "}"; break;
      case 4: doc = "{\"k\":" + v; break;
      default: doc = "{\"b\":\"x\",\"k\":" + v + ",\"c\":[1,{\"k\":2}]}"; break;
    }
    s.texts.push_back(doc);
  }
  const std::vector<std::vector<std::string>> sparse = {{"k"}, {"b"}};
  for (const char* condition : {"col(0) >= 500", "col(0) < 500", "col(0) <= -0.5", "500 > col(0)",
                                "col(0) = 500", "col(0) <> 500", "col(0) > 12345678901234567",
                                "col(0) = 'Error'", "'Error' <> col(0)", "col(0) = '500'"}) {
    for (const std::vector<std::string>& projection :
         {std::vector<std::string>{"col(0)", "id()"}, std::vector<std::string>{"col(1)", "id()"}}) {
      // Every row, to the end of the records.
      auto rows = [&](const std::string& c, ProducerVariant& variant) {
        SourceState state = s;
        auto read = compile_record_read(request_of({sparse, c, projection}));
        EXPECT_TRUE(read) << c;
        if (!read) return std::vector<std::string>();
        variant = read->plan.variant;
        runtime::RuntimeExecutionContext rt = runtime::RuntimeExecutionContext::standalone();
        auto task = std::make_unique<runtime::TaskExecutionContext>(rt, runtime::TaskDescriptor{});
        auto stream =
            make_record_stream(FakeSource{&state}, std::move(*read), std::move(task), std::nullopt);
        EXPECT_TRUE(stream);
        CollectSink sink;
        EXPECT_TRUE((*stream)->run_to_completion(sink)) << c;
        return sink.rows;
      };
      ProducerVariant from_bytes{};
      ProducerVariant from_values{};
      const std::vector<std::string> a = rows(condition, from_bytes);
      const std::vector<std::string> b =
          rows(std::string("id() > 0 and (") + condition + ")", from_values);
      EXPECT_EQ(from_bytes, from_values) << condition;
      EXPECT_EQ(a, b) << condition << " " << projection[0];
      EXPECT_GT(a.size(), 10u) << condition;
    }
  }
}

TEST(IdRecordStep, NeverDecodesAPayload) {
  struct Case {
    Read read;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {{{}, "id() > 3", {"id()"}}, {"[4]", "[5]", "[6]"}},
      {{{}, std::nullopt, {"id()", "1"}}, {"[1,1]", "[2,1]", "[3,1]", "[4,1]", "[5,1]", "[6,1]"}},
      {{{}, "id() > 100", {"id()"}, 4u}, {"[4]"}},
  };
  for (const Case& c : cases) {
    SourceState s = six_records();
    RunResult r = run(c.read, s);
    EXPECT_TRUE(r.id_only);
    EXPECT_EQ(r.rows, c.rows);
    EXPECT_EQ(s.payload_reads, 0);
    EXPECT_EQ(s.id_reads, 6);
  }
}

TEST(RecordPipeline, StopResumesWithTheNextRecordAndFailuresCloseTheSource) {
  SourceState s = six_records();
  RunResult r = run({{}, std::nullopt, {"id()"}}, s, 2);
  // The second row stops a step; the next step resumes after it.
  ASSERT_GE(r.steps.size(), 2u);
  EXPECT_EQ(r.steps[1], value::StreamStep::Stop);
  EXPECT_EQ(r.rows.size(), 6u);

  SourceState bad = six_records();
  bad.fail_at = 2;
  auto read = compile_record_read(request_of({{}, "id() > 0", {"id()"}}));
  ASSERT_TRUE(read);
  auto rt = runtime::RuntimeExecutionContext::standalone();
  auto stream = make_record_stream(
      FakeSource{&bad}, std::move(*read),
      std::make_unique<runtime::TaskExecutionContext>(rt, runtime::TaskDescriptor{}), std::nullopt);
  CollectSink sink;
  ASSERT_TRUE((*stream)->run_step(sink));
  ASSERT_TRUE((*stream)->run_step(sink));
  EXPECT_FALSE((*stream)->run_step(sink));
  EXPECT_EQ(bad.closes, 1);
  EXPECT_EQ(*(*stream)->run_step(sink), value::StreamStep::Finished);
  stream->reset();
  EXPECT_EQ(bad.closes, 1);
}

}  // namespace
}  // namespace oskel::queries
