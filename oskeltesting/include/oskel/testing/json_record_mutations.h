#pragma once

// Texts near a record's compact JSON form, for checking that a reader answers every one of them
// exactly as before a change: each member left out, repeated, or given a value of another type,
// an unknown member in front, the member values as an array (all of them, one fewer, one more),
// and cuts of the text; the same, recursively, inside every object or array a member or element
// holds. The answers are folded into one fingerprint, so a test states a record's whole answer
// sheet in one number.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/json/pull_reader.h"

namespace oskel::testing {

namespace json_mutation_detail {

// The members (name, value text) of a compact object, or the elements of a compact array
// (empty names); false when the text is neither.
inline bool split(std::string_view text, bool& object,
                  std::vector<std::pair<std::string, std::string>>& parts) {
  json::JsonPullReader r(text);
  auto kind = r.peek_kind();
  if (!kind) return false;
  object = *kind == json::JsonValueKind::Object;
  if (!object && *kind != json::JsonValueKind::Array) return false;
  if (object ? !r.expect_object_begin() : !r.expect_array_begin()) return false;
  for (;;) {
    std::string name;
    if (object) {
      auto member = r.next_member();
      if (!member) return false;
      if (!*member) break;
      name = std::move(**member);
    } else {
      auto more = r.next_element();
      if (!more) return false;
      if (!*more) break;
    }
    if (!r.peek_kind()) return false;
    const std::size_t start = r.offset();
    if (!r.skip_value()) return false;
    parts.emplace_back(std::move(name), std::string(text.substr(start, r.offset() - start)));
  }
  return true;
}

inline std::string join(bool object, const std::vector<std::pair<std::string, std::string>>& ps) {
  std::string out(1, object ? '{' : '[');
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (i) out += ',';
    if (object) out += "\"" + ps[i].first + "\":";
    out += ps[i].second;
  }
  out += object ? '}' : ']';
  return out;
}

inline void mutate(std::string_view text, std::vector<std::string>& out) {
  bool object = false;
  std::vector<std::pair<std::string, std::string>> parts;
  if (!split(text, object, parts)) return;
  const std::size_t step = text.size() / 12 + 1;
  for (std::size_t cut = 0; cut < text.size(); cut += step) out.emplace_back(text.substr(0, cut));
  auto with = [&](auto&& change) {
    auto copy = parts;
    change(copy);
    out.push_back(join(object, copy));
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    with([&](auto& ps) { ps.erase(ps.begin() + static_cast<std::ptrdiff_t>(i)); });
    with([&](auto& ps) { ps.push_back(ps[i]); });
    for (std::string_view other : {"\"x\"", "null", "-1", "1.5", "[]", "{}", "true"}) {
      with([&](auto& ps) { ps[i].second = other; });
    }
    std::vector<std::string> inner;
    mutate(parts[i].second, inner);
    for (std::string& m : inner) {
      with([&](auto& ps) { ps[i].second = std::move(m); });
    }
  }
  if (object) {
    with([](auto& ps) { ps.insert(ps.begin(), {"zz_unknown", "[1,{\"a\":null},\"b\"]"}); });
    auto values = parts;
    for (auto& p : values) p.first.clear();
    out.push_back(join(false, values));
    if (!values.empty()) {
      auto fewer = values;
      fewer.pop_back();
      out.push_back(join(false, fewer));
    }
    values.emplace_back("", "0");
    out.push_back(join(false, values));
  }
}

}  // namespace json_mutation_detail

// The record's own text followed by its variants.
inline std::vector<std::string> json_record_mutations(std::string_view text) {
  std::vector<std::string> out{std::string(text)};
  json_mutation_detail::mutate(text, out);
  return out;
}

// FNV-1a over every text and the reader's answer to it, in order.
inline std::uint64_t json_answer_fingerprint(
    std::string_view text, const std::function<std::string(std::string_view)>& answer) {
  std::uint64_t h = 0xcbf29ce484222325u;
  auto fold = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3u;
    h = (h ^ 0xffu) * 0x100000001b3u;
  };
  for (const std::string& t : json_record_mutations(text)) {
    fold(t);
    fold(answer(t));
  }
  return h;
}

}  // namespace oskel::testing
