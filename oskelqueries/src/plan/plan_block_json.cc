/*
 * Writes plan blocks and their parts as JSON and reads them back. A block is an object with one
 * key, its kind name, whose value is the record; the Shape of that record drives both directions,
 * and PlanValue passes every field on to the write_value or read_value overload for its type.
 * Boxed blocks lead back into the block writer and reader, so nesting is recursion, and on reading
 * a per-thread counter limits its depth. Readers share one JsonPullReader and consume it strictly
 * in text order. The whole-text functions at the end add the check for trailing input and turn
 * reader errors into Error.
 */
#include "oskel/queries/plan/plan_block_json.h"

#include <array>

#include "oskel/json/escape.h"
#include "oskel/json/record_form.h"
#include "oskel/value/expr/json_form.h"

namespace oskel::queries {

namespace {

using json::JsonPullReader;
using json::JsonReadErrorKind;
template <class T>
using R = json::JsonReadResult<T>;

// --- the records' shapes ------------------------------------------------------------------------
//
// Each record's description lists its fields in field order; the writer and both reader forms
// (object by name, array by position) go through it. The values are written and read by the
// overloads below.

struct PlanValue {
  // Only declared here, because the bodies have to come after the overloads they call.
  template <class T>
  void write(std::string& out, const T& value) const;
  template <class T>
  R<void> read(JsonPullReader& r, T& value) const;
};
constexpr PlanValue kPlanValue{};
// With this setting a record may also arrive as an array, so changing the order of the field()
// entries in a Shape changes what such arrays mean.
constexpr json::RecordReading kPositional{json::RecordArrays::kSequence};
using json::field;

// Left undefined on purpose of lookup: using write_record or read_record with a type that has no
// specialization fails to compile.
template <class Rec>
struct Shape;

template <>
struct Shape<FilterBlock> {
  static constexpr auto kForm =
      json::record_form("struct FilterBlock", kPositional,
                        field("propagated_cols", &FilterBlock::propagated_cols, kPlanValue),
                        field("condition", &FilterBlock::condition, kPlanValue));
};
template <>
struct Shape<TransformBlock> {
  static constexpr auto kForm = json::record_form(
      "struct TransformBlock", kPositional, field("columns", &TransformBlock::columns, kPlanValue));
};
template <>
struct Shape<SortBlock> {
  // `limit` is marked optional, unlike the two fields before it. It is also last, so that in the
  // array form nothing after it would shift.
  static constexpr auto kForm =
      json::record_form("struct SortBlock", kPositional,
                        field("propagated_cols", &SortBlock::propagated_cols, kPlanValue),
                        field("key", &SortBlock::key, kPlanValue),
                        field("limit", &SortBlock::limit, kPlanValue).optional());
};
template <>
struct Shape<ReducerBlock> {
  static constexpr auto kForm =
      json::record_form("struct ReducerBlock", kPositional,
                        field("reductions", &ReducerBlock::reductions, kPlanValue));
};
template <>
struct Shape<DistinctBlock> {
  static constexpr auto kForm =
      json::record_form("struct DistinctBlock", kPositional,
                        field("propagated_cols", &DistinctBlock::propagated_cols, kPlanValue),
                        field("on", &DistinctBlock::on, kPlanValue));
};
template <>
struct Shape<GroupingBlock> {
  // `group` is the nested part of the plan: its value goes through the BlockBox overloads and so
  // re-enters the block writer and reader.
  static constexpr auto kForm = json::record_form(
      "struct GroupingBlock", kPositional, field("key", &GroupingBlock::key, kPlanValue),
      field("group", &GroupingBlock::group, kPlanValue));
};
template <>
struct Shape<WindowedGroupingBlock> {
  static constexpr auto kForm =
      json::record_form("struct WindowedGroupingBlock", kPositional,
                        field("windowed_key", &WindowedGroupingBlock::windowed_key, kPlanValue),
                        field("other_key", &WindowedGroupingBlock::other_key, kPlanValue),
                        field("group", &WindowedGroupingBlock::group, kPlanValue));
};
template <>
struct Shape<WindowedSortBlock> {
  // Same pattern as the plain sort, with the key split in two and the optional `limit` again at
  // the end.
  static constexpr auto kForm =
      json::record_form("struct WindowedSortBlock", kPositional,
                        field("propagated_cols", &WindowedSortBlock::propagated_cols, kPlanValue),
                        field("windowed_key", &WindowedSortBlock::windowed_key, kPlanValue),
                        field("other_key", &WindowedSortBlock::other_key, kPlanValue),
                        field("limit", &WindowedSortBlock::limit, kPlanValue).optional());
};
template <>
struct Shape<ShortCircuitingReducerBlock> {
  static constexpr auto kForm =
      json::record_form("struct ShortCircuitingReducerBlock", kPositional,
                        field("reductions", &ShortCircuitingReducerBlock::reductions, kPlanValue));
};
template <>
struct Shape<LimitBlock> {
  static constexpr auto kForm =
      json::record_form("struct LimitBlock", kPositional,
                        field("propagated_cols", &LimitBlock::propagated_cols, kPlanValue),
                        field("limit", &LimitBlock::limit, kPlanValue));
};
template <>
struct Shape<UnnestBlock> {
  static constexpr auto kForm =
      json::record_form("struct UnnestBlock", kPositional,
                        field("incoming_cols", &UnnestBlock::incoming_cols, kPlanValue),
                        field("elements", &UnnestBlock::elements, kPlanValue));
};
template <>
struct Shape<GroupedLimitBlock> {
  static constexpr auto kForm = json::record_form(
      "struct GroupedLimitBlock", kPositional, field("key", &GroupedLimitBlock::key, kPlanValue),
      field("value", &GroupedLimitBlock::value, kPlanValue),
      field("limit", &GroupedLimitBlock::limit, kPlanValue),
      field("direction", &GroupedLimitBlock::direction, kPlanValue));
};
template <>
struct Shape<ReverseBlock> {
  static constexpr auto kForm =
      json::record_form("struct ReverseBlock", kPositional,
                        field("propagated_cols", &ReverseBlock::propagated_cols, kPlanValue));
};
template <>
struct Shape<FillBlock> {
  static constexpr auto kForm = json::record_form(
      "struct FillBlock", kPositional, field("range", &FillBlock::range, kPlanValue),
      field("origin", &FillBlock::origin, kPlanValue),
      field("interval", &FillBlock::interval, kPlanValue),
      field("fill_values", &FillBlock::fill_values, kPlanValue));
};
template <>
struct Shape<WindowedFillBlock> {
  static constexpr auto kForm =
      json::record_form("struct WindowedFillBlock", kPositional,
                        field("range", &WindowedFillBlock::range, kPlanValue),
                        field("origin", &WindowedFillBlock::origin, kPlanValue),
                        field("interval", &WindowedFillBlock::interval, kPlanValue),
                        field("fill_values", &WindowedFillBlock::fill_values, kPlanValue),
                        field("sort_direction", &WindowedFillBlock::sort_direction, kPlanValue));
};
template <>
struct Shape<MemoizeBlock> {
  static constexpr auto kForm =
      json::record_form("struct MemoizeBlock", kPositional,
                        field("propagated_cols", &MemoizeBlock::propagated_cols, kPlanValue),
                        field("computation_key", &MemoizeBlock::computation_key, kPlanValue));
};
template <>
struct Shape<Reduction> {
  static constexpr auto kForm = json::record_form(
      "struct Reduction", kPositional, field("arguments", &Reduction::arguments, kPlanValue),
      field("operation", &Reduction::operation, kPlanValue));
};

// --- writing ------------------------------------------------------------------------------------

void write_value(uint64_t n, std::string& out) { out += std::to_string(n); }
// No value is written as null, which the matching reader turns back into an empty optional.
void write_value(const std::optional<uint64_t>& n, std::string& out) {
  if (n) {
    write_value(*n, out);
  } else {
    out += "null";
  }
}
void write_value(const std::string& s, std::string& out) { json::append_json_string(s, out); }
void write_value(const Expression& e, std::string& out) { expr::serialize_json(e, out); }
void write_value(SortDirection d, std::string& out) { serialize_plan_json(d, out); }
void write_value(const ReductionOperation& op, std::string& out) { serialize_plan_json(op, out); }
void write_value(const TimestampRange& range, std::string& out) { serialize_plan_json(range, out); }
void write_value(const SortKey& key, std::string& out) { serialize_plan_json(key, out); }
void write_value(const Reduction& reduction, std::string& out) {
  serialize_plan_json(reduction, out);
}
// Writes the inner block with its kind key, exactly as at the top level, so the reader can use
// read_block_json at any depth.
void write_value(const BlockBox& block, std::string& out) { serialize_block_json(*block, out); }
void write_value(const std::optional<expr::Constant>& c, std::string& out) {
  if (c) {
    expr::serialize_constant_json(*c, out);
  } else {
    out += "null";
  }
}
// Items go back through overload resolution, so the element type picks its own form. An empty list
// gives [], and the comma is written before each item but the first, which leaves none trailing.
template <class T>
void write_value(const std::vector<T>& list, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const T& item : list) {
    if (!first) out.push_back(',');
    first = false;
    write_value(item, out);
  }
  out.push_back(']');
}

// Defined after the overloads because those for built-in types such as uint64_t are found only if
// declared before this template; argument-dependent lookup does not help there.
template <class T>
void PlanValue::write(std::string& out, const T& value) const {
  write_value(value, out);
}

template <class Rec>
void write_record(const Rec& rec, std::string& out) {
  json::write_record(out, rec, Shape<Rec>::kForm);
}

// --- reading ------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 2> kDirectionNames = {"Ascending", "Descending"};
// The index of a name is cast to ShortCircuitingOperation when reading, so this order must match
// the enumerators, and the spellings must match short_circuiting_operation_name.
constexpr std::array<std::string_view, 3> kShortCircuitingNames = {"First", "All", "Any"};
// "invalid length {found}, expected {what}", at the closing bracket that came too early.
json::JsonReadError too_short(const JsonPullReader& r, size_t found, std::string_view what) {
  // The reader already stands behind the bracket, so one is taken off: for the text [] the offset
  // is 2 and the error points at 1. The zero case avoids wrapping below zero.
  return r.error_at(r.offset() == 0 ? 0 : r.offset() - 1, JsonReadErrorKind::InvalidLength,
                    "invalid length " + std::to_string(found) + ", expected " + std::string(what));
}

R<void> read_value(JsonPullReader& r, uint64_t& n) {
  // On failure OSKEL_TRY returns the reader's error to the caller, so the assignment happens only
  // after a successful read. The other overloads work the same way.
  n = OSKEL_TRY(r.expect_u64("u64"));
  return {};
}
R<void> read_value(JsonPullReader& r, std::optional<uint64_t>& n) {
  // Peeking does not consume the token, so a null still has to be taken by expect_null, and a
  // number is still there for expect_u64.
  if (OSKEL_TRY(r.peek_kind()) == json::JsonValueKind::Null) {
    OSKEL_TRY(r.expect_null("option"));
    n.reset();
    return {};
  }
  n = OSKEL_TRY(r.expect_u64("u64"));
  return {};
}
R<void> read_value(JsonPullReader& r, std::string& s) {
  s = OSKEL_TRY(r.expect_string("a string"));
  return {};
}
R<void> read_value(JsonPullReader& r, Expression& e) {
  e = OSKEL_TRY(expr::read_expression(r));
  return {};
}
R<void> read_value(JsonPullReader& r, SortDirection& d) {
  d = OSKEL_TRY(read_sort_direction_json(r));
  return {};
}
R<void> read_value(JsonPullReader& r, ReductionOperation& op) {
  op = OSKEL_TRY(read_reduction_operation_json(r));
  return {};
}
R<void> read_value(JsonPullReader& r, TimestampRange& range) {
  range = OSKEL_TRY(read_timestamp_range_json(r));
  return {};
}
R<void> read_value(JsonPullReader& r, SortKey& key) {
  key = OSKEL_TRY(read_sort_key_json(r));
  return {};
}
R<void> read_value(JsonPullReader& r, Reduction& reduction) {
  reduction = OSKEL_TRY(read_reduction_json(r));
  return {};
}
R<void> read_value(JsonPullReader& r, BlockBox& block) {
  // Recursion point of the reader: the nested block is counted by read_block_json and then moved
  // into a new box.
  block = BlockBox(OSKEL_TRY(read_block_json(r)));
  return {};
}
R<void> read_value(JsonPullReader& r, std::optional<expr::Constant>& c) {
  // Null is handled before read_constant gets to see it, so in this position it means that there
  // is no constant.
  if (OSKEL_TRY(r.peek_kind()) == json::JsonValueKind::Null) {
    OSKEL_TRY(r.expect_null("option"));
    c.reset();
    return {};
  }
  c = OSKEL_TRY(expr::read_constant(r));
  return {};
}
template <class T>
R<void> read_value(JsonPullReader& r, std::vector<T>& list) {
  // Earlier contents are dropped, so the result holds just what the text lists. If an item fails,
  // the items read before it stay in `list`, but the error is returned and callers give up the
  // whole value.
  list.clear();
  OSKEL_TRY(r.expect_array_begin("a sequence"));
  while (OSKEL_TRY(r.next_element())) {
    // A fresh item for each round, so nothing carries over from the previous element; this needs T
    // to be default constructible.
    T item{};
    OSKEL_TRY(read_value(r, item));
    list.push_back(std::move(item));
  }
  return {};
}

// Placed after the overloads for the same lookup reason as PlanValue::write.
template <class T>
R<void> PlanValue::read(JsonPullReader& r, T& value) const {
  return read_value(r, value);
}

template <class Rec>
R<Rec> read_record(JsonPullReader& r) {
  // Starts from a value-initialized record, so a field that the form lets the input omit has a
  // defined value.
  Rec rec{};
  OSKEL_TRY(json::read_record(r, Shape<Rec>::kForm, rec));
  return rec;
}

// Turns the run-time index into a compile-time type by trying I = 0, 1, 2 and so on. For kind 2
// the first two steps recurse and the third reads the alternative at index 2. The alternatives of
// Block::Variant must therefore stand in the same order as block_kind_names().
template <size_t I>
R<Block> read_block_payload(JsonPullReader& r, size_t kind) {
  // Ends the instantiation at kBlockKindCount; without it variant_alternative_t would be asked for
  // an index past the variant and fail to compile.
  if constexpr (I < kBlockKindCount) {
    if (kind == I) {
      using Rec = std::variant_alternative_t<I, Block::Variant>;
      return Block(OSKEL_TRY(read_record<Rec>(r)));
    }
    return read_block_payload<I + 1>(r, kind);
  } else {
    (void)kind;
    // Reached only when `kind` is not below kBlockKindCount. It also gives the last instantiation
    // a value to return.
    return std::unexpected(
        r.error_at(r.offset(), JsonReadErrorKind::UnknownVariant, "unknown block kind"));
  }
}

}  // namespace

// --- writers ------------------------------------------------------------------------------------

void serialize_plan_json(SortDirection direction, std::string& out) {
  // The names are plain letters, so they are put between quotes without going through the escaping
  // writer.
  out.push_back('"');
  out += sort_direction_name(direction);
  out.push_back('"');
}

void serialize_plan_json(const ReductionOperation& operation, std::string& out) {
  // This kind alone carries an inner operation and becomes an object, such as
  // {"ShortCircuiting":"First"}. The others are bare strings, such as "Sum".
  if (operation.kind() == ReductionOperation::Kind::ShortCircuiting) {
    out += "{\"ShortCircuiting\":\"";
    out += short_circuiting_operation_name(operation.operation());
    out += "\"}";
    return;
  }
  out.push_back('"');
  out += reduction_kind_name(operation.kind());
  out.push_back('"');
}

// A pair without field names: the expression, then the direction, as in
// [<expression>,"Ascending"]. The reader expects exactly this order.
void serialize_plan_json(const SortKey& key, std::string& out) {
  out.push_back('[');
  expr::serialize_json(key.expression, out);
  out.push_back(',');
  serialize_plan_json(key.direction, out);
  out.push_back(']');
}

void serialize_plan_json(const Reduction& reduction, std::string& out) {
  write_record(reduction, out);
}

void serialize_plan_json(const TimestampRange& range, std::string& out) {
  out.push_back('[');
  write_value(range.start, out);
  out.push_back(',');
  write_value(range.end, out);
  out.push_back(']');
}

// Appends to `out`, which lets nested blocks and lists share one buffer. A limit block gives
// {"Limit":{...}}: the key comes from kind(), the record from the alternative held in `node`, and
// the two have to agree for the text to be readable.
void serialize_block_json(const Block& block, std::string& out) {
  out += "{\"";
  out += block_kind_name(block.kind());
  out += "\":";
  std::visit([&out](const auto& rec) { write_record(rec, out); }, block.node);
  out.push_back('}');
}

std::string block_to_json(const Block& block) {
  std::string out;
  serialize_block_json(block, out);
  return out;
}

void serialize_block_list_json(std::span<const Block> blocks, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const Block& b : blocks) {
    if (!first) out.push_back(',');
    first = false;
    serialize_block_json(b, out);
  }
  out.push_back(']');
}

// --- readers ------------------------------------------------------------------------------------

JsonPullReader make_plan_json_reader(std::string_view text) {
  // Plans contain expressions, which are read from this same reader, so it is set up with the
  // options for expression JSON.
  return JsonPullReader(text, expr::expression_json_options());
}

R<SortDirection> read_sort_direction_json(JsonPullReader& r) {
  // The matched name's index is cast directly to the enum, so kDirectionNames has to list the
  // names in enumerator order.
  return static_cast<SortDirection>(OSKEL_TRY(r.read_unit_variant(kDirectionNames)));
}

// Reads both forms the writer produces. begin_variant yields the index of the kind name, the
// payload check depends on that kind, and end_variant finishes the variant, so the three steps
// must stay in this order.
R<ReductionOperation> read_reduction_operation_json(JsonPullReader& r) {
  const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(reduction_kind_names()));
  const auto kind = static_cast<ReductionOperation::Kind>(head.index);
  // For the short-circuiting kind this is only a placeholder, replaced once the inner operation
  // has been read.
  ReductionOperation out(kind);
  if (kind == ReductionOperation::Kind::ShortCircuiting) {
    OSKEL_TRY(r.expect_payload(head, "newtype variant"));
    out = ReductionOperation::short_circuiting(static_cast<ShortCircuitingOperation>(
        OSKEL_TRY(r.read_unit_variant(kShortCircuitingNames))));
  } else {
    // Kinds without an inner operation must not bring a payload along.
    OSKEL_TRY(r.expect_unit_payload(head));
  }
  OSKEL_TRY(r.end_variant(head));
  return out;
}

R<SortKey> read_sort_key_json(JsonPullReader& r) {
  constexpr std::string_view kType = "tuple struct SortKey";
  constexpr std::string_view kLength = "tuple struct SortKey with 2 elements";
  SortKey key;
  OSKEL_TRY(r.expect_array_begin(kType));
  // next_element returns false at the closing bracket, so each missing element is reported with
  // the number found so far. An array holding just an expression fails with "invalid length 1,
  // expected tuple struct SortKey with 2 elements".
  if (!OSKEL_TRY(r.next_element())) return std::unexpected(too_short(r, 0, kLength));
  key.expression = OSKEL_TRY(expr::read_expression(r));
  if (!OSKEL_TRY(r.next_element())) return std::unexpected(too_short(r, 1, kLength));
  key.direction = OSKEL_TRY(read_sort_direction_json(r));
  // Rejects a third element; the two calls above only detect arrays that are too short.
  OSKEL_TRY(r.expect_array_end());
  return key;
}

// Follows the sort key's scheme: start, then end, then nothing more. The bounds use the read_value
// overloads that correspond to the writer's write_value calls.
R<TimestampRange> read_timestamp_range_json(JsonPullReader& r) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  TimestampRange range;
  OSKEL_TRY(r.expect_array_begin(kTuple));
  if (!OSKEL_TRY(r.next_element())) return std::unexpected(too_short(r, 0, kTuple));
  OSKEL_TRY(read_value(r, range.start));
  if (!OSKEL_TRY(r.next_element())) return std::unexpected(too_short(r, 1, kTuple));
  OSKEL_TRY(read_value(r, range.end));
  OSKEL_TRY(r.expect_array_end());
  return range;
}

R<Reduction> read_reduction_json(JsonPullReader& r) { return read_record<Reduction>(r); }

namespace {
// Blocks open on this thread's reading (a grouping's `group` is read inside its grouping).
thread_local uint32_t open_blocks = 0;
}  // namespace

R<Block> read_block_json(JsonPullReader& r) {
  // Counts by construction and destruction, so each way out, including the early returns of
  // OSKEL_TRY and of the depth check, lowers the counter again.
  struct Open {
    Open() { ++open_blocks; }
    ~Open() { --open_blocks; }
  } open;
  // The current block is already counted, so kMaxNestedBlocks levels pass and the next one fails.
  // If the limit were 2, a block in a block would be read and a third level refused. The check
  // comes before any input is consumed and bounds the stack that nested text can use.
  if (open_blocks > kMaxNestedBlocks) {
    return std::unexpected(
        r.error_at(r.offset(), JsonReadErrorKind::RecursionLimit, "recursion limit exceeded"));
  }
  const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(block_kind_names()));
  OSKEL_TRY(r.expect_payload(head, "newtype variant"));
  // The recursion for a nested `group` happens inside this call, while `open` is still alive; that
  // is what makes the counter a depth.
  Block block = OSKEL_TRY(read_block_payload<0>(r, head.index));
  OSKEL_TRY(r.end_variant(head));
  return block;
}

// Every item has left the counter before the next begins, so siblings do not add up: a long list
// is limited only by the depth of its single blocks.
R<std::vector<Block>> read_block_list_json(JsonPullReader& r) {
  std::vector<Block> blocks;
  OSKEL_TRY(r.expect_array_begin("a sequence"));
  while (OSKEL_TRY(r.next_element())) blocks.push_back(OSKEL_TRY(read_block_json(r)));
  return blocks;
}

namespace {

Error whole_text_error(const json::JsonReadError& e) {
  // The reader's kind becomes the code within this domain, and the full reader error stays
  // attached as detail for callers that need more than the message.
  return Error(kPlanBlockJsonDomain, static_cast<int>(e.kind()), e.message()).with_detail(e);
}

// Common frame of the whole-text functions: set up the reader, run `read`, then insist on the end
// of the text. Both failures go through whole_text_error, so callers see one error type.
template <class T, class F>
Result<T> read_whole(std::string_view text, F&& read) {
  JsonPullReader r = make_plan_json_reader(text);
  auto value = read(r);
  if (!value) return fail(whole_text_error(value.error()));
  // `read` stops behind the value, so without this check a text such as [] [] would be accepted as
  // its first list.
  if (auto end = r.expect_end(); !end) return fail(whole_text_error(end.error()));
  return std::move(*value);
}

}  // namespace

Result<Block> block_from_json(std::string_view text) {
  // Unlike read_block_json, which leaves the reader behind the block for a caller to continue,
  // this accepts a text only if it is one block and nothing else.
  return read_whole<Block>(text, [](JsonPullReader& r) { return read_block_json(r); });
}

Result<std::vector<Block>> block_list_from_json(std::string_view text) {
  return read_whole<std::vector<Block>>(text,
                                        [](JsonPullReader& r) { return read_block_list_json(r); });
}

}  // namespace oskel::queries
