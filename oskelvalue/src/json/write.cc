#include "oskel/value/json/write.h"

#include <array>
#include <charconv>
#include <cstring>

#include "oskel/json/escape.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "oskel/std/string_room.h"
#include "oskel/value/value/utf8.h"

namespace oskel::value {

namespace {

// Copies n bytes with at most two loads and stores each for short texts (names, levels, small
// numbers), where a library call costs more than the copy; never reads outside the source.
inline void copy_bytes(char* d, const char* s, size_t n) {
  if (n >= 32) {
    std::memcpy(d, s, n);
  } else if (n >= 16) {
    char a[16];
    char b[16];
    std::memcpy(a, s, 16);
    std::memcpy(b, s + n - 16, 16);
    std::memcpy(d, a, 16);
    std::memcpy(d + n - 16, b, 16);
  } else if (n >= 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

// Appends to the caller's buffer through a raw cursor: room is made once per piece (a literal, a
// name with its quotation marks and colon, the digits of a number), then bytes are stored
// without further checks. The buffer's length is set back to what was written at the end.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), len_(out.size()) {}
  ~Sink() { out_.resize(len_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  char* room(size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void commit(size_t n) { len_ += n; }
  // What has been written so far, and where a byte of it lies (valid until the next `room`).
  size_t length() const { return len_; }
  char* at(size_t pos) { return out_.data() + pos; }
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(std::string_view s) {
    copy_bytes(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }

 private:
  // Lengthens the buffer without filling the new bytes (they are written before the length
  // is set back); the string's own capacity growth keeps reallocation amortised.
  [[gnu::noinline]] void grow(size_t n) {
    size_t want = len_ + n;
    size_t target = std::max(want, std::min(out_.capacity(), want + 4096));
    if (target < want + 64) target = want + 64;
    resize_unfilled(out_, target);
  }

  std::string& out_;
  size_t len_;
};

inline void write_quoted(std::string_view text, bool needs_escape, Sink& out) {
  if (!needs_escape) {
    char* d = out.room(text.size() + 2);
    d[0] = '"';
    copy_bytes(d + 1, text.data(), text.size());
    d[text.size() + 1] = '"';
    out.commit(text.size() + 2);
    return;
  }
  out.put('"');
  json::escape_json_into(text, out);
  out.put('"');
}

void write_decimal_into(const Decimal& d, Sink& out) {
  if (d.hi() == 0 && d.scale() == 0) {
    // The common case: an integer that fits 64 bits.
    char* p = out.room(21);
    char* start = p;
    if (d.negative()) *p++ = '-';
    p = std::to_chars(p, p + 20, d.lo()).ptr;
    out.commit(static_cast<size_t>(p - start));
    return;
  }
  if (d.hi() == 0 && d.scale() < 20) {
    // A fraction whose coefficient fits 64 bits, written as `Decimal::write_to` writes it: the
    // digits with the point placed `scale` from their end, after "0." and zeros when there are
    // no more digits than that.
    char digits[20];
    const auto nd = static_cast<size_t>(std::to_chars(digits, digits + 20, d.lo()).ptr - digits);
    const size_t s = d.scale();
    char* p = out.room(2 + s + nd + 1);
    size_t n = 0;
    if (d.negative()) p[n++] = '-';
    if (s < nd) {
      copy_bytes(p + n, digits, nd - s);
      n += nd - s;
      p[n++] = '.';
      copy_bytes(p + n, digits + nd - s, s);
      n += s;
    } else {
      p[n++] = '0';
      p[n++] = '.';
      for (size_t i = nd; i < s; ++i) p[n++] = '0';
      copy_bytes(p + n, digits, nd);
      n += nd;
    }
    out.commit(n);
    return;
  }
  char* p = out.room(Decimal::kMaxTextLength);
  out.commit(d.write_to(p));
}

void write_uint128_into(u128 v, Sink& out) {
  char* p = out.room(40);
  if ((v >> 64) == 0) {
    out.commit(static_cast<size_t>(std::to_chars(p, p + 40, static_cast<uint64_t>(v)).ptr - p));
    return;
  }
  out.commit(static_cast<size_t>(format_u128(v, p) - p));
}

void write_value(const Value& value, Sink& out);

void write_array(std::span<const Value> elements, Sink& out) {
  out.put('[');
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) out.put(',');
    write_value(elements[i], out);
  }
  out.put(']');
}

void write_object(std::span<const Member> members, Sink& out) {
  out.put('{');
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    std::string_view name = m.name.as_str();
    if (m.name_needs_escape) {
      if (i != 0) out.put(',');
      out.put('"');
      json::escape_json_into(name, out);
      out.put(std::string_view("\":", 2));
    } else {
      // Separator, quotation marks and colon in one piece with the name.
      char* d = out.room(name.size() + 4);
      size_t n = 0;
      if (i != 0) d[n++] = ',';
      d[n++] = '"';
      copy_bytes(d + n, name.data(), name.size());
      n += name.size();
      d[n++] = '"';
      d[n++] = ':';
      out.commit(n);
    }
    write_value(m.value, out);
  }
  out.put('}');
}

void write_value(const Value& value, Sink& out) {
  switch (value.kind()) {
    case Kind::Null: out.put(std::string_view("null", 4)); return;
    case Kind::Bool:
      out.put(value.as_bool() ? std::string_view("true", 4) : std::string_view("false", 5));
      return;
    case Kind::Decimal: write_decimal_into(value.as_decimal(), out); return;
    case Kind::NumberTextView:
    case Kind::NumberText: out.put(value.as_number_text()); return;
    case Kind::UInt128: write_uint128_into(value.as_uint128(), out); return;
    case Kind::StrView:
    case Kind::InlineStr:
    case Kind::Str: write_quoted(value.as_str(), value.needs_escape(), out); return;
    case Kind::ObjectView:
    case Kind::Object: write_object(value.as_members(), out); return;
    case Kind::ArrayView:
    case Kind::Array: write_array(value.as_elements(), out); return;
    case Kind::Absent: break;
  }
  panic("attempt to write an absent value as JSON");
}

}  // namespace

void escape_json_text(std::string_view text, std::string& out) {
  Sink sink(out);
  json::escape_json_into(text, sink);
}

void write_json_decimal(const Decimal& d, std::string& out) {
  Sink sink(out);
  write_decimal_into(d, sink);
}

void write_json_uint128(u128 v, std::string& out) {
  Sink sink(out);
  write_uint128_into(v, sink);
}

void write_json_array_value(std::span<const Value> elements, std::string& out) {
  Sink sink(out);
  write_array(elements, sink);
}

void write_json_object_value(std::span<const Member> members, std::string& out) {
  Sink sink(out);
  write_object(members, sink);
}

void write_json_value(const Value& value, std::string& out) {
  Sink sink(out);
  write_value(value, sink);
}

void write_json_framed_columns(std::span<const Value> values, uint8_t absent_mark,
                               uint8_t text_mark, std::string& out) {
  Sink sink(out);
  for (const Value& v : values) {
    if (v.is_absent()) {
      sink.put(static_cast<char>(absent_mark));
      continue;
    }
    char* head = sink.room(5);
    head[0] = static_cast<char>(text_mark);
    sink.commit(5);
    const size_t start = sink.length();
    write_value(v, sink);
    const size_t len = sink.length() - start;
    if (len > UINT32_MAX) panic("JSON column text does not fit a data-frame row");
    store_u32_le(sink.at(start - 4), static_cast<uint32_t>(len));
  }
}

std::string write_json_string(const Value& value) {
  std::string out;
  write_json_value(value, out);
  if (!is_valid_utf8(out)) panic("JSON is always valid UTF8");
  return out;
}

}  // namespace oskel::value
