// Plan and trace rendering: plain and coloured plans, span trees of analyze results, and every
// broken expectation of their one row reported as an error of the run (never a stop).

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "console_test_values.h"
#include "oskel/tl/console/painted.h"
#include "oskel/tl/console/plan_output.h"
#include "oskel/tl/console/statement_execution.h"
#include "oskel/tl/console/trace_output.h"

namespace oskel::tl {
namespace {

using testing::JsonValues;

// Feeds hand-written JSON rows to the plan and trace outputs and compares the exact bytes they
// write to a string stream. JsonValues parses the JSON texts and has to outlive the rows taken
// from it. Layout tests give an output one row and read the stream straight after, since the
// pretty outputs write during row(). The error tests check the returned message and that the
// stream gained nothing. The last test calls the hex id and timestamp helpers directly.
#define ESC "\x1b"
// The colours are string literals, so they join with neighbouring literals at compile time; only a
// std::string such as the result of spaces() needs a plus. In the expected texts 200 marks numbers
// and durations, 215 span ids, object keys and operator lines, 217 strings, and 244 timestamps,
// property names and punctuation.
#define C200 ESC "[38;5;0200m"
#define C215 ESC "[38;5;0215m"
#define C217 ESC "[38;5;0217m"
#define C244 ESC "[38;5;0244m"
#define RESET ESC "[0m"

std::string spaces(std::size_t n) { return std::string(n, ' '); }

TEST(ConsolePlanOutput, PlainPrintsThePlanUnchanged) {
  JsonValues json;
  std::ostringstream out;
  PlainPlanOutput output(out);
  // The raw string hands the two characters \n to the JSON parser, which turns them into line
  // feeds; the output receives real line breaks.
  ASSERT_TRUE(output.row(json.row({R"("a\n  (b)\n")"})));
  output.finish();
  EXPECT_EQ(out.str(), "a\n  (b)\n");
}

TEST(ConsolePlanOutput, PrettyColoursOperatorLinesWholeAndAddsNoEmptyLastLine) {
  JsonValues json;
  std::ostringstream out;
  PrettyPlanOutput output(out);
  // A line is coloured when its first character after the indentation is an opening parenthesis,
  // and the colour covers the indentation too. " x (y)" stays plain because its parenthesis comes
  // later. The carriage return is dropped and the empty line is kept.
  ASSERT_TRUE(output.row(json.row({R"("Plan\r\n  (Read stream)\n\n x (y)\n\t(Count)\n")"})));
  EXPECT_EQ(out.str(),
            "Plan\n" C215 "  (Read stream)" RESET "\n\n x (y)\n" C215 "\t(Count)" RESET "\n");

  // A text without a final line feed gains one, while the text above, which ends in one, gains no
  // second.
  std::ostringstream last;
  PrettyPlanOutput no_final_break(last);
  ASSERT_TRUE(no_final_break.row(json.row({R"("(a)\nb")"})));
  EXPECT_EQ(last.str(), C215 "(a)" RESET "\nb\n");
}

TEST(ConsoleTraceOutput, OneRootWithItsPropertiesAndAnEmptyLine) {
  JsonValues json;
  std::ostringstream out;
  PrettyTraceOutput output(out);
  // The id 1A is padded to sixteen lower-case digits. The duration is end minus start: 5.123 s -
  // 5.1215 s = 0.0015 s. With both present, @m is the message and @mt is not printed, and neither
  // is @tr; rows and x are left as properties.
  ASSERT_TRUE(output.row(json.row({R"({"events":[{"@sp":"1A","@t":"2024-01-02T03:04:05.123Z",
      "@st":"2024-01-02T03:04:05.1215Z","@m":"run it","@mt":"run {x}","@tr":"ff","rows":5,
      "x":{"b":1,"a":"q"}}]})"})));
  // The header "000000000000001a 2024-01-02T03:04:05.123Z 00:00:00.0015: " is 57 bytes wide.
  const std::string w = spaces(57);
  // 57 is 16 for the id, 24 for the timestamp, 13 for the duration, two spaces and the closing ":
  // ". The bar stands in front of that padding, so a property starts one column right of the
  // message. The keys of x come out as a, b although the input has b first.
  EXPECT_EQ(out.str(), C215 "000000000000001a" RESET " " C244 "2024-01-02T03:04:05.123Z" RESET
                            " " C200 "00:00:00.0015" RESET
                            ": run it\n"
                            "│" +
                           w + C244 "rows" RESET ": " C200 "5" RESET "\n" + "│" + w +
                           C244 "x" RESET ": " C244 "{" C215 "\"a\"" C244 ":" C217 "\"q\"" C244
                                "," C215 "\"b\"" C244 ":" C200 "1" C244 "}" RESET
                                "\n"
                                "\n");
}

TEST(ConsoleTraceOutput, FurtherLinesOfAPropertyLineUpWithoutBars) {
  JsonValues json;
  std::ostringstream out;
  PrettyTraceOutput output(out);
  // The event names its own id as its parent and is still printed as a root. Without @st the
  // header has no duration, which gives 16 + 1 + 20 + 2 = 39 columns.
  ASSERT_TRUE(output.row(json.row({R"({"events":[{"@sp":"0","@ps":"0","@t":"2024-01-02T03:04:05Z",
      "@m":"m","x\n \ny":1}]})"})));
  // The header "0000000000000000 2024-01-02T03:04:05Z: " is 39 bytes wide; the blank line is
  // written without the indentation.
  EXPECT_EQ(out.str(), C215 "0000000000000000" RESET " " C244 "2024-01-02T03:04:05Z" RESET
                            ": m\n"
                            "│" +
                           spaces(39) +
                           C244
                           "x\n"
                           " \n" +
                           spaces(39) +
                           "y" RESET ": " C200 "1" RESET
                           "\n"
                           "\n");
}

TEST(ConsoleTraceOutput, ChildrenGrandchildrenOrphansAndCycles) {
  JsonValues json;
  std::ostringstream out;
  PrettyTraceOutput output(out);
  // Events may come before their parents: the grandchild is listed first and still lands under 2.
  // The id "+2" reads as 2, and @mt serves as message where @m is absent. Parent 77 matches no
  // event, so 9 starts a tree of its own. Events a and b are only each other's parents, so no root
  // leads to them and they are left out without an error.
  ASSERT_TRUE(output.row(json.row({R"({"events":[
      {"@sp":"3","@ps":"2","@t":"2024-01-02T03:04:07Z","@mt":"grandchild"},
      {"@sp":"+2","@ps":"1","@t":"2024-01-02T03:04:06.5Z","@mt":"child","k":"v"},
      {"@sp":"1","@ps":"0","@t":"2024-01-02T03:04:08.000001Z","@m":"root"},
      {"@sp":"9","@ps":"77","@t":"2024-01-02T03:04:09.123456789Z","@m":"orphan"},
      {"@sp":"a","@ps":"b","@t":"x","@m":"cycle a"},
      {"@sp":"b","@ps":"a","@t":"x","@m":"cycle b"}]})"})));
  // The child's header is "0000000000000002 2024-01-02T03:04:06.500Z: ", 43 bytes.
  EXPECT_EQ(out.str(),
            C215 "0000000000000001" RESET " " C244 "2024-01-02T03:04:08.000001Z" RESET
                 ": root\n"
                 "├" C215 "0000000000000002" RESET " " C244 "2024-01-02T03:04:06.500Z" RESET
                 ": child\n"
                 "││" +
                spaces(43) + C244 "k" RESET ": " C217 "\"v\"" RESET "\n" +
                "│├" C215 "0000000000000003" RESET " " C244 "2024-01-02T03:04:07Z" RESET
                ": grandchild\n"
                "\n" C215 "0000000000000009" RESET " " C244 "2024-01-02T03:04:09.123456789Z" RESET
                ": orphan\n"
                "\n");
}

TEST(ConsoleTraceOutput, SpanTreeBuildingEndsWhenSpanIdsRepeat) {
  // The third event has the root's id and the first event's parent: each record is placed
  // once, so building stops instead of recursing for ever.
  JsonValues json;
  std::ostringstream out;
  PrettyTraceOutput output(out);
  // Event 1 takes 2 as its child, and 2 takes the third event. That one has id 1 again, whose
  // child 2 is already placed, so the descent ends there.
  ASSERT_TRUE(output.row(json.row({R"({"events":[
      {"@sp":"1","@t":"2024-01-02T03:04:05Z","@m":"r"},
      {"@sp":"2","@ps":"1","@t":"2024-01-02T03:04:05Z","@m":"c"},
      {"@sp":"1","@ps":"2","@t":"2024-01-02T03:04:05Z","@m":"again"}]})"})));
  // Colours are stripped because only the shape of the tree matters here.
  EXPECT_EQ(strip_escape_sequences(out.str()),
            "0000000000000001 2024-01-02T03:04:05Z: r\n"
            "├0000000000000002 2024-01-02T03:04:05Z: c\n"
            "│├0000000000000001 2024-01-02T03:04:05Z: again\n"
            "\n");
}

TEST(ConsoleTraceOutput, ANegativeDurationAndAMissingStart) {
  JsonValues json;
  std::ostringstream out;
  PrettyTraceOutput output(out);
  // The first start lies 1.5 s after the end, which puts a minus sign before the whole duration.
  // The second event has no @st, so its colon follows the timestamp directly. Neither has a
  // parent, so each is a root followed by its own empty line.
  ASSERT_TRUE(output.row(json.row({R"({"events":[
      {"@sp":"1","@t":"2024-01-02T03:04:05Z","@st":"2024-01-02T03:04:06.5Z","@m":"back"},
      {"@sp":"2","@t":"2024-01-02T03:04:05Z","@m":"plain"}]})"})));
  EXPECT_EQ(strip_escape_sequences(out.str()),
            "0000000000000001 2024-01-02T03:04:05Z -00:00:01.5: back\n\n"
            "0000000000000002 2024-01-02T03:04:05Z: plain\n\n");
}

TEST(ConsoleExplainOutputs, BrokenExpectationsAreErrorsOfTheRun) {
  struct Case {
    bool trace;
    std::vector<std::string_view> row;  // JSON texts; "" is an absent value
    std::string_view message;
  };
  // Several events break more than one rule, which fixes the order of the checks: {"@sp":1} also
  // lacks a timestamp and a message, yet the id is reported. The 17-digit id is 2^64, one more
  // than 64 bits hold.
  const Case cases[] = {
      {false, {}, "plans produce a single value"},
      {false, {""}, "plans produce a single value"},
      {false, {R"("a")", R"("b")"}, "plans produce a single value"},
      {false, {"1"}, "plans produce a string value"},
      // What "explain  analyze" (two spaces) gives the plan output.
      {false, {R"({"events":[]})"}, "plans produce a string value"},
      {true, {}, "analyze queries produce a single value"},
      {true, {""}, "analyze queries produce a single value"},
      // What "explain select ..." gives the trace output when its text reached it.
      {true, {R"("plan")"}, "analyze queries produce an object value"},
      {true, {R"({"event":[]})"}, "analyze queries produce an `events` key"},
      {true, {R"({"events":{}})"}, "analyze queries produce an `events` array"},
      {true, {R"({"events":[1]})"}, "span events are objects"},
      {true, {R"({"events":[{"@t":"2024-01-02T03:04:05Z","@m":"m"}]})"}, "missing span id"},
      {true, {R"({"events":[{"@sp":1}]})"}, "span ids are strings"},
      {true, {R"({"events":[{"@sp":"1","@ps":2}]})"}, "span parents are strings"},
      {true, {R"({"events":[{"@sp":"0x1"}]})"}, "span ids are hex coded numbers"},
      {true, {R"({"events":[{"@sp":""}]})"}, "span ids are hex coded numbers"},
      {true, {R"({"events":[{"@sp":"10000000000000000"}]})"}, "span ids are hex coded numbers"},
      {true, {R"({"events":[{"@sp":"1","@ps":"g"}]})"}, "span ids are hex coded numbers"},
      {true, {R"({"events":[{"@sp":"1","@m":"m"}]})"}, "missing end timestamp"},
      {true, {R"({"events":[{"@sp":"1","@t":5,"@m":"m"}]})"}, "end timestamps are strings"},
      {true, {R"({"events":[{"@sp":"1","@t":"soon","@m":"m"}]})"}, "end timestamp is invalid"},
      {true,
       {R"({"events":[{"@sp":"1","@t":"2024-01-02T03:04:05Z","@st":1,"@m":"m"}]})"},
       "start timestamps are strings"},
      {true,
       {R"({"events":[{"@sp":"1","@t":"2024-01-02T03:04:05Z","@st":"x","@m":"m"}]})"},
       "start timestamp is invalid"},
      {true, {R"({"events":[{"@sp":"1","@t":"2024-01-02T03:04:05Z"}]})"}, "missing span message"},
      {true,
       {R"({"events":[{"@sp":"1","@t":"2024-01-02T03:04:05Z","@mt":["m"]}]})"},
       "span messages are strings"},
  };
  for (const Case& c : cases) {
    // Declared before the row so that it is destroyed after it: the row holds views of values this
    // holder owns.
    JsonValues json;
    std::vector<value::Value> row;
    // Does the work of JsonValues::row, which takes an initializer list and so cannot take the
    // vector of a case.
    for (std::string_view j : c.row)
      row.push_back(j.empty() ? value::Value::absent() : json.of(j).view());
    std::ostringstream out;
    std::unique_ptr<QueryOutput> output;
    if (c.trace) {
      output = std::make_unique<PrettyTraceOutput>(out);
    } else {
      output = std::make_unique<PrettyPlanOutput>(out);
    }
    // The error reaches the engine through the sink, which ends the run with it.
    OutputRowSink sink(*output);
    auto answer = sink.push_row(row);
    // Stops the whole test at the first accepted row, because error() below needs a failed answer;
    // the message tells which case it was.
    ASSERT_FALSE(answer) << c.message;
    EXPECT_EQ(answer.error().message(), c.message);
    // A refused row must leave no partial text behind.
    EXPECT_EQ(out.str(), "") << c.message;
    // The plain plan output has to refuse the same rows with the same messages; here row() is
    // called without the sink.
    if (!c.trace) {
      PlainPlanOutput plain(out);
      auto plain_answer = plain.row(row);
      ASSERT_FALSE(plain_answer);
      EXPECT_EQ(plain_answer.error().message(), c.message);
    }
  }
}

TEST(ConsoleExplainOutputs, ASecondRowIsAnError) {
  JsonValues json;
  std::ostringstream out;
  PlainPlanOutput plain(out);
  PrettyPlanOutput pretty(out);
  PrettyTraceOutput trace(out);
  ASSERT_TRUE(plain.row(json.row({R"("p")"})));
  ASSERT_TRUE(pretty.row(json.row({R"("p")"})));
  // An empty events array is a valid row that prints nothing, but it still uses up the one row the
  // output accepts.
  ASSERT_TRUE(trace.row(json.row({R"({"events":[]})"})));
  // The element type is spelled out because pointers to three different classes give no common
  // type to deduce.
  for (QueryOutput* output : std::initializer_list<QueryOutput*>{&plain, &pretty, &trace}) {
    auto again = output->row(json.row({R"("p")"}));
    ASSERT_FALSE(again);
    // The trace output would also refuse "p" for not being an object, so this message shows that
    // the check for a second row comes first.
    EXPECT_EQ(again.error().message(), "assertion failed: !self.done");
  }
  // One p from the plain output, which adds no line feed, and "p\n" from the pretty one; the
  // refused rows added nothing.
  EXPECT_EQ(out.str(), "pp\n");
}

TEST(ConsoleTraceOutput, HexIdsAndTimestamps) {
  EXPECT_EQ(parse_hex_u64("ffffffffffffffff"), UINT64_MAX);
  // Leading zeros do not count towards the 64-bit limit, either letter case is read, and one plus
  // sign may lead. A minus sign, a plus sign alone or a trailing space gives no value.
  EXPECT_EQ(parse_hex_u64("+00000000000000000000Ab"), 0xABu);
  EXPECT_EQ(parse_hex_u64("-1"), std::nullopt);
  EXPECT_EQ(parse_hex_u64("+"), std::nullopt);
  EXPECT_EQ(parse_hex_u64("1 "), std::nullopt);
  // Fractions are printed with three, six or nine digits, whichever is the fewest that loses
  // nothing: seven digits become nine, five become six, and a whole second has no fraction.
  EXPECT_EQ(format_utc_timestamp(*value::parse_date_time("2024-02-29T23:59:59.1234567Z")),
            "2024-02-29T23:59:59.123456700Z");
  EXPECT_EQ(format_utc_timestamp(*value::parse_date_time("2024-02-29T23:59:59.12345Z")),
            "2024-02-29T23:59:59.123450Z");
  // The offset is subtracted to reach UTC: 23:59:59 at +01:00 is 22:59:59Z.
  EXPECT_EQ(format_utc_timestamp(*value::parse_date_time("2024-02-29T23:59:59+01:00")),
            "2024-02-29T22:59:59Z");
}

}  // namespace
}  // namespace oskel::tl
