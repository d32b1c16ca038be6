// The six namespace objects of the metric series search: the three searches answer "exec", their
// partition variants "exec partition"; all of them "is stored procedure" with the arity and
// result column count of their signatures, which the query layer checks before a body runs.

#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "../assembly/pending_objects.h"
#include "oskel/oskel/metric_series/series_search.h"
#include "oskel/oskel/procedures/storage_procedure_frame.h"
#include "oskel/runtime/capabilities/stored_procedure_metadata.h"
#include "oskel/std/panic.h"

namespace oskel::procedures {

namespace {

using metric_series::SearchKind;

namespace names {
// The order of the names is the order of positions. run_search reads the condition at index 1 and
// the limit at 2 for this list, or at 3 for the two lists where groups or an accessor come first.
// Moving a name means moving the index there.
constexpr std::array<std::string_view, 3> kDimensionArgs = {"object", "condition", "limit"};
constexpr std::array<std::string_view, 4> kDefinitionArgs = {"object", "condition", "groups",
                                                             "limit"};
constexpr std::array<std::string_view, 4> kValueArgs = {"object", "condition", "accessor", "limit"};
// The child lists must match both the argument list that run_search builds and the indexes that
// child_search_stream reads: range_start at 1, range_end at 2, condition at 3, and the limit last.
constexpr std::array<std::string_view, 5> kDimensionChildArgs = {"object", "range_start",
                                                                 "range_end", "condition", "limit"};
constexpr std::array<std::string_view, 7> kDefinitionChildArgs = {
    "object", "range_start", "range_end", "condition", "definition_predicate", "groups", "limit"};
constexpr std::array<std::string_view, 6> kValueChildArgs = {
    "object", "range_start", "range_end", "condition", "accessor", "limit"};
constexpr std::array<std::string_view, 1> kAccessor = {"accessor"};
// Rows follow this column order, with one column per group expression in the place of "..group",
// so a call with two groups yields six columns.
constexpr std::array<std::string_view, 5> kDefinitionResults = {"name", "kind", "unit", "..group",
                                                                "description"};
constexpr std::array<std::string_view, 1> kValue = {"value"};
}  // namespace names

// The name must stay equal to what search_procedure_name returns for the same kind, since that
// string goes into the argument errors.
constexpr ProcedureSignature kDimensionSearch{"sp_kiv_dimension_search", names::kDimensionArgs,
                                              names::kAccessor, ProcedureAnswers::Exec};
constexpr ProcedureSignature kDefinitionSearch{"sp_kiv_definition_search", names::kDefinitionArgs,
                                               names::kDefinitionResults, ProcedureAnswers::Exec};
constexpr ProcedureSignature kValueSearch{"sp_kiv_dimension_value_search", names::kValueArgs,
                                          names::kValue, ProcedureAnswers::Exec};
// run_search puts the result of child_procedure_name into the partition vertexes and the
// memoization key, so the name in each child signature has to equal it.
constexpr ProcedureSignature kDimensionSearchChild{"sp_kiv_dimension_search_child",
                                                   names::kDimensionChildArgs, names::kAccessor,
                                                   ProcedureAnswers::PartitionExec};
constexpr ProcedureSignature kDefinitionSearchChild{
    "sp_kiv_definition_search_child", names::kDefinitionChildArgs, names::kDefinitionResults,
    ProcedureAnswers::PartitionExec};
constexpr ProcedureSignature kValueSearchChild{"sp_kiv_dimension_value_search_child",
                                               names::kValueChildArgs, names::kValue,
                                               ProcedureAnswers::PartitionExec};

// Runs a search by pushing its rows into the sink. It keeps no progress of its own: kind, store
// and namespace are fixed at construction, and the task, time and arguments come from the call.
class SearchBody final : public ProcedureBody {
 public:
  SearchBody(SearchKind kind, StoreRef store, runtime::NamespaceHandle ns)
      : kind_(kind), store_(std::move(store)), ns_(std::move(ns)) {}
  Result<void> run(ProcedureCall& call, value::RowSink& sink) override {
    return metric_series::run_search(kind_, store_, ns_, call.task, call.query_time,
                                     call.arguments, sink);
  }

 private:
  SearchKind kind_;
  StoreRef store_;
  runtime::NamespaceHandle ns_;
};

// "exec": the search's stream, which finds the query's job system through its namespace.
class SearchConversion final : public queries::QueryExecuteConversion {
 public:
  SearchConversion(SearchKind kind, StoreRef store, std::uint64_t arity)
      : kind_(kind), store_(std::move(store)), arity_(arity) {}
  // Wraps a SearchBody in a row stream that has its own task context and the query's namespace.
  // The arguments are handed over as compiled expressions, together with the query's time.
  Result<std::unique_ptr<value::RowStream>> convert_call(
      const queries::QueryRuntime& runtime,
      std::vector<expr::CompiledExpression> arguments) override {
    mark_converted();
    // store_ is moved out here, so a conversion serves one call; SearchProcedure makes a fresh one
    // each time its callback runs.
    return std::unique_ptr<value::RowStream>(std::make_unique<ProcedureRowStream>(
        runtime::TaskExecutionContext(runtime.context, runtime::TaskDescriptor{}),
        std::make_unique<SearchBody>(kind_, std::move(store_), runtime.ns), arity_,
        std::move(arguments), runtime.now));
  }

 private:
  SearchKind kind_;
  StoreRef store_;
  std::uint64_t arity_;
};

class SearchProcedure final : public StorageProcedure {
 public:
  SearchProcedure(const ProcedureSignature& signature, SearchKind kind, StoreRef store)
      : StorageProcedure(signature), kind_(kind), store_(std::move(store)) {}
  runtime::TypeIdentity type_id() const override {
    return runtime::type_identity("oskel::metric_series::SearchProcedure");
  }
  std::unique_ptr<ProcedureBody> make_body() const override {
    // The namespace handle is empty on this route, so run_search takes its local path, with one
    // child run in the caller's task, instead of scheduling partition vertexes.
    return std::make_unique<SearchBody>(kind_, store_, runtime::NamespaceHandle());
  }
  void provide(runtime::CapabilityRequest& request) const override {
    runtime::provide_stored_procedure_metadata(request, *runtime::stored_procedure_metadata(name()));
    // The callback captures this and copies store_ when it runs, so the procedure object has to be
    // alive for as long as the callback can be called.
    request.provide<runtime::ExecuteCapability>(
        [this]() -> std::unique_ptr<runtime::ExecuteConversion> {
          return std::make_unique<SearchConversion>(kind_, store_, arity());
        });
  }

 private:
  SearchKind kind_;
  StoreRef store_;
};

// The partition call: the child's stream over the partition of the query's snapshot.
class ChildConversion final : public queries::QueryPartitionExecuteConversion {
 public:
  explicit ChildConversion(SearchKind kind) : kind_(kind) {}
  Result<std::unique_ptr<value::RowStream>> convert_partition(
      const queries::QueryRuntime& runtime, const queries::Snapshot& snapshot,
      const queries::PartitionHandle& partition,
      std::vector<expr::CompiledExpression> arguments) override {
    mark_converted();
    const tables::SeriesPartitionData data = OSKEL_TRY(tables::series_partition_data(partition));
    // child_search_stream copies or parses what it needs from values before it returns, so the
    // stream may outlive this local vector.
    std::vector<value::Value> values = evaluate_procedure_arguments(arguments, runtime.now);
    return metric_series::child_search_stream(kind_, runtime.context, snapshot, data, values);
  }

 private:
  SearchKind kind_;
};

// Fills the body that make_body has to return. Partition searches do their work in
// ChildConversion, which is given the snapshot and partition that a plain run call lacks, so
// reaching this body is a programming error.
class NoBody final : public ProcedureBody {
 public:
  Result<void> run(ProcedureCall&, value::RowSink&) override {
    panic("a partition search runs only over a partition");
  }
};

class ChildSearchProcedure final : public StorageProcedure {
 public:
  ChildSearchProcedure(const ProcedureSignature& signature, SearchKind kind, StoreRef store)
      : StorageProcedure(signature), kind_(kind), store_(std::move(store)) {}
  runtime::TypeIdentity type_id() const override {
    return runtime::type_identity("oskel::metric_series::ChildSearchProcedure");
  }
  std::unique_ptr<ProcedureBody> make_body() const override { return std::make_unique<NoBody>(); }
  // Only the kind is needed here: the data to read comes with the snapshot and partition of the
  // call.
  std::unique_ptr<runtime::PartitionExecuteConversion> make_partition_conversion() const override {
    return std::make_unique<ChildConversion>(kind_);
  }

 private:
  SearchKind kind_;
  StoreRef store_;
};

}  // namespace

runtime::ObjectHandle make_sp_kiv_definition_search(StoreRef store) {
  // Signature and SearchKind must belong to the same search: the signature fixes the argument
  // list, while the kind decides which indexes run_search reads. Paired with the Dimension
  // signature, the Definition kind would look for its limit at index 3 of a three-argument list.
  return std::make_shared<const SearchProcedure>(kDefinitionSearch, SearchKind::Definition,
                                                 std::move(store));
}

runtime::ObjectHandle make_sp_kiv_definition_search_child(StoreRef store) {
  return std::make_shared<const ChildSearchProcedure>(kDefinitionSearchChild,
                                                      SearchKind::Definition, std::move(store));
}

runtime::ObjectHandle make_sp_kiv_dimension_search(StoreRef store) {
  return std::make_shared<const SearchProcedure>(kDimensionSearch, SearchKind::Dimension,
                                                 std::move(store));
}

runtime::ObjectHandle make_sp_kiv_dimension_search_child(StoreRef store) {
  return std::make_shared<const ChildSearchProcedure>(kDimensionSearchChild,
                                                      SearchKind::Dimension, std::move(store));
}

runtime::ObjectHandle make_sp_kiv_dimension_value_search(StoreRef store) {
  return std::make_shared<const SearchProcedure>(kValueSearch, SearchKind::DimensionValue,
                                                 std::move(store));
}

runtime::ObjectHandle make_sp_kiv_dimension_value_search_child(StoreRef store) {
  // The child form pairs the same kind with the child signature, whose two range arguments shift
  // the accessor from index 2 to 4 and the limit from 3 to 5.
  return std::make_shared<const ChildSearchProcedure>(kValueSearchChild, SearchKind::DimensionValue,
                                                      std::move(store));
}

}  // namespace oskel::procedures
