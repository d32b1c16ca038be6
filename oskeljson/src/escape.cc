#include "oskel/json/escape.h"

#include "oskel/std/string_room.h"

namespace oskel::json {
namespace {

// The escaper's writer over a plain string: room is made by growing the string, whose length is
// set back to what was written when the writer goes.
class StringOut {
 public:
  explicit StringOut(std::string& s) : s_(s), len_(s.size()) {}
  ~StringOut() { s_.resize(len_); }
  StringOut(const StringOut&) = delete;
  StringOut& operator=(const StringOut&) = delete;

  char* room(size_t n) {
    if (s_.size() - len_ < n) {
      resize_unfilled(s_, len_ + n);
    }
    return s_.data() + len_;
  }
  void commit(size_t n) { len_ += n; }
  void put(std::string_view t) {
    if (t.empty()) return;
    std::memcpy(room(t.size()), t.data(), t.size());
    len_ += t.size();
  }

 private:
  std::string& s_;
  size_t len_;
};

}  // namespace

void escape_json(std::string_view text, std::string& out) {
  StringOut w(out);
  escape_json_into(text, w);
}

void append_json_string(std::string_view text, std::string& out) {
  StringOut w(out);
  // Room for the usual string, which needs no escape, in one piece.
  char* d = w.room(text.size() + 2);
  d[0] = '"';
  w.commit(1);
  escape_json_into(text, w);
  w.put(std::string_view("\"", 1));
}

}  // namespace oskel::json
