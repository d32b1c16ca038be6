#pragma once

// A small self-describing value tree through which builder states are handed between workers:
// records are written with their names and named fields; a reader accepts a record either as a map
// keyed by field name or as a sequence of its fields in declaration order. The carrier format of
// the tree (how it travels) is the caller's.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

// Its errors are all of decoding: the stored bytes do not hold the record they should.
inline constexpr ErrorDomain kSerialDomain{"serial", ErrorCategory::kCorruption};

struct SerialValue;
using SerialSeq = std::vector<SerialValue>;
// A map; keys are values (records written as maps have string keys).
using SerialMap = std::vector<std::pair<SerialValue, SerialValue>>;

struct SerialRecord {
  std::string name;
  std::vector<std::pair<std::string, SerialValue>> fields;
};

struct SerialValue {
  std::variant<std::monostate, bool, std::uint64_t, std::string, SerialSeq, SerialMap,
               std::shared_ptr<const SerialRecord>>
      v;

  SerialValue() = default;
  SerialValue(bool b) : v(b) {}
  SerialValue(std::uint64_t n) : v(n) {}
  SerialValue(std::string s) : v(std::move(s)) {}
  SerialValue(SerialSeq s) : v(std::move(s)) {}
  SerialValue(SerialMap m) : v(std::move(m)) {}
  SerialValue(SerialRecord r) : v(std::make_shared<const SerialRecord>(std::move(r))) {}

  // As a reader sees it: a record's fields as a map keyed by name.
  SerialValue as_map() const;
  // A record's fields as a sequence.
  SerialValue as_seq() const;

  // How an unexpected value is named in an invalid-type error: "boolean `true`", "integer `5`",
  // "string \"x\"", "sequence", "map", "unit value".
  std::string unexpected() const;
};

// The serialisation layer's errors, declared from their table (see oskel/std/error_table.h). The
// codes are the ones the layer has always given, from 1: code 0 is given to nothing.
class SerialError : public TableError<SerialError> {
 public:
  enum class Kind : int {
    Unassigned,
    InvalidLength,
    InvalidType,
    MissingField,
    DuplicateField,
    InvalidU32,
    InvalidBitVector,
  };
  static constexpr const ErrorDomain& kDomain = kSerialDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Unassigned", ""},
      {"InvalidLength", "invalid length {len}, expected {expected}", {"len", "expected"}},
      {"InvalidType",
       "invalid type: {unexpected}, expected {expected}",
       {"unexpected", "expected"}},
      {"MissingField", "missing field `{field}`", {"field"}},
      {"DuplicateField", "duplicate field `{field}`", {"field"}},
      {"InvalidU32", "invalid value: integer `{value}`, expected u32", {"value"}},
      {"InvalidBitVector",
       "invalid value: {nbits} bits in {words} words, expected a valid bit vector",
       {"nbits", "words"}},
  };
  static Error invalid_length(std::uint64_t len, std::string_view expected) {
    return SerialError(Kind::InvalidLength, {len, expected}).to_error();
  }
  // `got` named as `SerialValue::unexpected` names it.
  static Error invalid_type(const SerialValue& got, std::string_view expected) {
    return SerialError(Kind::InvalidType, {got.unexpected(), expected}).to_error();
  }
  static Error missing_field(std::string_view field) {
    return SerialError(Kind::MissingField, {field}).to_error();
  }
  static Error duplicate_field(std::string_view field) {
    return SerialError(Kind::DuplicateField, {field}).to_error();
  }
  static Error invalid_u32(std::uint64_t value) {
    return SerialError(Kind::InvalidU32, {value}).to_error();
  }
  // A bit vector of `nbits` bits stored in `words` 32-bit words that cannot hold them.
  static Error invalid_bit_vector(std::uint64_t nbits, std::uint64_t words) {
    return SerialError(Kind::InvalidBitVector, {nbits, words}).to_error();
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// Reads a record of the given field names from either shape; `out[i]` receives field i.
// `expecting` is e.g. "struct HitMapBuilder"; a short sequence reports
// "{expecting} with N element(s)".
Result<std::vector<SerialValue>> read_record(const SerialValue& value, std::string_view expecting,
                                             std::span<const std::string_view> fields);

Result<std::uint64_t> read_u64(const SerialValue& value);
Result<std::uint32_t> read_u32(const SerialValue& value);
Result<bool> read_bool(const SerialValue& value);

}  // namespace oskel::bytes
