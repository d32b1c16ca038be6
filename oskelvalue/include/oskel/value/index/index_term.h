#pragma once

// Index terms: the short byte strings an index stores for the value of its indexed expression.
// The same function runs when an index set is built and when a lookup is planned, so a term
// written at build time is found again at query time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oskel/value/value/value.h"

namespace oskel::value {

enum class IndexEncoding : uint8_t {
  Boolean = 0,         // "boolean": booleans -> 1 byte (1 true, 0 false)
  True = 1,            // "true": the boolean true -> the byte 1
  NzHex32Murmur3 = 2,  // "nzhex32murmur3": 1-32 hex digits, non-zero -> 4 bytes big-endian hash
  Murmur3 = 3,         // "murmur3": every value -> 4 bytes little-endian hash of its stream
};

std::optional<IndexEncoding> index_encoding_from_name(std::string_view name);
std::optional<IndexEncoding> index_encoding_from_byte(uint8_t byte);
std::string_view index_encoding_name(IndexEncoding encoding);

// The term of a value under an encoding, or none when the value is not indexed by it.
std::optional<std::string> index_term_for_value(IndexEncoding encoding, const Value& value);

}  // namespace oskel::value
