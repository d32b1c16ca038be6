#pragma once

// The index procedures. Indexes of the event stream are declared, not built, by queries:
// `sp_declare_index(id, object, kind, encoding, expr)` writes a declaration document into the
// "sys_indexes" collection. `sp_update_next_index()` brings one stable span's index set up to
// date per call (answering true, or false when every span is up to date), serially inside the
// call or in partitions, each partition a child call of
// `sp_compute_index_partition(partition, indexes)` whose row (partition, Base64 index state) is
// merged back by the parent.
//
// The partition calls run as jobs of the query executor, which schedules them and carries their
// rows back over a channel; `IndexJobRunner` is the least of it this side needs. A call through a
// query finds its runner in the query's namespace (`query_index_job_runner`); a store without a
// managed thread pool, or a call outside any query, indexes serially.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/bytes/store/stream/index/index_partition_computation.h"
#include "oskel/bytes/store/stream/index/parallel_indexer.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/store.h"
#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "oskel/queries/capabilities/execute.h"
#include "oskel/queries/exec/partition_files.h"
#include "oskel/queries/exec/partition_select.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/namespace/object.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/index/index_definition.h"
#include "oskel/value/index/index_term.h"

namespace oskel::procedures {

inline constexpr ErrorDomain kIndexProcedureDomain{"index procedure", ErrorCategory::kInvalidInput};

class IndexProcedureError : public TableError<IndexProcedureError> {
 public:
  enum class Kind : int {
    InvalidId,
    ObjectName,
    NotStream,
    InvalidKind,
    InvalidEncoding,
    InvalidExpression,
    Temporal,
  };
  static constexpr const ErrorDomain& kDomain = kIndexProcedureDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidId", "invalid index id"},
      {"ObjectName", "the second argument to `sp_declare_index` must be an object name"},
      {"NotStream", "indexes can only be declared on the `stream` object"},
      {"InvalidKind", "invalid index kind"},
      {"InvalidEncoding", "invalid index encoding"},
      {"InvalidExpression", "invalid index expression"},
      {"Temporal", "index declarations cannot use temporal or impure clauses, for example `now()`"},
  };
  static IndexProcedureError make(Kind kind) { return IndexProcedureError(kind); }

 private:
  friend TableError;
  using TableError::TableError;
};

// One declaration as read back from "sys_indexes": id, object, kind, encoding, expression text
// and its converted tree.
using IndexDeclaration = value::StoredIndexDefinition;

using value::index_kind_name;

// Whether the converted expression reads anything that changes between evaluations (`now()`).
bool is_temporal_or_impure(const expr::Expression& tree);

// The declaration document: a JSON object with the string members encoding, expr, kind and object,
// in that (name) order.
std::string index_declaration_document(std::string_view object, value::IndexKind kind,
                                       value::IndexEncoding encoding, std::string_view expr);

// Parses and converts the expression (its error ends the declaration), refuses a temporal or
// impure one, and writes the document under `id` into "sys_indexes" in one collection write,
// replacing a declaration of the same id. A failed write aborts and changes nothing.
Result<void> declare_index(bytes::Store& store, u128 id, std::string_view object,
                           value::IndexKind kind, value::IndexEncoding encoding,
                           std::string_view expr);

// Every declaration of "sys_indexes" in id order; a malformed document is counted and skipped.
// A read failure is the error.
Result<std::vector<IndexDeclaration>> read_index_declarations(bytes::Store& store);

// The `indexes` argument of a partition call: one object per declaration, in the declarations'
// order, with the members encoding, expr, id (a number), kind and object.
Value index_declarations_to_json(std::span<const IndexDeclaration> declarations);

// The partitions of a parallel update with parallelism `parallelism`: P / 2.5 (truncated) for a
// span without an index set, P / 5 for one being reindexed; at least 1.
std::uint64_t index_partition_count(std::uint64_t parallelism, bool new_span);

// One child call of a parallel update: the procedure, its two argument values and its input (a
// range of one stable span).
struct IndexPartitionJob {
  std::string_view procedure = "sp_compute_index_partition";
  std::vector<Value> arguments;
  bytes::PartitionRange range;
  bytes::StableSpanModel span;
};

// The parent's end of the channel the partition calls' rows arrive on.
class IndexPartitionRows {
 public:
  virtual ~IndexPartitionRows() = default;
  // The next row, none once every job has ended, or the failure of a job.
  virtual Result<std::optional<std::vector<Value>>> next() = 0;
};

// What a parallel update needs of the query executor.
class IndexJobRunner {
 public:
  virtual ~IndexJobRunner() = default;
  // The one "get available parallelism" answer; none when no single provider answers.
  virtual std::optional<std::uint64_t> available_parallelism() const = 0;
  // Hands the jobs to the one "run jobs" provider, which schedules them.
  virtual Result<std::unique_ptr<IndexPartitionRows>> run_jobs(
      std::vector<IndexPartitionJob> jobs) = 0;
};

// The input of one partition call in the store: the job's span range opened through the live set
// on a read transaction of its own (a quarantined or unopenable span is an error).
Result<std::unique_ptr<bytes::IndexPartitionTarget>> span_partition_target(
    bytes::Store& store, const bytes::StableSpanModel& span, const bytes::PartitionRange& range);

// The partition of one child call as the query engine carries it to the vertex that runs the
// call: a range of one stable span, read from this node's store.
struct IndexSourcePartition final : queries::SourcePartition, queries::DescribedPartition {
  IndexSourcePartition(bytes::PartitionRange r, bytes::StableSpanModel s)
      : range(r), span(std::move(s)) {}
  bytes::PartitionRange range;
  bytes::StableSpanModel span;
  queries::PartitionExtent extent() const override { return {range.start, range.end, 1}; }
};

// The parallel update's jobs on the query executor: the parallelism is the namespace's single
// provider of "get available parallelism"; the jobs are the vertexes of one dataflow, one per
// partition, each an execute-partition call over an `IndexSourcePartition`, their rows read
// back through the dataflow's port. Without a namespace (or without a provider) there is no
// parallelism and updates are serial.
std::shared_ptr<IndexJobRunner> query_index_job_runner(runtime::NamespaceHandle ns,
                                                       runtime::RuntimeExecutionContext runtime,
                                                       std::shared_ptr<bytes::Store> store,
                                                       std::optional<std::uint64_t> now);

// The conversion of an `sp_compute_index_partition` call into its row source over a partition.
class IndexPartitionConversion final : public queries::QueryPartitionExecuteConversion {
 public:
  explicit IndexPartitionConversion(std::shared_ptr<bytes::Store> store = nullptr)
      : store_(std::move(store)) {}
  // Consumes the conversion. Checks the partition's source, evaluates the arguments and reads
  // them (refusals in kIndexPartitionDomain), then starts the partition's scan, which emits
  // (partition, index) once.
  Result<std::unique_ptr<value::RowStream>> convert(
      const runtime::RuntimeExecutionContext& runtime, const runtime::TaskDescriptor& task,
      bytes::IndexPartitionTarget& target, std::span<const expr::CompiledExpression> arguments,
      std::optional<std::uint64_t> query_time);
  // The call as a job vertex runs it: `partition` is an `IndexSourcePartition`, opened in this
  // node's store; the stream keeps the opened span until it is released.
  Result<std::unique_ptr<value::RowStream>> convert_partition(
      const queries::QueryRuntime& runtime, const queries::Snapshot& snapshot,
      const queries::PartitionHandle& partition,
      std::vector<expr::CompiledExpression> arguments) override;

 private:
  std::shared_ptr<bytes::Store> store_;
};

class DeclareIndexProcedure final : public StorageProcedure {
 public:
  static constexpr std::string_view kTypeName = "oskel::procedures::DeclareIndexProcedure";
  explicit DeclareIndexProcedure(std::shared_ptr<bytes::Store> store);
  runtime::TypeIdentity type_id() const override { return runtime::type_identity(kTypeName); }
  std::unique_ptr<ProcedureBody> make_body() const override;

 private:
  std::shared_ptr<bytes::Store> store_;
};

class UpdateNextIndexProcedure final : public StorageProcedure {
 public:
  static constexpr std::string_view kTypeName = "oskel::procedures::UpdateNextIndexProcedure";
  UpdateNextIndexProcedure(std::shared_ptr<bytes::Store> store,
                           std::shared_ptr<IndexJobRunner> runner);
  runtime::TypeIdentity type_id() const override { return runtime::type_identity(kTypeName); }
  std::unique_ptr<ProcedureBody> make_body() const override;
  // As every storage procedure, but a call through a query runs its partitions on that query's
  // job system when the procedure was made without a runner of its own.
  void provide(runtime::CapabilityRequest& request) const override;

 private:
  std::shared_ptr<bytes::Store> store_;
  std::shared_ptr<IndexJobRunner> runner_;
};

class ComputeIndexPartitionProcedure final : public StorageProcedure {
 public:
  static constexpr std::string_view kTypeName = "oskel::procedures::ComputeIndexPartitionProcedure";
  explicit ComputeIndexPartitionProcedure(std::shared_ptr<bytes::Store> store);
  runtime::TypeIdentity type_id() const override { return runtime::type_identity(kTypeName); }
  // A call outside a partitioned execution has no partition to read.
  std::unique_ptr<ProcedureBody> make_body() const override;
  std::unique_ptr<runtime::PartitionExecuteConversion> make_partition_conversion() const override;

 private:
  std::shared_ptr<bytes::Store> store_;
};

runtime::ObjectHandle make_sp_declare_index(std::shared_ptr<bytes::Store> store);
// Without a runner, a call through a query runs its partitions on the query's job system (see
// `query_index_job_runner`); a call without one is serial.
runtime::ObjectHandle make_sp_update_next_index(std::shared_ptr<bytes::Store> store,
                                                std::shared_ptr<IndexJobRunner> runner = nullptr);
runtime::ObjectHandle make_sp_compute_index_partition(std::shared_ptr<bytes::Store> store);

}  // namespace oskel::procedures
