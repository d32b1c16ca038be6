/*
 * Evaluates a compiled predicate against a JSON document while reading no more of the document
 * than the predicate needs. The builder gathers that need and reduces it to an access level plus
 * member accessors, both of which a Predicate takes. For each test the level picks the read:
 * nothing, the named members, or the whole object. The object read is a view over a scratch
 * vector, so the vector must stay unchanged until the answer has been taken.
 */
#include "oskel/value/json/predicate.h"

#include <algorithm>

#include "oskel/json/scan_engine.h"
#include "oskel/json/utf8.h"
#include "oskel/value/json/read.h"

namespace oskel::value {

// Repeated names share one slot: asking for a, b, a returns 0, 1, 0. The slot is computed before
// the append because growing names_ can invalidate both iterators. Once the whole document is
// required, a new name still gets a slot but the trie is left alone.
uint64_t PredicateRequirementBuilder::member_of_this(std::string_view name) {
  const auto it = std::find(names_.begin(), names_.end(), name);
  const auto slot = static_cast<uint64_t>(it - names_.begin());
  if (it == names_.end()) names_.emplace_back(name);
  if (!whole_) {
    members_ = true;
    JsonColumnAccessors::include_name(trie_, name, slot);
  }
  return slot;
}

// Nothing here resets whole_, so access() answers Whole whether members were named before or after
// this call.
void PredicateRequirementBuilder::whole_document() {
  whole_ = true;
  trie_ = {};
}

PredicateDocumentAccess PredicateRequirementBuilder::access() const {
  if (whole_) return PredicateDocumentAccess::Whole;
  if (members_) return PredicateDocumentAccess::Members;
  return PredicateDocumentAccess::NotNeeded;
}

JsonColumnAccessors PredicateRequirementBuilder::compile_accessors() const {
  if (access() != PredicateDocumentAccess::Members) return {};
  return JsonColumnAccessors::compile(trie_);
}

// Gaps are padded with absent values, so slots can be filled in any order: index 2 on an empty
// vector leaves 0 and 1 absent.
void set_value_slot(std::vector<Value>& slots, size_t index, Value v) {
  while (slots.size() <= index) slots.push_back(Value::absent());
  slots[index] = std::move(v);
}

std::vector<Value> bind_predicate_inputs(const PredicateProgram& program, Value id, Value document,
                                         Value column) {
  std::vector<Value> slots;
  set_value_slot(slots, program.id_slot, std::move(id));
  set_value_slot(slots, program.this_slot, std::move(document));
  set_value_slot(slots, program.column_slot, std::move(column));
  return slots;
}

Value evaluate_predicate(const PredicateProgram& program, std::vector<Value>& slots) {
  if (!program.evaluate) return Value::absent();
  return program.evaluate(slots);
}

namespace {

// The named members of strictly compact text, walked directly (no tape), in document order;
// false (scratch cleared) when the text is not in that form or a name has escapes.
bool walk_predicate_members(std::string_view text, JsonScanner& scanner,
                            const JsonColumnAccessors& accessors, std::vector<Member>& scratch) {
  namespace c = json::compact;
  const char* t = text.data();
  const size_t n = text.size();
  if (n < 2 || t[0] != '{') return false;
  size_t p = 1;
  if (t[p] == '}') return n == 2;
  uint32_t entries = 0;
  for (;;) {
    if (p >= n || t[p] != '"') break;
    size_t q = p;
    bool escaped;
    if (!c::string_end(t, n, q, escaped) || escaped) break;
    ++entries;
    // For {"a":1}, p is 1 and q is 3, so the name is the single byte at 2. The value then starts
    // at 5, and skipping it leaves p at 6, on the closing brace.
    const std::string_view name(t + p + 1, q - p - 1);
    p = q + 1;
    if (p >= n || t[p] != ':') break;
    ++p;
    const size_t value_start = p;
    if (!c::skip_value(t, n, p, entries, 0, c::ScannedStrings{})) break;
    // Names are read as the tape's reading reads them (invalid UTF-8 reads as empty).
    const std::string_view valid = json::utf8_or_empty(name);
    if (accessors.find_top_level(valid)) {
      scratch.emplace_back(
          ShortStr::borrowed(valid), false,
          raw_json_value_to_value(text.substr(value_start, p - value_start), scanner));
    }
    if (p >= n) break;
    if (t[p] == ',') {
      ++p;
      continue;
    }
    // The brace must be the last byte: even one trailing space sends the caller to the tape.
    if (t[p] == '}' && p + 1 == n && entries < c::kMaxEntries) return true;
    break;
  }
  // The caller's tape read appends to the same vector, so members gathered before the walk gave up
  // must not remain.
  scratch.clear();
  return false;
}

}  // namespace

Value read_predicate_members(std::string_view text, JsonScanner& scanner,
                             const JsonColumnAccessors& accessors, std::vector<Member>& scratch) {
  scratch.clear();
  if (walk_predicate_members(text, scanner, accessors, scratch)) {
    // Of repeated names the last wins: {"a":1,"a":2} reads as a = 2.
    sort_members_keep_last(scratch);
    return Value::object_view(scratch);
  }
  const ScannedJsonText s = json::parse_json_object_text(text, scanner);
  const JsonContainerView top = top_level_object_view(s);
  if (top.non_empty) {
    const auto& nodes = s.tape->nodes;
    uint32_t name = 0;
    uint32_t value = 1;
    while (value < nodes.size() && nodes[name].kind == JsonTapeKind::String) {
      JsonMemberName n = tape_member_name(s.text, nodes[name]);
      if (accessors.find_top_level(n.name.as_str())) {
        scratch.emplace_back(std::move(n.name), n.needs_escape,
                             tape_value_at(s.text, s.length, *s.tape, value));
      }
      // Names link to names and values to values, stepping over nested nodes: in {"a":[1],"b":2}
      // name 0 leads to 3 and value 1 to 4. Index 0 is the first name, so as a link it can mean
      // the end.
      const uint32_t next_name = nodes[name].next;
      const uint32_t next_value = nodes[value].next;
      if (next_name == 0 || next_value == 0) break;
      name = next_name;
      value = next_value;
    }
  }
  sort_members_keep_last(scratch);
  return Value::object_view(scratch);
}

Value read_whole_json_object(std::string_view text, JsonScanner& scanner,
                             std::vector<Member>& scratch) {
  return read_scanned_object_members(json::parse_json_object_text(text, scanner), scratch);
}

Value predicate_id_value(std::optional<u128> id) {
  if (!id) return Value::absent();
  // An id that does not fit a Decimal is kept exactly as a 128-bit integer.
  if (auto d = Decimal::from_parts(*id, 0, false)) return Value::decimal(*d);
  return Value::uint128(*id);
}

Predicate::Predicate(PredicateProgram program, PredicateDocumentAccess access,
                     JsonColumnAccessors accessors)
    : program_(std::move(program)), access_(access), accessors_(std::move(accessors)) {}

bool Predicate::test(std::optional<u128> id, std::string_view document) {
  Value doc = Value::absent();
  switch (access_) {
    case PredicateDocumentAccess::NotNeeded: break;
    case PredicateDocumentAccess::Members:
      doc = read_predicate_members(document, scanner_, accessors_, scratch_);
      break;
    case PredicateDocumentAccess::Whole:
      doc = read_whole_json_object(document, scanner_, scratch_);
      break;
  }
  bool answer;
  {
    std::vector<Value> slots =
        bind_predicate_inputs(program_, predicate_id_value(id), std::move(doc), Value::absent());
    const Value result = evaluate_predicate(program_, slots);
    // Any result that is not a Bool, including the absent value of a program without a function,
    // counts as false.
    answer = result.kind() == Kind::Bool && result.as_bool();
  }
  // The slots and the result, which may refer to members in scratch_, were destroyed with the
  // block above.
  scratch_.clear();
  return answer;
}

}  // namespace oskel::value
