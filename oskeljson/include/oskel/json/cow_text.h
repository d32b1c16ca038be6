#pragma once

// Text that is either borrowed (a view of some input) or owned. It starts borrowed and becomes
// owned on the first change, so readers that find nothing to rewrite allocate nothing.

#include <string>
#include <string_view>
#include <utility>

#include "oskel/std/utf8_encode.h"

namespace oskel::json {

class CowText {
 public:
  CowText() = default;
  explicit CowText(std::string_view borrowed) : view_(borrowed) {}
  explicit CowText(std::string owned) : owned_(std::move(owned)), is_owned_(true) {}

  bool is_owned() const { return is_owned_; }
  std::string_view view() const { return is_owned_ ? std::string_view(owned_) : view_; }
  // The owned buffer; only meaningful when is_owned().
  std::string& owned() { return owned_; }
  // Takes the text as an owned string (copying a borrowed one).
  std::string take() && { return is_owned_ ? std::move(owned_) : std::string(view_); }

  void push_str(std::string_view s) {
    make_owned();
    owned_.append(s);
  }

  // Appends a Unicode scalar value as UTF-8 (1 to 4 bytes).
  void push_char(char32_t c) {
    make_owned();
    append_utf8(owned_, c);
  }

  static void append_utf8(std::string& out, char32_t c) { oskel::append_utf8(out, c); }

 private:
  void make_owned() {
    if (!is_owned_) {
      owned_.assign(view_);
      is_owned_ = true;
    }
  }

  std::string_view view_;
  std::string owned_;
  bool is_owned_ = false;
};

}  // namespace oskel::json
