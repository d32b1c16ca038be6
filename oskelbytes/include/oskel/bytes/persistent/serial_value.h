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

// The serialisation layer's errors (domain kSerialDomain).
Error serial_invalid_length(std::size_t len, std::string_view expected);
Error serial_invalid_type(const SerialValue& got, std::string_view expected);
Error serial_missing_field(std::string_view field);
Error serial_duplicate_field(std::string_view field);

// Reads a record of the given field names from either shape; `out[i]` receives field i.
// `expecting` is e.g. "struct HitMapBuilder"; a short sequence reports
// "{expecting} with N element(s)".
Result<std::vector<SerialValue>> read_record(const SerialValue& value, std::string_view expecting,
                                             std::span<const std::string_view> fields);

Result<std::uint64_t> read_u64(const SerialValue& value);
Result<std::uint32_t> read_u32(const SerialValue& value);
Result<bool> read_bool(const SerialValue& value);

}  // namespace oskel::bytes
