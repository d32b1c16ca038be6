/*
 * Exercises the general Error and Result types, the OSKEL_TRY macro and the guard that turns a
 * panic into an error. Small helper functions fail on purpose, so the tests can follow an error
 * from where it arises, through early returns, to the caller. Other tests build chains of wrapped
 * errors and query them by domain, code, category and typed detail. An error is identified by its
 * domain together with its code, since the same number may occur in several domains.
 */
#include "oskel/std/error.h"

#include <gtest/gtest.h>

#include <string>

#include "oskel/std/panic.h"

namespace oskel {
namespace {

// Two separate domains let the chain test tell the innermost error from the outermost by identity
// and not by message.
constexpr ErrorDomain kLowDomain{"low", ErrorCategory::kInternal};
constexpr ErrorDomain kHighDomain{"high", ErrorCategory::kInternal};

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(Error(kLowDomain, 1, std::string("not a digit: ") + c));
  return c - '0';
}

// OSKEL_TRY yields the digit or returns the error from this function at once. For "3x" the first
// call gives 3 and the second ends the function. An empty string is fine too: its terminator is no
// digit, so s[1] is not read.
Result<int> sum_two(const char* s) {
  int a = OSKEL_TRY(parse_digit(s[0]));
  int b = OSKEL_TRY(parse_digit(s[1]));
  return a + b;
}

Result<void> check(bool ok) {
  if (!ok) return fail(Error::generic("bad"));
  return {};
}

// Here OSKEL_TRY stands as a statement, as there is no value to take, and the error passes from a
// Result<void> into a Result<int>.
Result<int> use_void(bool ok) {
  OSKEL_TRY(check(ok));
  return 1;
}

TEST(ErrorTest, TryPropagatesFirstFailureAndYieldsValues) {
  EXPECT_EQ(sum_two("34").value(), 7);
  auto r = sum_two("3x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kLowDomain, 1));
  EXPECT_EQ(r.error().message(), "not a digit: x");
  EXPECT_EQ(use_void(true).value(), 1);
  EXPECT_EQ(use_void(false).error().message(), "bad");
}

// Builds a chain of three errors, from the innermost outwards, with a different domain at each
// level.
TEST(ErrorTest, CauseChainRootFindAndFullMessage) {
  Error low(kLowDomain, 7, "disk full");
  Error mid = Error::wrap(kGenericDomain, 0, "write failed", low);
  Error top = Error::wrap(kHighDomain, 2, "commit failed", mid);
  EXPECT_TRUE(top.has_cause());
  EXPECT_EQ(top.cause().message(), "write failed");
  EXPECT_TRUE(top.root().is(kLowDomain, 7));
  EXPECT_TRUE(top.contains(kLowDomain));
  EXPECT_TRUE(top.contains(kLowDomain, 7));
  // Domain and code must match on the same error; the low domain is in the chain, but with code 7.
  EXPECT_FALSE(top.contains(kLowDomain, 8));
  EXPECT_FALSE(top.contains(kPanicDomain));
  ASSERT_TRUE(top.find(kGenericDomain).has_value());
  EXPECT_EQ(top.find(kGenericDomain)->message(), "write failed");
  // Messages are joined from the outermost error to the root, with ": " between them.
  EXPECT_EQ(top.full_message(), "commit failed: write failed: disk full");
  EXPECT_FALSE(low.has_cause());
  // An error without a cause is its own root.
  EXPECT_TRUE(low.root().is(kLowDomain));
}

struct Offending {
  int limit;
  int observed;
};

TEST(ErrorTest, TypedDetailIsKeptAndTypeChecked) {
  Error e = Error(kLowDomain, 3, "too big").with_detail(Offending{10, 12});
  ASSERT_NE(e.detail<Offending>(), nullptr);
  EXPECT_EQ(e.detail<Offending>()->observed, 12);
  // Asking for another type than the one stored gives null, so callers must check the pointer
  // before using it.
  EXPECT_EQ(e.detail<int>(), nullptr);
  Error copy = e;  // copies share the immutable chain
  EXPECT_EQ(copy.detail<Offending>()->limit, 10);
}

TEST(PanicTest, GuardTurnsPanicIntoErrorWithExactMessage) {
  // The explicit return type is needed because the body has no return statement; it would
  // otherwise be deduced as void.
  auto r = catch_panic([]() -> int { panic("attempt to use poisoned writer"); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kPanicDomain));
  EXPECT_EQ(r.error().message(), "attempt to use poisoned writer");

  auto ok = catch_panic([] { return 5; });
  EXPECT_EQ(ok.value(), 5);

  auto v = catch_panic([] {});
  EXPECT_TRUE(v.has_value());

  // A callable that itself returns a Result is not wrapped a second time: its own failure comes
  // out directly, with its message intact.
  auto inner = catch_panic([]() -> Result<int> { return fail(Error::generic("plain")); });
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message(), "plain");

  // A panic inside such a callable arrives through the same channel as an ordinary failure, so the
  // domain is what tells the two apart.
  auto inner_panic = catch_panic([]() -> Result<int> { panic("reading uninitialized cell"); });
  ASSERT_FALSE(inner_panic);
  EXPECT_TRUE(inner_panic.error().is(kPanicDomain));
  EXPECT_EQ(inner_panic.error().message(), "reading uninitialized cell");
}

// A domain whose category depends on the code, as the runtime's does.
constexpr ErrorCategory split_category(int code) {
  return code == 1 ? ErrorCategory::kCancelled : ErrorCategory::kInternal;
}
// Takes a function in place of a fixed category, so code 1 is a cancellation and other codes are
// internal errors.
constexpr ErrorDomain kSplitDomain{"split", &split_category};
constexpr ErrorDomain kDiskDomain{"disk", ErrorCategory::kIo};

TEST(ErrorTest, CategoryComesFromTheDomainAndCode) {
  // Also proves that the category can be computed at compile time, for both forms of domain.
  static_assert(kDiskDomain.category(7) == ErrorCategory::kIo);
  static_assert(kSplitDomain.category(1) == ErrorCategory::kCancelled);
  EXPECT_EQ(Error(kDiskDomain, 5, "x").category(), ErrorCategory::kIo);
  EXPECT_EQ(Error(kSplitDomain, 1, "x").category(), ErrorCategory::kCancelled);
  EXPECT_EQ(Error(kSplitDomain, 2, "x").category(), ErrorCategory::kInternal);
  EXPECT_EQ(Error::generic("x").category(), ErrorCategory::kInternal);
  EXPECT_EQ(Error(kInvalidDomain, 0, "x").category(), ErrorCategory::kInvalidInput);
  EXPECT_EQ(Error(kResourceExhaustedDomain, 0, "x").category(), ErrorCategory::kExhausted);
  // The category of a wrapping error is its own; the chain's is its root's.
  Error chain = Error::wrap(kHighDomain, 0, "outer", Error(kDiskDomain, 1, "inner"));
  // The outer error reports the category of its high domain although the disk error beneath it is
  // an I/O error; code that wants the underlying category has to ask root().
  EXPECT_EQ(chain.category(), ErrorCategory::kInternal);
  EXPECT_EQ(chain.root().category(), ErrorCategory::kIo);
  EXPECT_EQ(category_name(ErrorCategory::kIo), "I/O");
  EXPECT_EQ(category_name(ErrorCategory::kInvalidInput), "invalid input");
  EXPECT_EQ(category_name(ErrorCategory::kInvalidOperation), "invalid operation");
  EXPECT_EQ(category_name(ErrorCategory::kCorruption), "corruption");
}

}  // namespace
}  // namespace oskel
