/*
 * Property values go through property_value_to_value, and the tests check the JSON text, number
 * kind or error that comes back. The wide integer cases look at the Value itself, because its kind
 * depends on magnitude and sign. The last test drives a slot directly, convert before take.
 */
#include "oskel/value/value/property_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "oskel/std/panic.h"
#include "oskel/value/json/write.h"

namespace oskel::value {
namespace {

// A failed conversion is recorded without stopping the test, and the empty text returned then
// equals no expected JSON.
std::string json_of(const PropertyValue& pv) {
  auto v = property_value_to_value(pv);
  EXPECT_TRUE(v) << v.error().message();
  return v ? write_json_string(*v) : "";
}

TEST(PropertyValueTest, Scalars) {
  EXPECT_EQ(json_of(PropertyNothing{}), "null");
  EXPECT_EQ(json_of(true), "true");
  EXPECT_EQ(json_of(int64_t{-5}), "-5");
  EXPECT_EQ(json_of(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(json_of(0.5), "0.5");
  EXPECT_EQ(json_of(std::nan("")), "null");
  EXPECT_EQ(json_of(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(json_of(char32_t{0x20AC}), "\"\xE2\x82\xAC\"");
  EXPECT_EQ(json_of(std::string("say \"hi\"")), R"("say \"hi\"")");
  EXPECT_EQ(json_of(FormattedProperty{[] { return std::optional<std::string>("shown"); }}),
            R"("shown")");
  EXPECT_THROW(
      property_value_to_value(FormattedProperty{[] { return std::optional<std::string>(); }}),
      Panic);
}

TEST(PropertyValueTest, WideIntegers) {
  const u128 two96 = u128{1} << 96;
  auto big = property_value_to_value(two96);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->kind(), Kind::UInt128);
  // 2^96 - 1 is the largest number 96 bits hold, so it stays a Decimal, while 2^96 above needs
  // UInt128.
  auto fits = property_value_to_value(two96 - 1);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->kind(), Kind::Decimal);
  auto neg = property_value_to_value(-static_cast<i128>(two96));
  ASSERT_TRUE(neg);
  // -2^96 has neither form and is carried as number text.
  EXPECT_TRUE(neg->is_number_text());
  EXPECT_TRUE(neg->is_independent());
  EXPECT_EQ(write_json_string(*neg), "-79228162514264337593543950336");
  auto pos = property_value_to_value(static_cast<i128>(two96));
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->kind(), Kind::UInt128);
  EXPECT_EQ(json_of(static_cast<i128>(-7)), "-7");
}

TEST(PropertyValueTest, SlotRules) {
  PropertyValueSlot slot;
  ASSERT_TRUE(slot.convert(int64_t{1}));
  // The slot is already filled, so this fails, and take below still yields the first value, 1.
  auto again = slot.convert(int64_t{2});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the serializer is in an invalid state");
  EXPECT_EQ(write_json_string(slot.take()), "1");

  auto failed = property_value_to_value(StructuredProperty{
      [] { return Result<std::optional<Value>>(fail(Error::generic("bad map key"))); }});
  ASSERT_FALSE(failed);
  // The callback's own error becomes the cause beneath a general message.
  EXPECT_EQ(failed.error().message(), "serialization failed");
  EXPECT_EQ(failed.error().cause().message(), "bad map key");
  auto none = property_value_to_value(
      StructuredProperty{[] { return Result<std::optional<Value>>(std::nullopt); }});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the serialization produced no result");
  auto ok = property_value_to_value(StructuredProperty{
      [] { return Result<std::optional<Value>>(Value::array(std::vector<Value>{})); }});
  ASSERT_TRUE(ok);
  EXPECT_EQ(write_json_string(*ok), "[]");
}

}  // namespace
}  // namespace oskel::value
