// The exec and open commands over an opened store: statement execution into row sinks inside
// its span, the output each statement text gets, column names, the case file, and transcripts
// of the prompt through a stream and through a pipe.

#include <gtest/gtest.h>
#include <ext/stdio_filebuf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <sstream>
#include <string>

#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/tl/console/exec_command.h"
#include "oskel/tl/utility_error.h"
#include "oskel/tl/console/input_line.h"
#include "oskel/tl/console/painted.h"
#include "oskel/tl/console/prompt_loop.h"
#include "oskel/tl/console/run_statement.h"
#include "oskel/tl/console/statement_execution.h"

namespace oskel::tl {
namespace {

namespace fs = std::filesystem;

// Each sequence is built from adjacent string literals, which the compiler joins. Keeping the
// escape byte in a literal of its own ends its hex digits there, whatever text follows the macro.
#define ESC "\x1b"
// The prompt mark resets its own colour. Where the transcripts expect PROMPT RESET, the second
// reset is the prompt loop's own output, written before the result or error of a statement; blank
// lines, cls and exit do not get it.
#define PROMPT ESC "[38;5;0033m〉" ESC "[0m"
#define ERROR_WORD ESC "[38;5;0197merror" ESC "[0m"
#define RESET ESC "[0m"

// Owns a fresh directory for as long as the object lives, so tests running side by side never
// share a store or case file.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "oskel-console-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
    // template must end with them.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Gives each test a newly opened store in its own directory and runs the console commands on it
// over string streams, so that a test compares whole outputs as text.
class ConsoleStore : public ::testing::Test {
 protected:
  void SetUp() override {
    assembly::StoreNamespaceOptions options;
    options.worker_threads = 2;
    options.store_path = dir_.path / "s.oskel";
    auto opened = assembly::StoreNamespace::open(options);
    // A fatal failure here skips the test body, but TearDown still runs, which is why TearDown
    // first checks that there is a store to close.
    ASSERT_TRUE(opened) << opened.error().full_message();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    if (store_) {
      // The store is closed while the handle still refers to it, and released only afterwards.
      // Both happen before the fixture's members are destroyed, so the files are no longer in use
      // when the directory goes.
      assembly::StoreNamespace::close(store_);
      store_.release();
    }
  }

  // Runs one exec command and returns what it wrote, also when it failed. Without a result pointer
  // a failure fails the test; with one, the outcome is handed over and the caller must check it.
  std::string exec(ExecOptions options, Result<int, ConsoleCommandFailure>* result = nullptr) {
    std::ostringstream out;
    auto r = run_exec_command(store_, options, out);
    if (result != nullptr) {
      *result = std::move(r);
    } else {
      EXPECT_TRUE(r) << r.error().action << ": " << r.error().source.full_message();
    }
    return out.str();
  }

  // Feeds the whole input to the prompt and returns the transcript. The command is expected to
  // succeed even when statements in the input fail, because such errors are reported in the
  // transcript and do not end the loop.
  std::string prompt(std::string input) {
    std::istringstream in(std::move(input));
    std::ostringstream out;
    auto r = run_open_command(store_, OpenOptions{}, in, out);
    EXPECT_TRUE(r);
    return out.str();
  }

  // Declared before the store handle and therefore destroyed after it: the directory outlives the
  // handle to the store inside it.
  TempDir dir_;
  runtime::NamespaceHandle store_;
};

// Leaves the colour option at its default, which is on, so rich output compared without stripping
// must include the sequences.
ExecOptions query(std::string text, bool plain = false) {
  ExecOptions o;
  o.query = std::move(text);
  o.plain = plain;
  return o;
}

TEST_F(ConsoleStore, AStatementRunsToItsEndInsideTheExecuteSpan) {
  const std::string text = "select name from sys_metrics";
  // The test owns the span and passes it in, so its properties and state can still be read after
  // the statement has ended.
  query::StoreSpan span("execute {query}", "query", text);
  IngestResultSink sink;
  auto ran = execute_statement_in_span(span, store_, text, sink);
  ASSERT_TRUE(ran) << ran.error().full_message();
  EXPECT_EQ(span.property("error"), nullptr);
  EXPECT_EQ(*span.property("query"), text);
  EXPECT_TRUE(span.entered() && span.completed() && span.exited());
}

// Accepts either outcome of the procedure. A direct run shows which one this store gives, and the
// exec command must then agree with it, down to the full error message.
TEST_F(ConsoleStore, TheCoalescingProcedureRunsOrFailsWithTheEnginesError) {
  // The form without a reader, as periodic maintenance statements use it.
  auto ran = execute_statement(store_, "exec sp_force_coalesce_all()");
  Result<int, ConsoleCommandFailure> r = 0;
  const std::string rich = exec(query("exec sp_force_coalesce_all()"), &r);
  if (ran) {
    // The procedure answers one row of no columns: the table holds the (empty) column-index
    // header and that row; the plain form writes the row as an empty line.
    ASSERT_TRUE(r);
    // The two dashes are the one blank of padding on either side of a cell of width zero.
    EXPECT_EQ(rich, "┌──┐\n│  │\n├──┤\n│  │\n└──┘\n\n");
    EXPECT_EQ(exec(query("exec sp_force_coalesce_all()", true)), "\n");
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().action, "querying store");
    EXPECT_EQ(r.error().source.full_message(), ran.error().full_message());
    EXPECT_EQ(rich, "");
  }
}

TEST_F(ConsoleStore, AStatementThatFailsToParseEndsTheSpanWithItsError) {
  query::StoreSpan span("execute {query}", "query", "selec 1");
  IngestResultSink sink;
  auto ran = execute_statement_in_span(span, store_, "selec 1", sink);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().is(expr::kParseErrorDomain));
  ASSERT_NE(span.property("error"), nullptr);
  EXPECT_EQ(*span.property("error"), ran.error().full_message());
  // A failed statement must still complete and exit its span; the error property alone tells it
  // from a successful one.
  EXPECT_TRUE(span.completed() && span.exited());
}

// Names are found without running the statement: an alias wins, an unnamed expression is named by
// its own text, and a star expands to the columns of a known table. Where the names cannot be
// told, the answer is nullopt rather than a partial list.
TEST_F(ConsoleStore, ColumnNamesComeFromTheStatementText) {
  using Names = std::optional<std::vector<std::string>>;
  EXPECT_EQ(statement_column_names(store_, "select name as n, value + 1, kind from sys_metrics"),
            (Names{{"n", "value + 1", "kind"}}));
  EXPECT_EQ(statement_column_names(store_, "select *, 1 as one from sys_metrics"),
            (Names{{"name", "kind", "value", "description", "one"}}));
  EXPECT_EQ(statement_column_names(store_, "select * from nothing"), std::nullopt);
  // There is no table here for the star to expand to, so the alias that is known is dropped as
  // well.
  EXPECT_EQ(statement_column_names(store_, "select 1 as a, *"), std::nullopt);
  EXPECT_EQ(statement_column_names(store_, "selec 1"), std::nullopt);
  EXPECT_EQ(statement_column_names(store_, "explain select 1"), std::nullopt);
  EXPECT_EQ(statement_column_names(store_, "exec sp_force_coalesce_all()"), std::nullopt);
  EXPECT_EQ(statement_column_names(store_, "select col('x') from sys_metrics"), std::nullopt);
}

TEST_F(ConsoleStore, ExecPrintsATableOrPlainRows) {
  const std::string table =
      exec(query("select name, kind from sys_metrics where name = 'QUERY_EXECUTE_BEGIN'"));
  // Widths count visible characters, not colour bytes: the quoted name has 19 + 2 = 21, and with a
  // blank on each side the border gets 23 dashes.
  EXPECT_EQ(table,
            "┌───────────────────────┬───────────┐\n"
            "│ name                  │ kind      │\n"
            "├───────────────────────┼───────────┤\n"
            "│ " ESC "[38;5;0217m\"QUERY_EXECUTE_BEGIN\"" RESET " │ " ESC
            "[38;5;0217m\"counter\"" RESET
            " │\n"
            "└───────────────────────┴───────────┘\n"
            "\n");
  EXPECT_EQ(exec(query("  select name, kind from sys_metrics where name = 'QUERY_EXECUTE_BEGIN'  ",
                       true)),
            "\"QUERY_EXECUTE_BEGIN\", \"counter\"\n");
  // No rows, known names: the header alone.
  EXPECT_EQ(strip_escape_sequences(exec(query("select name from sys_metrics where name = 'none'"))),
            "┌──────┐\n│ name │\n└──────┘\n\n");
  // The plain form writes no header, so no rows means no output at all.
  EXPECT_EQ(exec(query("select name from sys_metrics where name = 'none'", true)), "");
}

TEST_F(ConsoleStore, ExplainPrintsThePlanAlsoWhenExecTrimsLeadingBlanks) {
  Result<int, ConsoleCommandFailure> r = 0;
  const std::string plain = exec(query("explain select name from sys_metrics", true), &r);
  ASSERT_TRUE(r) << r.error().source.full_message();
  ASSERT_FALSE(plain.empty());
  const std::string pretty = exec(query(" \t explain select name from sys_metrics"));
  // The pretty form is the plain text line by line, some lines coloured.
  std::string expected_lines = plain;
  // The pretty form ends its last line with a line feed even where the plain text has none, so one
  // is added before comparing.
  if (!expected_lines.empty() && expected_lines.back() != '\n') expected_lines += '\n';
  EXPECT_EQ(strip_escape_sequences(pretty), expected_lines);
  // No box corner appears: the plan is printed as lines, not as a table cell.
  EXPECT_EQ(pretty.find("┌"), std::string::npos);
}

// An analyzed query prints the tree of its vertex spans: the vertex the query pulled at the root,
// the job vertexes that fed it below.
TEST_F(ConsoleStore, ExplainAnalyzePrintsTheVertexSpanTree) {
  const std::string out =
      strip_escape_sequences(exec(query("explain analyze select count(*) from stream")));
  const std::size_t root = out.find("immediate vertex");
  ASSERT_NE(root, std::string::npos) << out;
  // The root's line is the first line and is not indented under another span.
  EXPECT_EQ(out.rfind('\n', root), std::string::npos) << out;
  EXPECT_EQ(out.find("immediate vertex", root + 1), std::string::npos) << out;
  // Every other vertex span sits under it.
  for (std::size_t at = out.find("local vertex"); at != std::string::npos;
       at = out.find("local vertex", at + 1)) {
    // Finds the start of the line holding the match. On the first line rfind gives npos, and
    // adding one wraps to 0, which is the right start there too.
    const std::size_t line = out.rfind('\n', at) + 1;
    // The branch character takes three bytes in UTF-8, hence the length of 3.
    EXPECT_EQ(out.compare(line, 3, "├"), 0) << out;
  }
}

TEST_F(ConsoleStore, ExecFailures) {
  Result<int, ConsoleCommandFailure> r = 0;
  // With neither a query nor a path, the failure is reported under the same action as an
  // unreadable file.
  exec(ExecOptions{}, &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().action, "reading case file");
  EXPECT_EQ(r.error().source.message(), "either a query or case file must be supplied");

  ExecOptions missing;
  missing.query_path = (dir_.path / "missing.uql").string();
  exec(missing, &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().action, "reading case file");

  {
    std::ofstream bad(dir_.path / "bad.uql", std::ios::binary);
    // The byte 0xff cannot occur in UTF-8, so the file is refused while being read and never
    // reaches the parser. The enclosing block closes the stream, so the bytes are on disk before
    // exec opens the file.
    bad << "select \xff";
  }
  ExecOptions not_utf8;
  not_utf8.query_path = (dir_.path / "bad.uql").string();
  exec(not_utf8, &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().action, "reading case file");

  // A failed statement prints no table.
  EXPECT_EQ(exec(query("exec nothing()"), &r), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().action, "querying store");
  EXPECT_EQ(r.error().source.message(), "the procedure `nothing` does not exist");
}

TEST_F(ConsoleStore, ExecReadsTheStatementFromACaseFile) {
  {
    std::ofstream file(dir_.path / "case.uql", std::ios::binary);
    // The blank line, the indent and the carriage return around the statement must not disturb it.
    file << "\n  select kind from sys_metrics where name = 'QUERY_EXECUTE_BEGIN'\r\n";
  }
  ExecOptions o;
  o.query_path = (dir_.path / "case.uql").string();
  o.plain = true;
  EXPECT_EQ(exec(o), "\"counter\"\n");
}

TEST_F(ConsoleStore, SelectFromSysMetricsListsEveryMetric) {
  const std::string rows = exec(query("select name from sys_metrics", true));
  // The name has 18 characters; two quotation marks and the line feed make 21.
  EXPECT_EQ(rows.substr(0, 21), "\"STABLE_SPAN_CREATE\"\n");
  // Plain output has one line per row, and line breaks inside strings stay escaped, so counting
  // line feeds counts rows.
  EXPECT_GT(std::count(rows.begin(), rows.end(), '\n'), 100);
  // `*` names the table's columns.
  std::istringstream table(strip_escape_sequences(exec(query("select * from sys_metrics"))));
  std::string top, header;
  std::getline(table, top);
  std::getline(table, header);
  // The first line is the top border, so the header is the second. Searching backwards from
  // position 0 tests for a prefix.
  EXPECT_EQ(header.rfind("│ name ", 0), 0u) << header;
  EXPECT_NE(header.find(" │ kind "), std::string::npos) << header;
  EXPECT_NE(header.find(" │ description "), std::string::npos) << header;
}

TEST_F(ConsoleStore, PromptTranscript) {
  // The expected syntax error is taken from the parser itself, so rewording it does not break the
  // transcript.
  const std::string syntax = queries::parse_query("EXIT").error().message();
  const std::string out = prompt(
      "\n"
      "   \r\n"
      "cls\n"
      "EXIT\n"
      "exec nothing()\n"
      "  select kind from sys_metrics where name = 'QUERY_EXECUTE_BEGIN'\n"
      " exit \n"
      "select 1\n");
  // Seven input lines give seven prompts: two blank lines, cls with its clear-screen and
  // cursor-home sequences, three statements, and exit. Upper-case EXIT is parsed as a statement
  // and fails, while blanks around exit are ignored. The final select is never read as a
  // statement, so nothing follows the last prompt.
  EXPECT_EQ(
      out, PROMPT PROMPT PROMPT ESC "[2J" ESC "[1;1H" PROMPT RESET ERROR_WORD ": " + syntax + "\n" +
               PROMPT RESET ERROR_WORD ": the procedure `nothing` does not exist.\n\n" PROMPT RESET
                                       "┌───────────┐\n"
                                       "│ kind      │\n"
                                       "├───────────┤\n"
                                       "│ " ESC "[38;5;0217m\"counter\"" RESET
                                       " │\n"
                                       "└───────────┘\n"
                                       "\n" PROMPT);
}

TEST_F(ConsoleStore, ThePromptChoosesTheOutputFromTheUntrimmedLine) {
  // Leading blanks: not an explain by the exact-byte test, so the plan string is a table cell
  // under the column index header.
  const std::string blank_explain =
      strip_escape_sequences(prompt(" explain select name from sys_metrics\n"));
  EXPECT_EQ(blank_explain.rfind("〉┌", 0), 0u) << blank_explain;
  EXPECT_NE(blank_explain.find("│ 0 "), std::string::npos) << blank_explain;
  // The plan's line breaks appear as JSON escapes, which keeps the cell on one line.
  EXPECT_NE(blank_explain.find("│ \"(records)\\n"), std::string::npos) << blank_explain;

  // Two spaces between the words: the plan output would get the analyze result. Whatever the
  // engine answers, the prompt shows one error report and goes on.
  const std::string two_spaces = prompt("explain  analyze select name from sys_metrics\nexit\n");
  EXPECT_EQ(two_spaces.rfind(PROMPT RESET ERROR_WORD ": ", 0), 0u) << two_spaces;
  EXPECT_TRUE(two_spaces.ends_with(".\n\n" PROMPT)) << two_spaces;
}

TEST_F(ConsoleStore, APromptErrorWithCausesListsThem) {
  Error inner(kGenericDomain, 0, "disk is full");
  Error outer(kGenericDomain, 0, "commit failed", Error(kGenericDomain, 0, "write failed", inner));
  // The report follows the chain from the outermost error to the innermost; only the first message
  // gets a full stop.
  EXPECT_EQ(format_error_report(outer),
            "commit failed.\n   caused by: write failed\n   caused by: disk is full\n");
  EXPECT_EQ(format_error_report(inner), "disk is full.\n");
}

TEST_F(ConsoleStore, ThePromptEndsAtTheEndOfAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "cls\nselect kind from sys_metrics where name = 'QUERY_EXECUTE_BEGIN'";
  // The whole input is written before anything reads it, which works in one thread because this
  // short text fits in the pipe's buffer.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);  // end of input: the last line has no line feed
  // The buffer takes over the descriptor and closes it when destroyed, so the read end is not
  // closed by hand.
  __gnu_cxx::stdio_filebuf<char> buffer(fds[0], std::ios::in);
  std::istream in(&buffer);
  std::ostringstream out;
  ASSERT_TRUE(run_open_command(store_, OpenOptions{}, in, out));
  // Three prompts are expected: for cls, for the unterminated select, which still runs, and for
  // the read that finds the end.
  EXPECT_EQ(
      strip_escape_sequences(out.str()),
      "〉〉┌───────────┐\n│ kind      │\n├───────────┤\n│ \"counter\" │\n└───────────┘\n\n〉");
}

TEST(ConsoleInput, LinesLoseOneLineEndAndBadBytesAreAReadError) {
  // Only one line end is taken off: the second line holds two carriage returns before its line
  // feed and keeps the first of them.
  std::istringstream in("a\r\n\r\r\nb\n\nlast\r");
  const auto next = [&] { return read_input_line(in); };
  InputLine l = next();
  EXPECT_EQ(l.status, InputLine::Status::Line);
  EXPECT_EQ(l.text, "a");
  EXPECT_EQ(next().text, "\r");
  EXPECT_EQ(next().text, "b");
  l = next();
  // An empty line is still a line; the End status is kept for when no input remains.
  EXPECT_EQ(l.status, InputLine::Status::Line);
  EXPECT_EQ(l.text, "");
  // A last line without a line feed keeps its carriage return.
  EXPECT_EQ(next().text, "last\r");
  EXPECT_EQ(next().status, InputLine::Status::End);

  // The byte 0xc3 opens a two-byte UTF-8 character, and the parenthesis cannot continue it.
  std::istringstream bad("ok\n\xc3(\nafter\n");
  EXPECT_EQ(read_input_line(bad).text, "ok");
  l = read_input_line(bad);
  EXPECT_EQ(l.status, InputLine::Status::Error);
  ASSERT_TRUE(l.error.has_value());
}

// A stream that fails to read is an I/O error, not the end of the input.
TEST(ConsoleInput, AFailingStreamIsAnIoError) {
  std::istringstream in("never read\n");
  in.setstate(std::ios::badbit);
  const InputLine l = read_input_line(in);
  EXPECT_EQ(l.status, InputLine::Status::Error);
  ASSERT_TRUE(l.error.has_value());
  EXPECT_EQ(l.error->message(), "failed to read from the console input");
  EXPECT_EQ(l.error->category(), ErrorCategory::kIo);
}

}  // namespace
}  // namespace oskel::tl
