#pragma once

// Error types declared from one table. A layer's error type lists its variants once, each with
// its debug name, its exact sentence and the names of the values it carries; the shared template
// gives the sentence (`message`), the debug form (`debug`) and the conversion to `Error`
// (`to_error`), so no error type writes that shape by hand.
//
//   class FileMetaError : public TableError<FileMetaError> {
//    public:
//     enum class Kind : int { ValueTooBig, Write };
//     static constexpr const ErrorDomain& kDomain = kFileMetaDomain;
//     static constexpr ErrorVariant kVariants[] = {
//         {"ValueTooBig", "a value of {len} bytes is too big", {"len"}},
//         {"Write", "failed to write a meta frame", {}, ErrorDebugForm::kCause},
//     };
//     static FileMetaError value_too_big(std::uint64_t len) { return {Kind::ValueTooBig, {len}}; }
//     static FileMetaError write(Error io) { return {Kind::Write, {}, std::move(io)}; }
//     std::uint64_t len() const { return value_or<std::uint64_t>(0); }
//    private:
//     using TableError::TableError;
//     friend TableError;
//   };
//
// The variants are listed in the order of `Kind`; `kVariants[k]` describes kind `k`. The values
// a variant carries are given in the order of its field names. `{name}` in a sentence is replaced
// by the display text of the value of that field.
//
// Display and debug texts of carried values: numbers (and u128) are their decimal digits both
// ways; text and paths are shown plain in sentences and quoted in debug forms; an `Error` is its
// full message in sentences and `Error("<full message>")` in debug forms; a value with a
// `debug()` member (a range bound, a typed sub-error) is its debug text both ways; `ErrorText`
// is shown as it is both ways; `ErrorRange` is `start..end` both ways; `ErrorChar` is the
// character itself in sentences and quoted in debug forms ('x', with \' \\ \n \r \t escaped); an
// optional value is its value's text or nothing in sentences, `Some(<debug>)` or `None` in debug
// forms (e.g. the path an I/O error may name).
//
// Debug forms (`ErrorDebugForm`):
//   kFields  `Name { field: value, ... }`, or the bare `Name` for a variant with no fields
//   kCause   `Name(Error("..."))` when the error carries a cause, else the bare `Name`; the
//            variants of this form are the ones that wrap a lower error
//   kValue   `Name(<debug of its single value>)`
//
// `to_error()` gives an `Error` in `kDomain` whose code is the kind's number, whose message is the
// sentence, whose cause is the carried cause, with the typed error attached as its detail.

#include <any>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/std/utf8_encode.h"

namespace oskel {

enum class ErrorDebugForm : std::uint8_t { kFields, kCause, kValue };

// One row of an error table.
struct ErrorVariant {
  std::string_view name;
  std::string_view sentence;
  std::array<std::string_view, 4> fields{};
  ErrorDebugForm debug = ErrorDebugForm::kFields;

  constexpr bool wraps() const { return debug == ErrorDebugForm::kCause; }
  constexpr std::size_t field_count() const {
    std::size_t n = 0;
    while (n < fields.size() && !fields[n].empty()) ++n;
    return n;
  }
};

// Text carried as it is, in sentences and debug forms alike.
struct ErrorText {
  std::string text;
  friend bool operator==(const ErrorText&, const ErrorText&) = default;
};

// A range of offsets, `start..end` both ways.
struct ErrorRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ErrorRange&, const ErrorRange&) = default;
};

// One character (a Unicode scalar value), e.g. the one a reader did not expect.
struct ErrorChar {
  char32_t ch = 0;
  friend bool operator==(const ErrorChar&, const ErrorChar&) = default;
};

// The debug rendering of an engine error carried as a value: `Error("<full message>")`.
inline std::string error_debug(const Error& e) { return "Error(\"" + e.full_message() + "\")"; }

namespace error_table_detail {

template <class T>
concept HasDebug = requires(const T& v) {
  { v.debug() } -> std::convertible_to<std::string>;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
std::string debug_of(const T& v);

template <class T>
std::string display_of(const T& v) {
  if constexpr (kIsOptional<T>) {
    return v ? display_of(*v) : std::string();
  } else if constexpr (std::same_as<T, u128>) {
    return format_u128(v);
  } else if constexpr (std::integral<T>) {
    return std::to_string(v);
  } else if constexpr (std::same_as<T, std::string>) {
    return v;
  } else if constexpr (std::same_as<T, std::filesystem::path>) {
    return v.string();
  } else if constexpr (std::same_as<T, Error>) {
    return v.full_message();
  } else if constexpr (std::same_as<T, ErrorText>) {
    return v.text;
  } else if constexpr (std::same_as<T, ErrorRange>) {
    return std::to_string(v.start) + ".." + std::to_string(v.end);
  } else if constexpr (std::same_as<T, ErrorChar>) {
    std::string out;
    append_utf8(out, v.ch);
    return out;
  } else {
    static_assert(HasDebug<T>, "an error table value needs a display form");
    return v.debug();
  }
}

template <class T>
std::string debug_of(const T& v) {
  if constexpr (kIsOptional<T>) {
    return v ? "Some(" + debug_of(*v) + ")" : std::string("None");
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::filesystem::path>) {
    return "\"" + display_of(v) + "\"";
  } else if constexpr (std::same_as<T, Error>) {
    return error_debug(v);
  } else if constexpr (std::same_as<T, ErrorChar>) {
    switch (v.ch) {
      case U'\'': return "'\\''";
      case U'\\': return "'\\\\'";
      case U'\n': return "'\\n'";
      case U'\r': return "'\\r'";
      case U'\t': return "'\\t'";
      default: return "'" + display_of(v) + "'";
    }
  } else {
    return display_of(v);
  }
}

}  // namespace error_table_detail

// One value carried by an error, with its two renderings.
class ErrorValue {
 public:
  ErrorValue() = default;
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, ErrorValue>)
      ErrorValue(T&& v) {  // NOLINT: implicit on purpose, for `{len, path}` lists
    using V = std::remove_cvref_t<T>;
    if constexpr (std::same_as<V, const char*> || std::same_as<V, std::string_view>) {
      set(std::string(v));
    } else {
      set(V(std::forward<T>(v)));
    }
  }

  bool empty() const { return !value_.has_value(); }
  std::string display() const { return display_ ? display_(value_) : std::string(); }
  std::string debug() const { return debug_ ? debug_(value_) : std::string(); }
  // The value if it has type T, else null.
  template <class T>
  const T* get() const {
    return std::any_cast<T>(&value_);
  }

  friend bool operator==(const ErrorValue& a, const ErrorValue& b) {
    return a.value_.type() == b.value_.type() && a.debug() == b.debug();
  }

 private:
  template <class V>
  void set(V v) {
    value_ = std::move(v);
    display_ = [](const std::any& a) {
      return error_table_detail::display_of(*std::any_cast<V>(&a));
    };
    debug_ = [](const std::any& a) { return error_table_detail::debug_of(*std::any_cast<V>(&a)); };
  }

  std::any value_;
  std::string (*display_)(const std::any&) = nullptr;
  std::string (*debug_)(const std::any&) = nullptr;
};

// The sentence of `variant` with each `{field}` replaced by its value's display text.
std::string format_error_sentence(const ErrorVariant& variant, std::span<const ErrorValue> values);
// The debug form of `variant` carrying `values` and, optionally, a cause.
std::string format_error_debug(const ErrorVariant& variant, std::span<const ErrorValue> values,
                               const std::optional<Error>& cause);

// The shared shape of a table-declared error type `Derived` (see the top of this file).
template <class Derived>
class TableError {
 public:
  // The variant, as the derived type's `Kind`.
  auto kind() const { return static_cast<typename Derived::Kind>(code_); }
  // The wrapped lower error, if the variant carries one.
  std::optional<Error> cause() const {
    if (cause_.empty()) return std::nullopt;
    return cause_.front();
  }
  // The carried values, in the order of the variant's fields.
  std::span<const ErrorValue> values() const { return values_; }

  std::string message() const { return format_error_sentence(variant(), values_); }
  std::string debug() const { return format_error_debug(variant(), values_, cause()); }
  Error to_error() const {
    return to_plain_error().with_detail(static_cast<const Derived&>(*this));
  }

  // The same error with another typed detail than the error itself (for a layer whose callers
  // look for a value it carries, e.g. the path it names).
  template <class D>
  Error to_error_with_detail(D detail) const {
    return to_plain_error().with_detail(std::move(detail));
  }
  // The same error without a typed detail.
  Error to_plain_error() const {
    return !cause_.empty() ? Error(Derived::kDomain, code_, message(), cause_.front())
                           : Error(Derived::kDomain, code_, message());
  }

  friend bool operator==(const TableError& a, const TableError& b) {
    return a.code_ == b.code_ && a.values_ == b.values_ && a.cause_ == b.cause_;
  }

 protected:
  template <class Kind>
  requires std::is_enum_v<Kind> TableError(Kind kind, std::vector<ErrorValue> values = {})
      : code_(static_cast<int>(kind)), values_(std::move(values)) {}
  template <class Kind>
  requires std::is_enum_v<Kind> TableError(Kind kind, std::vector<ErrorValue> values,
                                           std::optional<Error> cause)
      : code_(static_cast<int>(kind)), values_(std::move(values)) {
    if (cause) cause_.push_back(std::move(*cause));
  }

  // The value of field `i` if the variant carries it with type T, else `fallback`.
  template <class T>
  T value_or(std::size_t i, T fallback = T()) const {
    if (i >= values_.size()) return fallback;
    const T* v = values_[i].template get<T>();
    return v ? *v : fallback;
  }

  const ErrorVariant& variant() const { return Derived::kVariants[code_]; }

 private:
  int code_;
  std::vector<ErrorValue> values_;
  // None or one; a vector rather than an optional, whose moves GCC 12 misreads as uses of an
  // uninitialised value.
  std::vector<Error> cause_;
};

}  // namespace oskel
