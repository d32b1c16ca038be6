#pragma once

// The grammar steps at the pointer level, for the readers built on them (the scanning form in
// this library, the value-building form with the document values). Each step reads from p up to
// e and returns the position behind what it consumed, or null with `err` set.

#include <cstdint>
#include <string_view>

#include "oskel/json/grammar.h"

namespace oskel::json::grammar {

using Err = JsonGrammarError;

inline const uint8_t* skip_ws(const uint8_t* p, const uint8_t* e) {
  while (p < e && is_json_whitespace(*p)) ++p;
  return p;
}

inline const uint8_t* scan_ws(JsonScanRecord& rec, const uint8_t* p, const uint8_t* e) {
  const uint8_t* q = skip_ws(p, e);
  if (q != p) rec.whitespace = 1;
  return q;
}

const uint8_t* scan_literal(const uint8_t* p, const uint8_t* e, const char* lit4, Err& err);
bool hex4(const uint8_t* p, uint16_t& out, Err& err);
const uint8_t* parse_escape(const uint8_t* p, const uint8_t* e, char32_t& out, Err& err);
const uint8_t* skip_string(const uint8_t* p, const uint8_t* e, Err& err);
const uint8_t* parse_string(const uint8_t* p, const uint8_t* e, CowText& out, Err& err);

// The syntax of a number token and where its parts are.
struct NumberShape {
  bool negative = false;
  const uint8_t* int_begin = nullptr;
  const uint8_t* int_end = nullptr;
  const uint8_t* frac_begin = nullptr;
  const uint8_t* frac_end = nullptr;
  bool has_exponent = false;
  bool exponent_overflow = false;  // the exponent does not fit `exponent`
  bool exponent_negative = false;  // its sign, kept when it overflows
  int8_t exponent = 0;             // 0 when it overflows
  std::string_view text;
};
const uint8_t* number_syntax(const uint8_t* p, const uint8_t* e, NumberShape& shape, Err& err);
JsonNumber convert_number(const NumberShape& shape);

const uint8_t* scan_number(JsonScanRecord& rec, const uint8_t* p, const uint8_t* e, Err& err);
const uint8_t* scan_value(JsonScanRecord& rec, const uint8_t* p, const uint8_t* e, uint32_t depth,
                          Err& err);
const uint8_t* scan_array(JsonScanRecord& rec, const uint8_t* p, const uint8_t* e, uint32_t depth,
                          Err& err);
const uint8_t* scan_object(JsonScanRecord& rec, const uint8_t* p, const uint8_t* e, uint32_t depth,
                           Err& err);

}  // namespace oskel::json::grammar
