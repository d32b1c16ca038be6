#pragma once

// The structural scan of stored JSON text and its result, the node tape.
//
// Stored documents are compact JSON objects (no whitespace between tokens, no exponents): the
// ingestion check guarantees it. The scanner makes one pass over such text and records, for every
// value and member name, its kind and byte range, plus a `next` link to the following sibling of
// the same role, so readers can jump over whole sub-trees. It does not validate: it checks only
// what its state machine meets on the way, and when it notices a malformation it gives up on the
// whole document (readers then see a container without content).
//
// Tape order: entries in document order of their first byte; a container's entry is followed by
// its contents; in an object each member contributes its name entry followed by its value entry.
// The top-level container has no entry of its own: its first child is entry 0. The tape always
// ends with one spare entry of kind null (the entry the next value would fill).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "oskel/runtime/metrics.h"

namespace oskel::json {

enum class JsonTapeKind : uint8_t {
  String = 0,
  Number = 1,
  Boolean = 2,
  Null = 3,
  Object = 4,
  Array = 5,
};

// One entry of the tape. Which fields are meaningful depends on the kind:
// - flag: string: 1 when the body holds a backslash escape; boolean: its value.
// - count: object: member count; array: element count.
// - start, length: string: from the opening to the closing quotation mark, both included;
//   number: the token's bytes; object/array: from the opening to the closing bracket.
// - next: index of the next entry with the same role in the same container, 0 for none.
struct JsonTapeNode {
  JsonTapeKind kind = JsonTapeKind::Null;
  uint8_t flag = 0;
  uint16_t count = 0;
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t next = 0;
};
static_assert(sizeof(JsonTapeNode) == 16);

// Limits of one scan.
inline constexpr size_t kJsonTapeMaxEntries = 65535;  // the spare included; links are 16-bit
inline constexpr size_t kJsonScanMaxOpenFrames = 97;  // containers open inside the top-level one

// The tape's storage: entries added without a value are left unwritten (the scan writes each
// entry whole as it completes, so growing the tape ahead of a block does not write it twice).
// Every entry added with a value, and every entry the scan hands out, is written.
template <class T>
struct JsonTapeAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = JsonTapeAllocator<U>;
  };
  JsonTapeAllocator() = default;
  template <class U>
  JsonTapeAllocator(const JsonTapeAllocator<U>&) noexcept {}
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using JsonTapeNodes = std::vector<JsonTapeNode, JsonTapeAllocator<JsonTapeNode>>;

struct JsonNodeTape {
  JsonTapeNodes nodes;
  // Top-level children: names plus values for an object (twice its member count), elements for
  // an array.
  uint16_t top_level_count = 0;
  // Set only on the shared empty tape.
  uint8_t invalid = 0;
};

// The process-wide read-only tape returned for every text the scanner refuses: no entries, no
// children, invalid flag set.
const JsonNodeTape& shared_empty_json_tape();

// The result of a scan: the text and the tape (the scanner's own, or the shared empty tape).
// Tape entries are offsets into the text, so both must stay alive while the result is read.
struct ScannedJsonText {
  const char* text = nullptr;
  size_t length = 0;
  const JsonNodeTape* tape = nullptr;

  std::string_view view() const { return {text, length}; }
  bool failed() const { return tape->invalid != 0; }
};

// The scanner state. Create one per reader and reuse it from document to document: its tape and
// stack grow to the largest document seen and stay.
class JsonScanner {
 public:
  JsonScanner();

  struct LinkSlot {
    uint32_t has_previous = 0;
    uint32_t previous = 0;
  };
  struct Frame {
    LinkSlot links[4];
    size_t token_start;
    uint8_t token_state;
    uint8_t has_escape;
    uint8_t roles[2];
    uint32_t first_child;
    uint32_t child_count;
  };

  // Token states.
  static constexpr uint8_t kBetween = 0;
  static constexpr uint8_t kInString = 1;
  static constexpr uint8_t kInNumber = 2;
  static constexpr uint8_t kInLiteral = 3;

  const JsonNodeTape& tape() const { return tape_; }
  size_t stack_depth() const { return stack_.size(); }
  bool failed() const { return failed_ != 0; }

  // Resets the state for a document whose outer brackets are at 0 and `length` - 1.
  void reset(size_t length);
  // The failure step: counts the invalid fragment, marks the scan failed and disconnects links.
  void fail();

  // Scanner state, public for the scan engine (scan_engine.h), which is a template so that the
  // raw-JSON accessors can hook into the same state machine.
  JsonNodeTape tape_;
  std::vector<Frame> stack_;
  LinkSlot links_[4];
  size_t token_start_ = 0;
  uint8_t token_state_ = 0;
  uint8_t has_escape_ = 0;
  uint8_t roles_[2] = {1, 2};
  uint32_t first_child_ = 0;
  uint32_t child_count_ = 0;
  size_t position_ = 0;
  size_t end_ = 0;
  uint8_t pending_backslash_ = 0;
  uint8_t failed_ = 0;
};

// Scans a JSON object text. A text shorter than 2 bytes, or not starting with "{" and ending with
// "}", yields the shared empty tape (nothing counted).
ScannedJsonText parse_json_object_text(std::string_view text, JsonScanner& scanner);

// Scans a JSON array text ("[" first, "]" last), otherwise the shared empty tape.
ScannedJsonText parse_json_array_text(std::string_view text, JsonScanner& scanner);

// The metric counting invalid JSON fragments met by the scanner (JSON_DE_INVALID, a counter).
inline constexpr std::string_view kJsonDeInvalidMetricName = "JSON_DE_INVALID";
inline constexpr std::string_view kJsonDeInvalidMetricDescription =
    "An invalid fragment of JSON was encountered. This error may trigger multiple\n"
    "    times on a single invalid document.";
// Current value of JSON_DE_INVALID.
uint64_t json_de_invalid_count();
// This library's metrics with their current values, in listing order, for the metric catalogue.
std::vector<runtime::MetricDescriptor> json_metric_descriptors();

}  // namespace oskel::json
