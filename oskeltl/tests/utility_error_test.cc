// The utility's error: its thirteen messages, its causes and the renderings of a chain.

#include <gtest/gtest.h>

#include "oskel/std/platform/io_error.h"
#include "oskel/tl/command/utility_main.h"
#include "oskel/tl/utility_error.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {
namespace {

// Checks how the utility's errors become text. A table pairs each factory with its message and
// whether it carries a cause; the later tests nest plain errors of this domain inside one another
// and compare the debug form, the one-line chain, the command's error line and the multi-line
// report. The last test covers paths whose bytes are not valid UTF-8.
constexpr ErrorDomain kTestDomain{"test", ErrorCategory::kInternal};

TEST(UtilityError, Messages) {
  const Error engine(kTestDomain, 0, "engine X");
  struct Case {
    UtilityError error;
    std::string message;
    bool has_cause;
  };
  const Case cases[] = {
      {UtilityError::invalid_arg("bad argument"), "bad argument", false},
      {UtilityError::no_dir("/d"), "the directory /d does not exist", false},
      {UtilityError::no_lockfile("/d"), "the directory /d does not contain a `.oskel` file", false},
      {UtilityError::multiple_lockfiles("/d"), "the directory /d contains multiple `.oskel` files",
       false},
      {UtilityError::wrong_ext("/d/x.txt"),
       "the file /d/x.txt does not have the `.oskel` extension", false},
      {UtilityError::command_failed("opening recovery store", engine),
       "the command failed while opening recovery store", true},
      {UtilityError::io(io_error_from_errno(ENOENT)), "an I/O error occurred", true},
      {UtilityError::fix_cannot_continue("the metadata store is missing"),
       "the metadata store is missing, and this cannot currently be repaired", false},
      {UtilityError::store_open(engine, "/s/a.oskel"), "the store at /s/a.oskel cannot be opened",
       true},
      {UtilityError::stores_overlap(), "the store time ranges overlap", false},
      {UtilityError::stores_incompatible(),
       "the stores have incompatible initialization parameters", false},
      {UtilityError::invalid_path("/p"), "the path /p is invalid", false},
      {UtilityError::already_exists("./stream.oskel"), "a store already exists at ./stream.oskel",
       false},
  };
  int tag = 0;
  for (const Case& c : cases) {
    // The kind must equal the row's position, counted from 0, so the rows have to stay in the
    // order of the enumerators: store_open is the ninth row and must have kind 8. A kind added in
    // the middle needs its row at the same place.
    EXPECT_EQ(static_cast<int>(c.error.kind()), tag++);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.cause().has_value(), c.has_cause) << c.message;
    // Variants without a cause render with no separator at all.
    if (!c.has_cause) {
      EXPECT_EQ(error_chain_text(c.error), c.message);
    }
  }
  EXPECT_EQ(UtilityError::no_dir("/d").path(), "/d");
  EXPECT_EQ(UtilityError::store_open(engine, "/s/a.oskel").path(), "/s/a.oskel");
  EXPECT_EQ(UtilityError::command_failed("x", engine).action(), "x");
}

TEST(UtilityError, DebugFormListsSourceBeforeActionOrPath) {
  const Error engine(kTestDomain, 0, "engine X");
  const std::string failed = UtilityError::command_failed("reading", engine).debug();
  // If "source" were missing, find would return npos, the largest value, and the comparison would
  // fail.
  EXPECT_LT(failed.find("source"), failed.find("action")) << failed;
  EXPECT_NE(failed.find("CommandFailed"), std::string::npos);
  const std::string open = UtilityError::store_open(engine, "/s").debug();
  EXPECT_LT(open.find("source"), open.find("path")) << open;
}

TEST(UtilityError, ChainText) {
  // Built from the inside out, because an error takes its cause when it is constructed.
  const Error innermost(kTestDomain, 1, "Y");
  const Error outer(kTestDomain, 0, "X", innermost);
  const UtilityError two = command_failed("opening recovery store", outer);
  EXPECT_EQ(error_chain_text(two), "the command failed while opening recovery store; X; Y");
  // The error line is the chain text with a fixed prefix in front and a line feed at the end.
  EXPECT_EQ(command_error_line(two),
            "The command could not be executed: the command failed while opening recovery store; "
            "X; Y\n");

  const UtilityError one = command_failed("compiling filter", innermost);
  EXPECT_EQ(error_chain_text(one), "the command failed while compiling filter; Y");
  EXPECT_EQ(command_error_line(UtilityError::stores_overlap()),
            "The command could not be executed: the store time ranges overlap\n");

  // Repeated messages are shown as often as they occur.
  const Error same(kTestDomain, 0, "same", Error(kTestDomain, 0, "same"));
  // The chain text also accepts a plain Error, not just a UtilityError.
  EXPECT_EQ(error_chain_text(same), "same; same");

  // The I/O error's own text follows only through the chain.
  const UtilityError io = UtilityError::io(io_error_from_errno(ENOENT));
  const std::string text = error_chain_text(io);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(text.rfind("an I/O error occurred; ", 0), 0u) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
}

TEST(UtilityError, ErrorReport) {
  const Error chain(kTestDomain, 0, "outer",
                    Error(kTestDomain, 0, "middle", Error(kTestDomain, 0, "inner")));
  // Only the outermost message gets a full stop; each cause follows on an indented line of its
  // own, down to the innermost.
  EXPECT_EQ(format_error_report(chain), "outer.\n   caused by: middle\n   caused by: inner\n");
  EXPECT_EQ(format_error_report(Error(kTestDomain, 0, "alone")), "alone.\n");
}

TEST(UtilityError, PathsThatAreNotUtf8AreShownLossily) {
  // The literal is split because a hex escape takes every hex digit that follows, so "\xffb" would
  // be read as one escape. The byte FF never occurs in UTF-8, and C3 opens a two-byte sequence
  // that the end of the string cuts short; each becomes one U+FFFD, the bytes EF BF BD.
  const std::filesystem::path raw(
      std::string("/d/a\xff"
                  "b\xc3"));
  const UtilityError e = UtilityError::no_dir(raw);
  EXPECT_EQ(e.message(),
            "the directory /d/a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD does not exist");
  // Only the message is lossy: the stored path keeps its original bytes and can still be used to
  // reach the file.
  EXPECT_EQ(e.path(), raw);
  // C3 A9 is a complete two-byte sequence, so valid text beyond ASCII passes through unchanged.
  EXPECT_EQ(lossy_path_text("/ok/\xC3\xA9t\xC3\xA9"), "/ok/\xC3\xA9t\xC3\xA9");
}

}  // namespace
}  // namespace oskel::tl
