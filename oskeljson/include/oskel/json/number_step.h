#pragma once

// The number step shared by the grammar walkers: the scanning check (grammar.h), the reading of
// document values (oskel/value/json/read_complete.h) and the typed pull reader (pull_reader.h).
// Each meets a number token where a value begins, reads it with this one step, and takes from
// the token what it needs: the scanning check whether it had an exponent, the document reader
// its value form (decimal, unsigned integer or text), the pull reader its integer magnitude or
// its nearest double.

#include <cstdint>
#include <optional>
#include <string_view>

#include "oskel/json/grammar_steps.h"

namespace oskel::json {

// True for the bytes that begin a number token: a minus sign or a digit.
constexpr bool is_json_number_start(uint8_t b) { return b == '-' || (b >= '0' && b <= '9'); }

// A number token read by the strict grammar: an optional minus sign, an integer part without
// leading zeros, an optional fraction, an optional exponent.
struct JsonNumberToken {
  grammar::NumberShape shape;

  std::string_view text() const { return shape.text; }
  bool negative() const { return shape.negative; }
  bool has_exponent() const { return shape.has_exponent; }
  // Without fraction and exponent.
  bool is_integer() const { return shape.frac_begin == shape.frac_end && !shape.has_exponent; }

  // The value form of a document value: a decimal when the digits fit (after applying the
  // exponent), else an unsigned integer when the token is all digits and fits 128 bits, else the
  // token's text.
  JsonNumber classify() const { return grammar::convert_number(shape); }
  // The magnitude of an integer token (the sign aside); none for another token or a magnitude
  // of 2^128 or more.
  std::optional<u128> integer_magnitude() const;
  // The double nearest to the token's value; none when the value lies beyond the double range.
  std::optional<double> nearest_double() const;
};

namespace grammar {
// The number step: the token that starts at p (end of input gives `End`, a byte that starts no
// number or breaks the grammar `Unexpected`) and the position behind it.
const uint8_t* number_step(const uint8_t* p, const uint8_t* e, JsonNumberToken& out, Err& err);
}  // namespace grammar

struct JsonNumberStep {
  JsonNumberToken token;
  std::string_view rest;
};
// The number step over a text: the token at its start and the rest behind it.
JsonResult<JsonNumberStep> json_number_step(std::string_view in);

}  // namespace oskel::json
