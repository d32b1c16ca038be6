#pragma once

// The diagnostic text of the replication records: `Name { field: value, ... }`, numbers and ids
// in decimal, optional values as `Some(..)` or `None`, enumerations by their variant name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oskel/bytes/store/file_id.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// "Stream", "Series", "Docs".
inline std::string_view schema_variant_text(Schema schema) {
  switch (schema) {
    case Schema::Stream: return "Stream";
    case Schema::Series: return "Series";
    case Schema::Docs: return "Docs";
  }
  return "Unknown";
}

// "TickRange { start: 1000, tick_interval: 60 }".
inline std::string tick_range_text(const TickRange& tick) {
  std::string out = "TickRange { start: ";
  append_u128(out, tick.start);
  out += ", tick_interval: ";
  append_u128(out, tick.tick_interval);
  out += " }";
  return out;
}

class RecordText {
 public:
  explicit RecordText(std::string_view name) : out_(name) { out_ += " { "; }

  void field(std::string_view name, std::string_view value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
  }
  void number(std::string_view name, u128 value) {
    std::string v;
    append_u128(v, value);
    field(name, v);
  }
  void id(std::string_view name, const FileId& id) { number(name, id.to_u128()); }
  void optional(std::string_view name, const std::optional<std::uint64_t>& value) {
    field(name, value ? "Some(" + std::to_string(*value) + ")" : std::string("None"));
  }
  std::string finish() && {
    out_ += " }";
    return std::move(out_);
  }
  std::string finish() & { return std::move(*this).finish(); }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace oskel::bytes
