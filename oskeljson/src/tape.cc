/*
 * Prepares a scanner's reusable state for one pass over a JSON object or array, and gives out a
 * shared empty tape and the count of invalid inputs. The two parse functions pass the text and a
 * hooks object to the scan engine. json_scan_begin checks the outer brackets first, then has reset
 * clear what the previous document left behind.
 */
#include "oskel/json/tape.h"

#include "oskel/json/scan_engine.h"

namespace oskel::json {
namespace {

runtime::MetricCell g_json_de_invalid{kJsonDeInvalidMetricName, runtime::MetricKind::kCounter,
                                      kJsonDeInvalidMetricDescription};

const JsonNodeTape& make_empty_tape() {
  static const JsonNodeTape tape{{}, 0, 1};
  return tape;
}

}  // namespace

const JsonNodeTape& shared_empty_json_tape() {
  static const JsonNodeTape& tape = make_empty_tape();
  return tape;
}

uint64_t json_de_invalid_count() { return g_json_de_invalid.load(); }

std::vector<runtime::MetricDescriptor> json_metric_descriptors() {
  return {g_json_de_invalid.describe()};
}

JsonScanner::JsonScanner() {
  tape_.nodes.reserve(48);
  tape_.nodes.emplace_back(JsonTapeNode{});
  stack_.reserve(6);
}

// The node list restarts with one default node, as the constructor leaves it, so index 0 is taken
// before a scanned node is added.
void JsonScanner::reset(size_t length) {
  tape_.nodes.clear();
  tape_.nodes.emplace_back(JsonTapeNode{});
  tape_.top_level_count = 0;
  tape_.invalid = 0;
  stack_.clear();
  for (auto& l : links_) l = {};
  token_start_ = 0;
  token_state_ = kBetween;
  has_escape_ = 0;
  roles_[0] = 1;
  roles_[1] = 2;
  first_child_ = 0;
  child_count_ = 0;
  position_ = 1;
  // Index of the last byte, which needs a length of at least 1: for "[7]" position_ is 1 and end_
  // is 2.
  end_ = length - 1;
  pending_backslash_ = 0;
  failed_ = 0;
}

void JsonScanner::fail() {
  g_json_de_invalid.increment();
  failed_ = 1;
  roles_[0] = 0;
  roles_[1] = 0;
  for (auto& l : links_) l.has_previous = 0;
}

bool json_scan_begin(std::string_view text, JsonScanner& s, bool object) {
  // Must come first, since front() and back() are undefined on empty text and a single byte cannot
  // hold both brackets.
  if (text.size() < 2) return false;
  const char open = object ? '{' : '[';
  const char close = object ? '}' : ']';
  if (text.front() != open || text.back() != close) return false;
  s.reset(text.size());
  // For "[]" both end_ and position_ are 1, so an empty array keeps the roles set by reset.
  if (!object && s.end_ > s.position_) {
    s.roles_[0] = 3;
    s.roles_[1] = 3;
  }
  return true;
}

ScannedJsonText parse_json_object_text(std::string_view text, JsonScanner& scanner) {
  JsonScanNoHooks hooks;
  return scan_json_object_with(text, scanner, hooks);
}

ScannedJsonText parse_json_array_text(std::string_view text, JsonScanner& scanner) {
  JsonScanNoHooks hooks;
  return scan_json_array_with(text, scanner, hooks);
}

}  // namespace oskel::json
