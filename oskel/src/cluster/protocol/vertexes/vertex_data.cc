/*
 * Turns vertex descriptions into JSON text and back. Writing starts at append_json for VertexData
 * and goes down through one overload per nested type, all appending to one shared output string.
 * Reading mirrors it from read_vertex_data: a single pull reader is passed from function to
 * function, and each consumes exactly its own value, so fields must be read where the reader
 * stands. Key names, variant names and member order are spelled out separately on the two sides
 * and have to stay in step. Errors travel up through OSKEL_TRY, while check_read_producer is a
 * separate check on an already decoded value.
 */
#include "oskel/oskel/cluster/protocol/vertexes/vertex_data.h"

#include <array>
#include <span>
#include <utility>

#include "oskel/bytes/store/replication/snapshot/manifest_json.h"
#include "oskel/json/escape.h"
#include "oskel/json/object_writer.h"
#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/queries/plan/plan_block_json.h"
#include "oskel/std/overload.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/json_form.h"

namespace oskel::cluster::vertexes {

using json::JsonPullReader;
using json::JsonReadErrorKind;
using json::JsonReadResult;
using json::JsonValueKind;

namespace {

// ---- writing helpers ----------------------------------------------------------------------------

class Writer : public json::ObjectWriter {
 public:
  using ObjectWriter::ObjectWriter;
  // key() writes the member name and hands back the output string, so whatever is appended next
  // becomes that member's value. Each helper therefore appends exactly one complete JSON value;
  // appending none or two would break the enclosing object.
  void u128v(std::string_view name, u128 v) { append_u128(key(name), v); }
  void u64v(std::string_view name, std::uint64_t v) { key(name) += std::to_string(v); }
  // An empty optional is written as an explicit null, so the key is always present. The read side
  // accepts that null and also a missing key, through read_optional_u64 and the required flags.
  void opt_u64(std::string_view name, const std::optional<std::uint64_t>& v) {
    std::string& o = key(name);
    if (v) {
      o += std::to_string(*v);
    } else {
      o += "null";
    }
  }
  // The key is written while the arguments are being evaluated, before the escaped value is
  // appended, so the order in the output is right even though the value is the first argument.
  void str(std::string_view name, std::string_view v) { json::append_json_string(v, key(name)); }
};

void append_strings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    json::append_json_string(list[i], out);
  }
  out += ']';
}

// Writes the brackets and commas, and leaves the elements to `each`. The callback receives only
// the element, so it must append to the same string that was passed as `out`; an empty list gives
// [].
template <class T, class F>
void append_list(std::string& out, const std::vector<T>& list, F&& each) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    each(list[i]);
  }
  out += ']';
}

template <class T>
void append_range(std::string& out, const WireRange<T>& range) {
  out += "{\"start\":";
  // std::to_string has no overload for u128, so 128-bit bounds go through append_u128 and narrower
  // ones through the standard function. The choice is made at compile time, once per
  // instantiation. A range from 3 to 9 comes out as {"start":3,"end":9}.
  if constexpr (std::is_same_v<T, u128>) {
    append_u128(out, range.start);
  } else {
    out += std::to_string(range.start);
  }
  out += ",\"end\":";
  if constexpr (std::is_same_v<T, u128>) {
    append_u128(out, range.end);
  } else {
    out += std::to_string(range.end);
  }
  out += '}';
}

// ---- reading helpers ----------------------------------------------------------------------------

// A record of N fields, by name or as the array of its members. `expected` is the record's name
// ("struct VertexData"); the array form's messages add its element count.
template <std::size_t N, class F>
JsonReadResult<void> read_fields(JsonPullReader& r, std::string_view expected,
                                 const std::array<std::string_view, N>& names,
                                 const std::array<bool, N>& required, F&& field) {
  // `field` is called with the index of a member in `names`, and reads that member's value from
  // the reader. The one-member array form is handled here and ignores `required`, because its
  // single value is always read; the object form still goes on to read_record.
  if constexpr (N == 1) {
    // The reader's own length message speaks of "elements"; a record of one member says
    // "element".
    if (OSKEL_TRY(r.peek_kind()) == JsonValueKind::Array) {
      OSKEL_TRY(r.expect_array_begin(expected));
      // next_element has already consumed the closing bracket when it reports the end, so the
      // error is placed one byte back, on the bracket itself. For [] at offset 0 the reader stands
      // at 2 and the error points to 1.
      if (!OSKEL_TRY(r.next_element())) {
        return std::unexpected(
            r.error_at(r.offset() - 1, JsonReadErrorKind::InvalidLength,
                       "invalid length 0, expected " + std::string(expected) + " with 1 element"));
      }
      OSKEL_TRY(field(std::size_t{0}));
      // Rejects a second element, which the one-member form does not allow.
      OSKEL_TRY(r.expect_array_end());
      return {};
    }
  }
  return bytes::read_record(r, expected, names, required, std::forward<F>(field));
}

// A fixed-length array of `count` values, `each(i)` reading element i.
template <class F>
JsonReadResult<void> read_tuple(JsonPullReader& r, std::string_view expected, std::size_t count,
                                F&& each) {
  OSKEL_TRY(r.expect_array_begin(expected));
  // The index, the count and the expected name go to expect_element so that an array that is too
  // short can be reported against the full length. Extra elements are caught afterwards by
  // expect_array_end.
  for (std::size_t i = 0; i < count; ++i) {
    OSKEL_TRY(r.expect_element(i, count, expected));
    OSKEL_TRY(each(i));
  }
  return r.expect_array_end();
}

// Reads an array of any length. `each` must consume exactly one element per call, and the first
// failure ends the loop and is returned. No closing bracket is expected afterwards, since
// next_element takes it when it returns false.
template <class F>
JsonReadResult<void> read_list(JsonPullReader& r, F&& each) {
  OSKEL_TRY(r.expect_array_begin());
  while (OSKEL_TRY(r.next_element())) OSKEL_TRY(each());
  return {};
}

JsonReadResult<std::vector<std::string>> read_strings(JsonPullReader& r) {
  std::vector<std::string> out;
  // OSKEL_TRY inside the lambda leaves only the lambda. read_list hands that failure back, and the
  // outer OSKEL_TRY is what carries it out of this function, so both are needed.
  OSKEL_TRY(read_list(r, [&]() -> JsonReadResult<void> {
    out.push_back(OSKEL_TRY(r.expect_string()));
    return {};
  }));
  return out;
}

// Reads an unsigned integer that must fit a type narrower than 64 bits, so that callers can cast
// the result without losing bits. `type` is only the name used in messages; the limit itself is
// `max`, and the two must agree.
JsonReadResult<std::uint64_t> read_bounded(JsonPullReader& r, std::uint64_t max,
                                           std::string_view type) {
  // Called for its effect on the position: it brings the reader to the start of the value, so that
  // `at` marks the number and not the whitespace before it. The offset has to be saved now,
  // because expect_u64 moves past the number.
  OSKEL_TRY(r.peek_kind());
  const std::size_t at = r.offset();
  const std::uint64_t v = OSKEL_TRY(r.expect_u64(type));
  // The limit itself is accepted. With max 255, 255 passes, while 256 fails with "invalid value:
  // integer `256`, expected u8".
  if (v > max) {
    return std::unexpected(r.error_at(
        at, JsonReadErrorKind::InvalidValue,
        "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type)));
  }
  return v;
}

JsonReadResult<std::optional<std::uint64_t>> read_optional_u64(JsonPullReader& r) {
  // peek_kind does not consume the null, so expect_null has to, or the reader would still stand on
  // it when the next member is read.
  if (OSKEL_TRY(r.peek_kind()) == JsonValueKind::Null) {
    OSKEL_TRY(r.expect_null("option"));
    return std::optional<std::uint64_t>();
  }
  return std::optional<std::uint64_t>(OSKEL_TRY(read_wire_u64(r)));
}

// The general form of read_optional_u64. `read` takes the reader as its argument, so plain
// functions such as read_u64_range can be passed as they are. T cannot be deduced from the
// arguments and has to be named by the caller.
template <class T, class F>
JsonReadResult<std::optional<T>> read_optional(JsonPullReader& r, F&& read) {
  if (OSKEL_TRY(r.peek_kind()) == JsonValueKind::Null) {
    OSKEL_TRY(r.expect_null("option"));
    return std::optional<T>();
  }
  return std::optional<T>(OSKEL_TRY(read(r)));
}

// In these tables the position of a name is its meaning: readers cast the matched index straight
// to the enum or switch on it. The order must follow the enumerators and the case labels, so
// reordering a table would silently decode one variant as another.
constexpr std::array<std::string_view, 2> kMergeNames = {"Unordered", "Sequential"};
constexpr std::array<std::string_view, 2> kDirectionNames = {"Forwards", "Backwards"};
constexpr std::array<std::string_view, 3> kEvalNames = {"Value", "None", "SparseColumnRange"};
constexpr std::array<std::string_view, 3> kBoundNames = {"Unbounded", "Included", "Excluded"};
// Unlike the tables above, this one is also used for writing, where the enum value indexes it
// directly.
constexpr std::array<std::string_view, 3> kIndexNames = {"Index", "Union", "Intersect"};
constexpr std::array<std::string_view, 3> kArgNames = {"IndexInstruction", "ByteFilter",
                                                       "Bookmark"};
// The case numbers in read_vertex_input follow this order, and the strings must equal those
// written by the VertexInputData overload of append_json.
constexpr std::array<std::string_view, 4> kInputNames = {"Port", "ReadPartition",
                                                         "ExecutePartition", "Scalar"};

JsonReadResult<std::vector<Expression>> read_expressions(JsonPullReader& r) {
  std::vector<Expression> out;
  OSKEL_TRY(read_list(r, [&]() -> JsonReadResult<void> {
    out.push_back(OSKEL_TRY(expr::read_expression(r)));
    return {};
  }));
  return out;
}

void append_expressions(std::string& out, const std::vector<Expression>& list) {
  append_list(out, list, [&](const Expression& e) { expr::serialize_json(e, out); });
}

// A record with a single member, so it takes either {"segments":["a","b"]} or the array form
// [["a","b"]], where the outer brackets stand for the record and the inner ones for the list.
JsonReadResult<AccessorPathData> read_accessor_path(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 1> kKeys = {"segments"};
  AccessorPathData path;
  OSKEL_TRY(read_fields(r, "struct AccessorPathData", kKeys, bytes::all_required<1>(),
                        [&](std::size_t) -> JsonReadResult<void> {
                          path.segments = OSKEL_TRY(read_strings(r));
                          return {};
                        }));
  return path;
}

JsonReadResult<RecordSourceRowConditionData> read_condition(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 2> kKeys = {"expr", "eval_requirements"};
  RecordSourceRowConditionData c;
  // Only "expr" may be left out. In that case the callback is not run for it and c.expr keeps its
  // empty default, the same result as an explicit null.
  OSKEL_TRY(read_fields(r, "struct RecordSourceRowConditionData", kKeys, {false, true},
                        [&](std::size_t i) -> JsonReadResult<void> {
                          if (i == 0) {
                            c.expr = OSKEL_TRY(read_optional<Expression>(
                                r, [](JsonPullReader& rr) { return expr::read_expression(rr); }));
                          } else {
                            c.eval_requirements = OSKEL_TRY(read_eval_requirements(r));
                          }
                          return {};
                        }));
  return c;
}

JsonReadResult<RecordSourceRowProjectionData> read_projection(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 2> kKeys = {"exprs", "eval_requirements"};
  RecordSourceRowProjectionData p;
  OSKEL_TRY(read_fields(r, "struct RecordSourceRowProjectionData", kKeys, bytes::all_required<2>(),
                        [&](std::size_t i) -> JsonReadResult<void> {
                          if (i == 0) {
                            p.exprs = OSKEL_TRY(read_expressions(r));
                          } else {
                            p.eval_requirements = OSKEL_TRY(read_eval_requirements(r));
                          }
                          return {};
                        }));
  return p;
}

// The range travels as a two-element array, start first, and not as an object with named bounds as
// in append_range. Each side is a complete bound of its own, so one may be unbounded while the
// other is not.
JsonReadResult<std::pair<IdBound, IdBound>> read_id_range(JsonPullReader& r) {
  std::pair<IdBound, IdBound> range;
  OSKEL_TRY(read_tuple(r, "a tuple of size 2", 2, [&](std::size_t i) -> JsonReadResult<void> {
    (i == 0 ? range.first : range.second) = OSKEL_TRY(read_id_bound(r));
    return {};
  }));
  return range;
}

// The producer is read by the shared public reader, so the nested type's rules on optional keys
// apply here unchanged.
JsonReadResult<PartitionReadData> read_partition_read(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 2> kKeys = {"producer", "data"};
  PartitionReadData d;
  OSKEL_TRY(read_fields(r, "struct PartitionReadData", kKeys, bytes::all_required<2>(),
                        [&](std::size_t i) -> JsonReadResult<void> {
                          if (i == 0) {
                            d.producer = OSKEL_TRY(read_read_producer(r));
                          } else {
                            d.data = OSKEL_TRY(read_partition_data(r));
                          }
                          return {};
                        }));
  return d;
}

// Has the same two keys as PartitionReadData but a stored procedure as its producer. The shape
// alone does not tell the two apart; the variant name around them, ReadPartition or
// ExecutePartition, does.
JsonReadResult<PartitionExecuteData> read_partition_execute(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 2> kKeys = {"producer", "data"};
  PartitionExecuteData d;
  OSKEL_TRY(read_fields(r, "struct PartitionExecuteData", kKeys, bytes::all_required<2>(),
                        [&](std::size_t i) -> JsonReadResult<void> {
                          if (i == 0) {
                            d.producer = OSKEL_TRY(read_stored_procedure(r));
                          } else {
                            d.data = OSKEL_TRY(read_partition_data(r));
                          }
                          return {};
                        }));
  return d;
}

// Written out by hand, so these strings must match kMergeNames, which the reader uses. Any value
// other than Unordered is written as "Sequential".
void append_merge(std::string& out, PortMergeData m) {
  out += m == PortMergeData::Unordered ? "\"Unordered\"" : "\"Sequential\"";
}

void append_partition_read(std::string& out, const PartitionReadData& d) {
  out += "{\"producer\":";
  append_json(out, d.producer);
  out += ",\"data\":";
  append_json(out, d.data);
  out += '}';
}

void append_partition_execute(std::string& out, const PartitionExecuteData& d) {
  out += "{\"producer\":";
  append_json(out, d.producer);
  out += ",\"data\":";
  append_json(out, d.data);
  out += '}';
}

}  // namespace

// ---- writing ----------------------------------------------------------------------------------

void append_json(std::string& out, const DiagnosticContextData& v) {
  // The Writer is bound to `out` for the whole body. No braces are written by hand in the
  // overloads that use it, since opening and closing the object is tied to the Writer's lifetime;
  // nothing may be appended after the object while it is still alive.
  Writer w(out);
  w.u128v("trace_id", v.trace_id);
  w.u64v("span_parent", v.span_parent);
  w.u64v("span_id", v.span_id);
  w.key("sampled") += v.sampled ? "true" : "false";
}

void append_json(std::string& out, const OutgoingEdgeData& v) {
  Writer w(out);
  w.str("address", v.address);
  w.u128v("instance_id", v.instance_id);
  // 128-bit ids are written as bare JSON numbers, not strings, and read_wire_u128 accepts nothing
  // but a number. A JSON tool that holds numbers as doubles would lose digits of large ids.
  w.u128v("port_id", v.port_id);
  w.u64v("segment", v.segment);
  w.opt_u64("channel_capacity", v.channel_capacity);
}

void append_json(std::string& out, const InputPortData& v) {
  Writer w(out);
  w.u128v("id", v.id);
  append_merge(w.key("merge"), v.merge);
  w.opt_u64("channel_capacity", v.channel_capacity);
  w.u64v("segment_count", v.segment_count);
  w.u64v("propagated_cols", v.propagated_cols);
}

// Variants without data are written as a bare string and the one with data as an object with a
// single key. A sparse range from 2 to 5 becomes {"SparseColumnRange":{"start":2,"end":5}}.
// v.range is ignored for the other kinds.
void append_json(std::string& out, const EvalRequirementsData& v) {
  switch (v.kind) {
    case EvalRequirementsData::Kind::Value: out += "\"Value\""; return;
    case EvalRequirementsData::Kind::None: out += "\"None\""; return;
    case EvalRequirementsData::Kind::SparseColumnRange:
      out += "{\"SparseColumnRange\":";
      append_range(out, v.range);
      out += '}';
      return;
  }
}

void append_json(std::string& out, const IdBound& v) {
  switch (v.kind) {
    case IdBound::Kind::Unbounded: out += "\"Unbounded\""; return;
    // The two bounded kinds only open their object here and break, so that the id and the closing
    // brace are written once below. Included with id 7 gives {"Included":7}; Unbounded returns
    // early because it has neither.
    case IdBound::Kind::Included: out += "{\"Included\":"; break;
    case IdBound::Kind::Excluded: out += "{\"Excluded\":"; break;
  }
  append_u128(out, v.id);
  out += '}';
}

// Writes the tree recursively, one {"Kind":[first,second]} per node. A leaf with value 5 and bytes
// 1 and 255 becomes {"Index":[5,[1,255]]}; a union of two leaves holds two such objects in its
// array.
void append_json(std::string& out, const IndexInstructionData& v) {
  out += '{';
  out += '"';
  out += kIndexNames[static_cast<std::size_t>(v.kind)];
  out += "\":[";
  if (v.kind == IndexInstructionData::Kind::Index) {
    append_u128(out, v.value);
    out += ",[";
    for (std::size_t i = 0; i < v.bytes.size(); ++i) {
      if (i) out += ',';
      // The byte is promoted to int, so it is written as a decimal number and not as a character.
      out += std::to_string(v.bytes[i]);
    }
    out += ']';
  } else {
    // The wire form has exactly two slots for operands, so any other count is a programming error
    // and stops here before a child is accessed. Trees from read_index_instruction always meet
    // this, as it reads exactly two.
    if (v.children.size() != 2) panic("an index union or intersection has two operands");
    append_json(out, v.children[0]);
    out += ',';
    append_json(out, v.children[1]);
  }
  out += "]}";
}

// Adds the variant name around the alternative held by the variant. The names must match
// kArgNames. A bookmark with every set to 100 becomes {"Bookmark":{"every":100}}.
void append_json(std::string& out, const RecordSourceRowProducerArgData& v) {
  std::visit(Overload{[&](const IndexInstructionData& i) {
                        out += "{\"IndexInstruction\":";
                        append_json(out, i);
                        out += '}';
                      },
                      [&](const ByteFilterArg& f) {
                        out += "{\"ByteFilter\":";
                        append_strings(out, f.patterns);
                        out += '}';
                      },
                      [&](const BookmarkArg& b) {
                        out += "{\"Bookmark\":{\"every\":";
                        out += std::to_string(b.every);
                        out += "}}";
                      }},
             v);
}

void append_json(std::string& out, const RecordSourceReadProducerData& v) {
  Writer w(out);
  w.str("source_id", v.source_id);
  // The reference returned by key() is kept because the value is built in several steps. Each
  // value must be finished before the next key() call, or its remaining text would land behind the
  // next key.
  std::string& sparse = w.key("sparse_accessors");
  if (v.sparse_accessors) {
    append_list(sparse, *v.sparse_accessors, [&](const AccessorPathData& p) {
      sparse += "{\"segments\":";
      append_strings(sparse, p.segments);
      sparse += '}';
    });
  } else {
    sparse += "null";
  }
  std::string& c = w.key("condition");
  c += "{\"expr\":";
  if (v.condition.expr) {
    expr::serialize_json(*v.condition.expr, c);
  } else {
    c += "null";
  }
  c += ",\"eval_requirements\":";
  append_json(c, v.condition.eval_requirements);
  c += '}';
  std::string& p = w.key("projection");
  p += "{\"exprs\":";
  append_expressions(p, v.projection.exprs);
  p += ",\"eval_requirements\":";
  append_json(p, v.projection.eval_requirements);
  p += '}';
  std::string& d = w.key("direction");
  if (v.direction) {
    d += *v.direction == ReadDirectionData::Forwards ? "\"Forwards\"" : "\"Backwards\"";
  } else {
    d += "null";
  }
  // Two separate fields are joined into one array here, and read_read_producer splits them again.
  // An open start with an excluded end of 9 is written as ["Unbounded",{"Excluded":9}].
  std::string& range = w.key("range");
  range += '[';
  append_json(range, v.range_start);
  range += ',';
  append_json(range, v.range_end);
  range += ']';
  std::string& args = w.key("args");
  append_list(args, v.args, [&](const RecordSourceRowProducerArgData& a) { append_json(args, a); });
}

void append_json(std::string& out, const FileRangeRecord& v) {
  Writer w(out);
  w.u128v("id", v.id);
  std::string& b = w.key("byte_range");
  // The byte range and the id range are independent: either, both or neither may be set, and an
  // unset one is written as null.
  if (v.byte_range) {
    append_range(b, *v.byte_range);
  } else {
    b += "null";
  }
  std::string& i = w.key("id_range");
  if (v.id_range) {
    append_range(i, *v.id_range);
  } else {
    i += "null";
  }
}

void append_json(std::string& out, const PartitionData& v) {
  Writer w(out);
  append_range(w.key("range"), v.range);
  std::string& files = w.key("files");
  append_list(files, v.files, [&](const PartitionFile& f) { append_json(files, f); });
}

void append_json(std::string& out, const StoredProcedureData& v) {
  Writer w(out);
  w.str("procedure_id", v.procedure_id);
  append_expressions(w.key("arguments"), v.arguments);
  w.u64v("output_cols", v.output_cols);
}

// The wire names differ from the type names: PartitionReadData is written as ReadPartition and
// PartitionExecuteData as ExecutePartition. The scalar alternative carries no data, so it is a
// bare string.
void append_json(std::string& out, const VertexInputData& v) {
  std::visit(Overload{[&](const InputPortData& p) {
                        out += "{\"Port\":";
                        append_json(out, p);
                        out += '}';
                      },
                      [&](const PartitionReadData& d) {
                        out += "{\"ReadPartition\":";
                        append_partition_read(out, d);
                        out += '}';
                      },
                      [&](const PartitionExecuteData& d) {
                        out += "{\"ExecutePartition\":";
                        append_partition_execute(out, d);
                        out += '}';
                      },
                      [&](const ScalarInputData&) { out += "\"Scalar\""; }},
             v);
}

void append_json(std::string& out, const VertexData& v) {
  Writer w(out);
  w.u128v("job_id", v.job_id);
  append_json(w.key("diagnostic_ctxt"), v.diagnostic_ctxt);
  w.opt_u64("fixed_now", v.fixed_now);
  append_json(w.key("input"), v.input);
  std::string& blocks = w.key("blocks");
  // Blocks are serialized one at a time by the queries code, with the commas and brackets added
  // here, while reading hands the entire array to queries::read_block_list_json.
  append_list(blocks, v.blocks, [&](const Block& b) { queries::serialize_block_json(b, blocks); });
  append_json(w.key("output"), v.output);
  append_strings(w.key("requirements"), v.requirements);
}

// ---- reading ----------------------------------------------------------------------------------

json::JsonPullReader make_vertexes_reader(std::string_view text) {
  // Starts from the options used for expressions, because expressions occur inside a vertex and
  // have to parse by the same rules. Only the nesting limit is replaced, which also bounds the
  // recursion of read_index_instruction for readers made here.
  json::JsonPullOptions options = expr::expression_json_options();
  options.max_depth = kVertexesMaxDepth;
  return json::JsonPullReader(text, options);
}

// Looks at the raw digits before parsing, in order to choose between two errors: "invalid number"
// for something that is not a well-formed number, and "number out of range" for an integer that
// u128 cannot hold. Both point to the start of the value.
JsonReadResult<u128> read_wire_u128(JsonPullReader& r) {
  const JsonValueKind kind = OSKEL_TRY(r.peek_kind());
  // Taken after the peek, which leaves the reader on the first character of the value, so text[0]
  // is the sign or the first digit.
  const std::size_t at = r.offset();
  const std::string_view text = r.text().substr(at);
  auto invalid = [&] {
    return std::unexpected(r.error_at(at, JsonReadErrorKind::InvalidType, "invalid number"));
  };
  if (kind != JsonValueKind::Number) return invalid();
  std::size_t i = text[0] == '-' ? 1 : 0;
  // Index of the first digit: 1 after a minus sign, otherwise 0. It therefore also serves below as
  // the test for a negative number.
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // True when at least one digit was found and no fraction or exponent follows. For 12.5 the scan
  // stops at the point, so this is false.
  const bool integer =
      i > digits && (i == text.size() || (text[i] != '.' && text[i] != 'e' && text[i] != 'E'));
  // Rejects leading zeros: 007 has three digits and starts with 0, while a lone 0 has just one and
  // passes. It comes before the sign test, so -01 is an invalid number and not one out of range.
  if (i - digits > 1 && text[digits] == '0') return invalid();
  // Every negative integer ends here, -0 included, and is never passed to expect_u128.
  if (integer && digits == 1) {
    return std::unexpected(r.error_at(at, JsonReadErrorKind::InvalidValue, "number out of range"));
  }
  // Not wrapped in OSKEL_TRY, because a failure must first be sorted: a plain run of digits that
  // fails is reported as out of range, whereas for other forms, such as a fraction, the reader's
  // own error is kept.
  auto v = r.expect_u128("u128");
  if (v) return *v;
  if (integer) {
    return std::unexpected(r.error_at(at, JsonReadErrorKind::InvalidValue, "number out of range"));
  }
  return std::unexpected(std::move(v.error()));
}

JsonReadResult<std::uint64_t> read_wire_u64(JsonPullReader& r) { return r.expect_u64("u64"); }

// Uses the byte-range reader from the snapshot manifest code, so the accepted form is the one
// defined there; only the result type is converted.
JsonReadResult<U64Range> read_u64_range(JsonPullReader& r) {
  const bytes::ByteRange b = OSKEL_TRY(bytes::read_byte_range(r));
  return U64Range{b.start, b.end};
}

JsonReadResult<U128Range> read_u128_range(JsonPullReader& r) {
  const auto [start, end] = OSKEL_TRY(bytes::read_json_range(r, "struct Range"));
  return U128Range{start, end};
}

JsonReadResult<DiagnosticContextData> read_diagnostic_context(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 4> kKeys = {"trace_id", "span_parent", "span_id",
                                                            "sampled"};
  DiagnosticContextData d;
  // The switch index is the position in kKeys, here and in the other record readers. Adding a key
  // means changing the table, the required flags and the cases together, and in the same order,
  // since the array form of a record relies on position.
  OSKEL_TRY(read_fields(r, "struct DiagnosticContextData", kKeys, bytes::all_required<4>(),
                        [&](std::size_t i) -> JsonReadResult<void> {
                          switch (i) {
                            case 0: d.trace_id = OSKEL_TRY(read_wire_u128(r)); break;
                            case 1: d.span_parent = OSKEL_TRY(read_wire_u64(r)); break;
                            case 2: d.span_id = OSKEL_TRY(read_wire_u64(r)); break;
                            default: d.sampled = OSKEL_TRY(r.expect_bool()); break;
                          }
                          return {};
                        }));
  return d;
}

JsonReadResult<OutgoingEdgeData> read_outgoing_edge(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 5> kKeys = {"address", "instance_id", "port_id",
                                                            "segment", "channel_capacity"};
  OutgoingEdgeData e;
  // The last flag is false, so channel_capacity may be missing; the optional then stays empty,
  // just as it does for null.
  OSKEL_TRY(read_fields(r, "struct OutgoingEdgeData", kKeys, {true, true, true, true, false},
                        [&](std::size_t i) -> JsonReadResult<void> {
                          switch (i) {
                            case 0: e.address = OSKEL_TRY(r.expect_string()); break;
                            case 1: e.instance_id = OSKEL_TRY(read_wire_u128(r)); break;
                            case 2: e.port_id = OSKEL_TRY(read_wire_u128(r)); break;
                            case 3: e.segment = OSKEL_TRY(read_wire_u64(r)); break;
                            default: e.channel_capacity = OSKEL_TRY(read_optional_u64(r)); break;
                          }
                          return {};
                        }));
  return e;
}

JsonReadResult<InputPortData> read_input_port(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 5> kKeys = {"id", "merge", "channel_capacity",
                                                            "segment_count", "propagated_cols"};
  InputPortData p;
  OSKEL_TRY(read_fields(r, "struct InputPortData", kKeys, {true, true, false, true, true},
                        [&](std::size_t i) -> JsonReadResult<void> {
                          switch (i) {
                            case 0: p.id = OSKEL_TRY(read_wire_u128(r)); break;
                            // The matched position in kMergeNames becomes the enum value, and an
                            // unknown name fails inside read_unit_variant before the cast.
                            case 1:
                              p.merge = static_cast<PortMergeData>(
                                  OSKEL_TRY(r.read_unit_variant(kMergeNames)));
                              break;
                            case 2: p.channel_capacity = OSKEL_TRY(read_optional_u64(r)); break;
                            case 3: p.segment_count = OSKEL_TRY(read_wire_u64(r)); break;
                            default: p.propagated_cols = OSKEL_TRY(read_wire_u64(r)); break;
                          }
                          return {};
                        }));
  return p;
}

JsonReadResult<EvalRequirementsData> read_eval_requirements(JsonPullReader& r) {
  const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kEvalNames));
  EvalRequirementsData e;
  e.kind = static_cast<EvalRequirementsData::Kind>(head.index);
  // Indexes 0 and 1, Value and None, carry no data; index 2 does. A new variant without data would
  // have to be placed before SparseColumnRange, with this limit raised, or it would be read as
  // having a payload.
  if (head.index < 2) {
    OSKEL_TRY(r.expect_unit_payload(head));
  } else {
    OSKEL_TRY(r.expect_payload(head, "newtype variant"));
    e.range = OSKEL_TRY(read_u64_range(r));
  }
  // Must run after the payload has been consumed, and with the same head that begin_variant
  // returned, as it completes the variant that was opened there.
  OSKEL_TRY(r.end_variant(head));
  return e;
}

JsonReadResult<IdBound> read_id_bound(JsonPullReader& r) {
  const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kBoundNames));
  IdBound b;
  b.kind = static_cast<IdBound::Kind>(head.index);
  // Only Unbounded, at index 0, has no payload. The other two share one branch because both hold
  // just an id, and b.kind already records which it was.
  if (head.index == 0) {
    OSKEL_TRY(r.expect_unit_payload(head));
  } else {
    OSKEL_TRY(r.expect_payload(head, "newtype variant"));
    b.id = OSKEL_TRY(read_wire_u128(r));
  }
  OSKEL_TRY(r.end_variant(head));
  return b;
}

JsonReadResult<IndexInstructionData> read_index_instruction(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 3> kTupleNames = {
      "tuple variant IndexInstructionData::Index", "tuple variant IndexInstructionData::Union",
      "tuple variant IndexInstructionData::Intersect"};
  const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kIndexNames));
  // All three kinds carry a two-element array, so the payload is required before the kinds are
  // told apart.
  OSKEL_TRY(r.expect_payload(head, "tuple variant"));
  IndexInstructionData node;
  node.kind = static_cast<IndexInstructionData::Kind>(head.index);
  // The kind decides what the two slots mean. For Union and Intersect both are nested nodes, read
  // by recursion and stored in order; for Index slot 0 is the value and slot 1 the byte list. The
  // name is picked by kind so that length errors mention the right variant.
  OSKEL_TRY(read_tuple(r, kTupleNames[head.index], 2, [&](std::size_t i) -> JsonReadResult<void> {
    if (node.kind != IndexInstructionData::Kind::Index) {
      node.children.push_back(OSKEL_TRY(read_index_instruction(r)));
    } else if (i == 0) {
      node.value = OSKEL_TRY(read_wire_u128(r));
    } else {
      OSKEL_TRY(read_list(r, [&]() -> JsonReadResult<void> {
        // The cast cannot cut anything off, since read_bounded has already refused values above
        // 255.
        node.bytes.push_back(static_cast<std::uint8_t>(OSKEL_TRY(read_bounded(r, 255, "u8"))));
        return {};
      }));
    }
    return {};
  }));
  OSKEL_TRY(r.end_variant(head));
  return node;
}

JsonReadResult<RecordSourceRowProducerArgData> read_producer_arg(JsonPullReader& r) {
  const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kArgNames));
  RecordSourceRowProducerArgData arg;
  switch (head.index) {
    case 0:
      OSKEL_TRY(r.expect_payload(head, "newtype variant"));
      arg = OSKEL_TRY(read_index_instruction(r));
      break;
    case 1:
      OSKEL_TRY(r.expect_payload(head, "newtype variant"));
      arg = ByteFilterArg{OSKEL_TRY(read_strings(r))};
      break;
    // Bookmark is the only argument whose payload is a record with a named member, hence the
    // different payload description and the call to read_fields. As a record of one member it also
    // accepts the array form, so {"Bookmark":[100]} reads as 100.
    default: {
      OSKEL_TRY(r.expect_payload(head, "struct variant"));
      static constexpr std::array<std::string_view, 1> kKeys = {"every"};
      BookmarkArg b;
      OSKEL_TRY(read_fields(r, "struct variant RecordSourceRowProducerArgData::Bookmark", kKeys,
                            bytes::all_required<1>(), [&](std::size_t) -> JsonReadResult<void> {
                              b.every = static_cast<std::uint32_t>(
                                  OSKEL_TRY(read_bounded(r, 0xFFFF'FFFFu, "u32")));
                              return {};
                            }));
      arg = b;
      break;
    }
  }
  OSKEL_TRY(r.end_variant(head));
  return arg;
}

JsonReadResult<RecordSourceReadProducerData> read_read_producer(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "source_id", "sparse_accessors", "condition", "projection", "direction", "range", "args"};
  RecordSourceReadProducerData p;
  // sparse_accessors and direction may be missing or null. A missing or null sparse_accessors
  // leaves the optional empty, which differs from [], where it is set and holds an empty list; the
  // writer keeps that difference.
  OSKEL_TRY(read_fields(
      r, "struct RecordSourceReadProducerData", kKeys, {true, false, true, true, false, true, true},
      [&](std::size_t i) -> JsonReadResult<void> {
        switch (i) {
          case 0: p.source_id = OSKEL_TRY(r.expect_string()); break;
          case 1:
            p.sparse_accessors = OSKEL_TRY(read_optional<std::vector<AccessorPathData>>(
                r, [](JsonPullReader& rr) -> JsonReadResult<std::vector<AccessorPathData>> {
                  std::vector<AccessorPathData> paths;
                  OSKEL_TRY(read_list(rr, [&]() -> JsonReadResult<void> {
                    paths.push_back(OSKEL_TRY(read_accessor_path(rr)));
                    return {};
                  }));
                  return paths;
                }));
            break;
          case 2: p.condition = OSKEL_TRY(read_condition(r)); break;
          case 3: p.projection = OSKEL_TRY(read_projection(r)); break;
          case 4:
            p.direction = OSKEL_TRY(read_optional<ReadDirectionData>(
                r, [](JsonPullReader& rr) -> JsonReadResult<ReadDirectionData> {
                  return static_cast<ReadDirectionData>(
                      OSKEL_TRY(rr.read_unit_variant(kDirectionNames)));
                }));
            break;
          case 5: {
            // The pair exists only on the wire; in memory the bounds are two fields.
            auto [start, end] = OSKEL_TRY(read_id_range(r));
            p.range_start = start;
            p.range_end = end;
            break;
          }
          default:
            OSKEL_TRY(read_list(r, [&]() -> JsonReadResult<void> {
              p.args.push_back(OSKEL_TRY(read_producer_arg(r)));
              return {};
            }));
            break;
        }
        return {};
      }));
  return p;
}

// The record name comes from the caller and is used only in error messages, so one reader can
// serve records that share this layout under other names.
JsonReadResult<FileRangeRecord> read_file_record(JsonPullReader& r, std::string_view expected) {
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "byte_range", "id_range"};
  FileRangeRecord f;
  OSKEL_TRY(read_fields(r, expected, kKeys, {true, false, false},
                        [&](std::size_t i) -> JsonReadResult<void> {
                          switch (i) {
                            case 0: f.id = OSKEL_TRY(read_wire_u128(r)); break;
                            case 1:
                              f.byte_range = OSKEL_TRY(read_optional<U64Range>(r, read_u64_range));
                              break;
                            default:
                              f.id_range = OSKEL_TRY(read_optional<U128Range>(r, read_u128_range));
                              break;
                          }
                          return {};
                        }));
  return f;
}

JsonReadResult<PartitionData> read_partition_data(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 2> kKeys = {"range", "files"};
  PartitionData d;
  OSKEL_TRY(read_fields(r, "struct PartitionData", kKeys, bytes::all_required<2>(),
                        [&](std::size_t i) -> JsonReadResult<void> {
                          if (i == 0) {
                            d.range = OSKEL_TRY(read_u128_range(r));
                            return {};
                          }
                          // The list's result is returned directly from the callback, so a failure
                          // in any file record reaches read_fields without another OSKEL_TRY.
                          return read_list(r, [&]() -> JsonReadResult<void> {
                            d.files.push_back(
                                OSKEL_TRY(read_file_record(r, "struct PartitionFile")));
                            return {};
                          });
                        }));
  return d;
}

JsonReadResult<StoredProcedureData> read_stored_procedure(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 3> kKeys = {"procedure_id", "arguments",
                                                            "output_cols"};
  StoredProcedureData s;
  // All keys are required, so a procedure without arguments still has to send "arguments":[].
  OSKEL_TRY(read_fields(r, "struct StoredProcedureData", kKeys, bytes::all_required<3>(),
                        [&](std::size_t i) -> JsonReadResult<void> {
                          switch (i) {
                            case 0: s.procedure_id = OSKEL_TRY(r.expect_string()); break;
                            case 1: s.arguments = OSKEL_TRY(read_expressions(r)); break;
                            default: s.output_cols = OSKEL_TRY(read_wire_u64(r)); break;
                          }
                          return {};
                        }));
  return s;
}

JsonReadResult<VertexInputData> read_vertex_input(JsonPullReader& r) {
  const json::JsonVariantHead head = OSKEL_TRY(r.begin_variant(kInputNames));
  VertexInputData input;
  switch (head.index) {
    case 0:
      OSKEL_TRY(r.expect_payload(head, "newtype variant"));
      input = OSKEL_TRY(read_input_port(r));
      break;
    case 1:
      OSKEL_TRY(r.expect_payload(head, "newtype variant"));
      input = OSKEL_TRY(read_partition_read(r));
      break;
    case 2:
      OSKEL_TRY(r.expect_payload(head, "newtype variant"));
      input = OSKEL_TRY(read_partition_execute(r));
      break;
    // Reached only for Scalar, as begin_variant accepts no name outside the table. It is read as a
    // unit variant, in contrast to the three cases above.
    default:
      OSKEL_TRY(r.expect_unit_payload(head));
      input = ScalarInputData{};
      break;
  }
  OSKEL_TRY(r.end_variant(head));
  return input;
}

JsonReadResult<VertexData> read_vertex_data(JsonPullReader& r) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "job_id", "diagnostic_ctxt", "fixed_now", "input", "blocks", "output", "requirements"};
  VertexData v;
  // fixed_now is the only key that may be left out. Every other one must be there, so a vertex
  // without blocks or requirements still sends empty arrays.
  OSKEL_TRY(read_fields(r, "struct VertexData", kKeys, {true, true, false, true, true, true, true},
                        [&](std::size_t i) -> JsonReadResult<void> {
                          switch (i) {
                            case 0: v.job_id = OSKEL_TRY(read_wire_u128(r)); break;
                            case 1:
                              v.diagnostic_ctxt = OSKEL_TRY(read_diagnostic_context(r));
                              break;
                            case 2: v.fixed_now = OSKEL_TRY(read_optional_u64(r)); break;
                            case 3: v.input = OSKEL_TRY(read_vertex_input(r)); break;
                            case 4: {
                              std::vector<Block> blocks =
                                  OSKEL_TRY(queries::read_block_list_json(r));
                              v.blocks = std::move(blocks);
                              break;
                            }
                            case 5: v.output = OSKEL_TRY(read_outgoing_edge(r)); break;
                            default: v.requirements = OSKEL_TRY(read_strings(r)); break;
                          }
                          return {};
                        }));
  return v;
}

// Checks the column ranges of the condition and the projection and stops at the first bad one.
// Decoding does not call it: read_read_producer returns a producer whether or not its ranges would
// pass.
Result<void> check_read_producer(const RecordSourceReadProducerData& producer) {
  for (const EvalRequirementsData* e :
       {&producer.condition.eval_requirements, &producer.projection.eval_requirements}) {
    // The range counts only for the sparse kind and is skipped for Value and None. Start 5 with
    // end 4 fails, while equal bounds such as 5 and 5 pass.
    if (e->kind == EvalRequirementsData::Kind::SparseColumnRange && e->range.start > e->range.end) {
      return fail(ClusterError::empty_sparse_range().to_error());
    }
  }
  return {};
}

}  // namespace oskel::cluster::vertexes
