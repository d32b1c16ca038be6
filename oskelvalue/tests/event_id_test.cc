/*
 * Checks the conversions between a 128-bit event id, held as two 64-bit halves, and its text of
 * "event-" plus 32 hexadecimal digits, along with the built-ins that work on events. The text
 * layout is first pinned against literals written by hand, so the later round trips through
 * formatter and parser cannot agree on a wrong layout unnoticed. The built-ins take their argument
 * by move and are called directly at first. The last test reaches them by name through the
 * catalogue and an evaluation step instead.
 */
#include "oskel/value/functions/event_id.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "oskel/value/functions/builtin_catalogue.h"
#include "oskel/value/functions/eval_step.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/value/value_slots.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/members.h"

namespace oskel::value {
namespace {

// The digits are kExampleHalves with its fields reordered: 89abcdef, 4567 and 0123 come from the
// high half, and 7766554433221100 is the low half 0x0011223344556677 read byte by byte from its
// low end.
constexpr std::string_view kExample = "event-89abcdef456701237766554433221100";
constexpr EventIdHalves kExampleHalves{0x0123456789ABCDEFULL, 0x0011223344556677ULL};

Value dec(uint64_t v) { return Value::decimal(Decimal::from_u64(v)); }
// Dereferences the parse result unchecked, so pass only text that is valid JSON.
Value parse(std::string_view text) { return *parse_json_bytes(text); }

// A negative zero with the given scale, as stored forms may hold it.
Value negative_zero(uint32_t scale) {
  // The sign is passed apart from the coefficient, which is how a zero can carry a minus here.
  return Value::decimal(*Decimal::from_raw_parts(0, scale, true));
}

std::string id_text(const Value& v) { return std::string(v.as_str()); }

TEST(EventIdTest, TextLayoutWrittenByHand) {
  const auto text = format_event_id(kExampleHalves);
  EXPECT_EQ(std::string_view(text.data(), text.size()), kExample);
  EXPECT_EQ(parse_event_id_text(kExample), kExampleHalves);
  // Each field on its own: low 32 bits of high first, then bits 32-47, then 48-63, then the low
  // half's bytes from the least significant.
  struct Case {
    EventIdHalves id;
    std::string_view text;
  };
  // The middle cases set a single bit, so a swapped field or byte shows up as a 1 in the wrong
  // place. Bit 32 of the high half, for example, must land in the ninth to twelfth digits as 0001,
  // and bit 48 in the next four.
  const Case cases[] = {
      {{0, 0}, kZeroEventIdText},
      {{0, 1}, "event-00000000000000000100000000000000"},
      {{1, 0}, "event-00000001000000000000000000000000"},
      {{0x0000'0001'0000'0000ULL, 0}, "event-00000000000100000000000000000000"},
      {{0x0001'0000'0000'0000ULL, 0}, "event-00000000000000010000000000000000"},
      {{0, 0x0100000000000000ULL}, "event-00000000000000000000000000000001"},
      {{~0ULL, ~0ULL}, "event-ffffffffffffffffffffffffffffffff"},
  };
  for (const Case& c : cases) {
    const auto t = format_event_id(c.id);
    EXPECT_EQ(std::string_view(t.data(), t.size()), c.text);
    EXPECT_EQ(parse_event_id_text(c.text), c.id) << c.text;
  }
}

TEST(EventIdTest, RoundTripOverRandomIds) {
  // The fixed seed makes the same ids come up on every run, so a failure can be reproduced.
  std::mt19937_64 rng(22);
  for (int i = 0; i < 2000; ++i) {
    const EventIdHalves id{rng(), rng()};
    const auto t = format_event_id(id);
    EXPECT_EQ(parse_event_id_text(std::string_view(t.data(), t.size())), id);
    // Through the built-ins: the id number to its text, and the text back to the low half.
    const u128 n = (u128(id.high) << 64) | id.low;
    Value text = fn_kiv_id(Value::uint128(n));
    EXPECT_EQ(text.as_str(), std::string_view(t.data(), t.size()));
    // The text is moved away here, so its comparison with the formatter's output has to come
    // first.
    Value low = fn_kiv_arrived(std::move(text));
    ASSERT_TRUE(low.is_decimal());
    EXPECT_EQ(low.as_decimal().to_u128().value(), id.low);
  }
}

TEST(EventIdTest, RejectedTexts) {
  const std::string upper = "event-89ABCDEF456701237766554433221100";
  // Upper-case digits are accepted on reading, although formatting writes lower case; the prefix
  // gets no such leniency.
  EXPECT_EQ(parse_event_id_text(upper), kExampleHalves);
  // A valid text has 38 bytes, 6 of prefix and 32 digits. The entries with a bad digit, a space or
  // an underscore keep that length, so the length alone cannot be what refuses them.
  const std::string_view bad[] = {
      "Event-89abcdef456701237766554433221100",  // prefix is lower case only
      "EVENT-89abcdef456701237766554433221100",
      "event-89abcdef45670123776655443322110",    // 37 bytes
      "event-89abcdef4567012377665544332211000",  // 39 bytes
      "event-89abcdef45670123776655443322110g",   // not a hexadecimal digit
      "event-89abcdef4567012377665544332211 0",
      "event_89abcdef456701237766554433221100",
      "",
      "event-",
  };
  for (std::string_view t : bad) {
    EXPECT_FALSE(parse_event_id_text(t).has_value()) << t;
    EXPECT_TRUE(fn_kiv_arrived(Value::str(t, false)).is_absent()) << t;
  }
}

TEST(EventIdTest, KivArrived) {
  for (std::string_view t :
       {kExample, std::string_view("event-89ABCDEF456701237766554433221100")}) {
    // Borrowed and owned strings alike.
    Value forms[] = {Value::str_view(t, false), Value::str(t, false)};
    for (Value& v : forms) {
      // 4822678189205111 is 0x0011223344556677, the low half of the example id.
      EXPECT_EQ(write_json_string(fn_kiv_arrived(std::move(v))), "4822678189205111");
    }
  }
  // A number is not read as an id, whether decimal or wide integer: the result is absent, just as
  // for malformed text.
  EXPECT_TRUE(fn_kiv_arrived(dec(5)).is_absent());
  EXPECT_TRUE(fn_kiv_arrived(Value::uint128(5)).is_absent());
  EXPECT_TRUE(fn_kiv_arrived(Value::null()).is_absent());
  auto halves = parse_event_id(Value::str_view(kExample, false));
  ASSERT_TRUE(halves.has_value());
  // The pair holds the high half first: 81985529216486895 is 0x0123456789ABCDEF.
  EXPECT_EQ(write_json_string(halves->first), "81985529216486895");
  EXPECT_EQ(write_json_string(halves->second), "4822678189205111");
  EXPECT_FALSE(parse_event_id(Value::inline_str("event-", false)).has_value());
}

TEST(EventIdTest, KivIdOfNumbers) {
  EXPECT_EQ(id_text(fn_kiv_id(Value::uint128(1))), "event-00000000000000000100000000000000");
  const u128 example = (u128(kExampleHalves.high) << 64) | kExampleHalves.low;
  Value t = fn_kiv_id(Value::uint128(example));
  EXPECT_EQ(t.as_str(), kExample);
  EXPECT_EQ(t.kind(), Kind::Str);
  EXPECT_FALSE(t.needs_escape());
  // Decimals: integral and not negative; the upper half then has at most 32 bits.
  EXPECT_EQ(id_text(fn_kiv_id(parse("5.0"))), id_text(fn_kiv_id(dec(5))));
  // 2^96 - 1 fills the low half and the lowest 32 bits of the high half. Those 32 bits are written
  // first, which is why the eight zeros stand in the middle of the digits.
  EXPECT_EQ(id_text(fn_kiv_id(parse("79228162514264337593543950335"))),  // 2^96 - 1
            "event-ffffffff00000000ffffffffffffffff");
  // None of these yields an absent result: the all-zero id text stands in for any of them.
  // Negative zero is among them, so a check of the numeric value against zero would not be enough;
  // the sign counts.
  const Value zero_cases[] = {parse("5.5"),
                              parse("-1"),
                              negative_zero(0),
                              negative_zero(1),
                              Value::str_view("5", false),
                              Value::null(),
                              Value::boolean(true),
                              Value::number_text_view("5"),
                              parse("[1]"),
                              parse("{}")};
  for (const Value& v : zero_cases) {
    // The call consumes its argument, and the failure message still needs v, hence the clone.
    Value z = fn_kiv_id(v.clone());
    EXPECT_EQ(z.as_str(), kZeroEventIdText) << write_json_string(v);
    // The fallback text is a string view, whereas a formatted id, as checked above, has kind Str.
    EXPECT_EQ(z.kind(), Kind::StrView);
    EXPECT_FALSE(z.needs_escape());
  }
}

TEST(EventIdTest, KivProperties) {
  // Names with a single leading '@' are dropped, and a doubled '@@' loses one: "@@level" becomes
  // "@level" and "@@" becomes "@". The plain "@":1 must go, or it would clash with the renamed
  // "@@":2.
  const std::string doc = R"({"@t":"2024","@mt":"m","@@level":"Warn","@":1,"Name":"ann",)"
                          R"("@@":2,"a long property name":{"x":[1]}})";
  Value owned = std::move(*parse_json_bytes(doc)).into_owned_tree();
  Value view_source = *parse_json_bytes(doc);
  // Elements of a braced list are const, so the loop goes through pointers to be able to move from
  // the values.
  for (Value* v : {&owned, &view_source}) {
    Value props = fn_kiv_properties(std::move(*v));
    ASSERT_EQ(props.kind(), Kind::Object);
    EXPECT_EQ(write_json_string(props),
              R"({"@":2,"@level":"Warn","Name":"ann","a long property name":{"x":[1]}})");
    for (const Member& m : props.as_members()) {
      // Just the renamed members, "@" and "@level", get here. Their names must be marked as
      // needing escape and must not be in borrowed form, whichever source they came from.
      if (m.name.as_str().starts_with('@')) {
        EXPECT_TRUE(m.name_needs_escape);
        EXPECT_NE(m.name.form(), ShortStr::Form::Borrowed);
      }
    }
  }
  // Anything without members to keep gives an empty object, not an absent value.
  Value others[] = {parse("{}"), parse("[1]"), Value::null(), Value::str_view("x", false)};
  for (Value& v : others) {
    Value props = fn_kiv_properties(std::move(v));
    EXPECT_EQ(props.kind(), Kind::Object);
    EXPECT_EQ(write_json_string(props), "{}");
  }
}

TEST(EventIdTest, CatalogueEntriesCallTheBodies) {
  // The event built-ins by name, through the call step the compiler builds.
  struct Call {
    std::string_view name;
    std::string_view arg;
    std::string_view expected;
  };
  const Call calls[] = {
      {"kiv_id", "1", "\"event-00000000000000000100000000000000\""},
      {"kiv_arrived", "\"event-89abcdef456701237766554433221100\"", "4822678189205111"},
      {"kiv_properties", R"({"@mt":"x","@@a":1,"b":2})", R"({"@a":1,"b":2})"},
      {"kiv_structuredmessage", R"({"@mt":"a {b}","b":true})",
       R"(["a ",{"name":"b","raw":"{b}","value":true}])"},
  };
  const auto catalogue = builtin_function_catalogue();
  ValueSlots slots;
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    const BuiltinFunction* entry = nullptr;
    // entry points into the catalogue, which therefore has to stay in scope until the call step is
    // made.
    for (const auto& f : catalogue) {
      if (f.name == c.name) entry = &f;
    }
    ASSERT_NE(entry, nullptr);
    // The call step below is given exactly one argument, so the arity is checked before it is
    // built.
    ASSERT_EQ(entry->arity, 1u);
    std::vector<EvalStep> args;
    // The parse result is a temporary, so the constant is made an owned tree before the step takes
    // it.
    args.push_back(constant_step(std::move(*parse_json_bytes(c.arg)).into_owned_tree()));
    EvalStep step = make_builtin_call_step(entry->implementation(), std::move(args));
    Value out = step.evaluate(slots);
    ASSERT_TRUE(out.is_present());
    EXPECT_EQ(write_json_string(out), c.expected);
  }
}

}  // namespace
}  // namespace oskel::value
