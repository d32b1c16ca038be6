#include "oskel/bytes/persistent/serial_value.h"

namespace oskel::bytes {

SerialValue SerialValue::as_map() const {
  const auto* r = std::get_if<std::shared_ptr<const SerialRecord>>(&v);
  if (!r) return *this;
  SerialMap m;
  for (const auto& [name, value] : (*r)->fields) m.emplace_back(SerialValue(name), value);
  return m;
}

SerialValue SerialValue::as_seq() const {
  const auto* r = std::get_if<std::shared_ptr<const SerialRecord>>(&v);
  if (!r) return *this;
  SerialSeq s;
  for (const auto& [name, value] : (*r)->fields) s.push_back(value);
  return s;
}

std::string SerialValue::unexpected() const {
  switch (v.index()) {
    case 0: return "unit value";
    case 1: return std::string("boolean `") + (std::get<bool>(v) ? "true" : "false") + "`";
    case 2: return "integer `" + std::to_string(std::get<std::uint64_t>(v)) + "`";
    case 3: return "string \"" + std::get<std::string>(v) + "\"";
    case 4: return "sequence";
    default: return "map";
  }
}

Result<std::vector<SerialValue>> read_record(const SerialValue& value, std::string_view expecting,
                                             std::span<const std::string_view> fields) {
  std::vector<SerialValue> out(fields.size());
  if (std::holds_alternative<std::shared_ptr<const SerialRecord>>(value.v))
    return read_record(value.as_map(), expecting, fields);
  if (const auto* seq = std::get_if<SerialSeq>(&value.v)) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= seq->size()) {
        std::string exp = std::string(expecting) + " with " + std::to_string(fields.size()) +
                          (fields.size() == 1 ? " element" : " elements");
        return fail(SerialError::invalid_length(i, exp));
      }
      out[i] = (*seq)[i];
    }
    return out;
  }
  if (const auto* map = std::get_if<SerialMap>(&value.v)) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [k, val] : *map) {
      const auto* name = std::get_if<std::string>(&k.v);
      if (!name) continue;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (*name != fields[i]) continue;
        if (seen[i]) return fail(SerialError::duplicate_field(fields[i]));
        seen[i] = true;
        out[i] = val;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i]) return fail(SerialError::missing_field(fields[i]));
    return out;
  }
  return fail(SerialError::invalid_type(value, expecting));
}

Result<std::uint64_t> read_u64(const SerialValue& value) {
  if (const auto* n = std::get_if<std::uint64_t>(&value.v)) return *n;
  return fail(SerialError::invalid_type(value, "u64"));
}

Result<std::uint32_t> read_u32(const SerialValue& value) {
  if (const auto* n = std::get_if<std::uint64_t>(&value.v)) {
    if (*n <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(*n);
    return fail(SerialError::invalid_u32(*n));
  }
  return fail(SerialError::invalid_type(value, "u32"));
}

Result<bool> read_bool(const SerialValue& value) {
  if (const auto* b = std::get_if<bool>(&value.v)) return *b;
  return fail(SerialError::invalid_type(value, "a boolean"));
}

}  // namespace oskel::bytes
