#pragma once

// The test of a compiled filter predicate against single JSON documents.
//
// A predicate reads as little of the document as its expression needs, decided once when it is
// created: nothing (the expression never uses `this()`), the named top-level members only (every
// use of `this()` reads a named member), or the whole top-level object. The answer is true only
// when the expression yields the boolean true.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/json/tape.h"
#include "oskel/std/u128.h"
#include "oskel/value/json/columnar.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

enum class PredicateDocumentAccess : uint8_t { NotNeeded, Members, Whole };

// Collects what an expression needs of its document while its tree is visited (parent before
// children): `member_of_this` for each member access whose object is `this()`, `whole_document`
// for `this()` met with no handled ancestor.
class PredicateRequirementBuilder {
 public:
  // Numbers each name by first appearance (0, 1, 2, ...) and includes it into the accessor trie.
  uint64_t member_of_this(std::string_view name);
  // Any other use of the document; once whole, it stays whole.
  void whole_document();

  PredicateDocumentAccess access() const;
  // The accessors of a Members requirement (empty otherwise).
  JsonColumnAccessors compile_accessors() const;

 private:
  bool whole_ = false;
  bool members_ = false;
  std::vector<std::string> names_;
  JsonColumnAccessorTrie trie_;
};

// The compiled expression as the predicate sees it: an evaluation function over value slots, and
// the slots of its three predefined inputs.
struct PredicateProgram {
  // Runs over the slots; returns the result, or an absent value when there is none.
  std::function<Value(std::vector<Value>& slots)> evaluate;
  size_t id_slot = 0;
  size_t this_slot = 1;
  size_t column_slot = 2;
};

// Stores `v` at `index`, first extending the slots with absent values when needed.
void set_value_slot(std::vector<Value>& slots, size_t index, Value v);

// Fresh slots holding the id, the document and the column value at their slots.
std::vector<Value> bind_predicate_inputs(const PredicateProgram& program, Value id, Value document,
                                         Value column);
Value evaluate_predicate(const PredicateProgram& program, std::vector<Value>& slots);

// The named top-level members of a document (found among the accessors' top-level names), as a
// Value::ObjectView of `scratch`; members not named are skipped without conversion.
Value read_predicate_members(std::string_view text, JsonScanner& scanner,
                             const JsonColumnAccessors& accessors, std::vector<Member>& scratch);
// Every top-level member, as a Value::ObjectView of `scratch`.
Value read_whole_json_object(std::string_view text, JsonScanner& scanner,
                             std::vector<Member>& scratch);

// The id as a value: a decimal below 2^96, else an unsigned integer; absent without an id.
Value predicate_id_value(std::optional<u128> id);

class Predicate {
 public:
  Predicate(PredicateProgram program, PredicateDocumentAccess access,
            JsonColumnAccessors accessors = {});

  // One test at a time per predicate: it reuses the predicate's scanner and scratch.
  bool test(std::optional<u128> id, std::string_view document);

  PredicateDocumentAccess access() const { return access_; }

 private:
  PredicateProgram program_;
  PredicateDocumentAccess access_;
  JsonColumnAccessors accessors_;
  JsonScanner scanner_;
  std::vector<Member> scratch_;
};

}  // namespace oskel::value
