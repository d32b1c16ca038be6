#pragma once

// The quick acceptance test in front of the ingestion check (validate.h).
//
// Nearly every document offered for storage is already a compact, well-formed object. This test
// walks such a document once, without recursion, allocation or error values, and answers true
// only when the full check would certainly accept it. Whenever it meets anything unusual
// (whitespace, an exponent, a malformation, deep nesting, a string it cannot vouch for) it answers
// false and the full check runs, which alone decides and words the refusal. So the test can only
// make acceptance faster; it never changes an outcome.
//
// Strings are searched for their closing quotation mark by blocks of bytes: 32 at a time with
// AVX2, 16 at a time with SSE2 (every x86-64 processor), or byte by byte. All three give the same
// answer for every text.

#include <string_view>

namespace oskel::json {

enum class JsonCompactCheckPath : unsigned char {
  Auto,   // AVX2 when enabled (cpu.h), else SSE2
  Bytes,  // byte by byte
  Sse2,   // 16-byte blocks
  Avx2,   // 32-byte blocks; SSE2 when AVX2 is not enabled
};

// True only when `document` is valid UTF-8 and one compact JSON object (no whitespace outside
// strings, no exponents, nesting well inside the depth limit) that the full check accepts.
bool json_compact_object_certainly_valid(std::string_view document,
                                         JsonCompactCheckPath path = JsonCompactCheckPath::Auto);

}  // namespace oskel::json
