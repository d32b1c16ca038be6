#include "oskel/std/error.h"

#include <gtest/gtest.h>

#include <string>

#include "oskel/std/panic.h"

namespace oskel {
namespace {

constexpr ErrorDomain kLowDomain{"low"};
constexpr ErrorDomain kHighDomain{"high"};

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(Error(kLowDomain, 1, std::string("not a digit: ") + c));
  return c - '0';
}

Result<int> sum_two(const char* s) {
  int a = OSKEL_TRY(parse_digit(s[0]));
  int b = OSKEL_TRY(parse_digit(s[1]));
  return a + b;
}

Result<void> check(bool ok) {
  if (!ok) return fail(Error::generic("bad"));
  return {};
}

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

TEST(ErrorTest, CauseChainRootFindAndFullMessage) {
  Error low(kLowDomain, 7, "disk full");
  Error mid = Error::wrap(kGenericDomain, 0, "write failed", low);
  Error top = Error::wrap(kHighDomain, 2, "commit failed", mid);
  EXPECT_TRUE(top.has_cause());
  EXPECT_EQ(top.cause().message(), "write failed");
  EXPECT_TRUE(top.root().is(kLowDomain, 7));
  EXPECT_TRUE(top.contains(kLowDomain));
  EXPECT_TRUE(top.contains(kLowDomain, 7));
  EXPECT_FALSE(top.contains(kLowDomain, 8));
  EXPECT_FALSE(top.contains(kPanicDomain));
  ASSERT_TRUE(top.find(kGenericDomain).has_value());
  EXPECT_EQ(top.find(kGenericDomain)->message(), "write failed");
  EXPECT_EQ(top.full_message(), "commit failed: write failed: disk full");
  EXPECT_FALSE(low.has_cause());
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
  EXPECT_EQ(e.detail<int>(), nullptr);
  Error copy = e;  // copies share the immutable chain
  EXPECT_EQ(copy.detail<Offending>()->limit, 10);
}

TEST(PanicTest, GuardTurnsPanicIntoErrorWithExactMessage) {
  auto r = catch_panic([]() -> int { panic("attempt to use poisoned writer"); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kPanicDomain));
  EXPECT_EQ(r.error().message(), "attempt to use poisoned writer");

  auto ok = catch_panic([] { return 5; });
  EXPECT_EQ(ok.value(), 5);

  auto v = catch_panic([] {});
  EXPECT_TRUE(v.has_value());

  auto inner = catch_panic([]() -> Result<int> { return fail(Error::generic("plain")); });
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message(), "plain");

  auto inner_panic = catch_panic([]() -> Result<int> { panic("reading uninitialized cell"); });
  ASSERT_FALSE(inner_panic);
  EXPECT_TRUE(inner_panic.error().is(kPanicDomain));
  EXPECT_EQ(inner_panic.error().message(), "reading uninitialized cell");
}

}  // namespace
}  // namespace oskel
