#pragma once

// The members of one JSON object, written in the order they are given: the brace opens with the
// writer and closes when it goes, `key` writes the separator and `"name":`, and the caller then
// writes the value. Names are plain ASCII written as they are (record field names, never data).

#include <string>
#include <string_view>

namespace oskel::json {

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// `{"Name":` ... `}`: the object of one tagged variant (pull_reader.h); the caller writes the
// payload while the writer lives.
class VariantWriter {
 public:
  VariantWriter(std::string& out, std::string_view name) : out_(out) {
    out_ += "{\"";
    out_ += name;
    out_ += "\":";
  }
  ~VariantWriter() { out_ += '}'; }
  VariantWriter(const VariantWriter&) = delete;
  VariantWriter& operator=(const VariantWriter&) = delete;

 private:
  std::string& out_;
};

}  // namespace oskel::json
