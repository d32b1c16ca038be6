#pragma once

// One description per record gives both directions of its JSON form: the list of its fields,
// each a member name, how to reach the value in the record, and the codec that writes and reads
// that value. The writer puts the members in list order (or in an order of the caller's), compact;
// the reader takes them by name through read_record_fields (object_fields.h), so that a repeated,
// a missing and an unknown member mean the same for every record. An older form of a record is a
// second description over the same record.
//
// A codec is a value with
//   void write(std::string& out, const T& v) const;
//   JsonReadResult<void> read(JsonPullReader& r, T& v) const;
// for the type T its field reaches. The basic ones are here; a form's own value shapes (ids,
// ranges, nested records) are codecs of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "oskel/json/escape.h"
#include "oskel/json/object_fields.h"
#include "oskel/json/object_writer.h"
#include "oskel/json/pull_reader.h"
#include "oskel/std/u128.h"

namespace oskel::json {

// The member `ptr` of a record.
template <class Ptr>
struct MemberAccess {
  Ptr ptr;
  template <class Rec>
  constexpr auto& operator()(Rec& rec) const {
    return rec.*ptr;
  }
};

template <class Access, class Codec>
struct FieldForm {
  std::string_view name;
  Access access;
  Codec codec;
  // The object form may leave it out (the record's value stays).
  bool may_be_missing = false;
  // Written only when it holds a value (an optional).
  bool omit_when_empty = false;

  // The field as one the object form may leave out.
  constexpr FieldForm optional() const {
    FieldForm f = *this;
    f.may_be_missing = true;
    return f;
  }
  // The field as one written only when it holds a value, and so also one that may be missing.
  constexpr FieldForm omitted_when_empty() const {
    FieldForm f = optional();
    f.omit_when_empty = true;
    return f;
  }
};

// A field reached through a member pointer, or through `access(rec)` giving a reference.
template <class Rec, class T, class Codec>
constexpr FieldForm<MemberAccess<T Rec::*>, Codec> field(std::string_view name, T Rec::*member,
                                                         Codec codec) {
  return {name, {member}, codec};
}
template <class Access, class Codec>
constexpr FieldForm<Access, Codec> field_at(std::string_view name, Access access, Codec codec) {
  return {name, access, codec};
}

template <class... Fields>
struct RecordForm {
  static constexpr std::size_t kSize = sizeof...(Fields);
  // How the record is named in messages ("struct IngestBufSnapshot").
  std::string_view expected;
  RecordReading reading;
  std::tuple<Fields...> fields;

  constexpr std::array<std::string_view, kSize> names() const {
    return std::apply(
        [](const auto&... f) { return std::array<std::string_view, kSize>{f.name...}; }, fields);
  }
};

template <class... Fields>
constexpr RecordForm<Fields...> record_form(std::string_view expected, RecordReading reading,
                                            Fields... fields) {
  return {expected, reading, std::tuple<Fields...>(fields...)};
}
template <class... Fields>
constexpr RecordForm<Fields...> record_form(std::string_view expected, Fields... fields) {
  return record_form(expected, RecordReading{}, fields...);
}

// Calls f(field) for field `index` of `form`.
template <class Form, class F>
void visit_field(const Form& form, std::size_t index, F&& f) {
  std::size_t i = 0;
  std::apply([&](const auto&... fs) { ((i++ == index ? (f(fs), true) : false) || ...); },
             form.fields);
}

// ---- writing -------------------------------------------------------------------------------------

template <class Field, class Rec>
void write_field(ObjectWriter& w, const Field& f, const Rec& rec) {
  const auto& value = f.access(rec);
  if constexpr (requires { value.has_value(); }) {
    if (f.omit_when_empty && !value.has_value()) return;
  }
  f.codec.write(w.key(f.name), value);
}

// The record's object, its members in field order.
template <class Form, class Rec>
void write_record(std::string& out, const Rec& rec, const Form& form) {
  ObjectWriter w(out);
  std::apply([&](const auto&... fs) { (write_field(w, fs, rec), ...); }, form.fields);
}

// The record's object, its members in the order of the field indexes `order`.
template <class Form, class Rec, std::size_t N>
void write_record(std::string& out, const Rec& rec, const Form& form,
                  const std::array<std::uint8_t, N>& order) {
  static_assert(N == Form::kSize);
  ObjectWriter w(out);
  for (std::uint8_t index : order) {
    visit_field(form, index, [&](const auto& f) { write_field(w, f, rec); });
  }
}

// ---- reading -------------------------------------------------------------------------------------

// Reads the record at the cursor into `rec` (fields that do not come keep their values);
// `expected` names the record in messages.
template <class Form, class Rec>
JsonReadResult<void> read_record(JsonPullReader& r, const Form& form, Rec& rec,
                                 std::string_view expected) {
  const auto names = form.names();
  return read_record_fields(
      r, expected, names,
      [&](std::size_t i) {
        JsonReadResult<void> read;
        visit_field(form, i, [&](const auto& f) { read = f.codec.read(r, f.access(rec)); });
        return read;
      },
      [&](std::size_t i) {
        bool optional = false;
        visit_field(form, i, [&](const auto& f) { optional = f.may_be_missing; });
        return optional;
      },
      form.reading);
}
template <class Form, class Rec>
JsonReadResult<void> read_record(JsonPullReader& r, const Form& form, Rec& rec) {
  return read_record(r, form, rec, form.expected);
}

// A whole text holding one record and nothing after it but whitespace.
template <class Form, class Rec>
JsonReadResult<void> read_whole_record(std::string_view text, const Form& form, Rec& rec,
                                       JsonPullOptions options = {}) {
  JsonPullReader r(text, options);
  if (auto read = read_record(r, form, rec); !read) return read;
  return r.expect_end();
}

// ---- basic codecs --------------------------------------------------------------------------------

// An unsigned integer of at most `max`: a larger one fails with "invalid value: integer `{n}`,
// expected {expected}" where the reading started.
template <class T>
struct UnsignedCodec {
  std::string_view expected = "u64";
  std::uint64_t max = ~std::uint64_t{0};
  void write(std::string& out, const T& v) const { out += std::to_string(v); }
  JsonReadResult<void> read(JsonPullReader& r, T& v) const {
    const std::size_t at = r.offset();
    auto n = r.expect_u64(expected);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n > max) {
      return std::unexpected(r.error_at(at, JsonReadErrorKind::InvalidValue,
                                        "invalid value: integer `" + std::to_string(*n) +
                                            "`, expected " + std::string(expected)));
    }
    v = static_cast<T>(*n);
    return {};
  }
};
using U64Codec = UnsignedCodec<std::uint64_t>;

struct U128Codec {
  std::string_view expected = "u128";
  void write(std::string& out, const u128& v) const { append_u128(out, v); }
  JsonReadResult<void> read(JsonPullReader& r, u128& v) const {
    auto n = r.expect_u128(expected);
    if (!n) return std::unexpected(std::move(n.error()));
    v = *n;
    return {};
  }
};

struct StringCodec {
  std::string_view expected = "a string";
  void write(std::string& out, std::string_view v) const { append_json_string(v, out); }
  JsonReadResult<void> read(JsonPullReader& r, std::string& v) const {
    auto s = r.expect_string(expected);
    if (!s) return std::unexpected(std::move(s.error()));
    v = std::move(*s);
    return {};
  }
};

struct BoolCodec {
  std::string_view expected = "a boolean";
  void write(std::string& out, bool v) const { out += v ? "true" : "false"; }
  JsonReadResult<void> read(JsonPullReader& r, bool& v) const {
    auto b = r.expect_bool(expected);
    if (!b) return std::unexpected(std::move(b.error()));
    v = *b;
    return {};
  }
};

// An optional value: `null` (read with "option" as its expectation) or the inner codec's value.
template <class Inner>
struct OptionalCodec {
  Inner inner{};
  template <class T>
  void write(std::string& out, const std::optional<T>& v) const {
    if (v) {
      inner.write(out, *v);
    } else {
      out += "null";
    }
  }
  template <class T>
  JsonReadResult<void> read(JsonPullReader& r, std::optional<T>& v) const {
    auto kind = r.peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == JsonValueKind::Null) {
      if (auto null = r.expect_null("option"); !null) return null;
      v.reset();
      return {};
    }
    T value{};
    if (auto read = inner.read(r, value); !read) return read;
    v = std::move(value);
    return {};
  }
};

// A nested record of its own description, named in messages as `expected` (its form's own name
// when empty).
template <class Form>
struct RecordCodec {
  Form form;
  std::string_view expected = {};
  template <class Rec>
  void write(std::string& out, const Rec& rec) const {
    write_record(out, rec, form);
  }
  template <class Rec>
  JsonReadResult<void> read(JsonPullReader& r, Rec& rec) const {
    return read_record(r, form, rec, expected.empty() ? form.expected : expected);
  }
};
template <class Form>
constexpr RecordCodec<Form> record_codec(Form form, std::string_view expected = {}) {
  return {form, expected};
}

}  // namespace oskel::json
