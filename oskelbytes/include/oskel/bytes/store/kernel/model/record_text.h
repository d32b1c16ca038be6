#pragma once

// The diagnostic text of the kernel's records: `Name { field: value, ... }`, numbers and ids in
// decimal, paths quoted, optional values as `Some(..)` or `None`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

class RecordText {
 public:
  explicit RecordText(std::string_view name) : out_(name) { out_ += " { "; }

  RecordText& field(std::string_view name, std::string_view value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  RecordText& number(std::string_view name, u128 value) { return field(name, format_u128(value)); }
  RecordText& id(std::string_view name, const FileId& id) { return number(name, id.to_u128()); }
  RecordText& path(std::string_view name, const std::filesystem::path& p) {
    return field(name, "\"" + p.string() + "\"");
  }
  template <class T>
  RecordText& optional(std::string_view name, const std::optional<T>& value) {
    return field(name, value ? "Some(" + format_u128(*value) + ")" : std::string("None"));
  }
  std::string finish() {
    out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace oskel::bytes
