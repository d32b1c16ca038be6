#pragma once

// Key=value lists in the W3C baggage form ("k1=v1,k2=v2;prop=x"), as the diagnostics set-up
// receives them for the exporter's extra headers and resource attributes, and the texts each
// entry's value becomes.
//
// Parsed entries borrow from the parsed text where no percent escape had to be decoded: the text
// must outlive them.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oskel/std/error.h"

namespace oskel::runtime {

// A text that is either a view into the parsed setting or, when percent-decoded, owned.
using HeaderText = std::variant<std::string_view, std::string>;

std::string_view header_text_view(const HeaderText& text) noexcept;

// One ";"-separated segment of a member value that had properties.
struct HeaderSegment {
  std::string_view name;
  std::optional<HeaderText> value;
};

// A member's value: plain (borrowed or owned) or split into segments (the first stands for the
// member's value, the others are its properties).
using HeaderValue = std::variant<std::string_view, std::string, std::vector<HeaderSegment>>;

struct HeaderListEntry {
  std::string_view key;
  HeaderValue value;
};

// Parses the list; any malformed member fails the whole list with "baggage parser failed".
Result<std::vector<HeaderListEntry>> parse_key_value_list(std::string_view text);

// The texts of one value, in order: one text for a plain value; one per segment for a segment
// list ("name" or "name=value").
std::vector<std::string> header_value_texts(const HeaderValue& value);

// Appends one text per segment, in order: the bare name, or name "=" value.
void segment_texts(const std::vector<HeaderSegment>& segments, std::vector<std::string>& out);

}  // namespace oskel::runtime
