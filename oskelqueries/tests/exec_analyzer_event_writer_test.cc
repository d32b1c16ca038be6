// The analyze result: the writer runs its pipeline once, drops its rows and answers one row
// {"events": [...]} of the events captured on the thread's buffer, with the compact member names.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "linker_test_support.h"
#include "oskel/queries/exec/analyzer_event_writer.h"
#include "oskel/value/json/write.h"

namespace oskel::queries {
namespace {

using namespace testing;
using runtime::CapturedEvent;
using runtime::DiagnosticExtent;
using runtime::DiagnosticLevel;
using runtime::DiagnosticProperty;
using runtime::DiagnosticTimestamp;

std::string json(const Value& v) { return value::write_json_string(v); }

// The first field is fixed at "m", and no expected object below shows it. Leaving out the extent
// makes an event that has no time members at all.
CapturedEvent event(std::string message_template, std::vector<DiagnosticProperty> properties,
                    std::optional<DiagnosticExtent> extent = std::nullopt) {
  return CapturedEvent{"m", extent, std::move(message_template), std::move(properties)};
}

std::string object_of(const CapturedEvent& e) { return json(analyzer_event_object(e)); }

// The fixed width comes from padding: twenty characters up to and including the point, nine digits
// of nanoseconds, then "Z".
TEST(AnalyzerEventWriter, TimestampsAreThirtyCharacters) {
  EXPECT_EQ(analyzer_timestamp_text({0, 0}), "1970-01-01T00:00:00.000000000Z");
  // 1704164645 seconds are 19724 whole days and 11045 seconds, which is 03:04:05. The 6
  // nanoseconds must be padded to "000000006"; as ".6" they would read as six tenths.
  EXPECT_EQ(analyzer_timestamp_text({1704164645, 6}), "2024-01-02T03:04:05.000000006Z");
  // A leap day in a year divisible by 400, with the largest nanosecond count, which must not round
  // up into the next second.
  EXPECT_EQ(analyzer_timestamp_text({951782400, 999999999}), "2000-02-29T00:00:00.999999999Z");
  EXPECT_EQ(analyzer_timestamp_text({1704164645, 6}).size(), 30u);
}

TEST(AnalyzerEventWriter, EventObjects) {
  // The two times differ in seconds and in nanoseconds, so a mix-up shows in the text. "@t" takes
  // the end in both kinds of event; the start appears only as "@st" of a span.
  const DiagnosticTimestamp start{1704164645, 1}, end{1704164646, 2};
  struct Case {
    CapturedEvent event;
    std::string_view object;
  };
  // Whole texts are compared, so member order counts too: names come in byte order ("", then "@l",
  // then "Lvl", then "bad"), whatever order the properties were given in. A property that becomes
  // a reserved member, such as "lvl", does not appear again under its own name.
  const Case cases[] = {
      // No time, no reserved property; a hole without its property keeps its name.
      {event("a {b} c", {}), R"({"@m":"a {b} c"})"},
      // A point event has "@t" only, a span both.
      {event("x", {}, DiagnosticExtent{start, end, false}),
       R"({"@m":"x","@t":"2024-01-02T03:04:06.000000002Z"})"},
      {event("x", {{"evt_kind", std::string("span")}, {"span_name", std::string("n")}},
             DiagnosticExtent{start, end, true}),
       R"({"@m":"x","@st":"2024-01-02T03:04:05.000000001Z","@t":"2024-01-02T03:04:06.000000002Z"})"},
      // Levels by name, or the text when it is no level; a capitalised name is ordinary.
      {event("x", {{"lvl", DiagnosticLevel::Warn}}), R"({"@l":"Warning","@m":"x"})"},
      {event("x", {{"lvl", DiagnosticLevel::Info}}), R"({"@l":"Information","@m":"x"})"},
      {event("x", {{"lvl", std::string("loud")}, {"Lvl", std::int64_t{3}}}),
       R"({"@l":"loud","@m":"x","Lvl":3})"},
      // Ids in lowercase hexadecimal; an id that is none is written as its text.
      {event("x", {{"trace_id", runtime::DiagnosticTraceId{make_u128(0xAB, 1)}},
                   {"span_id", runtime::DiagnosticSpanId{0xC}},
                   {"span_parent", runtime::DiagnosticSpanId{0xD}}}),
       R"({"@m":"x","@ps":"000000000000000d","@sp":"000000000000000c",)"
       R"("@tr":"00000000000000ab0000000000000001"})"},
      {event("x", {{"trace_id", std::string(32, '0')}, {"span_idx", std::string("q")}}),
       R"({"@m":"x","@tr":"00000000000000000000000000000000","span_idx":"q"})"},
      // The error's text with its innermost cause.
      {event("x",
             {{"err", Error::wrap(kGenericDomain, 0, "outer",
                                  Error::wrap(kGenericDomain, 0, "mid", Error::generic("root")))}}),
       R"j({"@m":"x","@x":"outer (root)"})j"},
      // Other properties keep their kinds; records become objects; later insertions win.
      {event("{n} {r}", {{"n", std::uint64_t{7}},
                         {"r", runtime::DiagnosticRecord{R"({"a":[1,null]})"}},
                         {"bad", runtime::DiagnosticRecord{"{"}},
                         {"", true},
                         {"@m", std::string("replaced")},
                         {"lvl", DiagnosticLevel::Debug},
                         {"lvl", DiagnosticLevel::Error}}),
       R"({"":true,"@l":"Error","@m":"replaced","bad":null,"n":7,"r":{"a":[1,null]}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(object_of(c.event), c.object);
}

// Gives every reserved member a value at once, in an order other than the expected one, so that
// the order found must come from the writer.
TEST(AnalyzerEventWriter, ReservedMembersAreSortedByName) {
  const DiagnosticTimestamp t{1, 0};
  const std::string got = object_of(event("x",
                                          {{"err", std::string("e")},
                                           {"trace_id", runtime::DiagnosticTraceId{1}},
                                           {"span_id", runtime::DiagnosticSpanId{2}},
                                           {"span_parent", runtime::DiagnosticSpanId{3}},
                                           {"lvl", DiagnosticLevel::Info}},
                                          DiagnosticExtent{t, t, true}));
  std::vector<std::size_t> at;
  // The quotes belong to the search: without the closing one, looking for "@t" could stop at
  // "@tr". The names are listed in sorted order, so rising positions prove sorted members.
  for (std::string_view name :
       {"\"@l\"", "\"@m\"", "\"@ps\"", "\"@sp\"", "\"@st\"", "\"@t\"", "\"@tr\"", "\"@x\""}) {
    at.push_back(got.find(name));
    ASSERT_NE(at.back(), std::string::npos) << name;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << got;
}

// Puts a local buffer on the test's thread and takes it off again, so that no later test on that
// thread finds it. `buffer_` already exists when the constructor body runs, because member
// initialisers come first.
class AnalyzerWriterRun : public ::testing::Test {
 protected:
  AnalyzerWriterRun() { runtime::analyzer_buffer::set(buffer_); }
  ~AnalyzerWriterRun() override { runtime::analyzer_buffer::clear(); }

  // A pipeline of n rows of one text each, "0" to n - 1. It counts into the fixture's
  // `handed_out_` through a pointer, so it must not outlive the fixture.
  std::unique_ptr<FixedRows> rows(int n) {
    std::vector<std::vector<std::string>> r;
    for (int i = 0; i < n; ++i) r.push_back({std::to_string(i)});
    return std::make_unique<FixedRows>(std::move(r), &handed_out_);
  }

  std::shared_ptr<runtime::LocalAnalyzerBuffer> buffer_ =
      std::make_shared<runtime::LocalAnalyzerBuffer>();
  // Rows pulled from the pipeline. It is the only sign that the pipeline ran, since its rows never
  // reach the sink.
  int handed_out_ = 0;
};

TEST_F(AnalyzerWriterRun, NoEventsGiveAnEmptyList) {
  LocalAnalyzerEventWriter writer(rows(0));
  Collect sink;
  ASSERT_TRUE(writer.run_to_completion(sink));
  EXPECT_EQ(sink.rows, (std::vector<std::string>{R"({"events":[]})"}));
}

TEST_F(AnalyzerWriterRun, OneRowWhateverThePipelineGives) {
  buffer_->capture(event("first", {}));
  LocalAnalyzerEventWriter writer(rows(5));
  Collect sink;
  auto step = writer.run_step(sink);
  ASSERT_TRUE(step);
  // The sink answered continue: not finished yet, and the next step answers finished alone.
  EXPECT_EQ(*step, value::StreamStep::Continue);
  // The first step drains the whole pipeline, not one row of it.
  EXPECT_EQ(handed_out_, 5);
  EXPECT_EQ(sink.rows, (std::vector<std::string>{R"({"events":[{"@m":"first"}]})"}));
  // Captured between two steps: a writer that took the buffer again would answer a second row with
  // this event.
  buffer_->capture(event("later", {}));
  step = writer.run_step(sink);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, value::StreamStep::Finished);
  // Running a finished writer again succeeds, adds no row and does not pull from the pipeline.
  ASSERT_TRUE(writer.run_to_completion(sink));
  EXPECT_EQ(sink.rows.size(), 1u);
  EXPECT_EQ(handed_out_, 5);
  // Events captured after the take stay in the buffer.
  EXPECT_EQ(buffer_->size(), 1u);
}

TEST_F(AnalyzerWriterRun, SinkStopFinishes) {
  LocalAnalyzerEventWriter writer(rows(1));
  Collect sink;
  // A sink that wants no more after the single row makes the first step answer finished, where a
  // willing sink gets continue.
  sink.stop_after = 1;
  auto step = writer.run_step(sink);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, value::StreamStep::Finished);
}

TEST_F(AnalyzerWriterRun, FailuresLeaveTheWriterDone) {
  runtime::analyzer_buffer::clear();
  {
    LocalAnalyzerEventWriter writer(rows(2));
    Collect sink;
    auto step = writer.run_step(sink);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().message(), "missing local analyzer buffer");
    // The pipeline runs before the buffer is looked for, so both rows are gone although the step
    // fails.
    EXPECT_EQ(handed_out_, 2);
    // The error is reported once. After it the writer counts as done and neither retries nor
    // writes a row.
    step = writer.run_step(sink);
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, value::StreamStep::Finished);
    EXPECT_TRUE(sink.rows.empty());
  }
  // A base buffer keeps nothing: it is not a local analyzer buffer.
  runtime::analyzer_buffer::set(std::make_shared<runtime::AnalyzerBuffer>());
  {
    LocalAnalyzerEventWriter writer(rows(0));
    Collect sink;
    EXPECT_FALSE(writer.run_to_completion(sink));
  }
}

TEST_F(AnalyzerWriterRun, BindingStreamBindsForEachCall) {
  runtime::analyzer_buffer::clear();
  auto other = std::make_shared<runtime::LocalAnalyzerBuffer>();
  // The thread's current buffer is deliberately not the bound one: a writer that read the current
  // buffer would answer an empty list.
  runtime::analyzer_buffer::set(other);
  AnalyzerBindingStream bound(std::make_unique<LocalAnalyzerEventWriter>(rows(1)), buffer_);
  buffer_->capture(event("mine", {}));
  Collect sink;
  ASSERT_TRUE(bound.run_to_completion(sink));
  EXPECT_EQ(sink.rows, (std::vector<std::string>{R"({"events":[{"@m":"mine"}]})"}));
  // The binding lasts for the call only; afterwards the thread has its earlier buffer back.
  EXPECT_EQ(runtime::analyzer_buffer::current(), other);
}

}  // namespace
}  // namespace oskel::queries
