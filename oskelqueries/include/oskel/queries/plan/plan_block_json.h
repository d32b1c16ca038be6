#pragma once

// The JSON form of plan blocks, in which plan vertexes cross cluster nodes (both sides are this
// system). Written compact on the engine's escaper; read on its pull reader.
//
// - A block is an object with exactly one member named after its variant ("Filter", ...), whose
//   value is the record: an object of the record's fields, written in field order under their
//   names. A nested block (the `group` of a grouping) is written in place as a block.
// - An optional count is `null` when absent; its member is always written. A timestamp range is
//   a two-element array whose end is `null` when open. A sort key is the two-element array
//   [expression, direction]. A fill value list holds `null` for an absent value, else the
//   constant's form (the null constant is the string "Null", a present value).
// - Enumerations are their names as strings; `ShortCircuiting` is the object
//   {"ShortCircuiting": "First" | "All" | "Any"}.
//
// Reading accepts JSON whitespace, record members in any order with unknown members skipped (a
// repeated field is refused; a missing one is refused, except the `limit` of Sort and
// WindowedSort blocks, which then reads as absent), and a record given as the array of its field
// values in field order (every field present, the optional `limit` included). A payload-less
// enumeration value may also be given as {"Name": null}. Every array and object, those inside
// expressions and nested blocks included, counts against the reader's depth limit. A reading
// error names what it expected: "struct FilterBlock" for a record of the wrong type, "struct
// FilterBlock with 2 elements" for too short an array form ("with 1 element" for a record of one
// field), "tuple struct SortKey" (with 2 elements), "a tuple of size 2" for a timestamp range.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/json/pull_reader.h"
#include "oskel/queries/plan/plan_block.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/json_form.h"

namespace oskel::queries {

inline constexpr ErrorDomain kPlanBlockJsonDomain{"plan block json", ErrorCategory::kInternal};

// Blocks nested inside one another (groupings in groupings) that a text may hold; one more is
// refused ("recursion limit exceeded"). Planning nests one block at most. With the deepest
// expression the form reads, the text stays within the reader's depth limit.
inline constexpr uint32_t kMaxNestedBlocks = 64;
static_assert(expr::kJsonFormMaxDepth >= 2 * kMaxNestedBlocks + 3 * expr::kJsonFormMaxTreeHeight +
                                             expr::kMaxParseRecursion + 64);

// --- writing -----------------------------------------------------------------------------------

void serialize_block_json(const Block& block, std::string& out);
std::string block_to_json(const Block& block);
// `[block,block,...]`
void serialize_block_list_json(std::span<const Block> blocks, std::string& out);

// The writers of the parts, which the block writer uses for its members.
void serialize_plan_json(const SortKey& key, std::string& out);
void serialize_plan_json(const Reduction& reduction, std::string& out);
void serialize_plan_json(const ReductionOperation& operation, std::string& out);
void serialize_plan_json(SortDirection direction, std::string& out);
void serialize_plan_json(const TimestampRange& range, std::string& out);

// --- reading -----------------------------------------------------------------------------------

// A reader with the options of the expression form (its depth limit and messages).
json::JsonPullReader make_plan_json_reader(std::string_view text);

// One block at the reader's position; consumes exactly the block's text.
json::JsonReadResult<Block> read_block_json(json::JsonPullReader& reader);
// An array of blocks.
json::JsonReadResult<std::vector<Block>> read_block_list_json(json::JsonPullReader& reader);

// The readers of the parts.
json::JsonReadResult<SortKey> read_sort_key_json(json::JsonPullReader& reader);
json::JsonReadResult<Reduction> read_reduction_json(json::JsonPullReader& reader);
json::JsonReadResult<ReductionOperation> read_reduction_operation_json(
    json::JsonPullReader& reader);
json::JsonReadResult<SortDirection> read_sort_direction_json(json::JsonPullReader& reader);
json::JsonReadResult<TimestampRange> read_timestamp_range_json(json::JsonPullReader& reader);

// A whole text holding one block (or one array of blocks) and nothing else but whitespace.
// Errors are in kPlanBlockJsonDomain: the reader's kind as the code, its message ("... at line L
// column C"), the reader's error as the detail.
Result<Block> block_from_json(std::string_view text);
Result<std::vector<Block>> block_list_from_json(std::string_view text);

}  // namespace oskel::queries
