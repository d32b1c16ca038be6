/*
 * Checks what running a list of close handlers on an object yields when some of them fail or
 * throw. Handlers run in the order they were added, and a failure or panic in one does not keep
 * the later ones from running. The outcome is settled only afterwards: panics win over errors, a
 * single error or panic comes back as it was, and several are merged into one text. Most handlers
 * come from one helper that writes to a log, which shows who ran and in what order.
 */
#include "oskel/runtime/close_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oskel::runtime {
namespace {

struct Closing {
  std::string name;
};

using Handlers = CloseHandlers<Closing>;

// A handler that records its call and then succeeds, fails or panics.
Handlers::Handler step(std::vector<std::string>& log, std::string id, std::string error = "",
                       std::string panic_text = "") {
  // The log is held by reference and must outlive the handler, while the texts are copied. The
  // call is logged before anything can go wrong, so failing handlers show up too, and a panic text
  // takes precedence over an error text.
  return [&log, id, error, panic_text](const Closing& c) -> Result<void> {
    log.push_back(id + ":" + c.name);
    if (!panic_text.empty()) panic(panic_text);
    if (!error.empty()) return fail(Error::generic(error));
    return {};
  };
}

TEST(CloseHandlers, EveryHandlerRunsAndErrorsAreCollectedInOrder) {
  struct Case {
    std::vector<std::string> errors;  // per handler, "" = succeeds
    std::optional<std::string> expected;
  };
  // One error keeps its text unchanged, whereas two or more are each followed by a newline.
  // Successful handlers add nothing, so "first", "", "second" gives two lines without a blank one
  // between them.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"", "", ""}, std::nullopt},
      {{"", "middle failed", ""}, "middle failed"},
      {{"first", "", "second"}, "first\nsecond\n"},
      {{"a", "b", "c"}, "a\nb\nc\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    Handlers handlers;
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      handlers.add(step(log, std::to_string(i), c.errors[i]));
    }
    Result<void> r = handlers.run(Closing{"obj"});
    ASSERT_EQ(log.size(), c.errors.size());
    for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i], std::to_string(i) + ":obj");
    if (!c.expected) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *c.expected);
    }
  }
}

TEST(CloseHandlers, ASingleErrorIsReturnedAsItself) {
  std::vector<std::string> log;
  Handlers handlers;
  const Error original = runtime_error(RuntimeErrc::kShutDown, "the runtime has been shut down");
  handlers.add(step(log, "a"));
  handlers.add([&](const Closing&) -> Result<void> { return fail(original); });
  auto r = handlers.run(Closing{"x"});
  ASSERT_FALSE(r);
  // Comparing domain and code, not just the text, shows that the error was not rebuilt from its
  // message.
  EXPECT_TRUE(r.error().is(kRuntimeDomain, static_cast<int>(RuntimeErrc::kShutDown)));
  // The list is not consumed: it runs again.
  EXPECT_FALSE(handlers.run(Closing{"x"}));
  // Only the first handler writes to the log, so two runs leave two entries.
  EXPECT_EQ(log.size(), 2u);
}

TEST(CloseHandlers, OnePanicIsResumedAfterAllHandlersRan) {
  std::vector<std::string> log;
  Handlers handlers;
  handlers.add(step(log, "0", "", "handler exploded"));
  // This error does not surface, because the panic of the handler before it decides the outcome;
  // the log proves that the handler still ran.
  handlers.add(step(log, "1", "lost error"));
  try {
    (void)handlers.run(Closing{"o"});
    FAIL() << "expected the panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "handler exploded");
  }
  EXPECT_EQ(log, (std::vector<std::string>{"0:o", "1:o"}));
}

TEST(CloseHandlers, SeveralPanicsStopWithTheirMessages) {
  std::vector<std::string> log;
  Handlers handlers;
  handlers.add(step(log, "0", "", "first reason"));
  handlers.add([&](const Closing&) -> Result<void> {
    log.push_back("1");
    // A thrown int has no text to show, so it appears as "unknown reason" in the combined message.
    // The error of the handler after it is left out there.
    throw 42;  // a payload without text
  });
  handlers.add(step(log, "2", "dropped"));
  try {
    (void)handlers.run(Closing{"o"});
    FAIL() << "expected the panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "attempting to close panicked: first reason\nunknown reason\n");
  }
  EXPECT_EQ(log.size(), 3u);
}

TEST(ClassifyErrorSource, TextPayloadsOnly) {
  // The parameter is taken by value, so the string literal arrives as a const char pointer and is
  // thrown as one. The int and the null exception pointer give no text at all.
  auto of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return classify_error_source(std::current_exception());
    }
  };
  EXPECT_EQ(of(Panic("p")), "p");
  EXPECT_EQ(of(std::string("owned")), "owned");
  EXPECT_EQ(of("literal"), "literal");
  EXPECT_EQ(of(7), std::nullopt);
  EXPECT_EQ(classify_error_source(nullptr), std::nullopt);
}

}  // namespace
}  // namespace oskel::runtime
