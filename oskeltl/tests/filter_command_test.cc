// `filter`: newline-delimited JSON through a UQL filter.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "oskel/tl/command/filter_command.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

using testing::run_utility;

// Keeps the output beside the result, since a failed run may already have written matches.
struct FilterRun {
  Result<void, UtilityError> result;
  std::string out;
};

// Runs the command in-process on two temporary files, which are deleted when closed. Input is
// written by size, so bytes that aren't valid text arrive unchanged.
FilterRun run_filter(const std::string& filter, const std::string& input) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  // Writing left the position at the end; without this the command would find no input.
  std::rewind(in);
  FilterRun run{filter_command(filter, in, out), {}};
  // Moves back to the start and permits the switch from writing to reading on the same stream.
  std::rewind(out);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) run.out.append(buf, n);
  std::fclose(in);
  std::fclose(out);
  return run;
}

TEST(FilterCommand, MatchesAreWrittenInCompactForm) {
  // Besides plain matches, the input mixes in spaced members, a CRLF ending, values that aren't
  // objects, a blank line and an object cut short. Those that aren't whole objects are skipped
  // without ending the run or swallowing the following line, and the last line counts without a
  // newline.
  const std::string input =
      "{\"@l\":\"Error\",\"n\":1}\n"
      "{\"@l\":\"Information\",\"n\":2}\n"
      "{ \"@l\" : \"Error\", \"n\" : 3 }\n"
      "{\"@l\":\"Error\",\"n\":4}\r\n"
      "[1,2]\n"
      "42\n"
      "\"Error\"\n"
      "\n"
      "{\"@l\":\"Error\",\n"
      "{\"@l\":\"Error\",\"n\":5e0}\n"
      "{\"@l\":\"Error\",\"n\":6}";
  const FilterRun r = run_filter("@l = 'Error'", input);
  ASSERT_TRUE(r.result) << error_chain_text(r.result.error());
  // Matches are written anew rather than copied: the spaces and the carriage return are gone, and
  // 5e0 becomes 5.
  EXPECT_EQ(r.out,
            "{\"@l\":\"Error\",\"n\":1}\n"
            "{\"@l\":\"Error\",\"n\":3}\n"
            "{\"@l\":\"Error\",\"n\":4}\n"
            "{\"@l\":\"Error\",\"n\":5}\n"
            "{\"@l\":\"Error\",\"n\":6}\n");
}

TEST(FilterCommand, NumbersNestedValuesAndEmptyInput) {
  const FilterRun empty = run_filter("StatusCode >= 500", "");
  ASSERT_TRUE(empty.result);
  EXPECT_EQ(empty.out, "");

  // Just the first document meets both conditions: the second fails on status, the third on
  // method, and the fourth has no StatusCode, which counts as no match.
  const FilterRun r = run_filter("StatusCode >= 500 and Request.Method = 'GET'",
                                 "{\"StatusCode\":503,\"Request\":{\"Method\":\"GET\"}}\n"
                                 "{\"StatusCode\":200,\"Request\":{\"Method\":\"GET\"}}\n"
                                 "{\"StatusCode\":500,\"Request\":{\"Method\":\"PUT\"}}\n"
                                 "{\"Request\":{\"Method\":\"GET\"}}\n");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.out, "{\"StatusCode\":503,\"Request\":{\"Method\":\"GET\"}}\n");

  // A predicate that reads no member tests each document all the same.
  const FilterRun all = run_filter("true", "{\"a\":1}\n{}\n[]\n");
  ASSERT_TRUE(all.result);
  // The empty object passes, but the array is dropped even though the predicate is true.
  EXPECT_EQ(all.out, "{\"a\":1}\n{}\n");
}

TEST(FilterCommand, CompileFailureReadsNothing) {
  const FilterRun r = run_filter("@l = ", "{\"@l\":\"Error\"}\n");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().action(), "compiling filter");
  // Finding the prefix at position 0 pins the start of the message and leaves the compiler's own
  // wording open.
  EXPECT_EQ(
      error_chain_text(r.result.error()).rfind("the command failed while compiling filter; ", 0),
      0u);
  EXPECT_EQ(r.out, "");
}

TEST(FilterCommand, InvalidUtf8EndsTheRunAfterEarlierMatches) {
  const FilterRun r = run_filter("n > 0", "{\"n\":1}\n{\"n\":\"\xff\"}\n{\"n\":2}\n");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().action(), "reading newline-delimited JSON");
  // The third document would match, so its absence shows that reading stopped at the bad line,
  // while the match before it stays written.
  EXPECT_EQ(r.out, "{\"n\":1}\n");
  // Bytes that are not UTF-8 in a line that is no JSON at all end it too.
  const FilterRun junk = run_filter("n > 0", "{\"n\":1}\nnot json \xc3\n");
  ASSERT_FALSE(junk.result);
  EXPECT_EQ(junk.out, "{\"n\":1}\n");
}

TEST(FilterCommand, LongLinesAcrossReadChunks) {
  // 3,145,728 characters make each long line exceed 3 MiB. The short line between the two must
  // neither match nor leave bytes in its neighbours.
  std::string big(3 << 20, 'x');
  const std::string line = "{\"k\":\"" + big + "\",\"n\":1}";
  const FilterRun r = run_filter("n = 1", line + "\n" + "{\"n\":2}\n" + line + "\n");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.out, line + "\n" + line + "\n");
}

// The same outcomes seen from outside the process: matches on standard output, the error on
// standard error, and status 1 for a failure.
TEST(FilterCommandProgram, StatusesAndStreams) {
  const auto ok =
      run_utility({"filter", "-q", "@l = 'Error'"}, "{\"@l\":\"Error\"}\n{\"@l\":\"Warning\"}\n");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"@l\":\"Error\"}\n");
  EXPECT_EQ(ok.err, "");

  const auto bad = run_utility({"filter", "-q", "(("}, "{}\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("The command could not be executed: the command failed while compiling "
                          "filter; ",
                          0),
            0u)
      << bad.err;

  const auto utf8 = run_utility({"filter", "-q", "true"}, "{\"a\":1}\n{\"a\":\"\xfe\"}\n");
  EXPECT_EQ(utf8.status, 1);
  // A failing status doesn't withdraw output: the first document is still there.
  EXPECT_EQ(utf8.out, "{\"a\":1}\n");
  EXPECT_NE(utf8.err.find("reading newline-delimited JSON; "), std::string::npos) << utf8.err;
}

}  // namespace
}  // namespace oskel::tl
