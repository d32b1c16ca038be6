#pragma once

// Control records as JSON text. A record is written compact, fields in declared order. It is
// read either from an object whose members are matched by name (unknown members are passed
// over, a repeated one is refused, a missing required one is refused; a missing optional one
// reads as null) or from an array listing the field values in declared order (trailing optional
// fields may be left out). Only whitespace may follow the value, and nesting deeper than 128
// levels is refused.

#include <array>
#include <bitset>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "oskel/json/pull_reader.h"
#include "oskel/std/error.h"

namespace oskel::net {

inline constexpr std::uint32_t kControlRecordMaxDepth = 128;

// A record type that travels as one text message.
template <class T>
concept JsonRecord = requires(const T& record, std::string& out, std::string_view text) {
  { record.write_json(out) } -> std::same_as<void>;
  { T::read_json(text) } -> std::same_as<Result<T>>;
};

struct JsonField {
  std::string_view name;
  bool required = true;
};

// Reads one record from `text`; `read(i, reader)` reads the value of field i and returns a
// `json::JsonReadResult<void>`.
template <std::size_t N, class F>
Result<void> read_json_record(std::string_view text, std::string_view expected,
                              const std::array<JsonField, N>& fields, F&& read) {
  using json::JsonReadErrorKind;
  using json::JsonReadResult;
  json::JsonPullReader r(text, json::JsonPullOptions{kControlRecordMaxDepth, nullptr});
  auto body = [&]() -> JsonReadResult<void> {
    const json::JsonValueKind kind = OSKEL_TRY(r.peek_kind());
    if (kind == json::JsonValueKind::Array) {
      OSKEL_TRY(r.expect_array_begin(expected));
      std::size_t i = 0;
      for (; i < N; ++i) {
        const bool more = OSKEL_TRY(r.next_element());
        if (!more) break;
        OSKEL_TRY(read(i, r));
      }
      if (i == N) {
        OSKEL_TRY(r.expect_array_end());
      } else {
        for (std::size_t j = i; j < N; ++j) {
          if (fields[j].required) {
            return std::unexpected(r.error_at(r.offset() - 1, JsonReadErrorKind::InvalidLength,
                                              "invalid length " + std::to_string(i) +
                                                  ", expected " + std::string(expected) + " with " +
                                                  std::to_string(N) + " elements"));
          }
        }
      }
      return {};
    }
    OSKEL_TRY(r.expect_object_begin(expected));
    std::bitset<N> seen;
    for (;;) {
      std::optional<std::string> member = OSKEL_TRY(r.next_member());
      if (!member) break;
      std::size_t i = 0;
      while (i < N && fields[i].name != *member) ++i;
      if (i == N) {
        OSKEL_TRY(r.skip_value());
        continue;
      }
      OSKEL_TRY(r.peek_kind());
      if (seen[i]) {
        return std::unexpected(r.error_at(r.offset(), JsonReadErrorKind::DuplicateField,
                                          "duplicate field `" + std::string(fields[i].name) + "`"));
      }
      seen[i] = true;
      OSKEL_TRY(read(i, r));
    }
    const std::size_t close = r.offset() - 1;
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && fields[i].required) {
        return std::unexpected(r.error_at(close, JsonReadErrorKind::MissingField,
                                          "missing field `" + std::string(fields[i].name) + "`"));
      }
    }
    return {};
  };
  if (auto ok = body(); !ok) return fail(ok.error().to_error());
  if (auto end = r.expect_end(); !end) return fail(end.error().to_error());
  return {};
}

}  // namespace oskel::net
