#pragma once

// Reads a record's object form by member name: the one place that decides what a repeated, a
// missing or an unknown member means for every record read from JSON text (plan blocks from
// peers, replication manifests, handshake records), and what its array form, the member values
// in field order, may hold.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/json/pull_reader.h"

namespace oskel::json {

// Reads the object at the cursor, whose members are named in `names`. `field(i)` reads the value
// of member i (a JsonReadResult<void>); members of other names are passed over. A repeated member
// fails with "duplicate field `{name}`" at its value; after the closing brace, the first member
// that did not come and that `may_be_missing(i)` does not excuse fails with
// "missing field `{name}`" at the brace.
template <class Field, class MayBeMissing>
JsonReadResult<void> read_object_fields(JsonPullReader& r, std::string_view expected,
                                        std::span<const std::string_view> names, Field&& field,
                                        MayBeMissing&& may_be_missing) {
  if (auto begin = r.expect_object_begin(expected); !begin) return begin;
  // Records have a few members: which came is a word of bits, with a list only past 64.
  constexpr std::size_t kWordNames = 64;
  std::uint64_t seen_word = 0;
  std::vector<bool> seen_list(names.size() > kWordNames ? names.size() : 0, false);
  auto seen = [&](std::size_t i) {
    return names.size() > kWordNames ? bool(seen_list[i]) : (seen_word >> i & 1) != 0;
  };
  auto mark = [&](std::size_t i) {
    if (names.size() > kWordNames) {
      seen_list[i] = true;
    } else {
      seen_word |= std::uint64_t{1} << i;
    }
  };
  for (;;) {
    // The name stays a view of the text: it is only compared.
    auto member = r.next_member_text();
    if (!member) return std::unexpected(std::move(member.error()));
    if (!*member) break;
    const std::string_view name = (*member)->view();
    std::size_t i = 0;
    while (i < names.size() && names[i] != name) ++i;
    if (i == names.size()) {
      if (auto skipped = r.skip_value(); !skipped) return skipped;
      continue;
    }
    // To the value, so that an error names it.
    if (auto kind = r.peek_kind(); !kind) return std::unexpected(std::move(kind.error()));
    if (seen(i)) {
      return std::unexpected(r.error_at(r.offset(), JsonReadErrorKind::DuplicateField,
                                        "duplicate field `" + std::string(names[i]) + "`"));
    }
    mark(i);
    if (auto read = field(i); !read) return read;
  }
  // The closing brace was the last byte read.
  const std::size_t close = r.offset() - 1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!seen(i) && !may_be_missing(i)) {
      return std::unexpected(r.error_at(close, JsonReadErrorKind::MissingField,
                                        "missing field `" + std::string(names[i]) + "`"));
    }
  }
  return {};
}

// Every member required.
template <class Field>
JsonReadResult<void> read_object_fields(JsonPullReader& r, std::string_view expected,
                                        std::span<const std::string_view> names, Field&& field) {
  return read_object_fields(r, expected, names, std::forward<Field>(field),
                            [](std::size_t) { return false; });
}

// Whether a record may also come as the array of its member values in field order.
enum class RecordArrays : std::uint8_t {
  // Only as an object.
  kNone,
  // One value per field, checked with the reader's `expect_element`: a short array fails at its
  // closing bracket with "invalid length {i}, expected {expected} with {N} elements"; it may stop
  // after `min_elements` values, leaving the other fields as they were.
  kElements,
  // One value per field: a short array fails at its closing bracket with "invalid length {i},
  // expected {expected} with {N} elements" ("1 element" for a record of one field).
  kSequence,
  // As kSequence, but the array may stop where only fields that may be missing are left.
  kSequenceOptionalTail,
};

struct RecordReading {
  RecordArrays arrays = RecordArrays::kNone;
  std::size_t min_elements = std::numeric_limits<std::size_t>::max();
};

namespace object_fields_detail {

inline JsonReadError too_short(const JsonPullReader& r, std::size_t found, std::size_t count,
                               std::string_view expected) {
  return r.error_at(r.offset() == 0 ? 0 : r.offset() - 1, JsonReadErrorKind::InvalidLength,
                    "invalid length " + std::to_string(found) + ", expected " +
                        std::string(expected) + " with " + std::to_string(count) +
                        (count == 1 ? " element" : " elements"));
}

// Whether the next byte after whitespace closes the array.
inline bool at_array_close(const JsonPullReader& r) {
  const std::string_view t = r.text();
  std::size_t k = r.offset();
  while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\n' || t[k] == '\r')) ++k;
  return k < t.size() && t[k] == ']';
}

template <class Field, class MayBeMissing>
JsonReadResult<void> read_array_fields(JsonPullReader& r, std::string_view expected,
                                       std::size_t count, Field& field,
                                       MayBeMissing& may_be_missing, RecordReading how) {
  if (auto begin = r.expect_array_begin(expected); !begin) return begin;
  for (std::size_t i = 0; i < count; ++i) {
    if (how.arrays == RecordArrays::kElements) {
      if (i >= how.min_elements && at_array_close(r)) break;
      if (auto element = r.expect_element(i, count, expected); !element) return element;
    } else {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        for (std::size_t j = i; j < count; ++j) {
          if (how.arrays == RecordArrays::kSequence || !may_be_missing(j)) {
            return std::unexpected(too_short(r, i, count, expected));
          }
        }
        return {};
      }
    }
    if (auto read = field(i); !read) return read;
  }
  return r.expect_array_end();
}

}  // namespace object_fields_detail

// A record from its object form (read_object_fields) or, as `how` allows, from its array form.
template <class Field, class MayBeMissing>
JsonReadResult<void> read_record_fields(JsonPullReader& r, std::string_view expected,
                                        std::span<const std::string_view> names, Field&& field,
                                        MayBeMissing&& may_be_missing, RecordReading how = {}) {
  if (how.arrays != RecordArrays::kNone) {
    auto kind = r.peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == JsonValueKind::Array) {
      return object_fields_detail::read_array_fields(r, expected, names.size(), field,
                                                     may_be_missing, how);
    }
  }
  return read_object_fields(r, expected, names, std::forward<Field>(field),
                            std::forward<MayBeMissing>(may_be_missing));
}

}  // namespace oskel::json
