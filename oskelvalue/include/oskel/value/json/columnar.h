#pragma once

// Raw-JSON column accessors: read only the members a query names, straight from stored JSON
// text, in one structural scan per document and without building the document value.
//
// At planning time the member paths an operator needs are collected into a trie, each path with
// the value slot it fills and the column (read group) it belongs to; the trie is flattened into a
// JsonColumnAccessors. Per document, one scan marks every accessor whose member occurs; reading a
// column converts only the marked members' values into their slots, as views into the text and
// the scanner's tape. Columns let an operator read lazily: a condition's members first, the
// projection's only for documents that pass.
//
// Paths name object members only, matched from the top-level object inward by their unescaped
// bytes; members inside arrays are never matched. A document that is not a well-formed object
// within the scanner's limits reads as having none of the members.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "oskel/json/scan_engine.h"
#include "oskel/json/tape.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

using json::JsonNodeTape;
using json::JsonScanner;
using json::ScannedJsonText;

// Build-time trie of accessor paths.
struct JsonColumnAccessorTrieNode {
  struct Target {
    uint64_t column;
    uint64_t slot;
  };
  std::optional<Target> target;
  std::map<std::string, JsonColumnAccessorTrieNode> children;
};

struct JsonColumnAccessorTrie {
  uint64_t current_column = 0;
  std::map<std::string, JsonColumnAccessorTrieNode> children;
};

// What an expression needs of the members of its input document: per member name, whether the
// value at that path is needed (and then in which slot) and the requirements of its own members.
struct JsonRequirementNode {
  std::optional<uint64_t> slot;
  std::map<std::string, JsonRequirementNode> members;
};
using JsonRequirementTree = std::map<std::string, JsonRequirementNode>;

struct JsonColumnAccessorNode {
  bool has_children = false;
  uint32_t children_start = 0;
  uint32_t children_end = 0;
  bool has_target = false;
  uint64_t slot = 0;
  std::string name;
  uint64_t level = 0;
  uint32_t parent_start = 0;
  uint32_t parent_end = 0;
  uint64_t stamp = 0;          // scan count of the last scan that met this member
  uint64_t name_position = 0;  // tape index of the member's name in that scan
  // The value's bytes in that scan, when it walked the text directly (see scan).
  uint32_t value_start = 0;
  uint32_t value_length = 0;
  // That value is a string without a backslash (known from the walk's string end).
  bool value_plain_string = false;
};

// Watches every member name the accessor scan passes (called before the accessor matching).
class JsonKeyObserver {
 public:
  virtual ~JsonKeyObserver() = default;
  // `name_index` is the tape index of the name entry, always a string entry whose bytes lie in
  // the text; `depth` is the number of containers open inside the top-level object.
  virtual void member_name(const char* text, const JsonNodeTape& tape, uint32_t name_index,
                           size_t depth) = 0;
  bool failed = false;
};

// The reader interface shared by the accessors and the whole-object reader.
class RawJsonReader {
 public:
  virtual ~RawJsonReader() = default;
  virtual ScannedJsonText scan(std::string_view text, JsonScanner& scanner) = 0;
  // Fills the column's slots; `scratch` is reader scratch reused from document to document.
  virtual void read_column(size_t column, const ScannedJsonText& scanned,
                           std::vector<Member>& scratch, std::vector<Value>& slots) = 0;
};

// A comparison of one member's value with a constant (the member on the left), answered from
// the value's raw bytes where they alone decide it, with the answer the value's comparison
// gives: numbers of the form [-]digits[.digits] (at most 19 bytes) against a decimal constant by
// their digits, texts without backslashes of ASCII bytes against a text constant (= and <> only)
// byte by byte. Any other value (exponents, long numbers, escapes, other kinds) is left to the
// general comparison.
class RawValueTest {
 public:
  enum class Op : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

  // None when no value's bytes could decide the comparison: a constant other than a decimal
  // (coefficient below 2^64, scale at most 19) or a text (for = and <> only).
  static std::optional<RawValueTest> make(Op op, const Value& constant);
  // The answer for one value's bytes (a string's with its quotation marks; `plain_string` when
  // the walk found no backslash in it); none when the bytes do not decide it.
  std::optional<bool> test(std::string_view raw, bool plain_string) const;

 private:
  Op op_ = Op::Eq;
  uint8_t accept_ = 0;
  bool text_ = false;
  bool negative_ = false;
  uint32_t scale_ = 0;
  uint64_t coefficient_ = 0;
  std::string bytes_;
};

class JsonColumnAccessors final : public RawJsonReader {
 public:
  // No nodes and no columns: every scan matches nothing.
  JsonColumnAccessors() = default;

  // Adds one path with its slot in the trie's current column. An empty path stops the program
  // with "empty accessor"; a path already present keeps the smaller column, and a different slot
  // stops the program with "attempt to include the same accessor in different columns".
  static void include(JsonColumnAccessorTrie& trie, std::span<const std::string_view> path,
                      uint64_t slot);
  static void include_name(JsonColumnAccessorTrie& trie, std::string_view name, uint64_t slot);
  // Adds every needed path of a requirement tree; `path` is the stack of names above it.
  static void include_requirements(JsonColumnAccessorTrie& trie, std::vector<std::string>& path,
                                   const JsonRequirementTree& tree);
  // Lays out the trie: one column list per column up to the trie's current column.
  static JsonColumnAccessors compile(const JsonColumnAccessorTrie& trie);
  // Grows `first` by one column and adds every path of `second` to it in that column (so one
  // scan of a document serves both, and the second's members are read only when asked for). A
  // path `first` already has keeps its column; it must name the same slot, else the program
  // stops with "attempt to include the same accessor in different columns". The second trie's
  // own columns are not used.
  static JsonColumnAccessorTrie merge_next_column(JsonColumnAccessorTrie first,
                                                  const JsonColumnAccessorTrie& second);

  // The scan of one document: the scanner's tape, or the shared empty tape when the text is not
  // an object the scanner accepts (then nothing matches). When every path is a single name and
  // the text is strictly compact, the text is walked directly instead, skipping the values of
  // other members, and no tape is written (the result's tape is an empty one, not refused);
  // read_column gives the same values either way.
  ScannedJsonText scan(std::string_view text, JsonScanner& scanner) override;
  // The same scan with a key observer chained in before the matching. The scan is instantiated
  // for the observer's own type, so a final observer's hook is called directly, not through the
  // virtual table, once per member name.
  template <class Observer>
  ScannedJsonText scan_observed(std::string_view text, JsonScanner& scanner, Observer& observer,
                                json::JsonScanPath path = json::JsonScanPath::Auto);
  // The scan on a chosen path (the byte path and the block path give the same result).
  ScannedJsonText scan_on_path(std::string_view text, JsonScanner& scanner,
                               json::JsonScanPath path);
  // Stores the values of the column's matched members in their slots (views into the scanned
  // text and tape); slots of members that did not occur keep what they held.
  void read_column(size_t column, const ScannedJsonText& scanned, std::vector<Member>& scratch,
                   std::vector<Value>& slots) override;
  void read_column(size_t column, const ScannedJsonText& scanned, std::vector<Value>& slots);

  // What the last scan knows of node `index` from a direct walk: NotWalked when it did not walk
  // the text (then only the scan's tape answers), else whether the member occurred, with its
  // value's bytes in `raw` (as read_column would read them) and `plain_string` as the walk found
  // it.
  enum class WalkedMember : uint8_t { NotWalked, Absent, Present };
  WalkedMember walked_member(uint32_t index, const ScannedJsonText& scanned, std::string_view& raw,
                             bool& plain_string) const;
  // The nodes whose values a column fills.
  std::span<const uint32_t> column_nodes(size_t column) const {
    return column < columns_.size() ? std::span<const uint32_t>(columns_[column])
                                    : std::span<const uint32_t>();
  }
  std::optional<uint64_t> max_slot() const { return max_slot_; }
  std::span<const JsonColumnAccessorNode> nodes() const { return nodes_; }
  size_t column_count() const { return columns_.size(); }
  std::pair<uint32_t, uint32_t> root_range() const { return {root_start_, root_end_}; }
  uint64_t scan_count() const { return scan_count_; }
  // Index of the top-level node named `name`, if any.
  std::optional<uint32_t> find_top_level(std::string_view name) const;

  // The member-name hook of the scan (public for the scan's hooks).
  struct Cursor {
    bool matched = false;
    uint32_t matched_node = 0;
    uint64_t object_depth = 0;
    uint64_t accessor_level = 0;
    uint32_t range_start = 0;
    uint32_t range_end = 0;
  };
  void match_member_name(Cursor& cursor, const JsonScanner& scanner, const char* text,
                         uint32_t name_index);
  void enter_object(Cursor& cursor);
  void leave_object(Cursor& cursor);

 private:
  std::optional<std::pair<uint32_t, uint32_t>> flatten(
      const std::map<std::string, JsonColumnAccessorTrieNode>& map, uint32_t parent_start,
      uint32_t parent_end, uint64_t level);
  std::optional<uint32_t> find_in_range(uint32_t start, uint32_t end, std::string_view name) const;
  void forget_descendants(const JsonColumnAccessorNode& node);
  template <class Hooks>
  ScannedJsonText scan_with(std::string_view text, JsonScanner& scanner, Hooks& hooks,
                            json::JsonScanPath path) {
    ++scan_count_;
    hooks.cursor.range_start = root_start_;
    hooks.cursor.range_end = root_end_;
    const ScannedJsonText r = json::scan_json_object_with(text, scanner, hooks, path);
    if (r.failed()) ++scan_count_;  // every stamp of this scan stops counting
    return r;
  }
  // The direct walk of a strictly compact object for top-level names; false when the text is
  // not in that form (then its stamps are left to the structural scan to supersede).
  bool walk_top_level(std::string_view text);
  Value direct_value(const JsonColumnAccessorNode& node, const char* text, size_t length,
                     JsonScanner& scanner);

  std::optional<uint64_t> max_slot_;
  std::vector<JsonColumnAccessorNode> nodes_;
  std::vector<std::vector<uint32_t>> columns_;
  uint32_t root_start_ = 0;
  uint32_t root_end_ = 0;
  uint64_t scan_count_ = 1;
  // Every node is a top-level name: the direct walk applies.
  bool top_level_only_ = false;
  // A filter of the top-level names for the direct walk: for every name, the bit given by its
  // length and last byte is set (names that differ in either mostly miss it).
  uint64_t name_filter_ = 0;
  // The top-level names for the direct walk: length and first eight bytes (zero-filled) first.
  struct RootName {
    uint64_t head;
    uint64_t head2;  // bytes 8 to 15, zero-filled
    uint32_t length;
    uint32_t node;
  };
  std::vector<RootName> root_names_;
  // The scan count of the last scan that walked the text directly, and its scanner (a container
  // value of such a scan is read from its text into that scanner).
  uint64_t walked_scan_ = 0;
  JsonScanner* walked_scanner_ = nullptr;
};

inline void JsonColumnAccessors::enter_object(Cursor& c) {
  ++c.object_depth;
  if (c.matched && nodes_[c.matched_node].has_children) {
    ++c.accessor_level;
    c.range_start = nodes_[c.matched_node].children_start;
    c.range_end = nodes_[c.matched_node].children_end;
  }
  c.matched = false;
}

inline void JsonColumnAccessors::leave_object(Cursor& c) {
  if (!nodes_.empty() && c.range_start < nodes_.size() &&
      nodes_[c.range_start].level == c.object_depth) {
    --c.accessor_level;
    const auto& n = nodes_[c.range_start];
    c.range_start = n.parent_start;
    c.range_end = n.parent_end;
  }
  --c.object_depth;
}

inline JsonColumnAccessors::WalkedMember JsonColumnAccessors::walked_member(
    uint32_t index, const ScannedJsonText& scanned, std::string_view& raw,
    bool& plain_string) const {
  if (walked_scan_ != scan_count_ || scanned.failed() || index >= nodes_.size())
    return WalkedMember::NotWalked;
  const JsonColumnAccessorNode& n = nodes_[index];
  if (n.stamp != scan_count_) return WalkedMember::Absent;
  // Bytes outside the text read as null: the general reading decides.
  if (n.value_start + n.value_length > scanned.length) return WalkedMember::NotWalked;
  raw = std::string_view(scanned.text + n.value_start, n.value_length);
  plain_string = n.value_plain_string;
  return WalkedMember::Present;
}

// Hooks of the accessor scan: matching only.
struct JsonMatchScanHooks {
  JsonColumnAccessors& accessors;
  const char* text;
  JsonColumnAccessors::Cursor cursor;

  void member_name(const JsonScanner& s, uint32_t name_index) {
    // Outside the accessors' names (always, when there are none) nothing can match.
    if (cursor.range_start == cursor.range_end) {
      cursor.matched = false;
      return;
    }
    accessors.match_member_name(cursor, s, text, name_index);
  }
  void open_object(const JsonScanner&) { accessors.enter_object(cursor); }
  void close_object(const JsonScanner&) { accessors.leave_object(cursor); }
};

// Hooks of the observed scan: the observer first, then the matching.
template <class Observer>
struct JsonObservedScanHooks : JsonMatchScanHooks {
  Observer& observer;

  void member_name(const JsonScanner& s, uint32_t name_index) {
    const auto& nodes = s.tape().nodes;
    if (name_index < nodes.size() && nodes[name_index].kind == json::JsonTapeKind::String) {
      observer.member_name(text, s.tape(), name_index, s.stack_depth());
    }
    JsonMatchScanHooks::member_name(s, name_index);
  }
};

// Hooks of the observed scan without accessors: the observer alone, nothing at the brackets.
template <class Observer>
struct JsonObserverScanHooks {
  const char* text;
  Observer& observer;

  void member_name(const JsonScanner& s, uint32_t name_index) {
    const auto& nodes = s.tape().nodes;
    if (name_index < nodes.size() && nodes[name_index].kind == json::JsonTapeKind::String) {
      observer.member_name(text, s.tape(), name_index, s.stack_depth());
    }
  }
  void open_object(const JsonScanner&) {}
  void close_object(const JsonScanner&) {}
};

template <class Observer>
ScannedJsonText JsonColumnAccessors::scan_observed(std::string_view text, JsonScanner& scanner,
                                                   Observer& observer, json::JsonScanPath path) {
  static_assert(std::is_base_of_v<JsonKeyObserver, Observer>);
  if (nodes_.empty()) {
    // Nothing can match: the scan runs the observer only (counted as scan_with counts).
    ++scan_count_;
    JsonObserverScanHooks<Observer> hooks{text.data(), observer};
    const ScannedJsonText r = json::scan_json_object_with(text, scanner, hooks, path);
    if (r.failed()) {
      ++scan_count_;
      observer.failed = true;
    }
    return r;
  }
  JsonObservedScanHooks<Observer> hooks{{*this, text.data(), {}}, observer};
  const ScannedJsonText r = scan_with(text, scanner, hooks, path);
  if (r.failed()) observer.failed = true;
  return r;
}

// The value of one value's text taken from strictly compact text (a string with its quotation
// marks, a number, a literal, or a container, which is read into `scanner`): the value the tape
// of the whole text would give for it.
Value raw_json_value_to_value(std::string_view value_text, JsonScanner& scanner);

// Skips the value at `p` of an indexed text as json::compact::skip_value does at the top level
// (the same answer, end and entry count), its string ends taken from `cursor`, which must have
// taken every quotation mark and backslash before `p`; on success it has taken those before the
// new `p`.
bool skip_compact_value_indexed(const char* t, size_t n, size_t& p, uint32_t& entries,
                                const json::compact::IndexedStrings& strings,
                                json::compact::QuoteCursor& cursor);

// The bits of IndexedStrings for a text of at most IndexedStrings::kWords * 64 bytes, on the
// vector path or its byte-wise twin (the same bits and answer); true when the text holds a
// backslash. The direct walk of a text without one takes every string's end from the bits alone.
bool compact_quote_marks(const char* t, size_t n, bool avx2, json::compact::IndexedStrings& bits);

// json::compact::number_end (the same answer and end) as the direct walk finds a number's end.
bool compact_number_end(const char* t, size_t n, size_t& p);

// Reads every top-level member into one slot, as a Value::ObjectView of the scratch member list.
class WholeJsonObjectReader final : public RawJsonReader {
 public:
  explicit WholeJsonObjectReader(size_t slot) : slot_(slot) {}
  ScannedJsonText scan(std::string_view text, JsonScanner& scanner) override;
  void read_column(size_t column, const ScannedJsonText& scanned, std::vector<Member>& scratch,
                   std::vector<Value>& slots) override;

 private:
  size_t slot_;
};

}  // namespace oskel::value
