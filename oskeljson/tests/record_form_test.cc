// One description per record: the writer's member order (its own or the caller's), members left
// out when empty, and the readers' object form (any order, unknown members passed over, repeated
// and missing ones refused) and array forms, each with its own messages and positions.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/json/record_form.h"

namespace oskel::json {
namespace {

// The three members differ in what they allow: x is wide in memory but capped by its codec, label
// may be empty but not absent, and weight may be missing altogether.
struct Point {
  std::uint64_t x = 0;
  std::string label;
  std::optional<std::uint64_t> weight;
  friend bool operator==(const Point&, const Point&) = default;
};

// Min matters to the kElements form, which passes 2: `[2,"p"]` then reads with weight left empty,
// while `[2]` is refused. The other forms keep the default, the largest size_t.
template <RecordArrays Arrays, std::size_t Min = ~std::size_t{0}>
constexpr auto point_form() {
  // The order of the fields is both the default writing order and the meaning of each array
  // position, so moving one changes what `[2,"p",4]` reads as. The limit of 255 belongs to the
  // codec, which is why 256 is refused although x could hold it.
  return record_form(
      "struct Point", RecordReading{Arrays, Min},
      field("x", &Point::x, UnsignedCodec<std::uint64_t>{"u8", 255}),
      field("label", &Point::label, StringCodec{}),
      field("weight", &Point::weight, OptionalCodec<U64Codec>{}).omitted_when_empty());
}

// A record of one field, whose short array names one element.
struct Single {
  bool on = false;
};
constexpr auto kSingleForm = record_form("struct Single", RecordReading{RecordArrays::kSequence},
                                         field("on", &Single::on, BoolCodec{}));

// Folds both outcomes into one string, the error message or the record written back, so a table
// row needs a single expected value. Writing back also normalises: members given as weight, label,
// x come out in field order, and a null weight disappears.
template <class Form>
std::string answer(const Form& form, std::string_view text) {
  Point p;
  auto read = read_whole_record(text, form, p);
  if (!read) return read.error().message();
  std::string out;
  write_record(out, p, form);
  return out;
}

TEST(RecordForm, WritesMembersInFieldOrderOrTheCallersAndLeavesOutEmptyOnes) {
  constexpr auto form = point_form<RecordArrays::kNone>();
  std::string out;
  write_record(out, Point{7, "a\"b", 3}, form);
  EXPECT_EQ(out, R"({"x":7,"label":"a\"b","weight":3})");
  out.clear();
  // The empty label is still written, because only weight is marked as omitted when empty.
  write_record(out, Point{7, "", std::nullopt}, form);
  EXPECT_EQ(out, R"({"x":7,"label":""})");
  out.clear();
  // The array holds field indexes in output order: 2, 0, 1 gives weight, x, label.
  write_record(out, Point{7, "c", 1}, form, std::array<std::uint8_t, 3>{2, 0, 1});
  EXPECT_EQ(out, R"({"weight":1,"x":7,"label":"c"})");
}

TEST(RecordForm, ReadersAnswerEachFormWithItsOwnMessages) {
  constexpr auto object = point_form<RecordArrays::kNone>();
  constexpr auto elements = point_form<RecordArrays::kElements, 2>();
  constexpr auto sequence = point_form<RecordArrays::kSequence>();
  constexpr auto tail = point_form<RecordArrays::kSequenceOptionalTail>();
  struct Case {
    int form;  // 0 object, 1 elements, 2 sequence, 3 sequence with an optional tail
    std::string_view text;
    std::string_view want;
  };
  // Columns count from 1. A wrong value is reported where it starts (column 6 in `{"x":256`), a
  // missing field or short array at the closing bracket, and a surplus element at that element, as
  // trailing characters.
  const Case cases[] = {
      {0, R"({"weight":null,"zz":[1,{}],"label":"p","x":2})", R"({"x":2,"label":"p"})"},
      {0, R"({"x":2})", "missing field `label` at line 1 column 7"},
      {0, R"({"x":2,"label":"p","x":3})", "duplicate field `x` at line 1 column 24"},
      {0, R"({"x":256,"label":"p"})",
       "invalid value: integer `256`, expected u8 at line 1 column 6"},
      {0, R"({"x":"2","label":"p"})",
       R"(invalid type: string "2", expected u8 at line 1 column 6)"},
      {0, R"([2,"p"])", "invalid type: sequence, expected struct Point at line 1 column 1"},
      {0, R"({"x":2,"label":"p"} 1)", "trailing characters at line 1 column 21"},
      {1, R"([2,"p",4])", R"({"x":2,"label":"p","weight":4})"},
      {1, R"([2,"p"])", R"({"x":2,"label":"p"})"},
      {1, R"([2])", "invalid length 1, expected struct Point with 3 elements at line 1 column 3"},
      {1, R"([2,"p",4,5])", "trailing characters at line 1 column 10"},
      {2, R"([2,"p",null])", R"({"x":2,"label":"p"})"},
      {2, R"([2,"p"])",
       "invalid length 2, expected struct Point with 3 elements at line 1 column 7"},
      {3, R"([2,"p"])", R"({"x":2,"label":"p"})"},
      {3, R"([2])", "invalid length 1, expected struct Point with 3 elements at line 1 column 3"},
      {3, R"([2,"p",1,0])", "trailing characters at line 1 column 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    switch (c.form) {
      case 0: EXPECT_EQ(answer(object, c.text), c.want); break;
      case 1: EXPECT_EQ(answer(elements, c.text), c.want); break;
      case 2: EXPECT_EQ(answer(sequence, c.text), c.want); break;
      default: EXPECT_EQ(answer(tail, c.text), c.want); break;
    }
  }
  Single s;
  auto one = read_whole_record("[]", kSingleForm, s);
  // Must stop the test if the read succeeded, since the next check asks for its error.
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(),
            "invalid length 0, expected struct Single with 1 element at line 1 column 2");
}

}  // namespace
}  // namespace oskel::json
