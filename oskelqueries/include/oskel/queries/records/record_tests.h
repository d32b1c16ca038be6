#pragma once

// Record tests: whether a delete statement's condition holds for one record, without producing
// rows. Three forms by what the condition reads: the id only, raw-JSON accessor columns, or the
// whole document. Without a condition every record matches and nothing of it is looked at; the
// columns and document forms never match a record whose text the byte filter held back. Only
// the boolean true matches. The tests never fail.
//
// Also the steps of a collection delete and of the collection name lookup, over any reader or
// map with the operations they use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/json/tape.h"
#include "oskel/queries/records/record_row.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/json/columnar.h"

namespace oskel::queries {

using expr::Expression;

enum class RecordTestForm : std::uint8_t { Id, Columns, Document };

class RecordTest {
 public:
  RecordTest(std::optional<expr::CompiledExpression> condition, RecordLayout layout,
             value::JsonColumnAccessors accessors, RecordTask task, RecordTestForm form)
      : condition_(std::move(condition)),
        layout_(layout),
        accessors_(std::move(accessors)),
        task_(task),
        form_(form) {}

  bool matches(const RecordInput& record);
  bool matches_id(u128 id) { return matches(RecordInput{id, std::nullopt}); }
  RecordTestForm form() const { return form_; }

 private:
  std::optional<expr::CompiledExpression> condition_;
  RecordLayout layout_;
  value::JsonColumnAccessors accessors_;
  RecordTask task_;
  RecordTestForm form_;
  RecordRow row_;
  json::JsonScanner scanner_;
  std::vector<value::Member> scratch_;
};

// A delete condition compiled for the record environment, with the read's sparse accessors as
// source columns; the form follows from what the condition reads.
Result<RecordTest> compile_record_test(const std::optional<Expression>& condition,
                                       const std::vector<std::vector<std::string>>& sparse,
                                       RecordTask task);

// The event stream deleter's form: a condition and the record's text are always given.
bool deleter_record_matches(RecordTest& test, u128 id, std::string_view payload);

// One step of a collection's id-only delete: the next document, the test over its id, the
// removal when it matches. False when no document is left. `Reader::next_id()` answers
// Result<optional<u128>>, `remove(u128)` Result<void>.
template <class Reader, class Remove>
Result<bool> document_delete_step(Reader& reader, RecordTest& test, Remove&& remove) {
  std::optional<u128> id = OSKEL_TRY(reader.next_id());
  if (!id) return false;
  if (test.matches_id(*id)) OSKEL_TRY(remove(*id));
  return true;
}

// The collection names of `map` (name -> record, in the map's own order) equal to `name`: same
// bytes, no case folding. At most one, since names are the map's keys.
template <class Map>
std::vector<std::string> collection_names_equal_to(const Map& map, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [stored, record] : map) {
    (void)record;
    if (std::string_view(stored) == name) out.emplace_back(stored);
  }
  return out;
}

}  // namespace oskel::queries
