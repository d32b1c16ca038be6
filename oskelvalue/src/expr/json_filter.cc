/*
 * Decides whether one JSON text satisfies a compiled filter. The accessors scan the text into
 * slots, the root members that occur are sorted into one object, and the filter is evaluated with
 * that object as its only argument. Slots and members live in the caller's scratch, so their
 * storage can be reused by the next call.
 */
#include "oskel/value/expr/json_filter.h"

#include <span>

#include "oskel/value/json/read.h"

namespace oskel::expr {

bool evaluate_filter_on_json(const CompiledExpression& filter, value::JsonColumnAccessors& members,
                             std::string_view text, json::JsonScanner& scanner,
                             JsonFilterScratch& scratch, std::optional<uint64_t> query_time) {
  // Slots are numbered from zero, so a highest slot of 4 gives 5 slots; without any slot the
  // vector is empty.
  const size_t slot_count = members.max_slot() ? *members.max_slot() + 1 : 0;
  scratch.slots.resize(slot_count);
  for (value::Value& v : scratch.slots) v = value::Value::absent();
  bool answer;
  {
    const value::ScannedJsonText scanned = members.scan(text, scanner);
    if (members.column_count() != 0) members.read_column(0, scanned, scratch.slots);
    // The document the filter sees: the named members that occur, as an object of views into
    // the text and the scanner's tape.
    scratch.members.clear();
    const auto nodes = members.nodes();
    const auto [start, end] = members.root_range();
    for (uint32_t i = start; i < end; ++i) {
      const value::JsonColumnAccessorNode& node = nodes[i];
      if (!node.has_target || scratch.slots[node.slot].is_absent()) continue;
      scratch.members.emplace_back(value::ShortStr::borrowed(node.name), false,
                                   std::move(scratch.slots[node.slot]));
    }
    value::sort_members_keep_last(scratch.members);
    const value::Value document = value::Value::object_view(scratch.members);
    const value::Value result =
        filter.evaluate(query_time, std::span<const value::Value>(&document, 1));
    // Only a boolean true is a match; null, a number or a string counts as false.
    answer = result.is_bool() && result.as_bool();
  }
  // Nothing may outlive the caller's text.
  scratch.members.clear();
  for (value::Value& v : scratch.slots) v = value::Value::absent();
  return answer;
}

}  // namespace oskel::expr
