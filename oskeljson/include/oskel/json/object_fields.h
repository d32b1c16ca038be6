#pragma once

// Reads a record's object form by member name: the one place that decides what a repeated, a
// missing or an unknown member means for every record read from JSON text (plan blocks from
// peers, replication manifests).

#include <cstddef>
#include <cstdint>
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

}  // namespace oskel::json
