#pragma once

// The JSON form of the query fragments a leader hands to another node: `VertexData` and every
// record inside it (the diagnostic context, the outgoing edge, the vertex input with its read
// producer, and the partition records it reads).
//
// Writing is compact, members in declaration order, every member written (`null` for an absent
// optional value); identifiers of 16 bytes are the bare decimal number of their big-endian bytes.
// Reading takes a record as an object (members in any order, unknown ones passed over, a repeated
// one refused, the first missing required one refused) or as the array of its members in
// declaration order; choice types are externally tagged. Whole messages are read with at most
// 127 nested arrays and objects (`kVertexesMaxDepth`), so deep expression or index trees from a
// peer end as "recursion limit exceeded", never as a deep recursion.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/json/pull_reader.h"
#include "oskel/queries/plan/plan_block.h"
#include "oskel/queries/plan/query_plan.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/expr/tree.h"

namespace oskel::cluster::vertexes {

using expr::Expression;
using queries::Block;
using queries::IdBound;

// Arrays and objects open at once in one message, its outermost value included.
inline constexpr std::uint32_t kVertexesMaxDepth = 127;

// A half-open range, start included.
template <class T>
struct WireRange {
  T start{};
  T end{};
  friend bool operator==(const WireRange&, const WireRange&) = default;
};
using U64Range = WireRange<std::uint64_t>;
using U128Range = WireRange<u128>;

struct DiagnosticContextData {
  u128 trace_id = 0;
  std::uint64_t span_parent = 0;
  std::uint64_t span_id = 0;
  bool sampled = false;
  friend bool operator==(const DiagnosticContextData&, const DiagnosticContextData&) = default;
};

struct OutgoingEdgeData {
  // The address the receiving node reported; receivers wire the edge by `instance_id`.
  std::string address;
  u128 instance_id = 0;
  u128 port_id = 0;
  std::uint64_t segment = 0;
  std::optional<std::uint64_t> channel_capacity;
  friend bool operator==(const OutgoingEdgeData&, const OutgoingEdgeData&) = default;
};

enum class PortMergeData : std::uint8_t { Unordered, Sequential };
enum class ReadDirectionData : std::uint8_t { Forwards, Backwards };

struct InputPortData {
  u128 id = 0;
  PortMergeData merge = PortMergeData::Unordered;
  std::optional<std::uint64_t> channel_capacity;
  std::uint64_t segment_count = 0;
  std::uint64_t propagated_cols = 0;
  friend bool operator==(const InputPortData&, const InputPortData&) = default;
};

// What the expressions of a condition or projection read of each record.
struct EvalRequirementsData {
  enum class Kind : std::uint8_t { Value, None, SparseColumnRange };
  Kind kind = Kind::Value;
  // The sparse columns [start, end) of `SparseColumnRange`.
  U64Range range;
  friend bool operator==(const EvalRequirementsData&, const EvalRequirementsData&) = default;
};

struct AccessorPathData {
  std::vector<std::string> segments;
  friend bool operator==(const AccessorPathData&, const AccessorPathData&) = default;
};

struct RecordSourceRowConditionData {
  std::optional<Expression> expr;
  EvalRequirementsData eval_requirements;
};

struct RecordSourceRowProjectionData {
  std::vector<Expression> exprs;
  EvalRequirementsData eval_requirements;
};

// A tree of index look-ups: a leaf (`Index`: a value and its bytes) or the union or
// intersection of two subtrees.
struct IndexInstructionData {
  enum class Kind : std::uint8_t { Index, Union, Intersect };
  Kind kind = Kind::Index;
  u128 value = 0;
  std::vector<std::uint8_t> bytes;
  // The two subtrees of `Union` and `Intersect`; empty for `Index`.
  std::vector<IndexInstructionData> children;
  friend bool operator==(const IndexInstructionData&, const IndexInstructionData&) = default;
};

struct ByteFilterArg {
  std::vector<std::string> patterns;
  friend bool operator==(const ByteFilterArg&, const ByteFilterArg&) = default;
};
struct BookmarkArg {
  std::uint32_t every = 0;
  friend bool operator==(const BookmarkArg&, const BookmarkArg&) = default;
};
using RecordSourceRowProducerArgData =
    std::variant<IndexInstructionData, ByteFilterArg, BookmarkArg>;

struct RecordSourceReadProducerData {
  std::string source_id;
  // None (no sparse columns) and an empty list are different values.
  std::optional<std::vector<AccessorPathData>> sparse_accessors;
  RecordSourceRowConditionData condition;
  RecordSourceRowProjectionData projection;
  std::optional<ReadDirectionData> direction;
  IdBound range_start;
  IdBound range_end;
  std::vector<RecordSourceRowProducerArgData> args;
};

// One data file of a partition, or of a node's reported files: the same three fields.
struct FileRangeRecord {
  u128 id = 0;
  std::optional<U64Range> byte_range;
  std::optional<U128Range> id_range;
  friend bool operator==(const FileRangeRecord&, const FileRangeRecord&) = default;
};
using PartitionFile = FileRangeRecord;

struct PartitionData {
  U128Range range;
  std::vector<PartitionFile> files;
  friend bool operator==(const PartitionData&, const PartitionData&) = default;
};

struct PartitionReadData {
  RecordSourceReadProducerData producer;
  PartitionData data;
};

struct StoredProcedureData {
  std::string procedure_id;
  std::vector<Expression> arguments;
  std::uint64_t output_cols = 0;
};

struct PartitionExecuteData {
  StoredProcedureData producer;
  PartitionData data;
};

struct ScalarInputData {};

// Variant order: Port, ReadPartition, ExecutePartition, Scalar.
using VertexInputData =
    std::variant<InputPortData, PartitionReadData, PartitionExecuteData, ScalarInputData>;

struct VertexData {
  u128 job_id = 0;
  DiagnosticContextData diagnostic_ctxt;
  std::optional<std::uint64_t> fixed_now;
  VertexInputData input;
  std::vector<Block> blocks;
  OutgoingEdgeData output;
  std::vector<std::string> requirements;
};

// ---- writing (appends compact JSON) ------------------------------------------------------------

void append_json(std::string& out, const DiagnosticContextData& v);
void append_json(std::string& out, const OutgoingEdgeData& v);
void append_json(std::string& out, const InputPortData& v);
void append_json(std::string& out, const EvalRequirementsData& v);
void append_json(std::string& out, const IdBound& v);
void append_json(std::string& out, const IndexInstructionData& v);
void append_json(std::string& out, const RecordSourceRowProducerArgData& v);
void append_json(std::string& out, const RecordSourceReadProducerData& v);
void append_json(std::string& out, const FileRangeRecord& v);
void append_json(std::string& out, const PartitionData& v);
void append_json(std::string& out, const StoredProcedureData& v);
void append_json(std::string& out, const VertexInputData& v);
void append_json(std::string& out, const VertexData& v);

// ---- reading (the value at the reader's cursor) ------------------------------------------------

// A bare unsigned integer of up to 39 digits: a sign or a value above 2^128 - 1 is "number out of
// range"; a quoted number, another token or a leading zero before a digit is "invalid number".
json::JsonReadResult<u128> read_wire_u128(json::JsonPullReader& r);
json::JsonReadResult<std::uint64_t> read_wire_u64(json::JsonPullReader& r);
json::JsonReadResult<U64Range> read_u64_range(json::JsonPullReader& r);
json::JsonReadResult<U128Range> read_u128_range(json::JsonPullReader& r);

json::JsonReadResult<DiagnosticContextData> read_diagnostic_context(json::JsonPullReader& r);
json::JsonReadResult<OutgoingEdgeData> read_outgoing_edge(json::JsonPullReader& r);
json::JsonReadResult<InputPortData> read_input_port(json::JsonPullReader& r);
// `Value`, `None` or {"SparseColumnRange": range}, the range as an object or a pair.
json::JsonReadResult<EvalRequirementsData> read_eval_requirements(json::JsonPullReader& r);
// `Unbounded`, {"Included": id} or {"Excluded": id}.
json::JsonReadResult<IdBound> read_id_bound(json::JsonPullReader& r);
json::JsonReadResult<IndexInstructionData> read_index_instruction(json::JsonPullReader& r);
json::JsonReadResult<RecordSourceRowProducerArgData> read_producer_arg(json::JsonPullReader& r);
json::JsonReadResult<RecordSourceReadProducerData> read_read_producer(json::JsonPullReader& r);
json::JsonReadResult<FileRangeRecord> read_file_record(json::JsonPullReader& r,
                                                       std::string_view expected);
json::JsonReadResult<PartitionData> read_partition_data(json::JsonPullReader& r);
json::JsonReadResult<StoredProcedureData> read_stored_procedure(json::JsonPullReader& r);
json::JsonReadResult<VertexInputData> read_vertex_input(json::JsonPullReader& r);
json::JsonReadResult<VertexData> read_vertex_data(json::JsonPullReader& r);

// A reader for one whole message: the nesting limit above and the expression form's messages.
json::JsonPullReader make_vertexes_reader(std::string_view text);

// The in-memory read producer of a received partitioned read refuses a sparse column range whose
// start lies after its end ("sparse column range must be non-empty"); an equal start and end pass.
Result<void> check_read_producer(const RecordSourceReadProducerData& producer);

}  // namespace oskel::cluster::vertexes
